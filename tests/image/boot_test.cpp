// Whole boots in the board emulator of boot files built by kestova-image from the bundled demo
// kernel: the console from the banner to the demo kernel's own lines, a0..a3 handed through.
#include <gtest/gtest.h>

#include <cstdio>

#include "emulator/board.h"
#include "host/bytes.h"
#include "image_support.h"

namespace {

std::vector<uint8_t> demo_boot_file() {
    host::TempDir dir("kestova-image-boot");
    auto r = image_test::run({image_test::tool().string(), "--kernel", image_test::demo_kernel().string(),
                              "--output", (dir.path() / "demo.elf").string()});
    if (r.exit_code != 0) throw std::runtime_error("kestova-image failed: " + r.err);
    return host::read_file(dir.path() / "demo.elf");
}

std::string demo_lines(const std::array<uint32_t, 4>& a) {
    std::string text = "Kestova demo kernel: running at 0x80060000\n\r";
    for (int i = 0; i < 4; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "  a%d = 0x%08x\n\r", i, a[size_t(i)]);
        text += line;
    }
    return text + "Demo kernel done, spinning.\n\r";
}

struct Case {
    const char* what;
    std::array<uint32_t, 4> args;
};

const Case cases[] = {
    {"the firmware's argc, argv and envp", board::Config{}.args},
    {"every bit pattern", {0x12345678, 0x9ABCDEF0, 0xFFFFFFFF, 0x80000001}},
};

TEST(DemoBoot, ConsoleFromTheBannerToTheKernelsLines) {
    static const auto boot = demo_boot_file();
    const auto kernel = host::read_file(image_test::demo_kernel());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board::Config config;
        config.args = c.args;
        config.follow_kernel = true;
        board::Board b(config);
        b.load_elf(boot);
        auto r = b.run();

        EXPECT_EQ(r.end, board::End::Halt) << board::end_name(r.end) << " " << r.fault;
        ASSERT_TRUE(r.entry_state);
        EXPECT_EQ(r.entry_state->end, board::End::KernelEntry);
        EXPECT_EQ(r.entry_state->a, c.args);

        const std::string banner = "\n\r\n\rKestova kernel loader for AR7XXX/AR9XXX\n\r";
        ASSERT_EQ(r.console.rfind(banner, 0), 0u) << r.console;
        const size_t notice_end = r.console.find("\n\r", banner.size());
        ASSERT_NE(notice_end, std::string::npos) << r.console;
        EXPECT_GT(notice_end, banner.size()) << "a one-line notice follows the banner";
        EXPECT_EQ(r.console.substr(notice_end + 2),
                  "Decompressing kernel... done!\n\rStarting kernel at 80060000...\n\r\n\r" + demo_lines(c.args));

        // The kernel lies unpacked at the load address, as it was given to the tool.
        EXPECT_TRUE(b.read(0x80060000, uint32_t(kernel.size())) == kernel);
    }
}

}  // namespace
