// Formatted printing as the device runs it: a test image of loader-core.o and the print_test
// entry (device-tests/print_test.cpp), linked through the one link step and booted in the board
// emulator, compared byte by byte on the UART.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/device_test.h"

namespace {

TEST(PrintDevice, FormatsOnTheUart) {
    const std::vector<uint8_t> stream = {0};  // the image carries no kernel; a stand-in byte
    const kestova::LinkedImage image =
        kestova::test::link_test_image({"loader-core.o", "tests/print_test.o"}, stream);

    // The test's texts lie behind the messages, which keep their places.
    EXPECT_EQ(image.symbol("zero_word"), image.symbol("rodata_start"));
    EXPECT_EQ(image.symbol("msg_print_fatal"), image.symbol("rodata_start") + 4);
    EXPECT_LT(image.symbol("messages_end"), image.symbol("rodata_end"));

    const board::Config config;
    const auto boot = kestova::test::boot(image.raw, config);
    const board::Result& result = boot.result;

    EXPECT_EQ(result.end, board::End::Halt) << kestova::test::describe(result);
    EXPECT_EQ(result.console,
              "101 10 -7 4294967295 3af ABCDEF\n\r"
              "[10][9][-10] %\n\r"
              "[A][  B][C  ]\n\r"
              "[abc][   abc][abc   ]\n\r"
              "[   42][42   ][00042][-0042][-42  ]\n\r"
              "Starting kernel at 80060000...\n\r\n\r"
              "[fatal error in lp_Print!");
    EXPECT_EQ(result.uart.bad_accesses, 0u);

    // RAM: only the placed image, its copy and the loader's zero area and stack have changed.
    const uint32_t link_address = image.symbol("image_start");
    EXPECT_EQ(kestova::test::ram_changes(*boot.board, config.ram_mib,
                                         {{board::kernel_entry_address, uint32_t(image.raw.size())},
                                          {link_address, image.symbol("stack_top") - link_address}}),
              "");
}

}  // namespace
