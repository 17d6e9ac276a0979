// Reading a host tool's command line the way all of ours read it: "--name VALUE" or
// "--name=VALUE", "-h"/"--help" and "--version", and operands for what is not an option.
//
//   const host::OptionSpec options[] = {{"--ram", true}, {"--follow-kernel", false}};
//   for (const host::CommandLineItem& item : host::read_command_line(argc, argv, options, "FILE"))
//       ...  // item.kind, item.name ("--ram"), item.value ("64")
#pragma once

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// A command line that can't be used. what() is the message without the tool's name, such as
// "unknown option '--fast'" or "option '--ram' needs a value".
class CommandLineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct OptionSpec {
    std::string_view name;  // "--ram"
    bool takes_value;
};

struct CommandLineItem {
    enum class Kind { Option, Operand, Help, Version };
    Kind kind;
    std::string name;   // Option: its name as given, without "=VALUE"
    std::string value;  // Option: its value ("" for one without); Operand: the argument itself
};

// Reads argv[1] to argv[argc - 1] in order into items. "-h" or "--help", and "--version", end the
// reading: such an item is the last one. An option's value is what follows its '=', else the next
// argument, whatever it is. An operand is an argument that does not begin with '-', or "-" itself.
// `operand` is the name of the tool's one operand ("FILE"): a second one is refused; a tool that
// takes none passes "", and an operand is then an unexpected argument. Throws
// CommandLineError for an unknown option, a missing value, a value given to an option that takes
// none, and a refused operand.
std::vector<CommandLineItem> read_command_line(int argc, const char* const* argv,
                                               std::span<const OptionSpec> options,
                                               std::string_view operand = {});

}  // namespace host
