// The yardstick for keystroke echo: the least a pseudo-terminal-to-WebSocket bridge can be.
// One thread, one poll loop, one connection, 4096-byte reads, one binary message per read.
// Usage: yardstick_bridge PROGRAM [ARGS...]
// Prints its port on 127.0.0.1, serves one client, ends with the program or the client,
// then prints "cpu=C" (its own user plus system time).
#include "bridge.hpp"

#include <poll.h>

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    bridge::Bridge b;
    if (!bridge::open_bridge(argv, b))
        return 1;
    char frame[4 + 4096];
    pollfd fds[2] = {{b.master, POLLIN, 0}, {b.sock, POLLIN, 0}};
    for (bool open = true; open && poll(fds, 2, -1) > 0;) {
        if (fds[0].revents) {
            ssize_t n = read(b.master, frame + 4, 4096);
            if (n <= 0) // EIO: the program and all it started are gone
                break;
            char* head = bridge::frame_in_place(frame, static_cast<size_t>(n));
            open = bridge::send_all(b.sock, head, static_cast<size_t>(frame + 4 + n - head));
        }
        if (open && fds[1].revents)
            open = bridge::take_client_frames(b);
    }
    bridge::close_bridge(b);
    return 0;
}
