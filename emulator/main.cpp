// kestova-board: boots a boot file (or a raw image) in the board emulator and reports how the
// run ended. A thin command line over board::Board.
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulator/board.h"
#include "host/bytes.h"

namespace {

const char usage[] =
    "usage: kestova-board [options] FILE\n"
    "\n"
    "Boots FILE on the emulated AR7XXX/AR9XXX board: a boot file (ELF: each PT_LOAD at its\n"
    "address, entered at e_entry) or, with --load-address, a raw image entered at its first byte.\n"
    "The firmware leaves coprocessor 0 dirty (IE, EXL, ERL, KSU set, CU0 clear, Config K0 = 2,\n"
    "watch pair and Cause non-zero) and jumps to the entry with a0..a3 set. UART bytes go to\n"
    "stdout; a short report goes to stderr.\n"
    "\n"
    "options:\n"
    "  --load-address ADDR   load FILE as a raw image at ADDR (kseg0) and enter it there\n"
    "  --ram MIB             RAM in MiB from physical 0 (default 32, at most 384)\n"
    "  --args A0,A1,A2,A3    the argument registers (default: 2, argv and envp in the\n"
    "                        firmware's ROM at 0xbfc01000 and 0xbfc01080, 0)\n"
    "  --uart-busy N         after each store the holding register reads full for N status\n"
    "                        reads (default 0: always ready)\n"
    "  --console FILE        write the UART bytes to FILE instead of stdout\n"
    "  --max-instructions N  end the run after exactly N instructions (default 10000000000;\n"
    "                        one fewer when the last would be a branch, run with its delay slot)\n"
    "  --stop-at ADDR        end the run when execution reaches ADDR\n"
    "  --follow-kernel       after the kernel entry, keep running the kernel\n"
    "  --profile BEGIN:END   count the instructions of blocks starting in [BEGIN, END);\n"
    "                        may be given more than once\n"
    "  --json FILE           write the report as JSON to FILE (events as counts)\n"
    "  --json-events         with --json: also every event (cache op and address, SYNC,\n"
    "                        Count/Compare writes, each with its instruction count) and the\n"
    "                        UART access trace\n"
    "  --help                show this text\n"
    "Numbers may be decimal or 0x-prefixed hexadecimal.\n"
    "\n"
    "exit status:\n"
    "  0  kernel-entry: execution reached 0x80060000 after the loader ran; with\n"
    "     --follow-kernel: the kernel was entered and its run ended in a halt\n"
    "  1  the command line or FILE is unusable\n"
    "  2  halt: an endless loop that sends nothing more\n"
    "  3  fault: an exception or an access outside RAM, the UART and the ROM\n"
    "  4  instruction-limit: --max-instructions reached\n"
    "  5  stop-address: --stop-at reached\n"
    "With --follow-kernel, an end other than a halt after the kernel entry gives its own status.\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

uint64_t parse_number(const std::string& text, const char* what, uint64_t max) {
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || text[0] == '-' || *end != '\0' || errno == ERANGE || v > max)
        throw UsageError(std::string(what) + ": not a number up to " + std::to_string(max) + ": '" + text + "'");
    return v;
}

uint32_t parse_address(const std::string& text, const char* what) {
    return uint32_t(parse_number(text, what, 0xFFFFFFFFu));
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        size_t at = text.find(sep, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) break;
        from = at + 1;
    }
    return parts;
}

struct Options {
    board::Config config;
    std::string file;
    std::optional<uint32_t> load_address;
    std::string console_file;
    std::string json_file;
    bool json_events = false;
};

Options parse(int argc, char** argv) {
    Options o;
    auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc) throw UsageError(std::string(argv[i]) + " needs a value");
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help") {
            std::fputs(usage, stdout);
            std::exit(0);
        } else if (a == "--load-address") {
            o.load_address = parse_address(value(i), "--load-address");
        } else if (a == "--ram") {
            o.config.ram_mib = uint32_t(parse_number(value(i), "--ram", 384));
            if (o.config.ram_mib == 0) throw UsageError("--ram: at least 1 MiB");
        } else if (a == "--args") {
            auto parts = split(value(i), ',');
            if (parts.size() != 4) throw UsageError("--args: four values A0,A1,A2,A3");
            for (size_t k = 0; k < 4; ++k) o.config.args[k] = parse_address(parts[k], "--args");
        } else if (a == "--uart-busy") {
            o.config.uart_busy_reads = uint32_t(parse_number(value(i), "--uart-busy", 0xFFFFFFFFu));
        } else if (a == "--console") {
            o.console_file = value(i);
        } else if (a == "--max-instructions") {
            o.config.max_instructions = parse_number(value(i), "--max-instructions", UINT64_MAX);
        } else if (a == "--stop-at") {
            o.config.stop_at = parse_address(value(i), "--stop-at");
        } else if (a == "--follow-kernel") {
            o.config.follow_kernel = true;
        } else if (a == "--profile") {
            auto parts = split(value(i), ':');
            if (parts.size() != 2) throw UsageError("--profile: BEGIN:END");
            o.config.profile_ranges.emplace_back(parse_address(parts[0], "--profile"),
                                                 parse_address(parts[1], "--profile"));
        } else if (a == "--json") {
            o.json_file = value(i);
        } else if (a == "--json-events") {
            o.json_events = true;
        } else if (a.size() > 1 && a[0] == '-') {
            throw UsageError("unknown option " + a + " (see --help)");
        } else if (o.file.empty()) {
            o.file = a;
        } else {
            throw UsageError("more than one FILE: " + o.file + ", " + a);
        }
    }
    if (o.file.empty()) throw UsageError("no FILE given (see --help)");
    if (o.json_events && o.json_file.empty()) throw UsageError("--json-events needs --json FILE");
    return o;
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

void report_state(const board::Result& r) {
    std::fprintf(stderr, "  a0..a3 %s %s %s %s, sp %s, ra %s, gp %s, fp %s\n", hex(r.a[0]).c_str(),
                 hex(r.a[1]).c_str(), hex(r.a[2]).c_str(), hex(r.a[3]).c_str(), hex(r.sp).c_str(),
                 hex(r.ra).c_str(), hex(r.gp).c_str(), hex(r.fp).c_str());
    std::fprintf(stderr, "  cp0 status %s, cause %s, config %s, watch %s/%s, count %u, compare %u\n",
                 hex(r.cp0.status).c_str(), hex(r.cp0.cause).c_str(), hex(r.cp0.config).c_str(),
                 hex(r.cp0.watch_lo).c_str(), hex(r.cp0.watch_hi).c_str(), r.cp0.count, r.cp0.compare);
}

void report(const board::Result& r, double seconds) {
    if (r.entry_state) {
        std::fprintf(stderr, "kestova-board: kernel entered at %s after %llu instructions\n",
                     hex(r.entry_state->pc).c_str(), (unsigned long long)r.entry_state->instructions);
        report_state(*r.entry_state);
    }
    std::fprintf(stderr, "kestova-board: %s at %s after %llu instructions (%.2f s, %.0f million/s)\n",
                 board::end_name(r.end), hex(r.pc).c_str(), (unsigned long long)r.instructions, seconds,
                 seconds > 0 ? double(r.instructions) / seconds / 1e6 : 0.0);
    if (r.end == board::End::Fault) std::fprintf(stderr, "  fault: %s\n", r.fault.c_str());
    if (!r.entry_state) report_state(r);
    std::fprintf(stderr, "  uart %llu stores, %llu status reads, %llu bad accesses\n",
                 (unsigned long long)r.uart.stores, (unsigned long long)r.uart.status_reads,
                 (unsigned long long)r.uart.bad_accesses);
    uint64_t cache = 0, sync = 0, count = 0, compare = 0;
    for (const auto& e : r.events) {
        switch (e.kind) {
        case board::Event::Kind::Cache: ++cache; break;
        case board::Event::Kind::Sync: ++sync; break;
        case board::Event::Kind::CountWrite: ++count; break;
        case board::Event::Kind::CompareWrite: ++compare; break;
        }
    }
    std::fprintf(stderr, "  events %llu cache ops, %llu sync, %llu count writes, %llu compare writes\n",
                 (unsigned long long)cache, (unsigned long long)sync, (unsigned long long)count,
                 (unsigned long long)compare);
    for (size_t i = 0; i < r.profile.size(); ++i)
        std::fprintf(stderr, "  profile %zu: %llu instructions\n", i, (unsigned long long)r.profile[i]);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        o = parse(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "kestova-board: %s\n", e.what());
        return 1;
    }

    std::FILE* console = stdout;
    bool running = false;
    try {
        auto bytes = host::read_file(o.file);
        if (!o.console_file.empty()) {
            console = std::fopen(o.console_file.c_str(), "wb");
            if (!console) throw std::runtime_error(o.console_file + ": " + std::strerror(errno));
        }
        o.config.console = console;
        board::Board board(o.config);
        try {
            if (o.load_address) board.load_raw(bytes, *o.load_address);
            else board.load_elf(bytes);
        } catch (const std::exception& e) {
            throw std::runtime_error(o.file + ": " + e.what());
        }

        running = true;
        auto t0 = std::chrono::steady_clock::now();
        board::Result r = board.run();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::fflush(console);
        if (console != stdout && std::fclose(console) != 0)
            throw std::runtime_error(o.console_file + ": " + std::strerror(errno));
        console = stdout;

        report(r, seconds);
        if (!o.json_file.empty()) {
            std::string json = board::Board::to_json(r, o.json_events);
            host::write_file_atomic(o.json_file, std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
        }
        if (o.config.follow_kernel && r.entry_state && r.end == board::End::Halt) return 0;
        return board::exit_code(r.end);
    } catch (const std::exception& e) {
        if (console != stdout) {
            std::fclose(console);
            if (!running) std::remove(o.console_file.c_str());  // nothing was sent yet
        }
        std::fprintf(stderr, "kestova-board: %s\n", e.what());
        return 1;
    }
}
