// Building a boot file from a raw kernel image: compress the kernel, link the raw image through
// the one link step, check it against the memory map, wrap it into the ELF boot file and write it
// through a temporary file beside the output, renamed over the output only at the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "boot/link_image.h"
#include "image/compress.h"

namespace kestova::image {

// The size of the probability workspace for the stream's lc and lp, in bytes.
inline constexpr uint32_t workspace_bytes = 4 * (1846 + (768u << (stream_lc + stream_lp)));
static_assert(workspace_bytes == 31'960);

inline constexpr uint32_t default_ram_mib = 32;

// Where the raw image and what lies behind it land at boot (link addresses), and where RAM ends.
struct MemoryMap {
    uint32_t image_start = 0;      // the link address
    uint32_t image_end = 0;
    uint32_t zero_area = 0;        // LoaderState
    uint32_t stack_bottom = 0;
    uint32_t stack_top = 0;
    uint32_t workspace_start = 0;
    uint64_t workspace_end = 0;
    uint64_t ram_end = 0;          // kseg0 address just past the last byte of RAM

    // The link's own symbols for the image's regions; RAM of `ram_mib` MiB from physical 0.
    static MemoryMap of_link(const LinkedImage& image, uint32_t ram_mib);
};

// What keeps a kernel of `kernel_bytes` from fitting below the link address; empty when it fits.
std::string kernel_size_problem(uint64_t kernel_bytes);
// What keeps this memory map from booting (the move overwriting its own source, the workspace
// ending beyond RAM); empty when nothing does.
std::string memory_map_problem(const MemoryMap& map);

// A failure that names the file at fault: what() is "FILE: reason".
class BuildError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct BuildRequest {
    std::filesystem::path kernel;   // the raw kernel image, as it must lie at the load address
    std::filesystem::path output;   // the boot file
    uint32_t ram_mib = default_ram_mib;
    Progress progress;              // compression progress, when wanted
    std::filesystem::path loader_dir = installed_loader_dir();
};

struct BuildReport {
    uint64_t kernel_bytes = 0;
    uint64_t stream_bytes = 0;
    uint64_t image_bytes = 0;
    uint64_t boot_file_bytes = 0;
    MemoryMap map;
    uint64_t room_below_link = 0;   // between the unpacked kernel's end and the link address
    uint64_t room_in_ram = 0;       // between the workspace's end and the end of RAM
};

// Builds request.output; throws BuildError and leaves no output file (nor a temporary one) when
// anything fails.
BuildReport build_boot_file(const BuildRequest& request);

// The summary of a build, a few indented lines.
std::string describe(const BuildReport& report);

}  // namespace kestova::image
