#pragma once

#include "shell/plugin.hpp"

namespace tarvex::shell {

// The shell's own version; it is built and released with the application.
inline constexpr const char* shell_version = "0.5.0";

// The core "app" group: the application's name, version, identifier and way of
// installation, the shell's version, and listeners for application events.
Plugin app_plugin();

// How this executable came onto the machine. AppImage: $APPIMAGE names the image file and
// the executable runs from under $APPDIR, the image's mount (a child that merely inherited
// the variables runs from elsewhere). Deb: dpkg owns the executable's file. Binary:
// neither, a plain build or copy.
enum class BundleType { Binary, Deb, AppImage };
// Without the dpkg question, which takes a child process: Binary or AppImage.
BundleType bundle_type();

} // namespace tarvex::shell
