// The host side of the platform layer: it records what the device would see (UART accesses,
// cache operations, the halt, the kernel entry) and maps the loader's 32-bit device addresses
// onto host memory that the test registers. One recorder per process; reset() between cases.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "boot/loader_state.h"

namespace platform_host {

// Thrown by platform::halt(): the loader would spin here forever.
struct Halted {};

// Thrown by enter_kernel() once the entry is recorded: the loader ends there.
struct KernelEntered {};

// Thrown by device_memory() for an address range that no registered region holds.
struct UnmappedAccess {
    uint32_t address;
    uint32_t length;
};

enum class UartAccess : uint8_t { StatusRead, Store };

struct CacheOp {
    uint8_t op;  // 0x15 Hit_Writeback_Inv_D, 0x10 Hit_Invalidate_I
    uint32_t address;
    bool operator==(const CacheOp&) const = default;
};

struct KernelEntry {
    uint32_t entry;
    std::array<uint32_t, 4> args;
};

struct Recorder {
    // UART model: after each store the holding register reads busy for this many status reads.
    uint32_t busy_reads_after_store = 0;
    uint32_t busy_left = 0;

    std::vector<UartAccess> uart_accesses;  // in order
    std::vector<uint32_t> stored_words;     // every word stored to the holding register
    std::string sent;                       // their low bytes: what goes out on the line

    std::vector<CacheOp> cache_ops;
    bool halted = false;
    std::optional<KernelEntry> kernel_entry;

    // The memory map's link-time addresses, as the test lays them out.
    LoaderState state{};
    uint32_t stream_first_byte = 0;
    uint32_t stream_end = 0;
    uint32_t workspace = 0;

    struct Region {
        uint32_t address;
        std::span<uint8_t> bytes;
    };
    std::vector<Region> regions;
};

Recorder& recorder();

// A fresh recorder: no regions, nothing recorded, LoaderState zero.
void reset();

// Make `bytes` reachable at device addresses [address, address + bytes.size()).
void map(uint32_t address, std::span<uint8_t> bytes);

}  // namespace platform_host
