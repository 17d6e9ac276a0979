// The JSON report of a run, as `kestova-board --json` writes it.
#include <cstdio>
#include <string>
#include <string_view>

#include "emulator/board.h"

namespace board {

namespace {

// Turns a finished Result into JSON text by appending to one string. json_result writes the
// members in a fixed order, passes free text through json_string for quoting, and calls itself for
// the kernel-entry state, which it nests as the last member. Separators are written by hand along
// with the members, so a new or moved member must bring its own comma and newline. to_json starts
// the recursion without indentation and ends the text with a newline.
void json_string(std::string& out, std::string_view s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    out += '"';
}

const char* kind_name(Event::Kind k) {
    switch (k) {
    case Event::Kind::Cache: return "cache";
    case Event::Kind::Sync: return "sync";
    case Event::Kind::CountWrite: return "count-write";
    case Event::Kind::CompareWrite: return "compare-write";
    }
    return "?";
}

// `indent` is that of the line holding the opening brace, which the caller has already begun. No
// newline follows the closing brace, so a nested object and the outermost one can each be followed
// by what they need.
void json_result(std::string& out, const Result& r, bool event_list, const std::string& indent) {
    const std::string in = indent + "  ";
    auto field = [&](const char* name) { out += in; json_string(out, name); out += ": "; };
    auto number = [&](const char* name, uint64_t v, bool last = false) {
        field(name);
        out += std::to_string(v);
        out += last ? "\n" : ",\n";
    };
    out += "{\n";
    field("end"); json_string(out, end_name(r.end)); out += ",\n";
    number("exit_code", uint64_t(exit_code(r.end)));
    // The key is written either way, with null for a pc that could not be told, so readers need
    // not test for its presence.
    if (r.fault_pc_known) {
        number("pc", r.pc);
    } else {
        field("pc");
        out += "null,\n";
    }
    number("instructions", r.instructions);
    field("registers");
    out += "{";
    // Registers are plain decimal, as JSON has no hexadecimal numbers: 0x80060000 appears as
    // 2147876864.
    for (unsigned i = 0; i < 4; ++i) out += "\"a" + std::to_string(i) + "\": " + std::to_string(r.a[i]) + ", ";
    for (unsigned i = 0; i < 8; ++i) out += "\"s" + std::to_string(i) + "\": " + std::to_string(r.s[i]) + ", ";
    out += "\"sp\": " + std::to_string(r.sp) + ", \"ra\": " + std::to_string(r.ra) +
           ", \"gp\": " + std::to_string(r.gp) + ", \"fp\": " + std::to_string(r.fp) + "},\n";
    field("cp0");
    out += "{\"status\": " + std::to_string(r.cp0.status) + ", \"cause\": " + std::to_string(r.cp0.cause) +
           ", \"config\": " + std::to_string(r.cp0.config) + ", \"watch_lo\": " + std::to_string(r.cp0.watch_lo) +
           ", \"watch_hi\": " + std::to_string(r.cp0.watch_hi) + ", \"count\": " + std::to_string(r.cp0.count) +
           ", \"compare\": " + std::to_string(r.cp0.compare) + "},\n";
    field("console"); json_string(out, r.console); out += ",\n";
    field("uart");
    out += "{\"status_reads\": " + std::to_string(r.uart.status_reads) + ", \"stores\": " +
           std::to_string(r.uart.stores) + ", \"bad_accesses\": " + std::to_string(r.uart.bad_accesses);
    if (event_list) { out += ", \"trace\": "; json_string(out, r.uart.trace); }
    out += "},\n";

    // Counted from the event list itself, so the totals appear even when the list is left out. The
    // output below takes counts[0] to counts[3] as cache, sync, count write and compare write, so
    // the enumerators must keep that order.
    uint64_t counts[4] = {};
    uint64_t ops[32] = {};
    for (const auto& e : r.events) {
        ++counts[size_t(e.kind)];
        if (e.kind == Event::Kind::Cache) ++ops[e.cache_op & 31];
    }
    field("events");
    out += "{\"cache\": " + std::to_string(counts[0]) + ", \"sync\": " + std::to_string(counts[1]) +
           ", \"count_write\": " + std::to_string(counts[2]) + ", \"compare_write\": " + std::to_string(counts[3]) +
           ", \"cache_ops\": {";
    // Only operations that occurred are listed, so the first one written need not be number 0, and
    // `first` decides about the comma. Operation 21 gets the key "0x15".
    bool first = true;
    for (unsigned op = 0; op < 32; ++op) {
        if (!ops[op]) continue;
        char name[8];
        std::snprintf(name, sizeof name, "0x%02x", op);
        out += (first ? "\"" : ", \"") + std::string(name) + "\": " + std::to_string(ops[op]);
        first = false;
    }
    out += "}";
    // "instruction" is the number of instructions executed before the event. An empty list closes
    // on the same line, as [].
    if (event_list) {
        out += ",\n" + in + "  \"list\": [";
        for (size_t i = 0; i < r.events.size(); ++i) {
            const Event& e = r.events[i];
            out += i ? ",\n" : "\n";
            out += in + "    {\"kind\": \"" + std::string(kind_name(e.kind)) + "\"";
            if (e.kind == Event::Kind::Cache) out += ", \"op\": " + std::to_string(e.cache_op) + ", \"address\": " + std::to_string(e.value);
            if (e.kind == Event::Kind::CountWrite || e.kind == Event::Kind::CompareWrite)
                out += ", \"value\": " + std::to_string(e.value);
            out += ", \"instruction\": " + std::to_string(e.instruction) + "}";
        }
        out += r.events.empty() ? "]" : "\n" + in + "  ]";
    }
    out += "},\n";
    field("profile");
    out += "[";
    for (size_t i = 0; i < r.profile.size(); ++i) out += (i ? ", " : "") + std::to_string(r.profile[i]);
    out += "],\n";
    // Written without a comma, because this may be the last member; the comma comes below only if
    // an entry state follows.
    field("fault"); json_string(out, r.fault);
    if (r.entry_state) {
        out += ",\n";
        field("kernel_entry");
        json_result(out, *r.entry_state, event_list, in);
    }
    out += "\n" + indent + "}";
}

}  // namespace

std::string Board::to_json(const Result& result, bool event_list) {
    std::string out;
    json_result(out, result, event_list, "");
    out += "\n";
    return out;
}

}  // namespace board
