// A dashboard load that makes no progress has failed once the stall bound has passed (the
// test's short one): a server that accepts and never answers. One whose bytes keep coming,
// each gap shorter than the bound but the whole much longer, is never cut.
#include "support/launch.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace tarvex::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A raw HTTP server on loopback: it either never answers, or answers with a page whose
// bytes come `chunk` at a time, `gap` apart.
class RawServer {
  public:
    RawServer(bool answer, std::size_t chunks, std::chrono::milliseconds gap)
        : answer_(answer), chunks_(chunks), gap_(gap) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd_, 16) != 0)
            throw std::runtime_error("raw server: cannot listen");
        socklen_t size = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        for (int c : clients_)
            close(c);
        close(fd_);
    }
    std::string url() const { return "http://localhost:" + std::to_string(port_) + "/"; }
    int accepted() const { return accepted_; }

  private:
    bool answer_;
    std::size_t chunks_;
    std::chrono::milliseconds gap_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::vector<int> clients_;

    void serve() {
        for (;;) {
            int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0 || stop_) {
                if (client >= 0)
                    close(client);
                return;
            }
            ++accepted_;
            clients_.push_back(client); // held open, never answered, unless answering
            if (!answer_)
                continue;
            char request[4096];
            if (read(client, request, sizeof request) <= 0)
                continue;
            // A first kilobyte at once: WebKit holds back the first 512 bytes to sniff them.
            const std::string head =
                "<!doctype html><title>Dashboard</title><!--" + std::string(1024, '-') + "--><p>";
            const std::string body = head + std::string(chunks_ * 100, 'x');
            std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                   "Cache-Control: no-store\r\nConnection: close\r\n"
                                   "Content-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + head;
            send(client, response.data(), response.size(), MSG_NOSIGNAL);
            for (std::size_t i = 0; i < chunks_ && !stop_; ++i) {
                std::this_thread::sleep_for(gap_);
                std::string chunk(100, 'x');
                if (send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0)
                    break;
            }
        }
    }
};

GuiApp::Env env_for(const RawServer& server, const char* stall_ms) {
    return {{"TARVEX_TEST_DASHBOARD_URL", server.url()},
            {"TARVEX_TEST_LOAD_STALL_MS", stall_ms},
            {"TARVEX_TEST_NOTICE_DELAY_MS", "60000"}};
}

TEST(LoadStall, ALoadThatNeverProgressesFailsAndClosingTheSplashThenEnds) {
    RawServer server(false, 0, 0ms);
    TempDir home;
    const auto start = Clock::now();
    GuiApp app(TARVEX_GUI_LAUNCHER, home.path(), env_for(server, "2000"));
    ASSERT_TRUE(app.started()) << app.process().err();
    ASSERT_TRUE(until([&] { return server.accepted() > 0; }));
    // Failed once the bound has passed, not before; the splash stays until the user closes it.
    ASSERT_TRUE(until([&] {
        auto main = app.window("main");
        return main && (*main)["load"] == "failed";
    })) << app.windows()
        << app.process().err();
    EXPECT_GE(Clock::now() - start, 2s);
    EXPECT_TRUE(window_is(app, "splashscreen", "visible", true));
    EXPECT_TRUE(window_is(app, "main", "visible", false));
    EXPECT_FALSE(app.process().wait(std::chrono::milliseconds(200)));

    app.request({{"op", "user_close"}, {"label", "splashscreen"}});
    EXPECT_EQ(app.process().wait(std::chrono::seconds(30)), 0) << app.process().err();
}

TEST(LoadStall, WithTheSplashClosedFirstTheStallEndsTheProgram) {
    RawServer server(false, 0, 0ms);
    TempDir home;
    GuiApp app(TARVEX_GUI_LAUNCHER, home.path(), env_for(server, "5000"));
    ASSERT_TRUE(app.started()) << app.process().err();
    ASSERT_TRUE(until([&] { return server.accepted() > 0; }));
    const auto closed = Clock::now();
    app.request({{"op", "user_close"}, {"label", "splashscreen"}});
    // Until the bound has passed the load may still come.
    EXPECT_FALSE(app.process().wait(std::chrono::milliseconds(1000)));
    EXPECT_EQ(app.process().wait(std::chrono::seconds(30)), 0) << app.process().err();
    EXPECT_GE(Clock::now() - closed, 1s);
}

TEST(LoadStall, ASlowLoadThatKeepsProgressingIsNotCut) {
    // 16 gaps of 600 ms: 9.6 s in all, five times the 2 s bound, each gap under a third of it.
    RawServer server(true, 16, 600ms);
    TempDir home;
    const auto start = Clock::now();
    GuiApp app(TARVEX_GUI_LAUNCHER, home.path(), env_for(server, "2000"));
    ASSERT_TRUE(app.started()) << app.process().err();
    ASSERT_TRUE(wait_for_main(app, 60s)) << app.windows() << app.process().err();
    EXPECT_GE(Clock::now() - start, 9600ms);
    EXPECT_EQ((*app.window("main"))["load"], "finished");
    EXPECT_EQ(app.value("main", "return document.querySelector('p').textContent.length;"), 1600);
}

} // namespace
} // namespace tarvex::test
