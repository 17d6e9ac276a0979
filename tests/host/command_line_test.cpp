// The shared command-line reader: values inline and apart, help and version ending the reading,
// operands, and every message a bad command line gets.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "host/command_line.h"

namespace {

using Kind = host::CommandLineItem::Kind;

const host::OptionSpec options[] = {{"--ram", true}, {"--json", true}, {"--follow-kernel", false}};

// The items as text, one per item: "option --ram=64", "operand a.elf", "help -h", "version".
std::string read(std::vector<const char*> args, std::string_view operand) {
    args.insert(args.begin(), "tool");
    std::string out;
    try {
        for (const auto& item : host::read_command_line(int(args.size()), args.data(), options, operand)) {
            if (!out.empty()) out += "; ";
            switch (item.kind) {
            case Kind::Option: out += "option " + item.name + "=" + item.value; break;
            case Kind::Operand: out += "operand " + item.value; break;
            case Kind::Help: out += "help " + item.name; break;
            case Kind::Version: out += "version"; break;
            }
        }
    } catch (const host::CommandLineError& e) {
        return std::string("error: ") + e.what();
    }
    return out;
}

struct Case {
    const char* what;
    std::vector<const char*> args;
    const char* operand;  // the tool's operand name, "" for none
    const char* items;    // as read() writes them
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class CommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLine, ReadsTheItemsOrSaysWhatIsWrong) {
    const Case& c = GetParam();
    EXPECT_EQ(read(c.args, c.operand), c.items);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        Case{"nothing", {}, "FILE", ""},
        Case{"value apart", {"--ram", "64"}, "FILE", "option --ram=64"},
        Case{"value after =", {"--ram=64"}, "FILE", "option --ram=64"},
        Case{"empty value after =", {"--ram="}, "FILE", "option --ram="},
        Case{"value holding =", {"--json=a=b"}, "FILE", "option --json=a=b"},
        Case{"the next argument is the value whatever it is", {"--json", "--ram"}, "FILE", "option --json=--ram"},
        Case{"a flag", {"--follow-kernel"}, "FILE", "option --follow-kernel="},
        Case{"in order", {"--ram", "8", "a.elf", "--ram=16"}, "FILE", "option --ram=8; operand a.elf; option --ram=16"},
        Case{"a lone dash is an operand", {"-"}, "FILE", "operand -"},
        Case{"-h ends the reading", {"--ram", "8", "-h", "--bogus"}, "FILE", "option --ram=8; help -h"},
        Case{"--help ends the reading", {"--help", "a.elf", "b.elf"}, "FILE", "help --help"},
        Case{"--version ends the reading", {"--version", "--ram"}, "FILE", "version"},
        Case{"an error before --help stands", {"--bogus", "--help"}, "FILE", "error: unknown option '--bogus'"},
        Case{"unknown option", {"--fast"}, "FILE", "error: unknown option '--fast'"},
        Case{"unknown option with a value", {"--fast=1"}, "FILE", "error: unknown option '--fast=1'"},
        Case{"unknown short option", {"-x"}, "FILE", "error: unknown option '-x'"},
        Case{"--help with a value is unknown", {"--help=x"}, "FILE", "error: unknown option '--help=x'"},
        Case{"a missing value", {"a.elf", "--ram"}, "FILE", "error: option '--ram' needs a value"},
        Case{"a value for a flag", {"--follow-kernel=yes"}, "FILE", "error: option '--follow-kernel' takes no value"},
        Case{"a stray second operand", {"a.elf", "--ram", "8", "b.elf"}, "FILE",
             "error: a second FILE 'b.elf': only one may be given"},
        Case{"an operand where the tool takes none", {"--ram", "8", "a.elf"}, "", "error: unexpected argument 'a.elf'"}),
    [](const auto& info) {
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

}  // namespace
