// The real executable: port choice, the fatal start-up path and the page's way to quit.
#include "app/port_choice.hpp"
#include "platform/http/server.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"
#include "support/readme.hpp"
#include "support/unremovable.hpp"
#include "support/ws_client.hpp"
#include "support/x_server.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The tests' own copy of the ports the program tries, which must match the program's set. With one
// missing here, the test that takes them all would leave the program a free port to start on.
const std::vector<std::uint16_t> candidates = {51050, 51051, 51052, 51053, 51054};

const char* const loopback[] = {"127.0.0.1", "::1"};

// Holds ports on loopback addresses, as another program would.
struct PortBlocker {
    // Declared before the acceptors because they refer to it: members are destroyed in reverse
    // order, so the acceptors close first. It is never run, since every call here is synchronous.
    boost::asio::io_context ioc;
    // Each acceptor keeps its port taken until the blocker is destroyed.
    std::vector<boost::asio::ip::tcp::acceptor> held;

    // On both loopback addresses.
    void block(std::uint16_t port) {
        for (const char* address : loopback)
            block_at(address, port);
    }

    void block_at(const char* address, std::uint16_t port) {
        const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address(address), port);
        // The candidates lie in the kernel's ephemeral range, so another test's connection
        // may hold one: for a moment while it runs, or for a minute in TIME_WAIT after
        // it. A moment is waited out; a port still in use after that is taken all the
        // same, which is all the test needs of it.
        auto deadline = std::chrono::steady_clock::now() + 3s;
        boost::system::error_code ec;
        do {
            ec = hold(at);
            if (ec != boost::asio::error::address_in_use)
                break;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < deadline);
        if (ec != boost::asio::error::address_in_use) {
            ASSERT_FALSE(ec) << address << " port " << port << ": " << ec.message();
        }
    }

    // Each step runs only if the one before succeeded, so the code returned is that of the first
    // failure. An acceptor that fails on the way is closed when it goes out of scope.
    boost::system::error_code hold(const boost::asio::ip::tcp::endpoint& at) {
        boost::asio::ip::tcp::acceptor a(ioc);
        boost::system::error_code ec;
        a.open(at.protocol(), ec);
        // Connections of an earlier launch may linger in TIME_WAIT on these ports.
        if (!ec)
            a.set_option(boost::asio::socket_base::reuse_address(true), ec);
        if (!ec)
            a.bind(at, ec);
        // Binding alone is not enough: with reuse_address set on both sides, Linux lets two
        // sockets bind one port as long as neither listens.
        if (!ec)
            a.listen(16, ec);
        if (!ec)
            held.push_back(std::move(a));
        return ec;
    }
};

// Finds the line anywhere in the output collected so far. The newline is part of the pattern
// because output can arrive in pieces: "localhost:5105" with the last digit still to come gives no
// match instead of port 5105.
std::optional<std::uint16_t> listening_port(const std::string& out) {
    static const std::regex line(R"(Tarvex server listening on localhost:(\d+)\n)");
    std::smatch m;
    if (!std::regex_search(out, m, line))
        return std::nullopt;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
}

// A HOME of its own for the web content's data, removed when the tests end.
const std::string& temporary_home() {
    // Made on the first call and shared by the later ones, so the launches of one test run see the
    // same HOME.
    static const struct Home {
        std::string path;
        Home() {
            std::string pattern = (fs::temp_directory_path() / "tarvex-home-XXXXXX").string();
            path = mkdtemp(pattern.data()) ? pattern : fs::temp_directory_path().string();
        }
        ~Home() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } home;
    return home.path;
}

// A PATH without any "tarvex" on it.
Process::Options plain_env() {
    // PATH has to stay the first entry: the test of every way to end replaces env[0] with its own
    // search path.
    return {{{"PATH", "/usr/bin:/bin"}, {"HOME", temporary_home()}}, -1};
}

// The application on an X server of its own: these tests need no display of the caller's.
struct Desktop {
    // Order matters: the X server is constructed before the program that connects to it, and
    // destroyed after it.
    XServer x;
    Process app;

    Desktop(const std::string& binary, const std::vector<std::string>& args,
            Process::Options options)
        : app(binary, args, on(x, std::move(options))) {}

    // Static because it runs in the initialiser of app, before the Desktop is complete;
    // launch_probe uses it too. The options are taken by value, so the caller's set gets no
    // DISPLAY.
    static Process::Options on(const XServer& x, Process::Options options) {
        options.env.emplace_back("DISPLAY", x.display());
        return options;
    }
};

// GTK and WebKit may add lines of their own to standard error.
bool has_line(const std::string& text, const std::string& line) {
    // The line must start the text or follow a newline, and must end with one. Looking for "b",
    // the text "a\nb\n" matches and "ab\n" does not.
    return text == line + "\n" || text.starts_with(line + "\n") ||
           text.find("\n" + line + "\n") != std::string::npos;
}

TEST(Startup, AllCandidatePortsTakenEndsWithStatus101) {
    PortBlocker blocker;
    for (auto p : candidates)
        blocker.block(p);
    Desktop desktop(TARVEX_DESKTOP_BINARY, {}, plain_env());
    Process& app = desktop.app;
    auto status = app.wait(20s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 101);
    // An exact comparison, unlike has_line: on this path nothing else may appear on standard
    // error.
    EXPECT_EQ(app.err(), "no free port available in desktop candidate set\n");
    EXPECT_EQ(app.out(), "");
}

TEST(Startup, ATakenPortIsSkipped) {
    // The two ends of the list: with the first taken the program has to move on, with the last
    // taken it must still settle on another. The blocker lives for one round, so the first port is
    // released before the last is blocked.
    for (auto taken : {candidates.front(), candidates.back()}) {
        PortBlocker blocker;
        blocker.block(taken);
        Desktop desktop(TARVEX_DESKTOP_BINARY, {}, plain_env());
        Process& app = desktop.app;
        ASSERT_TRUE(app.wait_for_out(
            [](const std::string& o) { return listening_port(o).has_value(); }, 20s))
            << app.err();
        auto port = *listening_port(app.out());
        EXPECT_NE(port, taken);
        EXPECT_NE(std::find(candidates.begin(), candidates.end(), port), candidates.end());
        // A wait of zero only asks: no status means the program is still running.
        EXPECT_FALSE(app.wait(0ms));
    }
}

// A port that another program holds on one loopback address only is not free: a server on
// the other would share the port number with it, and a client trying that one first would
// reach the wrong server.
TEST(PortChoice, APortHeldOnEitherLoopbackAddressIsNotTaken) {
    const std::uint16_t port = candidates[2];
    struct Case {
        const char* held; // nullptr: nothing
        std::optional<std::uint16_t> chosen;
    };
    for (const Case c :
         {Case{nullptr, port}, Case{"127.0.0.1", std::nullopt}, Case{"::1", std::nullopt}}) {
        SCOPED_TRACE(c.held ? c.held : "nothing");
        PortBlocker blocker;
        for (auto p : candidates)
            if (p != port)
                blocker.block(p);
        if (c.held)
            blocker.block_at(c.held, port);
        // The shuffle decides only the order; with one candidate left every order ends alike.
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(app::choose_port(), c.chosen);
    }
}

TEST(Startup, WarnsWhenTheCliIsNowhereButStillServes) {
    if (fs::exists("/usr/local/bin/tarvex"))
        GTEST_SKIP() << "a tarvex is installed on this machine";
    Desktop desktop(TARVEX_DESKTOP_BINARY, {}, plain_env());
    Process& app = desktop.app;
    ASSERT_TRUE(
        app.wait_for_out([](const std::string& o) { return listening_port(o).has_value(); }, 20s));
    // Standard error is a separate stream, so the listening line on standard output does not show
    // that the warning has been read yet.
    EXPECT_TRUE(app.wait_for_err(
        [](const std::string& e) { return has_line(e, "Warning: 'tarvex' binary not found"); },
        20s))
        << app.err();

    // With one on PATH there is no warning.
    auto dir = fs::temp_directory_path() / ("tarvex-path-" + std::to_string(getpid()));
    // The process id in the name keeps test runs going on at the same time apart.
    fs::create_directories(dir);
    {
        std::FILE* f = std::fopen((dir / "tarvex").c_str(), "w");
        std::fputs("#!/bin/sh\n", f);
        std::fclose(f);
        fs::permissions(dir / "tarvex", fs::perms::owner_all);
    }
    Desktop second(TARVEX_DESKTOP_BINARY, {},
                   {{{"PATH", dir.string() + ":/usr/bin:/bin"}, {"HOME", temporary_home()}}, -1});
    Process& found = second.app;
    EXPECT_TRUE(found.wait_for_out(
        [](const std::string& o) { return listening_port(o).has_value(); }, 20s));
    // Absence cannot be waited for, so standard error is looked at once the listening line has
    // shown that start-up got that far.
    EXPECT_FALSE(has_line(found.err(), "Warning: 'tarvex' binary not found")) << found.err();
    fs::remove_all(dir);
}

// Neither needs a display: they answer before GTK starts.
TEST(CommandLine, VersionAndHelpAnswerWithoutADisplay) {
    Process::Options no_display = plain_env();
    no_display.env.emplace_back("DISPLAY", "");
    no_display.env.emplace_back("WAYLAND_DISPLAY", "");
    const std::string version_line = std::string("tarvex-desktop ") + TARVEX_VERSION + "\n";
    struct Case {
        const char* binary;
        std::vector<std::string> args;
        bool help;
    };
    const Case cases[] = {
        {TARVEX_DESKTOP_BINARY, {"--version"}, false},
        {TARVEX_DESKTOP_DEV_BINARY, {"--version"}, false},
        {TARVEX_DESKTOP_BINARY, {"--class", "Tarvex", "--version", "--help"}, false},
        {TARVEX_DESKTOP_BINARY, {"--help"}, true},
        {TARVEX_DESKTOP_BINARY, {"-h"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        Process app(c.binary, c.args, no_display);
        auto status = app.wait(20s);
        ASSERT_TRUE(status) << "still running";
        EXPECT_EQ(*status, 0) << app.err();
        EXPECT_EQ(app.err(), "");
        if (!c.help) {
            EXPECT_EQ(app.out(), version_line);
            EXPECT_NE(readme_text().find("build/tarvex-desktop --version   # " + version_line),
                      std::string::npos)
                << "the README's --version line";
            continue;
        }
        EXPECT_TRUE(app.out().starts_with(version_line)) << app.out();
        for (const char* part : {"Usage: tarvex-desktop", "--version", "SHELL", "HOME", "PATH",
                                 "XDG_DATA_HOME/dev.tarvex.desktop.companion"})
            EXPECT_NE(app.out().find(part), std::string::npos) << part;
        // Runs search PATH, the probes do not; and the server is on both loopback addresses.
        for (const char* claim :
             {"  PATH      where runs look for the tarvex tool when /usr/local/bin/tarvex is "
              "missing\n",
              "the dashboard's checks of whether\n            the tool is installed and of its "
              "version look only at /usr/local/bin/tarvex\n",
              "on loopback (127.0.0.1\nand ::1)"})
            EXPECT_NE(app.out().find(claim), std::string::npos) << claim << "\n" << app.out();
    }
}

// A desktop entry's file address, session restore's options and GTK's own options leave the
// start as it is; "--display" reaches GTK.
TEST(CommandLine, OtherArgumentsStillStartTheProgram) {
    XServer x;
    Process::Options options = plain_env();
    // Only the "--display" argument names the X server, so a start proves that the option got
    // through. Desktop would put the address in the environment and hide a failure.
    options.env.emplace_back("DISPLAY", "");
    Process app(TARVEX_DESKTOP_BINARY,
                {"--display", x.display(), "--class", "Tarvex", "file:///tmp/a%20b.jsonc",
                 "--sm-client-id", "1234", "--no-such-option"},
                options);
    ASSERT_TRUE(
        app.wait_for_out([](const std::string& o) { return listening_port(o).has_value(); }, 20s))
        << app.err();
    EXPECT_FALSE(app.wait(0ms));
}

// "Max open files" of a running process: its soft and its hard limit.
std::pair<std::string, std::string> descriptor_limits(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("Max open files")) {
            // The name itself contains spaces, so it is cut off before the fields are split. "Max
            // open files 512 4096 files" gives "512" and "4096".
            std::istringstream fields(line.substr(std::string("Max open files").size()));
            std::string soft, hard;
            fields >> soft >> hard;
            return {soft, hard};
        }
    // Reached when the process is gone or has no such line; the empty strings then fail the
    // caller's comparison.
    return {};
}

TEST(Startup, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    // The launch starts at a soft limit of 512, so a raise can be seen only if the hard limit is
    // above that.
    if (own.rlim_max <= 512)
        GTEST_SKIP() << "the hard limit is too low to tell";
    rlimit low = own;
    low.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    Desktop desktop(TARVEX_DESKTOP_BINARY, {}, plain_env());
    Process& app = desktop.app;
    // The program inherited the low limit at its launch, so the test process takes its own back
    // before any assertion can leave the test.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_TRUE(
        app.wait_for_out([](const std::string& o) { return listening_port(o).has_value(); }, 20s))
        << app.err();
    const std::string hard = std::to_string(own.rlim_max);
    EXPECT_EQ(descriptor_limits(app.pid()), std::make_pair(hard, hard));
}

// The probe with this launch's secret and port read from it.
struct Probe {
    std::unique_ptr<XServer> x;
    std::unique_ptr<Process> app;
    std::string secret;
    // Stays 0 unless a well-formed launch line was read, which is what callers check.
    std::uint16_t port = 0;
};

// `wrapper`, when given, is the command that runs the probe: its path comes last.
Probe launch_probe(Process::Options options, std::vector<std::string> wrapper = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return {};
    options.env.emplace_back("TARVEX_TEST_LAUNCH_FD", std::to_string(fds[1]));
    options.pass_fd = fds[1];
    Probe probe;
    probe.x = std::make_unique<XServer>();
    options = Desktop::on(*probe.x, std::move(options));
    wrapper.push_back(TARVEX_DESKTOP_PROBE_BINARY);
    const std::string binary = wrapper.front();
    wrapper.erase(wrapper.begin());
    probe.app = std::make_unique<Process>(binary, wrapper, options);
    close(fds[1]);
    std::string launch;
    char buf[128];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        launch.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    std::smatch m;
    static const std::regex shape(R"(([A-Za-z0-9]{32}) (\d+)\n)");
    if (std::regex_match(launch, m, shape)) {
        probe.secret = m[1];
        probe.port = static_cast<std::uint16_t>(std::stoi(m[2]));
    }
    return probe;
}

TEST(Startup, TerminateOnTheMainSocketEndsTheProcessWithZero) {
    auto probe = launch_probe(plain_env());
    ASSERT_TRUE(probe.app && probe.port) << "the launch line has the secret and the port";
    Process& app = *probe.app;
    const std::string secret = probe.secret;
    const auto port = probe.port;

    ASSERT_TRUE(
        app.wait_for_out([](const std::string& o) { return listening_port(o).has_value(); }, 20s));
    EXPECT_EQ(listening_port(app.out()), port);
    // The secret appears in nothing the program prints.
    EXPECT_EQ(app.out().find(secret), std::string::npos);
    EXPECT_EQ(app.err().find(secret), std::string::npos);

    auto ws = WsClient::connect(port, "/ws", {secret});
    ASSERT_TRUE(ws);
    // Waiting for the first message gives the program time to register the connection before its
    // output is searched.
    auto opened = ws->next();
    ASSERT_TRUE(opened);
    EXPECT_NE(app.out().find("[ws] main connection registered: clientId="), std::string::npos);

    // The same bytes are sent as binary first and as text afterwards, so the frame type alone
    // makes the difference.
    ASSERT_TRUE(ws->send_binary(R"({"key":"terminate"})"));
    EXPECT_FALSE(app.wait(300ms)) << "binary terminate must be ignored";

    ASSERT_TRUE(ws->send_text(R"({"key":"terminate"})"));
    auto status = app.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
}

// Looks only at direct entries of the given directory. The caller passes a private TMPDIR, because
// the tests' own "tarvex-home-" and "tarvex-end-" directories would match as well.
std::vector<fs::path> run_dirs(const fs::path& tmp) {
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(tmp))
        if (e.path().filename().string().starts_with("tarvex-"))
            dirs.push_back(e.path());
    return dirs;
}

// However the program ends, the configuration a running command was given goes with it; the
// command gets its hang-up, and the exit status is what that way of ending gives.
TEST(Startup, EveryEndRemovesTheRunningCommandsConfigurationAndKeepsItsStatus) {
    if (fs::exists("/usr/local/bin/tarvex"))
        GTEST_SKIP() << "a tarvex is installed on this machine";
    struct Case {
        const char* name;
        int signal; // 0: "terminate" on the main socket
        int status;
    };
    // The signal cases expect the shell's convention of 128 plus the signal number: SIGTERM is 15
    // and gives 143, SIGINT is 2 and gives 130, SIGHUP is 1 and gives 129.
    const Case cases[] = {
        {"terminate", 0, 0},
        {"SIGTERM", SIGTERM, 128 + SIGTERM},
        {"SIGINT", SIGINT, 128 + SIGINT},
        {"SIGHUP", SIGHUP, 128 + SIGHUP},
    };
    for (const auto& c : cases) {
        const fs::path work =
            fs::temp_directory_path() / ("tarvex-end-" + std::to_string(getpid()) + "-" + c.name);
        // A failed assertion leaves the loop before the removal at its end, so a directory of the
        // same name may be left from an earlier run.
        fs::remove_all(work);
        fs::create_directories(work / "bin");
        fs::create_directories(work / "tmp");
        // The trap is set before "started" is written, so once the mark exists a hang-up will be
        // caught. The sleeps are short because bash runs a trap only after the foreground command
        // has ended.
        std::ofstream(work / "bin" / "tarvex")
            << "#!/bin/bash\ntrap 'echo hup > \"$MARK\"; exit 0' HUP\n"
               "echo started > \"$MARK\"\nwhile :; do sleep 0.1; done\n";
        fs::permissions(work / "bin" / "tarvex", fs::perms::owner_all);
        const fs::path mark = work / "mark";

        Process::Options options = plain_env();
        options.env[0].second = (work / "bin").string() + ":/usr/bin:/bin";
        options.env.emplace_back("TMPDIR", (work / "tmp").string());
        options.env.emplace_back("MARK", mark.string());
        auto probe = launch_probe(options);
        ASSERT_TRUE(probe.app && probe.port) << c.name;
        Process& app = *probe.app;
        ASSERT_TRUE(app.wait_for_out(
            [](const std::string& o) { return listening_port(o).has_value(); }, 20s))
            << c.name << ": " << app.err();

        auto main = WsClient::connect(probe.port, "/ws", {probe.secret});
        ASSERT_TRUE(main) << c.name;
        auto opened = main->next();
        ASSERT_TRUE(opened) << c.name;
        const std::string id = nlohmann::json::parse(opened->data)["data"]["clientId"];
        const Headers headers = {{"authorization", probe.secret},
                                 {"content-type", "application/json"}};
        auto created = http_request(probe.port, "POST", "/session", headers,
                                    nlohmann::json{{"clientId", id}}.dump());
        ASSERT_EQ(created.status, 200u) << c.name;
        const std::string session = nlohmann::json::parse(created.body)["sessionId"];
        auto started = http_request(probe.port, "POST", "/plan/" + session + "/start", headers,
                                    R"({"config":{"token":"s3cret"}})");
        ASSERT_EQ(started.status, 204u) << c.name;
        // The mark shows that the command really runs; ending the program earlier would test
        // nothing about a running command.
        ASSERT_TRUE(eventually([&] { return fs::exists(mark); }, 20s)) << c.name;
        auto dirs = run_dirs(work / "tmp");
        ASSERT_EQ(dirs.size(), 1u) << c.name;
        EXPECT_TRUE(fs::exists(dirs[0] / "tarvex.jsonc")) << c.name;

        if (c.signal)
            ASSERT_EQ(kill(app.pid(), c.signal), 0) << c.name;
        else
            ASSERT_TRUE(main->send_text(R"({"key":"terminate"})")) << c.name;
        auto status = app.wait(20s);
        ASSERT_TRUE(status) << c.name << ": still running";
        EXPECT_EQ(*status, c.status) << c.name;
        // Checked without waiting: the directory has to be gone by the time the program has
        // exited.
        EXPECT_EQ(run_dirs(work / "tmp"), std::vector<fs::path>{}) << c.name;
        // The command is a process of its own and may write its mark after the program has exited,
        // so this is polled. A read between truncation and writing gives an empty line and is
        // simply repeated.
        EXPECT_TRUE(eventually(
            [&] {
                std::ifstream in(mark);
                std::string text;
                std::getline(in, text);
                return text == "hup";
            },
            20s))
            << c.name << ": the command got no hang-up";
        fs::remove_all(work);
    }
}

// The status of an unknown path asked for with `secret` at address:port: 404 when the server
// there is the one holding that secret, 401 when it is another's, 0 when none answers.
unsigned status_at(const char* address, std::uint16_t port, const std::string& secret) {
    auto reply =
        exchange_at(address, port,
                    "GET /nowhere HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + secret +
                        "\r\nConnection: close\r\n\r\n");
    std::smatch m;
    static const std::regex status(R"(^HTTP/1\.1 (\d{3}) )");
    return std::regex_search(reply, m, status) ? static_cast<unsigned>(std::stoi(m[1])) : 0;
}

// Whether this machine lets a launch see an /etc/hosts of its own (it takes root).
bool can_mount_hosts() {
    return std::system("unshare -m --propagation private mount --bind /etc/hosts /etc/hosts "
                       "2>/dev/null") == 0;
}

// A launch serves its port on both loopback addresses, so a second launch never serves the
// same port number on one of them, whichever address localhost names first. With one
// candidate left, the second launch finds no free port.
TEST(Startup, ALaunchNeverServesThePortAnotherLaunchServes) {
    struct Case {
        const char* name;
        const char* hosts; // nullptr: the system's own
    };
    const Case cases[] = {
        {"the system's /etc/hosts", nullptr},
        {"an /etc/hosts naming ::1 as well", "127.0.0.1 localhost\n::1 localhost ip6-localhost\n"},
    };
    const std::uint16_t port = candidates[1];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> wrapper;
        const fs::path hosts = fs::path(temporary_home()) / "hosts";
        if (c.hosts) {
            if (!can_mount_hosts()) {
                std::cout << "skipped (needs a mount namespace): " << c.name << "\n";
                continue;
            }
            std::ofstream(hosts) << c.hosts;
            wrapper = {"/usr/bin/unshare",
                       "-m",
                       "--propagation",
                       "private",
                       "/bin/sh",
                       "-c",
                       "mount --bind \"$0\" /etc/hosts && exec \"$1\"",
                       hosts.string()};
        }
        PortBlocker blocker;
        for (auto p : candidates)
            if (p != port)
                blocker.block(p);

        auto first = launch_probe(plain_env(), wrapper);
        ASSERT_TRUE(first.app) << "the launch line has the secret and the port";
        ASSERT_EQ(first.port, port) << first.app->err();
        ASSERT_TRUE(first.app->wait_for_out(
            [](const std::string& o) { return listening_port(o).has_value(); }, 20s))
            << first.app->err();
        for (const char* address : loopback)
            EXPECT_EQ(status_at(address, port, first.secret), 404u) << address;

        auto second = launch_probe(plain_env(), wrapper);
        ASSERT_TRUE(second.app);
        auto status = second.app->wait(20s);
        ASSERT_TRUE(status) << "the second launch serves port " << second.port
                            << " as well: " << second.app->out();
        EXPECT_EQ(*status, 101);
        EXPECT_EQ(second.app->err(), "no free port available in desktop candidate set\n");
        for (const char* address : loopback)
            EXPECT_EQ(status_at(address, port, first.secret), 404u) << address;
    }
}

// Where loopback has no ::1 (IPv6 switched off), no client can reach it and nothing can listen
// there: the launch serves 127.0.0.1 alone instead of finding no port.
TEST(Startup, WithoutIPv6TheLaunchServes127001Alone) {
    if (std::system("unshare -n true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs a network namespace of its own";
    const std::string without_ipv6 = "PATH=/usr/sbin:/sbin:$PATH ip link set lo up && "
                                     "echo 1 >/proc/sys/net/ipv6/conf/lo/disable_ipv6 && "
                                     "exec \"$0\"";
    Desktop desktop("/usr/bin/unshare",
                    {"-n", "/bin/sh", "-c", without_ipv6, TARVEX_DESKTOP_BINARY}, plain_env());
    Process& app = desktop.app;
    ASSERT_TRUE(
        app.wait_for_out([](const std::string& o) { return listening_port(o).has_value(); }, 20s))
        << app.err();
    EXPECT_FALSE(app.wait(0ms));
}

// A probe launch in `work`, with `work/bin` first on its PATH and `work/tmp` as its temporary
// directory, its main socket open, and one run of "plan" started in a session of its own.
struct RunningLaunch {
    Probe probe;
    std::unique_ptr<WsClient> main;
    std::string session;
    fs::path dir; // the run's directory
};

// Waits until the launch serves: its start-up's look at the temporary directory is over then.
void open_main_socket(RunningLaunch& l, std::string* client_id = nullptr) {
    Process& app = *l.probe.app;
    ASSERT_TRUE(
        app.wait_for_out([](const std::string& o) { return listening_port(o).has_value(); }, 20s))
        << app.err();
    l.main = WsClient::connect(l.probe.port, "/ws", {l.probe.secret});
    ASSERT_TRUE(l.main);
    auto opened = l.main->next();
    ASSERT_TRUE(opened);
    if (client_id)
        *client_id = nlohmann::json::parse(opened->data)["data"]["clientId"];
}

void launch_with_run(RunningLaunch& l, const fs::path& work, const std::string& name) {
    Process::Options options = plain_env();
    options.env[0].second = (work / "bin").string() + ":/usr/bin:/bin";
    options.env.emplace_back("TMPDIR", (work / "tmp").string());
    const fs::path mark = work / ("mark-" + name);
    options.env.emplace_back("MARK", mark.string());
    l.probe = launch_probe(options);
    ASSERT_TRUE(l.probe.app && l.probe.port) << name;
    const auto before = run_dirs(work / "tmp");
    std::string id;
    ASSERT_NO_FATAL_FAILURE(open_main_socket(l, &id)) << name;
    const Headers headers = {{"authorization", l.probe.secret},
                             {"content-type", "application/json"}};
    auto created = http_request(l.probe.port, "POST", "/session", headers,
                                nlohmann::json{{"clientId", id}}.dump());
    ASSERT_EQ(created.status, 200u) << name;
    l.session = nlohmann::json::parse(created.body)["sessionId"];
    auto started = http_request(l.probe.port, "POST", "/plan/" + l.session + "/start", headers,
                                R"({"config":{"token":"s3cret"}})");
    ASSERT_EQ(started.status, 204u) << name;
    std::string pid;
    ASSERT_TRUE(eventually(
        [&] {
            std::ifstream in(mark);
            return std::getline(in, pid) && in.good() && !pid.empty();
        },
        20s))
        << name;
    for (const auto& d : run_dirs(work / "tmp"))
        if (std::find(before.begin(), before.end(), d) == before.end())
            l.dir = d;
    ASSERT_FALSE(l.dir.empty()) << name;
    ASSERT_TRUE(fs::exists(l.dir / "tarvex.jsonc")) << name;
    // The lock stays with the launch: a program that outlived it would keep it otherwise.
    for (const auto& fd : fs::directory_iterator("/proc/" + pid + "/fd")) {
        std::error_code ec;
        EXPECT_NE(fs::read_symlink(fd.path(), ec), l.dir) << name << ": the program holds it";
    }
}

fs::path fresh_work(const std::string& name, const std::string& program) {
    const fs::path work =
        fs::temp_directory_path() / ("tarvex-dirs-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(work);
    fs::create_directories(work / "bin");
    fs::create_directories(work / "tmp");
    std::ofstream(work / "bin" / "tarvex") << program;
    fs::permissions(work / "bin" / "tarvex", fs::perms::owner_all);
    return work;
}

std::set<fs::path> dir_set(const fs::path& tmp) {
    auto dirs = run_dirs(tmp);
    return {dirs.begin(), dirs.end()};
}

// A launch killed mid-run leaves its run's configuration behind; the next launch's start-up
// removes it, while the directories of a launch still running stay, whichever started first.
TEST(Startup, AKilledLaunchsRunDirectoryGoesAtTheNextStartAndALiveOnesStays) {
    if (fs::exists("/usr/local/bin/tarvex"))
        GTEST_SKIP() << "a tarvex is installed on this machine";
    const fs::path work =
        fresh_work("killed", "#!/bin/bash\ntrap 'exit 0' HUP\necho $$ > \"$MARK\"\n"
                             "while :; do sleep 0.1; done\n");
    const fs::path tmp = work / "tmp";
    RunningLaunch a, killed, b;
    ASSERT_NO_FATAL_FAILURE(launch_with_run(a, work, "a"));
    ASSERT_NO_FATAL_FAILURE(launch_with_run(killed, work, "killed"));
    ASSERT_EQ(kill(killed.probe.app->pid(), SIGKILL), 0);
    ASSERT_TRUE(killed.probe.app->wait(20s));
    EXPECT_EQ(dir_set(tmp), (std::set{a.dir, killed.dir})) << "a killed launch ran its exit hooks";

    ASSERT_NO_FATAL_FAILURE(launch_with_run(b, work, "b"));
    EXPECT_EQ(dir_set(tmp), (std::set{a.dir, b.dir}));
    EXPECT_TRUE(fs::exists(a.dir / "tarvex.jsonc"));

    // And the other way round: the first launch killed, a later one started.
    ASSERT_EQ(kill(a.probe.app->pid(), SIGKILL), 0);
    ASSERT_TRUE(a.probe.app->wait(20s));
    RunningLaunch c;
    c.probe = launch_probe([&] {
        Process::Options options = plain_env();
        options.env.emplace_back("TMPDIR", tmp.string());
        return options;
    }());
    ASSERT_TRUE(c.probe.app && c.probe.port);
    ASSERT_NO_FATAL_FAILURE(open_main_socket(c));
    EXPECT_EQ(dir_set(tmp), std::set{b.dir});
    EXPECT_TRUE(fs::exists(b.dir / "tarvex.jsonc"));

    for (auto* l : {&b, &c}) {
        ASSERT_TRUE(l->main->send_text(R"({"key":"terminate"})"));
        EXPECT_EQ(l->probe.app->wait(20s), 0);
    }
    EXPECT_EQ(dir_set(tmp), std::set<fs::path>{});
    fs::remove_all(work);
}

// A directory that could not be removed at its run's end is removed at the exit.
TEST(Startup, ARunDirectoryWhoseRemovalFailedGoesAtTheExit) {
    if (fs::exists("/usr/local/bin/tarvex"))
        GTEST_SKIP() << "a tarvex is installed on this machine";
    const fs::path work = fresh_work("stuck", "#!/bin/bash\necho $$ > \"$MARK\"\nread -r line\n");
    const fs::path tmp = work / "tmp";
    RunningLaunch l;
    ASSERT_NO_FATAL_FAILURE(launch_with_run(l, work, "stuck"));
    auto terminal = WsClient::connect(l.probe.port, "/ws/session/" + l.session, {l.probe.secret});
    ASSERT_TRUE(terminal);
    {
        Unremovable stuck(tmp);
        if (!stuck.ok())
            GTEST_SKIP() << "the temporary directory cannot be made unremovable here";
        ASSERT_TRUE(terminal->send_text("\n"));
        auto finish = l.main->next(20s);
        ASSERT_TRUE(finish) << "the run did not end";
        EXPECT_EQ(nlohmann::json::parse(finish->data)["success"], true);
        EXPECT_EQ(dir_set(tmp), std::set{l.dir}) << "the removal did not fail";
    }
    ASSERT_TRUE(l.main->send_text(R"({"key":"terminate"})"));
    EXPECT_EQ(l.probe.app->wait(20s), 0);
    EXPECT_EQ(dir_set(tmp), std::set<fs::path>{});
    fs::remove_all(work);
}

} // namespace
} // namespace tarvex::test
