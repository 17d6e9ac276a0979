// A file that a host tool writes (a boot file, a report, a RAM dump), written so that a failed or
// interrupted run leaves nothing half-written behind:
// - a regular file, a symlink to one, or a new path: written into a temporary file beside the
//   final file (a symlink's target) and renamed over it at the end, keeping an existing file's
//   permission bits;
// - "-": standard output, written straight through; refused when it is a terminal; a path to
//   what stdout has open (/dev/stdout) is written there the same way;
// - an existing FIFO or character device: written straight through, no rename;
// - anything else (a directory, a block device, a socket) is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "host/signal_cleanup.h"

namespace host {

class OutputFile {
public:
    // Finds out what `path` is and refuses what can't take the file; creates and opens nothing.
    // `advice` ends the refusal of a block device or a socket ("write the boot file to a file
    // and copy it with the flash tool"). Throws std::runtime_error "NAME: reason".
    explicit OutputFile(std::filesystem::path path, std::string_view advice = "write it to a file");
    // Removes the temporary file unless commit() succeeded.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // The output's name for messages: the path as given, or "standard output".
    const std::string& name() const { return name_; }
    // Whether the file goes to stdout: "-", or a path that leads there (/dev/stdout).
    bool is_stdout() const { return is_stdout_; }
    // Whether the output already exists as the file that `st` describes (same device and inode).
    bool is_same_file(const struct stat& st) const;

    // Gets the output ready before the long work: creates the temporary file, or opens the FIFO
    // or device. Throws std::runtime_error "NAME: reason".
    void open();
    // Writes `bytes`; a file is flushed to disk and its temporary file renamed over it.
    // Throws std::runtime_error "NAME: reason", leaving no temporary file.
    void commit(std::span<const uint8_t> bytes);

private:
    enum class Kind { new_file, file, stream, stdout_stream };

    void discard() noexcept;
    [[noreturn]] void fail(int error) const;

    std::filesystem::path target_;  // what is opened, or the final file with its symlinks followed
    std::string name_;
    Kind kind_ = Kind::new_file;
    std::optional<struct stat> existing_;
    bool is_stdout_ = false;
    std::string temp_;
    int fd_ = -1;
    std::optional<host::RemoveOnSignal> temp_on_signal_;
};

}  // namespace host
