// Building a boot file from a raw kernel image: compress the kernel, link the raw image through
// the one link step, check it against the memory map, wrap it into the ELF boot file and write it
// to the output (host/output_file.h). Whatever can be checked before the long compression is
// checked first: the files, the kernel's size and kind, the tools, and RAM for the loader alone.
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
// The most RAM that the loader's addresses can reach: kseg0 is 512 MiB from physical 0.
inline constexpr uint32_t max_ram_mib = 512;

// Where the raw image and what lies behind it land at boot (link addresses), and where RAM ends.
struct MemoryMap {
    uint32_t image_start = 0;      // the link address
    uint32_t stream_start = 0;     // the stream's first byte
    uint32_t image_end = 0;
    uint32_t zero_area = 0;        // LoaderState
    uint32_t stack_bottom = 0;
    uint32_t stack_top = 0;
    uint32_t workspace_start = 0;
    uint64_t workspace_end = 0;
    uint64_t ram_end = 0;          // kseg0 address just past the last byte of RAM

    // The link's own symbols for the image's regions; RAM of `ram_mib` MiB from physical 0.
    static MemoryMap of_link(const LinkedImage& image, uint32_t ram_mib);

    // The least --ram, in MiB, that holds everything up to the workspace's end.
    uint64_t least_ram_mib() const;
};

// What keeps a kernel of `kernel_bytes` from fitting below the link address; empty when it fits.
// With `whole` false the kernel was read only up to one byte past the room, so it is longer.
std::string kernel_size_problem(uint64_t kernel_bytes, bool whole = true);
// What keeps this memory map from booting, in terms of its cause: a raw image too long for the
// move to the link address, or a stream that puts the workspace beyond RAM; empty when nothing
// does.
std::string memory_map_problem(const MemoryMap& map);
// What keeps the loader alone, before any stream is added, from fitting in RAM: the map of the
// loader linked without a stream; empty when it fits.
std::string loader_ram_problem(const MemoryMap& loader_alone);

// A failure that names the file at fault: what() is "FILE: reason".
class BuildError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct BuildRequest {
    std::filesystem::path kernel;   // the raw kernel image, as it must lie at the load address; "-": stdin
    std::filesystem::path output;   // the boot file; "-": stdout
    uint32_t ram_mib = default_ram_mib;
    Progress progress;              // compression progress, when wanted
    std::filesystem::path loader_dir = installed_loader_dir();
};

struct BuildReport {
    std::string output;             // the output's name for messages
    bool output_is_stdout = false;  // then the summary belongs on stderr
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

// `part` as a percentage of `whole`, with one decimal and at least two significant digits:
// "23.8%", "0.10%", "0.014%".
std::string percentage(uint64_t part, uint64_t whole);

}  // namespace kestova::image
