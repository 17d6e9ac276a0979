// The read-only data of the real image (loader-core.o + loader-main.o, linked through the one link
// step): right behind the code, the zero word, then every message with its NUL and zero bytes up
// to the next 4-byte boundary, in this fixed order and at these offsets, then the stream. The
// console does not show where a message is stored; this table does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/device_test.h"

namespace {

namespace kt = kestova::test;

struct Stored {
    uint32_t offset;  // from rodata_start
    const char* symbol;
    std::string text;  // without its NUL
};

const Stored layout[] = {
    {0x000, "zero_word", ""},
    {0x004, "msg_print_fatal", "fatal error in lp_Print!"},
    {0x020, "msg_banner", "\n\nKestova kernel loader for AR7XXX/AR9XXX\n"},
    {0x04C, "msg_notice", "Unpacks the LZMA kernel to 0x80060000 and starts it\n"},
    {0x084, "msg_bad_properties", "Incorrect LZMA stream properties!\n"},
    {0x0A8, "msg_halted", "\nSystem halted!\n"},
    {0x0BC, "msg_decompressing", "Decompressing kernel... "},
    {0x0D8, "msg_done", "done!\n"},
    {0x0E0, "msg_failed", "failed, "},
    {0x0EC, "msg_data_error", "data error!\n"},
    {0x0FC, "msg_starting", "Starting kernel at %08x...\n\n"},
    {0x11C, "msg_kernel_too_large", "Kernel size exceeds the room below the loader!\n"},
};
constexpr uint32_t stream_offset = 0x14C;  // from rodata_start

TEST(ReadOnlyData, ZeroWordMessagesAndStreamInTheirOrderAndPlace) {
    const std::vector<uint8_t> stream = kt::pattern_bytes(64, 10);
    const auto image = kt::link_test_image({"loader-core.o", "loader-main.o"}, stream);
    const uint32_t start = image.symbol("image_start");
    const uint32_t rodata = image.symbol("rodata_start");
    EXPECT_EQ(rodata, (image.symbol("code_end") + 3) & ~3u) << "right behind the code";
    ASSERT_EQ(image.symbol("stream_start"), rodata + stream_offset);
    ASSERT_EQ(image.raw.size(), rodata - start + stream_offset + stream.size());

    for (size_t i = 0; i < std::size(layout); ++i) {
        const Stored& s = layout[i];
        SCOPED_TRACE(s.symbol);
        const uint32_t end = i + 1 < std::size(layout) ? layout[i + 1].offset : stream_offset;
        const uint32_t stored = uint32_t(s.text.size()) + 1;
        ASSERT_EQ(end - s.offset, (stored + 3) & ~3u) << "the table's own offsets";
        std::vector<uint8_t> expected(s.text.begin(), s.text.end());
        expected.resize(end - s.offset, 0);  // the NUL and zero bytes up to the boundary

        const auto at = image.raw.begin() + (rodata - start + s.offset);
        EXPECT_EQ(std::vector<uint8_t>(at, at + expected.size()), expected);
        EXPECT_EQ(image.symbol(s.symbol), rodata + s.offset);
    }
    const auto at = image.raw.begin() + (rodata - start + stream_offset);
    EXPECT_EQ(std::vector<uint8_t>(at, image.raw.end()), stream);
}

}  // namespace
