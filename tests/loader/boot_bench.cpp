// The boot benchmark: prints figures, never fails on speed.
//
// Boots the real loader (loader-core.o + loader-main.o) with a kernel stream in the board
// emulator and counts the instructions from the firmware's jump to the kernel entry, split by
// the code that ran them: startup's move and cache pass, the decoding (the LZMA SDK's decoder,
// and the loader's own steps around it: header, workspace fill, hand-off), the kernel cache
// pass, the console. As the reference, the decoder alone (lzma-decoder.o, the same object, with
// the decoder-alone entry) unpacks the same stream. Ranges come from the objects' own symbol
// tables, placed by the linked image's symbols. It also prints the image's code and read-only
// data sizes.
//
// usage: boot_bench [--label TEXT] [STREAM]
//   STREAM defaults to the realistic kernel fixture's (build/fixtures/kernel.lzma); the loader
//   objects come from KESTOVA_LOADER_DIR or build/lib/kestova (scripts/bench-boot builds one
//   per decoder option).
#include <algorithm>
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
    bool global;
    uint32_t size;
};

// The functions of a relocatable object in the order in which the link places them: by section,
// then by offset. Local ones carry their source file.
std::vector<Function> functions_in_link_order(const fs::path& object) {
    constexpr uint32_t executable = 0x4;  // SHF_EXECINSTR
    const auto bytes = host::read_file(object);
    const auto elf = host::parse_elf32(bytes);
    std::vector<std::pair<std::pair<uint16_t, uint32_t>, Function>> found;
    std::string file;
    for (const auto& s : elf.symbols) {
        const unsigned type = s.info & 0xF, bind = s.info >> 4;
        if (type == 4 /* FILE */) file = s.name_text;
        if (type != 2 /* FUNC */ || s.shndx == 0 || s.shndx >= elf.sections.size() ||
            !(elf.sections[s.shndx].flags & executable))
            continue;
        found.push_back({{s.shndx, s.value}, {s.name_text, bind != 0 ? "" : file, bind != 0, s.size}});
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Function> functions;
    for (auto& f : found) functions.push_back(std::move(f.second));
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

    void add(uint32_t from, uint32_t to, Stage s) {
        ranges.push_back({from, to});
        stage.push_back(s);
    }
};

// Adds the code of `objects`, given in the link's order, as the image placed it. Each function
// sits in a section of its own, and the link leaves out the sections that nothing reaches. A
// global function stands where the image's symbol says. The local ones kept (the LZMA SDK's
// static functions among them) lie between the global functions placed before and after them,
// in the objects' order; that stretch goes to their stage when they all have the same one.
void add_objects(Profile& profile, const kestova::LinkedImage& image, const std::vector<fs::path>& objects) {
    int64_t placed_end = -1;  // end of the last global function placed
    Stage locals = stages;    // the stage of the local functions since then; stages: none yet
    bool mixed = false;
    for (const auto& object : objects) {
        for (const auto& f : functions_in_link_order(object)) {
            bool known;
            const Stage stage = stage_of(f, &known);
            if (!f.global) {
                mixed = mixed || !known || (locals != stages && locals != stage);
                locals = stage;
                continue;
            }
            const auto symbol = image.symbols.find(f.name);
            if (symbol == image.symbols.end()) continue;  // left out by the link
            const uint32_t start = symbol->second;
            if (locals != stages && !mixed && placed_end >= 0 && placed_end <= start)
                profile.add(uint32_t(placed_end), start, locals);
            if (known && f.size != 0) profile.add(start, start + f.size, stage);
            placed_end = start + f.size;
            locals = stages;
            mixed = false;
        }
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
        profile.add(placed("startup_move"), placed("startup_cache_pass"), move);
        profile.add(placed("startup_cache_pass"), placed("startup_zero_state"), startup_pass);
        add_objects(profile, image, {dir / "loader-core.o", dir / "loader-main.o"});
        const Run boot = run(image, profile);

        // The decoder alone, the same object on the same stream.
        const auto alone_image =
            kt::link_test_image({"loader-core.o", "lzma-decoder.o", "tests/decoder_alone.o"}, stream);
        Profile alone_profile;
        add_objects(alone_profile, alone_image,
                    {dir / "loader-core.o", dir / "lzma-decoder.o", dir / "tests/decoder_alone.o"});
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
        uint32_t decoder_code = 0;
        for (size_t i = 0; i < profile.ranges.size(); ++i)
            if (profile.stage[i] == decoder) decoder_code += profile.ranges[i].second - profile.ranges[i].first;
        std::printf("  image: code %s bytes (LZMA SDK decoder %s), read-only data %s bytes, stream from offset %s\n",
                    grouped(image.symbol("code_end") - image.symbol("image_start")).c_str(),
                    grouped(decoder_code).c_str(),
                    grouped(image.symbol("rodata_end") - image.symbol("rodata_start")).c_str(),
                    grouped(image.symbol("stream_start") - image.symbol("image_start")).c_str());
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
