// Byte-order helpers and whole-file I/O for the host tools.
#pragma once

#include <cstdint>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/signal_cleanup.h"

namespace host {

inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void put_be16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void put_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// The whole file; throws std::runtime_error naming the file and the reason.
std::vector<uint8_t> read_file(const std::filesystem::path& path);

// What `fd` yields up to its end, but never more than `at_most` bytes: reading stops there, so a
// bound one past a limit tells a longer input without reading all of it. Throws
// std::runtime_error "NAME: reason".
std::vector<uint8_t> read_fd(int fd, const std::string& name, size_t at_most = SIZE_MAX);

// Writes all of `bytes` to `fd`, going on after interruptions; 0, or the errno of the failure.
int write_all(int fd, std::span<const uint8_t> bytes);

// Writes `bytes` to `path`, created or emptied first: for files in a private folder, where nobody
// sees them half-written. Throws std::runtime_error on failure.
void write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// Writes `bytes` to `path` as an OutputFile (host/output_file.h) does: a file through a temporary
// file beside it, renamed over it at the end, so a failed write leaves nothing half-written.
// Throws std::runtime_error "PATH: reason" on failure.
void write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// A fresh private directory under the system's temporary directory ($TMPDIR, else /tmp),
// removed with the object. A stop signal (host/signal_cleanup.h) removes it too, with the files
// named through file(): those are the files a tool puts in it.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kestova");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // path() / name, removed by a stop signal from now on until the folder is gone.
    std::filesystem::path file(const std::string& name);

private:
    std::filesystem::path path_;
    std::optional<RemoveOnSignal> on_signal_;
    std::deque<RemoveOnSignal> files_;  // destroyed first, after the destructor has removed them
};

}  // namespace host
