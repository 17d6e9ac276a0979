/*
 * Turns argv into a list of items in one pass from left to right, checking each argument against
 * the caller's option table. The first bad argument throws, and no items are returned. Repeated
 * options are all kept in order, so the caller decides what a repeat means.
 */
#include "host/command_line.h"

#include <algorithm>

namespace host {

namespace {

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

}  // namespace

std::vector<CommandLineItem> read_command_line(int argc, const char* const* argv,
                                               std::span<const OptionSpec> options,
                                               std::string_view operand) {
    using Kind = CommandLineItem::Kind;
    std::vector<CommandLineItem> items;
    bool have_operand = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            // What follows is not read, so a mistake after --help goes unreported, while one
            // before it has already thrown.
            items.push_back({Kind::Help, std::string(arg), {}});
            break;
        }
        if (arg == "--version") {
            items.push_back({Kind::Version, std::string(arg), {}});
            break;
        }
        // An empty argument counts as an operand too, while "-5" or a bare "--" is looked up as an
        // option.
        const bool is_operand = !arg.starts_with('-') || arg == "-";
        if (is_operand && operand.empty()) throw CommandLineError("unexpected argument " + quoted(arg));
        if (is_operand) {
            if (have_operand) throw CommandLineError("a second " + std::string(operand) + " " + quoted(arg) +
                                                     ": only one may be given");
            have_operand = true;
            items.push_back({Kind::Operand, {}, std::string(arg)});
            continue;
        }

        std::string_view name = arg;
        std::string_view value;
        const size_t eq = arg.find('=');
        // Only names with two dashes are split: "--ram=64" gives "--ram" and "64", "--ram=" gives
        // an empty value that still counts as given, and "-r=1" is looked up whole.
        const bool inline_value = arg.starts_with("--") && eq != std::string_view::npos;
        if (inline_value) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const auto spec = std::find_if(options.begin(), options.end(),
                                       [&](const OptionSpec& o) { return o.name == name; });
        if (spec == options.end()) throw CommandLineError("unknown option " + quoted(arg));
        if (!spec->takes_value && inline_value)
            throw CommandLineError("option " + quoted(name) + " takes no value");
        if (spec->takes_value && !inline_value) {
            if (i + 1 >= argc) throw CommandLineError("option " + quoted(name) + " needs a value");
            // Taken unseen and skipped by the loop: in "--ram --help", "--help" is the value.
            value = argv[++i];
        }
        items.push_back({Kind::Option, std::string(name), std::string(value)});
    }
    return items;
}

}  // namespace host
