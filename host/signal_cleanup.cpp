#include "host/signal_cleanup.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace host {

namespace {

// A slot is free, being filled or emptied by the program, or armed: only armed slots are read by
// the handler, and the program changes a slot only while it is not armed.
enum : int { free_slot, busy_slot, armed_slot };

struct Slot {
    std::atomic<int> state{free_slot};
    char path[PATH_MAX];
};

std::array<Slot, 64> slots;
std::atomic<pid_t> running_child{0};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free,
              "the handler may only use lock-free atomics");

void on_stop_signal(int sig) {
    if (pid_t child = running_child.load(); child > 0) {
        ::kill(child, SIGKILL);
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
    }
    // Files first, then the folders that held them.
    for (auto& s : slots)
        if (s.state.load() == armed_slot) ::unlink(s.path);
    for (auto& s : slots)
        if (s.state.load() == armed_slot) ::rmdir(s.path);
    // The same signal again, now with its default action: it is delivered once this returns.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

void clean_up_on_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : stop_signals) sigaddset(&action.sa_mask, sig);  // one clean-up at a time
    for (int sig : stop_signals) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &action, nullptr);
    }
}

StopSignalsBlocked::StopSignalsBlocked() {
    sigset_t stop;
    sigemptyset(&stop);
    for (int sig : stop_signals) sigaddset(&stop, sig);
    ::pthread_sigmask(SIG_BLOCK, &stop, &old_);
}

StopSignalsBlocked::~StopSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

RemoveOnSignal::RemoveOnSignal(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (text.size() >= PATH_MAX) throw std::length_error(text + ": " + std::strerror(ENAMETOOLONG));
    for (slot_ = 0; slot_ < int(slots.size()); ++slot_) {
        int expected = free_slot;
        if (slots[size_t(slot_)].state.compare_exchange_strong(expected, busy_slot)) break;
    }
    if (slot_ == int(slots.size())) throw std::runtime_error("more than " + std::to_string(slots.size()) + " files to write at once");
    Slot& s = slots[size_t(slot_)];
    std::memcpy(s.path, text.c_str(), text.size() + 1);
    s.state.store(armed_slot);
}

RemoveOnSignal::~RemoveOnSignal() {
    slots[size_t(slot_)].state.store(free_slot);
}

void set_running_child(pid_t pid) noexcept { running_child.store(pid); }

}  // namespace host
