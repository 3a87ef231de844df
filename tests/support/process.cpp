// A test's child process, its output collected in the background, killed and reaped at the end.

#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <stdexcept>

namespace tarvex::test {

namespace {

// Runs a program as a child and gathers its two output streams while the test goes on. The
// constructor forks and starts one thread per pipe in collect, which appends to that stream's
// string and counts open_streams_ down at its end, both under one mutex that is not held during
// the blocking read. wait polls for the exit, keeps the status and then gives the readers time to
// finish; the waits on output poll copies of the text. The destructor kills a child with no status
// yet before it joins the readers.
void collect(int fd, std::mutex& mutex, std::condition_variable& ended, int& open_streams,
             std::string& into) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        std::lock_guard lock(mutex);
        into.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    std::lock_guard lock(mutex);
    --open_streams;
    ended.notify_all();
}

} // namespace

Process::Process(const std::string& path, const std::vector<std::string>& args, Options options,
                 const std::vector<std::string>& unset) {
    int out[2], err[2];
    // O_CLOEXEC keeps these ends from leaking into executed programs. The copies dup2 puts on 1
    // and 2 do not carry the flag, so the child's output survives execv.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Descriptor flags belong to each process after fork, so clearing this one here leaves the
        // parent's descriptor close-on-exec.
        if (options.pass_fd >= 0) {
            int flags = fcntl(options.pass_fd, F_GETFD);
            fcntl(options.pass_fd, F_SETFD, flags & ~FD_CLOEXEC);
        }
        // Removal comes before setting, so a name in both lists ends up with the value from
        // options.env.
        for (const auto& name : unset)
            unsetenv(name.c_str());
        for (const auto& [k, v] : options.env)
            setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers copied from the parent, and
        // wait reports 127.
        _exit(127);
    }
    // A reader sees the end of its pipe only when every write end is closed, so the parent must
    // drop its own.
    close(out[1]);
    close(err[1]);
    out_reader_ = std::thread(collect, out[0], std::ref(mutex_), std::ref(stream_ended_),
                              std::ref(open_streams_), std::ref(out_));
    err_reader_ = std::thread(collect, err[0], std::ref(mutex_), std::ref(stream_ended_),
                              std::ref(open_streams_), std::ref(err_));
}

Process::~Process() {
    // Without a status the child has not been reaped, so its pid cannot belong to another process
    // yet.
    if (!status_) {
        kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
    if (out_reader_.joinable())
        out_reader_.join();
    if (err_reader_.joinable())
        err_reader_.join();
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
    if (status_)
        return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // An exit code passes unchanged; death by SIGKILL (9) gives 128 + 9 = 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // What the child wrote last may still be in the pipes: out() and err() have it
            // once they reach their end, unless a process the child left holds them open.
            std::unique_lock lock(mutex_);
            stream_ended_.wait_for(lock, std::chrono::seconds(5),
                                   [&] { return open_streams_ == 0; });
            return status_;
        }
        // Checked after waitpid, so even a limit of zero looks at the child once.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string Process::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string Process::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

bool Process::wait_for_out(const std::function<bool(const std::string&)>& pred,
                           std::chrono::milliseconds limit) {
    return wait_for(&Process::out, pred, limit);
}

bool Process::wait_for_err(const std::function<bool(const std::string&)>& pred,
                           std::chrono::milliseconds limit) {
    return wait_for(&Process::err, pred, limit);
}

bool Process::wait_for(std::string (Process::*collected)() const,
                       const std::function<bool(const std::string&)>& pred,
                       std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // pred gets a copy taken under the lock but runs without it, so the readers are not held
        // up.
        if (pred((this->*collected)()))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A last look catches text that came during the final sleep; with a limit of zero it is the
    // only look.
    return pred((this->*collected)());
}

} // namespace tarvex::test
