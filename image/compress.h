// The kernel image as an LZMA-alone stream, from the LZMA SDK's own encoder: the 13-byte header
// (properties byte, dictionary size, exact uncompressed size) and the raw LZMA data, without an
// end marker, so the stream stops with the range coder's closing bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace kestova::image {

inline constexpr unsigned stream_lc = 1;
inline constexpr unsigned stream_lp = 2;
inline constexpr unsigned stream_pb = 2;
inline constexpr uint8_t stream_properties = (stream_pb * 5 + stream_lp) * 9 + stream_lc;  // 0x6D
inline constexpr uint32_t stream_dictionary = 8u << 20;
inline constexpr size_t stream_header_size = 13;
static_assert(stream_properties == 0x6D);

// How hard the encoder searches (optimal parsing and the bt4 match finder always). The defaults
// gave the smallest stream on the kernel fixture among the settings measured (see image_bench
// --sweep): the longest fast-bytes length, and 2,048 match-finder cycles, in the middle of a
// range of cycle counts that give the same stream.
struct EncoderEffort {
    int fast_bytes = 273;          // fb: 5..273
    uint32_t match_cycles = 2048;  // mc: match-finder cycles per position; 0 for the SDK's default
};

// Called as the encoder advances: bytes of the kernel taken so far, and the kernel's length.
using Progress = std::function<void(uint64_t done, uint64_t total)>;

// The whole stream for `kernel` (which must not be empty). Throws std::runtime_error when the
// encoder fails (out of memory).
std::vector<uint8_t> compress_kernel(std::span<const uint8_t> kernel, const Progress& progress = {},
                                     const EncoderEffort& effort = {});

}  // namespace kestova::image
