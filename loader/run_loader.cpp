// The main routine: greeting, header, unpacking, the cache pass over the kernel, the start
// message and the hand-off, in one straight line that ends in the kernel or in the halt.
#include "boot/layout.h"
#include "console/console.h"
#include "loader/loader.h"
#include "loader/messages.h"
#include "platform/platform.h"

extern "C" void halt_loader() {
    console_printf(msg_halted);
    platform::halt();
}

// Kept out of line: the boot benchmark counts its instructions by its symbol.
extern "C" __attribute__((noinline)) void kernel_cache_pass(uint32_t address, uint32_t length) {
    if (length == 0) return;
    constexpr uint32_t line_mask = ~(layout::cache_line - 1);
    const uint32_t last = (address + length - 1) & line_mask;
    for (uint32_t line = address & line_mask;; line += layout::cache_line) {
        platform::cache_writeback_invalidate_data(line);
        platform::cache_invalidate_instruction(line);
        if (line == last) break;
    }
}

extern "C" void run_loader(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
    console_printf(msg_banner);
    console_printf(msg_notice);

    LoaderState& state = layout::state();
    state.kernel_load_address = layout::load_address;

    read_stream_header();

    console_printf(msg_decompressing);
    const loader::Unpacking unpacked = unpack_kernel();
    if (unpacked.result != loader::UnpackResult::success) {
        console_printf(msg_failed);
        console_printf(msg_data_error);
        halt_loader();
    }
    console_printf(msg_done);

    // The lines over the header's size; for the undeclared size, over the bytes produced.
    const uint32_t load_address = state.kernel_load_address;
    const uint32_t size = state.kernel_size;
    kernel_cache_pass(load_address, size == loader::undeclared_size ? unpacked.produced : size);

    // No barrier after the pass: the start message over the UART lies between it and the jump.
    console_printf(msg_starting, load_address);
    enter_kernel(a0, a1, a2, a3, load_address);
    __builtin_unreachable();  // enter_kernel never returns
}
