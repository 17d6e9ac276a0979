// The board emulator: our stand-in for an AR7XXX/AR9XXX board, on the Unicorn CPU emulator
// (MIPS32 big-endian, 74K-class model). It plays the boot firmware, models the SoC's UART,
// records what the loader does to the caches and coprocessor 0, and tells how a run ended.
// kestova-board (emulator/main.cpp) is a thin command line over this class; the device tests
// use it directly. Its parts, each in a file of its own: set-up, memory and loading (board.cpp),
// the firmware's ROM (firmware_rom.cpp), the UART model (uart.cpp), the event records
// (events.cpp), the run and how it ends (run.cpp), the JSON report (json.cpp); their shared
// private state is Board::Impl (board_impl.h).
//
// Memory: RAM of Config::ram_mib MiB at physical 0, reached through kseg0 (0x80000000) and
// kseg1 (0xA0000000); the UART's registers at physical 0x18020000; the firmware's own ROM at
// physical 0x1FC00000 (kseg1 0xBFC00000), read-only to the guest, holding the firmware stub,
// the coprocessor-0 probe, a trap for a return into the firmware and the argument block.
// Anything else is unmapped: touching it ends the run as a fault.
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
inline constexpr uint32_t max_ram_mib = 384;  // RAM ends below the SoC's registers at 0x18000000

// The instruction limit unless one is given: room for every boot file that kestova-image builds.
// The slowest to unpack is the largest incompressible kernel it accepts (about 24.4 MB): its
// boot reaches the kernel entry after about 5.0 G instructions.
inline constexpr uint64_t default_max_instructions = 10'000'000'000ULL;

// The firmware's argument block in its ROM: argv = {"kestova-board", "console=ttyS0,115200"},
// envp = {"memsize=<RAM in MiB>"}, each NULL-terminated.
inline constexpr uint32_t firmware_argv = 0xBFC01000;
inline constexpr uint32_t firmware_envp = 0xBFC01080;

// The line status register as the UART model reads it: THR empty (0x20) when ready; while the
// holding register is full, every other bit set but THR empty and transmitter empty, so that a
// poll testing anything but bit 0x20 goes wrong visibly.
inline constexpr uint32_t lsr_ready = 0xBF;
inline constexpr uint32_t lsr_busy = 0x9F;

// Coprocessor-0 registers (select 0) as the board reads them with mfc0.
struct Cp0 {
    uint32_t status = 0, cause = 0, config = 0, watch_lo = 0, watch_hi = 0, count = 0, compare = 0;
};

// The state the boot firmware leaves behind: deliberately dirty, so the loader must set up
// coprocessor 0 itself. IE, EXL, ERL and both KSU bits set, CU0 clear, BEV and some IM bits set;
// Config K0 = 2 (uncached); watch pair and Cause non-zero. The CPU keeps only the writable bits
// (WatchLo drops its I/R/W bits, Cause keeps IV, WP and IP1..IP0).
struct FirmwareState {
    uint32_t status = 0x0040FC1F;    // BEV | IM7..IM2 | KSU=11 | ERL | EXL | IE
    uint32_t config_k0 = 2;          // only K0 is changed from the CPU model's reset Config
    uint32_t watch_lo = 0x80060003;  // address 0x80060000, R and W enabled
    uint32_t watch_hi = 0x40000000;  // G set
    uint32_t cause = 0x00C00300;     // IV, WP, IP1, IP0
};

struct Config {
    uint32_t ram_mib = 32;                 // RAM from physical 0, reached by kseg0 and kseg1; 1..max_ram_mib
    uint32_t uart_busy_reads = 0;          // after each store, THR reads full for N status reads
    std::array<uint32_t, 4> args = {       // a0..a3 as the firmware leaves them
        2, firmware_argv, firmware_envp, 0};  // argc, argv, envp, unused
    FirmwareState firmware{};
    // The run ends after exactly this many instructions; one fewer when the last would be a
    // branch or jump, which runs together with its delay slot.
    uint64_t max_instructions = default_max_instructions;
    std::optional<uint32_t> stop_at;       // end the run when execution reaches this address
    bool follow_kernel = false;            // after the kernel entry, keep running the kernel
    std::FILE* console = nullptr;          // UART bytes also go here as they are sent (see Result)
    // Instruction counts per address range [begin, end), counted by the block hook (a block
    // counts where it begins).
    std::vector<std::pair<uint32_t, uint32_t>> profile_ranges;
};

enum class End {
    KernelEntry,       // execution reached 0x80060000 after the loader ran
    Halt,              // an endless loop that sends nothing more: one block entered over and
                       // over with the same registers, no UART store or busy status read between
    Fault,             // an exception or an unmapped access
    InstructionLimit,  // max_instructions executed (see Config::max_instructions)
    StopAddress,       // Config::stop_at reached
};
// Whether `length` bytes at `address` (kseg0, kseg1 or physical) lie in RAM of `ram_mib` MiB.
bool in_ram(uint32_t address, uint64_t length, uint32_t ram_mib);
// What keeps `address` from being a raw image's load address and entry on a board with
// `ram_mib` MiB of RAM, as a rule ("must be 4-byte aligned", ...); empty when nothing does.
std::string load_address_problem(uint32_t address, uint32_t ram_mib);

const char* end_name(End end);   // "kernel-entry", "halt", "fault", "instruction-limit", "stop-address"
int exit_code(End end);          // kestova-board's exit status for each end: 0, 2, 3, 4, 5

// One recorded event, in program order. `instruction` is the count of instructions executed
// before it. Events are recorded for every CACHE, SYNC and mtc0 to Count or Compare that runs
// from RAM, wherever it lies (the placed image, its copy, a kernel).
struct Event {
    enum class Kind : uint8_t { Cache, Sync, CountWrite, CompareWrite } kind;
    uint8_t cache_op;      // Cache: the op field (0x15, 0x10, ...)
    uint32_t value;        // Cache: effective address; Count/Compare writes: the value written
    uint64_t instruction;
    bool operator==(const Event&) const = default;
};

struct UartStats {
    uint64_t status_reads = 0;   // 32-bit loads of the line status register
    uint64_t stores = 0;         // 32-bit stores to the transmit holding register
    uint64_t bad_accesses = 0;   // any other UART access (other register or size)
    std::vector<uint32_t> words; // every word stored to the holding register, in order
    // Every UART access in order: 'r' status read that found THR empty, 'b' one that found it
    // full, 'w' store to the holding register, 'x' bad access.
    std::string trace;
};

struct Result {
    End end = End::Fault;
    // Where the run ended: the kernel entry, the stop address, the first instruction of the
    // halting loop, the next instruction after the limit; for a fault, the faulting instruction
    // (for a failed fetch, the address fetched) when it can be told, else (fault_pc_known false)
    // the first instruction of the block that it lies in, or for a fetch, that led to it.
    uint32_t pc = 0;
    std::array<uint32_t, 4> a{};         // a0..a3 at the end point
    uint32_t sp = 0, ra = 0, gp = 0, fp = 0;
    std::array<uint32_t, 8> s{};         // s0..s7
    Cp0 cp0;                             // coprocessor 0 at the end point
    std::string console;                 // every byte sent to the UART, in order
    int console_error = 0;               // errno of the first failed write to Config::console
    UartStats uart;
    std::vector<Event> events;
    // Executed from the firmware's jump to the end point; for a fault inside a block whose
    // instruction can't be told, those before that block.
    uint64_t instructions = 0;
    std::vector<uint64_t> profile;       // per Config::profile_ranges
    // For End::Fault: what went wrong, at which instruction ("at pc unknown" when it can't be
    // told) and, for an access, at which address ("bad address unknown" likewise); an address
    // in kseg0 or kseg1 just beyond RAM is named as such, with the board's RAM size.
    std::string fault;
    bool fault_pc_known = true;

    // With follow_kernel: the state at the kernel entry, while the fields above describe how
    // the kernel's own run ended (counts, console and events from the start). Null when the
    // kernel was never entered.
    std::shared_ptr<const Result> entry_state;
};

class Board {
public:
    // Throws std::invalid_argument for a RAM size outside 1..max_ram_mib MiB, std::runtime_error
    // when the CPU emulator cannot be set up.
    explicit Board(Config config = {});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Fills RAM with a known pattern (initial_byte) so tests can see every byte that changed.
    // Called by the constructor; loads write over it.
    static uint8_t initial_byte(uint32_t physical_address);
    // What the firmware leaves in general register `number` (1..31) besides a0..a3: a pattern
    // that is no valid address, so a register used before it is set shows as a fault. ra is the
    // exception: it points at a `break` in the ROM (a return into the firmware is a fault).
    static uint32_t initial_register(unsigned number);

    // A boot file: every PT_LOAD at its address, the entry from e_entry. Throws
    // std::runtime_error naming the problem.
    void load_elf(std::span<const uint8_t> elf);
    // A raw image at a kseg0 or kseg1 address, entered at its first byte. Throws
    // std::invalid_argument for an address that load_address_problem refuses,
    // std::out_of_range when the image does not fit in RAM.
    void load_raw(std::span<const uint8_t> image, uint32_t address);

    // Plays the firmware (coprocessor 0, general registers, a0..a3), jumps to the entry and runs
    // to an end. Once per board.
    Result run();

    // RAM through either window or by physical address (kseg0/kseg1 are folded). Throws
    // std::out_of_range outside RAM.
    std::vector<uint8_t> read(uint32_t address, uint32_t length) const;
    void write(uint32_t address, std::span<const uint8_t> bytes);

    // JSON of a result, as `kestova-board --json FILE` writes it; "pc" is null for a fault whose
    // instruction can't be told. Events and the UART trace are summarised as counts;
    // `event_list` adds every event and the trace (kestova-board --json-events).
    static std::string to_json(const Result& result, bool event_list = false);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace board
