// Helpers shared by the image builder's tests: running tools, test kernels, finding the stream
// in a boot file, and the kernel's flash-partition measure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/process.h"

namespace image_test {

namespace fs = std::filesystem;

// The names in `dir`, sorted.
std::vector<std::string> entries(const fs::path& dir);
// `n` bytes that no compressor can shrink, the same for the same seed.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed = 7);

// Paths given by the build.
fs::path tool();         // build/bin/kestova-image
fs::path demo_kernel();  // the bundled demo kernel's raw bytes

using Run = host::ProcessResult;
// Runs argv with stdout and stderr kept apart, stdin from `stdin_path`, in `cwd` when given.
Run run(const std::vector<std::string>& argv, const fs::path& cwd = {}, const fs::path& stdin_path = "/dev/null");

// A kernel-like test image: code-like words, text and some noise, `length` bytes, by `seed`.
std::vector<uint8_t> sample_kernel(size_t length, uint32_t seed = 1);

// Decodes an LZMA-alone stream with xz --format=lzma / with lzma_alone; nullopt when the tool
// reports an error (its words go to `error`).
std::optional<std::vector<uint8_t>> decode_with_xz(std::span<const uint8_t> stream, std::string* error = nullptr);
std::optional<std::vector<uint8_t>> decode_with_lzma_alone(std::span<const uint8_t> stream, std::string* error = nullptr);

// Whether xz --format=lzma and lzma_alone both decode `stream` to exactly `kernel`, and the stream
// carries no end marker: with its size field set to "not given", xz runs out of data still
// waiting for one.
::testing::AssertionResult decodes_exactly_without_end_marker(std::span<const uint8_t> stream,
                                                              std::span<const uint8_t> kernel);

// The stream inside a boot file's raw image: found by its 13-byte header (properties 0x6D,
// dictionary 8 MiB, `kernel_bytes`) on a 4-byte boundary, up to the image's end.
std::span<const uint8_t> stream_in_boot_file(std::span<const uint8_t> boot_file, uint64_t kernel_bytes);

// ---- running the tool in awkward settings ----

// What a folder holds, by name: a file's bytes, a symlink's target, or the kind of anything else.
std::map<std::string, std::string> snapshot(const fs::path& dir);

// An environment variable set for the test's children while the object lives (empty value:
// unset), restored afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A pseudo-terminal pair; the slave end's termios are raw, so that bytes pass unchanged.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string slave_path;
    ~Pty();
};
// A fresh pseudo-terminal, or nullptr where none can be opened (a build root without /dev/pts);
// `why` gets the reason then.
std::unique_ptr<Pty> open_pty(std::string* why);

// Everything that comes out of `fd` until it closes (a pseudo-terminal's master reports EIO once
// its slave has gone).
std::string read_to_end(int fd);

// Starts argv with posix_spawn, stdin/stdout/stderr from the given descriptors (-1: /dev/null for
// stdin, inherited for the others), SIGINT, SIGTERM, SIGHUP and SIGPIPE at their defaults and no
// signal blocked, and `env` set on top of the test's environment. Returns the pid.
pid_t spawn(const std::vector<std::string>& argv, int in = -1, int out = -1, int err = -1,
            const std::vector<std::pair<std::string, std::string>>& env = {});
// Waits for `pid`; its wait status.
int wait_status(pid_t pid);

// A thread that writes `bytes` into the FIFO `path` as soon as a reader opens it. It ends when
// all is written, when the reader goes away, or, at destruction, when no reader ever came.
class FifoFeed {
public:
    FifoFeed(fs::path path, std::vector<uint8_t> bytes);
    ~FifoFeed();

private:
    fs::path path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A thread that reads the FIFO `path` (opened at once) until a writer that came has closed it.
// Asked for its bytes once the writer is done, it ends also when no writer ever came, as when
// the path was replaced.
class FifoDrain {
public:
    explicit FifoDrain(fs::path path);
    ~FifoDrain();
    // Ends the reading and returns what was read.
    std::vector<uint8_t> bytes();

private:
    void finish();
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::vector<uint8_t> bytes_;
    std::thread thread_;
};

// The kernel's flash-partition parser. Steps 1 and 2: the boot file's length as measured from its
// ELF header at the partition's first byte; nullopt when that is no ELF header of class 1.
std::optional<uint64_t> measured_length(std::span<const uint8_t> partition);
// Steps 3 and 4: where the partition is split, that is where the root file system (squashfs,
// JFFS2 or UBI) found at the measured length or at an erase-block boundary behind it begins;
// nullopt when the partition stays whole.
std::optional<uint64_t> partition_split(std::span<const uint8_t> partition, uint32_t erase_block);

}  // namespace image_test
