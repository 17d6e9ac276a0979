// kestova-image as users run it: good builds, every bad input, every kind of output and of
// kernel input, awkward file names, the progress bar, and an interrupted run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "host/text.h"
#include "host/bytes.h"
#include "host/elf32.h"
#include "image_support.h"

namespace {

namespace fs = std::filesystem;
using image_test::entries;
using image_test::random_bytes;
using image_test::run;
using image_test::tool;

// Takes a span, so a vector or {} both do, the latter giving an empty file. Inside this namespace
// the name hides the POSIX write() for unqualified calls.
void write(const fs::path& path, std::span<const uint8_t> bytes) { host::write_file_atomic(path, bytes); }

// 0x81800000 - 0x80060000 = 0x17A0000 = 24,772,608. A kernel of exactly this length is accepted,
// one byte more is refused; the cases below test both sides.
constexpr size_t room = 24772608;  // between the load address and the link address

// ---- one scene per case: its folder, and what the tool gets besides its arguments ----

struct Scene {
    // The folder is neither made nor removed here. It belongs to the test's TempDir, which has to
    // be declared before the scene so that feed, drain and terminal are gone before the folder is.
    explicit Scene(fs::path folder) : dir(std::move(folder)) {}

    fs::path dir;
    // Honoured only on run_in's plain route; the terminal and appending routes pass no stdin.
    fs::path stdin_path = "/dev/null";
    // Handed to spawn() on the terminal and appending routes, set in the test process itself on
    // the plain one.
    std::vector<std::pair<std::string, std::string>> env;  // set for the run
    std::unique_ptr<image_test::FifoFeed> feed;             // a kernel written into a FIFO
    std::unique_ptr<image_test::FifoDrain> drain;           // an output read from a FIFO
    // Null until terminal() has succeeded.
    std::unique_ptr<image_test::Pty> pty;                   // a terminal, as the output or as stdout
    // Needs terminal() to have succeeded first, since run_in uses `pty` without testing it.
    bool stdout_on_terminal = false;                        // stdout and stderr on `pty`
    // Looked at only when stdout_on_terminal is false. The file must exist already, as run_in
    // opens it without O_CREAT.
    std::optional<fs::path> stdout_appending_to;            // stdout opened for appending to a file
    // Filled while a case is set up. The test has to look at it before running the tool, because
    // the rest of the scene may then be incomplete.
    std::string skip;                                       // why the case can't be set up here

    fs::path operator/(const std::string& name) const { return dir / name; }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    // copy_file throws when the target exists, so each name can be used once in a scene.
    void demo_kernel(const std::string& name = "k.bin") const { fs::copy_file(image_test::demo_kernel(), dir / name); }
    // A scene has one feed: a second call would replace the first.
    void feed_fifo(const std::string& name, std::vector<uint8_t> bytes) {
        EXPECT_EQ(::mkfifo(path(name).c_str(), 0600), 0);
        // The FIFO must exist by now, as the feed is given only its path.
        feed = std::make_unique<image_test::FifoFeed>(dir / name, std::move(bytes));
    }
    bool terminal() {
        // open_pty gets the address of `skip`, so that a failure leaves its reason where the tests
        // look for it.
        pty = image_test::open_pty(&skip);
        return pty != nullptr;
    }
};

// Runs the tool in the scene. With stdout on the terminal, `out` holds all that the terminal
// showed (stdout and stderr together).
image_test::Run run_in(Scene& s, std::vector<std::string> args) {
    // `args` is a copy, so the tool's path is put in front without touching the caller's list.
    // Callers pass only what follows the tool's name.
    args.insert(args.begin(), tool().string());
    // Three routes, tried in this order: both streams on the terminal, stdout appending to a file,
    // and otherwise plain pipes through run().
    if (s.stdout_on_terminal) {
        // The same slave serves as stdout and stderr, so the text of both arrives at the master in
        // the order it was written.
        pid_t pid = image_test::spawn(args, -1, s.pty->slave, s.pty->slave, s.env);
        ::close(s.pty->slave);
        // With the test's own slave closed, the tool holds the one that remains, and reading the
        // master can end when the tool exits. -1 marks the descriptor as closed, since the system
        // may hand its number out again.
        s.pty->slave = -1;
        // Read before waiting: a tool that had filled the terminal's buffer would block, and the
        // wait would never return.
        std::string seen = image_test::read_to_end(s.pty->master);
        int status = image_test::wait_status(pid);
        // A death by signal is told as 128 plus its number, as shells do: SIGTERM (15) gives 143,
        // which no test here takes for a success or for the tool's own 1 or 2.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), seen, ""};
    }
    if (s.stdout_appending_to) {
        // With O_APPEND each write goes to the end of the file, whatever it held before.
        int out = ::open(s.stdout_appending_to->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        int err[2];
        // O_CLOEXEC keeps the pipe's original descriptors out of the tool; otherwise it would hold
        // a read end of its own stderr.
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        pid_t pid = image_test::spawn(args, -1, out, err[1], s.env);
        ::close(out);
        ::close(err[1]);
        // The test's copy of the write end is closed by now. While it was open, this read would
        // never see the end of the stream.
        std::string text = image_test::read_to_end(err[0]);
        ::close(err[0]);
        int status = image_test::wait_status(pid);
        // `out` stays empty because stdout went into the file; a case that wants those bytes reads
        // the file.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), "", text};
    }
    // run() is given no variables, so they are set in this process and inherited by the tool. The
    // vector lives until the function returns, which is after the run is over.
    std::vector<std::unique_ptr<image_test::ScopedEnv>> env;
    for (const auto& [name, value] : s.env) env.push_back(std::make_unique<image_test::ScopedEnv>(name, value));
    return run(args, {}, s.stdin_path);
}

// Joins both names to the scene's folder: "k.bin", "boot.elf" and {"--ram", "24"} give --kernel
// DIR/k.bin --output DIR/boot.elf --ram 24. Cases that use "-" write their list out instead,
// because it would become the file DIR/-.
std::vector<std::string> build_args(const Scene& s, const std::string& kernel, const std::string& output,
                                    std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--kernel", s.path(kernel), "--output", s.path(output)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// ---- bad input: one line naming the file and the reason, exit 1, no output, nothing changed ----

struct BadInput {
    // Shown in the trace and turned into the test's name, so two rows must still differ once
    // punctuation has become underscores.
    const char* what;
    // Sets the case up in the scene and returns the arguments after the tool's name.
    std::function<std::vector<std::string>(Scene&)> prepare;
    std::string named;                // the file the message names; "{dir}" stands for the case's folder
    // Each part is searched for on its own. A message can therefore be cut around digits that
    // depend on the compressed size, as in "a stream of 1,9" followed by " bytes ends the raw
    // image at 0x819".
    std::vector<std::string> reason;  // parts of the message, "{dir}" likewise
};

// The lambdas run inside the test, not when the table is built, so each case gets a folder of its
// own. The row's index is the test's parameter.
const BadInput bad_inputs[] = {
    {"missing kernel", [](Scene& s) { return build_args(s, "absent.bin", "boot.elf"); },
     "{dir}/absent.bin", {"No such file or directory"}},
    {"unreadable kernel (a directory)",
     [](Scene& s) {
         // Linux lets a directory be opened for reading but fails the read with EISDIR, whose text
         // the message must carry.
         fs::create_directory(s / "kernel.d");
         return build_args(s, "kernel.d", "boot.elf");
     },
     "{dir}/kernel.d", {"Is a directory"}},
    {"empty kernel",
     [](Scene& s) {
         write(s / "empty.bin", {});
         return build_args(s, "empty.bin", "boot.elf");
     },
     "{dir}/empty.bin", {"the kernel image is empty"}},
    {"kernel one byte larger than the room below the link address",
     [](Scene& s) {
         write(s / "large.bin", {});
         // Growing the empty file gives it the length without the test writing 24 MB. A regular
         // file's length can be asked for, so this message states 24,772,609 bytes, while the
         // unbounded inputs below only say "more than".
         fs::resize_file(s / "large.bin", room + 1);
         return build_args(s, "large.bin", "boot.elf");
     },
     "{dir}/large.bin", {"24,772,609 bytes, more than the 24,772,608 bytes"}},
    {"kernel /dev/zero, read only up to one byte past the room",
     [](Scene& s) { return std::vector<std::string>{"--kernel", "/dev/zero", "--output", s.path("boot.elf")}; },
     "/dev/zero", {"the kernel image is more than the 24,772,608 bytes between the load address 0x80060000"}},
    {"kernel from a FIFO, one byte past the room",
     [](Scene& s) {
         // A FIFO has no length to ask for. The byte past the room is what shows that the kernel
         // is too large, and the message can't give a total.
         s.feed_fifo("in.fifo", std::vector<uint8_t>(room + 1, 0x20));
         return build_args(s, "in.fifo", "boot.elf");
     },
     "{dir}/in.fifo", {"the kernel image is more than the 24,772,608 bytes"}},
    {"kernel on stdin, one byte past the room",
     [](Scene& s) {
         s.feed_fifo("in.fifo", std::vector<uint8_t>(room + 1, 0x20));
         // The same FIFO, now opened as the tool's stdin: the message must say "standard input"
         // and not the path.
         s.stdin_path = s / "in.fifo";
         return std::vector<std::string>{"--kernel", "-", "--output", s.path("boot.elf")};
     },
     "standard input", {"the kernel image is more than the 24,772,608 bytes"}},
    {"kernel an ELF file (vmlinux)",
     [](Scene& s) {
         fs::copy_file(KESTOVA_DEMO_KERNEL_ELF, s / "vmlinux");
         return build_args(s, "vmlinux", "boot.elf");
     },
     "{dir}/vmlinux",
     {"is an ELF file, not the raw kernel image; give the raw image instead, made with "
      "mips-linux-gnu-objcopy -O binary vmlinux vmlinux.bin"}},
    {"kernel a boot file",
     [](Scene& s) {
         s.demo_kernel();
         // A real boot file is built first and then given as the kernel. This happens before the
         // test's snapshot, so boot.elf counts as a file that must stay unchanged.
         EXPECT_EQ(run({tool().string(), "--kernel", s.path("k.bin"), "--output", s.path("boot.elf")}).exit_code, 0);
         return build_args(s, "boot.elf", "again.elf");
     },
     "{dir}/boot.elf", {"is an ELF file, not the raw kernel image"}},
    {"workspace beyond RAM",
     [](Scene& s) {
         s.demo_kernel("demo.bin");
         // 24 MiB of RAM end at 0x80000000 + 0x1800000 = 0x81800000, the link address itself, so
         // nothing placed there fits.
         return build_args(s, "demo.bin", "boot.elf", {"--ram", "24"});
     },
     "{dir}/demo.bin", {"workspace would end at 0x818"}},
    {"RAM too small for the loader alone, told before compressing",
     [](Scene& s) {
         // Compressed, this kernel would not fit below the link address: the message shows that
         // RAM was tested first.
         write(s / "noise.bin", random_bytes(24600000));
         // 16 MiB end at 0x81000000, below the link address, so no stream could be short enough.
         // 25 is the least because 24 MiB end exactly where the loader's copy begins.
         return build_args(s, "noise.bin", "boot.elf", {"--ram", "16"});
     },
     "{dir}/noise.bin",
     {"too little RAM even for the loader alone: behind its copy at the link address 0x81800000 the probability "
      "workspace would end at 0x818",
      "beyond the end of 16 MiB of RAM at 0x81000000; --ram 25 is the least that could work"}},
    {"stream putting the workspace beyond RAM",
     [](Scene& s) {
         // 1,900,000 is 0x1CFDE0, so the image ends near 0x819D0000 and the workspace about 40,000
         // bytes later. That is past 25 MiB (0x81900000) but below 26 MiB (0x81A00000), and the
         // loader alone still fits in 25.
         write(s / "noise.bin", random_bytes(1900000));  // a stream of about 1.9 MB behind the link address
         return build_args(s, "noise.bin", "boot.elf", {"--ram", "25"});
     },
     "{dir}/noise.bin",
     {"a stream of 1,9", " bytes ends the raw image at 0x819", ", so the probability workspace would end at 0x819",
      "beyond the end of 25 MiB of RAM at 0x81900000; --ram 26 fits"}},
    {"raw image whose move overwrites its own source",
     [](Scene& s) {
         // The kernel is 172,608 bytes below the room, so its own size passes and only the raw
         // image is too long. An image of 24.9 million bytes would also run past the default 32
         // MiB, yet the move is the problem that must be told.
         write(s / "noise.bin", random_bytes(24600000));  // incompressible: the stream outgrows it
         return build_args(s, "noise.bin", "boot.elf");
     },
     "{dir}/noise.bin",
     {"would overwrite its own source", "the raw image is 24,9",
      "bytes more than the 24,772,608 bytes between the load address 0x80060000 and the link address 0x81800000: "
      "the move to the link address would overwrite its own source"}},
    {"output in a missing directory",
     [](Scene& s) {
         s.demo_kernel("demo.bin");
         return build_args(s, "demo.bin", "missing/boot.elf");
     },
     "{dir}/missing/boot.elf", {"No such file or directory"}},
    {"output is a directory",
     [](Scene& s) {
         s.demo_kernel("demo.bin");
         fs::create_directory(s / "out.d");
         return build_args(s, "demo.bin", "out.d");
     },
     "{dir}/out.d", {"Is a directory"}},
    {"output is the kernel itself",
     [](Scene& s) {
         s.demo_kernel();
         return build_args(s, "k.bin", "k.bin");
     },
     "{dir}/k.bin", {"is the kernel image {dir}/k.bin itself; write the boot file to another file"}},
    {"output a symlink to the kernel",
     [](Scene& s) {
         s.demo_kernel();
         // The link's target is relative to the link's own folder. The two arguments differ as
         // text, so the tool has to follow the link to see that they are one file.
         fs::create_symlink("k.bin", s / "link.elf");
         return build_args(s, "k.bin", "link.elf");
     },
     "{dir}/link.elf", {"is the kernel image {dir}/k.bin itself"}},
    {"output a hard link to the kernel",
     [](Scene& s) {
         s.demo_kernel();
         // Neither name leads to the other, so resolving paths would not reveal this; what the two
         // share is the inode.
         fs::create_hard_link(s / "k.bin", s / "hard.elf");
         return build_args(s, "k.bin", "hard.elf");
     },
     "{dir}/hard.elf", {"is the kernel image {dir}/k.bin itself"}},
    {"output stdout, appending to the kernel",
     [](Scene& s) {
         s.demo_kernel();
         // Here the output has no path at all: only the open descriptor tells that stdout is the
         // kernel. Appending also means that opening it leaves the kernel's bytes in place.
         s.stdout_appending_to = s / "k.bin";
         return std::vector<std::string>{"--kernel", s.path("k.bin"), "--output", "-"};
     },
     "standard output", {"is the kernel image {dir}/k.bin itself"}},
    {"output a block device (a flash or SD card)",
     [](Scene& s) {
         // Making a device node takes a privilege that an ordinary user or a container may lack,
         // so a failure skips the case. errno is read at once, before another call can change it.
         if (::mknod(s.path("sdcard").c_str(), S_IFBLK | 0600, makedev(7, 200)) != 0)
             s.skip = std::string("no block device node can be made here (mknod: ") + std::strerror(errno) + ")";
         s.demo_kernel();
         return build_args(s, "k.bin", "sdcard");
     },
     "{dir}/sdcard",
     {"is a block device, not a file; write the boot file to a file and copy it with the flash tool"}},
    {"output a socket",
     [](Scene& s) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // bind() creates the socket file at this path, which has to fit sun_path; snprintf cuts a
         // longer one and still ends it with a zero byte.
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", s.path("socket").c_str());
         EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
         ::close(fd);
         // Closing the descriptor does not remove the socket's file, so it is still there when the
         // tool looks at its output.
         s.demo_kernel();
         return build_args(s, "k.bin", "socket");
     },
     "{dir}/socket", {"is a socket, not a file; write the boot file to a file and copy it with the flash tool"}},
    {"cross tools not on PATH",
     [](Scene& s) {
         fs::create_directory(s / "empty-bin");
         // This replaces PATH as a whole with an empty folder, so a lookup of the cross tools
         // finds nothing. The message then names the program instead of a file of the scene.
         s.env = {{"PATH", s.path("empty-bin")}};
         s.demo_kernel();
         return build_args(s, "k.bin", "boot.elf");
     },
     "mips-linux-gnu-objcopy", {"not found on PATH; it comes with the Debian package binutils-mips-linux-gnu"}},
};

// Puts the folder in for each "{dir}" (5 characters) and returns other text unchanged. The search
// starts again from the front after each replacement, so the folder's own path must not contain
// the mark.
std::string with_dir(std::string text, const fs::path& dir) {
    for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir.string());
    return text;
}

// The parameter is the row's index, so that the test and the name generator can both look the row
// up.
class BadInputs : public ::testing::TestWithParam<size_t> {};

// The order matters: set up, skip if that was impossible, take the snapshot, run, compare. A
// snapshot taken earlier would blame the tool for the files that the case itself made.
TEST_P(BadInputs, OneLineNoOutput) {
    const auto& c = bad_inputs[GetParam()];
    SCOPED_TRACE(c.what);
    host::TempDir dir("kestova-image-test");
    Scene scene{dir.path()};
    auto args = c.prepare(scene);
    if (!scene.skip.empty()) GTEST_SKIP() << scene.skip;
    const auto before = image_test::snapshot(dir.path());
    auto r = run_in(scene, args);
    // The tool may have stopped reading long before the feed's last byte. The feed is ended here,
    // with the tool gone, before the folder is compared.
    scene.feed.reset();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    const std::string prefix = "kestova-image: " + with_dir(c.named, dir.path()) + ": ";
    // rfind with position 0 matches only at the very start, so this is a test for a prefix.
    EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
    for (const auto& part : c.reason) EXPECT_NE(r.err.find(with_dir(part, dir.path())), std::string::npos) << r.err;
    // Exactly one newline: a usage text, a second message or the output of a cross tool would add
    // lines and fail here.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // Also catches a changed input, such as a kernel overwritten through a link.
    EXPECT_EQ(image_test::snapshot(dir.path()), before) << "no output, no temporary file, every file as it was";
}

// Range leaves its end out, so the last index is the last row, and a row added to the table
// becomes a test without further change.
INSTANTIATE_TEST_SUITE_P(Cases, BadInputs, ::testing::Range(size_t(0), std::size(bad_inputs)),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores: "missing
                             // kernel" becomes missing_kernel. The cast to uint8_t matters because
                             // isalnum is undefined for a negative char.
                             std::string name;
                             for (const char* p = bad_inputs[info.param].what; *p; ++p)
                                 name += std::isalnum(uint8_t(*p)) ? *p : '_';
                             return name;
                         });

TEST(BadInputsKeep, AnEarlierOutputStaysAsItWas) {
    host::TempDir dir("kestova-image-test");
    write(dir.path() / "empty.bin", {});
    const std::vector<uint8_t> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    write(dir.path() / "boot.elf", earlier);
    // This Scene only supplies the folder for the paths and is gone after the line. The empty
    // kernel makes the build fail while an output is already there.
    auto args = build_args(Scene{dir.path()}, "empty.bin", "boot.elf");
    args.insert(args.begin(), tool().string());
    EXPECT_EQ(run(args).exit_code, 1);
    EXPECT_EQ(host::read_file(dir.path() / "boot.elf"), earlier);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"boot.elf", "empty.bin"}));
}

// ---- usage errors: exit 2 ----

struct Usage {
    // Only shown in the trace; these rows share one test, so their labels need not be usable as
    // names.
    const char* what;
    std::vector<std::string> args;
    std::string reason;
};

// The files named here are never created. A tool that opened them before it had judged the whole
// command line would report a missing file with exit 1 instead of a usage error with 2. For --ram,
// 513 is the first value refused above the range; 512 is built with further below.
const Usage usages[] = {
    {"no arguments", {}, "no kernel image given"},
    {"no output", {"--kernel", "k.bin"}, "no boot file given"},
    {"unknown option", {"--kernel", "k", "--output", "o", "--fast"}, "unknown option '--fast'"},
    {"a stray argument", {"--kernel", "k", "--output", "o", "extra"}, "unexpected argument 'extra'"},
    {"a value for --help", {"--help=x"}, "unknown option '--help=x'"},
    {"option without its value", {"--output", "o", "--kernel"}, "'--kernel' needs a value"},
    {"RAM of zero", {"--kernel", "k", "--output", "o", "--ram", "0"}, "--ram needs a size in MiB"},
    {"RAM not a number", {"--kernel", "k", "--output", "o", "--ram=32M"}, "not '32M'"},
    {"RAM beyond what kseg0 reaches", {"--kernel", "k", "--output", "o", "--ram", "513"},
     "--ram needs a size in MiB from 1 to 512, the most that kseg0 reaches, not '513'"},
};

TEST(Usage, BadCommandLines) {
    for (const auto& c : usages) {
        SCOPED_TRACE(c.what);
        auto args = c.args;
        args.insert(args.begin(), tool().string());
        // Runs without a scene, since nothing on disk should matter to these command lines.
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
    EXPECT_NE(help.out.find("from the folder that KESTOVA_LOADER_DIR names"), std::string::npos) << help.out;
    // Help and version were asked for, so they go to stdout with exit 0; stderr is for errors.
    EXPECT_EQ(help.err, "");
    auto version = run({tool().string(), "--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.rfind("kestova-image ", 0), 0u);
    EXPECT_EQ(version.err, "");
}

// ---- good builds ----

TEST(Build, SummaryAndNothingButTheBootFile) {
    host::TempDir dir("kestova-image-test");
    fs::copy_file(image_test::demo_kernel(), dir.path() / "demo.bin");
    // Run inside the folder with bare names, because the summary must repeat the output's name
    // just as it was given.
    auto r = run({tool().string(), "--kernel", "demo.bin", "--output", "boot.elf"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "") << "no progress bar when stderr is not a terminal";
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"boot.elf", "demo.bin"}));

    const auto kernel = host::read_file(dir.path() / "demo.bin");
    const auto boot = host::read_file(dir.path() / "boot.elf");
    const auto elf = host::parse_elf32(boot);
    // The first segment's length in the file is taken as the raw image's length, so the addresses
    // expected below follow from the boot file and not from the summary under test.
    const uint32_t L = elf.segments.at(0).filesz;
    // Rounds the image's end up to a multiple of 32 by integer division. With L = 0x160C the end
    // 0x8180160C gives 0x81801620; an end already on a multiple stays where it is.
    const uint32_t zero_area = (0x81800000 + L + 31) / 32 * 32;
    char expected[256];
    // The three areas adjoin: 32 bytes of zero area, 8,192 of stack, 31,960 of workspace. The
    // workspace therefore ends 40,184 bytes after the zero area begins, and the three lines must
    // stand together in this order.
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
    // Were this name to reach a shell unquoted, its command substitutions would create a file
    // called pwned, which is looked for below.
    const fs::path odd = dir.path() / "a dir; $(touch pwned) `touch pwned` & 'q' \"d\" |";
    fs::create_directory(odd);
    fs::copy_file(image_test::demo_kernel(), odd / "kernel $HOME *.bin");
    fs::copy_file(image_test::demo_kernel(), dir.path() / "plain.bin");

    // No working folder is given here, so a stray pwned would land in the test's own; the run
    // below uses the temporary one. That is why both places are checked.
    auto r = run({tool().string(), "--kernel", (odd / "kernel $HOME *.bin").string(), "--output",
                  (odd / "boot file; rm -rf x > y.elf").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto plain = run({tool().string(), "--kernel", "plain.bin", "--output", "plain.elf"}, dir.path());
    ASSERT_EQ(plain.exit_code, 0) << plain.err;

    // The names reach nothing but the files: the boot file is the one built from plain names.
    EXPECT_EQ(host::read_file(odd / "boot file; rm -rf x > y.elf"), host::read_file(dir.path() / "plain.elf"));
    EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
    // The exact listing also shows that a name was not split at a space or ">" into further files.
    EXPECT_EQ(entries(odd), (std::vector<std::string>{"boot file; rm -rf x > y.elf", "kernel $HOME *.bin"}));
}

TEST(Build, KernelFillingTheRoomBelowTheLinkAddress) {
    host::TempDir dir("kestova-image-test");
    // Exactly the room, the largest kernel allowed. Being nearly all zeros it compresses to very
    // little, so the raw image fits easily and only the kernel's own size is at its limit.
    std::vector<uint8_t> kernel(24772608, 0);
    kernel[0x400] = 0x08;  // something besides zeros
    write(dir.path() / "full.bin", kernel);
    auto r = run({tool().string(), "--kernel", "full.bin", "--output", "boot.elf"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("room left  0 bytes below the link address"), std::string::npos) << r.out;
}

TEST(Build, RamUpToWhatKseg0Reaches) {
    host::TempDir dir("kestova-image-test");
    fs::copy_file(image_test::demo_kernel(), dir.path() / "demo.bin");
    // 512 is the top of the accepted range; the usage cases refuse 513.
    auto r = run({tool().string(), "--kernel", "demo.bin", "--output", "boot.elf", "--ram", "512"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(" bytes in 512 MiB of RAM\n"), std::string::npos) << r.out;
}

// ---- every kind of output, and of kernel input ----

// The boot file of the demo kernel, built into a plain file: what every output must receive.
const std::vector<uint8_t>& demo_boot_file() {
    // Built on the first call and kept until the program ends, so the reference stays valid and
    // the tests that compare with it share one build. The bytes are read before the lambda's
    // TempDir goes away.
    static const std::vector<uint8_t> bytes = [] {
        host::TempDir dir("kestova-image-test");
        auto r = run({tool().string(), "--kernel", image_test::demo_kernel().string(), "--output",
                      (dir.path() / "boot.elf").string()});
        // EXPECT and not ASSERT, which returns without a value and so can't be used in a function
        // that returns one.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return host::read_file(dir.path() / "boot.elf");
    }();
    return bytes;
}

// The permissions a newly created file gets: a umask of 022 gives 0644. The mask can only be read
// by setting it, so it is 0 for a moment in the whole process, and no other thread should be
// creating files meanwhile.
mode_t created_mode() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Follows symlinks, and drops the file type: 0100640 becomes 0640. When stat fails the zeroed
// struct gives 0, which matches none of the modes expected here.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Reads a terminal's master end on a thread of its own while the test keeps the slave open:
// until `expected` bytes came, or, once stop() is called, until the terminal stays silent.
class TerminalReader {
public:
    // The thread starts inside the initializer list and uses stop_ and bytes_ straight away, so
    // both must be declared before thread_.
    TerminalReader(int master, size_t expected)
        : thread_([this, master, expected] {
              // Counts polls that brought nothing after stop() was called and is not reset by
              // later data: 20 of 100 ms each, so about 2 s of silence end the reading.
              int quiet = 0;
              while (bytes_.size() < expected && quiet < 20) {
                  pollfd p{master, POLLIN, 0};
                  // The timeout lets the loop come round and see stop_ even when no byte arrives.
                  int n = ::poll(&p, 1, 100);
                  if (n == 0) {
                      if (stop_) ++quiet;
                      continue;
                  }
                  char buf[4096];
                  ssize_t got = ::read(master, buf, sizeof buf);
                  if (got <= 0) break;
                  bytes_.insert(bytes_.end(), buf, buf + got);
              }
          }) {}
    // A std::thread destroyed while still joinable ends the program, so a test that leaves early
    // must join as well.
    ~TerminalReader() { stop(); }
    // bytes_ is read only after the join, so it needs no lock. The second call, from the
    // destructor, finds nothing left to join.
    std::vector<uint8_t> stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return bytes_;
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<uint8_t> bytes_;
    std::thread thread_;
};

struct OutputCase {
    // The part before the colon becomes the test's name, so it must differ from row to row; the
    // rest is for the reader.
    const char* what;
    // Sets the case up in the scene (the demo kernel is k.bin there) and returns the output's name.
    std::function<std::string(Scene&)> prepare;
    // Checks the run and the folder; `boot` is what a plain file receives.
    std::function<void(Scene&, const image_test::Run&, const std::vector<uint8_t>& boot)> check;
};

const OutputCase output_cases[] = {
    {"a new file: created with the permissions the umask gives",
     [](Scene&) { return std::string("boot.elf"); },
     [](Scene& s, const image_test::Run&, const std::vector<uint8_t>& boot) {
         EXPECT_EQ(host::read_file(s / "boot.elf"), boot);
         EXPECT_EQ(mode_of(s / "boot.elf"), created_mode());
         EXPECT_EQ(entries(s.dir), (std::vector<std::string>{"boot.elf", "k.bin"}));
     }},
    {"an existing file: replaced, its permission bits kept",
     [](Scene& s) {
         // Other bytes and a mode of its own, so that the check can tell a file that was replaced
         // from one left alone, and a mode that was kept from one the umask gave.
         write(s / "boot.elf", std::vector<uint8_t>{'o', 'l', 'd'});
         fs::permissions(s / "boot.elf", fs::perms(0640));
         return std::string("boot.elf");
     },
     [](Scene& s, const image_test::Run&, const std::vector<uint8_t>& boot) {
         EXPECT_EQ(host::read_file(s / "boot.elf"), boot);
         EXPECT_EQ(mode_of(s / "boot.elf"), 0640u);
         EXPECT_EQ(entries(s.dir), (std::vector<std::string>{"boot.elf", "k.bin"}));
     }},
    {"a symlink to a file: the file in another folder replaced, the link kept",
     [](Scene& s) {
         fs::create_directory(s / "images");
         write(s / "images" / "boot.elf", std::vector<uint8_t>{'o', 'l', 'd'});
         fs::permissions(s / "images" / "boot.elf", fs::perms(0600));
         // A relative target, which counts from the link's folder. The file to replace is in
         // images/, so a leftover would be looked for there as well as beside the link.
         fs::create_symlink("images/boot.elf", s / "link.elf");
         return std::string("link.elf");
     },
     [](Scene& s, const image_test::Run&, const std::vector<uint8_t>& boot) {
         EXPECT_EQ(fs::read_symlink(s / "link.elf"), "images/boot.elf");
         EXPECT_EQ(host::read_file(s / "images" / "boot.elf"), boot);
         EXPECT_EQ(mode_of(s / "images" / "boot.elf"), 0600u);
         EXPECT_EQ(entries(s / "images"), (std::vector<std::string>{"boot.elf"})) << "nothing left beside it";
         EXPECT_EQ(entries(s.dir), (std::vector<std::string>{"images", "k.bin", "link.elf"}));
     }},
    {"a dangling symlink: its target created, the link kept",
     [](Scene& s) {
         // new.elf does not exist yet, so the output can be reached only through the link's own
         // text.
         fs::create_symlink("new.elf", s / "link.elf");
         return std::string("link.elf");
     },
     [](Scene& s, const image_test::Run&, const std::vector<uint8_t>& boot) {
         EXPECT_EQ(fs::read_symlink(s / "link.elf"), "new.elf");
         EXPECT_EQ(host::read_file(s / "new.elf"), boot);
         EXPECT_EQ(entries(s.dir), (std::vector<std::string>{"k.bin", "link.elf", "new.elf"}));
     }},
    {"a hard link: the name given replaced, its other name keeps the old bytes",
     [](Scene& s) {
         // Writing into the existing file would change both names at once. That old.elf keeps its
         // bytes shows that boot.elf was given a new file.
         write(s / "old.elf", std::vector<uint8_t>{'o', 'l', 'd'});
         fs::create_hard_link(s / "old.elf", s / "boot.elf");
         return std::string("boot.elf");
     },
     [](Scene& s, const image_test::Run&, const std::vector<uint8_t>& boot) {
         EXPECT_EQ(host::read_file(s / "boot.elf"), boot);
         EXPECT_EQ(host::read_file(s / "old.elf"), (std::vector<uint8_t>{'o', 'l', 'd'}));
     }},
    {"a FIFO: written straight through, still a FIFO",
     [](Scene& s) {
         EXPECT_EQ(::mkfifo(s.path("out.fifo").c_str(), 0600), 0);
         // The reader is set up before the run, because opening a FIFO for writing waits until
         // someone reads it.
         s.drain = std::make_unique<image_test::FifoDrain>(s / "out.fifo");
         return std::string("out.fifo");
     },
     [](Scene& s, const image_test::Run&, const std::vector<uint8_t>& boot) {
         EXPECT_EQ(s.drain->bytes(), boot);
         EXPECT_TRUE(fs::is_fifo(s / "out.fifo"));
         EXPECT_EQ(entries(s.dir), (std::vector<std::string>{"k.bin", "out.fifo"}));
     }},
    {"a character device (a terminal): written straight through",
     [](Scene& s) { return s.terminal() ? s.pty->slave_path : std::string(); },
     // The bytes the terminal received are compared by the test itself.
     [](Scene& s, const image_test::Run&, const std::vector<uint8_t>&) {
         EXPECT_TRUE(fs::is_character_file(s.pty->slave_path));
         EXPECT_EQ(entries(s.dir), (std::vector<std::string>{"k.bin"}));
     }},
    // A link of the test's own: one to /dev/stdout would, were the link replaced, replace the
    // machine's.
    {"a link to /proc/self/fd/1 with stdout a pipe, as /dev/stdout is: the boot file on stdout, the summary on stderr",
     [](Scene& s) {
         // Following this link leads to whatever the tool has as stdout, so the summary has to
         // move to stderr to keep the boot file's bytes clean of text.
         fs::create_symlink("/proc/self/fd/1", s / "stdout");
         return std::string("stdout");
     },
     [](Scene& s, const image_test::Run& r, const std::vector<uint8_t>& boot) {
         EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.end()), boot);
         // The comparison stops after "1,", where the demo kernel's size begins, and thereby pins
         // the first line and the start of the second.
         EXPECT_EQ(r.err.rfind("kestova-image: wrote " + s.path("stdout") + "\n  kernel     1,", 0), 0u) << r.err;
         EXPECT_EQ(fs::read_symlink(s / "stdout"), "/proc/self/fd/1");
         EXPECT_EQ(entries(s.dir), (std::vector<std::string>{"k.bin", "stdout"}));
     }},
    {"a link to /proc/self/fd/1 with stdout appending to a file: the boot file appended, the file kept",
     [](Scene& s) {
         write(s / "firmware.bin", std::vector<uint8_t>{'f', 'w'});
         s.stdout_appending_to = s / "firmware.bin";
         fs::create_symlink("/proc/self/fd/1", s / "stdout");
         return std::string("stdout");
     },
     [](Scene& s, const image_test::Run& r, const std::vector<uint8_t>& boot) {
         // The old bytes come first: a tool that replaced or truncated the file would lose them.
         std::vector<uint8_t> expected = {'f', 'w'};
         expected.insert(expected.end(), boot.begin(), boot.end());
         EXPECT_EQ(host::read_file(s / "firmware.bin"), expected);
         EXPECT_EQ(r.err.rfind("kestova-image: wrote " + s.path("stdout") + "\n  kernel     1,", 0), 0u) << r.err;
         EXPECT_EQ(entries(s.dir), (std::vector<std::string>{"firmware.bin", "k.bin", "stdout"}));
     }},
    {"- with stdout a pipe: the boot file on stdout, the summary on stderr",
     [](Scene&) { return std::string("-"); },
     [](Scene& s, const image_test::Run& r, const std::vector<uint8_t>& boot) {
         EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.end()), boot);
         EXPECT_EQ(r.err.rfind("kestova-image: wrote standard output\n  kernel     1,", 0), 0u) << r.err;
         EXPECT_EQ(entries(s.dir), (std::vector<std::string>{"k.bin"}));
     }},
};

class Outputs : public ::testing::TestWithParam<size_t> {};

TEST_P(Outputs, EachGetsTheBootFile) {
    const auto& c = output_cases[GetParam()];
    SCOPED_TRACE(c.what);
    const auto& boot = demo_boot_file();
    host::TempDir dir("kestova-image-test");
    Scene scene{dir.path()};
    scene.demo_kernel();
    // The output as the case names it: a bare name in the folder, an absolute path, or "-".
    const std::string output = c.prepare(scene);
    if (!scene.skip.empty()) GTEST_SKIP() << scene.skip;
    // Only a bare name is joined to the folder; "-" and the terminal's absolute path go to the
    // tool as they are.
    const std::string output_arg = output == "-" || output.find('/') == 0 ? output : scene.path(output);
    std::optional<TerminalReader> terminal;
    // The reader starts before the tool does, since a boot file larger than the terminal's buffer
    // would otherwise block the tool for good. stdout_on_terminal stays false here, so run_in
    // leaves the slave open, as the reader needs.
    if (scene.pty) terminal.emplace(scene.pty->master, boot.size());
    auto r = run_in(scene, {"--kernel", scene.path("k.bin"), "--output", output_arg});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The summary on stdout, or on stderr where the boot file went to stdout.
    const std::string wrote = "kestova-image: wrote " + (output == "-" ? "standard output" : output_arg) + "\n";
    // Either stream will do at this point; the cases where the boot file goes to stdout check for
    // themselves that the summary is on stderr.
    EXPECT_TRUE(r.out.rfind(wrote, 0) == 0 || r.err.rfind(wrote, 0) == 0) << r.out << r.err;
    if (terminal) {
        // Stopped before the comparison, so that the bytes still under way are collected first.
        EXPECT_EQ(terminal->stop(), boot);
    }
    c.check(scene, r, boot);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Outputs, ::testing::Range(size_t(0), std::size(output_cases)),
                         [](const auto& info) {
                             std::string name;
                             // Stops at the colon, so "a FIFO: written straight through, still a
                             // FIFO" is named a_FIFO.
                             for (const char* p = output_cases[info.param].what; *p && *p != ':'; ++p)
                                 name += std::isalnum(uint8_t(*p)) ? *p : '_';
                             return name;
                         });

TEST(Outputs, StdoutATerminalIsRefused) {
    host::TempDir dir("kestova-image-test");
    Scene scene{dir.path()};
    scene.demo_kernel();
    if (!scene.terminal()) GTEST_SKIP() << scene.skip;
    scene.stdout_on_terminal = true;
    auto r = run_in(scene, {"--kernel", scene.path("k.bin"), "--output", "-"});
    EXPECT_EQ(r.exit_code, 1);
    // `out` holds both streams here, so the exact comparison also shows that no byte of the boot
    // file reached the terminal.
    EXPECT_EQ(r.out, "kestova-image: standard output: is a terminal; redirect it to a file or a pipe, or give "
                     "a file name\n");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"k.bin"}));
}

struct KernelInput {
    const char* what;
    // Sets the demo kernel up in the scene and returns the --kernel argument.
    std::function<std::string(Scene&)> prepare;
};

// The rows all name their FIFO in.fifo, because the test expects exactly that name beside
// boot.elf.
const KernelInput kernel_inputs[] = {
    {"a FIFO", [](Scene& s) {
         s.feed_fifo("in.fifo", host::read_file(image_test::demo_kernel()));
         return s.path("in.fifo");
     }},
    {"stdin, a pipe", [](Scene& s) {
         s.feed_fifo("in.fifo", host::read_file(image_test::demo_kernel()));
         s.stdin_path = s / "in.fifo";
         return std::string("-");
     }},
    {"a kernel filling the room below the link address, through a FIFO", [](Scene& s) {
         std::vector<uint8_t> kernel(room, 0);
         kernel[0x400] = 0x08;
         s.feed_fifo("in.fifo", std::move(kernel));
         return s.path("in.fifo");
     }},
};

TEST(KernelInputs, FifoAndStdinWithinTheBound) {
    for (const auto& c : kernel_inputs) {
        SCOPED_TRACE(c.what);
        host::TempDir dir("kestova-image-test");
        Scene scene{dir.path()};
        const std::string kernel = c.prepare(scene);
        auto r = run_in(scene, {"--kernel", kernel, "--output", scene.path("boot.elf")});
        scene.feed.reset();
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The summary's kernel size tells the rows apart. The room-filling kernel has no stored
        // boot file to compare with, so its summary is checked; the others must give the same
        // bytes as a build from a plain file.
        if (r.out.find("  kernel     24,772,608 bytes") != std::string::npos) {
            EXPECT_NE(r.out.find("room left  0 bytes below the link address"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(host::read_file(scene / "boot.elf"), demo_boot_file()) << r.out;
        }
        EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"boot.elf", "in.fifo"}));
    }
}

// ---- the progress bar, on a terminal only ----

TEST(Build, ProgressBarOnATerminal) {
    host::TempDir dir("kestova-image-test");
    // 2 << 20 is 2,097,152 bytes.
    write(dir.path() / "k.bin", image_test::sample_kernel(2 << 20));
    Scene scene{dir.path()};
    if (!scene.terminal()) GTEST_SKIP() << scene.skip;
    scene.stdout_on_terminal = true;
    auto r = run_in(scene, {"--kernel", scene.path("k.bin"), "--output", scene.path("boot.elf")});
    const std::string& seen = r.out;
    EXPECT_EQ(r.exit_code, 0) << seen;
    // The carriage return redraws the bar on one line, so the text seen holds each state it went
    // through, up to 100%.
    EXPECT_NE(seen.find("\rCompressing ["), std::string::npos) << seen;
    EXPECT_NE(seen.find("] 100%"), std::string::npos) << seen;
    EXPECT_NE(seen.find("kestova-image: wrote "), std::string::npos) << seen;
}

// ---- an interrupted run leaves nothing ----

TEST(Build, InterruptedRunLeavesNoFile) {
    host::TempDir dir("kestova-image-test");
    // 12,582,912 bytes, to keep the tool compressing while the test polls every 10 ms and sends
    // its signal.
    write(dir.path() / "k.bin", image_test::sample_kernel(12 << 20));
    // Made before the fork, so that the child has nothing to do but call execl.
    const std::string kernel = (dir.path() / "k.bin").string(), output = (dir.path() / "boot.elf").string();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(tool().c_str(), "kestova-image", "--kernel", kernel.c_str(), "--output", output.c_str(), nullptr);
        // Reached only when execl failed. _exit leaves at once, without running the destructors
        // and exit handlers copied from the parent, among them the one that removes the folder.
        _exit(127);
    }
    // Wait until the temporary file beside the output exists: the compression has begun.
    for (int i = 0; i < 500 && entries(dir.path()).size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait gives up after 500 rounds of 10 ms, about 5 s. Two entries could also mean a
    // finished build, k.bin and boot.elf, but such a run would not die of the signal and fails
    // below.
    EXPECT_EQ(entries(dir.path()).size(), 2u) << "the temporary output is created first";
    ::kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // An exit with status 143 would not do: the signal itself must end the tool, so that its
    // parent can tell an interruption from a failure.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"k.bin"}));
}

}  // namespace
