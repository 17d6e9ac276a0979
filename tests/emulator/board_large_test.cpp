// kestova-board on the slowest boot file that kestova-image builds: a ~24.4 MB incompressible
// kernel for 64 MiB of RAM, made once by the board.large_kernel and board.large_boot_file setup
// tests. With 64 MiB it reaches the kernel entry within the default instruction limit and the
// kernel dumped there is the kernel file; on the default 32 MiB board its fault names the cause.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "host/bytes.h"
#include "host/process.h"

namespace {

TEST(LargeBootFile, ReachesTheKernelEntryWithinTheDefaultLimitWithTheKernelUnpackedExactly) {
    host::TempDir dir("board-large");
    const std::string dump = (dir.path() / "kernel.dump").string();
    const auto size = std::filesystem::file_size(KESTOVA_LARGE_KERNEL);
    const auto r = host::run_process({KESTOVA_BOARD_TOOL, "--ram", "64", "--dump",
                                      "0x80060000," + std::to_string(size) + "," + dump, KESTOVA_LARGE_BOOT});
    ASSERT_EQ(r.exit_code, 0) << r.output();
    const auto report = r.err.find("kestova-board: kernel-entry at 0x80060000 after ");
    ASSERT_NE(report, std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Starting kernel at 80060000..."), std::string::npos) << r.out;
    EXPECT_EQ(host::run_process({"cmp", KESTOVA_LARGE_KERNEL, dump}).exit_code, 0) << "the dump differs from the kernel";
    std::printf("%s\n", r.err.substr(report, r.err.find('\n', report) - report).c_str());
}

TEST(LargeBootFile, BuiltFor64MiBFaultsOnThe32MiBBoardBeyondItsRam) {
    const auto r = host::run_process({KESTOVA_BOARD_TOOL, "--console", "/dev/null", KESTOVA_LARGE_BOOT});
    EXPECT_EQ(r.exit_code, 3) << r.output();
    EXPECT_NE(r.err.find("  fault: write to unmapped address 0x820000"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" lies beyond the board's 32 MiB of RAM (--ram)\n"), std::string::npos) << r.err;
}

}  // namespace
