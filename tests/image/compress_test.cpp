// The compressed stream: its header, and its data checked by two independent decoders, which
// must give back the kernel exactly and find no end marker.
#include <gtest/gtest.h>

#include "host/bytes.h"
#include "image/compress.h"
#include "image_support.h"

namespace {

using kestova::image::compress_kernel;

struct Case {
    const char* what;
    std::vector<uint8_t> kernel;
};

// Built anew for the test count, for the test names and in the parameterised test's body. A test
// knows its case only by index, so the list must come out the same in each call.
std::vector<Case> cases() {
    return {
        {"one byte", {0x42}},
        {"the kernel image's zero head alone", std::vector<uint8_t>(1024, 0)},
        {"the demo kernel", host::read_file(image_test::demo_kernel())},
        {"kernel-like, 1 MiB and an odd length", image_test::sample_kernel((1 << 20) + 333)},
        {"all byte values, repeated", [] {
             std::vector<uint8_t> k(70000);
             // Since 131 is odd, a run of 256 steps visits each byte value once, and i / 256
             // shifts the next run by one: k[0] is 0 and k[256] is 1. The data therefore holds all
             // values without repeating at once after 256 bytes.
             for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 131 + i / 256);
             return k;
         }()},
    };
}

class Stream : public ::testing::TestWithParam<size_t> {};

TEST_P(Stream, HeaderAndDataDecodeToTheKernel) {
    const auto c = cases()[GetParam()];
    SCOPED_TRACE(c.what);
    const auto stream = compress_kernel(c.kernel);
    // An ASSERT, because the checks below index up to stream[13], the first byte behind the
    // 13-byte header.
    ASSERT_GT(stream.size(), 13u);

    // Properties 0x6D, dictionary 0x800000, exact size (high word 0), all little-endian.
    EXPECT_EQ(stream[0], 0x6D);
    EXPECT_EQ(host::le32(&stream[1]), 0x800000u);
    EXPECT_EQ(host::le32(&stream[5]), c.kernel.size());
    EXPECT_EQ(host::le32(&stream[9]), 0u);
    EXPECT_EQ(stream[13], 0) << "LZMA data begins with a zero byte";

    EXPECT_TRUE(image_test::decodes_exactly_without_end_marker(stream, c.kernel));
}

INSTANTIATE_TEST_SUITE_P(Kernels, Stream, ::testing::Range(size_t(0), cases().size()), [](const auto& info) {
    std::string name;
    // GoogleTest takes only letters, digits and underscores in a parameter name, so "one byte"
    // becomes "one_byte". Names must still differ after this replacement.
    for (const char* p = cases()[info.param].what; *p; ++p) name += std::isalnum(uint8_t(*p)) ? *p : '_';
    return name;
});

TEST(Stream, ProgressReachesTheWholeKernel) {
    const auto kernel = image_test::sample_kernel(3 << 20);
    uint64_t last = 0, calls = 0;
    bool ascending = true;
    compress_kernel(kernel, [&](uint64_t done, uint64_t total) {
        EXPECT_EQ(total, kernel.size());
        ascending = ascending && done >= last;
        last = done;
        ++calls;
    });
    EXPECT_TRUE(ascending);
    // More than two calls means that progress is also reported on the way, not just at the start
    // and the end.
    EXPECT_GT(calls, 2u);
    EXPECT_EQ(last, kernel.size());
}

TEST(Stream, EmptyKernelIsRefused) {
    EXPECT_THROW(compress_kernel({}), std::runtime_error);
}

}  // namespace
