/*
 * Emulates a big-endian MIPS32 board on Unicorn: RAM, a small firmware ROM and a UART, with a run
 * that ends in one of five ways. Loading fills RAM and sets the entry; run() executes the firmware
 * stub, seeds the registers and starts the CPU. The block hook counts instructions, while other
 * hooks record events, model the UART or note a reason to stop, which run() reads from the shared
 * state when the emulator returns. Registers and counters at the end point go into a Result, which
 * the JSON code prints.
 */
#include "emulator/board.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>
#include <sys/mman.h>

#include "host/bytes.h"
#include "host/elf32.h"

namespace board {

namespace {

// The firmware's ROM: stub, probe, trap and argument block at fixed offsets.
constexpr uint32_t rom_physical = 0x1FC00000;
constexpr uint32_t rom_size = 0x10000;
// Guest addresses of the ROM go through kseg1, where the top three bits are dropped: 0xBFC00000
// reaches physical 0x1FC00000 without a TLB entry.
constexpr uint32_t rom_base = 0xBFC00000;  // kseg1
// The stub has 0x200 bytes before the probe starts, and its 19 instructions take 76 of them. The
// blocks are written without a check for overlap, so longer code needs new offsets here.
constexpr uint32_t firmware_stub = rom_base + 0x000;
constexpr uint32_t cp0_probe = rom_base + 0x200;
constexpr uint32_t firmware_trap = rom_base + 0x300;
constexpr uint32_t uart_window = 0x1000;

constexpr uint32_t page_shift = 12;
constexpr uint64_t never = 0xFFFFFFFF;  // an odd pc: uc_emu_start's `until` is never reached
constexpr uint32_t halt_repeats = 1024;  // same block this often in a row: compare the registers

// General registers by number.
enum Reg : unsigned { t0 = 8, t1 = 9, gp = 28, sp = 29, fp = 30, ra = 31 };

int uc_gpr(unsigned n) { return UC_MIPS_REG_0 + int(n); }

// MIPS32 encodings for the stubs.
constexpr uint32_t lui(unsigned rt, uint32_t imm) { return 0x3C000000 | rt << 16 | (imm & 0xFFFF); }
// ori zero-extends its immediate, so a lui and ori pair loads a full word: 0x5A1D1D1D is lui
// 0x5A1D, then ori 0x1D1D.
constexpr uint32_t ori(unsigned rt, unsigned rs, uint32_t imm) {
    return 0x34000000 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}
constexpr uint32_t and_(unsigned rd, unsigned rs, unsigned rt) { return rs << 21 | rt << 16 | rd << 11 | 0x24; }
constexpr uint32_t mtc0(unsigned rt, unsigned rd) { return 0x40800000 | rt << 16 | rd << 11; }
constexpr uint32_t mfc0(unsigned rt, unsigned rd) { return 0x40000000 | rt << 16 | rd << 11; }
constexpr uint32_t ehb = 0x000000C0;
constexpr uint32_t break_ = 0x0000000D;

// Coprocessor-0 register numbers.
constexpr unsigned cp0_count = 9, cp0_compare = 11, cp0_status = 12, cp0_cause = 13,
                   cp0_config = 16, cp0_watchlo = 18, cp0_watchhi = 19;

// The probe reads these into t0..t6, in this order.
constexpr unsigned probe_registers[7] = {cp0_status, cp0_cause, cp0_config, cp0_watchlo,
                                         cp0_watchhi, cp0_count, cp0_compare};

// The instructions recorded as events.
std::optional<Event::Kind> event_kind(uint32_t w) {
    // Operand fields are masked out. mtc0 from t0 to Count is 0x40884800; clearing bits 20..16
    // gives 0x40804800, which is mtc0(0, cp0_count). For sync, bits 10..6 are ignored.
    if ((w >> 26) == 0x2F) return Event::Kind::Cache;
    if ((w & 0xFFFFF83F) == 0x0000000F) return Event::Kind::Sync;
    if ((w & 0xFFE0FFFF) == mtc0(0, cp0_count)) return Event::Kind::CountWrite;
    if ((w & 0xFFE0FFFF) == mtc0(0, cp0_compare)) return Event::Kind::CompareWrite;
    return std::nullopt;
}

// kseg0 and kseg1, which bypass the TLB. locate_fault relies on this: a TLB miss must come from an
// address outside them.
bool in_unmapped_segments(uint32_t address) { return address >= 0x80000000 && address < 0xC0000000; }

// Loads and stores: for finding the faulting instruction of a block.
bool is_load_store(uint32_t w) {
    uint32_t op = w >> 26;
    return (op >= 0x20 && op <= 0x26) || (op >= 0x28 && op <= 0x2B) || op == 0x2E || op == 0x30 ||
           op == 0x31 || op == 0x35 || op == 0x38 || op == 0x39 || op == 0x3D;
}

// The alignment a load or store needs: 1 for bytes and the unaligned word forms.
uint32_t access_size(uint32_t w) {
    switch (w >> 26) {
    case 0x21: case 0x25: case 0x29: return 2;             // lh, lhu, sh
    case 0x23: case 0x2B: case 0x30: case 0x38:            // lw, sw, ll, sc
    case 0x31: case 0x39: return 4;                        // lwc1, swc1
    case 0x35: case 0x3D: return 8;                        // ldc1, sdc1
    default: return 1;
    }
}

const char* exception_name(uint32_t intno) {
    // Unicorn reports QEMU's MIPS exception numbers.
    switch (intno) {
    case 8: return "interrupt";
    case 11: return "instruction watch";
    case 12: return "address error on load or fetch";
    case 13: return "address error on store";
    case 15: return "bus error on fetch";
    case 17: return "syscall";
    case 18: return "break";
    case 19: return "coprocessor unusable";
    case 20: return "reserved instruction";
    case 21: return "integer overflow";
    case 22: return "trap";
    case 23: return "floating-point exception";
    case 24: return "data watch";
    case 26: return "TLB miss on load or fetch (mapped address)";
    case 27: return "TLB miss on store (mapped address)";
    case 28: return "bus error on load or store";
    default: return "exception";
    }
}

std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// Why the emulator was told to stop. Rescan is internal and the run resumes after it; the others
// end the run, except for a kernel entry that is followed. None after a return means that no hook
// asked for the stop, which run() reports as a fault.
enum class Stop : uint8_t { None, Rescan, KernelEntry, StopAddress, Halt, Limit, Fault };

}  // namespace

const char* end_name(End end) {
    switch (end) {
    case End::KernelEntry: return "kernel-entry";
    case End::Halt: return "halt";
    case End::Fault: return "fault";
    case End::InstructionLimit: return "instruction-limit";
    case End::StopAddress: return "stop-address";
    }
    return "unknown";
}

// Code 1 is not among the results, and a value outside the enum counts as a fault.
int exit_code(End end) {
    switch (end) {
    case End::KernelEntry: return 0;
    case End::Halt: return 2;
    case End::Fault: return 3;
    case End::InstructionLimit: return 4;
    case End::StopAddress: return 5;
    }
    return 3;
}

namespace {
// RAM's initial content, one hashed word per word address.
uint32_t initial_word(uint32_t word_index) {
    // The value depends on the index alone, so two boards start with equal RAM. Index 0 gives 0,
    // since neither the products nor the shifts change a zero.
    uint32_t x = word_index * 0x9E3779B1u;
    x ^= x >> 15;
    x *= 0x85EBCA77u;
    x ^= x >> 13;
    return x;
}
}  // namespace

// Agrees with the big-endian words the constructor stores: byte 5 belongs to word 1 and is taken
// with a shift of 8 * (3 - 1) = 16, the second-highest byte.
uint8_t Board::initial_byte(uint32_t physical_address) {
    return uint8_t(initial_word(physical_address >> 2) >> (8 * (3 - (physical_address & 3))));
}

// The register's number shows in its value: register 29 gets 0x5A1D1D1D. ra leads to the trap
// instead, whose break ends a return to the firmware as a fault.
uint32_t Board::initial_register(unsigned number) {
    if (number == Reg::ra) return firmware_trap;
    // 0x5Axx_xxxx lies in kuseg: unmapped with ERL clear, so a stray use faults.
    return 0x5A000000u | number << 16 | number * 0x0101u;
}

// The state that run() shares with the hooks. The callbacks are static and get this object as
// their user pointer, so it must stay at one address while the engine exists.
struct Board::Impl {
    Config config;
    uc_engine* uc = nullptr;
    // ram and rom are host mappings lent to the engine, so guest stores show here directly. The
    // destructor unmaps them.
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
    // Set when the loaded entry is the kernel entry address itself, so that the first arrival
    // there is not taken for the end of the loader.
    bool skip_first_entry_hit = false;

    // Instruction accounting by blocks.
    uint64_t executed = 0;           // instructions of the blocks entered so far
    // The block fields are set together when on_block counts a block, because rewind_to and
    // executed_before work out positions from them.
    uint32_t block_start = 0;        // the current block
    uint32_t block_size = 0;
    uint64_t block_first = 0;        // instructions executed before it

    // Halt detection: the same block entered over and over with the same registers.
    uint32_t last_block = 1;
    uint32_t repeats = 0;
    std::array<uint32_t, 34> snapshot{};

    // Events: RAM pages are scanned for event instructions the first time code in them runs;
    // each match gets a code hook of its own.
    std::vector<uint8_t> unscanned;  // per virtual page
    // Addresses that already have an event hook. They are kept for the whole run, so a page
    // scanned a second time does not get a second hook on the same instruction.
    std::set<uint32_t> hooked;
    std::vector<uint32_t> pending_hooks;
    uint32_t restart_pc = 0;

    // UART model.
    uint32_t busy_left = 0;

    // Fault details.
    std::string fault_what;
    std::optional<uint32_t> fault_address;  // data address of a memory fault
    bool fault_fetch = false;
    uint32_t fault_intno = 0;
    bool fault_exception = false;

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
        // Addresses outside the two unmapped segments are taken as physical. The length is
        // compared with what is left after p, so no sum can wrap: with 1 MiB of RAM, p = 0xFFFFC
        // allows 4 bytes and p = 0x100000 allows 0.
        uint32_t p = in_unmapped_segments(address) ? address & 0x1FFFFFFF : address;
        if (p > ram_bytes || length > ram_bytes - p) return std::nullopt;
        return p;
    }
    uint32_t ram_word(uint32_t address) const {
        // Zero, given outside RAM, decodes as nop, which matches neither an event nor a load or
        // store.
        auto p = physical(address & ~3u, 4);
        return p ? host::be32(ram + *p) : 0;
    }

    // Registers 1 to 31, then HI, LO and the pc, make up the 34 values. Register 0 is constant and
    // left out.
    void read_registers(std::array<uint32_t, 34>& regs) const {
        int ids[34];
        void* ptrs[34];
        for (int i = 0; i < 31; ++i) ids[i] = uc_gpr(unsigned(i + 1));
        ids[31] = UC_MIPS_REG_HI;
        ids[32] = UC_MIPS_REG_LO;
        ids[33] = UC_MIPS_REG_PC;
        for (int i = 0; i < 34; ++i) ptrs[i] = &regs[size_t(i)];
        uc_reg_read_batch(uc, ids, ptrs, 34);
    }

    // --- hooks -----------------------------------------------------------------------------

    static void on_block(uc_engine* uc, uint64_t address, uint32_t size, void* user) {
        auto& b = *static_cast<Impl*>(user);
        if (!b.accounting) return;
        const uint32_t a = uint32_t(address);
        // The address of the last byte, so that a block reaching into the next page has both pages
        // scanned.
        const uint32_t last = size ? a + size - 1 : a;
        if (b.unscanned[a >> page_shift] | b.unscanned[last >> page_shift]) {
            bool added = b.scan_page(a >> page_shift);
            added |= b.scan_page(last >> page_shift);
            // A hook added now would not be in the code already translated, so this entry is given
            // up before it is counted. run() adds the hooks and starts again at the same address.
            if (added) {
                b.stop = Stop::Rescan;
                b.restart_pc = a;
                uc_emu_stop(uc);
                return;
            }
        }
        const uint32_t n = size / 4;
        // The limit is tested before the block is counted, so the total stays within it: at 996 of
        // 1000, a block of 8 is not entered and 996 is reported.
        if (b.executed + n > b.config.max_instructions) {
            b.stop = Stop::Limit;
            b.block_start = a;
            uc_emu_stop(uc);
            return;
        }
        // A spin loop is one block jumping to itself. At 1024 repeats the registers are saved, and
        // at the next one they are compared; equal registers mean that the loop makes no progress.
        // A countdown loop differs and starts a fresh count. A loop of several blocks keeps
        // changing last_block and is left to the instruction limit.
        if (a == b.last_block) {
            ++b.repeats;
            if (b.repeats == halt_repeats) {
                b.read_registers(b.snapshot);
            } else if (b.repeats == halt_repeats + 1) {
                std::array<uint32_t, 34> now;
                b.read_registers(now);
                if (now == b.snapshot) {
                    b.stop = Stop::Halt;
                    b.block_start = a;
                    uc_emu_stop(uc);
                    return;
                }
                b.repeats = 0;
            }
        } else {
            b.last_block = a;
            b.repeats = 0;
        }
        // The whole block is counted on entry, before its instructions run; a stop partway takes
        // the rest back through rewind_to.
        b.block_start = a;
        b.block_size = size;
        b.block_first = b.executed;
        b.executed += n;
        for (size_t i = 0; i < b.config.profile_ranges.size(); ++i) {
            const auto& [lo, hi] = b.config.profile_ranges[i];
            // Ranges are half-open, and a block belongs to a range by its start address, even when
            // its end lies beyond.
            if (a >= lo && a < hi) b.result.profile[i] += n;
        }
    }

    // Instructions executed before the one at `address` in the current block.
    uint64_t executed_before(uint32_t address) const {
        // With 100 instructions counted before a block at 0x81800000, the one at 0x8180000C gets
        // 103.
        return block_first + (address - block_start) / 4;
    }

    bool scan_page(uint32_t page) {
        if (!unscanned[page]) return false;
        // Cleared first, so the page is not read again when both ends of a block lie in it, or
        // when it holds no event instruction.
        unscanned[page] = 0;
        const uint32_t base = page << page_shift;
        auto p = physical(base, 1u << page_shift);
        if (!p) return false;
        bool added = false;
        for (uint32_t off = 0; off < (1u << page_shift); off += 4) {
            if (!event_kind(host::be32(ram + *p + off))) continue;
            if (hooked.insert(base + off).second) {
                pending_hooks.push_back(base + off);
                added = true;
            }
        }
        return added;
    }

    static void on_event(uc_engine*, uint64_t address, uint32_t, void* user) {
        auto& b = *static_cast<Impl*>(user);
        if (!b.accounting) return;
        const uint32_t a = uint32_t(address);
        const uint32_t w = b.ram_word(a);
        auto kind = event_kind(w);
        if (!kind) return;  // the page changed since it was scanned
        Event e{*kind, 0, 0, b.executed_before(a)};
        const unsigned rs = (w >> 21) & 31, rt = (w >> 16) & 31;
        switch (*kind) {
        // cache keeps its operation in the rt field. The address is the base register plus a
        // signed 16-bit offset, so an offset of 0xFFE0 subtracts 32.
        case Event::Kind::Cache:
            e.cache_op = uint8_t(rt);
            e.value = b.reg(rs) + uint32_t(int32_t(int16_t(w & 0xFFFF)));
            break;
        case Event::Kind::Sync: break;
        case Event::Kind::CountWrite:
        case Event::Kind::CompareWrite: e.value = b.reg(rt); break;
        }
        b.result.events.push_back(e);
    }

    static void on_kernel_entry(uc_engine* uc, uint64_t address, uint32_t, void* user) {
        auto& b = *static_cast<Impl*>(user);
        // Once the entry is recorded and the kernel is being followed, later passes through this
        // address are its own and are ignored.
        if (!b.accounting || b.kernel_entered) return;
        if (b.skip_first_entry_hit) {  // the firmware's own jump to the entry
            b.skip_first_entry_hit = false;
            return;
        }
        // on_block has already counted the block holding the entry, but nothing from the entry
        // onwards has run, so that part is taken back.
        b.rewind_to(uint32_t(address));
        b.stop = Stop::KernelEntry;
        uc_emu_stop(uc);
    }

    static void on_stop_address(uc_engine* uc, uint64_t address, uint32_t, void* user) {
        auto& b = *static_cast<Impl*>(user);
        // A stop already asked for at this point stands; rewinding again would take the same
        // instructions back twice.
        if (!b.accounting || b.stop != Stop::None) return;
        b.rewind_to(uint32_t(address));
        b.stop = Stop::StopAddress;
        uc_emu_stop(uc);
    }

    static void on_interrupt(uc_engine* uc, uint32_t intno, void* user) {
        auto& b = *static_cast<Impl*>(user);
        // The exception is not handed to a guest handler. The run ends here, and run() calls
        // locate_fault to find the instruction.
        b.stop = Stop::Fault;
        b.fault_exception = true;
        b.fault_intno = intno;
        b.fault_what = std::string(exception_name(intno)) + " (exception " + std::to_string(intno) + ")";
        uc_emu_stop(uc);
    }

    static bool on_bad_memory(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t,
                              void* user) {
        auto& b = *static_cast<Impl*>(user);
        const char* what = "access";
        switch (type) {
        case UC_MEM_READ_UNMAPPED: what = "read of unmapped"; break;
        case UC_MEM_WRITE_UNMAPPED: what = "write to unmapped"; break;
        case UC_MEM_FETCH_UNMAPPED: what = "fetch from unmapped"; break;
        case UC_MEM_WRITE_PROT: what = "write to read-only"; break;
        case UC_MEM_READ_PROT: what = "read of protected"; break;
        case UC_MEM_FETCH_PROT: what = "fetch from non-executable"; break;
        default: break;
        }
        b.stop = Stop::Fault;
        b.fault_what = std::string(what) + " address " + hex32(uint32_t(address)) + " (" +
                       std::to_string(size) + " bytes)";
        // For a failed fetch the address itself is the faulting pc, so no search through the block
        // is needed.
        b.fault_fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
        b.fault_address = uint32_t(address);
        uc_emu_stop(uc);
        // False tells Unicorn that the access was not repaired, so it gives up with an error.
        return false;
    }

    static uint64_t on_uart_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
        auto& b = *static_cast<Impl*>(user);
        // Offsets count from the UART's base. Anything but a 32-bit read at 0x14 is noted as x and
        // gives 0. In the trace, b is a busy poll, r a ready one and w a store, in the order they
        // happened.
        if (offset != 0x14 || size != 4) {
            ++b.result.uart.bad_accesses;
            b.result.uart.trace += 'x';
            return 0;
        }
        ++b.result.uart.status_reads;
        if (b.busy_left) {
            --b.busy_left;
            b.repeats = 0;  // the line makes progress: not a halt
            b.result.uart.trace += 'b';
            return lsr_busy;
        }
        b.result.uart.trace += 'r';
        return lsr_ready;
    }

    static void on_uart_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
        auto& b = *static_cast<Impl*>(user);
        if (offset != 0x00 || size != 4) {
            ++b.result.uart.bad_accesses;
            b.result.uart.trace += 'x';
            return;
        }
        const uint32_t word = uint32_t(value);
        ++b.result.uart.stores;
        // The full word is kept beside its low byte, because a sender may set bits 31..8:
        // console_write sends byte 0x80 as 0xFFFFFF80.
        b.result.uart.words.push_back(word);
        b.result.uart.trace += 'w';
        b.result.console.push_back(char(word & 0xFF));
        if (b.config.console) {
            std::fputc(int(word & 0xFF), b.config.console);
            std::fflush(b.config.console);
        }
        // The next uart_busy_reads status reads report busy. With 2, a sender that polls after its
        // store leaves w, b, b, r in the trace.
        b.busy_left = b.config.uart_busy_reads;
        // Output is progress too, so a one-block loop that keeps storing is not taken for a halt.
        b.repeats = 0;
    }

    // --- setup ------------------------------------------------------------------------------

    void check(uc_err err, const char* what) {
        if (err != UC_ERR_OK)
            throw std::runtime_error(std::string("board: ") + what + ": " + uc_strerror(err));
    }

    // Unicorn takes a begin above the end as the whole address space, which is why some callers
    // pass 1 and 0.
    void hook(int type, void* callback, uint64_t begin, uint64_t end) {
        uc_hook h;
        check(uc_hook_add(uc, &h, type, callback, this, begin, end), "cannot add a hook");
    }

    // Written through the host pointer, since the guest's mapping of the ROM is read-only. The
    // words are stored big-endian to match the CPU.
    void put_rom_words(uint32_t address, std::span<const uint32_t> words) {
        for (size_t i = 0; i < words.size(); ++i) host::put_be32(rom + (address - rom_base) + 4 * i, words[i]);
    }

    void put_rom_string(uint32_t address, const std::string& s) {
        // The extra byte takes the terminating NUL along, which the guest needs to find the
        // string's end.
        std::memcpy(rom + (address - rom_base), s.c_str(), s.size() + 1);
    }

    void build_rom() {
        // The probe: mfc0 of each register into t0..t7.
        std::vector<uint32_t> probe;
        for (unsigned i = 0; i < 7; ++i) probe.push_back(mfc0(t0 + i, probe_registers[i]));
        put_rom_words(cp0_probe, probe);
        // A return to the firmware runs the break, which reaches on_interrupt as exception 18.
        const uint32_t trap[] = {break_, 0};
        put_rom_words(firmware_trap, trap);

        // argv and envp, each NULL-terminated, strings behind the pointers.
        const uint32_t argv[] = {firmware_argv + 0x10, firmware_argv + 0x20, 0};
        // Three pointers fill 12 bytes, so the first string can begin at 0x10. With its NUL it
        // takes 14 bytes and ends before the second one at 0x20.
        put_rom_words(firmware_argv, argv);
        put_rom_string(firmware_argv + 0x10, "kestova-board");
        put_rom_string(firmware_argv + 0x20, "console=ttyS0,115200");
        const uint32_t envp[] = {firmware_envp + 0x10, 0};
        put_rom_words(firmware_envp, envp);
        put_rom_string(firmware_envp + 0x10, "memsize=" + std::to_string(config.ram_mib));
    }

    // The firmware's coprocessor-0 writes: watch pair, Cause, Config's K0, Status last.
    uint32_t build_firmware_stub() {
        const FirmwareState& f = config.firmware;
        // A constant is built in t0 by lui and ori. Config is read first and masked with t1 =
        // 0xFFFFFFF8, so that just its low three bits are replaced and the rest keeps the CPU
        // model's value. t0 and t1 are lost, but run() sets the general registers afterwards.
        const uint32_t words[] = {
            lui(t0, f.watch_lo >> 16), ori(t0, t0, f.watch_lo), mtc0(t0, cp0_watchlo),
            lui(t0, f.watch_hi >> 16), ori(t0, t0, f.watch_hi), mtc0(t0, cp0_watchhi),
            lui(t0, f.cause >> 16),    ori(t0, t0, f.cause),    mtc0(t0, cp0_cause),
            mfc0(t0, cp0_config),      lui(t1, 0xFFFF),         ori(t1, t1, 0xFFF8),
            and_(t0, t0, t1),          ori(t0, t0, f.config_k0 & 7), mtc0(t0, cp0_config),
            lui(t0, f.status >> 16),   ori(t0, t0, f.status),   mtc0(t0, cp0_status),
            ehb,
        };
        put_rom_words(firmware_stub, words);
        // The address behind the last word is where the emulator has to stop: 19 words give
        // 0xBFC0004C.
        return firmware_stub + sizeof words;
    }

    Cp0 probe_cp0() {
        Cp0 c;
        const bool was = accounting;
        // The probe's own instructions must stay out of the counts and events. It overwrites
        // t0..t6, so the CPU context is saved before it and restored after it. If the probe cannot
        // run, the result keeps the initial values of Cp0.
        accounting = false;
        uc_context_save(uc, saved);
        if (uc_emu_start(uc, cp0_probe, cp0_probe + 4 * 7, 0, 0) == UC_ERR_OK) {
            uint32_t v[7];
            for (unsigned i = 0; i < 7; ++i) v[i] = reg(t0 + i);
            // The order follows probe_registers: Status, Cause, Config, the watch pair, Count,
            // Compare. Changing one list means changing the other.
            c = Cp0{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
        }
        uc_context_restore(uc, saved);
        accounting = was;
        return c;
    }

    // The end point's registers and coprocessor 0 into `r`.
    void capture(Result& r, uint32_t at) {
        r.pc = at;
        // In the MIPS numbering a0 is register 4 and s0 is register 16.
        for (unsigned i = 0; i < 4; ++i) r.a[i] = reg(4 + i);
        for (unsigned i = 0; i < 8; ++i) r.s[i] = reg(16 + i);
        r.sp = reg(sp);
        r.ra = reg(ra);
        r.gp = reg(gp);
        r.fp = reg(fp);
        r.cp0 = probe_cp0();
    }

    // Takes back the part of the current block that did not run: the block hook counted all of
    // it, but the run stopped before the instruction at `address`.
    void rewind_to(uint32_t address) {
        // A block of 8 instructions at 0x81800000 that stops at 0x8180000C has run 3, so 5 are
        // taken back. The address must lie in the current block. Ranges are matched as in
        // on_block, or a profile counter would lose instructions it had not gained.
        const uint64_t undo = block_size / 4 - (address - block_start) / 4;
        executed -= undo;
        for (size_t i = 0; i < config.profile_ranges.size(); ++i) {
            const auto& [lo, hi] = config.profile_ranges[i];
            if (block_start >= lo && block_start < hi) result.profile[i] -= undo;
        }
    }

    // The faulting instruction within the current block, as far as it can be told from the
    // instructions and the registers (the CPU keeps neither the pc nor BadVAddr for us), and
    // the address it failed on.
    uint32_t locate_fault(std::optional<uint32_t>& bad_address) {
        if (fault_fetch && fault_address) return *fault_address;
        const bool address_error = fault_exception && (fault_intno == 12 || fault_intno == 13);
        const bool tlb_miss = fault_exception && (fault_intno == 26 || fault_intno == 27);
        // The first instruction in block order that could explain the fault is taken, judged by
        // the registers as they stand now. A block size of 0 still has one instruction looked at.
        for (uint32_t a = block_start; a < block_start + std::max(block_size, 4u); a += 4) {
            const uint32_t w = ram_word(a);
            if (is_load_store(w)) {
                const uint32_t ea = reg((w >> 21) & 31) + uint32_t(int32_t(int16_t(w & 0xFFFF)));
                const uint32_t size = access_size(w);
                // Compared by word, so an access to another byte of the same word matches too:
                // 0x90000002 and 0x90000000 agree.
                if (fault_address && (ea & ~3u) == (*fault_address & ~3u)) return a;
                if ((address_error && size > 1 && ea % size) || (tlb_miss && !in_unmapped_segments(ea))) {
                    bad_address = ea;
                    return a;
                }
            }
            // The mask keeps the opcode and function fields and leaves out the code field between
            // them, so a break or syscall matches whatever code it carries.
            if (fault_exception && fault_intno == 18 && (w & 0xFC00003F) == 0x0D) return a;
            if (fault_exception && fault_intno == 17 && (w & 0xFC00003F) == 0x0C) return a;
        }
        if (address_error || tlb_miss) bad_address = block_start;  // the fetch itself failed
        return block_start;
    }

    void mark_ram_unscanned() {
        const uint32_t pages = ram_bytes >> page_shift;
        // RAM is reached through both kseg0 and kseg1, and hooks sit on virtual addresses, so both
        // ranges are marked. 64 MiB gives 16384 pages in each.
        std::fill(unscanned.begin() + (0x80000000u >> page_shift),
                  unscanned.begin() + (0x80000000u >> page_shift) + pages, 1);
        std::fill(unscanned.begin() + (0xA0000000u >> page_shift),
                  unscanned.begin() + (0xA0000000u >> page_shift) + pages, 1);
    }
};

Board::Board(Config config) : impl_(std::make_unique<Impl>()) {
    Impl& b = *impl_;
    if (config.ram_mib < 1 || config.ram_mib > 384)
        throw std::invalid_argument("board: RAM of " + std::to_string(config.ram_mib) +
                                    " MiB: must be 1 to 384 MiB (below the UART at 0x18020000)");
    b.config = std::move(config);
    // At most 384 MiB, or 0x18000000 bytes, gets here, so the shift fits in 32 bits.
    b.ram_bytes = b.config.ram_mib << 20;
    // One counter for each range, at the same index; on_block and rewind_to rely on equal sizes.
    b.result.profile.assign(b.config.profile_ranges.size(), 0);

    void* ram = ::mmap(nullptr, b.ram_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* rom = ::mmap(nullptr, rom_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ram == MAP_FAILED || rom == MAP_FAILED) {
        // One of the two mappings may have succeeded, and it is released before the throw.
        if (ram != MAP_FAILED) ::munmap(ram, b.ram_bytes);
        if (rom != MAP_FAILED) ::munmap(rom, rom_size);
        throw std::runtime_error("board: cannot allocate " + std::to_string(b.config.ram_mib) + " MiB of RAM");
    }
    b.ram = static_cast<uint8_t*>(ram);
    b.rom = static_cast<uint8_t*>(rom);
    // The same words initial_byte works from, so RAM that nothing has written can be recognised by
    // comparing with it.
    for (uint32_t p = 0; p < b.ram_bytes; p += 4) host::put_be32(b.ram + p, initial_word(p >> 2));

    b.check(uc_open(UC_ARCH_MIPS, uc_mode(UC_MODE_MIPS32 | UC_MODE_BIG_ENDIAN), &b.uc), "cannot open the CPU emulator");
    b.check(uc_ctl_set_cpu_model(b.uc, UC_CPU_MIPS32_74KF), "cannot select the 74Kf model");
    // The guest works directly on these pages, so read() and write() reach its memory without
    // going through the engine.
    b.check(uc_mem_map_ptr(b.uc, 0, b.ram_bytes, UC_PROT_ALL, b.ram), "cannot map RAM");
    b.check(uc_mem_map_ptr(b.uc, rom_physical, rom_size, UC_PROT_READ | UC_PROT_EXEC, b.rom), "cannot map the ROM");
    b.check(uc_mmio_map(b.uc, uart_physical_base, uart_window, Impl::on_uart_read, &b, Impl::on_uart_write, &b),
            "cannot map the UART");
    b.check(uc_context_alloc(b.uc, &b.saved), "cannot allocate a CPU context");
    b.build_rom();

    // One flag for each of the 2^20 virtual pages, so on_block can index by a 32-bit address
    // without a range check.
    b.unscanned.assign(size_t(1) << (32 - page_shift), 0);
    b.mark_ram_unscanned();

    b.hook(UC_HOOK_BLOCK, reinterpret_cast<void*>(Impl::on_block), 1, 0);
    b.hook(UC_HOOK_INTR, reinterpret_cast<void*>(Impl::on_interrupt), 1, 0);
    b.hook(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(Impl::on_bad_memory), 1, 0);
    b.hook(UC_HOOK_CODE, reinterpret_cast<void*>(Impl::on_kernel_entry), kernel_entry_address, kernel_entry_address);
    if (b.config.stop_at)
        b.hook(UC_HOOK_CODE, reinterpret_cast<void*>(Impl::on_stop_address), *b.config.stop_at, *b.config.stop_at);
}

Board::~Board() {
    Impl& b = *impl_;
    // The engine maps the RAM and ROM pages, so it is closed before they are unmapped.
    if (b.saved) uc_context_free(b.saved);
    if (b.uc) uc_close(b.uc);
    if (b.ram) ::munmap(b.ram, b.ram_bytes);
    if (b.rom) ::munmap(b.rom, rom_size);
}

std::vector<uint8_t> Board::read(uint32_t address, uint32_t length) const {
    auto p = impl_->physical(address, length);
    if (!p)
        throw std::out_of_range(std::to_string(length) + " bytes at " + hex32(address) +
                                " are not all in RAM");
    return std::vector<uint8_t>(impl_->ram + *p, impl_->ram + *p + length);
}

void Board::write(uint32_t address, std::span<const uint8_t> bytes) {
    auto p = impl_->physical(address, uint32_t(bytes.size()));
    // The cast above drops the high bits of a size past 32 bits, hence the test on the full size
    // before the copy.
    if (bytes.size() > 0xFFFFFFFFu || !p)
        throw std::out_of_range(std::to_string(bytes.size()) + " bytes at " + hex32(address) +
                                " do not fit in RAM");
    std::memcpy(impl_->ram + *p, bytes.data(), bytes.size());
}

// A raw image carries no entry of its own, so it is entered at its first byte.
void Board::load_raw(std::span<const uint8_t> image, uint32_t address) {
    write(address, image);
    impl_->entry = address;
}

void Board::load_elf(std::span<const uint8_t> elf) {
    host::Elf32File f = host::parse_elf32(elf);
    if (f.header.machine != 8) throw std::runtime_error("not a MIPS ELF file (machine " + std::to_string(f.header.machine) + ")");
    bool any = false;
    for (const auto& s : f.segments) {
        if (s.type != 1 /* PT_LOAD */) continue;
        // The offset is tested before it is subtracted, so neither comparison can wrap on a large
        // value from the file.
        if (s.filesz > s.memsz || s.offset > elf.size() || s.filesz > elf.size() - s.offset)
            throw std::runtime_error("segment at " + hex32(s.vaddr) + " lies outside the file");
        if (!impl_->physical(s.vaddr, s.memsz))
            throw std::runtime_error("segment at " + hex32(s.vaddr) + " (" + std::to_string(s.memsz) +
                                     " bytes) does not fit in RAM of " + std::to_string(impl_->config.ram_mib) + " MiB");
        // File bytes first, then zeros up to memsz: filesz 0x1000 and memsz 0x1800 clear 0x800
        // bytes. RAM starts with a hashed pattern, so without the zeros the segment's tail would
        // hold that.
        write(s.vaddr, elf.subspan(s.offset, s.filesz));
        std::vector<uint8_t> zeros(s.memsz - s.filesz, 0);
        write(s.vaddr + s.filesz, zeros);
        any = true;
    }
    if (!any) throw std::runtime_error("no loadable segment");
    // Set last: when a segment is refused, the entry stays as it was, though earlier segments are
    // already in RAM.
    impl_->entry = f.header.entry;
}

Result Board::run() {
    Impl& b = *impl_;
    // Counters, events and CPU state are not reset between runs, so a second one is refused.
    if (b.ran) throw std::logic_error("board: run() once per board");
    if (!b.entry) throw std::logic_error("board: nothing loaded");
    b.ran = true;

    // The firmware: coprocessor 0, then every general register, then the jump.
    const uint32_t stub_end = b.build_firmware_stub();
    b.check(uc_emu_start(b.uc, firmware_stub, stub_end, 0, 0), "the firmware stub failed");
    // This follows the stub, which uses t0 and t1. Register 0 is fixed at zero and skipped, and
    // the arguments then replace the pattern in a0..a3.
    for (unsigned n = 1; n < 32; ++n) b.set_reg(n, Board::initial_register(n));
    for (unsigned i = 0; i < 4; ++i) b.set_reg(4 + i, b.config.args[i]);

    b.skip_first_entry_hit = *b.entry == kernel_entry_address;
    // From here on the hooks count and record; the stub's instructions came before and are left
    // out.
    b.accounting = true;
    uint32_t pc = *b.entry;
    for (;;) {
        // Cleared before each start, so a reason left from the previous pass is not read again.
        b.stop = Stop::None;
        uc_err err = uc_emu_start(b.uc, pc, never, 0, 0);
        pc = b.pc();
        Result& r = b.result;
        switch (b.stop) {
        case Stop::Rescan: {
            // Retranslate the code around each new hook (a full flush would cost a second: it
            // clears the whole translation buffer).
            for (uint32_t a : b.pending_hooks) {
                b.hook(UC_HOOK_CODE, reinterpret_cast<void*>(Impl::on_event), a, a);
                uc_ctl_remove_cache(b.uc, a, a + 4);
            }
            b.pending_hooks.clear();
            // on_block returned before counting this block, so starting it over neither loses nor
            // doubles instructions.
            pc = b.restart_pc;
            continue;
        }
        case Stop::KernelEntry:
            r.end = End::KernelEntry;
            r.instructions = b.executed;
            b.capture(r, kernel_entry_address);
            if (b.config.follow_kernel) {
                // The copy is made before the pointer is assigned, so it has no entry state of its
                // own. The live result goes on collecting, and its end, registers and instruction
                // count are overwritten when the followed run ends.
                r.entry_state = std::make_shared<const Result>(r);
                b.kernel_entered = true;
                // The kernel overwrote the loader: rescan and retranslate everything.
                b.mark_ram_unscanned();
                uc_ctl_remove_cache(b.uc, 0x80000000u, 0x80000000u + b.ram_bytes);
                pc = kernel_entry_address;
                continue;
            }
            break;
        case Stop::StopAddress:
            r.end = End::StopAddress;
            r.instructions = b.executed;
            b.capture(r, pc);
            break;
        case Stop::Halt:
            r.end = End::Halt;
            r.instructions = b.executed;
            // on_block stopped before counting this last entry, so there is nothing to rewind.
            b.capture(r, b.block_start);
            break;
        case Stop::Limit:
            r.end = End::InstructionLimit;
            r.instructions = b.executed;
            b.capture(r, b.block_start);
            break;
        case Stop::Fault:
        case Stop::None: {
            r.end = End::Fault;
            uint32_t at = pc;
            std::optional<uint32_t> bad_address;
            if (b.stop == Stop::None) {
                // No hook explained the stop, so the text comes from Unicorn or names the pc, and
                // the block's count is left as it is.
                b.fault_what = err != UC_ERR_OK ? std::string(uc_strerror(err))
                                                : "emulation stopped unexpectedly at " + hex32(pc);
            } else if (!b.fault_fetch) {
                at = b.locate_fault(bad_address);
                // The faulting instruction did not complete, so it and those after it in the block
                // are not counted.
                b.rewind_to(at);
            } else {
                // The failure lies at the target of the fetch, outside the block counted last, so
                // that block's count stands.
                at = *b.fault_address;
            }
            r.instructions = b.executed;
            b.capture(r, at);
            r.fault = b.fault_what + " at pc " + hex32(at);
            if (bad_address) r.fault += ", bad address " + hex32(*bad_address);
            break;
        }
        }
        break;
    }
    b.accounting = false;
    return b.result;
}

// --- JSON --------------------------------------------------------------------------------------

namespace {

void json_string(std::string& out, std::string_view s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // Bytes are escaped one by one, not read as UTF-8, so the output stays ASCII: byte
            // 0xFF becomes the six-character escape ending in 00ff. c is unsigned, or a high byte
            // would be printed with its sign extended.
            if (c < 0x20 || c >= 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    out += '"';
}

const char* kind_name(Event::Kind k) {
    switch (k) {
    case Event::Kind::Cache: return "cache";
    case Event::Kind::Sync: return "sync";
    case Event::Kind::CountWrite: return "count-write";
    case Event::Kind::CompareWrite: return "compare-write";
    }
    return "?";
}

// Appends one result as an object and calls itself for the state at the kernel entry, indented one
// step further. event_list adds the UART trace and the single events; the counts are printed in
// both cases.
void json_result(std::string& out, const Result& r, bool event_list, const std::string& indent) {
    const std::string in = indent + "  ";
    auto field = [&](const char* name) { out += in; json_string(out, name); out += ": "; };
    auto number = [&](const char* name, uint64_t v, bool last = false) {
        field(name);
        out += std::to_string(v);
        out += last ? "\n" : ",\n";
    };
    out += "{\n";
    field("end"); json_string(out, end_name(r.end)); out += ",\n";
    number("exit_code", uint64_t(exit_code(r.end)));
    number("pc", r.pc);
    number("instructions", r.instructions);
    field("registers");
    out += "{";
    for (unsigned i = 0; i < 4; ++i) out += "\"a" + std::to_string(i) + "\": " + std::to_string(r.a[i]) + ", ";
    for (unsigned i = 0; i < 8; ++i) out += "\"s" + std::to_string(i) + "\": " + std::to_string(r.s[i]) + ", ";
    out += "\"sp\": " + std::to_string(r.sp) + ", \"ra\": " + std::to_string(r.ra) +
           ", \"gp\": " + std::to_string(r.gp) + ", \"fp\": " + std::to_string(r.fp) + "},\n";
    field("cp0");
    out += "{\"status\": " + std::to_string(r.cp0.status) + ", \"cause\": " + std::to_string(r.cp0.cause) +
           ", \"config\": " + std::to_string(r.cp0.config) + ", \"watch_lo\": " + std::to_string(r.cp0.watch_lo) +
           ", \"watch_hi\": " + std::to_string(r.cp0.watch_hi) + ", \"count\": " + std::to_string(r.cp0.count) +
           ", \"compare\": " + std::to_string(r.cp0.compare) + "},\n";
    field("console"); json_string(out, r.console); out += ",\n";
    field("uart");
    out += "{\"status_reads\": " + std::to_string(r.uart.status_reads) + ", \"stores\": " +
           std::to_string(r.uart.stores) + ", \"bad_accesses\": " + std::to_string(r.uart.bad_accesses);
    if (event_list) { out += ", \"trace\": "; json_string(out, r.uart.trace); }
    out += "},\n";

    uint64_t counts[4] = {};
    uint64_t ops[32] = {};
    for (const auto& e : r.events) {
        // The counters are printed below by index, so the enum must number Cache, Sync, CountWrite
        // and CompareWrite from 0 to 3 in this order.
        ++counts[size_t(e.kind)];
        if (e.kind == Event::Kind::Cache) ++ops[e.cache_op & 31];
    }
    field("events");
    out += "{\"cache\": " + std::to_string(counts[0]) + ", \"sync\": " + std::to_string(counts[1]) +
           ", \"count_write\": " + std::to_string(counts[2]) + ", \"compare_write\": " + std::to_string(counts[3]) +
           ", \"cache_ops\": {";
    bool first = true;
    for (unsigned op = 0; op < 32; ++op) {
        // Operations that did not occur are left out, and first keeps a comma from leading the
        // list.
        if (!ops[op]) continue;
        char name[8];
        std::snprintf(name, sizeof name, "0x%02x", op);
        out += (first ? "\"" : ", \"") + std::string(name) + "\": " + std::to_string(ops[op]);
        first = false;
    }
    out += "}";
    if (event_list) {
        out += ",\n" + in + "  \"list\": [";
        for (size_t i = 0; i < r.events.size(); ++i) {
            const Event& e = r.events[i];
            out += i ? ",\n" : "\n";
            out += in + "    {\"kind\": \"" + std::string(kind_name(e.kind)) + "\"";
            if (e.kind == Event::Kind::Cache) out += ", \"op\": " + std::to_string(e.cache_op) + ", \"address\": " + std::to_string(e.value);
            if (e.kind == Event::Kind::CountWrite || e.kind == Event::Kind::CompareWrite)
                out += ", \"value\": " + std::to_string(e.value);
            out += ", \"instruction\": " + std::to_string(e.instruction) + "}";
        }
        out += r.events.empty() ? "]" : "\n" + in + "  ]";
    }
    out += "},\n";
    field("profile");
    out += "[";
    for (size_t i = 0; i < r.profile.size(); ++i) out += (i ? ", " : "") + std::to_string(r.profile[i]);
    out += "],\n";
    field("fault"); json_string(out, r.fault);
    if (r.entry_state) {
        // The comma after the fault field is added here, because without an entry state that field
        // is the last one.
        out += ",\n";
        field("kernel_entry");
        json_result(out, *r.entry_state, event_list, in);
    }
    out += "\n" + indent + "}";
}

}  // namespace

std::string Board::to_json(const Result& result, bool event_list) {
    std::string out;
    json_result(out, result, event_list, "");
    out += "\n";
    return out;
}

}  // namespace board
