/*
 * Runs external tools for the image builder's tests, and models how a flash partition is measured
 * and split. The stream checks write their input to a temporary folder, pass it through run() to
 * two decoders and compare the output with the kernel. spawn() instead returns while its child is
 * still running, so a caller follows it with wait_status(). The FIFO helpers do their blocking
 * work on a thread that shares a stop flag with its object and is joined before the object goes.
 * partition_split() starts its search at the length that measured_length() reads from the ELF
 * header.
 */
#include "image_support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <pty.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "host/bytes.h"
#include "host/process.h"

namespace image_test {

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> b(n);
    std::mt19937 rng(seed);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

fs::path tool() { return KESTOVA_IMAGE_TOOL; }
fs::path demo_kernel() { return KESTOVA_DEMO_KERNEL; }

Run run(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& stdin_path) {
    return host::run_process(argv, cwd, stdin_path);
}

std::vector<uint8_t> sample_kernel(size_t length, uint32_t seed) {
    static const char text[] =
        "Linux version 5.4 (builder@host) #1 SMP mips ath79 console=ttyS0,115200 rootfstype=squashfs ";
    std::vector<uint8_t> k;
    // One round of the loop below appends at most 128 bytes (32 words of 4), so the overshoot past
    // `length` fits in the reserve and the vector doesn't reallocate.
    k.reserve(length + 4096);
    // The xorshift generator below never leaves the state 0. The added constant keeps seed 0 away
    // from it, as x then starts at 12345.
    uint32_t x = seed * 2654435761u + 12345;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    k.resize(1024, 0);  // like a kernel image's first bytes
    while (k.size() < length) {
        uint32_t kind = next() % 8;
        if (kind < 5) {  // instruction-like words: a few opcodes, small immediates, registers
            for (int i = 0; i < 32; ++i) {
                // The fields land in bits 28 to 30, 21 to 25, 16 to 20 and 0 to 8. Field values 2,
                // 3, 4 and 5 give 0x20640005, which the next line stores high byte first as 20 64
                // 00 05.
                uint32_t op = (next() % 6) << 28 | (next() % 32) << 21 | (next() % 32) << 16 | (next() % 512);
                for (int b = 3; b >= 0; --b) k.push_back(uint8_t(op >> (8 * b)));
            }
        } else if (kind < 7) {  // text
            // Copies a tail of the text, from a random offset to its end. The -1 leaves out the
            // terminating zero, and at least one character remains.
            size_t from = next() % (sizeof text - 1);
            k.insert(k.end(), text + from, text + sizeof text - 1);
        } else {  // noise
            for (int i = 0; i < 64; ++i) k.push_back(uint8_t(next()));
        }
    }
    // Cuts off what the last round wrote too much. A `length` below 1024 skips the loop and gives
    // zeros only.
    k.resize(length);
    return k;
}

namespace {

// Appends the input path to `argv_head`, and an output path too when `to_file` is set; otherwise
// the decoded bytes are taken from stdout. `error` is written only when the tool exits with a
// nonzero code, so after a success it keeps its earlier content.
std::optional<std::vector<uint8_t>> decode(const std::vector<std::string>& argv_head, bool to_file,
                                           std::span<const uint8_t> stream, std::string* error) {
    host::TempDir dir("kestova-image-decode");
    host::write_file_atomic(dir.path() / "in.lzma", stream);
    std::vector<std::string> argv = argv_head;
    argv.push_back((dir.path() / "in.lzma").string());
    if (to_file) argv.push_back((dir.path() / "out.bin").string());
    Run r = run(argv);
    if (r.exit_code != 0) {
        if (error) *error = r.err;
        return std::nullopt;
    }
    if (!to_file) return std::vector<uint8_t>(r.out.begin(), r.out.end());
    return host::read_file(dir.path() / "out.bin");
}

}  // namespace

std::optional<std::vector<uint8_t>> decode_with_xz(std::span<const uint8_t> stream, std::string* error) {
    return decode({"xz", "--format=lzma", "--decompress", "--stdout"}, false, stream, error);
}

std::optional<std::vector<uint8_t>> decode_with_lzma_alone(std::span<const uint8_t> stream, std::string* error) {
    return decode({"lzma_alone", "d"}, true, stream, error);
}

::testing::AssertionResult decodes_exactly_without_end_marker(std::span<const uint8_t> stream,
                                                              std::span<const uint8_t> kernel) {
    // Comparing with both end iterators makes a difference in length count as a mismatch, and a
    // failed decode (nullopt) is never the same.
    auto same = [&](const std::optional<std::vector<uint8_t>>& out) {
        return out && std::equal(out->begin(), out->end(), kernel.begin(), kernel.end());
    };
    std::string error;
    auto xz = decode_with_xz(stream, &error);
    if (!same(xz))
        return ::testing::AssertionFailure() << "xz: " << (xz ? std::to_string(xz->size()) + " bytes differ" : error);
    auto alone = decode_with_lzma_alone(stream, &error);
    if (!same(alone))
        return ::testing::AssertionFailure()
               << "lzma_alone: " << (alone ? std::to_string(alone->size()) + " bytes differ" : error);
    // Bytes 5 to 12 of the header hold the size, and all ones there mean that it is unknown. A
    // decoder must then rely on an end marker, so a successful decode proves that the stream has
    // one.
    std::vector<uint8_t> unsized(stream.begin(), stream.end());
    std::fill(unsized.begin() + 5, unsized.begin() + 13, 0xFF);
    if (decode_with_xz(unsized, &error)) return ::testing::AssertionFailure() << "xz found an end marker";
    // The wanted failure is running out of input; another error would prove nothing about the
    // marker. The first letter is left out so that either case of it matches.
    if (error.find("nexpected end of input") == std::string::npos)
        return ::testing::AssertionFailure() << "xz without a size: " << error;
    return ::testing::AssertionSuccess();
}

std::span<const uint8_t> stream_in_boot_file(std::span<const uint8_t> boot_file, uint64_t kernel_bytes) {
    constexpr size_t image_offset = 0x1000;
    if (boot_file.size() < image_offset + 13) return {};
    // 52 is the size of an ELF32 header, so the first program header is expected right behind it,
    // with p_filesz 16 bytes in.
    uint32_t image_length = host::be32(&boot_file[52 + 16]);  // p_filesz
    auto image = boot_file.subspan(image_offset, image_length);
    uint8_t header[13] = {0x6D, 0x00, 0x00, 0x80, 0x00};
    // Little-endian over 8 bytes: a kernel of 1048909 bytes (0x10014D) gives 4D 01 10 and five
    // zeros.
    for (int i = 0; i < 8; ++i) header[5 + i] = uint8_t(kernel_bytes >> (8 * i));
    // Offsets count from the image's start, not the file's. Adding the header's size on the left
    // keeps an image shorter than 13 bytes from wrapping the unsigned comparison.
    for (size_t at = 0; at + sizeof header <= image.size(); at += 4)
        if (std::memcmp(&image[at], header, sizeof header) == 0) return image.subspan(at);
    return {};
}

std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> seen;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // Doesn't follow links, so a symlink is recorded as such even when its target is missing.
        // A FIFO ends up in the last branch and is never opened, which could block.
        auto status = e.symlink_status();
        if (fs::is_symlink(status)) {
            seen[name] = "symlink to " + fs::read_symlink(e.path()).string();
        } else if (fs::is_regular_file(status)) {
            auto bytes = host::read_file(e.path());
            seen[name] = "file " + std::string(bytes.begin(), bytes.end());
        } else {
            seen[name] = "kind " + std::to_string(int(status.type()));
        }
    }
    return seen;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    // Has to come before the change below, and copies the text because the pointer from getenv()
    // may not outlive it. An empty old value is kept apart from an unset one, which leaves `old_`
    // without a value. Objects for the same name must be destroyed in reverse order to restore the
    // right value.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value.empty())
        ::unsetenv(name_.c_str());
    else
        ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

// Closes whatever is not -1. A caller that closes an end itself must set that member to -1, or a
// descriptor reused under the same number would be closed here.
Pty::~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
}

std::unique_ptr<Pty> open_pty(std::string* why) {
    auto pty = std::make_unique<Pty>();
    char name[256];
    if (::openpty(&pty->master, &pty->slave, name, nullptr, nullptr) != 0) {
        if (why)
            *why = std::string("no pseudo-terminal can be opened here, as in a build root without /dev/pts ") +
                   "(openpty: " + std::strerror(errno) + ")";
        return nullptr;
    }
    pty->slave_path = name;
    // Without raw mode the terminal layer would edit the bytes, for example turn "\n" into "\r\n"
    // on output.
    termios raw;
    ::tcgetattr(pty->slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(pty->slave, TCSANOW, &raw);
    return pty;
}

std::string read_to_end(int fd) {
    std::string seen;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Takes a read error for the end as well, which covers the EIO of a pseudo-terminal's
        // master. That error comes only when no slave descriptor is left open, so this process
        // must have closed its own slave first or the read blocks.
        if (n <= 0) break;
        seen.append(buf, size_t(n));
    }
    return seen;
}

extern "C" char** environ;

pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err,
            const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string_view entry = *e;
        // Drops an inherited entry that `env` sets again, so the child doesn't see two values for
        // one name: with {"TERM", "dumb"}, an inherited "TERM=xterm" is left out. The text before
        // '=' is compared whole, so "TERMINFO" stays.
        bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& kv) {
            return entry.substr(0, entry.find('=')) == kv.first;
        });
        if (!replaced) env_text.emplace_back(entry);
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp, args;
    // Pointers are taken only once `env_text` is complete, since a growing vector moves its
    // strings and would leave them dangling.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order they are added, so a number from 0 to 2 given for
    // a later stream means what the earlier actions have put there.
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    // Ignored signals and the signal mask pass through exec. Without this reset, a child of a test
    // that ignores SIGINT, or of a thread that blocks SIGPIPE, would not react to them as usual.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    // The two sets above take effect only with these flags.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // Not the posix_spawnp variant: PATH isn't searched, so argv[0] must be a path and `argv` must
    // not be empty. Failure comes back as the return value rather than in errno.
    int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(argv[0] + ": cannot run: " + std::strerror(rc));
    return pid;
}

// Returns the raw status, to be taken apart with WIFEXITED, WTERMSIG and the like. A signal that
// interrupts the wait only restarts it.
int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return status;
}

FifoFeed::FifoFeed(fs::path path, std::vector<uint8_t> bytes) : path_(std::move(path)) {
    thread_ = std::thread([this, bytes = std::move(bytes)] {
        // A reader that goes away early gives EPIPE here rather than SIGPIPE to the whole test.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        // Opening without blocking succeeds once a reader has the FIFO open.
        int fd = -1;
        // With O_NONBLOCK, opening a FIFO that has no reader fails at once instead of waiting.
        // Trying again each millisecond lets the thread notice `stop_`; a blocking open would hang
        // the destructor's join when no reader comes.
        while (!stop_ && (fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (fd < 0) return;
        ::fcntl(fd, F_SETFL, 0);
        // The descriptor blocks again by now, so a full pipe makes the write wait for the reader
        // instead of failing with EAGAIN.
        host::write_all(fd, bytes);
        ::close(fd);
    });
}

FifoFeed::~FifoFeed() {
    // The thread looks at the flag only while it waits for a reader. Once one has opened the FIFO,
    // the join lasts until the bytes are written or the reader has closed its end.
    stop_ = true;
    thread_.join();
}

FifoDrain::FifoDrain(fs::path path) {
    // Opened now, without blocking: the thread then needs nothing more of the path.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    thread_ = std::thread([this] {
        // poll() reports nothing until a writer has come, and the hang-up once it has gone.
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit bounds how long a request to stop goes unnoticed. If the open
            // failed, fd_ is -1, which poll() passes over, so the thread just waits for `stop_`.
            int ready = ::poll(&p, 1, 50);
            if (ready > 0) {
                uint8_t buf[65536];
                ssize_t got = ::read(fd_, buf, sizeof buf);
                if (got > 0) {
                    bytes_.insert(bytes_.end(), buf, buf + got);
                    continue;
                }
                if (got == 0) return;
            }
            // Obeyed only when poll() has nothing to report, so data already in the FIFO is still
            // read after finish() has set the flag.
            if (ready <= 0 && stop_) return;
        }
    });
}

void FifoDrain::finish() {
    // Makes a second call do nothing: bytes() finishes first and the destructor calls again, yet
    // the descriptor must be closed only once.
    if (!thread_.joinable()) return;
    stop_ = true;
    // The join comes before the close because the thread still uses fd_, and before bytes_ is read
    // because no lock guards it.
    thread_.join();
    ::close(fd_);
}

FifoDrain::~FifoDrain() { finish(); }

std::vector<uint8_t> FifoDrain::bytes() {
    finish();
    return bytes_;
}

std::optional<uint64_t> measured_length(std::span<const uint8_t> partition) {
    // Step 1: the first 64 bytes must begin with the ELF magic and a class of 1 or 2.
    if (partition.size() < 64) return std::nullopt;
    const uint8_t* h = partition.data();
    if (h[0] != 0x7F || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') return std::nullopt;
    if (h[4] != 1) return std::nullopt;  // class 2 (64-bit) is not modelled here: ours is class 1
    // Step 2: the boot file's length, read in the device's byte order (big-endian).
    uint64_t length = 0;
    uint32_t shoff = host::be32(h + 32);
    if (shoff != 0) {
        // The end of the section header table: e_shoff + e_shentsize * e_shnum. With an offset of
        // 0x5000 and 5 entries of 40 bytes that is 20480 + 200 = 20680. The sum is 64 bits wide so
        // that it can't wrap, and it isn't checked against the partition's size.
        length = uint64_t(shoff) + uint64_t(host::be16(h + 46)) * host::be16(h + 48);
    } else {
        // Without a section header table the length is the furthest p_offset + p_filesz of the
        // program headers, whatever their order. With no program headers it stays 0.
        uint32_t phoff = host::be32(h + 28);
        uint16_t phentsize = host::be16(h + 42), phnum = host::be16(h + 44);
        for (uint32_t i = 0; i < phnum; ++i) {
            uint64_t at = uint64_t(phoff) + uint64_t(i) * phentsize;
            if (at + 32 > partition.size()) return std::nullopt;
            length = std::max<uint64_t>(length, uint64_t(host::be32(&partition[at + 4])) +
                                                    host::be32(&partition[at + 16]));
        }
    }
    return length;
}

std::optional<uint64_t> partition_split(std::span<const uint8_t> partition, uint32_t erase_block) {
    auto length = measured_length(partition);
    if (!length) return std::nullopt;
    // Step 3: a root file system at exactly that length, then at each erase-block boundary behind it.
    auto rootfs_at = [&](uint64_t at) {
        if (at + 4 > partition.size()) return false;
        const uint8_t* m = &partition[at];
        bool squashfs = std::memcmp(m, "hsqs", 4) == 0;
        // The JFFS2 magic 0x1985 is accepted in either byte order.
        bool jffs2 = (m[0] == 0x85 && m[1] == 0x19) || (m[0] == 0x19 && m[1] == 0x85);
        bool ubi = std::memcmp(m, "UBI#", 4) == 0;
        return squashfs || jffs2 || ubi;
    };
    // The first probe is at the exact length, the later ones at multiples of `erase_block`, which
    // must not be 0. For a length of 0x12345 and blocks of 0x10000 it looks at 0x12345, 0x20000,
    // 0x30000 and so on. A length at or past the partition's end means no probe and no split.
    for (uint64_t at = *length; at < partition.size(); at = (at / erase_block + 1) * erase_block)
        if (rootfs_at(at)) return at;  // Step 4: split here
    return std::nullopt;
}

}  // namespace image_test
