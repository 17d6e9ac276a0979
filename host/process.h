// Running outside programs from an argument vector, never through a shell.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace host {

struct ProcessResult {
    int exit_code;    // the program's exit status, or 128 + signal
    std::string out;  // what it wrote to stdout
    std::string err;  // what it wrote to stderr

    // Both, for messages: stdout, then stderr.
    std::string output() const { return out + err; }
};

// Runs argv[0] (searched on PATH when it has no slash) with `argv`, stdin from `stdin_path`, in
// `cwd` when given, and waits for it. Throws std::runtime_error when it cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {},
                          const std::filesystem::path& stdin_path = "/dev/null");

// The same, and a non-zero exit status throws std::runtime_error with the program's own words.
ProcessResult run_checked(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

// The file that run_process would start for `program`: itself when it holds a slash, else the
// first executable of that name in a folder of $PATH (/bin:/usr/bin when PATH is not set);
// empty when there is none.
std::filesystem::path find_program(const std::string& program);

}  // namespace host
