// Running outside programs from an argument vector, never through a shell.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace host {

struct ProcessResult {
    int exit_code;       // the program's exit status, or 128 + signal
    std::string output;  // what it wrote to stdout and stderr, interleaved
};

// Runs argv[0] (searched on PATH when it has no slash) with `argv`, in `cwd` when given, and
// waits for it. Throws std::runtime_error when it cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

}  // namespace host
