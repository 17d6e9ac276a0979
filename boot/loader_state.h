// LoaderState: the loader's only global state, eight words in the zero area behind the image.
// startup zeroes it before run_loader begins.
#pragma once

#include <cstddef>
#include <cstdint>

struct LoaderState {
    uint32_t stream_remaining;     // compressed-stream bytes not yet taken
    uint32_t stream_cursor;        // device address of the next stream byte
    uint32_t lc;                   // literal context bits
    uint32_t lp;                   // literal position bits
    uint32_t pb;                   // position bits
    uint32_t prob_workspace;       // device address of the probability workspace (never read back)
    uint32_t kernel_size;          // low 32 bits of the header's uncompressed size
    uint32_t kernel_load_address;  // where the kernel is unpacked and entered
};

static_assert(sizeof(LoaderState) == 32, "LoaderState fills the 32-byte zero area");
static_assert(offsetof(LoaderState, stream_remaining) == 0);
static_assert(offsetof(LoaderState, stream_cursor) == 4);
static_assert(offsetof(LoaderState, lc) == 8);
static_assert(offsetof(LoaderState, lp) == 12);
static_assert(offsetof(LoaderState, pb) == 16);
static_assert(offsetof(LoaderState, prob_workspace) == 20);
static_assert(offsetof(LoaderState, kernel_size) == 24);
static_assert(offsetof(LoaderState, kernel_load_address) == 28);
