// The device side of the platform layer: inline, so the hot loops over cache lines and UART
// status reads stay a few instructions each. Include platform/platform.h, not this file.
#pragma once

#include <cstdint>

#include "boot/layout.h"

namespace platform {

inline constexpr uint32_t uart_holding_offset = 0x00;
inline constexpr uint32_t uart_line_status_offset = 0x14;

inline volatile uint32_t& uart_register(uint32_t offset) {
    return *reinterpret_cast<volatile uint32_t*>(layout::uart_base + offset);
}

inline uint32_t uart_read_line_status() { return uart_register(uart_line_status_offset); }
inline void uart_write_holding(uint32_t word) { uart_register(uart_holding_offset) = word; }

inline void cache_writeback_invalidate_data(uint32_t address) {
    asm volatile("cache 0x15, 0(%0)" : : "r"(address) : "memory");
}
inline void cache_invalidate_instruction(uint32_t address) {
    asm volatile("cache 0x10, 0(%0)" : : "r"(address) : "memory");
}

// The `length` bytes at a device (kseg0) address: the address itself.
inline uint8_t* device_memory(uint32_t address, uint32_t /*length*/ = 1) {
    return reinterpret_cast<uint8_t*>(address);
}

[[noreturn]] inline void halt() {
    // Interrupts have been off since startup: nothing leaves this loop.
    for (;;) asm volatile("" ::: "memory");
}

}  // namespace platform
