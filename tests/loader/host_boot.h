// Runs the loader's main routine on the host platform layer: the stream, the workspace and the
// kernel region are host buffers of exactly their size, mapped at the device addresses that the
// loader uses, and the recorder keeps what the device would have seen.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "boot/loader_state.h"
#include "platform/host/host_platform.h"

namespace loader_test {

inline constexpr uint32_t host_stream_address = 0x81800200;
inline constexpr uint32_t host_workspace_address = 0x81A00000;
inline constexpr uint8_t untouched = 0xC3;  // what the kernel region holds before the run

struct HostBoot {
    enum class End { kernel_entry, halt } end;
    std::string console;
    std::vector<platform_host::CacheOp> cache_ops;
    std::optional<platform_host::KernelEntry> entry;
    LoaderState state;
    std::vector<uint8_t> kernel_region;  // from the load address, `region_length` bytes
};

// The workspace entries that a properties byte asks for (0 for a refused byte).
uint32_t workspace_entries(uint8_t properties);

// Boots `stream` with run_loader(args). The kernel region is `region_length` bytes of
// `untouched` from the load address.
HostBoot boot_on_host(std::span<const uint8_t> stream, std::array<uint32_t, 4> args,
                      uint32_t region_length);

}  // namespace loader_test
