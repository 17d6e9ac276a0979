// Benchmark: kestova-image's encoder against lzma_alone and xz on the same kernel, at the same
// lc/lp/pb and dictionary: stream bytes and wall time of each, side by side. Prints; never fails.
//
//   image_bench [KERNEL] [--sweep]
//
// KERNEL defaults to the shared kernel fixture. --sweep also tries other encoder efforts.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/text.h"
#include "host/bytes.h"
#include "image/compress.h"
#include "image_support.h"

namespace {

namespace fs = std::filesystem;

// One line of the result table. An empty `bytes` marks a failed run; the table then prints a dash
// and `note`, and `seconds` is not shown.
struct Row {
    std::string name;
    std::optional<uint64_t> bytes;
    double seconds = 0;
    std::string note;
};

// The steady clock keeps a change of the system time out of the result. An exception from `work`
// passes through, so the caller's `seconds` stays 0.
double time_of(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times only the in-memory compression, with no file access. A throw becomes the row's note, so
// the remaining encoders still run.
Row ours(std::span<const uint8_t> kernel, const kestova::image::EncoderEffort& effort, const std::string& name) {
    Row row{name, {}, 0, {}};
    try {
        std::vector<uint8_t> stream;
        row.seconds = time_of([&] { stream = kestova::image::compress_kernel(kernel, {}, effort); });
        row.bytes = stream.size();
    } catch (const std::exception& e) {
        row.note = e.what();
    }
    return row;
}

// The time here includes starting the process and its file reads and writes, unlike in `ours`.
// `result` must be the file that `argv` makes the tool write.
Row outside(const std::string& name, const std::vector<std::string>& argv, const fs::path& result) {
    Row row{name, {}, 0, {}};
    try {
        image_test::Run r{};
        row.seconds = time_of([&] { r = image_test::run(argv); });
        if (r.exit_code != 0) {
            row.note = "exit " + std::to_string(r.exit_code) + ": " + r.err;
            return row;
        }
        // Throws if the tool exited with 0 but left no such file; the catch below turns that into
        // a note.
        row.bytes = fs::file_size(result);
    } catch (const std::exception& e) {
        row.note = e.what();
    }
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path kernel_path = KESTOVA_FIXTURE_KERNEL;
    bool sweep = false;
    // Whatever isn't --sweep is taken as the kernel's path, a mistyped option included; the last
    // one wins.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sweep") == 0)
            sweep = true;
        else
            kernel_path = argv[i];
    }

    std::vector<uint8_t> kernel;
    try {
        kernel = host::read_file(kernel_path);
    } catch (const std::exception& e) {
        std::printf("image_bench: %s\n", e.what());
        return 0;
    }
    // The ratio column divides by the kernel's size, so it must not be zero.
    if (kernel.empty()) {
        std::printf("image_bench: %s: empty\n", kernel_path.c_str());
        return 0;
    }
    std::printf("kernel %s: %s bytes; lc 1, lp 2, pb 2, dictionary 8 MiB\n\n", kernel_path.c_str(),
                host::grouped(kernel.size()).c_str());

    host::TempDir dir("kestova-image-bench");
    // The outside tools work on this copy: xz puts its output beside its input, which must not be
    // the user's own directory.
    const fs::path copy = dir.path() / "kernel.bin";
    host::write_file_atomic(copy, kernel);

    // The first three rows have fixed places, since the closing comparison reads them by index.
    // New encoders go behind them.
    std::vector<Row> rows;
    const kestova::image::EncoderEffort effort{};
    rows.push_back(ours(kernel, effort,
                        "kestova-image (LZMA SDK, fb " + std::to_string(effort.fast_bytes) + ", mc " +
                            std::to_string(effort.match_cycles) + ")"));
    // -d23 is a dictionary of 2^23 = 8,388,608 bytes, the same 8 MiB that xz is given below.
    rows.push_back(outside("lzma_alone e -lc1 -lp2 -pb2 -d23",
                           {"lzma_alone", "e", copy.string(), (dir.path() / "alone.lzma").string(), "-lc1", "-lp2",
                            "-pb2", "-d23"},
                           dir.path() / "alone.lzma"));
    // With no output name, xz appends .lzma to its input's name, hence kernel.bin.lzma as the
    // result.
    rows.push_back(outside("xz --format=lzma -9e lc=1,lp=2,pb=2,dict=8MiB",
                           {"xz", "--format=lzma", "--lzma1=preset=9e,lc=1,lp=2,pb=2,dict=8MiB", "--keep",
                            "--force", "--threads=1", copy.string()},
                           dir.path() / "kernel.bin.lzma"));
    if (sweep) {
        const kestova::image::EncoderEffort efforts[] = {{128, 0},    {273, 0},    {273, 700},  {273, 1024},
                                                         {273, 1800}, {273, 2500}, {273, 4096}, {273, 1u << 20},
                                                         {200, 1024}, {200, 2048}, {260, 2048}, {268, 2048}};
        for (const auto& e : efforts)
            rows.push_back(ours(kernel, e,
                                "  sweep: SDK fb " + std::to_string(e.fast_bytes) + ", mc " +
                                    (e.match_cycles ? std::to_string(e.match_cycles) : "default")));
    }

    std::printf("%-52s %14s %8s %10s\n", "encoder", "stream bytes", "ratio", "wall time");
    for (const auto& r : rows) {
        if (r.bytes)
            std::printf("%-52s %14s %7.2f%% %9.1fs\n", r.name.c_str(), host::grouped(*r.bytes).c_str(),
                        100.0 * double(*r.bytes) / double(kernel.size()), r.seconds);
        else
            std::printf("%-52s %14s   (%s)\n", r.name.c_str(), "-", r.note.c_str());
    }

    if (rows[0].bytes && rows[1].bytes && rows[2].bytes) {
        uint64_t best_other = std::min(*rows[1].bytes, *rows[2].bytes);
        // Signed before subtracting: 900 against 1,000 bytes must give -100, where unsigned values
        // would wrap to a huge number.
        long long diff = (long long)*rows[0].bytes - (long long)best_other;
        std::printf("\nkestova-image against the smaller of the other two: %+lld bytes (%s)\n", diff,
                    diff <= 0 ? "no larger" : "larger");
    }
    return 0;
}
