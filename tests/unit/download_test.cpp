// The streaming download against a loopback server whose every header, length and redirect
// the test controls.
#include "platform/download.hpp"
#include "support/canned_server.hpp"

#include <gtest/gtest.h>

namespace tarvex::platform {
namespace {

using test::CannedServer;
using Length = CannedServer::Length;

// Collects what one transfer delivered. The heads are kept in a list so that a test can require
// exactly one, even when several responses were received on the way.
struct Seen {
    std::vector<DownloadHead> heads;
    std::string body;
    std::size_t chunks = 0;
};

using Outcome = Result<DownloadHead, DownloadFailure>;

// libcurl's text or a refusal's; empty when the transfer completed or a callback stopped it.
std::string transport_error(const Outcome& outcome) {
    return outcome || outcome.error().stopped ? std::string() : outcome.error().text;
}
// The text of the callback that stopped the transfer.
std::optional<std::string> callback_error(const Outcome& outcome) {
    // A transport failure gives nullopt and not an empty text, so comparing the result with a
    // callback's message also proves which kind of stop it was.
    if (outcome || !outcome.error().stopped)
        return std::nullopt;
    return outcome.error().text;
}
// A completed transfer must have had a head, so only a failure has to carry the flag.
bool head_seen(const Outcome& outcome) {
    return outcome || outcome.error().head_seen;
}

// Runs one download that records everything in seen and never stops it. The url and both callbacks
// of request are overwritten, so a caller can use it only for the other settings, such as the
// redirect rules. Nothing clears seen first: a second call with the same object adds to what is
// there.
Outcome fetch(const std::string& url, Seen& seen, DownloadRequest request = {}) {
    request.url = url;
    request.on_head = [&](const DownloadHead& h) {
        seen.heads.push_back(h);
        return Status::success();
    };
    request.on_chunk = [&](std::span<const char> c) {
        seen.body.append(c.data(), c.size());
        ++seen.chunks;
        return Status::success();
    };
    return download(request);
}

// protocols is a comma-separated list such as "http,https". A test that wants a redirect followed
// has to name http, because the loopback server speaks http and the default refuses it.
DownloadRequest redirecting(std::string protocols, long max = 10) {
    DownloadRequest r;
    r.redirect_protocols = std::move(protocols);
    r.max_redirects = max;
    return r;
}

TEST(Download, BodyArrivesWithTheHeadFirst) {
    CannedServer server;
    std::string body(300000, 'x');
    // The bytes run from 0 to 250 and start again. Since 251 shares no factor with the usual
    // power-of-two buffer sizes, a block written in the wrong place shows up: 16384 % 251 is 69,
    // so neighbouring blocks of that size start with different bytes.
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i % 251);
    server.answer("/sized", {.body = body});
    server.answer("/unsized", {.reason = "Fine Thanks", .body = body, .length = Length::None});
    server.answer("/chunked", {.body = "hello world", .length = Length::Chunked, .pieces = 2});
    server.answer("/empty", {.status = 204, .reason = "No Content", .length = Length::None});

    struct Case {
        std::string path;
        long status;
        std::string reason;
        // Empty when the head cannot tell the size in advance, as with a chunked body or one sent
        // without a length.
        std::optional<std::uint64_t> length;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/sized", 200, "OK", 300000, body},
        {"/unsized", 200, "Fine Thanks", std::nullopt, body},
        {"/chunked", 200, "OK", std::nullopt, "hello world"},
        {"/empty", 204, "No Content", 0, ""}, // no body is a known length of 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Seen seen;
        auto outcome = fetch(server.url(c.path), seen);
        EXPECT_TRUE(outcome.ok()) << transport_error(outcome);
        // An assertion that ends the test, because the lines below index heads[0].
        ASSERT_EQ(seen.heads.size(), 1u);
        EXPECT_EQ(seen.heads[0].status, c.status);
        EXPECT_EQ(seen.heads[0].reason, c.reason);
        EXPECT_EQ(seen.heads[0].content_length, c.length);
        EXPECT_EQ(seen.heads[0].final_url, server.url(c.path));
        EXPECT_EQ(seen.body, c.body);
    }
}

TEST(Download, RedirectsAreFollowedOnlyWhereAllowed) {
    CannedServer server;
    server.answer("/final", {.body = "ok"});
    server.answer("/hop", {.status = 302,
                           .reason = "Found",
                           .body = "moved",
                           .headers = {{"Location", server.url("/final")}}});
    server.answer("/loop", {.status = 302, .reason = "Found", .headers = {{"Location", "/loop"}}});
    server.answer("/bare302", {.status = 302, .reason = "Found", .body = "body"});

    {
        // By default a redirect may lead to https only, and the refusal names the address.
        Seen seen;
        auto outcome = fetch(server.url("/hop"), seen);
        EXPECT_FALSE(outcome.ok());
        // A redirect that leads elsewhere is not the answer, so its head does not count as seen,
        // even though a 302 did arrive.
        EXPECT_FALSE(head_seen(outcome));
        EXPECT_EQ(transport_error(outcome), "the redirect address " + server.url("/final") +
                                                " was refused because it is not https");
        // The target was judged before any request for it was sent, so the server saw only the
        // first path.
        EXPECT_EQ(server.requested(), std::vector<std::string>{"/hop"});
    }
    {
        Seen seen;
        auto outcome = fetch(server.url("/hop"), seen, redirecting("http,https"));
        EXPECT_TRUE(outcome.ok()) << transport_error(outcome);
        // Two responses arrived, but only the last one is reported as a head.
        ASSERT_EQ(seen.heads.size(), 1u);
        EXPECT_EQ(seen.heads[0].status, 200);
        EXPECT_EQ(seen.heads[0].final_url, server.url("/final"));
        EXPECT_EQ(seen.body, "ok"); // the redirect's own body is not part of it
    }
    {
        Seen seen;
        auto outcome = fetch(server.url("/loop"), seen, redirecting("http", 3));
        EXPECT_FALSE(head_seen(outcome));
        EXPECT_EQ(transport_error(outcome), "too many redirects: more than 3");
        // A limit of 3 allows three redirects to be followed: the first request plus 3 more makes
        // 4. The fourth 302 is the one that breaks the limit.
        EXPECT_EQ(server.hits("/loop"), 4);
    }
    {
        // A redirect status with nowhere to go is the final answer.
        Seen seen;
        auto outcome = fetch(server.url("/bare302"), seen);
        EXPECT_TRUE(outcome.ok());
        ASSERT_EQ(seen.heads.size(), 1u);
        EXPECT_EQ(seen.heads[0].status, 302);
    }
}

// A Location is resolved against the address that answered, as a URL reference is.
TEST(Download, RedirectLocationsResolveAsReferences) {
    CannedServer server;
    // Needed for its port: from an origin ending in `:8080`, the text after the last colon is
    // 8080, which the case starting with `//` puts into its address.
    const std::string origin = server.origin();
    // Each path answers with its own name, so the body proves which one was served, independently
    // of final_url. The entry with `?q=1` is answered apart from the same path without a query,
    // which is the one that redirects.
    for (const char* path : {"/dir/sub/final", "/dir/final", "/final", "/dir/sub/hop?q=1"})
        server.answer(path, {.body = path});
    struct Case {
        std::string location;
        std::string final_path; // empty: it leads back to itself until the limit
    };
    const std::vector<Case> cases = {
        {"/final", "/final"},
        {"final", "/dir/sub/final"}, // beside the redirecting path, not under it
        {"../final", "/dir/final"},
        {"./../../final", "/final"},
        {"?q=1", "/dir/sub/hop?q=1"},
        {"//127.0.0.1:" + origin.substr(origin.rfind(':') + 1) + "/final", "/final"},
        {"  /final  ", "/final"}, // the header's surrounding spaces are not part of it
        {"#part", ""},            // the same address: only the fragment differs
        {"", ""},                 // the same address
    };
    // Two directories deep, so that `final`, `../final` and `./../../final` lead to three
    // different places.
    const std::string hop = "/dir/sub/hop";
    for (const auto& c : cases) {
        SCOPED_TRACE("Location: " + c.location);
        // The server is shared by all cases and its count keeps growing, so each case compares
        // against the count at its start.
        int hits = server.hits(hop);
        server.answer(hop,
                      {.status = 302, .reason = "Found", .headers = {{"Location", c.location}}});
        Seen seen;
        auto outcome = fetch(server.url(hop), seen, redirecting("http", 2));
        if (c.final_path.empty()) {
            EXPECT_EQ(transport_error(outcome), "too many redirects: more than 2");
            // The first request plus the 2 redirects allowed makes 3.
            EXPECT_EQ(server.hits(hop) - hits, 3);
            continue;
        }
        EXPECT_TRUE(outcome.ok()) << transport_error(outcome);
        ASSERT_EQ(seen.heads.size(), 1u);
        EXPECT_EQ(seen.heads[0].final_url, server.url(c.final_path));
        EXPECT_EQ(seen.body, c.final_path);
    }

    // Refused before anything is requested, with the address as resolved.
    server.answer(
        "/to-ftp",
        {.status = 301, .reason = "Moved", .headers = {{"Location", "FTP://127.0.0.1/x"}}});
    server.answer("/to-nowhere",
                  {.status = 307, .reason = "Moved", .headers = {{"Location", "http://[bad/"}}});
    // One object serves both refusals, since neither may deliver a head.
    Seen seen;
    EXPECT_EQ(transport_error(fetch(server.url("/to-ftp"), seen, redirecting("http,https"))),
              "the redirect address ftp://127.0.0.1/x was refused because it is not http or https");
    EXPECT_EQ(transport_error(fetch(server.url("/to-nowhere"), seen, redirecting("http,https"))),
              "the redirect address http://[bad/ is not valid");
    EXPECT_TRUE(seen.heads.empty());
}

TEST(Download, CallbacksStopTheTransferWithTheirText) {
    CannedServer server;
    server.answer("/big", {.body = std::string(1000000, 'b')});
    server.answer("/missing", {.status = 404, .reason = "Not Found", .body = "not here!"});

    DownloadRequest refuse_status;
    refuse_status.url = server.url("/missing");
    std::size_t chunks = 0;
    // Refusing at the head keeps the body from being delivered: the chunk count stays 0 although
    // the 404 has a body. The text returned here is what the caller gets back as the error.
    refuse_status.on_head = [](const DownloadHead& h) {
        if (h.status != 200)
            return Status::failure("HTTP " + status_text(h.status));
        return Status::success();
    };
    refuse_status.on_chunk = [&](std::span<const char>) {
        ++chunks;
        return Status::success();
    };
    auto refused = download(refuse_status);
    EXPECT_TRUE(head_seen(refused));
    EXPECT_EQ(callback_error(refused), "HTTP 404 Not Found");
    EXPECT_EQ(chunks, 0u);

    // No on_head is set, which shows that a request may leave it out.
    DownloadRequest stop_early;
    stop_early.url = server.url("/big");
    std::size_t received = 0;
    // Fails on the first chunk, so some bytes have been counted but the rest of the 1000000 never
    // reach the callback.
    stop_early.on_chunk = [&](std::span<const char> c) {
        received += c.size();
        return Status::failure("disk full");
    };
    auto stopped = download(stop_early);
    EXPECT_EQ(callback_error(stopped), "disk full");
    EXPECT_GT(received, 0u);
    EXPECT_LT(received, 1000000u);
}

TEST(Download, TransportFailuresBeforeAndDuringTheBody) {
    CannedServer server;
    // The server promises more bytes than it sends, so the end of the connection has to count as a
    // failure and not as a short but complete body.
    server.answer("/short", {.body = "only a part", .length = Length::Overstated});

    Seen seen;
    auto cut = fetch(server.url("/short"), seen);
    EXPECT_TRUE(head_seen(cut));
    // Only checked for being present, because the wording is libcurl's and can differ between its
    // versions.
    EXPECT_FALSE(transport_error(cut).empty());
    // Bytes received before the cut have already gone to on_chunk, so a caller that stores them is
    // left with a partial body when the download fails.
    EXPECT_EQ(seen.body, "only a part");

    // Nothing listens on the server's port once it is gone.
    std::string gone_url;
    {
        CannedServer gone;
        gone_url = gone.url("/x");
    }
    Seen nothing;
    auto refused = fetch(gone_url, nothing);
    EXPECT_FALSE(head_seen(refused));
    EXPECT_FALSE(transport_error(refused).empty());

    Seen bad;
    // The starting address follows a rule of its own: http is accepted there even with the default
    // settings, under which a redirect to http is refused.
    auto unsupported = fetch("ftp://127.0.0.1/file", bad);
    EXPECT_FALSE(head_seen(unsupported));
    EXPECT_EQ(transport_error(unsupported),
              "the address ftp://127.0.0.1/file was refused because it is not http or https");
}

TEST(Download, StatusTexts) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    // A code without a known reason gives the number alone, with no trailing space.
    EXPECT_EQ(status_text(299), "299");
}

} // namespace
} // namespace tarvex::platform
