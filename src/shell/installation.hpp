#pragma once
// How this executable came onto the machine, for the app group's answer, the restart and
// the updater's choice of what to replace.
#include <boost/asio/awaitable.hpp>

#include <filesystem>

namespace tarvex::shell {

// AppImage: $APPIMAGE names the image file and the executable runs from under $APPDIR, the
// image's mount (a child that merely inherited the variables runs from elsewhere). Deb: dpkg
// owns the executable's file. Binary: neither, a plain build or copy.
enum class BundleType { Binary, Deb, AppImage };
// Without the dpkg question, which takes a child process: Binary or AppImage.
BundleType bundle_type();

// The program file as installed. After an update put a new file in its place, the kernel
// shows the old file's name with " (deleted)" added; that suffix is left out.
std::filesystem::path executable_path();

// Whether an installed Debian package lists exactly this file (dpkg-query -S, on the
// runtime); false where there is no dpkg.
boost::asio::awaitable<bool> owned_by_package(std::filesystem::path file);

} // namespace tarvex::shell
