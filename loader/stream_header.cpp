// The compressed stream's 13-byte header: properties byte, dictionary size (not used), 64-bit
// uncompressed size, all little-endian, read through stream_next_byte.
#include "boot/layout.h"
#include "console/console.h"
#include "loader/loader.h"
#include "loader/messages.h"
#include "platform/platform.h"

extern "C" uint8_t stream_next_byte() {
    LoaderState& state = layout::state();
    state.stream_remaining -= 1;
    const uint8_t byte = *platform::device_memory(state.stream_cursor);
    state.stream_cursor += 1;
    return byte;
}

namespace {

// Four stream bytes as a little-endian word.
uint32_t next_word() {
    uint32_t word = 0;
    for (uint32_t shift = 0; shift < 32; shift += 8) word |= uint32_t(stream_next_byte()) << shift;
    return word;
}

}  // namespace

extern "C" void read_stream_header() {
    LoaderState& state = layout::state();
    state.stream_cursor = layout::stream_first_byte();
    state.stream_remaining = layout::stream_end() - layout::stream_first_byte();

    // All 13 bytes are taken before anything is tested.
    const uint32_t properties = stream_next_byte();
    next_word();  // the dictionary size: the output buffer is the dictionary
    state.kernel_size = next_word();
    const uint32_t size_high = next_word();

    if (properties >= loader::properties_limit) {
        console_printf(msg_bad_properties);
        halt_loader();
    }
    state.pb = properties / 45;
    const uint32_t rest = properties % 45;
    state.lp = rest / 9;
    state.lc = rest % 9;

    // The output must end at or below the link address, or it would run over the loader's own
    // code, stream, state, stack and workspace while they are in use. The all-ones size passes:
    // the unpacking bounds it by the same room.
    const uint32_t size_low = state.kernel_size;
    const bool undeclared = size_low == loader::undeclared_size && size_high == 0xFFFFFFFF;
    if (!undeclared && (size_high != 0 || size_low > layout::kernel_room)) {
        console_printf(msg_kernel_too_large);
        halt_loader();
    }
}
