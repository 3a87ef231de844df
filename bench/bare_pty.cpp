// The bare baseline for streaming: a plain blocking read loop on a pseudo-terminal master,
// 4096 bytes per read, running a program whose output it counts and drops.
// Usage: bare_pty PROGRAM [ARGS...]
// Prints "bytes=N seconds=S cpu=C" (C: this process's user plus system time).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

static double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bare_pty PROGRAM [ARGS...]\n");
        return 2;
    }
    alarm(600);
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        std::perror("pty");
        return 1;
    }
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    ioctl(master, TIOCSWINSZ, &size);

    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = cpu_seconds();
    pid_t pid = fork();
    if (pid == 0) {
        // A new session whose controlling terminal is the child side, as the server does.
        setsid();
        int child = open(name, O_RDWR);
        if (child < 0)
            _exit(127);
        dup2(child, 0);
        dup2(child, 1);
        dup2(child, 2);
        if (child > 2)
            close(child);
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    char buffer[4096];
    unsigned long long bytes = 0;
    for (;;) {
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) // EIO once every holder of the child side has closed it
            break;
        bytes += static_cast<unsigned long long>(n);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("bytes=%llu seconds=%.6f cpu=%.6f exit=%d\n", bytes, seconds, cpu_seconds() - cpu0,
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}
