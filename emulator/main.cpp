// kestova-board: boots a boot file (or a raw image) in the board emulator and reports how the
// run ended. A thin command line over board::Board.
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <deque>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "emulator/board.h"
#include "host/bytes.h"
#include "host/command_line.h"
#include "host/output_file.h"
#include "host/signal_cleanup.h"
#include "host/text.h"

#ifndef KESTOVA_VERSION
// Carries one boot from the command line to the exit status. parse turns the arguments into
// Options; main then claims every file to write, loads the image into a Board, runs it, reports to
// stderr and finally writes the JSON and the dumps. Errors travel as exceptions: a UsageError adds
// a hint at --help, any other std::exception caught in the second part of main gives one line, and
// both end in status 1. The order matters, since a refused file or option must show before a
// possibly long run and before existing output is touched.
#define KESTOVA_VERSION "unknown"
#endif

namespace {

// Built at run time so that the RAM and instruction defaults shown follow the board's constants.
// The option names and exit statuses are plain text and have to be kept in step with option_specs,
// parse and main by hand.
std::string usage() {
    return
        "Usage: kestova-board [options] FILE\n"
        "\n"
        "Boots FILE on the emulated AR7XXX/AR9XXX board: a boot file (ELF: each PT_LOAD at its\n"
        "address, entered at e_entry) or, with --load-address, a raw image entered at its first byte.\n"
        "The firmware leaves coprocessor 0 dirty (IE, EXL, ERL, KSU set, CU0 clear, Config K0 = 2,\n"
        "watch pair and Cause non-zero) and jumps to the entry with a0..a3 set. UART bytes go to\n"
        "stdout; a short report goes to stderr.\n"
        "\n"
        "Options:\n"
        "  --load-address ADDR   load FILE as a raw image at ADDR and enter it there; ADDR is 4-byte\n"
        "                        aligned and in RAM through kseg0 (0x80000000) or kseg1 (0xa0000000)\n"
        "  --ram MIB             RAM in MiB from physical 0 (default " + std::to_string(board::Config{}.ram_mib) +
        ", at most " + std::to_string(board::max_ram_mib) + ")\n"
        "  --args A0,A1,A2,A3    the argument registers (default: 2, argv and envp in the\n"
        "                        firmware's ROM at 0xbfc01000 and 0xbfc01080, 0)\n"
        "  --uart-busy N         after each store the holding register reads full for N status\n"
        "                        reads (default 0: always ready)\n"
        "  --console FILE        write the UART bytes to FILE instead of stdout\n"
        "  --max-instructions N  end the run after exactly N instructions (default " +
        host::grouped(board::default_max_instructions) + ",\n"
        "                        enough for any boot file that kestova-image builds; one fewer\n"
        "                        when the last would be a branch, which runs with its delay slot)\n"
        "  --stop-at ADDR        end the run when execution reaches ADDR\n"
        "  --follow-kernel       after the kernel entry, keep running the kernel\n"
        "  --profile BEGIN:END   count the instructions of blocks starting in [BEGIN, END);\n"
        "                        may be given more than once\n"
        "  --dump ADDR,LENGTH,FILE\n"
        "                        write LENGTH bytes of RAM from ADDR to FILE where the run ends (for\n"
        "                        a plain run, at the kernel entry); may be given more than once;\n"
        "                        with '-' as FILE, to stdout, and the UART bytes then only to\n"
        "                        --console FILE\n"
        "  --json FILE           write the report as JSON to FILE (events as counts); with '-',\n"
        "                        to stdout, and the UART bytes then only to --console FILE\n"
        "  --json-events         with --json: also every event (cache op and address, SYNC,\n"
        "                        Count/Compare writes, each with its instruction count) and the\n"
        "                        UART access trace\n"
        "  -h, --help            show this help and exit\n"
        "  --version             show the version and exit\n"
        "A value may also follow its option after '=' (--ram=64). Numbers may be decimal or\n"
        "0x-prefixed hexadecimal. Files to write are checked before the run; JSON and dumps are\n"
        "written whole when it ends.\n"
        "\n"
        "Exit status:\n"
        "  0  kernel-entry: execution reached 0x80060000 after the loader ran; with\n"
        "     --follow-kernel: the kernel was entered and its run ended in a halt\n"
        "  1  the command line, FILE or a file to write is unusable (one line on stderr says why)\n"
        "  2  halt: an endless loop that sends nothing more\n"
        "  3  fault: an exception or an access outside RAM, the UART and the ROM\n"
        "  4  instruction-limit: the run ended after --max-instructions instructions\n"
        "  5  stop-address: --stop-at reached\n"
        "With --follow-kernel, an end other than a halt after the kernel entry gives its own status.\n";
}

using UsageError = host::CommandLineError;

// Decimal, or hexadecimal after 0x: a leading 0 does not make a number octal.
uint64_t parse_number(const std::string& text, const char* what, uint64_t max) {
    // strtoull sets errno on overflow but does not clear it otherwise. The check matters for
    // --max-instructions, whose maximum is UINT64_MAX: an overflowing value is returned as that
    // same maximum, so `v > max` could not catch it.
    errno = 0;
    char* end = nullptr;
    const bool hexadecimal = text.starts_with("0x") || text.starts_with("0X");
    unsigned long long v = std::strtoull(text.c_str(), &end, hexadecimal ? 16 : 10);
    // Empty text leaves *end at the terminator with a value of 0, and "-1" would wrap to the
    // largest value, so both need a test of their own. *end catches trailing text such as "64k",
    // and also a bare "0x", where parsing stops at the x.
    if (text.empty() || text[0] == '-' || *end != '\0' || errno == ERANGE || v > max)
        throw UsageError(std::string(what) + ": not a number up to " + std::to_string(max) + ": '" + text + "'");
    return v;
}

// Serves for any 32-bit value, including the argument registers and the dump lengths. The bound
// passed to parse_number makes the cast lossless.
uint32_t parse_address(const std::string& text, const char* what) {
    return uint32_t(parse_number(text, what, 0xFFFFFFFFu));
}

// `text` cut at its first `max_parts - 1` separators: the last part keeps any further ones.
std::vector<std::string> split(const std::string& text, char sep, size_t max_parts = SIZE_MAX) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        // Once max_parts - 1 parts are stored the search is skipped and the rest becomes the last
        // part: "0x80000000,16,a,b.bin" with a maximum of 3 gives "0x80000000", "16" and
        // "a,b.bin". Empty parts are kept, and empty text gives one empty part, so callers can
        // rely on the number of parts to check the form.
        size_t at = parts.size() + 1 < max_parts ? text.find(sep, from) : std::string::npos;
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) break;
        from = at + 1;
    }
    return parts;
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// One --dump request. The address is a guest address and the length is in bytes; parse has checked
// that the whole range is in RAM before main uses it.
struct Dump {
    uint32_t address;
    uint32_t length;
    std::string file;
};

struct Options {
    board::Config config;
    std::string file;
    // Unset means that the file is loaded as ELF, which brings its own addresses and entry.
    std::optional<uint32_t> load_address;
    // Affects only the wording of the report: whether the limit was asked for or is the default.
    bool limit_given = false;
    std::optional<std::string> console_file;
    std::optional<std::string> json_file;  // "-" for stdout
    bool json_events = false;
    std::vector<Dump> dumps;
};

// `true` marks an option that takes a value. Each name needs its branch in parse as well: one
// listed here alone would be accepted and then silently ignored.
const host::OptionSpec option_specs[] = {
    {"--load-address", true}, {"--ram", true},      {"--args", true},    {"--uart-busy", true},
    {"--console", true},      {"--stop-at", true},  {"--profile", true}, {"--max-instructions", true},
    {"--dump", true},         {"--json", true},     {"--json-events", false}, {"--follow-kernel", false},
};

// For --console and --json. A "-" passes through unchanged, and main gives it its meaning for
// --json.
std::string file_name(const host::CommandLineItem& item) {
    if (item.value.empty()) throw UsageError(item.name + ": an empty file name");
    return item.value;
}

// The options, or nothing when --help or --version was answered.
std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (const host::CommandLineItem& item : host::read_command_line(argc, argv, option_specs, "FILE")) {
        using Kind = host::CommandLineItem::Kind;
        const std::string& a = item.name;
        const std::string& v = item.value;
        if (item.kind == Kind::Help) {
            std::fputs(usage().c_str(), stdout);
            return std::nullopt;
        } else if (item.kind == Kind::Version) {
            std::printf("kestova-board %s\n", KESTOVA_VERSION);
            return std::nullopt;
        } else if (item.kind == Kind::Operand) {
            o.file = v;
        } else if (a == "--load-address") {
            o.load_address = parse_address(v, "--load-address");
        } else if (a == "--ram") {
            o.config.ram_mib = uint32_t(parse_number(v, "--ram", board::max_ram_mib));
            // parse_number checks only the upper bound, so zero has to be refused here.
            if (o.config.ram_mib == 0) throw UsageError("--ram: at least 1 MiB");
        } else if (a == "--args") {
            auto parts = split(v, ',');
            if (parts.size() != 4) throw UsageError("--args: four values A0,A1,A2,A3");
            for (size_t k = 0; k < 4; ++k) o.config.args[k] = parse_address(parts[k], "--args");
        } else if (a == "--uart-busy") {
            o.config.uart_busy_reads = uint32_t(parse_number(v, "--uart-busy", 0xFFFFFFFFu));
        } else if (a == "--console") {
            o.console_file = file_name(item);
        } else if (a == "--max-instructions") {
            o.config.max_instructions = parse_number(v, "--max-instructions", UINT64_MAX);
            o.limit_given = true;
        } else if (a == "--stop-at") {
            o.config.stop_at = parse_address(v, "--stop-at");
        } else if (a == "--follow-kernel") {
            o.config.follow_kernel = true;
        } else if (a == "--profile") {
            auto parts = split(v, ':');
            if (parts.size() != 2) throw UsageError("--profile: BEGIN:END");
            o.config.profile_ranges.emplace_back(parse_address(parts[0], "--profile"),
                                                 parse_address(parts[1], "--profile"));
        } else if (a == "--dump") {
            // The limit of three parts lets a file name contain commas. Whether the range lies in
            // RAM cannot be decided yet, because --ram may still follow.
            auto parts = split(v, ',', 3);
            if (parts.size() != 3 || parts[2].empty()) throw UsageError("--dump: ADDRESS,LENGTH,FILE");
            o.dumps.push_back({parse_address(parts[0], "--dump"), parse_address(parts[1], "--dump"), parts[2]});
        } else if (a == "--json") {
            o.json_file = file_name(item);
        } else if (a == "--json-events") {
            o.json_events = true;
        }
    }
    // The checks that depend on more than one option wait until all are read, so their order on
    // the command line does not matter: a dump beyond the default RAM is fine when a later --ram
    // makes room for it.
    if (o.file.empty()) throw UsageError("no FILE given");
    if (o.json_events && !o.json_file) throw UsageError("--json-events needs --json FILE");
    const uint32_t ram = o.config.ram_mib;
    if (o.load_address) {
        // An empty string from load_address_problem means that the address is acceptable.
        if (auto problem = board::load_address_problem(*o.load_address, ram); !problem.empty())
            throw UsageError("--load-address " + hex(*o.load_address) + ": " + problem);
    }
    // Checked now so that a long run is not spent on a dump that could not be read at its end.
    for (const Dump& d : o.dumps)
        if (!board::in_ram(d.address, d.length, ram))
            throw UsageError("--dump " + hex(d.address) + "," + std::to_string(d.length) + ": " +
                             host::grouped(d.length) + " bytes at " + hex(d.address) + " are not all in the board's " +
                             std::to_string(ram) + " MiB of RAM");
    return o;
}

// The --console file, opened before the run without touching what it holds and emptied when the
// run starts. When the run never starts, a file made here is removed and any other is left as it was.
class ConsoleFile {
public:
    explicit ConsoleFile(std::string path) : path_(std::move(path)) {
        // O_EXCL makes this open succeed only if the file did not exist, which is how created_
        // learns whether the file is ours to remove.
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        created_ = fd >= 0;
        // Only an existing file gets the second try, without O_TRUNC, so its content survives
        // until start(). After any other failure errno still holds the reason for the message
        // below.
        if (fd < 0 && errno == EEXIST) fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || !(file_ = ::fdopen(fd, "wb"))) {
            // errno is saved first because close may overwrite it. The descriptor is closed by
            // hand: fdopen did not take it over, and the destructor does not run for an object
            // whose constructor throws.
            const int e = errno;
            if (fd >= 0) ::close(fd);
            throw std::runtime_error(path_ + ": " + std::strerror(e));
        }
    }
    // file_ is null after close(), so the stream is not closed twice. Once start() has succeeded
    // the file stays, even if a later step fails.
    ~ConsoleFile() {
        if (file_) std::fclose(file_);
        if (created_ && !started_) ::unlink(path_.c_str());
    }
    // A copy would close the same stream a second time and might unlink the file while the other
    // still uses it.
    ConsoleFile(const ConsoleFile&) = delete;
    ConsoleFile& operator=(const ConsoleFile&) = delete;

    std::FILE* file() const { return file_; }
    // Device and inode identify the file itself, so another path, a symbolic link or a hard link
    // to it is recognised too.
    bool is_same_file(const struct stat& other) const {
        struct stat st;
        return ::fstat(::fileno(file_), &st) == 0 && st.st_dev == other.st_dev && st.st_ino == other.st_ino;
    }
    // Call before the guest sends its first byte, or that output would be cut off. Only regular
    // files are emptied, because ftruncate fails on a pipe or a terminal, which are valid targets
    // here. started_ is set last: if emptying fails, the destructor still removes a file made
    // here.
    void start() {
        struct stat st;
        if (::fstat(::fileno(file_), &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(::fileno(file_), 0) != 0)
            throw std::runtime_error(path_ + ": " + std::strerror(errno));
        started_ = true;
    }
    // Called explicitly because the destructor ignores errors: fclose writes out what is still
    // buffered, so a full disk may show only here. file_ is cleared first, since the stream is
    // gone even when fclose fails. May be called once, while the file is open.
    void close() {
        std::FILE* f = file_;
        file_ = nullptr;
        if (std::fclose(f) != 0) throw std::runtime_error(path_ + ": " + std::strerror(errno));
    }

private:
    std::string path_;
    std::FILE* file_ = nullptr;
    bool created_ = false;
    bool started_ = false;
};

// Used for the kernel-entry state or for the end state. The s registers are left to the JSON
// report.
void report_state(const board::Result& r) {
    std::fprintf(stderr, "  a0..a3 %s %s %s %s, sp %s, ra %s, gp %s, fp %s\n", hex(r.a[0]).c_str(),
                 hex(r.a[1]).c_str(), hex(r.a[2]).c_str(), hex(r.a[3]).c_str(), hex(r.sp).c_str(),
                 hex(r.ra).c_str(), hex(r.gp).c_str(), hex(r.fp).c_str());
    std::fprintf(stderr, "  cp0 status %s, cause %s, config %s, watch %s/%s, count %u, compare %u\n",
                 hex(r.cp0.status).c_str(), hex(r.cp0.cause).c_str(), hex(r.cp0.config).c_str(),
                 hex(r.cp0.watch_lo).c_str(), hex(r.cp0.watch_hi).c_str(), r.cp0.count, r.cp0.compare);
}

void report(const board::Result& r, double seconds, const Options& o) {
    using host::grouped;
    // When the kernel was entered, its entry state is the one shown in full; the registers at the
    // end are then left out, and the test further down prints them only for a run without an
    // entry.
    if (r.entry_state) {
        std::fprintf(stderr, "kestova-board: kernel entered at %s after %s instructions\n",
                     hex(r.entry_state->pc).c_str(), grouped(r.entry_state->instructions).c_str());
        report_state(*r.entry_state);
    }
    const std::string at = r.fault_pc_known ? hex(r.pc) : "an unknown pc";
    // Speed is instructions divided by seconds and by a million: 50,000,000 in 0.5 s gives 100
    // million/s. A run too short for the clock to measure shows 0 instead of dividing by zero.
    std::fprintf(stderr, "kestova-board: %s at %s after %s instructions (%.2f s, %.0f million/s)\n",
                 board::end_name(r.end), at.c_str(), grouped(r.instructions).c_str(), seconds,
                 seconds > 0 ? double(r.instructions) / seconds / 1e6 : 0.0);
    if (r.end == board::End::Fault) std::fprintf(stderr, "  fault: %s\n", r.fault.c_str());
    if (r.end == board::End::InstructionLimit) {
        const std::string limit = grouped(o.config.max_instructions);
        if (o.limit_given)
            std::fprintf(stderr, "  limit: %s instructions, as --max-instructions asked\n", limit.c_str());
        else
            std::fprintf(stderr, "  limit: the default of %s instructions; raise it with --max-instructions N\n",
                         limit.c_str());
        // A branch runs together with its delay slot, so it cannot be the last instruction alone:
        // with a limit of 1000 and a branch in 1000th place, the run ends after 999.
        if (r.instructions < o.config.max_instructions)
            std::fprintf(stderr, "  (one short: the last instruction would have been a branch without its delay slot)\n");
    }
    if (!r.entry_state) report_state(r);
    std::fprintf(stderr, "  uart %s stores, %s status reads, %s bad accesses\n", grouped(r.uart.stores).c_str(),
                 grouped(r.uart.status_reads).c_str(), grouped(r.uart.bad_accesses).c_str());
    uint64_t cache = 0, sync = 0, count = 0, compare = 0;
    for (const auto& e : r.events) {
        switch (e.kind) {
        case board::Event::Kind::Cache: ++cache; break;
        case board::Event::Kind::Sync: ++sync; break;
        case board::Event::Kind::CountWrite: ++count; break;
        case board::Event::Kind::CompareWrite: ++compare; break;
        }
    }
    std::fprintf(stderr, "  events %s cache ops, %s sync, %s count writes, %s compare writes\n",
                 grouped(cache).c_str(), grouped(sync).c_str(), grouped(count).c_str(), grouped(compare).c_str());
    for (size_t i = 0; i < r.profile.size(); ++i)
        std::fprintf(stderr, "  profile %zu: %s instructions\n", i, grouped(r.profile[i]).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // Declared outside the first try block because the second one needs it. The two are separate
    // so that only command-line mistakes get the hint at --help.
    Options o;
    try {
        auto parsed = parse(argc, argv);
        if (!parsed) return 0;
        o = std::move(*parsed);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "kestova-board: %s\nTry 'kestova-board --help'.\n", e.what());
        return 1;
    }

    try {
        // Everything that can be refused is refused before the run: the files to write are
        // ready (a temporary file beside each, removed again by a stop signal) before it starts.
        host::clean_up_on_signals();
        // The whole file is in memory before any output is opened.
        auto bytes = host::read_file(o.file);
        struct stat input {};
        // The file's identity, against which each output is compared below, so that the boot file
        // is not overwritten through another name for it.
        if (::stat(o.file.c_str(), &input) != 0) throw std::runtime_error(o.file + ": " + std::strerror(errno));
        auto refuse_input = [&](const std::string& name) {
            throw std::runtime_error(name + ": is " + o.file + " itself, the file to boot; write to another file");
        };

        // The files to write: the dumps in their order, then the report's file if it has one.
        const bool json_to_stdout = o.json_file == "-";
        // Positions carry meaning: outputs[i] belongs to dumps[i], and a JSON file, if there is
        // one, is last. A deque constructs its elements in place and does not move them as it
        // grows, unlike a vector.
        std::deque<host::OutputFile> outputs;
        for (const Dump& d : o.dumps) outputs.emplace_back(d.file);
        if (o.json_file && !json_to_stdout) outputs.emplace_back(*o.json_file);
        // Counts the writers to stdout, starting at 1 if the JSON goes there, since that has no
        // entry in `outputs`. One --json - together with one dump to "-" makes 2 and is refused,
        // as the two would run into each other.
        size_t to_stdout = json_to_stdout;
        for (const host::OutputFile& out : outputs) {
            if (out.is_same_file(input)) refuse_input(out.name());
            to_stdout += out.is_stdout();
        }
        if (to_stdout > 1) throw std::runtime_error("only one of --json and --dump can write to stdout");
        std::optional<ConsoleFile> console;
        if (o.console_file) {
            // Opening comes before the comparison, which is harmless here because ConsoleFile does
            // not empty the file until start().
            console.emplace(*o.console_file);
            if (console->is_same_file(input)) refuse_input(*o.console_file);
        }
        // Opened only after every name has passed its checks. If one fails, the exception also
        // destroys `console`, which removes a console file made above.
        for (host::OutputFile& out : outputs) out.open();
        // A console file comes first; without one, UART bytes go to stdout unless JSON or a dump
        // needs it, and then the null pointer leaves them without a destination.
        o.config.console = console ? console->file() : to_stdout ? nullptr : stdout;
        board::Board board(o.config);
        // The loaders' messages do not get the file's name until here, where it is put in front.
        try {
            if (o.load_address) board.load_raw(bytes, *o.load_address);
            else board.load_elf(bytes);
        } catch (const std::exception& e) {
            throw std::runtime_error(o.file + ": " + e.what());
        }

        // Left until loading has succeeded, so a boot file that is refused does not cost the user
        // the previous console output.
        if (console) console->start();
        auto t0 = std::chrono::steady_clock::now();
        board::Result r = board.run();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // stdout is buffered, so without this the report on stderr could appear ahead of the last
        // UART bytes.
        std::fflush(stdout);
        report(r, seconds, o);

        // Closing comes before the JSON and dumps are committed: if console output was lost, here
        // or during the run, the exception skips those files and the status is 1. The report on
        // stderr has been printed by then.
        if (console) console->close();
        if (r.console_error)
            throw std::runtime_error((o.console_file ? *o.console_file : "stdout") + ": " +
                                     std::strerror(r.console_error));
        if (o.json_file) {
            const std::string text = board::Board::to_json(r, o.json_events);
            if (!json_to_stdout) {
                // back() is the JSON file because it was added after the dumps. For stdout, fflush
                // is checked as well as fwrite, since fwrite may only have filled the buffer.
                outputs.back().commit(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
            } else if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
                throw std::runtime_error(std::string("stdout: ") + std::strerror(errno));
            }
        }
        // Reads RAM as the run left it, so the board must still exist here. The ranges were
        // checked in parse against the same RAM size.
        for (size_t i = 0; i < o.dumps.size(); ++i)
            outputs[i].commit(board.read(o.dumps[i].address, o.dumps[i].length));
        // With --follow-kernel, a halt after the kernel entry is the expected end and gives 0. A
        // halt before the entry falls through to its usual status, 2.
        if (o.config.follow_kernel && r.entry_state && r.end == board::End::Halt) return 0;
        return board::exit_code(r.end);
    } catch (const std::exception& e) {
        // Also reached by failures after the run, such as a file that cannot be written, so status
        // 1 does not mean that the guest never ran.
        std::fprintf(stderr, "kestova-board: %s\n", e.what());
        return 1;
    }
}
