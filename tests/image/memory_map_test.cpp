// The memory-map limits the image builder enforces, at their boundaries.
#include <gtest/gtest.h>

#include "image/builder.h"

namespace {

using kestova::image::kernel_size_problem;
using kestova::image::memory_map_problem;
using kestova::image::MemoryMap;
using kestova::image::workspace_bytes;

constexpr uint32_t link = 0x81800000, room = 24772608;

// The map of an image whose zero area lies at `zero_area`, in `ram_mib` MiB of RAM.
MemoryMap map(uint32_t zero_area, uint32_t ram_mib, uint32_t image_end = 0) {
    MemoryMap m;
    m.image_start = link;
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
}

TEST(KernelSize, Limits) {
    EXPECT_NE(kernel_size_problem(0).find("empty"), std::string::npos);
    EXPECT_EQ(kernel_size_problem(1), "");
    EXPECT_EQ(kernel_size_problem(room), "");
    EXPECT_NE(kernel_size_problem(room + 1).find("24,772,609 bytes, more than the 24,772,608"), std::string::npos);
    EXPECT_NE(kernel_size_problem(1ull << 40).find("more than"), std::string::npos);
}

}  // namespace
