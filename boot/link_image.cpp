#include "boot/link_image.h"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

#include "host/bytes.h"
#include "host/elf32.h"
#include "host/process.h"
#include "host/signal_cleanup.h"

#ifndef KESTOVA_MIPS_LD
#define KESTOVA_MIPS_LD "mips-linux-gnu-ld"
#endif
#ifndef KESTOVA_MIPS_OBJCOPY
#define KESTOVA_MIPS_OBJCOPY "mips-linux-gnu-objcopy"
#endif

namespace kestova {

namespace fs = std::filesystem;

// A tool at /opt/k/bin/tool gives /opt/k/lib/kestova. An empty variable counts as unset, and a
// failed read of the link falls back to a relative path.
fs::path installed_loader_dir() {
    if (const char* dir = std::getenv("KESTOVA_LOADER_DIR"); dir && *dir) return dir;
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return "lib/kestova";
    return self.parent_path().parent_path() / "lib" / "kestova";
}

uint32_t LinkedImage::symbol(const std::string& name) const {
    auto it = symbols.find(name);
    if (it == symbols.end()) throw std::out_of_range("the linked image has no symbol " + name);
    return it->second;
}

LinkedImage link_image(const LinkInput& input) {
    host::TempDir work("kestova-link");
    const fs::path& dir = work.path();
    // Every file of the link has a fixed name, known to the folder, so that a stop signal
    // removes it too.
    for (const char* name : {"stream.bin", "stream.o", "image.elf", "image.bin"}) work.file(name);

    // The stream goes in under a fixed name: the symbols objcopy derives from it never change.
    // (objcopy refuses an empty file; an empty stream simply adds nothing to the link.)
    const bool has_stream = !input.stream.empty();
    if (has_stream) {
        host::write_file(dir / "stream.bin", input.stream);
        host::run_checked({KESTOVA_MIPS_OBJCOPY, "-I", "binary", "-O", "elf32-tradbigmips", "-B", "mips",
                  "--rename-section", ".data=.kestova.stream,alloc,load,readonly,data,contents",
                  "stream.bin", "stream.o"},
                 dir);
    }

    // --gc-sections: what startup does not reach (each function is in a section of its own) is
    // left out; boot/loader.ld keeps the messages and the stream.
    std::vector<std::string> ld = {KESTOVA_MIPS_LD, "-EB", "--no-warn-rwx-segments", "--gc-sections",
                                   "-T", fs::absolute(input.loader_dir / "loader.ld").string(),
                                   "-o", "image.elf"};
    for (const auto& object : input.objects)
        ld.push_back(fs::absolute(object.is_absolute() ? object : input.loader_dir / object).string());
    if (has_stream) ld.push_back("stream.o");
    host::run_checked(ld, dir);
    host::run_checked({KESTOVA_MIPS_OBJCOPY, "-O", "binary", "image.elf", "image.bin"}, dir);

    LinkedImage image;
    image.raw = host::read_file(dir / "image.bin");
    auto elf_bytes = host::read_file(dir / "image.elf");
    auto elf = host::parse_elf32(elf_bytes);
    for (const auto& s : elf.symbols)
        if (!s.name_text.empty() && (s.info >> 4) != 0 /* not local */) image.symbols[s.name_text] = s.value;

    uint32_t length = image.symbol("image_end") - image.symbol("image_start");
    if (image.raw.size() != length)
        throw std::runtime_error("the linked image is " + std::to_string(image.raw.size()) +
                                 " bytes, but its symbols span " + std::to_string(length));
    return image;
}

std::vector<std::string> link_tools() { return {KESTOVA_MIPS_OBJCOPY, KESTOVA_MIPS_LD}; }

}  // namespace kestova
