// kestova-board as a command: its exit status for each end, its one-line errors, its report,
// its JSON and its dumps of RAM.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <ostream>
#include <string>
#include <vector>

#include "host/bytes.h"
#include "host/elf32.h"
#include "host/process.h"
#include "image_support.h"

namespace {

// A test name from a case's description.
std::string test_name(std::string what) {
    // The string came in by value, so it is edited in place and the caller's text stays as it was.
    // GoogleTest wants letters, digits and underscores in a parameterized name, and no duplicates
    // in a suite, so two descriptions must not differ in punctuation alone: "values after '='"
    // becomes values_after____. The cast matters because isalnum is undefined for a negative char.
    for (char& c : what)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return what;
}

std::string program(const std::string& file) { return std::string(KESTOVA_TEST_PROGRAMS) + "/" + file; }

// Runs the tool as a child process. The arguments are a copy, so putting the tool's path in front
// as the program to run doesn't touch the vector a test passes in, such as the one in a ToolCase.
host::ProcessResult board_tool(std::vector<std::string> args) {
    args.insert(args.begin(), KESTOVA_BOARD_TOOL);
    return host::run_process(args);
}

// Gives a symbol's address in the form the tool's address options take, so a test need not fix an
// address that moves when the program is rebuilt. The name must be one the ELF defines, because
// the lookup's result is dereferenced directly. "0x", eight digits and the terminator take 11 of
// the 16 bytes.
std::string hex_symbol(const std::string& elf, const std::string& name) {
    auto bytes = host::read_file(program(elf));
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", *host::parse_elf32(bytes).symbol(name));
    return buf;
}

// One command line and what it must lead to. The texts are searched for as substrings, so a case
// can pin a whole line by including its "\n" or leave out details that don't matter to it.
struct ToolCase {
    const char* what;
    std::vector<std::string> args;
    int exit_code;
    std::string output;  // must appear in stdout + stderr
    std::string absent = {};  // must not appear, when given
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ToolCase. Without it a failure would show the case as raw bytes.
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.what; }

class Tool : public ::testing::TestWithParam<ToolCase> {};

TEST_P(Tool, ExitsWithTheStatusOfItsEnd) {
    const ToolCase& c = GetParam();
    const auto r = board_tool(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output();
    EXPECT_NE(r.output().find(c.output), std::string::npos) << r.output();
    // The guard is needed because find of an empty string gives 0, not npos: without it each case
    // that sets no absent text would fail.
    if (!c.absent.empty()) {
        EXPECT_EQ(r.output().find(c.absent), std::string::npos) << r.output();
    }
}

// Cases that must be refused before the run pass this as their absent text. kernel.elf would run
// to its entry and report this line, so its absence shows that the error came first and no
// instructions were spent on a run whose results couldn't be written.
const std::string not_run = "kestova-board: kernel-entry";  // what a run of kernel.elf reports

// Exit status: 0 kernel entry, help or version, 1 error, 2 halt, 3 fault, 4 instruction limit, 5
// stop address. A branch and its delay slot are never parted: with a limit of 2, loop.elf ends
// after 1, as its second instruction is a branch whose slot would be the third. "0100" and "0x64"
// both mean 100; read as octal, the first would be 64. With 32 MiB, RAM in kseg0 ends at
// 0x81ffffff, so a dump of 32 bytes at 0x81fffff0 runs 16 bytes over. With 16 MiB, 0x81000000 is
// the first address outside.
INSTANTIATE_TEST_SUITE_P(
    Ends, Tool,
    ::testing::Values(
        ToolCase{"kernel entry", {program("kernel.elf")}, 0, "kernel-entry at 0x80060000 after 40 instructions"},
        ToolCase{"kernel halts after the entry", {"--follow-kernel", program("kernel.elf")}, 0,
                 "kernel entered at 0x80060000"},
        ToolCase{"halt", {"--load-address", "0x80100000", program("uart.bin")}, 2, "Hi\nkestova-board: halt"},
        ToolCase{"fault", {"--args", "1,0,0,0", program("faults.elf")}, 3, "fault: break (exception 18)"},
        ToolCase{"limit", {"--max-instructions", "100", program("loop.elf")}, 4,
                 "instruction-limit at 0x80100004 after 100 instructions (", "one short"},
        ToolCase{"limit names the option", {"--max-instructions", "100", program("loop.elf")}, 4,
                 "  limit: 100 instructions, as --max-instructions asked\n"},
        ToolCase{"limit one short of parting a branch from its delay slot",
                 {"--max-instructions", "2", program("loop.elf")}, 4,
                 "after 1 instructions (", },
        ToolCase{"a limit met exactly at the kernel entry ends there", {"--max-instructions", "40", program("kernel.elf")},
                 0, "kernel-entry at 0x80060000 after 40 instructions"},
        ToolCase{"a limit met exactly at the stop address ends there",
                 {"--max-instructions", "0", "--stop-at", "0x80100000", program("loop.elf")}, 5,
                 "stop-address at 0x80100000 after 0 instructions"},
        ToolCase{"counts grouped by thousands", {"--max-instructions", "12345", program("loop.elf")}, 4,
                 "after 12,345 instructions"},
        ToolCase{"stop address", {"--stop-at", "0x80100000", program("loop.elf")}, 5, "stop-address at 0x80100000"},
        ToolCase{"help", {"--help"}, 0, "Exit status:\n  0  kernel-entry"},
        ToolCase{"short help", {"-h"}, 0, "Usage: kestova-board [options] FILE\n"},
        ToolCase{"help ends the reading", {"--help", "--fast"}, 0, "Usage: kestova-board", "unknown option"},
        ToolCase{"version", {"--version"}, 0, "kestova-board " KESTOVA_VERSION "\n"},
        ToolCase{"values after '='", {"--ram=64", "--max-instructions=100", program("loop.elf")}, 4,
                 "after 100 instructions"},
        ToolCase{"a stray second file", {program("kernel.elf"), program("loop.elf")}, 1,
                 "kestova-board: a second FILE '" + program("loop.elf") + "': only one may be given\n"
                 "Try 'kestova-board --help'.\n"},
        ToolCase{"no file", {"--ram", "64"}, 1, "kestova-board: no FILE given\n"},
        ToolCase{"missing value", {program("loop.elf"), "--ram"}, 1, "kestova-board: option '--ram' needs a value\n"},
        ToolCase{"a value for a flag", {"--follow-kernel=yes", program("kernel.elf")}, 1,
                 "kestova-board: option '--follow-kernel' takes no value\n"},
        ToolCase{"missing file", {"/nonexistent/boot.elf"}, 1,
                 "kestova-board: /nonexistent/boot.elf: No such file or directory\n"},
        ToolCase{"not an ELF file", {program("loop.bin")}, 1, "loop.bin: not a valid ELF32 big-endian file"},
        ToolCase{"unknown option", {"--fast", program("loop.elf")}, 1,
                 "kestova-board: unknown option '--fast'\nTry 'kestova-board --help'.\n"},
        ToolCase{"bad number", {"--ram", "lots", program("loop.elf")}, 1, "kestova-board: --ram: not a number"},
        ToolCase{"a leading zero is decimal, not octal", {"--max-instructions", "0100", program("loop.elf")}, 4,
                 "after 100 instructions"},
        ToolCase{"hexadecimal after 0x", {"--max-instructions", "0x64", program("loop.elf")}, 4,
                 "after 100 instructions"},
        ToolCase{"image beyond RAM", {"--load-address", "0x81fffffc", program("loop.bin")}, 1,
                 "do not fit in RAM"},
        ToolCase{"load address not 4-byte aligned", {"--load-address", "0x80060001", program("loop.bin")}, 1,
                 "kestova-board: --load-address 0x80060001: must be 4-byte aligned\n"},
        ToolCase{"load address in kseg1 not 4-byte aligned", {"--load-address", "0xa0060002", program("loop.bin")}, 1,
                 "kestova-board: --load-address 0xa0060002: must be 4-byte aligned\n"},
        ToolCase{"load address in mapped kuseg", {"--load-address", "0x00060000", program("loop.bin")}, 1,
                 "kestova-board: --load-address 0x00060000: must lie in the board's 32 MiB of RAM through kseg0 "
                 "(0x80000000 to 0x81ffffff) or kseg1 (0xa0000000 to 0xa1ffffff)\n"},
        ToolCase{"load address beyond RAM", {"--ram", "16", "--load-address", "0x81000000", program("loop.bin")}, 1,
                 "--load-address 0x81000000: must lie in the board's 16 MiB of RAM through kseg0 "
                 "(0x80000000 to 0x80ffffff)"},
        ToolCase{"fault at an unknown pc", {"--json", "-", "--args", "8,1,2,3", program("faults.elf")}, 3,
                 "\"pc\": null,", "0x00000000"},
        ToolCase{"unwritable --json", {"--json", "/nonexistent/report.json", program("kernel.elf")}, 1,
                 "kestova-board: /nonexistent/report.json: No such file or directory\n", not_run},
        ToolCase{"--json naming a directory", {"--json", "/", program("kernel.elf")}, 1,
                 "kestova-board: /: Is a directory\n", not_run},
        ToolCase{"unwritable --console", {"--console", "/nonexistent/console.txt", program("kernel.elf")}, 1,
                 "kestova-board: /nonexistent/console.txt: No such file or directory\n", not_run},
        ToolCase{"unwritable --dump", {"--dump", "0x80060000,4,/nonexistent/ram.bin", program("kernel.elf")}, 1,
                 "kestova-board: /nonexistent/ram.bin: No such file or directory\n", not_run},
        ToolCase{"--dump beyond RAM", {"--dump", "0x81fffff0,32,/nonexistent/ram.bin", program("kernel.elf")}, 1,
                 "kestova-board: --dump 0x81fffff0,32: 32 bytes at 0x81fffff0 are not all in the board's 32 MiB of RAM\n",
                 not_run},
        ToolCase{"--dump without a file", {"--dump", "0x80060000,4", program("kernel.elf")}, 1,
                 "kestova-board: --dump: ADDRESS,LENGTH,FILE\n"},
        ToolCase{"--json and --dump both to stdout", {"--json", "-", "--dump", "0x80060000,4,-", program("kernel.elf")},
                 1, "kestova-board: only one of --json and --dump can write to stdout\n", not_run},
        ToolCase{"--dump to a path that leads to stdout, and --json -",
                 {"--json", "-", "--dump", "0x80060000,4,/proc/self/fd/1", program("kernel.elf")}, 1,
                 "kestova-board: only one of --json and --dump can write to stdout\n", not_run}),
    [](const auto& info) { return test_name(info.param.what); });

TEST(Tool, WritesTheConsoleAndTheJsonReport) {
    host::TempDir dir("board-tool");
    const std::string json = (dir.path() / "report.json").string();
    const std::string console = (dir.path() / "console.txt").string();
    // The stop address is reached after 38 instructions, two before the kernel entry that a full
    // run reaches after 40. The run therefore ends with status 5 and --follow-kernel has no kernel
    // instruction to run.
    const auto r = board_tool({"--follow-kernel", "--console", console, "--json", json, "--json-events",
                               "--stop-at", hex_symbol("kernel.elf", "jump"), program("kernel.elf")});
    EXPECT_EQ(r.exit_code, 5) << r.output();
    auto bytes = host::read_file(console);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "L");
    bytes = host::read_file(json);
    const std::string text(bytes.begin(), bytes.end());
    // Fragments are matched instead of the whole report, so fields can be added or reordered
    // without breaking this test. A fragment's own spacing and the order inside it still count, as
    // in the pair a0, a1.
    for (const char* part : {"\"end\": \"stop-address\"", "\"exit_code\": 5", "\"instructions\": 38",
                             "\"a0\": 11, \"a1\": 22", "\"console\": \"L\"", "\"trace\": \"w\"", "\"list\": []",
                             "\"stores\": 1"})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;
}

// loop.bin is no ELF file and no --load-address is given, so the tool refuses it. The console file
// must not be created before that check has passed.
TEST(Tool, LeavesNoConsoleFileWhenTheBootFileIsUnusable) {
    host::TempDir dir("board-tool");
    const auto console = dir.path() / "console.txt";
    const auto r = board_tool({"--console", console.string(), program("loop.bin")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(std::filesystem::exists(console));
}

// The companion to the test above: here the file exists already, and opening it for writing too
// early would truncate it. Comparing the whole content catches that as well as anything appended.
TEST(Tool, LeavesAnExistingConsoleFileAsItWasWhenTheBootFileIsUnusable) {
    host::TempDir dir("board-tool");
    const auto console = dir.path() / "console.txt";
    const std::string kept = "an earlier run\n";
    host::write_file_atomic(console, std::span(reinterpret_cast<const uint8_t*>(kept.data()), kept.size()));
    const auto r = board_tool({"--console", console.string(), program("loop.bin")});
    EXPECT_EQ(r.exit_code, 1) << r.output();
    const auto bytes = host::read_file(console);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), kept);
}

// /dev/full can be opened but fails each write with "No space left on device". The error thus
// comes from writing the console text, unlike the unwritable --console case in the table, which is
// refused on opening and never runs.
TEST(Tool, AConsoleThatCantTakeTheBytesFailsTheRun) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    const auto r = board_tool({"--console", "/dev/full", program("kernel.elf")});
    EXPECT_EQ(r.exit_code, 1) << r.output();
    // The run itself reached the kernel entry, which alone would give status 0. The report must
    // still say so, while the lost console text turns the status into 1.
    EXPECT_NE(r.err.find("kestova-board: kernel-entry at 0x80060000"), std::string::npos) << "the report still comes";
    EXPECT_NE(r.err.find("kestova-board: /dev/full: No space left on device\n"), std::string::npos) << r.err;
}

TEST(Tool, WritesTheJsonReportToStdoutAndTheConsoleOnlyToItsFile) {
    host::TempDir dir("board-tool");
    const std::string console = (dir.path() / "console.txt").string();
    // Both ways are tried because the console text must stay out of stdout even when no --console
    // gives it another place to go.
    for (bool with_console : {false, true}) {
        std::vector<std::string> args = {"--json", "-", program("kernel.elf")};
        // Inserted in front, so the option and its value stay together and the boot file stays
        // last.
        if (with_console) args.insert(args.begin(), {"--console", console});
        const auto r = board_tool(args);
        EXPECT_EQ(r.exit_code, 0) << r.output();
        // rfind with position 0 can match at the start only, which makes this a "starts with"
        // test. With the check of the last two characters it shows that nothing is printed before
        // or after the JSON.
        EXPECT_EQ(r.out.rfind("{\n  \"end\": \"kernel-entry\",\n", 0), 0u) << "stdout is the JSON alone:\n" << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n");
        EXPECT_NE(r.out.find("\"console\": \"L\","), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("kestova-board: kernel-entry at 0x80060000 after 40 instructions"), std::string::npos) << r.err;
        // The name is relative, so this looks in the test's own working directory, not in the
        // temporary one.
        EXPECT_FALSE(std::filesystem::exists("-")) << "no file named '-'";
        if (with_console) {
            const auto bytes = host::read_file(console);
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "L");
        }
    }
}

// The kernel as it lies unpacked at its entry, dumped by --dump and compared by cmp with the
// kernel given to kestova-image: the check the README shows.
TEST(Tool, DumpsTheUnpackedKernelAsTheKernelFileHoldsIt) {
    host::TempDir dir("board-tool");
    const std::string boot = (dir.path() / "boot.elf").string(), dump = (dir.path() / "kernel.dump").string();
    host::run_checked({KESTOVA_IMAGE_TOOL, "--kernel", KESTOVA_DEMO_KERNEL, "--output", boot});
    // The dump's length comes from the kernel file itself, so the test holds for a demo kernel of
    // another size.
    const auto size = std::filesystem::file_size(KESTOVA_DEMO_KERNEL);
    // Without --follow-kernel the run ends at the entry, before the kernel's first instruction, so
    // the dump shows the kernel as it was unpacked and not as it may have changed itself.
    const auto r = board_tool({"--console", "/dev/null", "--dump", "0x80060000," + std::to_string(size) + "," + dump, boot});
    EXPECT_EQ(r.exit_code, 0) << r.output();
    EXPECT_EQ(host::run_process({"cmp", KESTOVA_DEMO_KERNEL, dump}).exit_code, 0) << "cmp finds them different";
    // Checked apart from cmp, so that a dump of the wrong length is reported by its size.
    EXPECT_EQ(std::filesystem::file_size(dump), size);

    // One byte further, and the dump holds what lay behind the kernel, which cmp tells.
    const auto longer = board_tool({"--console", "/dev/null", "--dump", "0x80060000," + std::to_string(size + 1) + "," + dump, boot});
    // The longer dump is a valid request and the tool must succeed; only cmp objects, as one file
    // ends before the other. This proves that the comparison above would notice a wrong length.
    EXPECT_EQ(longer.exit_code, 0) << longer.output();
    EXPECT_NE(host::run_process({"cmp", KESTOVA_DEMO_KERNEL, dump}).exit_code, 0);
}

std::string text_of(const std::filesystem::path& file) {
    const auto bytes = host::read_file(file);
    return std::string(bytes.begin(), bytes.end());
}

// The report and the dumps are written as kestova-image writes its boot file: into a symlink's
// target, keeping an existing file's permission bits, and to stdout for '-'.
TEST(Tool, WritesItsFilesThroughLinksKeepingTheirMode) {
    host::TempDir dir("board-tool");
    const auto json = dir.path() / "report.json", dump = dir.path() / "ram.bin";
    for (const auto& file : {json, dump}) {
        // The targets must exist before the run, since it is an existing file's mode that has to
        // be kept. 0600 is narrower than the mode a new file usually gets, so a file created
        // afresh would show.
        host::write_file(file, {});
        ::chmod(file.c_str(), 0600);
        // The link holds the bare file name, which resolves against the link's own directory, so
        // it leads to the file beside it.
        std::filesystem::create_symlink(file.filename(), file.string() + ".link");
    }
    const auto r = board_tool({"--json", json.string() + ".link", "--dump", "0x80060000,8," + dump.string() + ".link",
                               program("kernel.elf")});
    EXPECT_EQ(r.exit_code, 0) << r.output();
    for (const auto& file : {json, dump}) {
        // is_symlink looks at the link itself: renaming a finished file over it would leave a
        // regular file here and the old target untouched. The mode, text and size below are read
        // from the target by its own name.
        EXPECT_TRUE(std::filesystem::is_symlink(file.string() + ".link")) << file;
        EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0600)) << file;
    }
    EXPECT_EQ(text_of(json).rfind("{\n  \"end\": \"kernel-entry\",\n", 0), 0u) << text_of(json);
    EXPECT_EQ(std::filesystem::file_size(dump), 8u);
}

// No file to write may be the boot file itself: it is refused before anything is written to it.
TEST(Tool, RefusesToWriteOverTheBootFile) {
    host::TempDir dir("board-tool");
    const auto boot = dir.path() / "kernel.elf";
    // A copy is booted, so a tool that did write over its boot file would not spoil the kernel.elf
    // the other tests share.
    std::filesystem::copy_file(program("kernel.elf"), boot);
    std::filesystem::create_symlink("kernel.elf", dir.path() / "link.elf");
    const auto original = host::read_file(boot);
    // The output is named through the link, so its path differs from the boot file's. Comparing
    // the two strings would not find the clash; the link has to be followed.
    const std::string link = (dir.path() / "link.elf").string();
    // The first element spells out its type because the loop deduces the list's type from it; the
    // bare braces after it give nothing to deduce from.
    for (const std::vector<std::string>& option :
         {std::vector<std::string>{"--console", link}, {"--json", link}, {"--dump", "0x80060000,4," + link}}) {
        SCOPED_TRACE(option[0]);
        std::vector<std::string> args = option;
        args.push_back(boot.string());
        const auto r = board_tool(args);
        EXPECT_EQ(r.exit_code, 1) << r.output();
        // The whole of stderr is compared, not a part, so a run report next to the error would
        // fail the test too. The message gives both names: the one passed to the option and the
        // one passed as the boot file.
        EXPECT_EQ(r.err, "kestova-board: " + link + ": is " + boot.string() +
                             " itself, the file to boot; write to another file\n");
        EXPECT_EQ(host::read_file(boot), original);
        // The two entries are the copy and the link. The directory is shared by the three options,
        // so a temporary file left by one is still counted for the next.
        EXPECT_EQ(image_test::entries(dir.path()).size(), 2u) << "nothing left beside it";
    }
}

TEST(Tool, DumpsToStdoutAndTheConsoleOnlyToItsFile) {
    host::TempDir dir("board-tool");
    const auto console = dir.path() / "console.txt";
    const auto r = board_tool({"--console", console.string(), "--dump", "0x80060000,8,-", program("kernel.elf")});
    EXPECT_EQ(r.exit_code, 0) << r.output();
    // Exactly the 8 bytes asked for: a single console byte or a report line on stdout would make
    // it longer.
    EXPECT_EQ(r.out.size(), 8u) << "stdout is the dump alone";
    EXPECT_EQ(text_of(console), "L");
    EXPECT_FALSE(std::filesystem::exists("-")) << "no file named '-'";
}

// A stop signal during a run removes the files made ready before it and ends the tool with that
// signal; nothing is left beside the files it was to write.
TEST(Tool, AStopSignalLeavesNothingBehind) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(strsignal(sig));
        // A new directory for each signal, so leftovers from one can't be counted for the next.
        host::TempDir dir("board-tool");
        const auto out = dir.path() / "out";
        std::filesystem::create_directory(out);
        // The limit is far too high to be met while the test waits, so loop.elf is still running
        // when the signal comes. The console goes to /dev/null, which leaves the report and the
        // dump as the two outputs that need a file in the directory.
        const pid_t pid = image_test::spawn({KESTOVA_BOARD_TOOL, "--console", "/dev/null", "--max-instructions",
                                             "1000000000000", "--json", (out / "r.json").string(), "--dump",
                                             "0x80060000,4," + (out / "ram.bin").string(), program("loop.elf")});
        // Both temporary files stand once the run has begun (a guard against a hang, not a time limit).
        for (int i = 0; i < 5000 && image_test::entries(out).size() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // The wait above gives up after 5000 rounds of 2 ms, about 10 seconds, so the count is
        // checked again. A signal sent before both files stood would leave the removal untested.
        EXPECT_EQ(image_test::entries(out).size(), 2u);
        ::kill(pid, sig);
        const int status = image_test::wait_status(pid);
        // The tool must die of the signal, so that its parent can tell an interrupted run from a
        // failed one. Cleaning up and then exiting with a status such as 130 for SIGINT would not
        // pass.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "wait status " << status;
        // Looked at after the wait, when the process is gone and can't remove anything more.
        // Neither the temporary files nor the finished r.json and ram.bin may be there.
        EXPECT_TRUE(image_test::entries(out).empty());
    }
}

}  // namespace
