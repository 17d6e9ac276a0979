// Every step of the loader that is bound to the device goes through here: coprocessor 0 and the
// caches, the UART's registers, device memory, the halt and the entry into the kernel.
// platform/device/ implements it for the processor; platform/host/ records it for unit tests.
#pragma once

#include <cstdint>

// Enter the kernel at `entry` with a0..a3 as given, on the stack pointer that startup set, so
// that the caller's frame is released. Never returns: the host version records the call and
// throws platform_host::KernelEntered.
extern "C" void enter_kernel(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t entry);

#if defined(KESTOVA_DEVICE)
#include "platform/device/platform_device.h"
#else

namespace platform {

// The UART's two registers, each one 32-bit access in the uncached window.
uint32_t uart_read_line_status();
void uart_write_holding(uint32_t word);

// One primary-cache line by address: Hit_Writeback_Inv_D (0x15), Hit_Invalidate_I (0x10).
void cache_writeback_invalidate_data(uint32_t address);
void cache_invalidate_instruction(uint32_t address);

// The `length` bytes at a device (kseg0) address: host memory registered by the test, which
// must hold the whole range.
uint8_t* device_memory(uint32_t address, uint32_t length = 1);

// Spin forever: nothing more is sent. The host version throws platform_host::Halted.
[[noreturn]] void halt();

}  // namespace platform

#endif
