/*
 * Sends console bytes to the UART by polling, one word at a time, with a wait on both sides of
 * each store so that the holding register is empty again on return.
 */
#include "console/console.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t holding_register_empty = 0x20;

inline void wait_holding_register_empty() {
    while ((platform::uart_read_line_status() & holding_register_empty) == 0) {
    }
}

}  // namespace

extern "C" void uart_put_byte(uint32_t word) {
    wait_holding_register_empty();
    platform::uart_write_holding(word);
    wait_holding_register_empty();
}

extern "C" void console_write(const char* run, int32_t length) {
    if (length == 1 && run[0] == '\0') return;
    // With a length of zero or less, run is not read at all.
    if (length <= 0) return;
    for (int32_t i = 0; i < length; ++i) {
        // Signed byte widened to a word: 0x80..0xFF go out with bits 31..8 set.
        const int32_t byte = static_cast<signed char>(run[i]);
        uart_put_byte(static_cast<uint32_t>(byte));
        if (byte == '\n') uart_put_byte('\r');
    }
}
