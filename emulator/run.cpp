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

// Branches and jumps: each has a delay slot that the CPU emulator runs together with it.
bool has_delay_slot(uint32_t w) {
    const uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31;
    switch (op) {
    case 0x00: return (w & 0x3F) == 0x08 || (w & 0x3F) == 0x09;       // jr, jalr
    case 0x01: return (rt & 0x0C) == 0;                                 // bltz .. bgezall
    case 0x02: case 0x03: case 0x1D: return true;                       // j, jal, jalx
    case 0x04: case 0x05: case 0x06: case 0x07:                         // beq, bne, blez, bgtz
    case 0x14: case 0x15: case 0x16: case 0x17: return true;            // and their -l forms
    case 0x11: case 0x12: return rs == 0x08;                            // bc1, bc2
    default: return false;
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
    if (b.last_stretch) {
        // The stretch's block is counted once, like any other; a block entered after the count
        // ran out does not run.
        if (b.executed < b.config.max_instructions) b.enter_block(a, size);
        return;
    }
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
    if (b.executed + size / 4 > b.config.max_instructions) {
        b.stop = Stop::Limit;
        b.block_start = a;
        b.block_size = size;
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
    b.enter_block(a, size);
}

void Board::Impl::enter_block(uint32_t address, uint32_t size) {
    const uint32_t n = size / 4;
    any_block = true;
    block_start = address;
    block_size = size;
    block_first = executed;
    executed += n;
    for (size_t i = 0; i < config.profile_ranges.size(); ++i) {
        const auto& [lo, hi] = config.profile_ranges[i];
        if (address >= lo && address < hi) result.profile[i] += n;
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

Board::Impl::FaultSite Board::Impl::locate_fault() const {
    // The first instruction of the current block for which `match` holds.
    auto find = [&](auto match) -> std::optional<uint32_t> {
        if (!any_block) return std::nullopt;
        for (uint32_t a = block_start; a < block_start + std::max(block_size, 4u); a += 4)
            if (match(code_word(a))) return a;
        return std::nullopt;
    };
    auto effective_address = [&](uint32_t w) { return reg((w >> 21) & 31) + uint32_t(int32_t(int16_t(w & 0xFFFF))); };

    if (fault_address) {  // outside RAM, the UART and the ROM, or a protected access
        if (fault_fetch) return {fault_address, true, true, fault_address};
        const auto at = find([&](uint32_t w) {
            return is_load_store(w) && (effective_address(w) & ~3u) == (*fault_address & ~3u);
        });
        return {at, false, true, fault_address};
    }
    switch (fault_intno) {
    case 12: case 13:    // address error: a misaligned load or store, else a fetch
    case 26: case 27: {  // TLB miss: a load or store at a mapped address, else a fetch
        const bool tlb_miss = fault_intno >= 26;
        uint32_t ea = 0;
        const auto at = find([&](uint32_t w) {
            if (!is_load_store(w)) return false;
            ea = effective_address(w);
            return tlb_miss ? !in_unmapped_segments(ea) : ea % access_size(w) != 0;
        });
        if (at) return {at, false, true, ea};
        if (fault_intno == 12 || fault_intno == 26) {
            const auto target = fetch_target();
            return {target, true, true, target};
        }
        return {std::nullopt, false, true, std::nullopt};
    }
    case 17: return {find([](uint32_t w) { return (w & 0xFC00003F) == 0x0C; }), false, false, std::nullopt};  // syscall
    case 18: return {find([](uint32_t w) { return (w & 0xFC00003F) == 0x0D; }), false, false, std::nullopt};  // break
    default: return {};
    }
}

std::optional<uint32_t> Board::Impl::fetch_target() const {
    if (!any_block) return entry;
    if (block_size < 8) return std::nullopt;
    const uint32_t jump = code_word(block_start + block_size - 8);
    const uint32_t slot = code_word(block_start + block_size - 4);
    const bool register_jump = (jump >> 26) == 0 && ((jump & 0x3F) == 0x08 || (jump & 0x3F) == 0x09);  // jr, jalr
    const unsigned rs = (jump >> 21) & 31;
    const bool slot_may_write_rs = ((slot >> 16) & 31) == rs || ((slot >> 11) & 31) == rs;
    if (!register_jump || slot_may_write_rs) return std::nullopt;
    return reg(rs);
}

std::string Board::Impl::describe_fault(const FaultSite& site) const {
    std::string s = fault_what + " at pc " + (site.pc ? hex32(*site.pc) : "unknown");
    if (!site.pc && any_block)
        s += (site.fetch ? " (fetched after the block at " : " (in the block at ") + hex32(block_start) + ")";
    if (site.access && !fault_address) s += ", bad address " + (site.address ? hex32(*site.address) : "unknown");
    if (fault_address && in_unmapped_segments(*fault_address)) {
        const uint32_t p = physical_address(*fault_address);
        if (p >= ram_bytes && p < max_ram_mib << 20)
            s += ": " + hex32(*fault_address) + " lies beyond the board's " + std::to_string(config.ram_mib) +
                 " MiB of RAM (--ram)";
    }
    return s;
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
    uint64_t count = 0;  // for the last stretch before the limit: the instructions left
    Result& r = b.result;
    auto end_at_limit = [&](uint32_t at) {
        r.end = End::InstructionLimit;
        r.instructions = b.executed;
        b.capture(r, at);
    };
    for (;;) {
        b.stop = Stop::None;
        uc_err err = uc_emu_start(b.uc, pc, never, 0, count);
        pc = b.pc();
        // The limit reached exactly where the run ends anyway, at the kernel entry or the stop
        // address: the block hook saw it first, but that end is what the run came to.
        if (b.stop == Stop::Limit && b.executed == b.config.max_instructions) {
            if (b.block_start == kernel_entry_address && !b.kernel_entered && !b.skip_first_entry_hit)
                b.stop = Stop::KernelEntry;
            else if (b.config.stop_at == b.block_start)
                b.stop = Stop::StopAddress, pc = b.block_start;
        }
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
        case Stop::Limit: {
            // The block at block_start would cross the limit. Unless the limit lies at its start,
            // it runs again as the last stretch, the CPU emulator counting the instructions left;
            // the count reaches only code translated after it is set. A branch and its delay
            // slot run together: a limit that would part them ends the run before the branch.
            uint64_t left = b.config.max_instructions - b.executed;
            if (left && has_delay_slot(b.code_word(b.block_start + uint32_t(4 * (left - 1))))) --left;
            if (left) {
                b.last_stretch = true;
                uc_ctl_remove_cache(b.uc, b.block_start, b.block_start + b.block_size);
                pc = b.block_start;
                count = left;
                continue;
            }
            end_at_limit(b.block_start);
            break;
        }
        case Stop::None:
            if (b.last_stretch && err == UC_ERR_OK) {  // the count ran out inside the block
                const uint32_t at = b.block_start + uint32_t(4 * count);
                b.rewind_to(at);
                end_at_limit(at);
                break;
            }
            b.fault_what = err != UC_ERR_OK ? std::string(uc_strerror(err))
                                            : "emulation stopped unexpectedly at " + hex32(pc);
            [[fallthrough]];
        case Stop::Fault: {
            r.end = End::Fault;
            const Impl::FaultSite site = b.stop == Stop::Fault ? b.locate_fault() : Impl::FaultSite{};
            if (!site.fetch) b.rewind_to(site.pc.value_or(b.block_start));
            r.instructions = b.executed;
            r.fault_pc_known = site.pc.has_value();
            b.capture(r, site.pc.value_or(b.block_start));
            r.fault = b.describe_fault(site);
            break;
        }
        }
        break;
    }
    b.accounting = false;
    return b.result;
}

}  // namespace board
