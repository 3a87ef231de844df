// A local stand-in for the release server and the update endpoint, answering as the test says.

#include "support/canned_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarvex::test {

// Shared by the test's object, the accept loop and the workers, whose lambdas each hold a
// reference to it. The condition variable serves the waits for every held path as well as
// shutdown.
struct CannedServer::State {
    int fd = -1;
    std::uint16_t port = 0;
    std::mutex mutex;
    std::condition_variable released;
    bool stopping = false;
    std::map<std::string, Answer> answers;
    std::set<std::string> held;
    std::map<std::string, int> hits;
    std::vector<std::string> requested;
    std::thread acceptor;
    std::vector<std::thread> workers;
    SSL_CTX* tls = nullptr; // none for plain HTTP
};

namespace {

// One accepted connection, plain or over TLS.
struct Connection {
    int fd;
    SSL* ssl = nullptr;

    ssize_t read(char* data, std::size_t size) {
        // Both branches give a positive count for data. Over TLS a clean end and an error both
        // become -1, so callers test for a count above zero.
        if (!ssl)
            return ::read(fd, data, size);
        int n = SSL_read(ssl, data, static_cast<int>(size));
        return n > 0 ? n : -1;
    }
    bool write_all(const char* data, std::size_t size) {
        while (size > 0) {
            // Either call may take only part of the data, so the loop advances by what was
            // accepted. MSG_NOSIGNAL makes a plain send to a closed peer fail instead of raising
            // SIGPIPE.
            ssize_t n = ssl ? SSL_write(ssl, data, static_cast<int>(size))
                            : ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    // The end of what is sent; then reads on until the client closes, so it can read to the
    // end before the socket goes.
    void finish() {
        if (ssl)
            SSL_shutdown(ssl);
        else
            ::shutdown(fd, SHUT_WR);
        // Closing a TCP socket with unread input can reset the connection and discard data the
        // client has not read yet. This also swallows a request body, which serve() does not look
        // at.
        char buf[4096];
        while (read(buf, sizeof buf) > 0) {
        }
    }
    // SSL_set_fd leaves the descriptor open when the SSL object is freed, so it is closed
    // separately, after the object that uses it.
    ~Connection() {
        if (ssl)
            SSL_free(ssl);
        ::close(fd);
    }
};

void serve(const std::shared_ptr<CannedServer::State>& s, int fd) {
    // OpenSSL writes with write(2): a client gone early must not end the test with SIGPIPE.
    // Blocked here, it stays with this thread and goes with it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // From here the connection owns the descriptor, so every early return closes it.
    Connection client{fd};
    if (s->tls) {
        client.ssl = SSL_new(s->tls);
        // A client that refuses the certificate ends here, before any request.
        if (!client.ssl || SSL_set_fd(client.ssl, fd) != 1 || SSL_accept(client.ssl) != 1) {
            ERR_clear_error();
            return;
        }
    }
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = client.read(buf, sizeof buf);
        if (n <= 0)
            return;
        head.append(buf, static_cast<std::size_t>(n));
    }
    auto first = head.find(' ');
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from position 4:
    // "/a". A query string stays part of the path.
    std::string path = head.substr(first + 1, head.find(' ', first + 1) - first - 1);
    CannedServer::Answer answer{.status = 404, .reason = "Not Found"};
    {
        std::unique_lock lock(s->mutex);
        // Counted before the wait, so a test can see that a held request has arrived. The answer
        // is looked up after it, so one set during the hold is the one sent.
        ++s->hits[path];
        s->requested.push_back(path);
        s->released.wait(lock, [&] { return s->stopping || !s->held.count(path); });
        if (auto it = s->answers.find(path); it != s->answers.end())
            answer = it->second;
    }
    using Length = CannedServer::Length;
    std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason +
                        "\r\nConnection: close\r\n";
    bool typed = false;
    for (const auto& [name, value] : answer.headers) {
        reply += name + ": " + value + "\r\n";
        typed = typed || strcasecmp(name.c_str(), "Content-Type") == 0;
    }
    if (!typed)
        reply += "Content-Type: application/octet-stream\r\n";
    if (answer.length == Length::Announced)
        reply += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    else if (answer.length == Length::Overstated)
        reply += "Content-Length: " + std::to_string(answer.body.size() + 1000) + "\r\n";
    else if (answer.length == Length::Chunked)
        reply += "Transfer-Encoding: chunked\r\n";
    reply += "\r\n";
    bool ok = client.write_all(reply.data(), reply.size());
    std::size_t pieces = answer.pieces ? answer.pieces : 1;
    // Rounded up so that no more than the asked number of pieces results: 10 bytes in 3 pieces go
    // as 4, 4 and 2. An empty body gives a step of 0, but the loop then does not run.
    std::size_t step = (answer.body.size() + pieces - 1) / pieces;
    for (std::size_t off = 0; ok && off < answer.body.size(); off += step) {
        std::string piece = answer.body.substr(off, step);
        if (answer.length == Length::Chunked) {
            char size[32];
            // A chunk's size is written in hexadecimal: 26 bytes are announced as "1a".
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            piece = size + piece + "\r\n";
        }
        ok = client.write_all(piece.data(), piece.size());
        // Separate writes reach the client as separate reads, most of the time.
        if (pieces > 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ok && answer.length == Length::Chunked)
        client.write_all("0\r\n\r\n", 5);
    client.finish();
}

} // namespace

// Delegating first means the object counts as constructed if the certificate fails, so the
// destructor still runs and stops the accept thread. The context is stored only once it is usable,
// so the failure path frees it just once.
CannedServer::CannedServer(const TestCertificate& tls) : CannedServer() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls.certificate_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(ctx);
        throw std::runtime_error("canned server: cannot use the certificate");
    }
    std::lock_guard lock(state_->mutex);
    state_->tls = ctx;
}

CannedServer::CannedServer() : state_(std::make_shared<State>()) {
    auto& s = *state_;
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s.fd < 0 || ::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s.fd, 16) != 0)
        throw std::runtime_error("canned server: cannot listen");
    // The bind left the port at 0, so the kernel picked a free one, which is read back here.
    socklen_t len = sizeof addr;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    s.port = ntohs(addr.sin_port);
    s.acceptor = std::thread([state = state_] {
        for (;;) {
            int client = ::accept4(state->fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            // Checking the flag and adding the worker under one lock means no worker is added once
            // stopping is set.
            std::lock_guard lock(state->mutex);
            if (state->stopping) {
                ::close(client);
                return;
            }
            state->workers.emplace_back([state, client] { serve(state, client); });
        }
    });
}

CannedServer::~CannedServer() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    // Wakes held requests, then the shutdown makes the blocked accept fail on Linux. With the
    // accept thread joined, the worker list no longer changes and can be walked without the lock.
    // Joining a worker waits until its client closes, as finish() reads until then.
    state_->released.notify_all();
    ::shutdown(state_->fd, SHUT_RDWR);
    state_->acceptor.join();
    for (auto& worker : state_->workers)
        worker.join();
    ::close(state_->fd);
    SSL_CTX_free(state_->tls);
}

std::string CannedServer::url(const std::string& path) const {
    return (state_->tls ? "https" : "http") + std::string("://127.0.0.1:") +
           std::to_string(state_->port) + path;
}

void CannedServer::answer(const std::string& path, Answer answer) {
    std::lock_guard lock(state_->mutex);
    state_->answers[path] = std::move(answer);
}

void CannedServer::hold(const std::string& path) {
    std::lock_guard lock(state_->mutex);
    state_->held.insert(path);
}

void CannedServer::release(const std::string& path) {
    {
        std::lock_guard lock(state_->mutex);
        state_->held.erase(path);
    }
    // Waiters for different paths share the condition variable, so all are woken and each checks
    // its own path again.
    state_->released.notify_all();
}

int CannedServer::hits(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->hits.find(path);
    return it == state_->hits.end() ? 0 : it->second;
}

} // namespace tarvex::test

namespace tarvex::test {

std::vector<std::string> CannedServer::requested() const {
    std::lock_guard lock(state_->mutex);
    return state_->requested;
}

} // namespace tarvex::test
