// The memory map as the loader's code sees it. Fixed values are constants here; the addresses
// that follow from the image's length come from the linker script (boot/loader.ld) as link-time
// constants on the device, and from the host platform layer in host builds.
#pragma once

#include <cstdint>

#include "boot/loader_state.h"

namespace layout {

inline constexpr uint32_t load_address = 0x80060000;   // kernel load address and entry
inline constexpr uint32_t link_address = 0x81800000;   // where the loader runs
inline constexpr uint32_t kernel_room = link_address - load_address;  // 24,772,608 bytes
inline constexpr uint32_t uart_base = 0xB8020000;      // kseg1 window onto the SoC's UART
inline constexpr uint32_t stack_size = 8192;
inline constexpr uint32_t cache_line = 32;

}  // namespace layout

#if defined(KESTOVA_DEVICE)

// Symbols of the linker script.
extern "C" {
extern LoaderState loader_state;
extern const uint8_t stream_start[];
extern const uint8_t image_end[];
extern uint32_t workspace_start[];
}

namespace layout {
inline LoaderState& state() { return loader_state; }
inline uint32_t stream_first_byte() { return reinterpret_cast<uint32_t>(stream_start); }
inline uint32_t stream_end() { return reinterpret_cast<uint32_t>(image_end); }
inline uint32_t workspace() { return reinterpret_cast<uint32_t>(workspace_start); }
}  // namespace layout

#else

namespace layout {
// Host builds: the test sets these up (see platform/host/host_platform.h).
LoaderState& state();
uint32_t stream_first_byte();
uint32_t stream_end();
uint32_t workspace();
}  // namespace layout

#endif
