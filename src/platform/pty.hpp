#pragma once

#include "platform/result.hpp"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvex::platform {

struct PtySize {
    std::uint16_t rows = 24;
    std::uint16_t cols = 80;
};

// What to start on the terminal. The environment is this process's own with `env`
// set on top; a program without a slash is looked up along the PATH of that environment.
struct ChildSpec {
    std::string program;
    std::vector<std::string> args; // without the program itself
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> cwd;
};

// One pseudo-terminal pair. The master is opened non-blocking and close-on-exec; the child
// side is opened only inside the child, so once the child and everything it started have
// closed it, reading the master ends (Linux reports EIO).
class Pty {
  public:
    static Result<Pty> open(PtySize size);
    Pty(Pty&& o) noexcept
        : master_(std::exchange(o.master_, -1)), child_path_(std::move(o.child_path_)) {}
    Pty& operator=(Pty&&) = delete;
    ~Pty();

    // Starts the child as leader of a new session with this terminal as its controlling
    // terminal and as its standard streams. The result is a pidfd of the child. A text
    // holding a NUL byte is refused (EINVAL): the system would silently cut it short there.
    Result<int> spawn(const ChildSpec& child) const;

    // Hands the master descriptor over (for an asynchronous descriptor object).
    int release_master() { return std::exchange(master_, -1); }

  private:
    Pty(int master, std::string child_path) : master_(master), child_path_(std::move(child_path)) {}
    int master_ = -1;
    std::string child_path_;
};

// The bytes that end the input of a program reading the terminal behind a master
// descriptor: a line feed and the terminal's end-of-file character as it is set now, when
// it defines one (the program may have changed it).
std::string end_of_input(int master_fd);

// The exit of a child started by Pty::spawn, collected without blocking once its pidfd is
// readable. nullopt when the wait failed or the child has not ended yet.
struct ChildExit {
    bool exited = false; // normal exit (otherwise killed by a signal)
    int code = 0;        // exit status or signal number
};
std::optional<ChildExit> reap_pidfd(int pidfd);

// Takes the pidfd of a child whose exit cannot be awaited here and collects it on a thread
// of its own, so that it does not stay behind as a zombie; the pidfd is closed after.
void reap_in_background(int pidfd);

// Sets the size of the terminal behind a master descriptor; false when refused.
bool set_terminal_size(int master_fd, PtySize size);

// Where a bare program name resolves along a PATH value; empty when nowhere.
std::string resolve_in_path(const std::string& program, const std::string& path);

} // namespace tarvex::platform
