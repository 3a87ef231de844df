#pragma once

// A server whose CLI is the fake-tarvex script, with a private TMPDIR, one open main
// socket and helpers to run commands in sessions.
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarvex::test {

inline const std::string fixtures = TARVEX_FIXTURES_DIR;

// A file that cannot be opened reads as an empty string, so a caller that must tell missing from
// empty asks std::filesystem::exists first.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Takes items that each end in a NUL: "a\0\0b\0" gives "a", "" and "b", and the last NUL adds no
// empty item.
inline std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < s.size()) {
        auto end = s.find('\0', start);
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

class CommandRun : public ::testing::Test {
  protected:
    CommandRun() : server(fixtures + "/fake-tarvex") {}

    void SetUp() override {
        work = std::filesystem::temp_directory_path() /
               ("tarvex-test-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(work);
        std::filesystem::create_directories(work / "tmp");
        setenv("TMPDIR", (work / "tmp").c_str(), 1);
        setenv("FAKE_RECORD", (work / "rec").c_str(), 1);
        for (const char* v : {"FAKE_PRINT", "FAKE_WRITE", "FAKE_SIGNAL", "FAKE_EXIT", "FAKE_READ",
                              "FAKE_SHELL_SCRIPT", "PROMPT_EOL_MARK"})
            unsetenv(v);
        main = WsClient::connect(server.port(), "/ws", {test_secret});
        ASSERT_TRUE(main);
        auto opened = main->next();
        ASSERT_TRUE(opened);
        client_id = nlohmann::json::parse(opened->data)["data"]["clientId"];
    }

    void TearDown() override {
        // Left set, TMPDIR would name a removed directory and temp_directory_path in the next
        // SetUp would throw.
        unsetenv("TMPDIR");
        std::filesystem::remove_all(work);
    }

    std::string new_session() {
        auto r = post("/session", nlohmann::json{{"clientId", client_id}}.dump());
        EXPECT_EQ(r.status, 200u) << r.body;
        return nlohmann::json::parse(r.body)["sessionId"];
    }

    std::unique_ptr<WsClient> attach(const std::string& session) {
        auto ws = WsClient::connect(server.port(), "/ws/session/" + session, {test_secret});
        EXPECT_TRUE(ws);
        EXPECT_TRUE(eventually([&] {
            return tarvex::test::on_runtime(
                [&] { return server.state().sessions->map("test").at(session).ws_tx.has_value(); });
        }));
        return ws;
    }

    HttpReply post(const std::string& target, const std::string& body,
                   const std::string& type = "application/json") {
        Headers h = {{"authorization", test_secret}};
        if (!type.empty())
            h.emplace_back("content-type", type);
        return http_request(server.port(), "POST", target, h, body);
    }

    HttpReply start(const std::string& command, const std::string& session,
                    const std::string& body = "{}") {
        return post("/" + command + "/" + session + "/start", body);
    }

    // How many messages wait on the session's socket; nullopt while none is attached.
    std::optional<std::size_t> session_queue(const std::string& session) {
        return tarvex::test::on_runtime([&] {
            const auto& state = server.state().sessions->map("test").at(session);
            return state.ws_tx ? std::optional(state.ws_tx->queued()) : std::nullopt;
        });
    }

    // The next finish message on the main socket, parsed.
    nlohmann::json next_finish(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        // A timeout gives a JSON null and leaves last_finish_text as it was. Indexing that null
        // with a key yields another null, so a comparison fails without an exception.
        auto e = main->next(limit);
        if (!e)
            return nullptr;
        last_finish_text = e->data;
        return nlohmann::json::parse(e->data);
    }

    // Everything a session socket receives until its close.
    struct Output {
        std::string bytes; // the binary messages joined
        std::vector<std::size_t> chunks;
        std::vector<std::string> texts;
        bool closed = false;
    };
    static Output drain(WsClient& ws, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        Output out;
        // The limit holds for each message, not for the whole run; closed stays false when it
        // expires.
        while (auto e = ws.next(limit)) {
            if (e->kind == WsEvent::Kind::Binary) {
                out.bytes += e->data;
                out.chunks.push_back(e->data.size());
            } else if (e->kind == WsEvent::Kind::Text) {
                out.texts.push_back(e->data);
            } else {
                out.closed = true;
                break;
            }
        }
        return out;
    }

    // Has the fake CLI print these bytes; returns what the terminal makes of them (each line
    // feed becomes CR LF).
    std::string print_through_terminal(const std::string& data) {
        write_file(work / "print", data);
        setenv("FAKE_PRINT", (work / "print").c_str(), 1);
        std::string expected;
        for (char c : data)
            expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return expected;
    }

    std::vector<std::string> recorded_argv() { return split_nul(read_file(work / "rec.argv")); }
    std::map<std::string, std::string> recorded_env() {
        std::map<std::string, std::string> env;
        for (const auto& kv : split_nul(read_file(work / "rec.env"))) {
            auto eq = kv.find('=');
            env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
        }
        return env;
    }
    std::size_t temp_dirs_left() {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(work / "tmp"))
            n += e.path().filename().string().rfind("tarvex-", 0) == 0;
        return n;
    }

    // Declared before main, so the client socket is destroyed while the server still exists.
    TestServer server;
    std::unique_ptr<WsClient> main;
    std::string client_id;
    std::filesystem::path work;
    std::string last_finish_text;
};

inline std::string end_text(int code) {
    return "\x1b[34mSession ended exit code " + std::to_string(code) + "\x1b[0m";
}

} // namespace tarvex::test
