/*
 * Encodes a kernel in memory with the LZMA SDK and puts a 13-byte header in front of the data.
 * compress_kernel sets the encoder up, lets it write the first five header bytes, checks them
 * against the constants the rest of the build relies on, adds the size and then encodes behind the
 * header. Small adapters connect the SDK's C callbacks to malloc, free and the caller's Progress,
 * and Encoder frees the handle on every way out.
 */
#include "image/compress.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <lzma/LzmaEnc.h>

namespace kestova::image {

namespace {

void* sdk_alloc(void*, size_t size) { return size ? std::malloc(size) : nullptr; }
void sdk_free(void*, void* address) { std::free(address); }
ISzAlloc allocator = {sdk_alloc, sdk_free};

// The SDK hands report_progress only the address of vtable. The cast back to ProgressBridge works
// because vtable is the first member, so it must stay first.
struct ProgressBridge {
    ICompressProgress vtable;
    const Progress* progress;
    uint64_t total;
};

SRes report_progress(void* p, UInt64 in_size, UInt64) {
    auto* bridge = static_cast<ProgressBridge*>(p);
    // The SDK passes all ones for a size it doesn't know; such a report is dropped.
    if (in_size != UInt64(-1)) (*bridge->progress)(in_size, bridge->total);
    // Any other result would make the encoder stop, so progress can't cancel a compression.
    return SZ_OK;
}

struct Encoder {
    CLzmaEncHandle handle = LzmaEnc_Create(&allocator);
    ~Encoder() {
        if (handle) LzmaEnc_Destroy(handle, &allocator, &allocator);
    }
};

std::string sdk_error(SRes result) {
    switch (result) {
    case SZ_ERROR_MEM: return "out of memory";
    case SZ_ERROR_PARAM: return "bad encoder parameters";
    case SZ_ERROR_OUTPUT_EOF: return "output buffer too small";
    default: return "error " + std::to_string(result);
    }
}

}  // namespace

std::vector<uint8_t> compress_kernel(std::span<const uint8_t> kernel, const Progress& progress,
                                     const EncoderEffort& effort) {
    if (kernel.empty()) throw std::runtime_error("the LZMA encoder needs a non-empty input");

    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = 9;
    props.dictSize = stream_dictionary;
    // reduceSize stays at "unknown": a smaller value shrinks the dictionary in the header.
    props.lc = stream_lc;
    props.lp = stream_lp;
    props.pb = stream_pb;
    props.algo = 1;          // optimal parsing
    props.btMode = 1;        // binary-tree match finder
    props.numHashBytes = 4;  // bt4
    props.fb = effort.fast_bytes;
    props.mc = effort.match_cycles;
    props.writeEndMark = 0;
    props.numThreads = 1;

    Encoder encoder;
    if (!encoder.handle) throw std::runtime_error("the LZMA encoder: out of memory");
    if (SRes r = LzmaEnc_SetProps(encoder.handle, &props); r != SZ_OK)
        throw std::runtime_error("the LZMA encoder: " + sdk_error(r));

    // Header: properties byte and dictionary size as the encoder writes them, then the exact
    // uncompressed size as a 64-bit little-endian number.
    std::vector<uint8_t> stream(stream_header_size + kernel.size() + kernel.size() / 16 + (1 << 16));
    SizeT props_size = LZMA_PROPS_SIZE;
    if (SRes r = LzmaEnc_WriteProperties(encoder.handle, stream.data(), &props_size); r != SZ_OK)
        throw std::runtime_error("the LZMA encoder: " + sdk_error(r));
    // The encoder may adjust what it was asked for, so its bytes are compared: 0x6D, then the 8
    // MiB dictionary in little-endian order, 00 00 80 00.
    if (stream[0] != stream_properties || stream[1] != uint8_t(stream_dictionary) ||
        stream[2] != uint8_t(stream_dictionary >> 8) || stream[3] != uint8_t(stream_dictionary >> 16) ||
        stream[4] != uint8_t(stream_dictionary >> 24))
        throw std::logic_error("the LZMA encoder wrote other properties than asked for");
    uint64_t size = kernel.size();
    // Fills bytes 5 to 12, lowest first: a size of 0x01000000 gives 00 00 00 01 and four zero
    // bytes.
    for (int i = 0; i < 8; ++i) stream[5 + i] = uint8_t(size >> (8 * i));

    ProgressBridge bridge{{report_progress}, &progress, kernel.size()};
    // Goes in as the room behind the header and comes back as the number of bytes written, which
    // the resize below relies on.
    SizeT data_size = stream.size() - stream_header_size;
    SRes r = LzmaEnc_MemEncode(encoder.handle, stream.data() + stream_header_size, &data_size,
                               kernel.data(), kernel.size(), /*writeEndMark=*/0,
                               progress ? &bridge.vtable : nullptr, &allocator, &allocator);
    if (r != SZ_OK) throw std::runtime_error("the LZMA encoder: " + sdk_error(r));
    stream.resize(stream_header_size + data_size);
    // Makes the caller see done equal to total, whatever the encoder reported last.
    if (progress) progress(kernel.size(), kernel.size());
    return stream;
}

}  // namespace kestova::image
