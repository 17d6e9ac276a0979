/*
 * Starts a program with posix_spawnp, collects its stdout and stderr through two pipes, then reaps
 * it and reports how it ended. While the child runs, its pid is registered with the signal
 * clean-up, so that a stop signal ends it as well. run_checked builds on this and turns a bad
 * ending into an exception; find_program does its own search and starts nothing.
 */
#include "host/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include "host/signal_cleanup.h"

extern char** environ;

namespace host {

ProcessResult run_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                          const std::filesystem::path& stdin_path) {
    if (argv.empty()) throw std::runtime_error("run_process: empty argument vector");
    int out[2], err[2];
    // Close-on-exec keeps these descriptors out of the child; the copies that dup2 makes for its
    // stdout and stderr don't carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        // Saved first, as the closes below may change errno.
        int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error(std::string("pipe: ") + std::strerror(e));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in this order, so a relative stdin_path is opened from the tool's own
    // folder, before the change to cwd.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The stop signals wait until the child is known to the signal clean-up, which ends it;
    // the child itself starts with the signal mask it would have had.
    pid_t pid;
    int rc;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    {
        const StopSignalsBlocked blocked;
        posix_spawnattr_setsigmask(&attr, &blocked.old_mask());
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
        // A failed spawn leaves no valid pid to register. The clean-up holds a single pid, so an
        // overlapping call would replace this one.
        if (rc == 0) set_running_child(pid);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        // posix_spawnp returns its error number, so the reason comes from rc and not from errno.
        throw std::runtime_error(argv[0] + ": cannot run: " + std::strerror(rc));
    }

    // Both pipes are drained together, so neither can fill up and stall the program.
    ProcessResult result{0, {}, {}};
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[65536];
    // Runs until both pipes reach their end, which needs every write end closed: the tool's own
    // were closed above, but a process that the child leaves behind with its stdout still holds
    // one.
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up may come with data still in the pipe, so it leads to a read as well, and
            // only a read of 0 or a real error closes that end. poll skips an entry whose fd is
            // -1.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0) ::close(fd.fd);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // Kept until the wait is over, so that a stop signal meanwhile still ends the child; a reaped
    // pid may later belong to another process.
    set_running_child(0);
    // Exit status 3 gives 3; death by SIGKILL (9) gives 137, so run_checked treats it as a failure
    // too.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

ProcessResult run_checked(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
    ProcessResult result = run_process(argv, cwd);
    if (result.exit_code != 0)
        throw std::runtime_error(argv[0] + " failed (exit " + std::to_string(result.exit_code) +
                                 "): " + result.output());
    return result;
}

std::filesystem::path find_program(const std::string& program) {
    // Folders usually have the execute bit, so access() alone would accept them. With an error
    // code, a missing file is just false and doesn't throw.
    auto runnable = [](const std::filesystem::path& file) {
        std::error_code ec;
        return std::filesystem::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0;
    };
    if (program.find('/') != std::string::npos)
        return runnable(program) ? std::filesystem::path(program) : std::filesystem::path();
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/bin:/usr/bin";
    // An empty entry means the current folder: "/a::/b" tries "/a", "." and "/b", and a PATH set
    // to nothing tries just ".".
    for (;;) {
        size_t end = dirs.find(':');
        std::string_view dir = dirs.substr(0, end);
        std::filesystem::path file = std::filesystem::path(dir.empty() ? "." : dir) / program;
        if (runnable(file)) return file;
        if (end == std::string_view::npos) return {};
        dirs.remove_prefix(end + 1);
    }
}

}  // namespace host
