// Running a child to its end on the calling thread, its input fed and its output captured.

#include "platform/child_process.hpp"
#include "platform/fd.hpp"

#include "platform/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

// Runs a child with pipes on its standard streams, serving them and a pidfd from one poll loop on
// the calling thread until the pidfd reports the child's end. Feeding the input and draining both
// outputs share that loop, so a child that writes before it has read everything cannot deadlock
// with us. A time limit is enforced by killing the child and letting the same loop see it end. A
// last read of the pipes and the reaping follow the loop.
extern char** environ;

namespace tarvex::platform {

namespace {

// Both ends are close-on-exec, so across exec the child keeps just the copies the spawn actions
// put on 0, 1 and 2. On failure neither Fd is touched and errno still holds the cause.
bool make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

// Applied to our ends alone: the two ends of a pipe have separate status flags, so the child still
// sees ordinary blocking streams.
void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A write to a pipe whose reader is gone raises SIGPIPE, which would end the process: it is
// held blocked on this thread for the run, and one raised meanwhile is taken away after.
class SigpipeHeld {
  public:
    SigpipeHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    ~SigpipeHeld() {
        // Drained before the old mask returns, or the pending signal would be delivered on
        // unblocking. The zero timeout ends the loop as soon as none is pending.
        if (raised_) {
            timespec none{};
            while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    void raised() { raised_ = true; }

  private:
    sigset_t pipe_, previous_;
    bool raised_ = false;
};

} // namespace

Result<ChildResult> run_captured_blocking(const std::string& program,
                                          const std::vector<std::string>& args,
                                          const BlockingRunOptions& options) {
    using R = Result<ChildResult>;
    Fd in_read, in_write, out_read, out_write, err_read, err_write;
    if ((options.input && !make_pipe(in_read, in_write)) || !make_pipe(out_read, out_write) ||
        !make_pipe(err_read, err_write))
        return R::failure("pipe: " + errno_text(errno));

    SpawnPlan plan;
    if (options.input)
        posix_spawn_file_actions_adddup2(plan.actions(), in_read.get(), 0);
    else
        posix_spawn_file_actions_addopen(plan.actions(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(plan.actions(), out_write.get(), 1);
    posix_spawn_file_actions_adddup2(plan.actions(), err_write.get(), 2);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = -1;
    Environment env(environ, options.env);
    int spawned = plan.spawn(pid, program, argv, env.pointers().data());
    if (spawned != 0)
        return R::failure(program + ": " + errno_text(spawned));
    // Our copies of the child's ends must go: while we held a write end, its stream would never
    // reach end of file, and while we held in_read, a write to a child that is gone would not fail
    // with EPIPE.
    in_read.reset();
    out_write.reset();
    err_write.reset();

    // Made after the spawn because a blocked signal stays blocked across exec unless the spawn
    // attributes set another mask.
    SigpipeHeld held;
    // Unreaped until the end, so the pid cannot be reused under the pidfd.
    Fd pidfd;
    pidfd.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.valid()) {
        int error = errno;
        int status = 0;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return R::failure("cannot watch the child: " + errno_text(error));
    }
    set_nonblocking(out_read.get());
    set_nonblocking(err_read.get());
    std::string_view pending = options.input.value_or(std::string_view());
    if (options.input) {
        set_nonblocking(in_write.get());
        // Empty input is closed at once, so the child reads end of file instead of waiting for
        // bytes.
        if (pending.empty())
            in_write.reset();
    }

    using Clock = std::chrono::steady_clock;
    const bool limited = options.time_limit.count() > 0;
    const auto deadline = Clock::now() + options.time_limit;
    ChildResult result;
    bool ended = false, killed = false;
    while (!ended) {
        // At most four entries: the pidfd and three pipes. A closed stream is left out of the next
        // round, since poll would keep reporting its hangup and the loop would spin.
        pollfd fds[4];
        nfds_t n = 0;
        fds[n++] = {pidfd.get(), POLLIN, 0};
        if (out_read.valid())
            fds[n++] = {out_read.get(), POLLIN, 0};
        if (err_read.valid())
            fds[n++] = {err_read.get(), POLLIN, 0};
        if (in_write.valid())
            fds[n++] = {in_write.get(), POLLOUT, 0};
        int wait = -1;
        if (limited && !killed) {
            // Rounded up so that 0.4 ms left waits 1 ms rather than 0, which would kill early. A
            // deadline already past gives 0, as a negative timeout would wait for ever.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            wait = static_cast<int>(std::max<long>(0, left.count()));
        }
        int ready = ::poll(fds, n, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        // Only a limited wait can time out, and killed turns the limit off, so the next poll waits
        // without a timeout for the pidfd to report the end.
        if (ready == 0) {
            kill(pid, SIGKILL);
            killed = true;
            continue;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (!fds[i].revents)
                continue;
            int fd = fds[i].fd;
            if (fd == pidfd.get()) {
                ended = true;
            } else if (fd == in_write.get()) {
                // A pipe may take only part: if 4096 of 10000 bytes go in, 5904 stay pending for
                // the next round.
                ssize_t wrote = ::write(fd, pending.data(), pending.size());
                if (wrote > 0)
                    pending.remove_prefix(static_cast<std::size_t>(wrote));
                else if (wrote < 0 && errno == EPIPE)
                    held.raised();
                // EAGAIN and EINTR keep the pipe for another try. Any other error, EPIPE included,
                // gives up the remaining input without failing the run.
                if (pending.empty() || (wrote < 0 && errno != EAGAIN && errno != EINTR))
                    in_write.reset();
            } else {
                Fd& stream = fd == out_read.get() ? out_read : err_read;
                if (!read_available(fd, fd == out_read.get() ? result.out : result.err,
                                    options.limit))
                    stream.reset();
            }
        }
    }
    in_write.reset();
    // Reached without an end only when poll failed; unless killed, the child could keep reap_into
    // waiting for ever.
    if (!ended)
        kill(pid, SIGKILL);
    // Everything the child wrote before it ended is in the pipes now.
    if (out_read.valid())
        read_available(out_read.get(), result.out, options.limit);
    if (err_read.valid())
        read_available(err_read.get(), result.err, options.limit);

    reap_into(pid, result);
    return result;
}

} // namespace tarvex::platform
