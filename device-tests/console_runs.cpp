// Test entry: the UART polling and console_write's byte rules as the device runs them. In place
// of the main routine it writes a fixed series of runs, among them the edge cases (empty and
// negative lengths over an address with no RAM behind it, a lone NUL, NULs inside a run, CR and
// LF pairs, bytes with bit 7 set), and spins. tests/emulator/uart_device_test.cpp holds the
// bytes they must put on the line. The startup tests stop at its first instruction.
#include <cstdint>

#include "console/console.h"
#include "platform/platform.h"

#define TEST_TEXT(name, text) \
    __attribute__((section(".rodata.kestova.test"), aligned(4))) static const char name[] = text

TEST_TEXT(greeting, "Kestova\n");
TEST_TEXT(nul, "");
TEST_TEXT(nul_a_nul_b, "\0a\0b");
TEST_TEXT(cr_lf, "\r\n");
TEST_TEXT(lf_cr, "\n\r");
TEST_TEXT(high_bytes, "\x8a\xff\x80");
TEST_TEXT(three_lfs, "\n\n\n");
TEST_TEXT(end, "end\n");

extern "C" void run_loader(uint32_t, uint32_t, uint32_t, uint32_t) {
    // Physical 0x10000000: far beyond RAM, so a read there ends the run as a fault.
    const char* no_ram = reinterpret_cast<const char*>(0x90000000u);
    console_write(greeting, 8);
    console_write(no_ram, 0);
    console_write(no_ram, -1);
    console_write(no_ram, INT32_MIN);
    console_write(nul, 1);            // nothing
    console_write(nul_a_nul_b, 2);    // NUL 'a'
    console_write(nul_a_nul_b + 2, 1);  // a lone NUL: nothing
    console_write(nul_a_nul_b, 4);    // NUL 'a' NUL 'b'
    console_write(cr_lf, 2);
    console_write(lf_cr, 2);
    console_write(cr_lf, 1);          // a lone CR
    console_write(high_bytes, 3);
    console_write(three_lfs, 3);
    console_write(end, 4);
    platform::halt();
}
