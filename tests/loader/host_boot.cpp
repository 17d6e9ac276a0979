/*
 * Places host buffers for the stream, the workspace and the kernel region at device addresses,
 * runs run_loader over them and gathers the outcome. Kernel entry and halt both arrive as
 * exceptions, which decide how the boot ended. The recorder is shared between runs, so it is reset
 * first, and its results are copied out before the closing reset.
 */
#include "host_boot.h"

#include <memory>

#include "loader/loader.h"
#include "stream_cases.h"

namespace loader_test {

uint32_t workspace_entries(uint8_t properties) {
    if (properties >= 225) return 0;
    // For 109, lc is 1 and lp is 2, giving 1846 + (768 << 3) = 7990 entries.
    const unsigned lc = properties % 9, lp = (properties % 45) / 9;
    return 1846 + (768u << (lc + lp));
}

HostBoot boot_on_host(std::span<const uint8_t> stream, std::array<uint32_t, 4> args,
                      uint32_t region_length) {
    platform_host::reset();
    auto& r = platform_host::recorder();

    // Exact sizes, so that the sanitizers see any access beyond them.
    std::vector<uint8_t> stream_copy(stream.begin(), stream.end());
    // An empty stream has no properties byte to look at.
    std::vector<uint32_t> workspace(stream.empty() ? 0 : workspace_entries(stream[0]));
    std::vector<uint8_t> region(region_length, untouched);
    platform_host::map(host_stream_address, stream_copy);
    platform_host::map(host_workspace_address,
                       {reinterpret_cast<uint8_t*>(workspace.data()), workspace.size() * 4});
    platform_host::map(load_address, region);
    r.stream_first_byte = host_stream_address;
    r.stream_end = host_stream_address + uint32_t(stream.size());
    r.workspace = host_workspace_address;

    HostBoot boot{HostBoot::End::halt, {}, {}, {}, {}, {}};
    try {
        run_loader(args[0], args[1], args[2], args[3]);
    } catch (const platform_host::KernelEntered&) {
        boot.end = HostBoot::End::kernel_entry;
    } catch (const platform_host::Halted&) {
        boot.end = HostBoot::End::halt;
    }
    boot.console = r.sent;
    boot.cache_ops = r.cache_ops;
    boot.entry = r.kernel_entry;
    boot.state = r.state;
    boot.kernel_region = std::move(region);
    platform_host::reset();
    return boot;
}

}  // namespace loader_test
