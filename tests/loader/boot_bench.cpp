// The boot benchmark: prints figures, never fails on speed.
//
// Boots the real loader (loader-core.o + loader-main.o) with a kernel stream in the board
// emulator and counts the instructions from the firmware's jump to the kernel entry, split by
// the code that ran them: startup's move and cache pass, the decoding (the LZMA SDK's decoder,
// and the loader's own steps around it: header, workspace fill, hand-off), the kernel cache
// pass, the console. As the reference, the decoder alone (lzma-decoder.o, the same object, with
// the decoder-alone entry) unpacks the same stream. Ranges come from the objects' own symbol
// tables, placed by the linked image's symbols.
//
// usage: boot_bench [--label TEXT] [STREAM]
//   STREAM defaults to the realistic kernel fixture's (build/fixtures/kernel.lzma); the loader
//   objects come from KESTOVA_LOADER_DIR or build/lib/kestova (scripts/bench-boot builds one
//   per decoder option).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "boot/link_image.h"
#include "emulator/board.h"
#include "host/bytes.h"
#include "host/elf32.h"
#include "tests/support/device_test.h"

namespace {

namespace kt = kestova::test;
namespace fs = std::filesystem;

enum Stage { move, startup_pass, decoder, loader_steps, kernel_pass, console, stages };
const char* const stage_names[stages] = {
    "start-up move", "start-up cache pass", "decoding: LZMA SDK decoder",
    "decoding: header, workspace fill, glue", "kernel cache pass", "console"};

struct Function {
    std::string name, file;
    uint32_t offset, size;
};

// The functions in the .text section of a relocatable object, each with its source file.
std::vector<Function> text_functions(const fs::path& object) {
    const auto bytes = host::read_file(object);
    const auto elf = host::parse_elf32(bytes);
    uint16_t text = 0;
    for (size_t i = 0; i < elf.sections.size(); ++i)
        if (elf.sections[i].name_text == ".text") text = uint16_t(i);
    std::vector<Function> functions;
    std::string file;
    for (const auto& s : elf.symbols) {
        const unsigned type = s.info & 0xF, bind = s.info >> 4;
        if (type == 4 /* FILE */) file = s.name_text;
        if (bind != 0) file.clear();  // globals carry no file
        if (type == 2 /* FUNC */ && s.shndx == text) functions.push_back({s.name_text, file, s.value, s.size});
    }
    return functions;
}

Stage stage_of(const Function& f, bool* known) {
    static const std::set<std::string> console_files = {"uart.cpp", "format_number.cpp", "lp_print.cpp"};
    static const std::set<std::string> console_names = {"uart_put_byte", "console_write", "format_number",
                                                        "lp_Print", "console_printf"};
    static const std::set<std::string> step_files = {"stream_header.cpp", "unpack.cpp", "run_loader.cpp"};
    static const std::set<std::string> step_names = {"stream_next_byte", "read_stream_header",
                                                     "unpack_kernel", "run_loader", "halt_loader"};
    *known = true;
    if (f.name == "kernel_cache_pass") return kernel_pass;
    if (f.file == "LzmaDec.c" || f.name.rfind("Lzma", 0) == 0) return decoder;
    if (console_files.count(f.file) || console_names.count(f.name)) return console;
    if (step_files.count(f.file) || step_names.count(f.name)) return loader_steps;
    *known = false;
    return stages;
}

struct Profile {
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    std::vector<Stage> stage;  // per range
};

// Adds the functions of `object`, placed where the linked image put them.
void add_object(Profile& profile, const kestova::LinkedImage& image, const fs::path& object) {
    const auto functions = text_functions(object);
    int64_t base = -1;
    for (const auto& f : functions)
        if (f.file.empty() && image.symbols.count(f.name)) {
            base = int64_t(image.symbol(f.name)) - f.offset;
            break;
        }
    if (base < 0) throw std::runtime_error(object.string() + ": no global function of it in the image");
    for (const auto& f : functions) {
        bool known;
        const Stage p = stage_of(f, &known);
        if (!known || f.size == 0) continue;
        profile.ranges.push_back({uint32_t(base + f.offset), uint32_t(base + f.offset + f.size)});
        profile.stage.push_back(p);
    }
}

struct Run {
    board::Result result;
    std::array<uint64_t, stages> counts{};
    double seconds;
};

Run run(const kestova::LinkedImage& image, const Profile& profile) {
    board::Config config;
    config.profile_ranges = profile.ranges;
    config.max_instructions = 20'000'000'000ULL;
    auto b = kt::board_with_image(image.raw, config);
    const auto t0 = std::chrono::steady_clock::now();
    Run r{b->run(), {}, 0};
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r.result.end != board::End::KernelEntry)
        throw std::runtime_error("the boot did not reach the kernel: " + kt::describe(r.result));
    for (size_t i = 0; i < profile.ranges.size(); ++i) r.counts[profile.stage[i]] += r.result.profile[i];
    return r;
}

std::string grouped(uint64_t n) {
    std::string s = std::to_string(n);
    for (int i = int(s.size()) - 3; i > 0; i -= 3) s.insert(size_t(i), ",");
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::string label = "as installed";
    fs::path stream_path = KESTOVA_FIXTURE_STREAM;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--label") == 0 && i + 1 < argc) {
            label = argv[++i];
        } else if (argv[i][0] == '-') {
            std::fprintf(stderr, "usage: boot_bench [--label TEXT] [STREAM]\n");
            return 2;
        } else {
            stream_path = argv[i];
        }
    }
    try {
        const auto stream = host::read_file(stream_path);
        if (stream.size() < 13) throw std::runtime_error(stream_path.string() + ": shorter than its header");
        const uint32_t size = host::le32(&stream[5]);
        const fs::path dir = kestova::installed_loader_dir();

        // The whole boot.
        const auto image = kt::link_test_image({"loader-core.o", "loader-main.o"}, stream);
        // startup's move and cache pass run from the image as placed, before it is moved.
        auto placed = [&](const char* symbol) {
            return image.symbol(symbol) - image.symbol("image_start") + board::kernel_entry_address;
        };
        Profile profile;
        profile.ranges = {{placed("startup_move"), placed("startup_cache_pass")},
                          {placed("startup_cache_pass"), placed("startup_zero_state")}};
        profile.stage = {move, startup_pass};
        add_object(profile, image, dir / "loader-core.o");
        add_object(profile, image, dir / "loader-main.o");
        const Run boot = run(image, profile);

        // The decoder alone, the same object on the same stream.
        const auto alone_image =
            kt::link_test_image({"loader-core.o", "lzma-decoder.o", "tests/decoder_alone.o"}, stream);
        Profile alone_profile;
        add_object(alone_profile, alone_image, dir / "lzma-decoder.o");
        const Run alone = run(alone_image, alone_profile);
        const uint64_t reference = alone.counts[decoder];

        const uint64_t total = boot.result.instructions;
        uint64_t counted = 0;
        for (uint64_t c : boot.counts) counted += c;
        const uint64_t decoding = boot.counts[decoder] + boot.counts[loader_steps];
        const uint64_t around = boot.counts[move] + boot.counts[startup_pass] + boot.counts[kernel_pass] +
                                boot.counts[console];

        std::printf("boot benchmark, decoder %s: a kernel of %s bytes from a stream of %s bytes (%s)\n",
                    label.c_str(), grouped(size).c_str(), grouped(stream.size()).c_str(),
                    stream_path.filename().c_str());
        std::printf("  whole boot, firmware jump to kernel entry %15s instructions  %7.2f per output byte  (%.1f s)\n",
                    grouped(total).c_str(), double(total) / size, boot.seconds);
        for (int p = 0; p < stages; ++p)
            std::printf("    %-40s %15s  %7.3f per output byte\n", stage_names[p], grouped(boot.counts[p]).c_str(),
                        double(boot.counts[p]) / size);
        std::printf("    %-40s %15s\n", "other (start-up set-up, hand-off, memcpy)", grouped(total - counted).c_str());
        std::printf("  decoder alone (reference)                %15s instructions  %7.2f per output byte  (%.1f s)\n",
                    grouped(reference).c_str(), double(reference) / size, alone.seconds);
        std::printf("  whole boot over the decoder alone        %+15lld instructions  %+.3f%%  (target: within 1%%)\n",
                    (long long)(total - reference), 100.0 * (double(total) - double(reference)) / double(reference));
        std::printf("  move, both cache passes and console      %15s instructions  %.3f%% of the decoding  (target: under 1%%)\n",
                    grouped(around).c_str(), 100.0 * double(around) / double(decoding));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "boot_bench: %s\n", e.what());
        return 1;
    }
}
