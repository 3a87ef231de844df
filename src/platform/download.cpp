// Streaming HTTP(S) downloads over libcurl, which is loaded on the first one.

#include "platform/download.hpp"
#include "platform/http/message.hpp"

#include "platform/result.hpp"
#include "platform/shared_library.hpp"

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace tarvex::platform {

namespace {

// libcurl is opened on the first download rather than linked: loading it, with the TLS,
// LDAP and SSH libraries it brings, cost every launch about 10 ms before main() for
// downloads that most launches never make.
struct Curl {
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL*);
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    CURLcode (*easy_perform)(CURL*);
    const char* (*easy_strerror)(CURLcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
};

// Loaded and initialised once, never closed; the error text when it cannot be.
const Result<Curl>& curl_library() {
    static const Result<Curl> loaded = []() -> Result<Curl> {
        auto lib = open_shared_library("libcurl.so.4", "libcurl");
        if (!lib)
            return Result<Curl>::failure(lib.error());
        Curl curl{};
        auto find = [&](auto& function, const char* name) { lib->find(function, name); };
        find(curl.global_init, "curl_global_init");
        find(curl.easy_init, "curl_easy_init");
        find(curl.easy_cleanup, "curl_easy_cleanup");
        find(curl.easy_setopt, "curl_easy_setopt");
        find(curl.easy_getinfo, "curl_easy_getinfo");
        find(curl.easy_perform, "curl_easy_perform");
        find(curl.easy_strerror, "curl_easy_strerror");
        find(curl.slist_append, "curl_slist_append");
        find(curl.slist_free_all, "curl_slist_free_all");
        if (!lib->complete)
            return Result<Curl>::failure("libcurl lacks a function this program needs");
        if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            return Result<Curl>::failure("cannot initialise libcurl");
        return curl;
    }();
    return loaded;
}

struct Transfer {
    const DownloadRequest& request;
    const Curl& lib;
    CURL* curl;
    bool head_seen = false; // on_head was called
    DownloadHead head{};
    Status stop = Status::success(); // a callback's failure, which stopped the transfer
    // Of the response whose header lines are arriving now; every hop starts again.
    std::string reason{};
    std::optional<std::string> location{};
    // The response is a redirect to follow: its body is no part of the download.
    bool redirecting = false;
};

std::string trim_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    return std::string(line);
}

std::string trim(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

// The statuses a client follows to another address.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Refuses an address whose scheme is not in the comma-separated list of allowed ones
// ("https", "http,https"), saying why.
Status scheme_allowed(const std::string& url, const std::string& allowed, const char* what) {
    std::string scheme;
    if (char* parsed = g_uri_parse_scheme(url.c_str())) {
        scheme = parsed; // lower case
        g_free(parsed);
    }
    std::string names;
    std::size_t start = 0;
    while (start <= allowed.size()) {
        std::size_t end = std::min(allowed.find(',', start), allowed.size());
        std::string name = trim(std::string_view(allowed).substr(start, end - start));
        if (!scheme.empty() && name == scheme)
            return Status::success();
        if (!name.empty())
            names += (names.empty() ? "" : " or ") + name;
        start = end + 1;
    }
    return Status::failure(std::string(what) + " " + url + " was refused because it is not " +
                           names);
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

// Called with the final head: once, before the body or at the end of an empty one.
bool deliver_head(Transfer& t) {
    if (t.head_seen)
        return t.stop.ok();
    t.head_seen = true;
    DownloadHead& head = t.head;
    t.lib.easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &head.status);
    head.reason = t.reason;
    curl_off_t length = -1;
    if (t.lib.easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0)
        head.content_length = static_cast<std::uint64_t>(length);
    const char* url = nullptr;
    if (t.lib.easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
        head.final_url = url;
    if (t.request.on_head)
        t.stop = t.request.on_head(head);
    return t.stop.ok();
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 404 Not Found": the reason is what follows the status number.
        t.location.reset();
        t.reason.clear();
        auto first = line.find(' ');
        auto second = first == line.npos ? line.npos : line.find(' ', first + 1);
        if (second != line.npos)
            t.reason = trim_line_end(line.substr(second + 1));
    } else if (starts_with_nocase(line, "location:") && !t.location) {
        t.location = trim(line.substr(9));
    } else if (line == "\r\n" || line == "\n") {
        long status = 0;
        t.lib.easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
        // An interim answer or a redirect that will be followed is not the final head.
        t.redirecting = is_redirect(status) && t.location;
        if (status >= 200 && !t.redirecting && !deliver_head(t))
            return 0;
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t.redirecting)
        return n;
    if (!deliver_head(t))
        return 0;
    if (t.request.on_chunk && n > 0) {
        t.stop = t.request.on_chunk(std::span<const char>(data, n));
        if (!t.stop)
            return 0;
    }
    return n;
}

} // namespace

Result<DownloadHead, DownloadFailure> download(const DownloadRequest& request) {
    using R = Result<DownloadHead, DownloadFailure>;
    const auto& library = curl_library();
    if (!library)
        return R::failure({.text = library.error()});
    const Curl& lib = library.value();
    std::unique_ptr<CURL, void (*)(CURL*)> curl(lib.easy_init(), lib.easy_cleanup);
    Transfer t{.request = request, .lib = lib, .curl = curl.get()};
    auto fail = [&t](std::string text) {
        return R::failure({.text = std::move(text), .head_seen = t.head_seen});
    };
    auto stopped = [&t] {
        return R::failure({.text = t.stop.error(), .stopped = true, .head_seen = t.head_seen});
    };
    if (!curl)
        return fail("cannot start an HTTP client");
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, lib.slist_free_all);
    for (const auto& [name, value] : request.headers) {
        std::string line = name + ": " + value;
        if (curl_slist* grown = lib.slist_append(headers.get(), line.c_str())) {
            headers.release();
            headers.reset(grown);
        }
    }
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    // Redirects are followed here rather than by libcurl, so that every address is resolved
    // and refused by the same rules and a refusal names the address.
    lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_seconds);
    // The trust store of the program's other TLS clients, which use OpenSSL's defaults:
    // SSL_CERT_FILE and SSL_CERT_DIR move it, as they do for OpenSSL (libcurl alone would
    // keep its compiled-in bundle).
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
        lib.easy_setopt(c, CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir)
        lib.easy_setopt(c, CURLOPT_CAPATH, dir);
    if (request.stall_timeout_seconds > 0) {
        lib.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        lib.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.stall_timeout_seconds);
    }
    // Signals would reach whichever thread runs the transfer; name resolution uses a thread.
    lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    lib.easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    lib.easy_setopt(c, CURLOPT_HEADERDATA, &t);
    lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    lib.easy_setopt(c, CURLOPT_WRITEDATA, &t);

    std::string url = request.url;
    for (long redirects = 0;; ++redirects) {
        const std::string& allowed =
            redirects == 0 ? request.protocols : request.redirect_protocols;
        if (auto allowed_scheme = scheme_allowed(
                url, allowed, redirects == 0 ? "the address" : "the redirect address");
            !allowed_scheme)
            return fail(allowed_scheme.error());
        // libcurl holds to the same list, whatever it makes of the address.
        lib.easy_setopt(c, CURLOPT_URL, url.c_str());
        lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, allowed.c_str());
        t.redirecting = false;
        error[0] = '\0';
        CURLcode code = lib.easy_perform(c);
        if (code != CURLE_OK) {
            if (!t.stop)
                return stopped();
            return fail(error[0] ? error : lib.easy_strerror(code));
        }
        if (!t.redirecting) {
            if (!deliver_head(t)) // a response without a body
                return stopped();
            return t.head;
        }
        auto next = resolve_location(url, *t.location);
        if (!next)
            return fail("the redirect address " + *t.location + " is not valid");
        if (redirects == request.max_redirects)
            return fail("too many redirects: more than " + std::to_string(request.max_redirects));
        url = std::move(*next);
    }
}

std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
    char* resolved =
        g_uri_resolve_relative(base.c_str(), location.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!resolved)
        return std::nullopt;
    std::string text = resolved;
    g_free(resolved);
    return text;
}

std::string status_text(long status) {
    return http::status_text(static_cast<unsigned>(status));
}

} // namespace tarvex::platform
