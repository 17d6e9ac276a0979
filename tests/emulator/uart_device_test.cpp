// The UART polling and console_write's byte rules as the device runs them: a test image of
// loader-core.o and the console_runs entry (device-tests/console_runs.cpp), booted in the board
// emulator with an always-ready line and with busy ones, checked byte by byte and access by
// access on the UART.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/board.h"
#include "tests/support/device_test.h"

namespace {

namespace kt = kestova::test;

// The bytes on the line for console_runs' series of runs, in order.
const std::string expected_line = std::string("Kestova\n\r") +  // LF gets its CR
                                  std::string("\0a", 2) +      // the first two bytes of NUL a NUL b
                                  std::string("\0a\0b", 4) +   // all four; lone NULs and lengths <= 0: nothing
                                  "\r\n\r" +                   // CR LF
                                  "\n\r\r" +                   // LF CR
                                  "\r" +                       // a lone CR
                                  "\x8a\xff\x80" +             // unchanged, no CR after 0x8A
                                  "\n\r\n\r\n\r" +             // three LFs
                                  "end\n\r";

const kestova::LinkedImage& image() {
    static const kestova::LinkedImage linked =
        kt::link_test_image({"loader-core.o", "tests/console_runs.o"}, kt::pattern_bytes(64, 7));
    return linked;
}

class UartPolling : public ::testing::TestWithParam<uint32_t> {};

TEST_P(UartPolling, WaitsBeforeAndAfterEachStore) {
    const uint32_t busy = GetParam();
    board::Config config;
    config.uart_busy_reads = busy;
    const board::Result r = kt::boot(image().raw, config).result;
    ASSERT_EQ(r.end, board::End::Halt) << kt::describe(r);
    EXPECT_GE(r.pc, image().symbol("run_loader"));
    EXPECT_LT(r.pc, image().symbol("code_end"));

    EXPECT_EQ(r.console, expected_line);
    std::vector<uint32_t> words;  // each byte handed on sign-extended
    for (char c : expected_line) words.push_back(uint32_t(int32_t(static_cast<signed char>(c))));
    EXPECT_EQ(r.uart.words, words);

    // Per byte: one read that finds the register empty, the store, the busy reads, one read
    // that finds it empty again; the next byte's store follows one more such read.
    const uint64_t stores = expected_line.size();
    std::string trace;
    for (uint64_t n = 0; n < stores; ++n) trace += "rw" + std::string(busy, 'b') + "r";
    EXPECT_TRUE(r.uart.trace == trace) << "UART accesses differ; first 60: " << r.uart.trace.substr(0, 60);
    EXPECT_EQ(r.uart.stores, stores);
    EXPECT_EQ(r.uart.status_reads, (busy + 2) * stores);
    EXPECT_EQ(r.uart.bad_accesses, 0u);
}

INSTANTIATE_TEST_SUITE_P(BusyReads, UartPolling, ::testing::Values(0u, 1u, 4u, 3000u),
                         [](const auto& info) { return "busy" + std::to_string(info.param); });

}  // namespace
