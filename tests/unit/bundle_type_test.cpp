// How the executable was installed, as far as the environment tells it: the AppImage rule.
#include "shell/installation.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace tarvex::shell {
namespace {

namespace fs = std::filesystem;

// The test binary plays the installed program: its own path serves as an image file that exists,
// its directory as the mount. AppImage is expected only when the image exists and the mount
// contains the executable.
TEST(BundleType, AnAppImageOnlyWhenTheExecutableRunsFromTheImagesMount) {
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    const std::string mount = exe.parent_path().string();
    struct Case {
        const char* name;
        std::optional<std::string> image, dir;
        BundleType expected;
    };
    // Cutting the last character turns a mount of /a/build into /a/buil, which is a text prefix of
    // /a/build/test but not a directory above it.
    const std::vector<Case> cases = {
        {"neither", std::nullopt, std::nullopt, BundleType::Binary},
        {"image only", exe.string(), std::nullopt, BundleType::Binary},
        {"inherited from an image elsewhere", exe.string(), "/nonexistent/mount",
         BundleType::Binary},
        {"a mount that only shares a prefix", exe.string(), mount.substr(0, mount.size() - 1),
         BundleType::Binary},
        {"image file missing", "/nonexistent/app.AppImage", mount, BundleType::Binary},
        {"image and mount", exe.string(), mount, BundleType::AppImage},
        {"mount with a trailing slash", exe.string(), mount + "/", BundleType::AppImage},
    };
    for (const auto& c : cases) {
        // An empty optional clears the variable, so a value from the caller's environment or an
        // earlier case can't leak in.
        auto set = [](const char* name, const std::optional<std::string>& value) {
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        };
        set("APPIMAGE", c.image);
        set("APPDIR", c.dir);
        EXPECT_EQ(bundle_type(), c.expected) << c.name;
    }
    unsetenv("APPIMAGE");
    unsetenv("APPDIR");
}

} // namespace
} // namespace tarvex::shell
