/*
 * Writes an output through a temporary file that the constructor creates and commit renames into
 * place. An open fd_ means that the temporary file still belongs to the object; discard and commit
 * set it to -1, which makes later cleanup do nothing. The path is also kept in static storage for
 * the signal handler, so only one OutputFile may be active at a time.
 */
#include "image/output_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kestova::image {

namespace {

// The temporary file of the one output being written, for remove_pending().
char pending_path[PATH_MAX];
// Set only after pending_path is complete, so the handler never reads a half-copied path.
volatile std::sig_atomic_t pending = 0;

std::runtime_error failure(const std::filesystem::path& path, int error) {
    return std::runtime_error(path.string() + ": " + std::strerror(error));
}

}  // namespace

OutputFile::OutputFile(std::filesystem::path path) : path_(std::move(path)) {
    std::error_code ec;
    // Refused here because the rename would otherwise fail only after all the work.
    if (std::filesystem::is_directory(path_, ec)) throw failure(path_, EISDIR);
    std::filesystem::path dir = path_.parent_path().empty() ? "." : path_.parent_path();
    // Same directory as the output, since rename can't cross file systems: "boot.elf" gives
    // "./.boot.elf.XXXXXX".
    temp_ = (dir / ("." + path_.filename().string() + ".XXXXXX")).string();
    if (temp_.size() >= sizeof pending_path) throw failure(path_, ENAMETOOLONG);
    // Replaces the X characters inside temp_, so the copy for the handler has to follow.
    fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
    if (fd_ < 0) throw failure(path_, errno);
    std::memcpy(pending_path, temp_.c_str(), temp_.size() + 1);
    pending = 1;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() noexcept {
    if (fd_ < 0) return;
    pending = 0;
    ::close(fd_);
    ::unlink(temp_.c_str());
    fd_ = -1;
}

void OutputFile::commit(std::span<const uint8_t> bytes) {
    if (fd_ < 0) throw std::logic_error("OutputFile committed twice");
    // Takes the error as an argument because the close and unlink in discard may change errno.
    auto fail = [&](int error) {
        discard();
        return failure(path_, error);
    };
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw fail(errno);
        // write may accept only part of the data; the loop continues behind it.
        done += size_t(n);
    }
    // The permissions a newly created file would get.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // mkostemp creates the file for its owner alone. With a umask of 022 this gives 0644. The
    // fsync comes before the rename, so the final name isn't given to data still waiting to reach
    // the disk.
    if (::fchmod(fd_, 0666 & ~mask) != 0 || ::fsync(fd_) != 0) throw fail(errno);
    pending = 0;
    int fd = fd_;
    // Given up before close, so that the destructor can't close the descriptor a second time.
    fd_ = -1;
    if (::close(fd) != 0 || ::rename(temp_.c_str(), path_.c_str()) != 0) {
        int error = errno;
        ::unlink(temp_.c_str());
        throw failure(path_, error);
    }
}

void OutputFile::remove_pending() noexcept {
    // Uses only the flag, the static array and unlink, all of which a signal handler may use.
    if (pending) ::unlink(pending_path);
}

}  // namespace kestova::image
