// The board's set-up and memory: RAM, the ROM and the UART mapped into the CPU emulator, the hooks
// installed, boot files and raw images loaded, RAM read and written from outside.
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/mman.h>

#include "emulator/board_impl.h"
#include "host/bytes.h"
#include "host/elf32.h"

namespace board {

std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// A fixed mix of the word's index, so the same address gets the same word on every board and
// initial_byte can recompute it with no stored copy. Each step can be undone modulo 2^32, so no
// two indexes share a word; index 0 gives 0.
uint32_t initial_word(uint32_t word_index) {
    uint32_t x = word_index * 0x9E3779B1u;
    x ^= x >> 15;
    x *= 0x85EBCA77u;
    x ^= x >> 13;
    return x;
}

// Comparing `length` with the room left, instead of adding it to `p`, rules out overflow. With 32
// MiB, 0x81FFFFFC is physical 0x01FFFFFC and leaves 4 bytes: a length of 4 passes, 5 fails. A
// length of 0 passes even right at the end of RAM.
bool in_ram(uint32_t address, uint64_t length, uint32_t ram_mib) {
    const uint64_t p = physical_address(address), size = uint64_t(ram_mib) << 20;
    return p <= size && length <= size - p;
}

std::string load_address_problem(uint32_t address, uint32_t ram_mib) {
    if (address % 4) return "must be 4-byte aligned";
    // Only the first word is tested here; load_raw leaves the image's full length to write.
    if (!in_unmapped_segments(address) || !in_ram(address, 4, ram_mib)) {
        const uint32_t last = (ram_mib << 20) - 1;
        return "must lie in the board's " + std::to_string(ram_mib) + " MiB of RAM through kseg0 (0x80000000 to " +
               hex32(0x80000000u | last) + ") or kseg1 (0xa0000000 to " + hex32(0xA0000000u | last) + ")";
    }
    return {};
}

// Picks the byte in big-endian order, to match the constructor's put_be32: offset 0 in the word
// shifts by 24, offset 3 by 0.
uint8_t Board::initial_byte(uint32_t physical_address) {
    return uint8_t(initial_word(physical_address >> 2) >> (8 * (3 - (physical_address & 3))));
}

// Rounds down to the word that holds `address`. Outside RAM the result is 0, which a caller can't
// tell from a stored zero.
uint32_t Board::Impl::ram_word(uint32_t address) const {
    auto p = physical(address & ~3u, 4);
    return p ? host::be32(ram + *p) : 0;
}

uint32_t Board::Impl::code_word(uint32_t address) const {
    const uint32_t p = physical_address(address & ~3u);
    if (p >= rom_physical && p - rom_physical < rom_size) return host::be32(rom + (p - rom_physical));
    return ram_word(address);
}

// regs[i] holds general register i + 1, so a0 ($4) is at index 3 and ra ($31) at index 30; HI, LO
// and PC follow at 31 to 33. Register 0 is left out, being constant.
void Board::Impl::read_registers(std::array<uint32_t, 34>& regs) const {
    int ids[34];
    void* ptrs[34];
    for (int i = 0; i < 31; ++i) ids[i] = uc_gpr(unsigned(i + 1));
    ids[31] = UC_MIPS_REG_HI;
    ids[32] = UC_MIPS_REG_LO;
    ids[33] = UC_MIPS_REG_PC;
    for (int i = 0; i < 34; ++i) ptrs[i] = &regs[size_t(i)];
    uc_reg_read_batch(uc, ids, ptrs, 34);
}

void Board::Impl::check(uc_err err, const char* what) {
    if (err != UC_ERR_OK)
        throw std::runtime_error(std::string("board: ") + what + ": " + uc_strerror(err));
}

// `this` goes along as the user data, which is how the static callbacks reach the board's state.
// The handle is not kept, so a hook stays until the engine closes.
void Board::Impl::hook(int type, void* callback, uint64_t begin, uint64_t end) {
    uc_hook h;
    check(uc_hook_add(uc, &h, type, callback, this, begin, end), "cannot add a hook");
}

Board::Board(Config config) : impl_(std::make_unique<Impl>()) {
    Impl& b = *impl_;
    if (config.ram_mib < 1 || config.ram_mib > max_ram_mib)
        throw std::invalid_argument("board: RAM of " + std::to_string(config.ram_mib) + " MiB: must be 1 to " +
                                    std::to_string(max_ram_mib) + " MiB (below the SoC's registers at 0x18000000)");
    b.config = std::move(config);
    b.ram_bytes = b.config.ram_mib << 20;
    b.result.profile.assign(b.config.profile_ranges.size(), 0);

    void* ram = ::mmap(nullptr, b.ram_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* rom = ::mmap(nullptr, rom_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Either mapping may have succeeded alone, and neither is stored in Impl yet, so the good one
    // is released here.
    if (ram == MAP_FAILED || rom == MAP_FAILED) {
        if (ram != MAP_FAILED) ::munmap(ram, b.ram_bytes);
        if (rom != MAP_FAILED) ::munmap(rom, rom_size);
        throw std::runtime_error("board: cannot allocate " + std::to_string(b.config.ram_mib) + " MiB of RAM");
    }
    b.ram = static_cast<uint8_t*>(ram);
    b.rom = static_cast<uint8_t*>(rom);
    for (uint32_t p = 0; p < b.ram_bytes; p += 4) host::put_be32(b.ram + p, initial_word(p >> 2));

    b.check(uc_open(UC_ARCH_MIPS, uc_mode(UC_MODE_MIPS32 | UC_MODE_BIG_ENDIAN), &b.uc), "cannot open the CPU emulator");
    // Unicorn takes the CPU model only before the engine is initialised, so this precedes the
    // memory mappings.
    b.check(uc_ctl_set_cpu_model(b.uc, UC_CPU_MIPS32_74KF), "cannot select the 74Kf model");
    // The engine works on this host memory itself, not on a copy: read and write see what the
    // guest stored, and the guest sees what they put there.
    b.check(uc_mem_map_ptr(b.uc, 0, b.ram_bytes, UC_PROT_ALL, b.ram), "cannot map RAM");
    b.check(uc_mem_map_ptr(b.uc, rom_physical, rom_size, UC_PROT_READ | UC_PROT_EXEC, b.rom), "cannot map the ROM");
    b.check(uc_mmio_map(b.uc, uart_physical_base, uart_window, Impl::on_uart_read, &b, Impl::on_uart_write, &b),
            "cannot map the UART");
    b.check(uc_context_alloc(b.uc, &b.saved), "cannot allocate a CPU context");
    b.build_rom();

    // One entry for each page of the whole 32-bit address space.
    b.unscanned.assign(size_t(1) << (32 - page_shift), 0);
    b.mark_ram_unscanned();

    // A begin above the end (1, 0) is Unicorn's way of saying every address. The code hooks below
    // name a single address instead, so they cost nothing elsewhere.
    b.hook(UC_HOOK_BLOCK, reinterpret_cast<void*>(Impl::on_block), 1, 0);
    b.hook(UC_HOOK_INTR, reinterpret_cast<void*>(Impl::on_interrupt), 1, 0);
    b.hook(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(Impl::on_bad_memory), 1, 0);
    b.hook(UC_HOOK_CODE, reinterpret_cast<void*>(Impl::on_kernel_entry), kernel_entry_address, kernel_entry_address);
    if (b.config.stop_at)
        b.hook(UC_HOOK_CODE, reinterpret_cast<void*>(Impl::on_stop_address), *b.config.stop_at, *b.config.stop_at);
}

// The engine uses ram and rom directly, so it is closed before they are unmapped.
Board::~Board() {
    Impl& b = *impl_;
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
    // The size test catches a length cut by the cast above: 2^32 + 4 bytes would have been looked
    // up as 4.
    if (bytes.size() > 0xFFFFFFFFu || !p)
        throw std::out_of_range(std::to_string(bytes.size()) + " bytes at " + hex32(address) +
                                " do not fit in RAM");
    std::memcpy(impl_->ram + *p, bytes.data(), bytes.size());
}

void Board::load_raw(std::span<const uint8_t> image, uint32_t address) {
    if (auto problem = load_address_problem(address, impl_->config.ram_mib); !problem.empty())
        throw std::invalid_argument("load address " + hex32(address) + ": " + problem);
    write(address, image);
    // Set only once the address and the length have both passed, so a refused image leaves the
    // entry as it was.
    impl_->entry = address;
}

void Board::load_elf(std::span<const uint8_t> elf) {
    host::Elf32File f = host::parse_elf32(elf);
    if (f.header.machine != 8) throw std::runtime_error("not a MIPS ELF file (machine " + std::to_string(f.header.machine) + ")");
    bool any = false;
    for (const auto& s : f.segments) {
        if (s.type != 1 /* PT_LOAD */) continue;
        // The offset is tested first so that the subtraction can't wrap. In a 100-byte file, a
        // segment at offset 90 with 20 file bytes fails, as only 10 are left.
        if (s.filesz > s.memsz || s.offset > elf.size() || s.filesz > elf.size() - s.offset)
            throw std::runtime_error("segment at " + hex32(s.vaddr) + " lies outside the file");
        // Tests the full memory size before anything of this segment is written; segments before
        // it are already in RAM if this throws.
        if (!impl_->physical(s.vaddr, s.memsz))
            throw std::runtime_error("segment at " + hex32(s.vaddr) + " (" + std::to_string(s.memsz) +
                                     " bytes) does not fit in RAM of " + std::to_string(impl_->config.ram_mib) + " MiB");
        write(s.vaddr, elf.subspan(s.offset, s.filesz));
        // RAM starts out holding the pattern, not zeros, so the part beyond the file bytes must be
        // cleared: filesz 0x100 and memsz 0x180 give 0x80 zero bytes.
        std::vector<uint8_t> zeros(s.memsz - s.filesz, 0);
        write(s.vaddr + s.filesz, zeros);
        any = true;
    }
    if (!any) throw std::runtime_error("no loadable segment");
    impl_->entry = f.header.entry;
}

}  // namespace board
