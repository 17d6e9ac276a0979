// The board emulator: our stand-in for an AR7XXX/AR9XXX board, on the Unicorn CPU emulator
// (MIPS32 big-endian, 74K-class model). It plays the boot firmware, models the SoC's UART,
// records what the loader does to the caches and coprocessor 0, and tells how a run ended.
// kestova-board (emulator/main.cpp) is a thin command line over this class; the device tests
// use it directly.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace board {

inline constexpr uint32_t kernel_entry_address = 0x80060000;  // load address and kernel entry
inline constexpr uint32_t uart_physical_base = 0x18020000;

// Coprocessor-0 registers (select 0) as the board reads them with mfc0.
struct Cp0 {
    uint32_t status = 0, cause = 0, config = 0, watch_lo = 0, watch_hi = 0, count = 0, compare = 0;
};

// The state the boot firmware leaves behind: deliberately dirty, so the loader must set up
// coprocessor 0 itself. IE, EXL, ERL and both KSU bits set, CU0 clear, BEV and some IM bits set;
// Config K0 = 2 (uncached); watch pair and Cause non-zero.
struct FirmwareState {
    uint32_t status = 0x0040FC1F;    // BEV | IM7..IM2 | KSU=11 | ERL | EXL | IE
    uint32_t config_k0 = 2;          // only K0 is changed from the CPU model's reset Config
    uint32_t watch_lo = 0x80060003;  // address 0x80060000, R and W enabled
    uint32_t watch_hi = 0x40000000;  // G set
    uint32_t cause = 0x00C00300;     // IV, WP, IP1, IP0
};

struct Config {
    uint32_t ram_mib = 32;                 // RAM from physical 0, reached by kseg0 and kseg1
    uint32_t uart_busy_reads = 0;          // after each store, THR reads full for N status reads
    std::array<uint32_t, 4> args = {       // a0..a3 as the firmware leaves them
        2, 0x80FFFF00, 0x80FFFF80, 0x00000000};  // argc, argv, envp, unused
    FirmwareState firmware{};
    uint64_t max_instructions = 4'000'000'000ULL;
    std::optional<uint32_t> stop_at;       // end the run when execution reaches this address
    bool follow_kernel = false;            // after the kernel entry, keep running the kernel
    std::FILE* console = nullptr;          // UART bytes also go here as they are sent
    // Instruction counts per address range [begin, end), counted by the block hook.
    std::vector<std::pair<uint32_t, uint32_t>> profile_ranges;
};

enum class End {
    KernelEntry,       // execution reached 0x80060000 after the loader ran
    Halt,              // an endless loop that sends nothing more
    Fault,             // an exception or an unmapped access
    InstructionLimit,  // max_instructions reached
    StopAddress,       // Config::stop_at reached
};
const char* end_name(End end);   // "kernel-entry", "halt", "fault", "instruction-limit", "stop-address"
int exit_code(End end);          // kestova-board's exit status for each end

// One recorded event, in program order. `instruction` is the count of instructions executed
// before it (block granularity is refined to the instruction by the event's own hook).
struct Event {
    enum class Kind : uint8_t { Cache, Sync, CountWrite, CompareWrite } kind;
    uint8_t cache_op;      // Cache: the op field (0x15, 0x10, ...)
    uint32_t value;        // Cache: effective address; Count/Compare writes: the value written
    uint64_t instruction;
};

struct UartStats {
    uint64_t status_reads = 0;   // 32-bit loads of the line status register
    uint64_t stores = 0;         // 32-bit stores to the transmit holding register
    uint64_t bad_accesses = 0;   // any other UART access (other register or size)
};

struct Result {
    End end = End::Fault;
    uint32_t pc = 0;                     // where the run ended (the kernel entry, the loop, ...)
    std::array<uint32_t, 4> a{};         // a0..a3 at the end point
    uint32_t sp = 0, ra = 0, gp = 0, fp = 0;
    std::array<uint32_t, 8> s{};         // s0..s7
    Cp0 cp0;                             // coprocessor 0 at the end point
    std::string console;                 // every byte sent to the UART, in order
    UartStats uart;
    std::vector<Event> events;
    uint64_t instructions = 0;           // executed from the firmware's jump to the end point
    std::vector<uint64_t> profile;       // per Config::profile_ranges
    std::string fault;                   // what went wrong, for End::Fault

    // With follow_kernel: the state at the kernel entry, while the fields above describe how
    // the kernel's own run ended. Null when the kernel was never entered.
    std::shared_ptr<const Result> entry_state;
};

class Board {
public:
    explicit Board(Config config = {});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Fills RAM with a known pattern (initial_byte) so tests can see every byte that changed.
    // Called by the constructor; loads write over it.
    static uint8_t initial_byte(uint32_t physical_address);

    // A boot file: every PT_LOAD at its address, the entry from e_entry. Throws
    // std::runtime_error naming the problem.
    void load_elf(std::span<const uint8_t> elf);
    // A raw image at a kseg0 address, entered at its first byte.
    void load_raw(std::span<const uint8_t> image, uint32_t address);

    // Plays the firmware (coprocessor 0, a0..a3), jumps to the entry and runs to an end.
    Result run();

    // RAM through either window or by physical address (kseg0/kseg1 are folded).
    std::vector<uint8_t> read(uint32_t address, uint32_t length) const;
    void write(uint32_t address, std::span<const uint8_t> bytes);

    // JSON of a result, as `kestova-board --json FILE` writes it.
    static std::string to_json(const Result& result);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace board
