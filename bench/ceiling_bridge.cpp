// The ceiling for streaming: the best a bridge can do under the rule of one binary message per
// read of at most 4096 bytes. One thread, one epoll loop, one connection; once the terminal is
// readable it is read without blocking until it has nothing more or 8 reads are done, each read
// framed in place in its own slot, and all of them go out with one writev.
// Usage: ceiling_bridge PROGRAM [ARGS...]
// Prints its port on 127.0.0.1, serves one client, ends with the program or the client,
// then prints "cpu=C" (its own user plus system time).
#include "bridge.hpp"

#include <sys/epoll.h>
#include <sys/uio.h>

#include <cerrno>

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    bridge::Bridge b;
    if (!bridge::open_bridge(argv, b))
        return 1;

    fcntl(b.master, F_SETFL, fcntl(b.master, F_GETFL) | O_NONBLOCK);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = b.master;
    epoll_ctl(ep, EPOLL_CTL_ADD, b.master, &ev);
    ev.data.fd = b.sock;
    epoll_ctl(ep, EPOLL_CTL_ADD, b.sock, &ev);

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
            if (ready[e].data.fd == b.master) {
                int count = 0;
                bool ended = false;
                while (count < reads_per_turn) {
                    char* slot = slots[count];
                    ssize_t n = read(b.master, slot + 4, 4096);
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n < 0 && errno == EAGAIN)
                        break;
                    if (n <= 0) { // EIO: the program and all it started are gone
                        ended = true;
                        break;
                    }
                    char* head = bridge::frame_in_place(slot, static_cast<size_t>(n));
                    iov[count++] = {head, static_cast<size_t>(n + (slot + 4 - head))};
                }
                // One writev for the turn; a short one (the socket's buffer is full) goes on.
                for (int first = 0; open && first < count;) {
                    ssize_t w = writev(b.sock, iov + first, count - first);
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
            open = bridge::take_client_frames(b);
        }
    }
    bridge::close_bridge(b);
    return 0;
}
