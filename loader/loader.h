// The main routine and its steps: the stream header, the unpacking of the kernel, the cache pass
// over it and the halt. Every step works on LoaderState (boot/loader_state.h) through
// layout::state(); every device address goes through the platform layer.
#pragma once

#include <cstdint>

namespace loader {

// Properties bytes from this value up are refused: pb would exceed 4.
inline constexpr uint32_t properties_limit = 9 * 5 * 5;

// The low half of the all-ones uncompressed size, the format's mark for a size not declared in
// advance. No other accepted header has this low half: every other size above the kernel's room
// is refused by the header step.
inline constexpr uint32_t undeclared_size = 0xFFFFFFFF;

enum class UnpackResult : uint32_t { success, data_error };

struct Unpacking {
    UnpackResult result;
    uint32_t produced;  // on success, the bytes written from the load address
};

}  // namespace loader

extern "C" {

// The next stream byte: lowers stream_remaining, reads the byte at stream_cursor, advances it.
// Tests no bound.
uint8_t stream_next_byte();

// The header step: sets both stream words, takes the 13 header bytes, then refuses a properties
// byte of 225 or more and a kernel size that does not fit below the link address (both halt),
// and splits the properties byte into pb, lp and lc.
void read_stream_header();

// Unpacks the LZMA data behind the header to the load address: at most kernel_size bytes, or,
// for the undeclared size, up to the end marker within the kernel's room. Prints nothing.
loader::Unpacking unpack_kernel();

// Writes back and invalidates the data cache and invalidates the instruction cache over every
// 32-byte line that meets [address, address + length), in ascending order; nothing for length 0.
void kernel_cache_pass(uint32_t address, uint32_t length);

// Prints "\nSystem halted!\n" and spins forever.
[[noreturn]] void halt_loader();

// The main routine, entered from startup with the boot firmware's four argument words.
// Never returns: it ends in the kernel or in the halt.
[[noreturn]] void run_loader(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);

}
