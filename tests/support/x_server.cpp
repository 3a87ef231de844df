// A private Xvfb for one application under test.

#include "support/x_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace tarvex::test {

XServer::XServer() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // -terminate: the server ends with its last client, should the test die first.
    process_ = std::make_unique<Process>(
        "/usr/bin/Xvfb",
        std::vector<std::string>{"-displayfd", std::to_string(fds[1]), "-screen", "0",
                                 "1600x1000x24", "-nolisten", "tcp", "-terminate"},
        Process::Options{{}, fds[1]});
    // With our copy of the write end closed, the loop below meets end of file if Xvfb exits
    // without writing a number.
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    if (number.empty())
        throw std::runtime_error("Xvfb did not start: " + process_->err());
    display_ = ":" + number;
}

} // namespace tarvex::test
