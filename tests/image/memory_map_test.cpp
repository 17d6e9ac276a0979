// The memory-map limits the image builder enforces, at their boundaries, and the figures its
// messages and summary give.
#include <gtest/gtest.h>

#include "image/builder.h"

namespace {

using kestova::image::kernel_size_problem;
using kestova::image::loader_ram_problem;
using kestova::image::memory_map_problem;
using kestova::image::percentage;
using kestova::image::MemoryMap;
using kestova::image::workspace_bytes;

constexpr uint32_t link = 0x81800000, room = 24772608;
// The production image's code and read-only data: its stream begins 0x160C bytes in.
constexpr uint32_t production_stream_start = link + 0x160C;

// The map of an image whose zero area lies at `zero_area`, in `ram_mib` MiB of RAM.
MemoryMap map(uint32_t zero_area, uint32_t ram_mib, uint32_t image_end = 0) {
    MemoryMap m;
    m.image_start = link;
    m.stream_start = production_stream_start;
    m.image_end = image_end ? image_end : zero_area;
    m.zero_area = zero_area;
    m.stack_bottom = zero_area + 32;
    m.stack_top = m.stack_bottom + 8192;
    m.workspace_start = m.stack_top;
    m.workspace_end = uint64_t(m.workspace_start) + workspace_bytes;
    m.ram_end = 0x80000000ull + (uint64_t(ram_mib) << 20);
    return m;
}

struct Case {
    const char* what;
    MemoryMap map;
    const char* problem;  // part of the message, or nullptr when the map is sound
};

// The production kernel's image: its zero area, and a workspace ending at 0x81EC36D8.
constexpr uint32_t production_zero_area = 0x81EB99E0;

const Case cases[] = {
    {"production image, 32 MiB", map(production_zero_area, 32, 0x81EB99C6), nullptr},
    {"move ends exactly where its source begins", map(link + room, 64), nullptr},
    {"move one zero area past its source", map(link + room + 32, 64), "would overwrite its own source"},
    {"workspace ends exactly at the end of RAM",
     map(0x82000000 - workspace_bytes - 8192 - 32, 32), nullptr},
    {"workspace ends 32 bytes beyond RAM",
     map(0x82000000 - workspace_bytes - 8192, 32), "workspace would end at 0x82000020, beyond the end of 32 MiB"},
    {"loader's copy beyond a small RAM", map(production_zero_area, 24), "beyond the end of 24 MiB of RAM at 0x81800000"},
    // The largest raw image that 32 MiB hold (as the README gives it), and one byte more.
    {"raw image of 8,348,416 bytes in 32 MiB", map(link + 8348416, 32), nullptr},
    {"raw image of 8,348,417 bytes in 32 MiB", map(link + 8348416 + 32, 32, link + 8348417),
     "workspace would end at 0x82000018, beyond the end of 32 MiB of RAM at 0x82000000; --ram 33 fits"},
    // The messages' figures.
    {"move: the raw image's length beyond the distance, and by how much", map(link + room + 32, 64),
     "the raw image is 24,772,640 bytes (the loader and a stream of 24,766,996 bytes), 32 bytes more than the "
     "24,772,608 bytes between the load address 0x80060000 and the link address 0x81800000: the move to the link "
     "address would overwrite its own source"},
    {"move: one byte too long is 32 bytes too many to move, still told as one", map(link + room + 32, 64, link + room + 1),
     "24,772,609 bytes (the loader and a stream of 24,766,965 bytes), 1 byte more than the 24,772,608"},
    {"RAM: the least --ram past a 32-byte overshoot", map(0x82000000 - workspace_bytes - 8192, 32),
     "; --ram 33 fits"},
    {"RAM: the production stream in 24 MiB", map(production_zero_area, 24, 0x81EB99C6),
     "a stream of 7,046,074 bytes ends the raw image at 0x81EB99C6, so the probability workspace would end at "
     "0x81EC36D8, beyond the end of 24 MiB of RAM at 0x81800000; --ram 31 fits"},
};

TEST(MemoryMap, Limits) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto problem = memory_map_problem(c.map);
        if (!c.problem)
            EXPECT_EQ(problem, "");
        else
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
}

TEST(MemoryMap, ProductionImageWorkspace) {
    auto m = map(production_zero_area, 32);
    EXPECT_EQ(m.workspace_start, 0x81EBBA00u);
    EXPECT_EQ(m.workspace_end, 0x81EC36D8u);
    EXPECT_EQ(m.least_ram_mib(), 31u);
}

TEST(MemoryMap, LeastRamAtItsBoundary) {
    EXPECT_EQ(map(0x82000000 - workspace_bytes - 8192 - 32, 32).least_ram_mib(), 32u) << "ends exactly at 32 MiB";
    EXPECT_EQ(map(0x82000000 - workspace_bytes - 8192, 32).least_ram_mib(), 33u) << "32 bytes beyond";
}

// The loader linked without a stream: what any boot needs at least.
TEST(LoaderAlone, RamBeforeCompressing) {
    const uint32_t zero_area = (production_stream_start + 31) / 32 * 32;
    auto alone = [&](uint32_t ram_mib) { return map(zero_area, ram_mib, production_stream_start); };
    EXPECT_EQ(loader_ram_problem(alone(25)), "");
    EXPECT_EQ(loader_ram_problem(alone(24)),
              "too little RAM even for the loader alone: behind its copy at the link address 0x81800000 the "
              "probability workspace would end at 0x8180B318, beyond the end of 24 MiB of RAM at 0x81800000; "
              "--ram 25 is the least that could work");
    EXPECT_NE(loader_ram_problem(alone(1)).find("beyond the end of 1 MiB of RAM at 0x80100000; --ram 25 is"),
              std::string::npos);
}

struct Ratio {
    uint64_t part, whole;
    const char* shown;
};

const Ratio ratios[] = {
    {366, 1536, "23.8%"},            // the demo kernel
    {2741854, 22430325, "12.2%"},    // the kernel fixture
    {1, 1000, "0.10%"},              // two significant digits, not "0.1%"
    {3469, 24000000, "0.014%"},      // 24 MB of zeros
    {95, 10000, "0.95%"},
    {9996, 1000000, "1.0%"},         // rounds up to two digits, not "1.00%"
    {1003, 1000, "100.3%"},          // an incompressible kernel
    {0, 1, "0.0%"},
};

TEST(Summary, PercentagesKeepTwoSignificantDigits) {
    for (const auto& r : ratios) EXPECT_EQ(percentage(r.part, r.whole), r.shown) << r.part << " of " << r.whole;
}

TEST(KernelSize, Limits) {
    EXPECT_NE(kernel_size_problem(0).find("empty"), std::string::npos);
    EXPECT_EQ(kernel_size_problem(1), "");
    EXPECT_EQ(kernel_size_problem(room), "");
    EXPECT_NE(kernel_size_problem(room + 1).find("24,772,609 bytes, more than the 24,772,608"), std::string::npos);
    EXPECT_NE(kernel_size_problem(1ull << 40).find("more than"), std::string::npos);
    // A kernel read only up to one byte past the room: its length is not known.
    EXPECT_EQ(kernel_size_problem(room + 1, false),
              "the kernel image is more than the 24,772,608 bytes between the load address 0x80060000 and the link "
              "address 0x81800000");
    EXPECT_EQ(kernel_size_problem(room, false), "");
}

}  // namespace
