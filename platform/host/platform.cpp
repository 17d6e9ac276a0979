/*
 * Stands in for the device by turning the loader's hardware steps into entries in one shared
 * recorder. A test fills in the addresses, the LoaderState and the mapped regions after reset(),
 * and the loader then reads them through the layout functions and device_memory(). UART and cache
 * calls append to the recorder in call order. Where the device would not return, the recorder is
 * updated first and an exception then unwinds to the test.
 */
#include "platform/host/host_platform.h"

#include "boot/layout.h"
#include "platform/platform.h"

namespace platform_host {

Recorder& recorder() {
    static Recorder r;
    return r;
}

void reset() { recorder() = Recorder{}; }

void map(uint32_t address, std::span<uint8_t> bytes) {
    recorder().regions.push_back({address, bytes});
}

}  // namespace platform_host

namespace layout {
LoaderState& state() { return platform_host::recorder().state; }
uint32_t stream_first_byte() { return platform_host::recorder().stream_first_byte; }
uint32_t stream_end() { return platform_host::recorder().stream_end; }
uint32_t workspace() { return platform_host::recorder().workspace; }
}  // namespace layout

namespace platform {

using platform_host::recorder;

uint32_t uart_read_line_status() {
    auto& r = recorder();
    r.uart_accesses.push_back(platform_host::UartAccess::StatusRead);
    // With busy_reads_after_store at 2, the two reads after a store give 0x00 and the third 0x60.
    if (r.busy_left > 0) {
        --r.busy_left;
        return 0x00;
    }
    return 0x60;  // holding register and transmitter empty
}

void uart_write_holding(uint32_t word) {
    auto& r = recorder();
    r.uart_accesses.push_back(platform_host::UartAccess::Store);
    r.stored_words.push_back(word);
    r.sent.push_back(static_cast<char>(word & 0xFF));
    r.busy_left = r.busy_reads_after_store;
}

void cache_writeback_invalidate_data(uint32_t address) {
    recorder().cache_ops.push_back({0x15, address});
}

void cache_invalidate_instruction(uint32_t address) {
    recorder().cache_ops.push_back({0x10, address});
}

uint8_t* device_memory(uint32_t address, uint32_t length) {
    for (auto& region : recorder().regions) {
        // Below the region the 64-bit offset wraps, and adding the length could wrap it back to a
        // small number, so the address comparison must stay.
        uint64_t offset = uint64_t(address) - region.address;
        if (address >= region.address && offset + length <= region.bytes.size())
            return region.bytes.data() + offset;
    }
    throw platform_host::UnmappedAccess{address, length};
}

[[noreturn]] void halt() {
    recorder().halted = true;
    throw platform_host::Halted{};
}

}  // namespace platform

extern "C" void enter_kernel(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t entry) {
    platform_host::recorder().kernel_entry = platform_host::KernelEntry{entry, {a0, a1, a2, a3}};
    throw platform_host::KernelEntered{};
}
