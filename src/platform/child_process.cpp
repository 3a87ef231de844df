// Running a child to its end on the runtime with its output captured, and reaping children.

#include "platform/child_process.hpp"

#include "platform/fd.hpp"
#include "platform/spawn.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Runs a child from a coroutine, with its two output pipes and a pidfd gathered in one epoll set
// whose own descriptor the coroutine awaits. Each round polls the set without blocking, handles
// what is ready, and suspends only when nothing was, leaving the thread to other work. Once the
// pidfd reports the end, the remaining output is read and the child is reaped last.
extern char** environ;

namespace tarvex::platform {

namespace {

struct Pipe {
    Fd read, write;
};

} // namespace

// Retries when a signal interrupts the wait. On a fresh result, exit(3) gives exited true and
// exit_code 3, while death by SIGKILL leaves exited false and exit_code -1 and sets signal to 9.
void reap_into(int pid, ChildResult& result) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
}

// Program and arguments are taken by value so that the coroutine frame owns them, whatever becomes
// of the caller's strings.
boost::asio::awaitable<Result<ChildResult>>
run_captured(std::string program, std::vector<std::string> args, std::size_t limit) {
    using R = Result<ChildResult>;
    Pipe out, err;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        co_return R::failure("pipe: " + errno_text(errno));
    out.read.reset(fds[0]), out.write.reset(fds[1]);
    if (pipe2(fds, O_CLOEXEC) != 0)
        co_return R::failure("pipe: " + errno_text(errno));
    err.read.reset(fds[0]), err.write.reset(fds[1]);

    SpawnPlan plan;
    posix_spawn_file_actions_addopen(plan.actions(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(plan.actions(), out.write.get(), 1);
    posix_spawn_file_actions_adddup2(plan.actions(), err.write.get(), 2);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = -1;
    int spawned = plan.spawn(pid, program, argv, environ);
    if (spawned != 0)
        co_return R::failure(program + ": " + errno_text(spawned));
    // With our write ends closed, end of file arrives once the child and whoever inherited its
    // streams have closed theirs.
    out.write.reset();
    err.write.reset();

    // The child stays unreaped until the end, so its pid cannot be reused under the pidfd.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (pidfd < 0 || epoll < 0) {
        // Saved first, because the close, kill and waitpid calls below may overwrite errno.
        int error = errno;
        if (pidfd >= 0)
            ::close(pidfd);
        if (epoll >= 0)
            ::close(epoll);
        int status = 0;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        co_return R::failure("cannot watch the child: " + errno_text(error));
    }
    // The pidfd stays as it is: it is only watched for readiness, never read.
    for (int fd : {out.read.get(), err.read.get(), pidfd}) {
        if (fd != pidfd)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
    }

    // One asynchronous wait on an epoll set of the two pipes and the pidfd: whichever is
    // ready is handled, and the wait starts again until the child has ended.
    auto ex = co_await boost::asio::this_coro::executor;
    // The descriptor object takes ownership of epoll and closes it, so only pidfd is closed by
    // hand below. An epoll descriptor polls readable while a member of its set is ready, which
    // lets one wait cover all three.
    boost::asio::posix::stream_descriptor waiter(ex, epoll);
    ChildResult result;
    bool out_open = true, err_open = true, ended = false;
    while (!ended) {
        epoll_event events[3];
        int n = epoll_wait(epoll, events, 3, 0);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == pidfd) {
                ended = true;
                // Moves on to the other events of this batch; the outer loop stops only after they
                // are handled.
                continue;
            }
            bool& open = fd == out.read.get() ? out_open : err_open;
            if (!read_available(fd, fd == out.read.get() ? result.out : result.err, limit)) {
                // A pipe at end of file stays ready, so left in the set it would wake the loop
                // again and again until the child ended.
                epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
                open = false;
            }
        }
        if (ended || n > 0)
            continue;
        boost::system::error_code ec;
        co_await waiter.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec && ec != boost::asio::error::interrupted)
            break;
    }
    // After a failed wait the child may still be running, and reap_into would then block the
    // runtime's thread until it ended by itself.
    if (!ended)
        kill(pid, SIGKILL);
    // Everything the child wrote before it ended is in the pipes now.
    if (out_open)
        read_available(out.read.get(), result.out, limit);
    if (err_open)
        read_available(err.read.get(), result.err, limit);
    ::close(pidfd);

    reap_into(pid, result);
    co_return result;
}

} // namespace tarvex::platform
