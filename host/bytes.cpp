/*
 * Reads whole files into memory, replaces files in one step and manages temporary directories, on
 * top of POSIX calls. Failures become std::runtime_error with the system's reason; errno is
 * captured before clean-up calls, which may overwrite it. Reads and writes interrupted by a signal
 * are retried.
 */
#include "host/bytes.h"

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

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw file_error(path, std::strerror(errno));
    std::vector<uint8_t> bytes;
    uint8_t chunk[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            throw file_error(path, std::strerror(e));
        }
        // Zero means end of file; a shorter read than asked for does not, so the loop goes on
        // until then.
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return bytes;
}

void write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    // The temporary file must share the target's directory, since rename cannot cross file
    // systems. A bare name has an empty parent, hence ".".
    std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
    std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw file_error(path, std::string("cannot create a file beside it: ") + std::strerror(errno));
    auto fail = [&](int e) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return file_error(path, std::strerror(e));
    };
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fail(errno);
        }
        // write may take fewer bytes than offered, so the next round continues behind them.
        done += size_t(n);
    }
    // mkstemp creates the file with mode 0600, so it is widened here. fsync comes before the
    // rename so that the new name does not reach the disk ahead of its data.
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) throw fail(errno);
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmpl.c_str());
        throw file_error(path, std::strerror(e));
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmpl.c_str());
        throw file_error(path, std::strerror(e));
    }
}

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error(std::string("cannot create a temporary directory: ") + std::strerror(errno));
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace host
