// kestova-image stopped by SIGINT, SIGTERM, SIGHUP or SIGPIPE in each phase of a build (reading the kernel,
// compressing, linking, writing the output): it dies of that very signal, as its caller must see,
// and leaves nothing behind, neither in its TMPDIR nor beside the output, nor a linker still
// running.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "host/bytes.h"
#include "image_support.h"

namespace {

namespace fs = std::filesystem;
using image_test::entries;
using image_test::random_bytes;

// Waits (a guard against a hang, not a time limit on the tool) until `ready` holds.
void wait_until(const std::function<bool()>& ready) {
    for (int i = 0; i < 30000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(ready()) << "the tool never reached the phase";
}

// One stopped run: the output's folder, the tool's own TMPDIR, and a folder for the test's helpers.
struct Stage {
    host::TempDir base{"kestova-image-signal"};
    fs::path out = base.path() / "out";
    fs::path tmp = base.path() / "tmp";
    fs::path aux = base.path() / "aux";
    std::vector<std::pair<std::string, std::string>> env;
    int fd = -1;  // the test's end of a FIFO, kept open while the tool runs

    Stage() {
        fs::create_directory(out);
        fs::create_directory(tmp);
        fs::create_directory(aux);
    }
    ~Stage() {
        if (fd >= 0) ::close(fd);
    }
};

struct Phase {
    const char* what;
    // Sets the phase up and returns the arguments after the tool's name.
    std::function<std::vector<std::string>(Stage&)> prepare;
    // Returns once the tool is in the phase.
    std::function<void(Stage&)> reached;
    // After the run: what else must be gone.
    std::function<void(Stage&)> check = [](Stage&) {};
};

std::vector<std::string> build_args(const Stage& s, const std::string& kernel, const std::string& output) {
    return {"--kernel", (s.out / kernel).string(), "--output", (s.out / output).string()};
}

// A linker that links as the real one does and then, for the image with its stream, writes its
// pid where the test finds it and waits to be stopped, its output lying in the link's folder.
void install_waiting_linker(Stage& s) {
    fs::create_directory(s.aux / "bin");
    const fs::path ld = s.aux / "bin" / "mips-linux-gnu-ld";
    const std::string pid = (s.aux / "ld.pid").string();
    const std::string script = "#!/bin/sh\n'" KESTOVA_TEST_MIPS_LD "' \"$@\" || exit\n"
                               "case \" $* \" in *\" stream.o \"*)\n"
                               "  echo $$ > '" + pid + ".part' && mv '" + pid + ".part' '" + pid + "' && exec sleep 60 ;;\n"
                               "esac\n";
    host::write_file(ld, std::span(reinterpret_cast<const uint8_t*>(script.data()), script.size()));
    fs::permissions(ld, fs::perms(0755));
    s.env.emplace_back("PATH", (s.aux / "bin").string() + ":" + std::getenv("PATH"));
}

pid_t waiting_linker(const Stage& s) {
    auto text = host::read_file(s.aux / "ld.pid");
    return pid_t(std::stol(std::string(text.begin(), text.end())));
}

const Phase phases[] = {
    {"reading the kernel from a FIFO",
     [](Stage& s) {
         EXPECT_EQ(::mkfifo((s.out / "k.fifo").c_str(), 0600), 0);
         return build_args(s, "k.fifo", "boot.elf");
     },
     [](Stage& s) {
         // Opens once the tool has opened it for reading; the tool then waits for the rest.
         s.fd = ::open((s.out / "k.fifo").c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(s.fd, 0);
         std::vector<uint8_t> start(4096, 0);
         ASSERT_EQ(host::write_all(s.fd, start), 0);
     }},
    {"compressing",
     [](Stage& s) {
         host::write_file(s.out / "k.bin", image_test::sample_kernel(12 << 20));
         return build_args(s, "k.bin", "boot.elf");
     },
     // The temporary file beside the output is created right before the compression.
     [](Stage& s) { wait_until([&] { return entries(s.out).size() == 2; }); }},
    {"linking",
     [](Stage& s) {
         fs::copy_file(image_test::demo_kernel(), s.out / "k.bin");
         install_waiting_linker(s);
         return build_args(s, "k.bin", "boot.elf");
     },
     [](Stage& s) { wait_until([&] { return fs::exists(s.aux / "ld.pid"); }); },
     [](Stage& s) {
         EXPECT_NE(::kill(waiting_linker(s), 0), 0) << "the linker was left running";
         EXPECT_EQ(errno, ESRCH);
     }},
    {"writing into a FIFO whose reader has stalled",
     [](Stage& s) {
         // Incompressible, so the boot file is far larger than the FIFO's buffer.
         host::write_file(s.out / "k.bin", random_bytes(1 << 20, 11));
         EXPECT_EQ(::mkfifo((s.out / "boot.fifo").c_str(), 0600), 0);
         s.fd = ::open((s.out / "boot.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         EXPECT_GE(s.fd, 0);
         return build_args(s, "k.bin", "boot.fifo");
     },
     [](Stage& s) {
         const int capacity = ::fcntl(s.fd, F_GETPIPE_SZ);
         wait_until([&] {
             int queued = 0;
             return ::ioctl(s.fd, FIONREAD, &queued) == 0 && queued >= capacity;
         });
     }},
};

struct Signal {
    int number;
    const char* name;
};

const Signal signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGPIPE, "SIGPIPE"}};

class Stopped : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(Stopped, DiesOfTheSignalAndLeavesNothing) {
    const Phase& phase = phases[std::get<0>(GetParam())];
    const Signal& signal = signals[std::get<1>(GetParam())];
    SCOPED_TRACE(std::string(signal.name) + " while " + phase.what);
    Stage s;
    auto args = phase.prepare(s);
    args.insert(args.begin(), image_test::tool().string());
    const auto before = image_test::snapshot(s.out);
    s.env.emplace_back("TMPDIR", s.tmp.string());

    pid_t pid = image_test::spawn(args, -1, -1, -1, s.env);
    phase.reached(s);
    ::kill(pid, signal.number);
    const int status = image_test::wait_status(pid);

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal.number)
        << (WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status))
                              : "died of signal " + std::to_string(WTERMSIG(status)));
    EXPECT_EQ(entries(s.tmp), std::vector<std::string>{}) << "nothing left in TMPDIR";
    EXPECT_EQ(image_test::snapshot(s.out), before) << "nothing left or changed beside the output";
    phase.check(s);
}

INSTANTIATE_TEST_SUITE_P(Phases, Stopped,
                         ::testing::Combine(::testing::Range(size_t(0), std::size(phases)),
                                            ::testing::Range(size_t(0), std::size(signals))),
                         [](const auto& info) {
                             std::string name = std::string(signals[std::get<1>(info.param)].name) + "_while_";
                             for (const char* p = phases[std::get<0>(info.param)].what; *p; ++p)
                                 name += std::isalnum(uint8_t(*p)) ? *p : '_';
                             return name;
                         });

}  // namespace
