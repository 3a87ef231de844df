#include "platform/http/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace http = tarvex::platform::http;
using boost::asio::awaitable;
using http::Handler;
using http::Request;
using http::Response;

Request request(std::string method, std::string path) {
    Request req;
    req.method = std::move(method);
    req.target = path;
    req.path = std::move(path);
    return req;
}

Response call(const Handler& handler, Request& req) {
    boost::asio::io_context ctx;
    auto answer = boost::asio::co_spawn(ctx, handler(req), boost::asio::use_future);
    ctx.run();
    return answer.get();
}

// Answers with its tag and the parameters it was given, sorted, e.g. "start:a=x,b=y".
Handler reply(std::string tag) {
    return [tag](Request& req) -> awaitable<Response> {
        std::map<std::string, std::string> sorted(req.params.begin(), req.params.end());
        std::string body = tag;
        const char* sep = ":";
        for (const auto& [k, v] : sorted) {
            body += sep + k + "=" + v;
            sep = ",";
        }
        co_return Response::text(200, body);
    };
}

Handler app_routes() {
    http::Router router;
    router.route("GET", "/", reply("root"));
    router.route("GET", "/ws", reply("ws"));
    router.route("GET", "/ws/session/{session_id}", reply("session"));
    router.route("POST", "/session", reply("create"));
    router.route("POST", "/{a}/{b}/start", reply("start"));
    return std::move(router).build();
}

struct Case {
    const char* method;
    const char* path;
    unsigned status;
    const char* body;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.method << ' ' << c.path;
}

const Case cases[] = {
    {"GET", "/", 200, "root"},
    {"GET", "/ws", 200, "ws"},
    {"POST", "/session", 200, "create"},
    {"GET", "/ws/session/abc", 200, "session:session_id=abc"},
    {"POST", "/x/y/start", 200, "start:a=x,b=y"},
    // Parameters are percent-decoded after the path is split, so an encoded slash stays
    // inside its segment; malformed escapes are kept as written.
    {"GET", "/ws/session/a%20b", 200, "session:session_id=a b"},
    {"GET", "/ws/session/a%2Fb", 200, "session:session_id=a/b"},
    {"GET", "/ws/session/%4a%4B", 200, "session:session_id=JK"},
    {"GET", "/ws/session/100%", 200, "session:session_id=100%"},
    {"GET", "/ws/session/%zz%4", 200, "session:session_id=%zz%4"},
    {"POST", "/x%20y/z/start", 200, "start:a=x y,b=z"},
    // The static segments of "/ws/session/{session_id}" beat the parameters of
    // "/{a}/{b}/start". The path is chosen before the method, so POST finds the session
    // route and is refused rather than falling through to the start route.
    {"GET", "/ws/session/start", 200, "session:session_id=start"},
    {"POST", "/ws/session/start", 405, ""},
    // Unknown paths.
    {"GET", "/nope", 404, ""},
    {"GET", "", 404, ""},
    {"GET", "//ws", 404, ""},
    {"GET", "/ws/", 404, ""},
    {"POST", "/session/", 404, ""},
    {"GET", "/ws/session/", 404, ""},
    {"GET", "/ws/session/abc/", 404, ""},
    {"GET", "/ws/session/abc/def", 404, ""},
    {"POST", "/x//start", 404, ""},
    {"GET", "/w%73", 404, ""},
    {"GET", "/WS", 404, ""},
    // Known paths, other methods; method names are case-sensitive.
    {"GET", "/session", 405, ""},
    {"DELETE", "/ws", 405, ""},
    {"get", "/ws", 405, ""},
    {"GET", "/x/y/start", 405, ""},
    {"POST", "/", 405, ""},
};

class RouterDispatch : public testing::TestWithParam<Case> {};

TEST_P(RouterDispatch, Answers) {
    const auto& c = GetParam();
    auto handler = app_routes();
    auto req = request(c.method, c.path);
    auto res = call(handler, req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    if (c.status != 200) {
        EXPECT_TRUE(res.headers.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RouterDispatch, testing::ValuesIn(cases));

TEST(Router, ParametersOfTheMatchedRouteAreLeftOnTheRequest) {
    auto handler = app_routes();
    auto req = request("POST", "/one/two%21/start");
    ASSERT_EQ(call(handler, req).status, 200u);
    EXPECT_EQ(req.params,
              (std::unordered_map<std::string, std::string>{{"a", "one"}, {"b", "two!"}}));
}

TEST(Router, StaticSegmentWinsWhicheverRouteIsAddedFirst) {
    http::Router router;
    router.route("GET", "/{a}/{b}/start", reply("params"));
    router.route("GET", "/ws/session/{session_id}", reply("session"));
    router.route("GET", "/files/{name}", reply("file"));
    router.route("GET", "/files/index", reply("index"));
    auto handler = std::move(router).build();

    auto session = request("GET", "/ws/session/start");
    EXPECT_EQ(call(handler, session).body, "session:session_id=start");
    auto other = request("GET", "/other/thing/start");
    EXPECT_EQ(call(handler, other).body, "params:a=other,b=thing");
    auto index = request("GET", "/files/index");
    EXPECT_EQ(call(handler, index).body, "index");
    auto file = request("GET", "/files/readme");
    EXPECT_EQ(call(handler, file).body, "file:name=readme");
}

TEST(Router, OnePathServesSeveralMethods) {
    http::Router router;
    router.route("GET", "/item/{id}", reply("get"));
    router.route("POST", "/item/{id}", reply("post"));
    auto handler = std::move(router).build();
    auto get = request("GET", "/item/1");
    EXPECT_EQ(call(handler, get).body, "get:id=1");
    auto post = request("POST", "/item/2");
    EXPECT_EQ(call(handler, post).body, "post:id=2");
    auto put = request("PUT", "/item/3");
    EXPECT_EQ(call(handler, put).status, 405u);
}

TEST(Router, WithoutRoutesEverythingIsNotFound) {
    auto handler = http::Router{}.build();
    auto req = request("GET", "/");
    auto res = call(handler, req);
    EXPECT_EQ(res.status, 404u);
    EXPECT_TRUE(res.body.empty());
}

// Records entry and exit, suspending on the way in so the chain really awaits.
http::Layer tracing(std::string name, std::vector<std::string>& log) {
    return [name, &log](Request& req, const Handler& next) -> awaitable<Response> {
        log.push_back(name + ">");
        co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                   boost::asio::use_awaitable);
        auto res = co_await next(req);
        log.push_back("<" + name);
        co_return res;
    };
}

TEST(RouterLayers, FirstAddedIsOutermost) {
    std::vector<std::string> log;
    http::Router router;
    router.route("GET", "/ws", [&log](Request&) -> awaitable<Response> {
        log.push_back("handler");
        co_return Response::text(200, "ws");
    });
    router.layer(tracing("outer", log));
    router.layer(tracing("inner", log));
    auto handler = std::move(router).build();

    auto req = request("GET", "/ws");
    auto res = call(handler, req);
    EXPECT_EQ(res.body, "ws");
    EXPECT_EQ(log, (std::vector<std::string>{"outer>", "inner>", "handler", "<inner", "<outer"}));
}

TEST(RouterLayers, WrapTheNotFoundAndMethodNotAllowedAnswersToo) {
    std::vector<std::string> log;
    http::Router router;
    router.route("GET", "/ws", reply("ws"));
    router.layer(tracing("outer", log));
    router.layer([](Request& req, const Handler& next) -> awaitable<Response> {
        auto res = co_await next(req);
        res.set_header("x-layer", "seen");
        co_return res;
    });
    auto handler = std::move(router).build();

    for (auto [method, path, status] :
         {std::tuple{"GET", "/ws", 200u}, std::tuple{"GET", "/missing", 404u},
          std::tuple{"POST", "/ws", 405u}}) {
        log.clear();
        auto req = request(method, path);
        auto res = call(handler, req);
        EXPECT_EQ(res.status, status) << method << ' ' << path;
        ASSERT_NE(res.header("x-layer"), nullptr) << method << ' ' << path;
        EXPECT_EQ(*res.header("x-layer"), "seen");
        EXPECT_EQ(log, (std::vector<std::string>{"outer>", "<outer"})) << method << ' ' << path;
    }
}

TEST(RouterLayers, ALayerCanAnswerWithoutCallingNext) {
    bool reached = false;
    http::Router router;
    router.route("GET", "/ws", [&reached](Request&) -> awaitable<Response> {
        reached = true;
        co_return Response::text(200, "ws");
    });
    router.layer([](Request& req, const Handler& next) -> awaitable<Response> {
        if (!req.header("authorization"))
            co_return Response::empty(401);
        co_return co_await next(req);
    });
    auto handler = std::move(router).build();

    auto refused = request("GET", "/ws");
    EXPECT_EQ(call(handler, refused).status, 401u);
    EXPECT_FALSE(reached);

    auto allowed = request("GET", "/ws");
    allowed.headers.push_back({"Authorization", "x"});
    EXPECT_EQ(call(handler, allowed).status, 200u);
    EXPECT_TRUE(reached);
}

TEST(RouterLayers, RoutingSeesTheRequestAsALayerLeftIt) {
    http::Router router;
    router.route("GET", "/ws", reply("ws"));
    router.layer([](Request& req, const Handler& next) -> awaitable<Response> {
        if (req.path == "/old")
            req.path = "/ws";
        co_return co_await next(req);
    });
    auto handler = std::move(router).build();
    auto req = request("GET", "/old");
    EXPECT_EQ(call(handler, req).body, "ws");
}

} // namespace
