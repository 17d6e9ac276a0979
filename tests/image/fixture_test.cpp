// The boot file that kestova-image builds from the shared ~22 MB kernel fixture (built once, by
// the image.fixture_boot_file test): readelf, two independent decoders, and the kernel's
// flash-partition measure with a squashfs root file system behind it.
#include <gtest/gtest.h>

#include "emulator/board.h"
#include "host/bytes.h"
#include "host/elf32.h"
#include "image_support.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
    std::vector<uint8_t> kernel = host::read_file(KESTOVA_FIXTURE_KERNEL);
    std::vector<uint8_t> boot = host::read_file(KESTOVA_FIXTURE_BOOT);
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

TEST(FixtureBootFile, ReadelfReadsItWithoutAWarning) {
    auto r = image_test::run({"readelf", "--file-header", "--program-headers", "--section-headers",
                              "--symbols", "--wide", KESTOVA_FIXTURE_BOOT});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Entry point address:               0x80060000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("LOAD           0x001000 0x80060000 0x80060000"), std::string::npos) << r.out;
}

TEST(FixtureBootFile, LengthIsTheEndOfTheSectionHeaderTable) {
    const auto& boot = fixture().boot;
    const auto elf = host::parse_elf32(boot);
    EXPECT_EQ(boot.size(), elf.header.shoff + uint32_t(elf.header.shentsize) * elf.header.shnum);
    EXPECT_EQ(boot.size(), (0x1000 + elf.segments.at(0).filesz + 3) / 4 * 4 + 412);
}

TEST(FixtureBootFile, StreamDecodesToTheKernelAndEndsTheImage) {
    const auto& f = fixture();
    auto stream = image_test::stream_in_boot_file(f.boot, f.kernel.size());
    ASSERT_FALSE(stream.empty()) << "no stream header for the kernel's size";

    EXPECT_TRUE(image_test::decodes_exactly_without_end_marker(stream, f.kernel));
    std::string error;
    // And the image's last byte is the stream's: without it the kernel can't be decoded.
    EXPECT_FALSE(image_test::decode_with_xz(stream.first(stream.size() - 1), &error));
}

// The boot file boots: the kernel lies unpacked at the load address when it is entered.
TEST(FixtureBootFile, BootsToTheKernelEntry) {
    const auto& f = fixture();
    board::Board b;
    b.load_elf(f.boot);
    auto r = b.run();
    ASSERT_EQ(r.end, board::End::KernelEntry) << board::end_name(r.end) << " " << r.fault << "\n" << r.console;
    EXPECT_EQ(r.pc, 0x80060000u);
    EXPECT_EQ(r.a, board::Config{}.args);
    const std::string tail = "Decompressing kernel... done!\n\rStarting kernel at 80060000...\n\r\n\r";
    ASSERT_GE(r.console.size(), tail.size());
    EXPECT_EQ(r.console.substr(r.console.size() - tail.size()), tail) << r.console;
    EXPECT_TRUE(b.read(0x80060000, uint32_t(f.kernel.size())) == f.kernel);
}

// A partition of 13.5 MiB with the boot file at its first byte and a squashfs behind it.
class Partition : public ::testing::Test {
protected:
    static constexpr uint32_t erase_block = 64 * 1024;
    static constexpr size_t partition_size = 13 * 1024 * 1024 + 512 * 1024;

    static std::vector<uint8_t> squashfs() {
        host::TempDir dir("kestova-image-sqfs");
        fs::create_directory(dir.path() / "root");
        const std::string text = "root file system behind the boot file\n";
        host::write_file_atomic(dir.path() / "root" / "hello.txt", std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        auto r = image_test::run({"mksquashfs", (dir.path() / "root").string(), (dir.path() / "root.sqfs").string(),
                                  "-noappend", "-quiet", "-no-progress", "-all-root"});
        if (r.exit_code != 0) throw std::runtime_error("mksquashfs failed: " + r.out + r.err);
        return host::read_file(dir.path() / "root.sqfs");
    }

    // The boot file, 0xFF (erased flash) up to `rootfs_at`, the squashfs, 0xFF to the end.
    static std::vector<uint8_t> partition(std::span<const uint8_t> boot, size_t rootfs_at, bool with_rootfs = true) {
        static const auto sqfs = squashfs();
        std::vector<uint8_t> p(partition_size, 0xFF);
        std::copy(boot.begin(), boot.end(), p.begin());
        if (with_rootfs) std::copy(sqfs.begin(), sqfs.end(), p.begin() + std::ptrdiff_t(rootfs_at));
        return p;
    }
};

TEST_F(Partition, RootFileSystemRightBehindTheBootFile) {
    const auto& boot = fixture().boot;
    auto p = partition(boot, boot.size());
    EXPECT_EQ(image_test::measured_length(p), boot.size());
    EXPECT_EQ(image_test::partition_split(p, erase_block), boot.size());
}

TEST_F(Partition, RootFileSystemAtTheNextEraseBlock) {
    const auto& boot = fixture().boot;
    const size_t boundary = (boot.size() / erase_block + 1) * erase_block;
    auto p = partition(boot, boundary);
    EXPECT_EQ(image_test::partition_split(p, erase_block), boundary);
}

TEST_F(Partition, NoRootFileSystemLeavesItWhole) {
    auto p = partition(fixture().boot, 0, false);
    EXPECT_EQ(image_test::partition_split(p, erase_block), std::nullopt);
}

TEST_F(Partition, WithoutSectionHeadersTheSegmentsEndIsMeasured) {
    const auto& boot = fixture().boot;
    auto p = partition(boot, boot.size());
    std::fill(p.begin() + 32, p.begin() + 36, 0);  // e_shoff = 0
    const uint32_t L = host::be32(&boot[52 + 16]);
    EXPECT_EQ(image_test::measured_length(p), 0x1000u + L);
}

}  // namespace
