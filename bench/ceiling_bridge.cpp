// The ceiling for streaming: the best a bridge can do under the rule of one binary message per
// read of at most 4096 bytes. One thread, one epoll loop, one connection; once the terminal is
// readable it is read without blocking until it has nothing more or 8 reads are done, each read
// framed in place in its own slot, and all of them go out with one writev.
// Usage: ceiling_bridge PROGRAM [ARGS...]
// Prints its port on 127.0.0.1, serves one client, ends with the program or the client,
// then prints "cpu=C" (its own user plus system time).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

static bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

static std::string accept_value(const std::string& key) {
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, static_cast<int>(length));
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

static std::string header_value(const std::string& request, const std::string& lower_name) {
    std::string lower = request;
    for (char& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t at = lower.find("\r\n" + lower_name + ":");
    if (at == std::string::npos)
        return {};
    size_t begin = request.find_first_not_of(' ', at + lower_name.size() + 3);
    return request.substr(begin, request.find("\r\n", begin) - begin);
}

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    alarm(600);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 1) != 0)
        return 1;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("%u\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    int sock = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    std::string in;
    char chunk[8192];
    while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(sock, chunk, sizeof chunk, 0);
        if (n <= 0)
            return 1;
        in.append(chunk, static_cast<size_t>(n));
    }
    std::string protocol = header_value(in, "sec-websocket-protocol");
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                        accept_value(header_value(in, "sec-websocket-key")) + "\r\n" +
                        (protocol.empty() ? "" : "Sec-WebSocket-Protocol: " + protocol + "\r\n") +
                        "\r\n";
    send_all(sock, reply.data(), reply.size());
    in.erase(0, in.find("\r\n\r\n") + 4);

    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    grantpt(master);
    unlockpt(master);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int child = open(ptsname(master), O_RDWR);
        dup2(child, 0);
        dup2(child, 1);
        dup2(child, 2);
        execvp(argv[1], argv + 1);
        _exit(127);
    }

    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = master;
    epoll_ctl(ep, EPOLL_CTL_ADD, master, &ev);
    ev.data.fd = sock;
    epoll_ctl(ep, EPOLL_CTL_ADD, sock, &ev);

    constexpr int reads_per_turn = 8;
    static char slots[reads_per_turn][4 + 4096];
    iovec iov[reads_per_turn];
    epoll_event ready[2];
    for (bool open = true; open;) {
        int k = epoll_wait(ep, ready, 2, -1);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            break;
        for (int e = 0; e < k && open; ++e) {
            if (ready[e].data.fd == master) {
                int count = 0;
                bool ended = false;
                while (count < reads_per_turn) {
                    char* slot = slots[count];
                    ssize_t n = read(master, slot + 4, 4096);
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n < 0 && errno == EAGAIN)
                        break;
                    if (n <= 0) { // EIO: the program and all it started are gone
                        ended = true;
                        break;
                    }
                    char* head = slot + (n < 126 ? 2 : 0);
                    head[0] = static_cast<char>(0x82);
                    if (n < 126) {
                        head[1] = static_cast<char>(n);
                    } else {
                        head[1] = 126;
                        head[2] = static_cast<char>(n >> 8);
                        head[3] = static_cast<char>(n & 0xff);
                    }
                    iov[count++] = {head, static_cast<size_t>(n + (slot + 4 - head))};
                }
                // One writev for the turn; a short one (the socket's buffer is full) goes on.
                for (int first = 0; open && first < count;) {
                    ssize_t w = writev(sock, iov + first, count - first);
                    if (w < 0 && errno == EINTR)
                        continue;
                    if (w <= 0) {
                        open = false;
                        break;
                    }
                    for (size_t left = static_cast<size_t>(w); left > 0;) {
                        size_t take = left < iov[first].iov_len ? left : iov[first].iov_len;
                        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + take;
                        iov[first].iov_len -= take;
                        left -= take;
                        if (iov[first].iov_len == 0)
                            ++first;
                    }
                }
                if (ended)
                    open = false;
                continue;
            }
            ssize_t n = recv(sock, chunk, sizeof chunk, 0);
            if (n <= 0) {
                open = false;
                break;
            }
            in.append(chunk, static_cast<size_t>(n));
            // Client frames: masked, short (keystrokes), never fragmented.
            while (open && in.size() >= 6 && in.size() >= 6 + size_t(in[1] & 0x7f)) {
                size_t length = in[1] & 0x7f;
                int opcode = in[0] & 0x0f;
                for (size_t i = 0; i < length; ++i)
                    in[6 + i] = static_cast<char>(in[6 + i] ^ in[2 + i % 4]);
                if (opcode == 8)
                    open = false;
                else if ((opcode == 1 || opcode == 2) && write(master, &in[6], length) < 0)
                    open = false;
                in.erase(0, 6 + length);
            }
        }
    }
    kill(pid, SIGHUP);
    close(sock);
    close(master);
    waitpid(pid, nullptr, 0);
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::printf("cpu=%.6f\n",
                static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                    static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6);
    return 0;
}
