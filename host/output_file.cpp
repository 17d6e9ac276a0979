#include "host/output_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

#include "host/bytes.h"

namespace host {

namespace fs = std::filesystem;

namespace {

std::runtime_error failure(const std::string& name, const std::string& reason) {
    return std::runtime_error(name + ": " + reason);
}

// `path` with every symlink on its last component followed, as open() would follow them; the
// result may not exist yet (a new file, or the target of a dangling link).
fs::path follow_links(fs::path path, const std::string& name) {
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        if (hops == 40) throw failure(name, std::strerror(ELOOP));
        std::error_code ec;
        fs::path target = fs::read_symlink(path, ec);
        if (ec) throw failure(name, ec.message());
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
}

const char* refused_kind(mode_t mode) {
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

}  // namespace

OutputFile::OutputFile(fs::path path, std::string_view advice) {
    if (path == "-") {
        name_ = "standard output";
        kind_ = Kind::stdout_stream;
        struct stat st;
        if (::fstat(STDOUT_FILENO, &st) != 0) fail(errno);
        if (::isatty(STDOUT_FILENO))
            throw failure(name_, "is a terminal; redirect it to a file or a pipe, or give a file name");
        existing_ = st;
        is_stdout_ = true;
        return;
    }
    name_ = path.string();
    // What the path leads to, as open() would find it (also through /dev/stdout and the like,
    // whose links name no path when they lead to a pipe).
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) fail(errno);
        target_ = follow_links(std::move(path), name_);  // a new file, perhaps a dangling link's target
        return;
    }
    existing_ = st;
    struct stat out;
    if (::fstat(STDOUT_FILENO, &out) == 0 && is_same_file(out)) {
        // What stdout already has open (/dev/stdout into a pipe, or appending to a file): written
        // there, as "-" is, so that a file is neither replaced nor its earlier bytes lost.
        kind_ = Kind::stdout_stream;
        is_stdout_ = true;
    } else if (S_ISREG(st.st_mode)) {
        kind_ = Kind::file;
        target_ = follow_links(std::move(path), name_);
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        kind_ = Kind::stream;
        target_ = std::move(path);
    } else if (S_ISDIR(st.st_mode)) {
        fail(EISDIR);
    } else {
        throw failure(name_, std::string("is ") + refused_kind(st.st_mode) + ", not a file; " + std::string(advice));
    }
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::is_same_file(const struct stat& st) const {
    return existing_ && existing_->st_dev == st.st_dev && existing_->st_ino == st.st_ino;
}

void OutputFile::fail(int error) const { throw failure(name_, std::strerror(error)); }

void OutputFile::open() {
    switch (kind_) {
    case Kind::stdout_stream:
        fd_ = STDOUT_FILENO;
        return;
    case Kind::stream:
        // No O_CREAT and no O_TRUNC: a FIFO or a device is written as it stands.
        fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) fail(errno);
        return;
    case Kind::new_file:
    case Kind::file: {
        fs::path dir = target_.parent_path().empty() ? "." : target_.parent_path();
        temp_ = (dir / ("." + target_.filename().string() + ".XXXXXX")).string();
        const host::StopSignalsBlocked blocked;  // made and armed as one step
        fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
        if (fd_ < 0) fail(errno);
        try {
            temp_on_signal_.emplace(temp_);
        } catch (...) {
            discard();
            throw;
        }
        return;
    }
    }
}

void OutputFile::discard() noexcept {
    if (fd_ < 0 || kind_ == Kind::stdout_stream) return;
    ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_on_signal_.reset();
}

void OutputFile::commit(std::span<const uint8_t> bytes) {
    if (fd_ < 0) throw std::logic_error("OutputFile: commit without open");
    auto fail_and_discard = [&](int error) {
        discard();
        fail(error);
    };
    if (int e = write_all(fd_, bytes)) fail_and_discard(e);
    if (kind_ == Kind::stdout_stream) return;
    if (kind_ == Kind::stream) {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail(errno);
        return;
    }
    // An existing file keeps its permission bits; a new one gets what creating it would give.
    mode_t mode = 0;
    if (existing_) {
        mode = existing_->st_mode & 07777;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(fd_, mode) != 0 || ::fsync(fd_) != 0) fail_and_discard(errno);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 || ::rename(temp_.c_str(), target_.c_str()) != 0) {
        int error = errno;
        ::unlink(temp_.c_str());
        temp_on_signal_.reset();
        fail(error);
    }
    temp_on_signal_.reset();
}

}  // namespace host
