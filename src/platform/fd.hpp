#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tarvex::platform {

// A descriptor with one owner, closed when that owner goes.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        reset(o.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Hands the descriptor over; this one owns nothing after.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);
    // Closes now, for a caller that must know: a write's failure may show only here.
    // 0, or the error number of the failed close.
    int close();

  private:
    int fd_ = -1;
};

// Writes every byte, retrying interrupted and partial writes, on a blocking descriptor.
// 0, or the error number of the write that failed.
int write_all(int fd, std::string_view bytes);

// The system's text for an error number.
std::string errno_text(int err);
// The same with the number: "No such file or directory (os error 2)".
std::string errno_text_with_code(int err);

} // namespace tarvex::platform
