// Owned descriptors, whole writes, and the system's error texts.

#include "platform/fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvex::platform {

void Fd::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

int Fd::close() {
    if (fd_ < 0)
        return 0;
    // Linux frees the descriptor even when close fails, so it is never closed twice.
    const int r = ::close(release());
    return r == 0 ? 0 : errno;
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::string errno_text(int err) {
    char buffer[256];
    // The GNU strerror_r: thread-safe, and returns the text (not always in `buffer`).
    return strerror_r(err, buffer, sizeof buffer);
}

std::string errno_text_with_code(int err) {
    return errno_text(err) + " (os error " + std::to_string(err) + ")";
}

} // namespace tarvex::platform
