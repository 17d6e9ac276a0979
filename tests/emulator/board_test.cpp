// The board emulator itself, on the tiny MIPS programs of programs/: RAM and its windows, the
// firmware's state, the UART and its busy model, the recorded events, ELF and raw loading, and
// every way a run ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include "emulator/board.h"
#include "host/bytes.h"
#include "host/elf32.h"
#include "tests/support/device_test.h"

namespace {

// A test name from a case's description.
std::string test_name(std::string what) {
    // GoogleTest accepts only letters, digits and underscores in a parameterized test's name, so
    // "seven: up to the branch" becomes "seven__up_to_the_branch". Descriptions within one suite
    // must still differ after this replacement, because the names must be unique. The cast keeps
    // isalnum defined for negative chars.
    for (char& c : what)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return what;
}

using board::End;
using board::Event;
namespace kt = kestova::test;

// The raw images carry no addresses of their own, so this must agree with the linker script: the
// tests compare pcs of raw runs with symbols taken from the linked .elf files.
constexpr uint32_t program_address = 0x80100000;  // where programs.ld links them

// Each program exists in two forms under one name: ".bin" is the raw image, ".elf" also holds the
// symbols and the entry point.
std::vector<uint8_t> program(const std::string& name, const char* extension) {
    return host::read_file(std::string(KESTOVA_TEST_PROGRAMS) + "/" + name + extension);
}

// The value is the link-time address, so it matches a pc of a raw run only when the .bin was
// placed at program_address. A missing symbol throws, so a misspelt name can't pass as address 0.
uint32_t program_symbol(const std::string& name, const std::string& symbol) {
    auto elf = program(name, ".elf");
    auto value = host::parse_elf32(elf).symbol(symbol);
    if (!value) throw std::runtime_error(name + ".elf has no symbol " + symbol);
    return *value;
}

// Keeps only the result of the boot. Tests that look at RAM afterwards need the board too and so
// work on a board::Board directly.
board::Result run_raw(const std::string& name, board::Config config = {}, uint32_t address = program_address) {
    return kt::boot(program(name, ".bin"), config, address).result;
}

// Takes no address: the segments and the entry point come from the ELF file itself.
board::Result run_elf(const std::string& name, board::Config config = {}) {
    board::Board b(config);
    b.load_elf(program(name, ".elf"));
    return b.run();
}

// The addresses used here reach one physical byte in three ways: 0x00123450 directly, 0x80123450
// through kseg0 and 0xA0123450 through kseg1.
TEST(Board, RamStartsWithThePatternThroughEitherWindow) {
    board::Board b;
    const auto low = b.read(0x80000000, 4096);
    EXPECT_EQ(low, kt::initial_bytes(0, 4096));
    // A constant fill would make the window comparisons below pass whatever address was read, so
    // more than 200 of the 256 byte values must occur in the first 4 KiB.
    EXPECT_GT(std::set<uint8_t>(low.begin(), low.end()).size(), 200u) << "the pattern must vary";
    EXPECT_EQ(b.read(0xA0123450, 16), b.read(0x00123450, 16));
    EXPECT_EQ(b.read(0x80123450, 16), b.read(0x00123450, 16));

    const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
    b.write(0xA1FFFFFB, bytes);  // the last five bytes of 32 MiB
    EXPECT_EQ(b.read(0x81FFFFFB, 5), bytes);
    // The allowed ranges are physical: 0xA1FFFFFB is 0x01FFFFFB in RAM. The second call allows
    // nothing and must report the write, which shows that the empty answer here means something.
    EXPECT_EQ(kt::ram_changes(b, 32, {{0x01FFFFFB, 5}}), "");
    EXPECT_NE(kt::ram_changes(b, 32, {}), "");
    // RAM ends at 0x82000000 in kseg0. Five bytes from 0x81FFFFFC would end at 0x82000001, one
    // byte too far, while the write above ended exactly at the limit.
    EXPECT_THROW(b.read(0x81FFFFFC, 5), std::out_of_range);
    EXPECT_THROW(b.write(0x82000000, bytes), std::out_of_range);
    board::Config too_large;
    too_large.ram_mib = 385;
    EXPECT_THROW(board::Board{too_large}, std::invalid_argument);
}

// What the firmware leaves, seen at the program's first instruction.
struct FirmwareCase {
    const char* what;
    board::FirmwareState firmware;
    // WatchLo's lowest three bits are I, R and W. 0x00001238 has them clear already, so the second
    // case expects it back unchanged.
    uint32_t expected_watch_lo;  // the CPU drops WatchLo's I, R and W bits
};

// GoogleTest finds this by argument-dependent lookup and prints the description in place of the
// struct's raw bytes. The other case types have one for the same reason.
void PrintTo(const FirmwareCase& c, std::ostream* os) { *os << c.what; }

class FirmwareState : public ::testing::TestWithParam<FirmwareCase> {};

TEST_P(FirmwareState, IsWhatTheProgramFinds) {
    const FirmwareCase& c = GetParam();
    board::Config config;
    config.firmware = c.firmware;
    config.args = {0x01234567, 0x89ABCDEF, 0xFFFFFFFF, 0};
    // The run stops before the instruction at this address is executed, so nothing of the program
    // has touched the registers. That is why the instruction count below is 0.
    config.stop_at = program_address;
    const board::Result r = run_raw("loop", config);
    ASSERT_EQ(r.end, End::StopAddress) << kt::describe(r);
    EXPECT_EQ(r.instructions, 0u);
    EXPECT_EQ(r.cp0.status, c.firmware.status);
    // K0 is the low three bits of Config and the only part that the firmware case sets. The next
    // line checks the other 29 bits, which are the same in both cases.
    EXPECT_EQ(r.cp0.config & 7, c.firmware.config_k0);
    EXPECT_EQ(r.cp0.config & ~7u, 0x80008480u) << "the 74Kf's reset Config, big-endian";
    EXPECT_EQ(r.cp0.watch_lo, c.expected_watch_lo);
    EXPECT_EQ(r.cp0.watch_hi, c.firmware.watch_hi);
    EXPECT_EQ(r.cp0.cause, c.firmware.cause);
    EXPECT_EQ(r.cp0.count, 0u);
    EXPECT_EQ(r.cp0.compare, 0u);
    EXPECT_EQ(r.a, config.args);
    // Registers 16 to 23 are s0 to s7. The four checks after the loop use 28 to 31: gp, sp, fp and
    // ra.
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(r.s[i], board::Board::initial_register(16 + i)) << "s" << i;
    EXPECT_EQ(r.gp, board::Board::initial_register(28));
    EXPECT_EQ(r.sp, board::Board::initial_register(29));
    EXPECT_EQ(r.fp, board::Board::initial_register(30));
    EXPECT_EQ(r.ra, board::Board::initial_register(31));
}

INSTANTIATE_TEST_SUITE_P(Cases, FirmwareState,
                         ::testing::Values(FirmwareCase{"dirty default", {}, 0x80060000},
                                           FirmwareCase{"CU0 set K0 5 other watch and cause",
                                                        {0x1000FF03, 5, 0x00001238, 0x00FF0000, 0x00000100},
                                                        0x00001238}),
                         [](const auto& info) { return test_name(info.param.what); });

TEST(Board, AReturnIntoTheFirmwareIsAFault) {
    // A program whose first instruction is `jr ra`: the firmware's ra leads to a break.
    const std::vector<uint8_t> jr_ra = {0x03, 0xE0, 0x00, 0x08, 0, 0, 0, 0};
    // The bytes are big-endian: the word 0x03E00008 is the jump, and the zero word behind it is a
    // nop for its delay slot. The fault must therefore be found at ra's initial value, not inside
    // the image.
    const board::Result r = kt::boot(jr_ra, {}, program_address).result;
    EXPECT_EQ(r.end, End::Fault);
    EXPECT_EQ(r.pc, board::Board::initial_register(31));
    EXPECT_NE(r.fault.find("break"), std::string::npos) << r.fault;
}

class UartModel : public ::testing::TestWithParam<uint32_t> {};

TEST_P(UartModel, CountsTracesAndSendsEveryStoredByte) {
    const uint32_t busy = GetParam();
    board::Config config;
    config.uart_busy_reads = busy;
    const board::Result r = run_raw("uart", config);
    ASSERT_EQ(r.end, End::Halt) << kt::describe(r);
    EXPECT_EQ(r.pc, program_symbol("uart", "spin")) << "a wait of any length is no halt";
    EXPECT_EQ(r.console, "Hi\n");
    // The whole stored word is recorded, but only its low byte goes out on the line: 0xFFFFFF0A
    // appears in the console text as "\n".
    EXPECT_EQ(r.uart.words, (std::vector<uint32_t>{'H', 'i', 0xFFFFFF0A}));
    // In the trace, r is a status read that finds the register ready, w a store, b a busy status
    // read and x a bad access. With one busy read a byte gives "rwbr": one r before the store and
    // one that ends the wait.
    std::string per_byte = "rw" + std::string(busy, 'b') + "r";
    EXPECT_EQ(r.uart.trace, per_byte + per_byte + per_byte + "xxx");
    EXPECT_EQ(r.uart.stores, 3u);
    // Per byte these are the busy reads plus the two ready ones. With 3 busy reads that makes 3 *
    // 5 = 15; the three bad accesses are counted apart.
    EXPECT_EQ(r.uart.status_reads, 3u * (busy + 2));
    EXPECT_EQ(r.uart.bad_accesses, 3u);
}

// With 0 the register is ready again at once and each byte traces as "rwr". With 5000 the program
// polls in a tight loop for 15,006 status reads in all, which must not be mistaken for the endless
// loop that counts as a halt.
INSTANTIATE_TEST_SUITE_P(BusyReads, UartModel, ::testing::Values(0u, 1u, 3u, 5000u));

TEST(Board, RecordsEventsInProgramOrderWhereverTheCodeRuns) {
    // The last number of an event is how many instructions ran before it, so an event numbered 4
    // belongs to the fifth instruction. Cache operations keep the address as the program gave it:
    // 0x817FFFFC is not rounded down to its line.
    const std::vector<Event> expected = {
        {Event::Kind::CountWrite, 0, 7, 1},
        {Event::Kind::CompareWrite, 0, 0, 2},
        {Event::Kind::Cache, 0x15, 0x817FFFFC, 4},
        {Event::Kind::Cache, 0x15, 0x81800000, 6},
        {Event::Kind::Cache, 0x10, 0x81800020, 7},
        {Event::Kind::Cache, 0x15, 0x81800040, 11},
        {Event::Kind::Cache, 0x10, 0x81800060, 12},
        {Event::Kind::Sync, 0, 0, 16},
    };
    // The link address, another place in kseg0 and one in the uncached kseg1 window. The expected
    // list holds no address that depends on where the code lies, so one list serves all three.
    for (uint32_t address : {program_address, 0x80200000u, 0xA0300000u}) {
        const board::Result r = run_raw("events", {}, address);
        EXPECT_EQ(r.end, End::Halt) << kt::describe(r);
        EXPECT_EQ(r.events, expected) << "placed at " << std::hex << address;
    }
    EXPECT_EQ(run_elf("events").events, expected);
}

TEST(Board, LoadsElfSegmentsAndEntersAtTheEntryPoint) {
    const board::Result elf = run_elf("elf_entry");
    EXPECT_EQ(elf.end, End::Halt) << kt::describe(elf);
    EXPECT_EQ(elf.pc, program_symbol("elf_entry", "spin"));
    EXPECT_EQ(elf.console, "E");

    const auto raw = program("elf_entry", ".bin");
    // Dropping the first word and raising the address by 4 keeps the rest of the code at its link
    // addresses. This run halts while the one from the first byte faults there, so the halt of the
    // ELF run above shows that the header's entry point was used.
    const board::Result skipped =
        kt::boot(std::span(raw).subspan(4), {}, program_address + 4).result;
    EXPECT_EQ(skipped.end, End::Halt);
    EXPECT_EQ(skipped.console, "E");
    const board::Result at_first_byte = run_raw("elf_entry");
    EXPECT_EQ(at_first_byte.end, End::Fault);
    EXPECT_EQ(at_first_byte.pc, program_address);

    board::Board b;
    EXPECT_THROW(b.load_elf(raw), std::runtime_error);
    auto elf_bytes = program("elf_entry", ".elf");
    const auto header = host::parse_elf32(elf_bytes).header;
    // p_vaddr is the third word of a program header, hence the offset of 8. 0x9F000000 is physical
    // 0x1F000000, or 496 MiB, far above the default 32 MiB.
    host::put_be32(elf_bytes.data() + header.phoff + 8, 0x9F000000);  // p_vaddr beyond RAM
    // A try block rather than EXPECT_THROW, so that the message can be checked as well.
    // ADD_FAILURE does not throw, so it can't end up in the handler.
    try {
        b.load_elf(elf_bytes);
        ADD_FAILURE() << "a segment outside RAM was loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("does not fit in RAM"), std::string::npos) << e.what();
    }
}

struct FaultCase {
    const char* what;
    uint32_t selector;       // a0 for faults.S
    const char* at;          // symbol of the faulting instruction (or of its block), or ""
    uint32_t pc;             // added to `at`'s address: the expected pc
    uint64_t instructions;   // executed before the fault (before its block when its pc is unknown)
    const char* message;     // a part of the fault text; "{pc}" stands for the expected pc
    // False when the emulator can name only the block in which the fault happened. The expected pc
    // is then the block's start, and the instruction count leaves the whole block out.
    bool pc_known = true;
};

// Always eight digits with leading zeros, because the result is searched for inside the fault
// text, where the padding has to match.
std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.what; }

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, EndTheRunAtTheFaultingInstruction) {
    const FaultCase& c = GetParam();
    board::Config config;
    config.args = {c.selector, 0, 0, 0};
    const board::Result r = run_raw("faults", config);
    ASSERT_EQ(r.end, End::Fault) << kt::describe(r);
    // An empty `at` makes the base 0, so `pc` is then an absolute address, as in the jump to
    // 0x9F000000. Otherwise it is an offset: the unaligned jump expects its target label plus 2.
    const uint32_t pc = (*c.at ? program_symbol("faults", c.at) : 0) + c.pc;
    EXPECT_EQ(r.pc, pc) << kt::describe(r);
    EXPECT_EQ(r.fault_pc_known, c.pc_known);
    EXPECT_EQ(r.instructions, c.instructions);
    std::string message = c.message;
    // Loops because a message may hold the placeholder twice, as the one for the unaligned jump
    // does. It ends because the inserted number never contains "{pc}".
    for (size_t at; (at = message.find("{pc}")) != std::string::npos;) message.replace(at, 4, hex(pc));
    EXPECT_NE(r.fault.find(message), std::string::npos) << r.fault;
    EXPECT_EQ(r.fault.find("0x00000000"), std::string::npos) << "no address is 0 here: " << r.fault;
}

// The instruction counts include the way through the program's selection code, so a change to
// faults.S can shift the counts of several cases at once.
INSTANTIATE_TEST_SUITE_P(
    Cases, Faults,
    ::testing::Values(FaultCase{"load beyond RAM", 0, "fault_load", 0, 11,
                                "read of unmapped address 0x90000008 (4 bytes) at pc {pc}: 0x90000008 lies beyond "
                                "the board's 32 MiB of RAM (--ram)"},
                      FaultCase{"break", 1, "fault_break", 0, 10, "break (exception 18) at pc {pc}"},
                      // The pcs of these two moved with the longer table of faults.S.
                      FaultCase{"unaligned load", 2, "fault_unaligned", 0, 10,
                                "address error on load or fetch (exception 12) at pc {pc}, bad address 0x80000002"},
                      FaultCase{"store to mapped kuseg", 3, "fault_kuseg", 0, 13,
                                "TLB miss on store (mapped address) (exception 27) at pc {pc}, bad address 0x00400010"},
                      FaultCase{"jump beyond RAM", 4, "", 0x9F000000, 12, "fetch from unmapped address 0x9f000000"},
                      FaultCase{"store to the ROM", 5, "fault_rom", 0, 10, "write to read-only address 0xbfc00100"},
                      FaultCase{"syscall", 6, "fault_syscall", 0, 10, "syscall (exception 17) at pc {pc}"},
                      FaultCase{"jump to an unaligned address", 7, "unaligned_target", 2, 14,
                                "address error on load or fetch (exception 12) at pc {pc}, bad address {pc}"},
                      FaultCase{"reserved instruction: its pc can't be told", 8, "reserved", 0, 9,
                                "reserved instruction (exception 20) at pc unknown (in the block at {pc})", false}),
    [](const auto& info) { return test_name(info.param.what); });

TEST(Board, AFetchFaultAtTheEntryNamesTheEntry) {
    auto elf = program("elf_entry", ".elf");
    const auto header = host::parse_elf32(elf).header;
    const uint32_t entry = header.entry + 2;
    // In the 32-bit ELF header e_entry follows 16 identification bytes, two halfwords and one
    // word: 16 + 2 + 2 + 4 = 24. Loading must accept the unaligned entry; the fault comes only
    // when the run fetches from it.
    host::put_be32(elf.data() + 24, entry);  // e_entry, 2 bytes into the first instruction
    board::Board b;
    b.load_elf(elf);
    const board::Result r = b.run();
    ASSERT_EQ(r.end, End::Fault) << kt::describe(r);
    EXPECT_EQ(r.pc, entry);
    EXPECT_EQ(r.instructions, 0u);
    // The whole text is compared, not just a part: the pc and the bad address are both the entry,
    // since the fetch itself is what fails.
    EXPECT_EQ(r.fault, "address error on load or fetch (exception 12) at pc " + hex(entry) + ", bad address " + hex(entry));
}

TEST(Board, EndsAtTheInstructionLimitWithoutRunningBeyondIt) {
    board::Config config;
    config.max_instructions = 1000;
    const board::Result r = run_raw("loop", config);
    EXPECT_EQ(r.end, End::InstructionLimit) << kt::describe(r);
    // Exactly 1,000 now, where the limit used to end the run at the block that would cross it:
    // 333 turns of the loop's three instructions and the first of the next, so the next pc is
    // the loop's second instruction.
    EXPECT_EQ(r.instructions, 1000u);
    EXPECT_EQ(r.pc, program_address + 4);
}

// count.S runs a block of nine instructions over and over: seven add 1 to s0, a branch back,
// and one in its delay slot adds 1 to s1.
struct LimitCase {
    const char* what;
    uint64_t limit;
    // With a limit of 8 the next instruction to run would be the branch, the eighth of its block,
    // and its delay slot would be the ninth. The two can't be parted, so the run ends after 7.
    uint64_t ran;  // the limit, but for one that would part a branch from its delay slot
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.what; }

class InstructionLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(InstructionLimit, EndsTheRunAfterExactlyThatManyInstructions) {
    const LimitCase& c = GetParam();
    board::Config config;
    config.max_instructions = c.limit;
    const board::Result r = run_raw("count", config);
    ASSERT_EQ(r.end, End::InstructionLimit) << kt::describe(r);
    EXPECT_EQ(r.instructions, c.ran);
    // For 100 instructions: 100 = 11 * 9 + 1, so 11 full turns and one instruction into the next.
    // The pc is then 4 bytes into the block, s0 has grown by 7 * 11 + 1 = 78 and s1 by 11.
    const uint32_t turns = uint32_t(c.ran / 9), into = uint32_t(c.ran % 9);
    EXPECT_EQ(r.pc, program_address + 4 * into) << "the next instruction";
    // The subtraction is unsigned and wraps, so it gives the number of additions whatever value
    // the register started with. The minimum is there because only the first seven instructions of
    // a block add to s0.
    EXPECT_EQ(r.s[0] - board::Board::initial_register(16), 7 * turns + std::min(into, 7u)) << "s0 additions run";
    EXPECT_EQ(r.s[1] - board::Board::initial_register(17), turns) << "delay slots run";
    EXPECT_EQ(r.cp0.status, board::FirmwareState{}.status) << "coprocessor 0 read at the end";
}

// A limit of 0 means that nothing runs, not that there is no limit.
INSTANTIATE_TEST_SUITE_P(
    Limits, InstructionLimit,
    ::testing::Values(LimitCase{"none", 0, 0}, LimitCase{"the first instruction alone", 1, 1},
                      LimitCase{"five inside the first block", 5, 5},
                      LimitCase{"seven: up to the branch", 7, 7},
                      LimitCase{"eight: not the branch without its delay slot", 8, 7},
                      LimitCase{"one whole block", 9, 9},
                      LimitCase{"crossing a block four into the second", 13, 13},
                      LimitCase{"one hundred one into the twelfth block", 100, 100},
                      LimitCase{"a million", 1'000'000, 1'000'000}),
    [](const auto& info) { return test_name(info.param.what); });

// events.S records eight events at instructions 1 to 16; a limit inside a block records those
// before it and none after.
class EventsAtTheLimit : public ::testing::TestWithParam<std::pair<uint64_t, size_t>> {};

TEST_P(EventsAtTheLimit, AreThoseBeforeIt) {
    const auto [limit, events] = GetParam();
    board::Config config;
    config.max_instructions = limit;
    // The run without a limit of its own serves as the reference: the limited run must have
    // recorded exactly its first `events` entries, with the same instruction numbers.
    const board::Result all = run_raw("events");
    const board::Result r = run_raw("events", config);
    ASSERT_EQ(r.end, End::InstructionLimit) << kt::describe(r);
    EXPECT_EQ(r.instructions, limit);
    EXPECT_EQ(r.events, std::vector<Event>(all.events.begin(), all.events.begin() + long(events)));
}

// Each pair is the limit and the number of events recorded by then. The events are numbered 1, 2,
// 4, 6, 7, 11, 12 and 16 by the instructions before them, so one numbered n needs a limit of at
// least n + 1: limit 4 gives two events and limit 5 gives three.
INSTANTIATE_TEST_SUITE_P(Limits, EventsAtTheLimit,
                         ::testing::Values(std::pair<uint64_t, size_t>{4, 2}, std::pair<uint64_t, size_t>{5, 3},
                                           std::pair<uint64_t, size_t>{11, 5}, std::pair<uint64_t, size_t>{12, 6},
                                           std::pair<uint64_t, size_t>{13, 7}),
                         [](const auto& info) {
                             // Only the limit goes into the name, so no two pairs may share one.
                             return "limit_" + std::to_string(info.param.first);
                         });

TEST(Board, RefusesARawImageAtAnAddressItCantRunFrom) {
    const auto raw = program("loop", ".bin");
    // In order: two unaligned addresses, a physical address outside both windows, the first byte
    // after 32 MiB in kseg0, and an address above kseg1.
    for (uint32_t address : {0x80060001u, 0xA0060002u, 0x00060000u, 0x82000000u, 0xC0000000u}) {
        board::Board b;
        EXPECT_THROW(b.load_raw(raw, address), std::invalid_argument) << std::hex << address;
    }
    EXPECT_EQ(board::load_address_problem(0x80060001, 32), "must be 4-byte aligned");
    EXPECT_EQ(board::load_address_problem(0x00060000, 16),
              "must lie in the board's 16 MiB of RAM through kseg0 (0x80000000 to 0x80ffffff) or kseg1 "
              "(0xa0000000 to 0xa0ffffff)");
    // The last word of 32 MiB seen through kseg1. An empty text means that the address is
    // accepted; the check is given no image length.
    EXPECT_EQ(board::load_address_problem(0xA1FFFFFC, 32), "");
}

TEST(Board, EndsAtTheKernelEntryWithItsRegisters) {
    const board::Result r = run_raw("kernel");
    ASSERT_EQ(r.end, End::KernelEntry) << kt::describe(r);
    EXPECT_EQ(r.pc, board::kernel_entry_address);
    EXPECT_EQ(r.a, (std::array<uint32_t, 4>{11, 22, 33, 44}));
    EXPECT_EQ(r.console, "L");
    EXPECT_EQ(r.instructions, 40u);
    EXPECT_EQ(r.cp0.status, board::FirmwareState{}.status);
    // The run itself ended at the entry, so its own result already is the state there. The
    // separate copy is for runs that go on into the kernel.
    EXPECT_EQ(r.entry_state, nullptr);
}

TEST(Board, FollowsTheKernelAfterItsEntry) {
    board::Config config;
    config.follow_kernel = true;
    const board::Result r = run_raw("kernel", config);
    // Must be an ASSERT: the lines below dereference the pointer, and an EXPECT would let them run
    // on null.
    ASSERT_NE(r.entry_state, nullptr) << kt::describe(r);
    EXPECT_EQ(r.entry_state->end, End::KernelEntry);
    EXPECT_EQ(r.entry_state->console, "L");
    EXPECT_EQ(r.entry_state->instructions, 40u);
    EXPECT_EQ(r.entry_state->a, (std::array<uint32_t, 4>{11, 22, 33, 44}));
    EXPECT_EQ(r.end, End::Halt) << kt::describe(r);
    // The symbol's value is a distance from the kernel's entry rather than an address, so it is
    // added to the entry address.
    EXPECT_EQ(r.pc, board::kernel_entry_address + program_symbol("kernel", "kernel_spin_offset"));
    // The console text runs on across the entry: the "L" in the entry's copy, then the kernel's
    // own "K".
    EXPECT_EQ(r.console, "LK");
}

// The image is placed at the kernel's address, so the firmware's first jump already lands there.
// Only the program's later arrival ends the run, after it has printed "1" and run six
// instructions.
TEST(Board, TheFirmwaresJumpToTheKernelAddressIsNoKernelEntry) {
    const board::Result r = run_raw("entry_twice", {}, board::kernel_entry_address);
    EXPECT_EQ(r.end, End::KernelEntry) << kt::describe(r);
    EXPECT_EQ(r.console, "1");
    EXPECT_EQ(r.instructions, 6u);
}

TEST(Board, StopsAtTheStopAddress) {
    board::Config config;
    config.stop_at = program_symbol("kernel", "jump");
    const board::Result r = run_raw("kernel", config);
    EXPECT_EQ(r.end, End::StopAddress) << kt::describe(r);
    EXPECT_EQ(r.pc, *config.stop_at);
    // Two fewer than the 40 up to the kernel entry: the jump at this address and its delay slot
    // have not run.
    EXPECT_EQ(r.instructions, 38u);
    EXPECT_EQ(r.a, (std::array<uint32_t, 4>{11, 22, 33, 44}));
}

TEST(Board, ProfilesInstructionsByBlockAddress) {
    board::Config config;
    config.profile_ranges = {{program_address, program_address + 0x100}, {0x80060000, 0x80060100}};
    config.follow_kernel = true;
    const board::Result r = run_raw("kernel", config);
    ASSERT_EQ(r.profile.size(), 2u);
    // The first range takes in the loader part, whose 40 instructions are the count at the kernel
    // entry. The second has something to count only because the run follows the kernel, and
    // together they must account for every instruction.
    EXPECT_EQ(r.profile[0], 40u);
    EXPECT_EQ(r.profile[0] + r.profile[1], r.instructions);
}

}  // namespace
