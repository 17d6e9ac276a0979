// The run and how it ends: instruction accounting by blocks, the kernel entry, the stop address,
// halt detection, faults and the instruction limit.
#include <algorithm>
#include <stdexcept>

#include "emulator/board_impl.h"

namespace board {

namespace {

constexpr uint64_t never = 0xFFFFFFFF;  // an odd pc: uc_emu_start's `until` is never reached
constexpr uint32_t halt_repeats = 1024;  // same block this often in a row: compare the registers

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

void Board::Impl::on_block(uc_engine* uc, uint64_t address, uint32_t size, void* user) {
    auto& b = *static_cast<Impl*>(user);
    if (!b.accounting) return;
    const uint32_t a = uint32_t(address);
    const uint32_t last = size ? a + size - 1 : a;
    if (b.unscanned[a >> page_shift] | b.unscanned[last >> page_shift]) {
        bool added = b.scan_page(a >> page_shift);
        added |= b.scan_page(last >> page_shift);
        if (added) {
            b.stop = Stop::Rescan;
            b.restart_pc = a;
            uc_emu_stop(uc);
            return;
        }
    }
    const uint32_t n = size / 4;
    if (b.executed + n > b.config.max_instructions) {
        b.stop = Stop::Limit;
        b.block_start = a;
        uc_emu_stop(uc);
        return;
    }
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
    b.block_start = a;
    b.block_size = size;
    b.block_first = b.executed;
    b.executed += n;
    for (size_t i = 0; i < b.config.profile_ranges.size(); ++i) {
        const auto& [lo, hi] = b.config.profile_ranges[i];
        if (a >= lo && a < hi) b.result.profile[i] += n;
    }
}

void Board::Impl::on_kernel_entry(uc_engine* uc, uint64_t address, uint32_t, void* user) {
    auto& b = *static_cast<Impl*>(user);
    if (!b.accounting || b.kernel_entered) return;
    if (b.skip_first_entry_hit) {  // the firmware's own jump to the entry
        b.skip_first_entry_hit = false;
        return;
    }
    b.rewind_to(uint32_t(address));
    b.stop = Stop::KernelEntry;
    uc_emu_stop(uc);
}

void Board::Impl::on_stop_address(uc_engine* uc, uint64_t address, uint32_t, void* user) {
    auto& b = *static_cast<Impl*>(user);
    if (!b.accounting || b.stop != Stop::None) return;
    b.rewind_to(uint32_t(address));
    b.stop = Stop::StopAddress;
    uc_emu_stop(uc);
}

void Board::Impl::on_interrupt(uc_engine* uc, uint32_t intno, void* user) {
    auto& b = *static_cast<Impl*>(user);
    b.stop = Stop::Fault;
    b.fault_exception = true;
    b.fault_intno = intno;
    b.fault_what = std::string(exception_name(intno)) + " (exception " + std::to_string(intno) + ")";
    uc_emu_stop(uc);
}

bool Board::Impl::on_bad_memory(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t,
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
    b.fault_fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    b.fault_address = uint32_t(address);
    uc_emu_stop(uc);
    return false;
}

// The end point's registers and coprocessor 0 into `r`.
void Board::Impl::capture(Result& r, uint32_t at) {
    r.pc = at;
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
void Board::Impl::rewind_to(uint32_t address) {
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
uint32_t Board::Impl::locate_fault(std::optional<uint32_t>& bad_address) {
    if (fault_fetch && fault_address) return *fault_address;
    const bool address_error = fault_exception && (fault_intno == 12 || fault_intno == 13);
    const bool tlb_miss = fault_exception && (fault_intno == 26 || fault_intno == 27);
    for (uint32_t a = block_start; a < block_start + std::max(block_size, 4u); a += 4) {
        const uint32_t w = ram_word(a);
        if (is_load_store(w)) {
            const uint32_t ea = reg((w >> 21) & 31) + uint32_t(int32_t(int16_t(w & 0xFFFF)));
            const uint32_t size = access_size(w);
            if (fault_address && (ea & ~3u) == (*fault_address & ~3u)) return a;
            if ((address_error && size > 1 && ea % size) || (tlb_miss && !in_unmapped_segments(ea))) {
                bad_address = ea;
                return a;
            }
        }
        if (fault_exception && fault_intno == 18 && (w & 0xFC00003F) == 0x0D) return a;
        if (fault_exception && fault_intno == 17 && (w & 0xFC00003F) == 0x0C) return a;
    }
    if (address_error || tlb_miss) bad_address = block_start;  // the fetch itself failed
    return block_start;
}

Result Board::run() {
    Impl& b = *impl_;
    if (b.ran) throw std::logic_error("board: run() once per board");
    if (!b.entry) throw std::logic_error("board: nothing loaded");
    b.ran = true;

    // The firmware: coprocessor 0, then every general register, then the jump.
    const uint32_t stub_end = b.build_firmware_stub();
    b.check(uc_emu_start(b.uc, firmware_stub, stub_end, 0, 0), "the firmware stub failed");
    for (unsigned n = 1; n < 32; ++n) b.set_reg(n, Board::initial_register(n));
    for (unsigned i = 0; i < 4; ++i) b.set_reg(4 + i, b.config.args[i]);

    b.skip_first_entry_hit = *b.entry == kernel_entry_address;
    b.accounting = true;
    uint32_t pc = *b.entry;
    for (;;) {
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
            pc = b.restart_pc;
            continue;
        }
        case Stop::KernelEntry:
            r.end = End::KernelEntry;
            r.instructions = b.executed;
            b.capture(r, kernel_entry_address);
            if (b.config.follow_kernel) {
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
                b.fault_what = err != UC_ERR_OK ? std::string(uc_strerror(err))
                                                : "emulation stopped unexpectedly at " + hex32(pc);
            } else if (!b.fault_fetch) {
                at = b.locate_fault(bad_address);
                b.rewind_to(at);
            } else {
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

}  // namespace board
