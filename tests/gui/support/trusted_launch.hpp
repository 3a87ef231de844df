#pragma once
// The application trusting a test certificate as the web view trusts a real site's: the
// web view takes the system's CA bundle, so the launch runs in a mount namespace of its own
// where that bundle also holds the test's certificate.
#include "support/gui_app.hpp"
#include "support/test_certificate.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace tarvex::test {

inline const std::filesystem::path system_ca_bundle = "/etc/ssl/certs/ca-certificates.crt";

// Whether this machine lets a launch have such a namespace (it takes root).
inline bool can_trust_in_namespace() {
    const std::string probe = "unshare -m --propagation private mount --bind " +
                              system_ca_bundle.string() + " " + system_ca_bundle.string() +
                              " 2>/dev/null";
    return std::filesystem::exists(system_ca_bundle) && std::system(probe.c_str()) == 0;
}

// The application with its dashboard at dashboard_url; the bundle is written into scratch.
inline std::unique_ptr<GuiApp> launch_trusting(const TestCertificate& tls, const TempDir& scratch,
                                               const std::string& dashboard_url,
                                               const TempDir& home, GuiApp::Env env = {}) {
    const std::filesystem::path bundle = scratch.path() / "bundle.crt";
    {
        std::ifstream system(system_ca_bundle), own(tls.certificate_file);
        std::ofstream out(bundle);
        out << system.rdbuf() << "\n" << own.rdbuf();
    }
    env.emplace_back("TARVEX_TEST_DASHBOARD_URL", dashboard_url);
    return std::make_unique<GuiApp>(
        "/usr/bin/unshare", home.path(), std::move(env),
        std::vector<std::string>{"-m", "--propagation", "private", "/bin/sh", "-c",
                                 "mount --bind \"$0\" " + system_ca_bundle.string() +
                                     " && exec \"$1\"",
                                 bundle.string(), TARVEX_GUI_LAUNCHER});
}

} // namespace tarvex::test
