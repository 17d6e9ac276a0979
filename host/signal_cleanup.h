// Leaving nothing behind when a tool is stopped by SIGINT, SIGTERM, SIGHUP or SIGPIPE.
//
// A tool calls clean_up_on_signals() once, at its start. From then on such a signal ends the
// outside program that run_process is waiting for (and waits for it, so that it writes nothing
// more), removes every path that a RemoveOnSignal holds, and ends the tool with the same signal,
// so that its parent sees how it ended. The handler does only async-signal-safe things.
#pragma once

#include <csignal>
#include <filesystem>
#include <sys/types.h>

namespace host {

// SIGPIPE among them: a reader that goes away (`kestova-board boot.elf | head`) ends the tool too.
inline constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Installs the handler for the stop signals, except for a signal that the tool was started with
// ignored (nohup, a background job): that one stays ignored.
void clean_up_on_signals();

// While it lives, the stop signals wait: for making a file and arming its RemoveOnSignal as one
// step. `old_mask()` is the mask from before, for a child to start with.
class StopSignalsBlocked {
public:
    StopSignalsBlocked();
    ~StopSignalsBlocked();
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;
    const sigset_t& old_mask() const { return old_; }

private:
    sigset_t old_;
};

// While it lives, `path` (a file, or a folder whose files are all held too) is removed on a
// signal. It removes nothing itself: the normal road cleans up in its own way. Throws
// std::length_error for a path too long to keep, std::runtime_error when 64 paths are held.
class RemoveOnSignal {
public:
    explicit RemoveOnSignal(const std::filesystem::path& path);
    ~RemoveOnSignal();
    RemoveOnSignal(const RemoveOnSignal&) = delete;
    RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;

private:
    int slot_;
};

// For run_process: the child it waits for, 0 when none.
void set_running_child(pid_t pid) noexcept;

}  // namespace host
