// kestova-board as a command: its exit status for each end, its one-line errors, its report
// and its JSON.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "host/bytes.h"
#include "host/elf32.h"
#include "host/process.h"

namespace {

// A test name from a case's description.
std::string test_name(std::string what) {
    // The same naming rule as for the board's own tests: "not an ELF file" becomes
    // not_an_ELF_file.
    for (char& c : what)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return what;
}

std::string program(const std::string& file) { return std::string(KESTOVA_TEST_PROGRAMS) + "/" + file; }

// Takes the arguments by value so that the tool's path can be put in front of them as the program
// to run.
host::ProcessResult board_tool(std::vector<std::string> args) {
    args.insert(args.begin(), KESTOVA_BOARD_TOOL);
    return host::run_process(args);
}

// Gives a symbol's address in the form the command line accepts. The text is ten characters and a
// terminating zero, which fits the buffer.
std::string hex_symbol(const std::string& elf, const std::string& name) {
    auto bytes = host::read_file(program(elf));
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", *host::parse_elf32(bytes).symbol(name));
    return buf;
}

struct ToolCase {
    const char* what;
    std::vector<std::string> args;
    int exit_code;
    std::string output;  // must appear in stdout + stderr
};

void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.what; }

class Tool : public ::testing::TestWithParam<ToolCase> {};

// Each end has its own status: 0 for a kernel entry, 2 halt, 3 fault, 4 instruction limit, 5 stop
// address, with 1 for unusable arguments or files. A kernel that halts after its entry still gives
// 0, because the entry was reached.
TEST_P(Tool, ExitsWithTheStatusOfItsEnd) {
    const ToolCase& c = GetParam();
    const auto r = board_tool(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output();
    // A substring is enough, so a case can pin the telling part of a report without fixing all of
    // it.
    EXPECT_NE(r.output().find(c.output), std::string::npos) << r.output();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, Tool,
    ::testing::Values(
        ToolCase{"kernel entry", {program("kernel.elf")}, 0, "kernel-entry at 0x80060000 after 40 instructions"},
        ToolCase{"kernel halts after the entry", {"--follow-kernel", program("kernel.elf")}, 0,
                 "kernel entered at 0x80060000"},
        ToolCase{"halt", {"--load-address", "0x80100000", program("uart.bin")}, 2, "Hi\nkestova-board: halt"},
        ToolCase{"fault", {"--args", "1,0,0,0", program("faults.elf")}, 3, "fault: break (exception 18)"},
        ToolCase{"limit", {"--max-instructions", "100", program("loop.elf")}, 4, "instruction-limit"},
        ToolCase{"stop address", {"--stop-at", "0x80100000", program("loop.elf")}, 5, "stop-address at 0x80100000"},
        ToolCase{"help", {"--help"}, 0, "exit status:\n  0  kernel-entry"},
        ToolCase{"missing file", {"/nonexistent/boot.elf"}, 1,
                 "kestova-board: /nonexistent/boot.elf: No such file or directory\n"},
        ToolCase{"not an ELF file", {program("loop.bin")}, 1, "loop.bin: not a valid ELF32 big-endian file"},
        ToolCase{"unknown option", {"--fast", program("loop.elf")}, 1, "kestova-board: unknown option --fast"},
        ToolCase{"bad number", {"--ram", "lots", program("loop.elf")}, 1, "kestova-board: --ram: not a number"},
        ToolCase{"image beyond RAM", {"--load-address", "0x81fffffc", program("loop.bin")}, 1,
                 "do not fit in RAM"}),
    [](const auto& info) { return test_name(info.param.what); });

TEST(Tool, WritesTheConsoleAndTheJsonReport) {
    host::TempDir dir("board-tool");
    const std::string json = (dir.path() / "report.json").string();
    const std::string console = (dir.path() / "console.txt").string();
    // The stop address lies before the kernel entry, so although the kernel is to be followed, the
    // status is 5 and the console holds just the loader's "L".
    const auto r = board_tool({"--follow-kernel", "--console", console, "--json", json, "--json-events",
                               "--stop-at", hex_symbol("kernel.elf", "jump"), program("kernel.elf")});
    EXPECT_EQ(r.exit_code, 5) << r.output();
    auto bytes = host::read_file(console);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "L");
    bytes = host::read_file(json);
    const std::string text(bytes.begin(), bytes.end());
    // The parts are matched as text, so a change in the JSON's spacing, or in the order of a0 and
    // a1, fails here even if the values are right. The empty list is the event list that
    // --json-events asks for; this program records none.
    for (const char* part : {"\"end\": \"stop-address\"", "\"exit_code\": 5", "\"instructions\": 38",
                             "\"a0\": 11, \"a1\": 22", "\"console\": \"L\"", "\"trace\": \"w\"", "\"list\": []",
                             "\"stores\": 1"})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;
}

TEST(Tool, LeavesNoConsoleFileWhenTheBootFileIsUnusable) {
    host::TempDir dir("board-tool");
    const auto console = dir.path() / "console.txt";
    // Without --load-address the file is read as an ELF, which loop.bin is not.
    const auto r = board_tool({"--console", console.string(), program("loop.bin")});
    EXPECT_EQ(r.exit_code, 1);
    // This holds as long as the console file is created after the boot file has been accepted;
    // opening it earlier would leave an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(console));
}

}  // namespace
