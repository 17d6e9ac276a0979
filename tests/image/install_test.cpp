// The tools as a user installs them: cmake --install into a prefix of its own, then the installed
// binaries alone, run from another folder, build a boot file of the installed demo kernel and boot
// it. The loader is found beside the tool, or where KESTOVA_LOADER_DIR says, and nowhere else.
#include <gtest/gtest.h>

#include <functional>

#include "host/bytes.h"
#include "image_support.h"

namespace {

namespace fs = std::filesystem;
using image_test::run;

// A fresh installation, and a working folder apart from it and from the build.
struct Installed {
    host::TempDir prefix{"kestova-install"};
    host::TempDir work{"kestova-install-work"};
    fs::path bin() const { return prefix.path() / "bin"; }
    fs::path lib() const { return prefix.path() / "lib" / "kestova"; }

    Installed() {
        auto r = run({KESTOVA_CMAKE, "--install", KESTOVA_BUILD_DIR, "--prefix", prefix.path().string()});
        EXPECT_EQ(r.exit_code, 0) << r.output();
    }
};

std::vector<std::string> files_under(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory()) names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Install, TheToolsAndTheLoaderAndNothingElse) {
    Installed installed;
    EXPECT_EQ(files_under(installed.prefix.path()),
              (std::vector<std::string>{"bin/kestova-board", "bin/kestova-image", "lib/kestova/demo-kernel.bin",
                                        "lib/kestova/loader-core.o", "lib/kestova/loader-main.o",
                                        "lib/kestova/loader.ld"}));
    EXPECT_EQ(host::read_file(installed.lib() / "demo-kernel.bin"), host::read_file(image_test::demo_kernel()));
}

struct Case {
    const char* what;
    // Changes the installation or the environment; returns the KESTOVA_LOADER_DIR to run with
    // ("" for none).
    std::function<std::string(const Installed&)> prepare;
    std::string error;  // the message when the build must fail, "{prefix}" for the prefix
};

const Case cases[] = {
    {"the loader found beside the tool", [](const Installed&) { return std::string(); }, ""},
    {"KESTOVA_LOADER_DIR naming a copy of it",
     [](const Installed& i) {
         fs::copy(i.lib(), i.work.path() / "loader-copy");
         fs::remove_all(i.lib());
         return (i.work.path() / "loader-copy").string();
     },
     ""},
    {"KESTOVA_LOADER_DIR naming an empty folder",
     [](const Installed& i) {
         fs::create_directory(i.work.path() / "empty");
         return (i.work.path() / "empty").string();
     },
     "kestova-image: {work}/empty/loader.ld: the compiled loader is missing"},
    {"the installed loader gone: no fall-back to the build tree",
     [](const Installed& i) {
         fs::remove_all(i.lib());
         return std::string();
     },
     "kestova-image: {prefix}/lib/kestova/loader.ld: the compiled loader is missing"},
};

std::string with_dirs(std::string text, const Installed& i) {
    for (auto [key, dir] : {std::pair{"{prefix}", i.prefix.path()}, std::pair{"{work}", i.work.path()}})
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, std::string(key).size(), dir);
    return text;
}

TEST(Install, BuildsAndBootsFromAnotherFolder) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Installed installed;
        // The demo kernel as a user would take it, before any change to the installation.
        fs::copy_file(installed.lib() / "demo-kernel.bin", installed.work.path() / "demo.bin");
        image_test::ScopedEnv loader_dir("KESTOVA_LOADER_DIR", c.prepare(installed));

        auto image = run({(installed.bin() / "kestova-image").string(), "--kernel", "demo.bin", "--output", "demo.elf"},
                         installed.work.path());
        if (!c.error.empty()) {
            EXPECT_EQ(image.exit_code, 1);
            EXPECT_EQ(image.err.rfind(with_dirs(c.error, installed), 0), 0u) << image.err;
            EXPECT_FALSE(fs::exists(installed.work.path() / "demo.elf"));
            continue;
        }
        ASSERT_EQ(image.exit_code, 0) << image.err;
        EXPECT_EQ(image.out.rfind("kestova-image: wrote demo.elf\n", 0), 0u) << image.out;

        auto boot = run({(installed.bin() / "kestova-board").string(), "demo.elf"}, installed.work.path());
        EXPECT_EQ(boot.exit_code, 0) << "0 is the kernel entry: " << boot.err;
        EXPECT_NE(boot.out.find("Decompressing kernel... done!\n\rStarting kernel at 80060000...\n\r"), std::string::npos)
            << boot.out;
    }
}

}  // namespace
