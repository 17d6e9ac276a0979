// An output written whole into a temporary file beside its final name and renamed over that name
// at the end, so that a failed or interrupted run leaves no half-written file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace kestova::image {

class OutputFile {
public:
    // Creates the temporary file now, so that an output that can't be written fails before any
    // work is done. Throws std::runtime_error "PATH: reason".
    explicit OutputFile(std::filesystem::path path);
    // Removes the temporary file unless commit() succeeded.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Writes `bytes`, flushes them to disk and renames the file over the output.
    // Throws std::runtime_error "PATH: reason", leaving nothing behind.
    void commit(std::span<const uint8_t> bytes);

    // For a signal handler: removes the temporary file of the output being written, if any.
    // Async-signal-safe.
    static void remove_pending() noexcept;

private:
    void discard() noexcept;
    std::filesystem::path path_;
    std::string temp_;
    int fd_ = -1;
};

}  // namespace kestova::image
