// startup as the device runs it: test images of loader-core.o and the console_runs entry
// (device-tests/console_runs.cpp), linked through the one link step, placed at several addresses
// and booted in the board emulator up to the first instruction of run_loader. Every expected
// address follows from the image's length and the link's symbols.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "emulator/board.h"
#include "tests/support/device_test.h"

namespace {

using board::End;
using board::Event;
namespace kt = kestova::test;

constexpr uint32_t link_address = 0x81800000;
constexpr uint32_t line = 32;
constexpr uint32_t status_cu0 = 0x10000000;
constexpr uint32_t status_ksu_erl_exl_ie = 0x1F;

struct Image {
    kestova::LinkedImage linked;
    uint32_t length = 0;
    uint32_t end = 0;        // link address + length
    uint32_t zero_area = 0;  // the first 32-byte boundary at or after the end
};

// A test image whose end lies `end_offset` bytes past a 32-byte boundary, with a stream of at
// least `min_stream` bytes. Linked once per shape.
const Image& image(uint32_t min_stream, uint32_t end_offset) {
    static std::map<std::pair<uint32_t, uint32_t>, Image> images;
    auto [it, fresh] = images.try_emplace({min_stream, end_offset});
    if (!fresh) return it->second;
    const std::vector<std::filesystem::path> objects = {"loader-core.o", "tests/console_runs.o"};
    const uint32_t stream_start =
        kt::link_test_image(objects, kt::pattern_bytes(4, 1)).symbol("stream_start");
    uint32_t length = min_stream;
    while ((stream_start + length) % line != end_offset) ++length;
    Image& i = it->second;
    i.linked = kt::link_test_image(objects, kt::pattern_bytes(length, end_offset));
    i.length = uint32_t(i.linked.raw.size());
    i.end = link_address + i.length;
    i.zero_area = (i.end + line - 1) / line * line;
    return i;
}

// Coprocessor 0 as the firmware leaves it, seen at the image's first instruction.
board::Cp0 firmware_cp0(const Image& i, const board::FirmwareState& firmware, uint32_t address) {
    board::Config config;
    config.firmware = firmware;
    config.stop_at = address;
    auto boot = kt::boot(i.linked.raw, config, address);
    EXPECT_EQ(boot.result.end, End::StopAddress) << kt::describe(boot.result);
    EXPECT_EQ(boot.result.instructions, 0u);
    return boot.result.cp0;
}

// What startup leaves in coprocessor 0, given what the firmware left: the mode bits clear, CU0
// set and K0 = 3 with every other bit kept; watch pair 0, Cause, Count and Compare zero.
void expect_cp0_set_up(const board::Cp0& before, const board::Cp0& after) {
    EXPECT_EQ(after.status, (before.status & ~status_ksu_erl_exl_ie) | status_cu0);
    EXPECT_EQ(after.config, (before.config & ~7u) | 3);
    EXPECT_EQ(after.watch_lo, 0u);
    EXPECT_EQ(after.watch_hi, 0u);
    EXPECT_EQ(after.cause, 0u);
    EXPECT_EQ(after.count, 0u);
    EXPECT_EQ(after.compare, 0u);
}

TEST(StartupLayout, AddressesFollowFromTheImageLength) {
    for (uint32_t end_offset : {0u, 1u, 6u}) {
        const Image& i = image(1000, end_offset);
        EXPECT_EQ(i.linked.symbol("startup"), link_address);
        EXPECT_EQ(i.linked.symbol("image_end"), i.end);
        EXPECT_EQ(i.linked.symbol("zero_area"), i.zero_area);
        EXPECT_EQ(i.linked.symbol("loader_state"), i.zero_area);
        EXPECT_EQ(i.linked.symbol("stack_top"), i.zero_area + 32 + 8192);
        EXPECT_EQ(i.linked.symbol("initial_sp"), i.zero_area + 32 + 8192 - 16);
        EXPECT_EQ(i.zero_area - i.end, end_offset ? line - end_offset : 0);
    }
}

struct Placement {
    const char* what;
    uint32_t address;
    uint32_t min_stream;
    uint32_t end_offset;
    std::array<uint32_t, 4> args;
};

void PrintTo(const Placement& c, std::ostream* os) { *os << c.what; }

class StartupPlacement : public ::testing::TestWithParam<Placement> {};

TEST_P(StartupPlacement, EntersRunLoaderWithTheCopyStateStackAndRegisters) {
    const Placement& p = GetParam();
    const Image& i = image(p.min_stream, p.end_offset);
    const bool moved = p.address != link_address;
    const uint32_t run_loader = i.linked.symbol("run_loader");

    board::Config config;
    config.args = p.args;
    config.stop_at = run_loader;
    auto board = kt::board_with_image(i.linked.raw, config, p.address);
    const std::vector<uint8_t> garbage(32, 0xA5);
    board->write(i.zero_area, garbage);  // LoaderState holds leftovers
    const board::Result r = board->run();
    ASSERT_EQ(r.end, End::StopAddress) << kt::describe(r);
    ASSERT_EQ(r.pc, run_loader);

    // The copy at the link address, the gap, LoaderState; nothing else in RAM changed.
    EXPECT_TRUE(board->read(link_address, i.length) == i.linked.raw) << "the copy differs from the image";
    EXPECT_TRUE(board->read(p.address, i.length) == i.linked.raw) << "the placed image changed";
    const uint32_t gap = i.zero_area - i.end;
    EXPECT_EQ(board->read(i.end, gap), kt::initial_bytes(moved ? p.address + i.length : i.end, gap))
        << "the gap must come from behind the placed image";
    EXPECT_EQ(board->read(i.zero_area, 32), std::vector<uint8_t>(32, 0));
    EXPECT_EQ(kt::ram_changes(*board, config.ram_mib,
                              {{p.address, i.length}, {link_address, i.zero_area + 32 - link_address}}),
              "");

    // Registers: the stack pointer set, the rest as the firmware left them.
    EXPECT_EQ(r.sp, i.linked.symbol("stack_top") - 16);
    EXPECT_EQ(r.a, p.args);
    for (unsigned n = 0; n < 8; ++n) EXPECT_EQ(r.s[n], board::Board::initial_register(16 + n)) << "s" << n;
    EXPECT_EQ(r.gp, board::Board::initial_register(28));
    EXPECT_EQ(r.fp, board::Board::initial_register(30));

    // Count and Compare zeroed; when moved, the cache pass over every line of the copy and the
    // gap, data before instruction, ascending, then one SYNC.
    std::vector<Event> expected = {{Event::Kind::CountWrite, 0, 0, 0}, {Event::Kind::CompareWrite, 0, 0, 0}};
    if (moved) {
        for (uint32_t a = link_address; a < i.zero_area; a += line) {
            expected.push_back({Event::Kind::Cache, 0x15, a, 0});
            expected.push_back({Event::Kind::Cache, 0x10, a, 0});
        }
        expected.push_back({Event::Kind::Sync, 0, 0, 0});
    }
    std::vector<Event> seen = r.events;
    for (size_t n = 0; n < seen.size(); ++n) {
        if (n) {
            EXPECT_LT(seen[n - 1].instruction, seen[n].instruction) << "event " << n;
        }
        seen[n].instruction = 0;
    }
    EXPECT_EQ(seen.size(), expected.size());
    EXPECT_TRUE(seen == expected) << "the events differ from the expected list";

    // Coprocessor 0 from the default dirty firmware state.
    const board::Cp0 before = firmware_cp0(i, board::FirmwareState{}, p.address);
    expect_cp0_set_up(before, r.cp0);
    EXPECT_EQ(r.console, "") << "startup writes no console text";
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, StartupPlacement,
    ::testing::Values(
        Placement{"at_0x80060000", 0x80060000, 200000, 6, {2, board::firmware_argv, board::firmware_envp, 0}},
        Placement{"at_0x80060000_ending_on_a_line", 0x80060000, 200000, 0, {0, 0, 0, 0}},
        Placement{"at_0x80060000_one_byte_past_a_line", 0x80060000, 1000, 1, {0xFFFFFFFF, 1, 0x80000000, 0x7FFFFFFF}},
        Placement{"below_the_link_address", 0x80A00004, 50000, 6, {0xDEADBEEF, 0xA5A5A5A5, 3, 0x81800000}},
        Placement{"at_the_link_address", link_address, 50000, 6, {1, 2, 3, 4}}),
    [](const auto& info) { return std::string(info.param.what); });

struct Cp0Case {
    const char* what;
    board::FirmwareState firmware;
    bool dirty;  // IE, EXL, ERL and both KSU bits set, CU0 clear
};

void PrintTo(const Cp0Case& c, std::ostream* os) { *os << c.what; }

class StartupCp0 : public ::testing::TestWithParam<Cp0Case> {};

TEST_P(StartupCp0, ClearsTheModeBitsSetsCu0AndK0AndKeepsTheRest) {
    const Cp0Case& c = GetParam();
    const Image& i = image(1000, 6);
    for (uint32_t address : {board::kernel_entry_address, link_address}) {
        const board::Cp0 before = firmware_cp0(i, c.firmware, address);
        if (c.dirty) {
            EXPECT_EQ(before.status & (status_ksu_erl_exl_ie | status_cu0), status_ksu_erl_exl_ie);
            EXPECT_NE(before.watch_lo, 0u);
            EXPECT_NE(before.cause, 0u);
        }
        board::Config config;
        config.firmware = c.firmware;
        config.stop_at = i.linked.symbol("run_loader");
        const board::Result r = kt::boot(i.linked.raw, config, address).result;
        ASSERT_EQ(r.end, End::StopAddress) << kt::describe(r);
        expect_cp0_set_up(before, r.cp0);
        ASSERT_GE(r.events.size(), 2u);
        EXPECT_EQ(r.events[0].kind, Event::Kind::CountWrite);
        EXPECT_EQ(r.events[0].value, 0u);
        EXPECT_EQ(r.events[1].kind, Event::Kind::CompareWrite);
        EXPECT_EQ(r.events[1].value, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    FirmwareStates, StartupCp0,
    ::testing::Values(
        Cp0Case{"dirty_uncached_bev_im7_to_im2", {}, true},
        Cp0Case{"dirty_cu0_cu1_set_all_im_k0_0", {0x3000FF1F, 0, 0x12345678, 0x40FF0FF8, 0x00800100}, false},
        Cp0Case{"dirty_no_im_k0_7", {0x0040001F, 7, 0x00001004, 0x00000FF8, 0x00400200}, true},
        Cp0Case{"already_clean", {0x10400000, 3, 0, 0, 0}, false}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
