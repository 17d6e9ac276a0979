// Helpers shared by the image builder's tests: running tools, test kernels, finding the stream
// in a boot file, and the kernel's flash-partition measure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/process.h"

namespace image_test {

namespace fs = std::filesystem;

// Paths given by the build.
fs::path tool();         // build/bin/kestova-image
fs::path demo_kernel();  // the bundled demo kernel's raw bytes

using Run = host::ProcessResult;
// Runs argv with stdout and stderr kept apart (stdin from /dev/null), in `cwd` when given.
Run run(const std::vector<std::string>& argv, const fs::path& cwd = {});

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

// The kernel's flash-partition parser. Steps 1 and 2: the boot file's length as measured from its
// ELF header at the partition's first byte; nullopt when that is no ELF header of class 1.
std::optional<uint64_t> measured_length(std::span<const uint8_t> partition);
// Steps 3 and 4: where the partition is split, that is where the root file system (squashfs,
// JFFS2 or UBI) found at the measured length or at an erase-block boundary behind it begins;
// nullopt when the partition stays whole.
std::optional<uint64_t> partition_split(std::span<const uint8_t> partition, uint32_t erase_block);

}  // namespace image_test
