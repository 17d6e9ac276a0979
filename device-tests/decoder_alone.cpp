// Test entry for the boot benchmark's reference: in place of the main routine, the LZMA SDK's
// decoder alone (lzma-decoder.o, the very object the loader carries) unpacks the image's stream
// in one call, with the header's properties and sizes as they stand, to the load address, and
// the kernel is entered as the loader enters it. It prints nothing and spins on any failure.
#include <cstdint>

#include "LzmaDec.h"
#include "boot/layout.h"
#include "platform/platform.h"

extern "C" void run_loader(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
    const auto* stream = reinterpret_cast<const Byte*>(layout::stream_first_byte());
    const uint32_t length = layout::stream_end() - layout::stream_first_byte();
    const uint32_t size = uint32_t(stream[5]) | uint32_t(stream[6]) << 8 | uint32_t(stream[7]) << 16 |
                          uint32_t(stream[8]) << 24;

    CLzmaDec decoder;
    LzmaDec_Construct(&decoder);
    if (LzmaProps_Decode(&decoder.prop, stream, LZMA_PROPS_SIZE) != SZ_OK) platform::halt();
    decoder.probs = reinterpret_cast<CLzmaProb*>(layout::workspace());
    decoder.dic = reinterpret_cast<Byte*>(layout::load_address);
    decoder.dicBufSize = size;
    LzmaDec_Init(&decoder);

    SizeT taken = length - 13;
    ELzmaStatus status;
    if (LzmaDec_DecodeToDic(&decoder, size, stream + 13, &taken, LZMA_FINISH_ANY, &status) != SZ_OK ||
        decoder.dicPos != size)
        platform::halt();
    enter_kernel(a0, a1, a2, a3, layout::load_address);
}
