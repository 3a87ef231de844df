#pragma once

#include "platform/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::platform {

// Unpacks the gzip-compressed tar stream read from fd beneath dest, an existing directory,
// keeping the permission bits and times the archive records. Input that is not gzip is
// refused before anything is written. An entry that would land outside dest (an absolute
// name, a ".." step, a write through a link) and a link that points outside it are refused.
// Entries unpacked before a failure stay. Blocking: for a thread of its own.
Status extract_tar_gz(int fd, const std::filesystem::path& dest);

// Fails for a symbolic link beneath tree that leads outside it as the file system resolves
// it, every link on the way followed: "Link {path beneath tree} points outside {name}"; also
// when tree cannot be walked.
Status find_link_leading_out(const std::filesystem::path& tree, std::string_view name);

} // namespace tarvex::platform
