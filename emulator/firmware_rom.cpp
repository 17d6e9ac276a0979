// The firmware's ROM: the stub that leaves coprocessor 0 dirty, the coprocessor-0 probe, the trap
// behind a return into the firmware, the argument block; and the registers the firmware leaves.
#include <cstring>

#include "emulator/board_impl.h"
#include "host/bytes.h"

namespace board {

namespace {

// The probe reads these into t0..t6, in this order.
constexpr unsigned probe_registers[7] = {cp0_status, cp0_cause, cp0_config, cp0_watchlo,
                                         cp0_watchhi, cp0_count, cp0_compare};

}  // namespace

uint32_t Board::initial_register(unsigned number) {
    if (number == Reg::ra) return firmware_trap;
    // 0x5Axx_xxxx lies in kuseg: unmapped with ERL clear, so a stray use faults.
    return 0x5A000000u | number << 16 | number * 0x0101u;
}

void Board::Impl::put_rom_words(uint32_t address, std::span<const uint32_t> words) {
    for (size_t i = 0; i < words.size(); ++i) host::put_be32(rom + (address - rom_base) + 4 * i, words[i]);
}

void Board::Impl::put_rom_string(uint32_t address, const std::string& s) {
    std::memcpy(rom + (address - rom_base), s.c_str(), s.size() + 1);
}

void Board::Impl::build_rom() {
    // The probe: mfc0 of each register into t0..t7.
    std::vector<uint32_t> probe;
    for (unsigned i = 0; i < 7; ++i) probe.push_back(mfc0(t0 + i, probe_registers[i]));
    put_rom_words(cp0_probe, probe);
    const uint32_t trap[] = {break_, 0};
    put_rom_words(firmware_trap, trap);

    // argv and envp, each NULL-terminated, strings behind the pointers.
    const uint32_t argv[] = {firmware_argv + 0x10, firmware_argv + 0x20, 0};
    put_rom_words(firmware_argv, argv);
    put_rom_string(firmware_argv + 0x10, "kestova-board");
    put_rom_string(firmware_argv + 0x20, "console=ttyS0,115200");
    const uint32_t envp[] = {firmware_envp + 0x10, 0};
    put_rom_words(firmware_envp, envp);
    put_rom_string(firmware_envp + 0x10, "memsize=" + std::to_string(config.ram_mib));
}

uint32_t Board::Impl::build_firmware_stub() {
    const FirmwareState& f = config.firmware;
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
    return firmware_stub + sizeof words;
}

Cp0 Board::Impl::probe_cp0() {
    Cp0 c;
    const bool was = accounting;
    accounting = false;
    uc_context_save(uc, saved);
    // Once the last stretch before the limit has set a count, a run without one would make the
    // CPU emulator drop every translation, which takes a second: the probe gets one beyond its end.
    const size_t count = last_stretch ? 8 : 0;
    if (uc_emu_start(uc, cp0_probe, cp0_probe + 4 * 7, 0, count) == UC_ERR_OK) {
        uint32_t v[7];
        for (unsigned i = 0; i < 7; ++i) v[i] = reg(t0 + i);
        c = Cp0{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
    }
    uc_context_restore(uc, saved);
    accounting = was;
    return c;
}

}  // namespace board
