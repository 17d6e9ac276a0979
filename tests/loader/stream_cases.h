// The compressed streams that the loader's tests boot, on the host platform layer and in the
// board emulator alike, with what each must give: from lzma_alone and xz, patched headers, and
// streams that no compressor writes (see lzma_writer.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace loader_test {

inline constexpr uint32_t load_address = 0x80060000;
inline constexpr uint32_t kernel_room = 0x81800000 - load_address;

enum class Outcome { boot, data_error, bad_properties, too_large };

struct StreamCase {
    std::string name;
    std::vector<uint8_t> stream;
    Outcome outcome;
    // boot and data_error: the bytes produced from the load address; nothing behind them changes.
    std::vector<uint8_t> kernel;
    uint32_t cache_length = 0;    // boot: the cache pass covers [load address, + this)
    uint32_t ram_mib = 32;        // the board's RAM: the workspace of lc + lp from 9 up needs more
};

// Deterministic kernel-like bytes: 1,024 zero bytes and a jump, then MIPS-like instruction words,
// tables and text with repeats near and far.
std::vector<uint8_t> sample_kernel(size_t length);

// The stream that lzma_alone (`lzma_alone e ... options`) or xz (`xz --format=lzma options`)
// writes for `data`. Throws std::runtime_error when the tool fails.
std::vector<uint8_t> lzma_alone(std::span<const uint8_t> data, const std::vector<std::string>& options);
std::vector<uint8_t> xz_lzma(std::span<const uint8_t> data, const std::vector<std::string>& options);

// True when xz refuses the stream (`xz --format=lzma --test`).
bool host_decoder_fails(std::span<const uint8_t> stream);

// What xz writes when it unpacks the stream (`xz --format=lzma --decompress --stdout`), also up
// to a data error: the bytes that an independent decoder produces before it stops.
std::vector<uint8_t> host_decoder_output(std::span<const uint8_t> stream);

// The stream with its 64-bit uncompressed size replaced.
std::vector<uint8_t> with_size(std::vector<uint8_t> stream, uint64_t size);

// Every case that boots quickly: sizes, end markers, headers, corrupted and crafted data.
std::vector<StreamCase> small_cases();

// The console bytes of a whole run with this outcome: each line feed followed by a carriage
// return, as on the line.
std::string expected_console(Outcome outcome);

// The 32-byte lines that meet [address, address + length), in ascending order.
std::vector<uint32_t> cache_lines(uint32_t address, uint32_t length);

}  // namespace loader_test
