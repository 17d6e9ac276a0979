// Helpers for the device tests: link a test image through the one link step, boot it in the
// board emulator, run outside tools, and check RAM against the board's initial pattern.
//
//   auto image = kestova::test::link_test_image({"loader-core.o", "tests/console_runs.o"}, stream);
//   board::Config config;
//   config.stop_at = image.symbol("run_loader");
//   auto boot = kestova::test::boot(image.raw, config);           // placed at 0x80060000
//   EXPECT_EQ(boot.result.end, board::End::StopAddress) << kestova::test::describe(boot.result);
//   EXPECT_EQ(kestova::test::ram_changes(*boot.board, config.ram_mib, {{0x80060000, len}}), "");
//
// Objects are named relative to the installed loader (build/lib/kestova); test executables live
// in build/bin and must depend on the `device` target (kestova_device_test in CMakeLists.txt
// does both). Everything throws std::runtime_error with a readable reason on failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "boot/link_image.h"
#include "emulator/board.h"
#include "host/process.h"

namespace kestova::test {

// Links `objects` (relative to build/lib/kestova unless absolute) with `stream` at the image's
// end.
LinkedImage link_test_image(const std::vector<std::filesystem::path>& objects,
                            std::span<const uint8_t> stream);

// A board with `image` loaded raw at `load_address`: prepare RAM through it, then run().
std::unique_ptr<board::Board> board_with_image(std::span<const uint8_t> image,
                                               const board::Config& config = {},
                                               uint32_t load_address = board::kernel_entry_address);

// A finished run; the board stays for reading RAM afterwards.
struct Boot {
    std::unique_ptr<board::Board> board;
    board::Result result;
};
Boot boot(std::span<const uint8_t> image, const board::Config& config = {},
          uint32_t load_address = board::kernel_entry_address);

// One line on how a run ended, for test failure messages: end, pc, instructions, fault.
std::string describe(const board::Result& result);

// Runs an outside program (argv[0] on PATH) and returns what it wrote to stdout and stderr;
// throws when it cannot be started or exits with a non-zero status.
std::string run_tool(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

// `data` compressed by the LZMA SDK's lzma_alone (`lzma_alone e IN OUT switches...`), as its
// .lzma file: the 13-byte header, then the LZMA data.
std::vector<uint8_t> lzma_alone(std::span<const uint8_t> data, const std::vector<std::string>& switches = {});

// `length` deterministic bytes that differ for each seed.
std::vector<uint8_t> pattern_bytes(size_t length, uint32_t seed);

// RAM as the board filled it before anything was loaded (Board::initial_byte), for `length`
// bytes at a kseg0, kseg1 or physical address.
std::vector<uint8_t> initial_bytes(uint32_t address, uint32_t length);

// A RAM range by kseg0, kseg1 or physical address.
struct Region {
    uint32_t address;
    uint32_t length;
};

// Compares all of RAM (ram_mib MiB) against the initial pattern, skipping `changed`. Returns ""
// when nothing else changed, else the number of changed bytes and the first few addresses.
std::string ram_changes(const board::Board& board, uint32_t ram_mib, const std::vector<Region>& changed);

}  // namespace kestova::test
