#include "host/text.h"
#include "image/builder.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "boot/layout.h"
#include "host/bytes.h"
#include "host/output_file.h"
#include "host/process.h"
#include "image/boot_file.h"

namespace kestova::image {

namespace {

constexpr uint64_t kseg0_base = 0x80000000;
constexpr uint64_t mib = 1 << 20;

// Eight digits are the minimum width, not a limit: 0x180000000 prints all nine, and sixteen digits
// would still fit the buffer.
std::string hex(uint64_t address) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(address));
    return buf;
}

// The linker's words on one line.
std::string one_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // The replacement holds no newline, so each pass removes one and the loop ends. Trailing
    // newlines are already gone, so the lines "a" and "b" give "a; b" without a closing semicolon.
    for (size_t at; (at = text.find('\n')) != std::string::npos;) text.replace(at, 1, "; ");
    return text;
}

BuildError file_error(const std::filesystem::path& file, const std::string& reason) {
    return BuildError(file.string() + ": " + reason);
}

// "32 MiB of RAM at 0x82000000": the RAM and where it ends.
std::string ram_text(const MemoryMap& m) {
    return host::grouped((m.ram_end - kseg0_base) / mib) + " MiB of RAM at " + hex(m.ram_end);
}

}  // namespace

MemoryMap MemoryMap::of_link(const LinkedImage& image, uint32_t ram_mib) {
    MemoryMap m;
    m.image_start = image.symbol("image_start");
    m.stream_start = image.symbol("stream_start");
    m.image_end = image.symbol("image_end");
    m.zero_area = image.symbol("zero_area");
    m.stack_bottom = image.symbol("stack_bottom");
    m.stack_top = image.symbol("stack_top");
    m.workspace_start = image.symbol("workspace_start");
    m.workspace_end = uint64_t(m.workspace_start) + workspace_bytes;
    m.ram_end = kseg0_base + (uint64_t(ram_mib) << 20);
    return m;
}

uint64_t MemoryMap::least_ram_mib() const { return (workspace_end - kseg0_base + mib - 1) / mib; }

std::string kernel_size_problem(uint64_t kernel_bytes, bool whole) {
    if (kernel_bytes == 0) return "the kernel image is empty";
    if (kernel_bytes > layout::kernel_room)
        return "the kernel image is " + (whole ? host::grouped(kernel_bytes) + " bytes, more" : std::string("more")) +
               " than the " + host::grouped(layout::kernel_room) + " bytes between the load address " +
               hex(layout::load_address) + " and the link address " + hex(layout::link_address);
    return {};
}

std::string memory_map_problem(const MemoryMap& m) {
    // startup copies [image start, zero area) from the load address up to the link address; the
    // copy must not reach the part of its source it has yet to read. The distance is a multiple
    // of 32, so the zero area's padding never decides it: the raw image's length does.
    const uint64_t image_bytes = m.image_end - m.image_start;
    const uint64_t distance = m.image_start - layout::load_address;
    if (m.image_start != layout::load_address && m.zero_area - m.image_start > distance)
        return "the raw image is " + host::grouped(image_bytes) + " bytes (the loader and a stream of " +
               host::grouped(m.image_end - m.stream_start) + " bytes), " + host::grouped(image_bytes - distance) +
               (image_bytes - distance == 1 ? " byte" : " bytes") + " more than the " + host::grouped(distance) +
               " bytes between the load address " + hex(layout::load_address) + " and the link address " +
               hex(m.image_start) + ": the move to the link address would overwrite its own source";
    if (m.workspace_end > m.ram_end)
        return "a stream of " + host::grouped(m.image_end - m.stream_start) + " bytes ends the raw image at " +
               hex(m.image_end) + ", so the probability workspace would end at " + hex(m.workspace_end) +
               ", beyond the end of " + ram_text(m) + "; --ram " + std::to_string(m.least_ram_mib()) + " fits";
    return {};
}

std::string loader_ram_problem(const MemoryMap& m) {
    if (m.workspace_end <= m.ram_end) return {};
    return "too little RAM even for the loader alone: behind its copy at the link address " + hex(m.image_start) +
           " the probability workspace would end at " + hex(m.workspace_end) + ", beyond the end of " + ram_text(m) +
           "; --ram " + std::to_string(m.least_ram_mib()) + " is the least that could work";
}

namespace {

// The kernel image as opened: a file, or standard input for "-".
struct KernelInput {
    std::string name;
    int fd = -1;
    struct stat st {};

    explicit KernelInput(const std::filesystem::path& path) {
        if (path == "-") {
            name = "standard input";
            fd = STDIN_FILENO;
        } else {
            name = path.string();
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw BuildError(name + ": " + std::strerror(errno));
        }
        if (::fstat(fd, &st) != 0) throw BuildError(name + ": " + std::strerror(errno));
        if (S_ISDIR(st.st_mode)) throw BuildError(name + ": " + std::strerror(EISDIR));
    }
    ~KernelInput() {
        if (fd != STDIN_FILENO) ::close(fd);
    }
    KernelInput(const KernelInput&) = delete;
    KernelInput& operator=(const KernelInput&) = delete;

    BuildError error(const std::string& reason) const { return BuildError(name + ": " + reason); }

    // The kernel's bytes, read up to one byte past the room below the link address at most, so
    // that /dev/zero or an endless pipe is refused as too long rather than read until memory
    // runs out.
    std::vector<uint8_t> read() const {
        if (S_ISREG(st.st_mode) && uint64_t(st.st_size) > layout::kernel_room)
            throw error(kernel_size_problem(uint64_t(st.st_size)));
        std::vector<uint8_t> bytes;
        try {
            bytes = host::read_fd(fd, name, size_t(layout::kernel_room) + 1);
        } catch (const std::runtime_error& e) {
            throw BuildError(e.what());
        }
        if (auto problem = kernel_size_problem(bytes.size(), false); !problem.empty()) throw error(problem);
        static constexpr uint8_t elf_magic[] = {0x7F, 'E', 'L', 'F'};
        if (bytes.size() >= 4 && std::equal(std::begin(elf_magic), std::end(elf_magic), bytes.begin()))
            throw error("is an ELF file, not the raw kernel image; give the raw image instead, made with "
                        "mips-linux-gnu-objcopy -O binary vmlinux vmlinux.bin");
        return bytes;
    }
};

LinkedImage link(const std::filesystem::path& loader_dir, std::span<const uint8_t> stream) {
    try {
        LinkInput input;
        input.loader_dir = loader_dir;
        input.stream = stream;
        return link_image(input);
    } catch (const std::exception& e) {
        throw BuildError("linking the raw image: " + one_line(e.what()));
    }
}

}  // namespace

BuildReport build_boot_file(const BuildRequest& request) {
    // The files first: the kernel open, the output something that can take a boot file and not
    // the kernel itself (a link to it, or the stdout that it is appended to, included).
    const KernelInput input(request.kernel);
    std::optional<host::OutputFile> output;
    try {
        output.emplace(request.output, "write the boot file to a file and copy it with the flash tool");
    } catch (const std::runtime_error& e) {
        throw BuildError(e.what());
    }
    if (output->is_same_file(input.st))
        throw BuildError(output->name() + ": is the kernel image " + input.name +
                         " itself; write the boot file to another file");

    // The kernel: not empty, not an ELF file, and small enough to lie below the link address.
    const std::vector<uint8_t> kernel = input.read();

    // The compiled loader, the cross tools, and RAM enough for the loader alone.
    std::error_code ec;
    for (const char* object : {"loader.ld", "loader-core.o", "loader-main.o"}) {
        auto path = request.loader_dir / object;
        if (!std::filesystem::is_regular_file(path, ec))
            throw file_error(path, "the compiled loader is missing; kestova-image takes it from ../lib/kestova "
                                   "relative to its own folder, or from the folder KESTOVA_LOADER_DIR names");
    }
    for (const auto& tool : link_tools())
        if (host::find_program(tool).empty())
            throw BuildError(tool + ": not found on PATH; it comes with the Debian package binutils-mips-linux-gnu");
    if (auto problem = loader_ram_problem(MemoryMap::of_link(link(request.loader_dir, {}), request.ram_mib));
        !problem.empty())
        throw input.error(problem);

    // The output ready before the long compression.
    try {
        output->open();
    } catch (const std::runtime_error& e) {
        throw BuildError(e.what());
    }

    BuildReport report;
    report.output = output->name();
    report.output_is_stdout = output->is_stdout();
    report.kernel_bytes = kernel.size();

    std::vector<uint8_t> stream;
    try {
        stream = compress_kernel(kernel, request.progress);
    } catch (const std::runtime_error& e) {
        throw input.error(e.what());
    }
    report.stream_bytes = stream.size();

    LinkedImage image = link(request.loader_dir, stream);
    // The stream must close the image, byte for byte.
    if (image.raw.size() < stream.size() ||
        !std::equal(stream.begin(), stream.end(), image.raw.end() - std::ptrdiff_t(stream.size())) ||
        image.symbol("stream_start") != image.symbol("image_end") - stream.size())
        throw BuildError("linking the raw image: the stream does not end the image");
    report.image_bytes = image.raw.size();

    report.map = MemoryMap::of_link(image, request.ram_mib);
    if (auto problem = memory_map_problem(report.map); !problem.empty()) throw input.error(problem);
    report.room_below_link = layout::kernel_room - report.kernel_bytes;
    report.room_in_ram = report.map.ram_end - report.map.workspace_end;

    std::vector<uint8_t> boot_file;
    try {
        boot_file = wrap_boot_file(image.raw);
    } catch (const std::exception& e) {
        throw input.error(e.what());
    }
    report.boot_file_bytes = boot_file.size();
    try {
        output->commit(boot_file);
    } catch (const std::runtime_error& e) {
        throw BuildError(e.what());
    }
    return report;
}

std::string percentage(uint64_t part, uint64_t whole) {
    const double value = whole ? 100.0 * double(part) / double(whole) : 0.0;
    // As many decimals as keep two significant digits once rounded: 0.995 shows as "1.0".
    int decimals = 1;
    while (value > 0 && value * std::pow(10.0, decimals) < 9.95 && decimals < 12) ++decimals;
    char text[48];
    std::snprintf(text, sizeof text, "%.*f%%", decimals, value);
    return text;
}

std::string describe(const BuildReport& r) {
    const MemoryMap& m = r.map;
    auto line = [](const char* what, const std::string& text) { return std::string("  ") + what + text + "\n"; };
    const std::string ratio = percentage(r.stream_bytes, r.kernel_bytes);
    return line("kernel     ", host::grouped(r.kernel_bytes) + " bytes, for " + hex(layout::load_address)) +
           line("stream     ", host::grouped(r.stream_bytes) + " bytes, " + ratio + " of the kernel") +
           line("raw image  ", host::grouped(r.image_bytes) + " bytes, linked for " + hex(m.image_start) + " to " +
                                   hex(m.image_end)) +
           line("boot file  ", host::grouped(r.boot_file_bytes) + " bytes") +
           line("zero area  ", hex(m.zero_area) + " to " + hex(m.stack_bottom)) +
           line("stack      ", hex(m.stack_bottom) + " to " + hex(m.stack_top)) +
           line("workspace  ", hex(m.workspace_start) + " to " + hex(m.workspace_end) + " (" +
                                   host::grouped(workspace_bytes) + " bytes)") +
           line("room left  ", host::grouped(r.room_below_link) + " bytes below the link address, " +
                                   host::grouped(r.room_in_ram) + " bytes in " + host::grouped((m.ram_end - kseg0_base) >> 20) +
                                   " MiB of RAM");
}

}  // namespace kestova::image
