// The one link step of the raw image: the loader's relinkable objects, the compressed stream and
// boot/loader.ld give the image's bytes for the link address. The image builder, the device tests
// and the benchmarks all link through here, so an image is linked the same way everywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace kestova {

// Where the build installs the compiled loader: loader.ld, loader-core.o, loader-main.o and the
// device-test entries under tests/. Found beside the running tool (../lib/kestova from its
// directory), or in $KESTOVA_LOADER_DIR when that is set.
std::filesystem::path installed_loader_dir();

struct LinkInput {
    std::filesystem::path loader_dir = installed_loader_dir();
    // Relinkable objects, relative to loader_dir unless absolute. The real loader is
    // loader-core.o and loader-main.o; a test image puts its own entry in place of the latter.
    std::vector<std::filesystem::path> objects = {"loader-core.o", "loader-main.o"};
    std::span<const uint8_t> stream;  // the compressed stream, placed at the image's end
};

struct LinkedImage {
    std::vector<uint8_t> raw;                  // link address to the stream's last byte
    std::map<std::string, uint32_t> symbols;   // global and linker-script symbols of the link

    // The value of `name`; throws std::out_of_range when the link has no such symbol.
    uint32_t symbol(const std::string& name) const;
};

// Links the image; throws std::runtime_error with the linker's own words when the link fails.
LinkedImage link_image(const LinkInput& input);

// The cross tools that link_image runs, as run_process finds them (on PATH): objcopy and ld of
// the Debian package binutils-mips-linux-gnu.
std::vector<std::string> link_tools();

}  // namespace kestova
