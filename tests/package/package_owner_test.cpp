// The package as dpkg installed it into the scratch root that check-deb made (DPKG_ROOT
// points there): the updater's question for a Debian installation finds it as the owner of
// the installed executable, and of nothing it does not ship.
#include "platform/runtime.hpp"
#include "shell/installation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

namespace tarvex::test {
namespace {

bool owned(const char* path) {
    auto done = boost::asio::co_spawn(platform::runtime_executor(), shell::owned_by_package(path),
                                      boost::asio::use_future);
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        throw std::runtime_error("dpkg-query did not answer");
    return done.get();
}

TEST(Package, DpkgNamesItAsTheOwnerOfTheInstalledExecutable) {
    const char* root = std::getenv("DPKG_ROOT");
    ASSERT_TRUE(root && *root) << "runs after check-deb, with DPKG_ROOT set";
    EXPECT_TRUE(owned("/usr/bin/tarvex-desktop"));
    for (const char* other :
         {"/usr/bin/tarvex-desktop-dev", "/usr/local/bin/tarvex-desktop", "/usr/bin/tarvex-desk*"})
        EXPECT_FALSE(owned(other)) << other;
}

} // namespace
} // namespace tarvex::test
