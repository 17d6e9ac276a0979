// The whole loader as the device runs it: the real image (loader-core.o + loader-main.o) with a
// stream behind it, linked through the one link step, placed at 0x80060000 and booted in the
// board emulator. Checked on every run: the console bytes, how the run ended, the bytes produced
// at 0x80060000 (also before a data error), the kernel region behind them, the loader's copy,
// LoaderState, the top 16 bytes of the stack, every byte of RAM outside the kernel region and
// the loader's own regions, the cache operations after startup's, and the entry state of the
// kernel.
#include <gtest/gtest.h>

#include <ostream>

#include "emulator/board.h"
#include "host/bytes.h"
#include "stream_cases.h"
#include "tests/support/device_test.h"

namespace loader_test {
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }
}  // namespace loader_test

namespace {

using board::End;
using board::Event;
using loader_test::Outcome;
using loader_test::StreamCase;
namespace kt = kestova::test;

constexpr uint32_t load_address = loader_test::load_address;
constexpr uint32_t kernel_room = loader_test::kernel_room;
constexpr uint32_t link_address = 0x81800000;
constexpr uint32_t status_cu0 = 0x10000000;
constexpr uint32_t status_ksu_erl_exl_ie = 0x1F;
constexpr std::array<uint32_t, 4> args = {0, 0xFFFFFFFF, board::firmware_argv, 0x12345678};

uint64_t header_size(const std::vector<uint8_t>& stream) {
    uint64_t size = 0;
    for (int i = 7; i >= 0; --i) size = size << 8 | stream.at(5 + i);
    return size;
}

uint32_t workspace_entries(uint8_t properties) {
    return 1846 + (768u << (properties % 9 + (properties % 45) / 9));
}

// Coprocessor 0 as the firmware leaves it, at the image's first instruction.
const board::Cp0& firmware_cp0(const std::vector<uint8_t>& image) {
    static const board::Cp0 cp0 = [&] {
        board::Config config;
        config.stop_at = load_address;
        return kt::boot(image, config).result.cp0;
    }();
    return cp0;
}

// The board's pattern over the kernel region, before anything is loaded.
const std::vector<uint8_t>& initial_region() {
    static const std::vector<uint8_t> region = kt::initial_bytes(load_address, kernel_room);
    return region;
}

// The first offset from `from` where the kernel region differs from the firmware's: the placed
// image over the board's pattern; kernel_room when it does not.
size_t first_change(const std::vector<uint8_t>& region, const std::vector<uint8_t>& image, size_t from) {
    for (size_t i = from; i < image.size(); ++i)
        if (region[i] != image[i]) return i;
    const size_t rest = std::max(from, image.size());
    return std::mismatch(region.begin() + rest, region.end(), initial_region().begin() + rest).first -
           region.begin();
}

std::vector<Event> kernel_pass(uint32_t length) {
    std::vector<Event> events;
    for (uint32_t line : loader_test::cache_lines(load_address, length)) {
        events.push_back({Event::Kind::Cache, 0x15, line, 0});
        events.push_back({Event::Kind::Cache, 0x10, line, 0});
    }
    return events;
}

void boot_and_check(const StreamCase& c) {
    const auto image = kt::link_test_image({"loader-core.o", "loader-main.o"}, c.stream);
    board::Config config;
    config.args = args;
    config.ram_mib = c.ram_mib;
    auto boot = kt::boot(image.raw, config);
    const board::Result& r = boot.result;
    const board::Board& b = *boot.board;

    // Console and end.
    EXPECT_EQ(r.console, loader_test::expected_console(c.outcome));
    if (c.outcome == Outcome::boot) {
        ASSERT_EQ(r.end, End::KernelEntry) << kt::describe(r);
        EXPECT_EQ(r.pc, load_address);
    } else {
        ASSERT_EQ(r.end, End::Halt) << kt::describe(r);
    }

    // The kernel region: the bytes produced, and behind them the placed image over the board's
    // pattern.
    const std::vector<uint8_t> region = b.read(load_address, kernel_room);
    EXPECT_TRUE(std::equal(c.kernel.begin(), c.kernel.end(), region.begin())) << "the bytes produced differ";
    EXPECT_EQ(first_change(region, image.raw, c.kernel.size()), kernel_room) << "kernel region written there";

    // The loader's own regions, and nothing else anywhere in RAM.
    const uint8_t properties = c.stream.at(0);
    const bool unpacked = c.outcome == Outcome::boot || c.outcome == Outcome::data_error;
    const uint32_t workspace = image.symbol("workspace_start");
    const uint32_t workspace_end = workspace + (unpacked ? 4 * workspace_entries(properties) : 0);
    const uint32_t state = image.symbol("loader_state");
    const uint32_t stream = image.symbol("stream_start");
    const uint32_t initial_sp = image.symbol("initial_sp");
    EXPECT_TRUE(b.read(link_address, uint32_t(image.raw.size())) == image.raw) << "the copy changed";
    EXPECT_EQ(b.read(initial_sp, 16), kt::initial_bytes(initial_sp, 16)) << "above the initial sp";
    EXPECT_EQ(kt::ram_changes(b, config.ram_mib,
                              {{load_address, kernel_room}, {link_address, workspace_end - link_address}}),
              "");

    const std::vector<uint8_t> words = b.read(state, 32);
    auto word = [&](int n) { return host::be32(&words[4 * n]); };
    EXPECT_EQ(word(0), c.stream.size() - 13) << "stream_remaining";
    EXPECT_EQ(word(1), stream + 13) << "stream_cursor";
    if (c.outcome != Outcome::bad_properties) {
        EXPECT_EQ(word(2), properties % 9u) << "lc";
        EXPECT_EQ(word(3), (properties % 45u) / 9) << "lp";
        EXPECT_EQ(word(4), properties / 45u) << "pb";
    }
    EXPECT_EQ(word(5), unpacked ? workspace : 0u) << "prob_workspace";
    EXPECT_EQ(word(6), uint32_t(header_size(c.stream))) << "kernel_size";
    EXPECT_EQ(word(7), load_address) << "kernel_load_address";

    // Cache operations: startup's pass over the copy ends in its one SYNC; after it come only
    // the kernel's lines, and no further SYNC.
    size_t sync = 0;
    while (sync < r.events.size() && r.events[sync].kind != Event::Kind::Sync) ++sync;
    ASSERT_LT(sync, r.events.size()) << "no SYNC from startup";
    std::vector<Event> after(r.events.begin() + sync + 1, r.events.end());
    for (auto& e : after) e.instruction = 0;
    const auto expected = c.outcome == Outcome::boot ? kernel_pass(c.cache_length) : std::vector<Event>{};
    EXPECT_EQ(after.size(), expected.size());
    EXPECT_TRUE(after == expected) << "the kernel cache pass differs";

    // Entry state.
    if (c.outcome == Outcome::boot) {
        const board::Cp0& before = firmware_cp0(image.raw);
        EXPECT_EQ(r.a, args);
        EXPECT_EQ(r.sp, initial_sp);
        EXPECT_EQ(r.cp0.status, (before.status & ~status_ksu_erl_exl_ie) | status_cu0);
        EXPECT_EQ(r.cp0.config, (before.config & ~7u) | 3);
    }
}

class SmallStream : public testing::TestWithParam<StreamCase> {};

TEST_P(SmallStream, BootsAsTheCaseSays) { boot_and_check(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, SmallStream, testing::ValuesIn(loader_test::small_cases()),
                         [](const auto& info) { return info.param.name; });

// The stream as the loader is built for, from the ~22 MB realistic kernel fixture.
TEST(RealisticKernel, BootsTheWholeKernel) {
    StreamCase c;
    c.name = "realistic_kernel";
    c.stream = host::read_file(KESTOVA_FIXTURE_STREAM);
    c.kernel = host::read_file(KESTOVA_FIXTURE_KERNEL);
    c.outcome = Outcome::boot;
    c.cache_length = uint32_t(c.kernel.size());
    ASSERT_EQ(c.stream[0], 0x6D);
    ASSERT_EQ(header_size(c.stream), c.kernel.size());
    boot_and_check(c);
}

// The decoder-alone entry that the boot benchmark takes as its reference unpacks correctly.
TEST(DecoderAlone, UnpacksTheStream) {
    const auto kernel = loader_test::sample_kernel(5000);
    const auto stream = loader_test::lzma_alone(kernel, {"-lc1", "-lp2", "-pb2"});
    const auto image = kt::link_test_image({"loader-core.o", "lzma-decoder.o", "tests/decoder_alone.o"}, stream);
    auto boot = kt::boot(image.raw);
    ASSERT_EQ(boot.result.end, End::KernelEntry) << kt::describe(boot.result);
    EXPECT_EQ(boot.board->read(load_address, uint32_t(kernel.size())), kernel);
    EXPECT_EQ(boot.result.console, "");
}

}  // namespace
