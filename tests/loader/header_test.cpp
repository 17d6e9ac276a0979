// The header step on the host platform layer: all 13 bytes taken through stream_next_byte, the
// properties test, the split into pb, lp and lc, and the refusal of sizes beyond the room.
#include <gtest/gtest.h>

#include "boot/layout.h"
#include "loader/loader.h"
#include "lzma_writer.h"
#include "platform/host/host_platform.h"
#include "stream_cases.h"

namespace {

constexpr uint32_t stream_address = 0x81801000;

// accepted means that read_stream_header returned; the other two mean that it halted.
enum class Result { accepted, bad_properties, too_large };

// Holds copies taken before the platform is reset, so a test can still check the state and the
// console text of a refused header.
struct HeaderRun {
    Result result;
    LoaderState state;
    std::string console;
};

// The header step alone over `stream` (with a few data bytes behind the header).
HeaderRun read_header(std::vector<uint8_t> stream) {
    // Text or state left by an earlier run would spoil the checks on fields that the step must
    // leave alone, such as prob_workspace.
    platform_host::reset();
    auto& r = platform_host::recorder();
    // The mapped buffer is this function's own by-value copy, so it lives until the reset at the
    // end.
    platform_host::map(stream_address, stream);
    r.stream_first_byte = stream_address;
    r.stream_end = stream_address + uint32_t(stream.size());
    HeaderRun run{Result::accepted, {}, {}};
    try {
        read_stream_header();
    } catch (const platform_host::Halted&) {
        // The console text tells the two refusals apart: only the message for a bad properties
        // byte contains this word, and a halt with any other text counts as too_large.
        run.result = r.sent.find("properties") != std::string::npos ? Result::bad_properties
                                                                    : Result::too_large;
    }
    run.state = r.state;
    run.console = r.sent;
    platform_host::reset();
    return run;
}

// The seven data bytes are filler. The header step must leave them unread, which the checks on
// stream_remaining confirm.
std::vector<uint8_t> stream_of(uint8_t properties, uint32_t dictionary, uint64_t size) {
    const std::vector<uint8_t> data = {0, 1, 2, 3, 4, 5, 6};
    return lzma_test::stream(properties, dictionary, size, data);
}

// The byte packs the three values as pb * 45 + lp * 9 + lc: 109 = 2 * 45 + 2 * 9 + 1 gives pb 2,
// lp 2, lc 1.
struct SplitCase {
    uint8_t properties;
    uint32_t lc, lp, pb;
};

class HeaderSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(HeaderSplit, SplitsTheAcceptedPropertiesByte) {
    const SplitCase c = GetParam();
    // The dictionary size must not influence the outcome, so its extremes are accepted like the
    // usual 8 MiB.
    for (uint32_t dictionary : {0u, 1u << 23, 0xFFFFFFFFu}) {
        const auto stream = stream_of(c.properties, dictionary, 22430325);
        const HeaderRun run = read_header(stream);
        ASSERT_EQ(run.result, Result::accepted);
        EXPECT_EQ(run.state.lc, c.lc);
        EXPECT_EQ(run.state.lp, c.lp);
        EXPECT_EQ(run.state.pb, c.pb);
        EXPECT_EQ(run.state.kernel_size, 22430325u);
        EXPECT_EQ(run.state.stream_cursor, stream_address + 13);
        EXPECT_EQ(run.state.stream_remaining, stream.size() - 13);
        EXPECT_EQ(run.state.prob_workspace, 0u);
        EXPECT_EQ(run.console, "");
    }
}

// 0 and 224 are the ends of the accepted range; 44 and 45 sit on either side of the step where lc
// and lp wrap to 0 and pb goes up.
INSTANTIATE_TEST_SUITE_P(Properties, HeaderSplit,
                         testing::Values(SplitCase{0, 0, 0, 0}, SplitCase{44, 8, 4, 0},
                                         SplitCase{45, 0, 0, 1}, SplitCase{93, 3, 0, 2},
                                         SplitCase{109, 1, 2, 2}, SplitCase{224, 8, 4, 4}),
                         [](const auto& info) { return "p" + std::to_string(info.param.properties); });

// 225 = 5 * 45 is the first value that would need a pb of 5. The cursor checks require the whole
// header to be consumed before the halt.
TEST(HeaderStep, RefusesPropertiesFrom225AfterTakingAllThirteenBytes) {
    for (int p : {225, 226, 254, 255}) {
        const auto stream = stream_of(uint8_t(p), 0, 5000);
        const HeaderRun run = read_header(stream);
        ASSERT_EQ(run.result, Result::bad_properties) << p;
        EXPECT_EQ(run.console, "Incorrect LZMA stream properties!\n\r\n\rSystem halted!\n\r");
        EXPECT_EQ(run.state.stream_cursor, stream_address + 13);
        EXPECT_EQ(run.state.stream_remaining, stream.size() - 13);
        EXPECT_EQ(run.state.lc + run.state.lp + run.state.pb, 0u);  // not split
    }
}

TEST(HeaderStep, TheStreamAsBuilt) {
    // Multi-byte fields are little-endian: the dictionary is 0x00800000, and the size bytes 75 42
    // 56 01 make 0x01564275 = 22430325. The fourteenth byte is the single data byte left over.
    const std::vector<uint8_t> header = {0x6D, 0x00, 0x00, 0x80, 0x00, 0x75, 0x42,
                                         0x56, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    const HeaderRun run = read_header(header);
    ASSERT_EQ(run.result, Result::accepted);
    EXPECT_EQ(run.state.kernel_size, 22430325u);
    EXPECT_EQ(run.state.lc, 1u);
    EXPECT_EQ(run.state.lp, 2u);
    EXPECT_EQ(run.state.pb, 2u);
    EXPECT_EQ(run.state.stream_remaining, 1u);
}

// kernel_size is the low 32 bits of size, which the state must hold even when the size is refused.
struct SizeCase {
    const char* name;
    uint64_t size;
    Result result;
    uint32_t kernel_size;
};

class HeaderSize : public testing::TestWithParam<SizeCase> {};

TEST_P(HeaderSize, AcceptsOnlySizesBelowTheLinkAddress) {
    const SizeCase c = GetParam();
    const HeaderRun run = read_header(stream_of(0x6D, 1u << 23, c.size));
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.state.kernel_size, c.kernel_size);
    if (c.result == Result::too_large)
        EXPECT_EQ(run.console, "Kernel size exceeds the room below the loader!\n\r\n\rSystem halted!\n\r");
    else
        EXPECT_EQ(run.console, "");
}

// The room is 0x81800000 - 0x80060000 = 0x17A0000, itself still accepted. The cases with a small
// low word, such as four_gib with 0, fail if the high word is ignored. Only all 64 bits set, the
// format's mark for an unknown size, passes despite exceeding the room.
INSTANTIATE_TEST_SUITE_P(
    Sizes, HeaderSize,
    testing::Values(SizeCase{"zero", 0, Result::accepted, 0},
                    SizeCase{"room", 0x17A0000, Result::accepted, 0x17A0000},
                    SizeCase{"room_plus_1", 0x17A0001, Result::too_large, 0x17A0001},
                    SizeCase{"low_ones", 0xFFFFFFFF, Result::too_large, 0xFFFFFFFF},
                    SizeCase{"four_gib", uint64_t(1) << 32, Result::too_large, 0},
                    SizeCase{"high_ones_low_5", 0xFFFFFFFF00000005, Result::too_large, 5},
                    SizeCase{"high_ones_low_room", 0xFFFFFFFF017A0000, Result::too_large, 0x17A0000},
                    SizeCase{"all_ones_but_top", 0x7FFFFFFFFFFFFFFF, Result::too_large, 0xFFFFFFFF},
                    SizeCase{"all_ones", ~uint64_t(0), Result::accepted, 0xFFFFFFFF}),
    [](const auto& info) { return std::string(info.param.name); });

// Both fields are bad here, so the message shows which test ran first.
TEST(HeaderStep, PropertiesTestComesBeforeTheSizeTest) {
    const HeaderRun run = read_header(stream_of(225, 0, 0x17A0001));
    EXPECT_EQ(run.result, Result::bad_properties);
    EXPECT_EQ(run.console.find("Kernel size"), std::string::npos);
}

// Sets the cursor and the count by hand, without a header. 0xFE has its top bit set, so a
// sign-extended result would not match.
TEST(HeaderStep, StreamNextByteTakesOneByteInOrder) {
    platform_host::reset();
    std::vector<uint8_t> bytes = {0x11, 0xFE};
    platform_host::map(stream_address, bytes);
    auto& state = layout::state();
    state.stream_cursor = stream_address;
    state.stream_remaining = 2;
    EXPECT_EQ(stream_next_byte(), 0x11);
    EXPECT_EQ(state.stream_cursor, stream_address + 1);
    EXPECT_EQ(state.stream_remaining, 1u);
    EXPECT_EQ(stream_next_byte(), 0xFE);
    EXPECT_EQ(state.stream_remaining, 0u);
    platform_host::reset();
}

}  // namespace
