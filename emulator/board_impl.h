// The board's private state (Board::Impl), shared by its source files, and the MIPS encodings,
// addresses and helpers they have in common. Only the emulator's own sources include this.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "emulator/board.h"

namespace board {

// The firmware's ROM: stub, probe, trap and argument block at fixed offsets.
inline constexpr uint32_t rom_physical = 0x1FC00000;
inline constexpr uint32_t rom_size = 0x10000;
inline constexpr uint32_t rom_base = 0xBFC00000;  // kseg1
inline constexpr uint32_t firmware_stub = rom_base + 0x000;
inline constexpr uint32_t cp0_probe = rom_base + 0x200;
inline constexpr uint32_t firmware_trap = rom_base + 0x300;
inline constexpr uint32_t uart_window = 0x1000;

inline constexpr uint32_t page_shift = 12;

// General registers by number.
enum Reg : unsigned { t0 = 8, t1 = 9, gp = 28, sp = 29, fp = 30, ra = 31 };

inline int uc_gpr(unsigned n) { return UC_MIPS_REG_0 + int(n); }

// MIPS32 encodings for the stubs.
constexpr uint32_t lui(unsigned rt, uint32_t imm) { return 0x3C000000 | rt << 16 | (imm & 0xFFFF); }
constexpr uint32_t ori(unsigned rt, unsigned rs, uint32_t imm) {
    return 0x34000000 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}
constexpr uint32_t and_(unsigned rd, unsigned rs, unsigned rt) { return rs << 21 | rt << 16 | rd << 11 | 0x24; }
constexpr uint32_t mtc0(unsigned rt, unsigned rd) { return 0x40800000 | rt << 16 | rd << 11; }
constexpr uint32_t mfc0(unsigned rt, unsigned rd) { return 0x40000000 | rt << 16 | rd << 11; }
inline constexpr uint32_t ehb = 0x000000C0;
inline constexpr uint32_t break_ = 0x0000000D;

// Coprocessor-0 register numbers.
inline constexpr unsigned cp0_count = 9, cp0_compare = 11, cp0_status = 12, cp0_cause = 13,
                          cp0_config = 16, cp0_watchlo = 18, cp0_watchhi = 19;

inline bool in_unmapped_segments(uint32_t address) { return address >= 0x80000000 && address < 0xC0000000; }
// kseg0 and kseg1 fold onto physical addresses; any other address is taken as physical.
inline uint32_t physical_address(uint32_t address) {
    return in_unmapped_segments(address) ? address & 0x1FFFFFFF : address;
}

std::string hex32(uint32_t v);

// The instructions recorded as events.
std::optional<Event::Kind> event_kind(uint32_t w);

// RAM's initial content, one hashed word per word address.
uint32_t initial_word(uint32_t word_index);

enum class Stop : uint8_t { None, Rescan, KernelEntry, StopAddress, Halt, Limit, Fault };

struct Board::Impl {
    Config config;
    uc_engine* uc = nullptr;
    uint8_t* ram = nullptr;
    uint32_t ram_bytes = 0;
    uint8_t* rom = nullptr;
    uc_context* saved = nullptr;
    std::optional<uint32_t> entry;
    bool ran = false;

    Result result;
    Stop stop = Stop::None;
    bool accounting = false;         // off while the firmware stub and the probe run
    bool kernel_entered = false;
    bool skip_first_entry_hit = false;

    // Instruction accounting by blocks.
    uint64_t executed = 0;           // instructions of the blocks entered so far
    bool any_block = false;          // a block was entered: the current one below
    uint32_t block_start = 0;        // the current block
    uint32_t block_size = 0;
    uint64_t block_first = 0;        // instructions executed before it
    // The limit: the block that would cross it runs again as the last stretch, counted by the
    // CPU emulator instruction by instruction.
    bool last_stretch = false;

    // Halt detection: the same block entered over and over with the same registers.
    uint32_t last_block = 1;
    uint32_t repeats = 0;
    std::array<uint32_t, 34> snapshot{};

    // Events: RAM pages are scanned for event instructions the first time code in them runs;
    // each match gets a code hook of its own.
    std::vector<uint8_t> unscanned;  // per virtual page
    std::set<uint32_t> hooked;
    std::vector<uint32_t> pending_hooks;
    uint32_t restart_pc = 0;

    // UART model.
    uint32_t busy_left = 0;

    // Fault details, as the hooks saw them.
    std::string fault_what;
    std::optional<uint32_t> fault_address;  // the address of an unmapped or protected access
    bool fault_fetch = false;
    uint32_t fault_intno = 0;               // the exception's number, for one

    uint32_t reg(unsigned n) const {
        uint32_t v = 0;
        uc_reg_read(uc, uc_gpr(n), &v);
        return v;
    }
    void set_reg(unsigned n, uint32_t v) { uc_reg_write(uc, uc_gpr(n), &v); }
    uint32_t pc() const {
        uint32_t v = 0;
        uc_reg_read(uc, UC_MIPS_REG_PC, &v);
        return v;
    }

    // Physical address of a guest address in RAM, or nothing.
    std::optional<uint32_t> physical(uint32_t address, uint32_t length) const {
        if (!in_ram(address, length, config.ram_mib)) return std::nullopt;
        return physical_address(address);
    }
    uint32_t ram_word(uint32_t address) const;
    // The instruction word at `address` in RAM or in the ROM; 0 elsewhere.
    uint32_t code_word(uint32_t address) const;
    void read_registers(std::array<uint32_t, 34>& regs) const;

    // --- the run and how it ends (run.cpp) -------------------------------------------------
    static void on_block(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    // Counts the block at `address` as run, in full.
    void enter_block(uint32_t address, uint32_t size);
    static void on_kernel_entry(uc_engine* uc, uint64_t address, uint32_t, void* user);
    static void on_stop_address(uc_engine* uc, uint64_t address, uint32_t, void* user);
    static void on_interrupt(uc_engine* uc, uint32_t intno, void* user);
    static bool on_bad_memory(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t,
                              void* user);
    // Instructions executed before the one at `address` in the current block.
    uint64_t executed_before(uint32_t address) const {
        return block_first + (address - block_start) / 4;
    }
    // The end point's registers and coprocessor 0 into `r`.
    void capture(Result& r, uint32_t at);
    // Takes back the part of the current block that did not run: the block hook counted all of
    // it, but the run stopped before the instruction at `address`.
    void rewind_to(uint32_t address);
    // Where a fault happened, as far as it can be told from the instructions of the current
    // block and the registers: the CPU keeps neither the pc nor BadVAddr for us.
    struct FaultSite {
        std::optional<uint32_t> pc;       // the faulting instruction, or the address fetched
        bool fetch = false;               // a fetch failed: the current block ran in full
        bool access = false;              // the fault is about an address ...
        std::optional<uint32_t> address;  // ... this one, when it can be told
    };
    FaultSite locate_fault() const;
    // Where a fetch went that failed: the entry before any block ran, else the target of the
    // register jump that ends the current block, when its register still holds it.
    std::optional<uint32_t> fetch_target() const;
    // The fault in words, for Result::fault.
    std::string describe_fault(const FaultSite& site) const;

    // --- events (events.cpp) ---------------------------------------------------------------
    bool scan_page(uint32_t page);
    static void on_event(uc_engine*, uint64_t address, uint32_t, void* user);
    void mark_ram_unscanned();

    // --- the UART model (uart.cpp) ---------------------------------------------------------
    static uint64_t on_uart_read(uc_engine*, uint64_t offset, unsigned size, void* user);
    static void on_uart_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user);

    // --- the firmware's ROM (firmware_rom.cpp) ---------------------------------------------
    void put_rom_words(uint32_t address, std::span<const uint32_t> words);
    void put_rom_string(uint32_t address, const std::string& s);
    void build_rom();
    // The firmware's coprocessor-0 writes: watch pair, Cause, Config's K0, Status last.
    uint32_t build_firmware_stub();
    Cp0 probe_cp0();

    // --- set-up (board.cpp) ----------------------------------------------------------------
    void check(uc_err err, const char* what);
    void hook(int type, void* callback, uint64_t begin, uint64_t end);
};

}  // namespace board
