// What the two baseline bridges share: one WebSocket client taken on 127.0.0.1 by hand, one
// program in a pseudo-terminal, the framing of a read in place, the client's keystroke frames,
// and the CPU figure printed at the end. Each bridge keeps only its own loop.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace bridge {

inline bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

inline std::string accept_value(const std::string& key) {
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, static_cast<int>(length));
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

inline std::string header_value(const std::string& request, const std::string& lower_name) {
    std::string lower = request;
    for (char& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t at = lower.find("\r\n" + lower_name + ":");
    if (at == std::string::npos)
        return {};
    size_t begin = request.find_first_not_of(' ', at + lower_name.size() + 3);
    return request.substr(begin, request.find("\r\n", begin) - begin);
}

struct Bridge {
    int sock = -1;
    int master = -1;
    pid_t pid = -1;
    std::string in; // the client's bytes not yet taken as whole frames
};

// Prints the port, takes one client's WebSocket upgrade and starts argv[1..] in a terminal.
inline bool open_bridge(char** argv, Bridge& b) {
    alarm(600);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 1) != 0)
        return false;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("%u\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    b.sock = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    int one = 1;
    setsockopt(b.sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    char chunk[8192];
    while (b.in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(b.sock, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        b.in.append(chunk, static_cast<size_t>(n));
    }
    std::string protocol = header_value(b.in, "sec-websocket-protocol");
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                        accept_value(header_value(b.in, "sec-websocket-key")) + "\r\n" +
                        (protocol.empty() ? "" : "Sec-WebSocket-Protocol: " + protocol + "\r\n") +
                        "\r\n";
    send_all(b.sock, reply.data(), reply.size());
    b.in.erase(0, b.in.find("\r\n\r\n") + 4);

    b.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    grantpt(b.master);
    unlockpt(b.master);
    b.pid = fork();
    if (b.pid == 0) {
        setsid();
        int child = open(ptsname(b.master), O_RDWR);
        dup2(child, 0);
        dup2(child, 1);
        dup2(child, 2);
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    return true;
}

// Frames a read of n bytes that sits 4 bytes into `slot` as one binary message in place;
// returns where the frame starts (its end is slot + 4 + n).
inline char* frame_in_place(char* slot, size_t n) {
    char* head = slot + (n < 126 ? 2 : 0);
    head[0] = static_cast<char>(0x82);
    if (n < 126) {
        head[1] = static_cast<char>(n);
    } else {
        head[1] = 126;
        head[2] = static_cast<char>(n >> 8);
        head[3] = static_cast<char>(n & 0xff);
    }
    return head;
}

// Reads what the client sent and writes its keystrokes to the terminal; false once the
// client has gone or closed.
inline bool take_client_frames(Bridge& b) {
    char chunk[8192];
    ssize_t n = recv(b.sock, chunk, sizeof chunk, 0);
    if (n <= 0)
        return false;
    b.in.append(chunk, static_cast<size_t>(n));
    std::string& in = b.in;
    // Client frames: masked, short (keystrokes), never fragmented.
    while (in.size() >= 6 && in.size() >= 6 + size_t(in[1] & 0x7f)) {
        size_t length = in[1] & 0x7f;
        int opcode = in[0] & 0x0f;
        for (size_t i = 0; i < length; ++i)
            in[6 + i] = static_cast<char>(in[6 + i] ^ in[2 + i % 4]);
        if (opcode == 8)
            return false;
        if ((opcode == 1 || opcode == 2) && write(b.master, &in[6], length) < 0)
            return false;
        in.erase(0, 6 + length);
    }
    return true;
}

// Ends the program and prints "cpu=C", this process's own user plus system time.
inline void close_bridge(Bridge& b) {
    kill(b.pid, SIGHUP);
    close(b.sock);
    close(b.master);
    waitpid(b.pid, nullptr, 0);
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::printf("cpu=%.6f\n",
                static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                    static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6);
}

} // namespace bridge
