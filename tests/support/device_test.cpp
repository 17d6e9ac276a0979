/*
 * Builds a test image, runs it in an emulated board and reports how the run ended and what RAM it
 * touched. boot loads through board_with_image before it runs, and hands the board back with the
 * result so that RAM can still be read. initial_bytes and ram_changes both take
 * Board::initial_byte, by physical address, as the content of untouched RAM. Input data comes from
 * an outside compressor or from a seeded generator.
 */
#include "tests/support/device_test.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "host/bytes.h"

namespace kestova::test {

namespace {

// Drops the top three bits of a kseg0 or kseg1 address, so 0x80060000 and 0xA0060000 both give
// 0x00060000; other addresses pass unchanged.
uint32_t physical(uint32_t address) {
    return address >= 0x80000000u && address < 0xC0000000u ? address & 0x1FFFFFFFu : address;
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

}  // namespace

LinkedImage link_test_image(const std::vector<std::filesystem::path>& objects,
                            std::span<const uint8_t> stream) {
    LinkInput input;
    input.objects = objects;
    input.stream = stream;
    return link_image(input);
}

std::unique_ptr<board::Board> board_with_image(std::span<const uint8_t> image, const board::Config& config,
                                               uint32_t load_address) {
    auto b = std::make_unique<board::Board>(config);
    b->load_raw(image, load_address);
    return b;
}

Boot boot(std::span<const uint8_t> image, const board::Config& config, uint32_t load_address) {
    Boot result{board_with_image(image, config, load_address), {}};
    result.result = result.board->run();
    return result;
}

std::string describe(const board::Result& r) {
    std::string s = std::string(board::end_name(r.end)) + " at " + hex(r.pc) + " after " +
                    std::to_string(r.instructions) + " instructions";
    if (!r.fault.empty()) s += ": " + r.fault;
    return s;
}

std::string run_tool(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
    return host::run_checked(argv, cwd).output();
}

std::vector<uint8_t> lzma_alone(std::span<const uint8_t> data, const std::vector<std::string>& switches) {
    host::TempDir dir("kestova-lzma");
    host::write_file_atomic(dir.path() / "in.bin", data);
    // The file names are relative, so the tool has to run with the temporary directory as its
    // working directory.
    std::vector<std::string> argv = {"lzma_alone", "e", "in.bin", "out.lzma"};
    argv.insert(argv.end(), switches.begin(), switches.end());
    run_tool(argv, dir.path());
    return host::read_file(dir.path() / "out.lzma");
}

std::vector<uint8_t> pattern_bytes(size_t length, uint32_t seed) {
    std::vector<uint8_t> bytes(length);
    // The multiplier is odd, so each seed gets its own 32-bit start state; seed 0 starts at
    // 0x6D2B79F5.
    uint32_t x = seed * 2654435761u + 0x6D2B79F5u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x >> 24);
    }
    return bytes;
}

std::vector<uint8_t> initial_bytes(uint32_t address, uint32_t length) {
    std::vector<uint8_t> bytes(length);
    const uint32_t p = physical(address);
    for (uint32_t i = 0; i < length; ++i) bytes[i] = board::Board::initial_byte(p + i);
    return bytes;
}

std::string ram_changes(const board::Board& board, uint32_t ram_mib, const std::vector<Region>& changed) {
    const uint32_t size = ram_mib << 20;
    std::vector<uint8_t> skip(size, 0);
    for (const Region& r : changed) {
        const uint32_t p = physical(r.address);
        // A region that starts past the end of RAM would put the first iterator outside skip.
        if (p >= size) continue;
        // The end is summed in 64 bits and cut to size, so a long region can neither wrap round
        // nor write past skip.
        std::fill(skip.begin() + p, skip.begin() + std::min<uint64_t>(uint64_t(p) + r.length, size), 1);
    }
    const std::vector<uint8_t> ram = board.read(0, size);
    uint64_t count = 0;
    std::string first;
    for (uint32_t p = 0; p < size; ++p) {
        if (skip[p] || ram[p] == board::Board::initial_byte(p)) continue;
        // Every change is counted but only the first four are listed, as kseg0 addresses: offset
        // 0x60000 prints as 0x80060000.
        if (++count <= 4) first += (first.empty() ? "" : ", ") + hex(0x80000000u | p);
    }
    if (!count) return "";
    return std::to_string(count) + " bytes changed outside the expected regions, first at " + first;
}

}  // namespace kestova::test
