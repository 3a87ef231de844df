/*
 * Checks descriptor ownership on real pipes, a write loop that has to deliver everything, and the
 * texts made from errno values. Whether a descriptor is open is asked of the kernel, so a wrapper
 * that forgot its descriptor without closing it would be caught.
 */
#include "platform/fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace {

namespace platform = tarvex::platform;

// F_GETFD only reads flags and fails on a closed descriptor. Numbers are reused, so the answer
// means something only while nothing else has been opened since.
bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

TEST(Fd, OwnsItsDescriptorUntilHandedOverAndClosesItOnce) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    {
        platform::Fd read_end(fds[0]);
        platform::Fd moved = std::move(read_end);
        // Reading the moved-from object is intended: if it kept the number, both objects would
        // close it.
        EXPECT_FALSE(read_end.valid());
        EXPECT_EQ(moved.get(), fds[0]);
        platform::Fd write_end(fds[1]);
        EXPECT_EQ(write_end.close(), 0);
        EXPECT_FALSE(write_end.valid());
        EXPECT_FALSE(is_open(fds[1]));
        EXPECT_EQ(write_end.close(), 0) << "a second close is nothing";
        EXPECT_TRUE(is_open(fds[0]));
    }
    EXPECT_FALSE(is_open(fds[0])) << "closed with its owner";

    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    platform::Fd kept(fds[0]);
    const int raw = kept.release();
    EXPECT_FALSE(kept.valid());
    EXPECT_TRUE(is_open(raw));
    ::close(raw);
    ::close(fds[1]);
}

TEST(Fd, WriteAllDeliversMoreThanAPipeHoldsAndReportsAFailedWrite) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Several times a pipe's buffer, so the writes are partial and wait for the reader.
    std::string bytes;
    for (int i = 0; bytes.size() < 1024 * 1024; ++i)
        bytes += std::to_string(i) + ",";
    std::string got;
    // Reading needs its own thread, since write_all blocks once the pipe is full.
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            got.append(buffer, static_cast<std::size_t>(n));
    });
    EXPECT_EQ(platform::write_all(fds[1], bytes), 0);
    ::close(fds[1]);
    // Closing the write end above is what ends the reader's loop; without it this join would wait
    // forever.
    reader.join();
    EXPECT_TRUE(got == bytes);
    ::close(fds[0]);

    EXPECT_EQ(platform::write_all(-1, "x"), EBADF);
    EXPECT_EQ(platform::write_all(-1, ""), 0) << "nothing to write is no write";
}

TEST(Fd, ErrnoTextsAreTheSystemsWithAndWithoutTheNumber) {
    EXPECT_EQ(platform::errno_text(ENOENT), "No such file or directory");
    EXPECT_EQ(platform::errno_text_with_code(ENOENT), "No such file or directory (os error 2)");
}

} // namespace
