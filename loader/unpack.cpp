// The unpacking: the LZMA data behind the header, decoded by the LZMA SDK's decoder (LzmaDec,
// 32-bit probabilities) straight to the load address, which is also its dictionary. The
// probabilities live in the fixed workspace behind the stack, the input is read in place, and
// nothing is allocated.
//
// The SDK's incremental call is used so that the results follow our rules rather than the
// library's own in three points:
// - it refuses data whose first byte is not zero; that byte carries no information (the range
//   coder's code starts from the next four), so the decoder is started from a five-byte copy
//   whose first byte is zero;
// - it checks match distances against the header's dictionary size once that many bytes exist;
//   it is given a dictionary size that no output reaches, so every distance within the bytes
//   produced is accepted;
// - it reports an end marker followed by a range-coder code other than zero as a data error;
//   that stop counts as success here, told apart by the decoder's own state after the call.
#include "LzmaDec.h"

#include "boot/layout.h"
#include "loader/loader.h"
#include "platform/platform.h"

namespace {

using loader::UnpackResult;
using loader::Unpacking;

constexpr uint32_t range_coder_start = 5;  // bytes the range decoder starts with
constexpr uint32_t probability_start = 1024;  // half of the probability scale of 2048
constexpr uint32_t base_probabilities = 1846;
constexpr uint32_t literal_probabilities = 768;  // per literal context

// A dictionary size that the output never reaches (it stays within the kernel's room).
constexpr UInt32 unlimited_dictionary = 0xFFFFFFFF;

// CLzmaDec::remainLen once the end marker has been decoded: kMatchSpecLenStart in LzmaDec.c,
// the shortest match length (2) plus the 8 + 8 + 256 lengths of the length coder.
constexpr unsigned end_marker_decoded = 2 + 8 + 8 + 256;

}  // namespace

extern "C" Unpacking unpack_kernel() {
    LoaderState& state = layout::state();
    const uint32_t lc = state.lc;
    const uint32_t lp = state.lp;
    const uint32_t pb = state.pb;
    const uint32_t input = state.stream_cursor;
    const uint32_t input_length = state.stream_remaining;

    const uint32_t workspace = layout::workspace();
    state.prob_workspace = workspace;
    const uint32_t entries = base_probabilities + (literal_probabilities << (lc + lp));
    auto* probs = reinterpret_cast<CLzmaProb*>(
        platform::device_memory(workspace, entries * sizeof(CLzmaProb)));
    for (uint32_t i = 0; i < entries; ++i) probs[i] = probability_start;

    if (input_length < range_coder_start) return {UnpackResult::data_error, 0};

    // The undeclared size must reach its end marker within the kernel's room.
    const uint32_t size = state.kernel_size;
    const bool undeclared = size == loader::undeclared_size;
    const uint32_t bound = undeclared ? layout::kernel_room : size;

    CLzmaDec decoder;
    LzmaDec_Construct(&decoder);
    decoder.prop.lc = lc;
    decoder.prop.lp = lp;
    decoder.prop.pb = pb;
    decoder.prop.dicSize = unlimited_dictionary;
    decoder.probs = probs;
    decoder.dic = platform::device_memory(layout::load_address, bound);
    decoder.dicBufSize = bound;
    LzmaDec_Init(&decoder);

    // Start the range decoder from a copy of the first five bytes, the first one zero.
    const uint8_t* data = platform::device_memory(input, input_length);
    const Byte start[range_coder_start] = {0, data[1], data[2], data[3], data[4]};
    SizeT taken = range_coder_start;
    ELzmaStatus status;
    if (LzmaDec_DecodeToDic(&decoder, bound, start, &taken, LZMA_FINISH_ANY, &status) != SZ_OK)
        return {UnpackResult::data_error, 0};

    // Then the rest in place. At the bound, a declared size simply stops (LZMA_FINISH_ANY); the
    // undeclared one must meet its end marker there (LZMA_FINISH_END).
    const SizeT rest = input_length - range_coder_start;
    taken = rest;
    const SRes result = LzmaDec_DecodeToDic(&decoder, bound, data + range_coder_start, &taken,
                                            undeclared ? LZMA_FINISH_END : LZMA_FINISH_ANY, &status);
    const Unpacking failed = {UnpackResult::data_error, static_cast<uint32_t>(decoder.dicPos)};

    // An end marker ends the decoding whatever code follows it (SZ_ERROR_DATA for a non-zero
    // one). Otherwise only a stop at the bound is success: running out of input comes back as
    // SZ_OK with LZMA_STATUS_NEEDS_MORE_INPUT, and every other SZ_ERROR_DATA is a fault in the
    // data. For the undeclared size the bound without a marker is a data error: at the bound
    // LZMA_FINISH_END reports a cut match or a symbol other than the marker as SZ_ERROR_DATA,
    // and a code of zero (LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK) means a literal comes next.
    const bool end_marker = decoder.remainLen == end_marker_decoded;
    const bool stopped_at_bound =
        result == SZ_OK &&
        (status == LZMA_STATUS_NOT_FINISHED || status == LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK);
    if (!end_marker && !(stopped_at_bound && !undeclared)) return failed;

    // No closing test is needed with this SDK: its decoder never stops while due to take a byte.
    // It takes the byte that puts the range back after a symbol's last bit as part of that
    // symbol, and it decodes a symbol only when all of the symbol's bytes are there (with fewer
    // than LZMA_REQUIRED_INPUT_MAX bytes left it checks that first); otherwise it reports
    // LZMA_STATUS_NEEDS_MORE_INPUT, a data error above. The price of the check: where the input
    // ends right after a symbol's last bit and only that byte is missing, the symbol (1 to 273
    // bytes) is not written before the data error.
    return {UnpackResult::success, static_cast<uint32_t>(decoder.dicPos)};
}
