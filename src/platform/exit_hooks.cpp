// Clean-up that runs however the process ends, a termination signal included.

#include "platform/exit_hooks.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvex::platform {

namespace {

struct Hooks {
    std::mutex mutex;
    std::vector<std::function<void()>> hooks;
    bool ran = false;
};

// Never destroyed: the hooks run while the process ends, after static destructors may have.
Hooks& hooks() {
    static Hooks* h = new Hooks;
    return *h;
}

int signal_pipe = -1;

// Only what is safe in a signal handler: the work is done by the watching thread.
void on_signal(int sig) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    if (::write(signal_pipe, &byte, 1) < 0) {
    }
    errno = saved;
}

[[noreturn]] void end_by_signal(int sig) {
    run_exit_hooks();
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig); // not reached: the default action of all three ends the process
}

} // namespace

void add_exit_hook(std::function<void()> hook) {
    std::lock_guard lock(hooks().mutex);
    hooks().hooks.push_back(std::move(hook));
}

void run_exit_hooks() {
    // Held while the hooks run, so an exit racing a signal ends only once they are done.
    std::lock_guard lock(hooks().mutex);
    if (hooks().ran)
        return;
    hooks().ran = true;
    for (auto& hook : hooks().hooks)
        hook();
}

void watch_termination_signals() {
    int fds[2];
    if (signal_pipe >= 0 || pipe2(fds, O_CLOEXEC) != 0)
        return;
    signal_pipe = fds[1];
    std::thread([read_end = fds[0]] {
        unsigned char sig = 0;
        ssize_t n;
        while ((n = ::read(read_end, &sig, 1)) < 0 && errno == EINTR) {
        }
        if (n == 1)
            end_by_signal(sig);
    }).detach();
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(sig, &action, nullptr);
    }
}

} // namespace tarvex::platform
