// Pseudo-terminals: opening one, starting a child on it in a session of its own, reaping it.

#include "platform/pty.hpp"

#include "platform/fd.hpp"
#include "platform/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

// Opens a pseudo-terminal, starts a child with it as standard input, output, error and controlling
// terminal, and collects how the child ended. Pty::open keeps the master descriptor and the child
// side's path, which Pty::spawn has the child open. spawn returns a pidfd that the caller must
// pass on or close: reap_pidfd asks without waiting and leaves it open, reap_in_background takes
// it over and closes it.
extern char** environ;

namespace tarvex::platform {

namespace {

// From <linux/wait.h>, which cannot be included beside <sys/wait.h>.
constexpr int p_pidfd = 3;

} // namespace

Result<Pty> Pty::open(PtySize size) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master < 0)
        return Result<Pty>::failure(errno_text_with_code(errno));
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        // Saved first, because closing the descriptor may overwrite errno.
        int err = errno;
        Fd closing(master);
        return Result<Pty>::failure(errno_text_with_code(err));
    }
    Pty pty(master, name);
    // Set before any child exists, so a program sees its size from the start.
    set_terminal_size(master, size);
    return pty;
}

Pty::~Pty() {
    if (master_ >= 0)
        ::close(master_);
}

bool set_terminal_size(int master_fd, PtySize size) {
    winsize ws{};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    return ioctl(master_fd, TIOCSWINSZ, &ws) == 0;
}

// The line feed comes first because the end-of-file character ends the input only at the start of
// a line; after a partial line it would merely submit that line.
std::string end_of_input(int master_fd) {
    std::string out = "\n";
    termios t{};
    // Asks the terminal for the character, since a program can change it or turn it off; when it
    // is off, only the line feed is returned.
    if (tcgetattr(master_fd, &t) == 0 && t.c_cc[VEOF] != _POSIX_VDISABLE)
        out.push_back(static_cast<char>(t.c_cc[VEOF]));
    return out;
}

std::string resolve_in_path(const std::string& program, const std::string& path) {
    if (program.find('/') != std::string::npos)
        return program;
    if (program.empty())
        return {};
    auto runnable = [](const std::string& p) {
        struct stat st {};
        // Directories usually pass the X_OK test too, hence the check for a regular file.
        return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
    };
    std::size_t start = 0;
    // The <= lets an empty entry at the end count. Empty entries mean the current directory:
    // "/a::/b" tries /a, then ".", then /b.
    while (start <= path.size()) {
        auto colon = path.find(':', start);
        std::string dir =
            path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (runnable(candidate))
            return candidate;
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return {};
}

Result<int> Pty::spawn(const ChildSpec& child) const {
    using R = Result<int>;
    // These strings reach the system as C strings, where a NUL would silently cut them short.
    auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    bool refused = has_nul(child.program) || (child.cwd && has_nul(*child.cwd));
    for (const auto& a : child.args)
        refused = refused || has_nul(a);
    for (const auto& [k, v] : child.env)
        refused = refused || has_nul(k) || has_nul(v);
    if (refused)
        return R::failure(errno_text_with_code(EINVAL));
    Environment env(environ, child.env);
    // The PATH searched is the one in the environment built for the child.
    const std::string path_value(env.value("PATH").value_or(""));

    if (child.program.empty())
        return R::failure("the program's name is empty");
    const std::string program = resolve_in_path(child.program, path_value);
    if (program.empty())
        return R::failure("no program named " + child.program + " on PATH");

    std::vector<char*> envp = env.pointers();
    // The child sees its name as the caller gave it, not the resolved path.
    std::vector<std::string> argv{child.program};
    argv.insert(argv.end(), child.args.begin(), child.args.end());

    SpawnPlan plan;
    // After setsid the child has no controlling terminal; opening the child side without
    // O_NOCTTY makes it one.
    posix_spawn_file_actions_addopen(plan.actions(), 0, child_path_.c_str(), O_RDWR, 0);
    // File actions run in the order added, so descriptor 0 is already the terminal when it is
    // copied to 1 and 2.
    posix_spawn_file_actions_adddup2(plan.actions(), 0, 1);
    posix_spawn_file_actions_adddup2(plan.actions(), 0, 2);
    if (child.cwd)
        posix_spawn_file_actions_addchdir_np(plan.actions(), child.cwd->c_str());
    plan.new_session();
    pid_t pid = -1;
    int err = plan.spawn(pid, program, argv, envp.data());
    if (err != 0)
        return R::failure(errno_text_with_code(err));

    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // Without a pidfd the exit cannot be awaited; do not leave the child behind.
        int e = errno;
        kill(pid, SIGKILL);
        // Collects the killed child so that it does not remain as a zombie.
        waitpid(pid, nullptr, 0);
        return R::failure(errno_text_with_code(e));
    }
    fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    return pidfd;
}

std::optional<ChildExit> reap_pidfd(int pidfd) {
    siginfo_t info{};
    int r;
    do
        r = waitid(static_cast<idtype_t>(p_pidfd), static_cast<id_t>(pidfd), &info,
                   WEXITED | WNOHANG);
    while (r != 0 && errno == EINTR);
    // si_pid stays 0 when the child has not ended yet.
    if (r != 0 || info.si_pid == 0)
        return std::nullopt;
    // An exit with status 3 gives {true, 3}; for a child ended by a signal the number is the
    // signal's, so SIGKILL gives {false, 9}.
    if (info.si_code == CLD_EXITED)
        return ChildExit{true, info.si_status};
    return ChildExit{false, info.si_status};
}

// Without WNOHANG the wait blocks, so it gets a detached thread of its own. The caller must not
// use or close pidfd after this call.
void reap_in_background(int pidfd) {
    std::thread([pidfd] {
        siginfo_t info{};
        while (waitid(static_cast<idtype_t>(p_pidfd), static_cast<id_t>(pidfd), &info, WEXITED) !=
                   0 &&
               errno == EINTR) {
        }
        ::close(pidfd);
    }).detach();
}

} // namespace tarvex::platform
