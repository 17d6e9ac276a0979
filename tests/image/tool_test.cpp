// kestova-image as users run it: good builds, every bad input, awkward file names, the progress
// bar, and an interrupted run.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <pty.h>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "host/text.h"
#include "host/bytes.h"
#include "host/elf32.h"
#include "image_support.h"

namespace {

namespace fs = std::filesystem;
using image_test::run;
using image_test::tool;

// Sorted, because a directory iterator gives no fixed order and the tests compare whole lists.
// Subdirectories are named but not entered.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void write(const fs::path& path, std::span<const uint8_t> bytes) { host::write_file_atomic(path, bytes); }

// The fixed seed gives the same bytes in every run; the standard defines this generator's output
// exactly.
std::vector<uint8_t> random_bytes(size_t n) {
    std::vector<uint8_t> b(n);
    std::mt19937 rng(7);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

// ---- bad input: one line naming the file and the reason, exit 1, no output, nothing left ----

struct BadInput {
    // Serves as the failure trace and, with other characters turned into underscores, as the
    // test's name.
    const char* what;
    // Prepares the case in `dir` and returns the arguments after the tool's name.
    std::function<std::vector<std::string>(const fs::path& dir)> prepare;
    // Either the kernel or the output, whichever the tool must blame.
    std::string named;   // the file the message names, relative to dir
    std::string reason;  // a part of the message
};

// Leaves out the tool's own name, which callers insert in front. Both names are joined to `dir`,
// so the run doesn't depend on the current directory.
std::vector<std::string> build_args(const fs::path& dir, const std::string& kernel, const std::string& output,
                                    std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--kernel", (dir / kernel).string(), "--output", (dir / output).string()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The preparing functions run inside the test, each in a fresh directory, not when this table is
// set up.
const BadInput bad_inputs[] = {
    {"missing kernel", [](const fs::path& d) { return build_args(d, "absent.bin", "boot.elf"); },
     "absent.bin", "No such file or directory"},
    {"unreadable kernel (a directory)",
     [](const fs::path& d) {
         fs::create_directory(d / "kernel.d");
         return build_args(d, "kernel.d", "boot.elf");
     },
     "kernel.d", "Is a directory"},
    {"empty kernel",
     [](const fs::path& d) {
         // An empty span still creates the file, with a length of zero.
         write(d / "empty.bin", {});
         return build_args(d, "empty.bin", "boot.elf");
     },
     "empty.bin", "the kernel image is empty"},
    {"kernel one byte larger than the room below the link address",
     [](const fs::path& d) {
         fs::path k = d / "large.bin";
         write(k, {});
         // Extends the empty file to one byte over the limit without writing 24 MB of data. The
         // added bytes read as zeros.
         fs::resize_file(k, 24772609);
         return build_args(d, "large.bin", "boot.elf");
     },
     "large.bin", "24,772,609 bytes, more than the 24,772,608 bytes"},
    {"workspace beyond RAM",
     [](const fs::path& d) {
         fs::copy_file(image_test::demo_kernel(), d / "demo.bin");
         // 24 MiB of RAM from 0x80000000 ends at 0x81800000, the link address itself, so nothing
         // placed there can fit. The message is matched only up to 0x818, which leaves the demo
         // kernel's exact packed size open.
         return build_args(d, "demo.bin", "boot.elf", {"--ram", "24"});
     },
     "demo.bin", "workspace would end at 0x818"},
    {"raw image whose move overwrites its own source",
     [](const fs::path& d) {
         // 24,600,000 bytes are 172,608 below the size limit, so the kernel passes that check and
         // fails only once the packed image turns out too long.
         write(d / "noise.bin", random_bytes(24600000));  // incompressible: the stream outgrows it
         return build_args(d, "noise.bin", "boot.elf");
     },
     "noise.bin", "would overwrite its own source"},
    {"output in a missing directory",
     [](const fs::path& d) {
         // The kernel is a good one here and in the next case, so that only the output path can be
         // at fault.
         fs::copy_file(image_test::demo_kernel(), d / "demo.bin");
         return build_args(d, "demo.bin", "missing/boot.elf");
     },
     "missing/boot.elf", "No such file or directory"},
    {"output is a directory",
     [](const fs::path& d) {
         fs::copy_file(image_test::demo_kernel(), d / "demo.bin");
         fs::create_directory(d / "out.d");
         return build_args(d, "demo.bin", "out.d");
     },
     "out.d", "Is a directory"},
};

// The parameter is an index into `bad_inputs`.
class BadInputs : public ::testing::TestWithParam<size_t> {};

TEST_P(BadInputs, OneLineNoOutput) {
    const auto& c = bad_inputs[GetParam()];
    SCOPED_TRACE(c.what);
    host::TempDir dir("kestova-image-test");
    auto args = c.prepare(dir.path());
    // Taken after the preparation, so it holds the case's own input files. The same list at the
    // end shows that neither an output nor a temporary file was added.
    auto before = entries(dir.path());
    args.insert(args.begin(), tool().string());
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    const std::string prefix = "kestova-image: " + (dir.path() / c.named).string() + ": ";
    // `rfind` with position 0 can match only at the start, so the message must begin with the
    // tool's name and the full path.
    EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    // One newline in all: a second message, or a line without its end, fails.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(entries(dir.path()), before) << "no output and no temporary file";
}

// The range follows the table's size, so a new entry becomes a test by itself.
INSTANTIATE_TEST_SUITE_P(Cases, BadInputs, ::testing::Range(size_t(0), std::size(bad_inputs)),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, and must
                             // be unique. "missing kernel" becomes "missing_kernel"; two
                             // descriptions that differ only in punctuation would clash.
                             std::string name;
                             for (const char* p = bad_inputs[info.param].what; *p; ++p)
                                 name += std::isalnum(uint8_t(*p)) ? *p : '_';
                             return name;
                         });

// The run must fail on its empty kernel before it replaces or removes the boot file already at the
// output path.
TEST(BadInputsKeep, AnEarlierOutputStaysAsItWas) {
    host::TempDir dir("kestova-image-test");
    write(dir.path() / "empty.bin", {});
    const std::vector<uint8_t> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    write(dir.path() / "boot.elf", earlier);
    auto args = build_args(dir.path(), "empty.bin", "boot.elf");
    args.insert(args.begin(), tool().string());
    EXPECT_EQ(run(args).exit_code, 1);
    EXPECT_EQ(host::read_file(dir.path() / "boot.elf"), earlier);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"boot.elf", "empty.bin"}));
}

// ---- usage errors: exit 2 ----

struct Usage {
    const char* what;
    // Without the tool's name, which the test puts in front.
    std::vector<std::string> args;
    std::string reason;
};

// The files named here needn't exist. A missing kernel would give exit 1, so exit 2 shows that the
// command line was refused before any file was opened.
const Usage usages[] = {
    {"no arguments", {}, "no kernel image given"},
    {"no output", {"--kernel", "k.bin"}, "no boot file given"},
    {"unknown option", {"--kernel", "k", "--output", "o", "--fast"}, "unknown option '--fast'"},
    {"option without its value", {"--output", "o", "--kernel"}, "'--kernel' needs a value"},
    {"RAM of zero", {"--kernel", "k", "--output", "o", "--ram", "0"}, "--ram needs a size in MiB"},
    {"RAM not a number", {"--kernel", "k", "--output", "o", "--ram=32M"}, "not '32M'"},
};

TEST(Usage, BadCommandLines) {
    for (const auto& c : usages) {
        SCOPED_TRACE(c.what);
        auto args = c.args;
        args.insert(args.begin(), tool().string());
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("kestova-image: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

TEST(Usage, HelpAndVersion) {
    auto help = run({tool().string(), "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Usage: kestova-image --kernel KERNEL --output BOOTFILE [--ram MIB]"), std::string::npos);
    EXPECT_EQ(help.err, "");
    auto version = run({tool().string(), "--version"});
    EXPECT_EQ(version.exit_code, 0);
    // Only the start is checked, so a new version number doesn't break the test.
    EXPECT_EQ(version.out.rfind("kestova-image ", 0), 0u);
    EXPECT_EQ(version.err, "");
}

// ---- good builds ----

TEST(Build, SummaryAndNothingButTheBootFile) {
    host::TempDir dir("kestova-image-test");
    fs::copy_file(image_test::demo_kernel(), dir.path() / "demo.bin");
    // Run inside the directory with bare names, because the summary repeats the output's name as
    // given: "wrote boot.elf".
    auto r = run({tool().string(), "--kernel", "demo.bin", "--output", "boot.elf"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "") << "no progress bar when stderr is not a terminal";
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"boot.elf", "demo.bin"}));

    const auto kernel = host::read_file(dir.path() / "demo.bin");
    const auto boot = host::read_file(dir.path() / "boot.elf");
    const auto elf = host::parse_elf32(boot);
    const uint32_t L = elf.segments.at(0).filesz;
    // Rounds the image's end up to a multiple of 32. For L = 1,000 the end is 0x818003E8 and the
    // zero area starts at 0x81800400.
    const uint32_t zero_area = (0x81800000 + L + 31) / 32 * 32;
    char expected[256];
    // The areas follow each other without a gap: 32 bytes of zero area, 8,192 of stack, 31,960 of
    // workspace. With the zero area at 0x81800400, the stack starts at 0x81800420 and the
    // workspace runs from 0x81802420 to 0x8180A0F8. The three lines are matched as one block, so
    // their order and spacing count too.
    std::snprintf(expected, sizeof expected, "  zero area  0x%08X to 0x%08X\n  stack      0x%08X to 0x%08X\n"
                                             "  workspace  0x%08X to 0x%08X (31,960 bytes)\n",
                  zero_area, zero_area + 32, zero_area + 32, zero_area + 32 + 8192, zero_area + 32 + 8192,
                  zero_area + 32 + 8192 + 31960);
    EXPECT_EQ(r.out.rfind("kestova-image: wrote boot.elf\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("  kernel     " + host::grouped(kernel.size()) + " bytes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  boot file  " + host::grouped(boot.size()) + " bytes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" bytes in 32 MiB of RAM"), std::string::npos) << r.out;
}

TEST(Build, PathsWithSpacesAndShellCharacters) {
    host::TempDir dir("kestova-image-test");
    // Passed to a shell unquoted, either form of command substitution in this name would create a
    // file called pwned.
    const fs::path odd = dir.path() / "a dir; $(touch pwned) `touch pwned` & 'q' \"d\" |";
    fs::create_directory(odd);
    fs::copy_file(image_test::demo_kernel(), odd / "kernel $HOME *.bin");
    fs::copy_file(image_test::demo_kernel(), dir.path() / "plain.bin");

    auto r = run({tool().string(), "--kernel", (odd / "kernel $HOME *.bin").string(), "--output",
                  (odd / "boot file; rm -rf x > y.elf").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The reference build: same kernel, harmless names. Equal bytes also mean that building is
    // repeatable and that no path ends up in the boot file.
    auto plain = run({tool().string(), "--kernel", "plain.bin", "--output", "plain.elf"}, dir.path());
    ASSERT_EQ(plain.exit_code, 0) << plain.err;

    // The names reach nothing but the files: the boot file is the one built from plain names.
    EXPECT_EQ(host::read_file(odd / "boot file; rm -rf x > y.elf"), host::read_file(dir.path() / "plain.elf"));
    // Both places are checked because a stray command would leave its file in the tool's working
    // directory: this one for the plain run, the test's own for the run with odd names.
    EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_EQ(entries(odd), (std::vector<std::string>{"boot file; rm -rf x > y.elf", "kernel $HOME *.bin"}));
}

TEST(Build, KernelFillingTheRoomBelowTheLinkAddress) {
    host::TempDir dir("kestova-image-test");
    // Exactly the limit, 24,772,608 bytes, and accepted; one byte more is refused among the bad
    // inputs. Nearly all zeros, it packs small, so the memory map holds as well.
    std::vector<uint8_t> kernel(24772608, 0);
    kernel[0x400] = 0x08;  // something besides zeros
    write(dir.path() / "full.bin", kernel);
    auto r = run({tool().string(), "--kernel", "full.bin", "--output", "boot.elf"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("room left  0 bytes below the link address"), std::string::npos) << r.out;
}

// ---- the progress bar, on a terminal only ----

TEST(Build, ProgressBarOnATerminal) {
    host::TempDir dir("kestova-image-test");
    write(dir.path() / "k.bin", image_test::sample_kernel(2 << 20));
    // Made before the fork, so the child has nothing left to do but call execl.
    const std::string kernel = (dir.path() / "k.bin").string(), output = (dir.path() / "boot.elf").string();
    int master = -1;
    // The child's stdin, stdout and stderr are all the new terminal, so the tool finds a terminal
    // on stderr and `seen` collects both output streams.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(tool().c_str(), "kestova-image", "--kernel", kernel.c_str(), "--output", output.c_str(), nullptr);
        // Reached only when execl fails. _exit skips the exit handlers and buffers copied from the
        // test process, and 127 then fails the status check.
        _exit(127);
    }
    std::string seen;
    char buf[4096];
    // Everything is read before waitpid. The other way round, a child blocked on a full terminal
    // buffer would never exit and the test would hang.
    for (;;) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child has closed the terminal
        seen.append(buf, size_t(n));
    }
    ::close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    // The carriage return lets the bar redraw itself on its own line; 100% must be reached before
    // the run ends.
    EXPECT_NE(seen.find("\rCompressing ["), std::string::npos) << seen;
    EXPECT_NE(seen.find("] 100%"), std::string::npos) << seen;
    EXPECT_NE(seen.find("kestova-image: wrote "), std::string::npos) << seen;
}

// ---- an interrupted run leaves nothing ----

TEST(Build, InterruptedRunLeavesNoFile) {
    host::TempDir dir("kestova-image-test");
    // The 12 MiB must keep the tool busy until the signal arrives. A run that finished earlier
    // would exit normally and fail the check for death by signal.
    write(dir.path() / "k.bin", image_test::sample_kernel(12 << 20));
    const std::string kernel = (dir.path() / "k.bin").string(), output = (dir.path() / "boot.elf").string();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(tool().c_str(), "kestova-image", "--kernel", kernel.c_str(), "--output", output.c_str(), nullptr);
        _exit(127);
    }
    // Wait until the temporary file beside the output exists: the compression has begun.
    for (int i = 0; i < 500 && entries(dir.path()).size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The two entries are k.bin and the temporary file; the wait gives up after 500 rounds of 10
    // ms, about 5 seconds. A failure here doesn't end the test, so the child is still killed and
    // waited for.
    EXPECT_EQ(entries(dir.path()).size(), 2u) << "the temporary output is created first";
    ::kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // The tool must die of SIGTERM itself. If it catches the signal to clean up, it has to raise
    // it again with the default action; a plain exit, whatever its code, fails here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // Neither the temporary file nor a partial boot file may remain; only the input does.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"k.bin"}));
}

}  // namespace
