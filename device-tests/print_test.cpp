// Test entry: formatted printing through the MIPS build. In place of the main routine it prints
// a handful of formats through console_printf, the last of them over the field limit, and spins.
// Its texts lie in the test section behind the messages, so the messages keep their places.
#include <cstdint>

#include "console/console.h"
#include "loader/messages.h"
#include "platform/platform.h"

#define TEST_TEXT(name, text) \
    __attribute__((section(".rodata.kestova.test"), aligned(4))) static const char name[] = text

TEST_TEXT(bases, "%b %o %d %u %x %X\n");
TEST_TEXT(upper_bases, "[%O][%U][%D] %%\n");
TEST_TEXT(characters, "[%c][%3c][%-3c]\n");
TEST_TEXT(strings, "[%s][%6s][%-6s]\n");
TEST_TEXT(numbers, "[%5d][%-5d][%05d][%05d][%-05d]\n");
TEST_TEXT(over_limit, "[%257d]");
TEST_TEXT(abc, "abc");

namespace {
inline uint32_t address_of(const char* text) { return reinterpret_cast<uint32_t>(text); }
}  // namespace

extern "C" void run_loader(uint32_t, uint32_t, uint32_t, uint32_t) {
    console_printf(bases, 5u, 8u, -7, 4294967295u, 0x3AFu, 0xABCDEFu);
    console_printf(upper_bases, 8u, 9u, -10);
    console_printf(characters, 'A', 'B', 'C');
    console_printf(strings, address_of(abc), address_of(abc), address_of(abc));
    console_printf(numbers, 42, 42, 42, -42, -42);
    console_printf(msg_starting, 0x80060000u);
    console_printf(over_limit, 1);  // "[", the fatal message, and the halt
    platform::halt();
}
