// The demo kernel: reports on the UART what it found in a0..a3 and spins.
#include <cstdint>

namespace {

// The SoC's 16550-compatible UART through the uncached window, registers 4 bytes apart,
// reached 32 bits at a time.
constexpr uint32_t uart_base = 0xB8020000;
constexpr uint32_t uart_thr = 0x00;   // transmit holding register
constexpr uint32_t uart_lsr = 0x14;   // line status register
constexpr uint32_t lsr_thr_empty = 0x20;

volatile uint32_t& uart(uint32_t offset) { return *reinterpret_cast<volatile uint32_t*>(uart_base + offset); }

void put(char c) {
    while (!(uart(uart_lsr) & lsr_thr_empty)) {}
    uart(uart_thr) = uint8_t(c);
}

// Each line feed goes out followed by a carriage return.
void print(const char* text) {
    for (; *text; ++text) {
        put(*text);
        if (*text == '\n') put('\r');
    }
}

void print_register(char digit, uint32_t value) {
    print("  a");
    put(digit);
    print(" = 0x");
    for (int shift = 28; shift >= 0; shift -= 4) put("0123456789abcdef"[(value >> shift) & 0xF]);
    print("\n");
}

}  // namespace

extern "C" [[noreturn]] void demo_main(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
    print("Kestova demo kernel: running at 0x80060000\n");
    print_register('0', a0);
    print_register('1', a1);
    print_register('2', a2);
    print_register('3', a3);
    print("Demo kernel done, spinning.\n");
    for (;;) asm volatile("");
}
