// The board emulator's speed on the loader's own work, as figures (no pass or fail):
//   1. startup moving a 7 MiB image (the size of the one built in this form) and recording its
//      cache pass (two events per line);
//   2. a whole boot of the real loader (loader-core.o + loader-main.o) unpacking a
//      kernel-sized stream made by lzma_alone, up to the kernel entry.
// usage: board_bench [KERNEL_MIB]   (default 22, the size of the kernel built in this form)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "emulator/board.h"
#include "tests/support/device_test.h"

namespace {

namespace kt = kestova::test;

void run(const char* what, std::span<const uint8_t> image, board::Config config) {
    auto b = kt::board_with_image(image, config);
    const auto t0 = std::chrono::steady_clock::now();
    const board::Result r = b->run();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-44s %12llu instructions %9zu events %7.2f s %8.1f million instructions/s  [%s]\n", what,
                (unsigned long long)r.instructions, r.events.size(), s, double(r.instructions) / s / 1e6,
                kt::describe(r).c_str());
}

// Kernel-like data: words from a skewed small vocabulary, with repeats of earlier stretches.
std::vector<uint8_t> kernel_like(size_t length) {
    const std::vector<uint8_t> vocabulary = kt::pattern_bytes(4 * 4096, 99);
    const std::vector<uint8_t> choices = kt::pattern_bytes(length, 5);
    std::vector<uint8_t> out;
    out.reserve(length + 64);
    size_t i = 0;
    while (out.size() < length) {
        const uint8_t c = choices[i++ % choices.size()];
        if (c < 40 && out.size() > 4096) {  // a repeat of 16..79 bytes from up to 4 KiB back
            const size_t from = out.size() - 4096 + (c * 97u) % 4000;
            const size_t n = 16 + c;
            for (size_t k = 0; k < n; ++k) out.push_back(out[from + k]);
        } else {
            const size_t word = (size_t(c) * c) % 4096;  // skewed towards low entries
            out.insert(out.end(), vocabulary.begin() + 4 * word, vocabulary.begin() + 4 * word + 4);
        }
    }
    out.resize(length);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 22;
    try {
        const auto stream = kt::pattern_bytes(7 << 20, 1);
        const auto moving = kt::link_test_image({"loader-core.o", "tests/console_runs.o"}, stream);
        board::Config to_run_loader;
        to_run_loader.stop_at = moving.symbol("run_loader");
        run("startup moving a 7 MiB image", moving.raw, to_run_loader);

        std::printf("compressing %zu MiB with lzma_alone...\n", mib);
        const auto kernel = kernel_like(mib << 20);
        const auto lzma = kt::lzma_alone(kernel, {"-lc1", "-lp2", "-pb2", "-d23"});
        const auto boot = kt::link_test_image({"loader-core.o", "loader-main.o"}, lzma);
        run(("whole boot unpacking " + std::to_string(lzma.size()) + " bytes").c_str(), boot.raw, {});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "board_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
