// The page's HTTP client, from the dashboard page of the real application: the address
// scope (the five local command server ports only) on the request and on every redirect,
// responses with status, headers, final address and body, and bad input.
#include "support/launch.hpp"
#include "support/page_call.hpp"

#include <array>
#include <optional>

namespace tarvex::test {
namespace {

using nlohmann::json;

// Global, so scripts evaluated later by the tests can call it. A thrown error becomes {error:
// message}, so success and refusal both come back as plain JSON. A response body can be consumed
// once only, hence the clone: it gives the byte count and the original gives the text.
const char* page = R"(<title>Dashboard</title><script>
window.http_fetch = async function (url, init) {
  try {
    const r = await window.__DESKTOP__.http.fetch(url, init);
    const bytes = new Uint8Array(await r.clone().arrayBuffer());
    return {status: r.status, statusText: r.statusText, url: r.url, body: await r.text(),
            type: r.headers.get('content-type'), size: bytes.length};
  } catch (e) { return {error: String(e && e.message)}; }
};
</script>)";

// A stand-in on a candidate port that the application's own server did not take.
std::unique_ptr<StandIn> on_candidate_port(std::uint16_t taken) {
    // The first port a StandIn can be constructed on wins; an exception from the constructor only
    // moves on to the next. With 51050 taken by the application, 51051 is tried first. Null comes
    // back when none works, so callers assert on the result.
    for (std::uint16_t port : {51050, 51051, 51052, 51053, 51054}) {
        if (port == taken)
            continue;
        try {
            return std::make_unique<StandIn>(port);
        } catch (const std::exception&) {
        }
    }
    return nullptr;
}

// Members are destroyed in reverse order, so the application goes first, while its server and home
// directory still exist. Keep app declared after both.
struct Dashboard {
    StandIn server;
    TempDir home;
    std::unique_ptr<GuiApp> app;
    std::uint16_t app_port = 0;

    // The page is registered before the launch, because the application loads it at start. ASSERT
    // cannot be used in a constructor, so a failed start is recorded and the test body still runs.
    Dashboard() {
        server.page("/", page);
        app = launch_app(server, home);
        EXPECT_TRUE(wait_for_main(*app));
        // The main window can be there before its script has run, and fetch() needs http_fetch to
        // be defined.
        EXPECT_TRUE(until(
            [&] { return app->value("main", "return typeof window.http_fetch;") == "function"; }));
        app_port = app->hello()["port"].get<std::uint16_t>();
    }
    // Dumping the address as JSON makes it a quoted, escaped JavaScript string. init_js is pasted
    // in as it is, so it has to be a JavaScript expression.
    json fetch(const std::string& url, const std::string& init_js = "undefined") {
        return app->value("main", "return await window.http_fetch(" + json(url).dump() + ", " +
                                      init_js + ");");
    }
};

// For a redirect, the address in the message is the refused target, not the address first asked
// for.
json refusal(const std::string& url) {
    return {{"error", "Address not allowed by the HTTP client's scope: " + url}};
}

TEST(Http, TheScopeMatrixOnRequestsAndRedirects) {
    Dashboard d;
    auto local = on_candidate_port(d.app_port);
    ASSERT_TRUE(local);
    const std::string port = std::to_string(local->port());
    const std::string base = "http://localhost:" + port;
    local->page("/ok", "fine", "text/plain", {{"X-Extra", "1"}});
    local->redirect("/to-allowed", base + "/ok");
    local->redirect("/to-relative", "/ok?from=relative");
    // Same server and port as an allowed address; only the spelling of the host differs.
    local->redirect("/to-foreign", "http://127.0.0.1:" + port + "/ok");
    local->redirect("/to-other-port", "http://localhost:51055/ok");
    local->redirect("/to-dashboard", d.server.url("/"));
    local->redirect("/to-userinfo", "http://user:pw@localhost:" + port + "/ok");
    // Two hops: the first stays within the scope and the second leaves it, so checking just the
    // first target would let this one through.
    local->redirect("/chain", base + "/to-foreign");
    local->redirect("/dir/to-parent", "../ok");
    local->redirect("/dir/to-fragment", "#part");
    local->redirect("/dir/to-itself", "");

    // Allowed, with the response's parts.
    auto ok = d.fetch(base + "/ok");
    EXPECT_EQ(ok["status"], 200) << ok;
    EXPECT_EQ(ok["statusText"], "OK");
    EXPECT_EQ(ok["url"], base + "/ok");
    EXPECT_EQ(ok["body"], "fine");
    EXPECT_EQ(ok["size"], 4);
    EXPECT_EQ(ok["type"], "text/plain");
    // http_fetch passes on no header but the content type, so X-Extra needs a direct call. The
    // lower-case name finds it, since header names ignore case.
    EXPECT_EQ(d.app->value("main", "const r = await window.__DESKTOP__.http.fetch(" +
                                       json(base + "/ok").dump() +
                                       "); return r.headers.get('x-extra');"),
              "1");
    // The host is compared as an address is read: case does not matter.
    EXPECT_EQ(d.fetch("http://LocalHost:" + port + "/ok")["body"], "fine");
    // The application's own command server is reachable on its port.
    auto own = d.fetch("http://localhost:" + std::to_string(d.app_port) + "/no-such-route");
    // Any status will do. A refusal holds just an error, so its missing status would read as null
    // and fail here.
    EXPECT_TRUE(own["status"].is_number()) << own;

    // Redirects: followed within the scope, refused when they leave it.
    auto followed = d.fetch(base + "/to-allowed");
    EXPECT_EQ(followed["status"], 200);
    EXPECT_EQ(followed["url"], base + "/ok");
    auto relative = d.fetch(base + "/to-relative");
    EXPECT_EQ(relative["url"], base + "/ok?from=relative");
    EXPECT_EQ(relative["body"], "fine");
    EXPECT_EQ(d.fetch(base + "/to-foreign"), refusal("http://127.0.0.1:" + port + "/ok"));
    EXPECT_EQ(d.fetch(base + "/to-other-port"), refusal("http://localhost:51055/ok"));
    EXPECT_EQ(d.fetch(base + "/to-dashboard"), refusal(d.server.url("/")));
    EXPECT_EQ(d.fetch(base + "/to-userinfo"), refusal("http://user:pw@localhost:" + port + "/ok"));
    EXPECT_EQ(d.fetch(base + "/chain"), refusal("http://127.0.0.1:" + port + "/ok"));
    // The five are the plain fetch, the x-extra one, LocalHost, /to-allowed and /to-relative,
    // whose query does not keep it from counting as /ok. A new fetch of /ok above changes this
    // total.
    EXPECT_EQ(local->hits("/ok"), 5) << "a refused redirect is never requested";
    // A Location is a reference resolved against the address that answered: "#part" and ""
    // lead back to that same address, until the redirect limit.
    auto parent = d.fetch(base + "/dir/to-parent");
    EXPECT_EQ(parent["url"], base + "/ok") << parent;
    EXPECT_EQ(parent["body"], "fine");
    for (const char* path : {"/dir/to-fragment", "/dir/to-itself"}) {
        EXPECT_EQ(d.fetch(base + path),
                  json({{"error", "HTTP request failed: too many redirects"}}))
            << path;
        // Eleven is the first request plus ten followed redirects.
        EXPECT_EQ(local->hits(path), 11) << path;
    }
    // Resolving to the directory instead of the full address that answered would show up as a hit
    // here.
    EXPECT_EQ(local->hits("/dir/"), 0);

    // Refused before anything is sent.
    const std::vector<std::string> refused_addresses = {
        "http://127.0.0.1:" + port + "/ok",
        "http://localhost:51055/",
        "http://localhost:51049/",
        "http://localhost/",
        "http://localhost:3000/",
        "http://localhost.evil:" + port + "/ok",
        "http://evil.localhost:" + port + "/ok",
        "http://user:pw@localhost:" + port + "/ok",
        "http://user@localhost:" + port + "/ok",
        "http://[::1]:" + port + "/ok",
        "https://localhost:" + port + "/ok",
        "ws://localhost:" + port + "/ok",
        d.server.url("/"),
        "http://example.com/",
    };
    // Ports 51049 and 51055 lie just outside the range 51050 to 51054, and several other entries
    // change one part of an allowed address: the host, the user part or the scheme.
    for (const auto& url : refused_addresses)
        EXPECT_EQ(d.fetch(url), refusal(url)) << url;
    // The five from before plus /dir/to-parent. Some refused addresses carry this server's own
    // port, so sending to them could have raised the count.
    EXPECT_EQ(local->hits("/ok"), 6);
}

TEST(Http, BadInputIsAClearRejection) {
    Dashboard d;
    struct Case {
        const char* command;
        json args;
        json result;
    };
    // Within the scope, so that the cases using it fail on their one bad field and not on the
    // address.
    const std::string allowed = "http://localhost:" + std::to_string(d.app_port) + "/";
    const json bad_config = {{"error", "Invalid argument clientConfig for command "
                                       "plugin:http|fetch: expected {method, url, headers, "
                                       "data}"}};
    // Among the bad values are a space inside the method, a line break that would start a second
    // header, and 300, which does not fit in a byte.
    const std::vector<Case> cases = {
        {"plugin:http|fetch", json::object(), bad_config},
        {"plugin:http|fetch", {{"clientConfig", {{"url", 5}}}}, bad_config},
        {"plugin:http|fetch",
         {{"clientConfig", {{"url", "not an address"}}}},
         {{"error", "Invalid HTTP address: not an address"}}},
        {"plugin:http|fetch",
         {{"clientConfig", {{"url", allowed}, {"method", "GE T"}}}},
         {{"error", "Invalid argument clientConfig.method for command plugin:http|fetch: "
                    "expected an HTTP method"}}},
        {"plugin:http|fetch",
         {{"clientConfig", {{"url", allowed}, {"headers", {{"X-A", "1\r\nX-B: 2"}}}}}},
         {{"error", "Invalid argument clientConfig.headers for command plugin:http|fetch: "
                    "expected string names and values"}}},
        {"plugin:http|fetch",
         {{"clientConfig", {{"url", allowed}, {"data", {1, 300}}}}},
         {{"error", "Invalid argument clientConfig.data for command plugin:http|fetch: "
                    "expected bytes, at most 67108864 of them"}}},
        {"plugin:http|fetch_send", {{"rid", 999999}}, {{"error", "HTTP request 999999 not found"}}},
        {"plugin:http|fetch_read_body",
         {{"rid", 999999}},
         {{"error", "HTTP request 999999 not found"}}},
        {"plugin:http|fetch_send",
         {{"rid", "x"}},
         {{"error", "Invalid argument rid for command plugin:http|fetch_send: expected a "
                    "positive integer id"}}},
        {"plugin:http|fetch_cancel", {{"rid", 1}}, refused("plugin:http|fetch_cancel")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(d.app->value("main", page_call(c.command, c.args)), c.result)
            << c.command << " " << c.args.dump();

    // A request id is sent once, and its body is read after its answer.
    auto rid = d.app->value(
        "main", page_call("plugin:http|fetch", {{"clientConfig", {{"url", allowed}}}}))["value"];
    // fetch only registers the request and hands out its id; fetch_send sends it and
    // fetch_read_body collects the text. Taking these steps too early or twice gives a different
    // error for each state.
    ASSERT_TRUE(rid.is_number());
    EXPECT_EQ(d.app->value("main", page_call("plugin:http|fetch_read_body", {{"rid", rid}})),
              json({{"error", "HTTP request " + rid.dump() + " has no response yet"}}));
    EXPECT_TRUE(d.app->value("main", page_call("plugin:http|fetch_send", {{"rid", rid}}))["value"]
                    .is_object());
    EXPECT_EQ(d.app->value("main", page_call("plugin:http|fetch_send", {{"rid", rid}})),
              json({{"error", "HTTP request " + rid.dump() + " was already sent"}}));
    EXPECT_TRUE(
        d.app->value("main", page_call("plugin:http|fetch_read_body", {{"rid", rid}}))["value"]
            .is_string());
    // The first read used the id up, so the error is now "not found" and no longer "already sent".
    EXPECT_EQ(d.app->value("main", page_call("plugin:http|fetch_read_body", {{"rid", rid}})),
              json({{"error", "HTTP request " + rid.dump() + " not found"}}));

    // Requests a document left unsent or unread go with it.
    auto unsent = d.app->value(
        "main", page_call("plugin:http|fetch", {{"clientConfig", {{"url", allowed}}}}))["value"];
    // This one is sent without its body being read, while the other stays registered only, so both
    // stages are covered when the document goes.
    auto unread = d.app->value(
        "main", page_call("plugin:http|fetch", {{"clientConfig", {{"url", allowed}}}}))["value"];
    ASSERT_TRUE(
        d.app->value("main", page_call("plugin:http|fetch_send", {{"rid", unread}}))["value"]
            .is_object());
    // The same page is served again, so http_fetch exists before and after. The query tells the
    // two documents apart: "?againfunction" can come only from the new one, once its script has
    // run.
    d.app->navigate("main", d.server.url("/?again"));
    ASSERT_TRUE(until([&] {
        return d.app->value("main", "return location.search + typeof window.http_fetch;") ==
               "?againfunction";
    }));
    auto call = [&](const std::string& command, const json& args) {
        return d.app->value("main", page_call(command, args));
    };
    EXPECT_EQ(call("plugin:http|fetch_send", {{"rid", unsent}}),
              json({{"error", "HTTP request " + unsent.dump() + " not found"}}));
    EXPECT_EQ(call("plugin:http|fetch_read_body", {{"rid", unread}}),
              json({{"error", "HTTP request " + unread.dump() + " not found"}}));
}

TEST(Http, AForeignPageIsRefusedBeforeAnythingIsSent) {
    Dashboard d;
    auto local = on_candidate_port(d.app_port);
    ASSERT_TRUE(local);
    local->page("/ok", "fine", "text/plain");
    const std::string allowed = "http://localhost:" + std::to_string(local->port()) + "/ok";
    // The same script is served here, so a refusal comes from where the page is and not from a
    // missing helper.
    d.server.page("/foreign", page);
    d.app->navigate("main", d.server.foreign_url("/foreign"));
    // The dashboard being left has http_fetch too, so the address is awaited first; otherwise the
    // calls could still run in the old document.
    ASSERT_TRUE(until([&] {
        return d.app->value("main", "return location.href;") == d.server.foreign_url("/foreign");
    }));
    // One argument object serves all three commands: clientConfig for the first, rid for the
    // others. The address is within the scope, so the refusal is about the page.
    for (const char* command :
         {"plugin:http|fetch", "plugin:http|fetch_send", "plugin:http|fetch_read_body"})
        EXPECT_EQ(d.app->value("main", page_call(command, {{"clientConfig", {{"url", allowed}}},
                                                           {"rid", 1}})),
                  refused(command));
    ASSERT_TRUE(until(
        [&] { return d.app->value("main", "return typeof window.http_fetch;") == "function"; }));
    EXPECT_EQ(d.fetch(allowed), json({{"error", "Command plugin:http|fetch not allowed by ACL"}}));
    EXPECT_EQ(local->hits("/ok"), 0);
}

} // namespace
} // namespace tarvex::test
