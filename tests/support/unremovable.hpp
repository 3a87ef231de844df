#pragma once
// Makes the entries of a directory impossible to remove for a while, as a full descriptor
// table or a read-only parent does to a program: the immutable attribute for root, whom
// permissions do not stop, and the write permission for anyone else. Undone when it goes.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tarvex::test {

class Unremovable {
  public:
    explicit Unremovable(std::filesystem::path dir) : dir_(std::move(dir)) { ok_ = set(true); }
    ~Unremovable() { undo(); }
    Unremovable(const Unremovable&) = delete;
    Unremovable& operator=(const Unremovable&) = delete;

    // False when this file system or user cannot do it.
    bool ok() const { return ok_; }
    void undo() {
        if (ok_)
            set(false);
        ok_ = false;
    }

  private:
    bool set(bool on) {
        if (geteuid() != 0)
            return ::chmod(dir_.c_str(), on ? 0500 : 0700) == 0;
        const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

    std::filesystem::path dir_;
    bool ok_ = false;
};

} // namespace tarvex::test
