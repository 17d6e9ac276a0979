/*
 * Turns a BuildRequest into a written boot file and a BuildReport of its sizes and addresses.
 * build_boot_file puts the cheap refusals first (kernel size, unwritable output, absent loader
 * objects), then compresses, links, checks the memory map, wraps and commits. The two problem
 * functions return a sentence, empty when nothing is wrong, and build_boot_file turns that
 * sentence into a BuildError naming the kernel. The OutputFile lives until build_boot_file ends,
 * so a throw from a later step removes the temporary file through its destructor.
 */
#include "host/text.h"
#include "image/builder.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "boot/layout.h"
#include "host/bytes.h"
#include "image/boot_file.h"
#include "image/output_file.h"

namespace kestova::image {

namespace {

// Physical address 0 as seen through MIPS kseg0. It is 64 bits wide so that adding the RAM size
// can't wrap: 4096 MiB ends at 0x180000000.
constexpr uint64_t kseg0_base = 0x80000000;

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

}  // namespace

MemoryMap MemoryMap::of_link(const LinkedImage& image, uint32_t ram_mib) {
    MemoryMap m;
    m.image_start = image.symbol("image_start");
    m.image_end = image.symbol("image_end");
    m.zero_area = image.symbol("zero_area");
    m.stack_bottom = image.symbol("stack_bottom");
    m.stack_top = image.symbol("stack_top");
    m.workspace_start = image.symbol("workspace_start");
    // Widened before the addition: a workspace near the top of the 32-bit space must compare as
    // beyond RAM, not wrap to a low address.
    m.workspace_end = uint64_t(m.workspace_start) + workspace_bytes;
    // For 32 MiB this is 0x80000000 + 0x2000000 = 0x82000000. The shift needs 64 bits too, since
    // 4096 << 20 is 2^32.
    m.ram_end = kseg0_base + (uint64_t(ram_mib) << 20);
    return m;
}

std::string kernel_size_problem(uint64_t kernel_bytes) {
    if (kernel_bytes == 0) return "the kernel image is empty";
    // An exact fit passes: a kernel of kernel_room bytes ends right where the link address begins.
    if (kernel_bytes > layout::kernel_room)
        return "the kernel image is " + host::grouped(kernel_bytes) + " bytes, more than the " +
               host::grouped(layout::kernel_room) + " bytes between the load address " +
               hex(layout::load_address) + " and the link address " + hex(layout::link_address);
    return {};
}

std::string memory_map_problem(const MemoryMap& m) {
    // startup copies [image start, zero area) from the load address up to the link address; the
    // copy must not reach the part of its source it has yet to read.
    uint64_t moved = m.zero_area - m.image_start;
    uint64_t distance = m.image_start - layout::load_address;
    // An image linked at the load address isn't moved, so its distance of 0 is no failure.
    // Equality passes as well, because the copy then starts exactly where its source ends.
    if (m.image_start != layout::load_address && moved > distance)
        return "the raw image (" + host::grouped(m.image_end - m.image_start) + " bytes, " + host::grouped(moved) +
               " with the bytes up to the zero area) would overwrite its own source when moved from " +
               hex(layout::load_address) + " to " + hex(m.image_start) + ", which are only " +
               host::grouped(distance) + " bytes apart";
    // Both ends are exclusive, so a workspace that ends exactly at ram_end still fits.
    if (m.workspace_end > m.ram_end)
        return "the probability workspace would end at " + hex(m.workspace_end) + ", beyond the end of " +
               host::grouped((m.ram_end - kseg0_base) >> 20) + " MiB of RAM at " + hex(m.ram_end);
    return {};
}

BuildReport build_boot_file(const BuildRequest& request) {
    // The kernel: readable, not empty, and small enough to lie below the link address.
    std::error_code ec;
    // Asking for the size first refuses an oversized file without reading it. A failed query isn't
    // reported here: the check is skipped and read_file below gives the reason.
    if (auto size = std::filesystem::file_size(request.kernel, ec); !ec) {
        if (auto problem = kernel_size_problem(size); !problem.empty()) throw file_error(request.kernel, problem);
    }
    std::vector<uint8_t> kernel;
    try {
        kernel = host::read_file(request.kernel);
    } catch (const std::runtime_error& e) {
        throw BuildError(e.what());
    }
    // Checked again on the bytes actually read, since the size query may have failed or the file
    // may have changed in between.
    if (auto problem = kernel_size_problem(kernel.size()); !problem.empty()) throw file_error(request.kernel, problem);

    // The output's temporary file now, before the long compression.
    std::optional<OutputFile> output;
    // The optional lets the constructor run inside this try while the object outlives it. Its
    // messages already start with the path, so they don't go through file_error.
    try {
        output.emplace(request.output);
    } catch (const std::runtime_error& e) {
        throw BuildError(e.what());
    }

    // Looked for before the compression, so that an incomplete installation fails at once. A path
    // that can't be examined counts as missing.
    for (const char* object : {"loader.ld", "loader-core.o", "loader-main.o"}) {
        auto path = request.loader_dir / object;
        if (!std::filesystem::is_regular_file(path, ec))
            throw file_error(path, "the compiled loader is missing (the build installs it beside the tool)");
    }

    BuildReport report;
    report.kernel_bytes = kernel.size();

    std::vector<uint8_t> stream;
    try {
        stream = compress_kernel(kernel, request.progress);
    } catch (const std::runtime_error& e) {
        throw file_error(request.kernel, e.what());
    }
    report.stream_bytes = stream.size();

    LinkedImage image;
    try {
        LinkInput input;
        input.loader_dir = request.loader_dir;
        input.stream = stream;
        image = link_image(input);
    } catch (const std::exception& e) {
        throw BuildError("linking the raw image: " + one_line(e.what()));
    }
    // The stream must close the image, byte for byte.
    if (image.raw.size() < stream.size() ||
        !std::equal(stream.begin(), stream.end(), image.raw.end() - std::ptrdiff_t(stream.size())) ||
        image.symbol("stream_start") != image.symbol("image_end") - stream.size())
        throw BuildError("linking the raw image: the stream does not end the image");
    report.image_bytes = image.raw.size();

    report.map = MemoryMap::of_link(image, request.ram_mib);
    if (auto problem = memory_map_problem(report.map); !problem.empty()) throw file_error(request.kernel, problem);
    // Neither subtraction can wrap: kernel_size_problem has bounded kernel_bytes by kernel_room,
    // and memory_map_problem has bounded workspace_end by ram_end.
    report.room_below_link = layout::kernel_room - report.kernel_bytes;
    report.room_in_ram = report.map.ram_end - report.map.workspace_end;

    std::vector<uint8_t> boot_file;
    try {
        // The catch takes std::exception because the std::length_error for an overlong image is a
        // logic_error, which a runtime_error handler would miss.
        boot_file = wrap_boot_file(image.raw);
    } catch (const std::exception& e) {
        throw file_error(request.kernel, e.what());
    }
    report.boot_file_bytes = boot_file.size();
    try {
        // Last of the steps that can refuse the build, so an existing output stays untouched until
        // every check has passed.
        output->commit(boot_file);
    } catch (const std::runtime_error& e) {
        throw BuildError(e.what());
    }
    return report;
}

std::string describe(const BuildReport& r) {
    const MemoryMap& m = r.map;
    auto line = [](const char* what, const std::string& text) { return std::string("  ") + what + text + "\n"; };
    char ratio[32];
    // Needs the report of a finished build: kernel_bytes is the divisor, and kernel_size_problem
    // has ruled out 0 there. A stream of 5,000,000 bytes for a kernel of 20,000,000 prints 25.0%.
    std::snprintf(ratio, sizeof ratio, "%.1f%%", 100.0 * double(r.stream_bytes) / double(r.kernel_bytes));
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
