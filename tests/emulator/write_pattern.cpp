// Writes LENGTH deterministic, incompressible bytes (kestova::test::pattern_bytes) to FILE: a
// test kernel that no compressor shrinks, for the slowest boot files kestova-image builds.
// usage: write_pattern LENGTH SEED FILE
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "host/bytes.h"
#include "tests/support/device_test.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: write_pattern LENGTH SEED FILE\n");
        return 2;
    }
    try {
        const std::filesystem::path file = argv[3];
        if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
        host::write_file_atomic(file, kestova::test::pattern_bytes(std::strtoull(argv[1], nullptr, 10),
                                                                   uint32_t(std::strtoul(argv[2], nullptr, 10))));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "write_pattern: %s\n", e.what());
        return 1;
    }
    return 0;
}
