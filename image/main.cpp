// kestova-image: builds the boot file from a raw kernel image.
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "host/command_line.h"
#include "host/signal_cleanup.h"
#include "image/builder.h"

#ifndef KESTOVA_VERSION
// Fallback for a build that doesn't define the version on the compiler's command line.
#define KESTOVA_VERSION "unknown"
#endif

namespace {

constexpr const char* usage_text =
    "Usage: kestova-image --kernel KERNEL --output BOOTFILE [--ram MIB]\n"
    "\n"
    "Builds the boot file: compresses KERNEL into an LZMA stream, links the loader and the stream\n"
    "into the raw image for 0x81800000, and wraps it into an ELF executable whose one segment\n"
    "the boot firmware places at 0x80060000.\n"
    "\n"
    "  --kernel KERNEL    the raw kernel image: the bytes that must lie at 0x80060000 when the\n"
    "                     kernel is entered there (for Linux, vmlinux.bin with its device tree\n"
    "                     appended), not an ELF file; at most 24,772,608 bytes; - reads stdin\n"
    "  --output BOOTFILE  the boot file to write: a file (or a symlink to one) is replaced only\n"
    "                     when the build succeeds and keeps its permissions; a FIFO or character\n"
    "                     device is written straight through; - writes stdout (not a terminal)\n"
    "                     and the summary goes to stderr\n"
    "  --ram MIB          RAM of the board in MiB, from physical address 0: 1 to 512 (default 32)\n"
    "  --help             show this help and exit\n"
    "  --version          show the version and exit\n"
    "\n"
    "The compiled loader (loader.ld, loader-core.o, loader-main.o) is read from ../lib/kestova\n"
    "relative to this program's folder (PREFIX/lib/kestova for PREFIX/bin/kestova-image), or\n"
    "from the folder that KESTOVA_LOADER_DIR names. The cross tools mips-linux-gnu-ld and\n"
    "mips-linux-gnu-objcopy (Debian package binutils-mips-linux-gnu) are run from PATH.\n"
    "Temporary files go to TMPDIR (default /tmp).\n"
    "\n"
    "Exit status: 0 when the boot file was written, 1 when the build failed (one line on stderr\n"
    "names the file and the reason; no output is left behind), 2 for a bad command line.\n"
    "SIGINT, SIGTERM, SIGHUP and SIGPIPE remove every temporary file, then end the program as\n"
    "they would.\n";

// Returns the exit status for a bad command line, so that main can report and leave in one
// statement.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "kestova-image: %s\nTry 'kestova-image --help'.\n", message.c_str());
    return 2;
}

// A bar on stderr, redrawn when the percentage changes.
class ProgressBar {
public:
    void operator()(uint64_t done, uint64_t total) {
        // The product is formed in 64 bits before the division. An empty total counts as complete,
        // which avoids dividing by zero.
        int percent = total ? int(done * 100 / total) : 100;
        if (percent == shown_) return;
        shown_ = percent;
        constexpr int width = 40;
        // At 37 percent, 37 * 40 / 100 gives 14 marks, and the resize pads with 26 dots to the
        // full width.
        std::string bar(size_t(percent * width / 100), '#');
        bar.resize(width, '.');
        std::fprintf(stderr, "\rCompressing [%s] %3d%%", bar.c_str(), percent);
        std::fflush(stderr);
    }
    void finish() {
        // Ends the bar's line only if a bar was drawn; otherwise stderr would get a stray blank
        // line.
        if (shown_ >= 0) std::fputc('\n', stderr);
    }

private:
    // Last percentage drawn. The start value of -1 matches no real percentage, so even 0 is drawn
    // the first time.
    int shown_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    kestova::image::BuildRequest request;
    bool have_kernel = false, have_output = false;

    static constexpr host::OptionSpec options[] = {{"--kernel", true}, {"--output", true}, {"--ram", true}};
    try {
        for (const host::CommandLineItem& item : host::read_command_line(argc, argv, options)) {
            using Kind = host::CommandLineItem::Kind;
            if (item.kind == Kind::Help) {
                std::fputs(usage_text, stdout);
                return 0;
            }
            if (item.kind == Kind::Version) {
                std::printf("kestova-image %s\n", KESTOVA_VERSION);
                return 0;
            }
            if (item.name == "--kernel") {
                request.kernel = item.value;
                have_kernel = true;
            } else if (item.name == "--output") {
                request.output = item.value;
                have_output = true;
            } else {
                const std::string& text = item.value;
                char* end = nullptr;
                errno = 0;
                unsigned long mib = std::strtoul(text.c_str(), &end, 10);
                if (text.empty() || *end || errno || text[0] == '-' || mib == 0 || mib > kestova::image::max_ram_mib)
                    return usage_error("--ram needs a size in MiB from 1 to " +
                                       std::to_string(kestova::image::max_ram_mib) +
                                       ", the most that kseg0 reaches, not '" + text + "'");
                request.ram_mib = uint32_t(mib);
            }
        }
    } catch (const host::CommandLineError& e) {
        return usage_error(e.what());
    }
    if (!have_kernel) return usage_error("no kernel image given (--kernel KERNEL)");
    if (!have_output) return usage_error("no boot file given (--output BOOTFILE)");
    if (request.kernel.empty() || request.output.empty()) return usage_error("an empty file name");

    host::clean_up_on_signals();

    ProgressBar bar;
    if (::isatty(STDERR_FILENO)) request.progress = [&bar](uint64_t done, uint64_t total) { bar(done, total); };

    try {
        auto report = kestova::image::build_boot_file(request);
        bar.finish();
        // With the boot file on stdout, the summary goes to stderr.
        std::fprintf(report.output_is_stdout ? stderr : stdout, "kestova-image: wrote %s\n%s", report.output.c_str(),
                     kestova::image::describe(report).c_str());
        return 0;
    } catch (const std::exception& e) {
        bar.finish();
        std::fprintf(stderr, "kestova-image: %s\n", e.what());
        return 1;
    }
}
