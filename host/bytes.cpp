/*
 * Moves whole files between disk and memory over raw descriptors, and ties a temporary folder to
 * an object's lifetime. read_fd and write_all do the transfers and carry on after EINTR and short
 * counts; the functions that take a path turn errno into an exception naming it. The atomic write
 * goes through an OutputFile, opened before it is committed.
 */
#include "host/bytes.h"
#include "host/output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

namespace {
std::runtime_error file_error(const std::filesystem::path& path, const std::string& what) {
    return std::runtime_error(path.string() + ": " + what);
}
}  // namespace

std::vector<uint8_t> read_fd(int fd, const std::string& name, size_t at_most) {
    std::vector<uint8_t> bytes;
    uint8_t chunk[1 << 16];
    while (bytes.size() < at_most) {
        // Asks for no more than is left: with at_most 100000, a full first read takes 65536 bytes
        // and the next asks for 34464.
        ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, at_most - bytes.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(name + ": " + std::strerror(errno));
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw file_error(path, std::strerror(errno));
    try {
        auto bytes = read_fd(fd, path.string());
        ::close(fd);
        return bytes;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

// Returns the error instead of throwing, so that a caller can close or discard its descriptor
// first.
int write_all(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        done += size_t(n);
    }
    return 0;
}

void write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw file_error(path, std::strerror(errno));
    int e = write_all(fd, bytes);
    // Closing can report a late write failure; an earlier error from write_all is kept.
    if (::close(fd) != 0 && e == 0) e = errno;
    if (e != 0) throw file_error(path, std::strerror(e));
}

void write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    OutputFile file(path);
    file.open();
    file.commit(bytes);
}

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    const StopSignalsBlocked blocked;  // made and armed as one step
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error(std::string("cannot create a temporary directory: ") + std::strerror(errno));
    path_ = tmpl;
    try {
        on_signal_.emplace(path_);
    } catch (...) {
        ::rmdir(path_.c_str());
        throw;
    }
}

// Creates nothing. A deque grows without moving its entries, and a RemoveOnSignal can't be moved.
std::filesystem::path TempDir::file(const std::string& name) {
    std::filesystem::path path = path_ / name;
    files_.emplace_back(path);
    return path;
}

// Members are destroyed after this body, so the paths stay armed while the folder is removed.
TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace host
