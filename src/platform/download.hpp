#pragma once
// A streaming HTTP(S) GET over libcurl: the head is seen before the body, the body arrives
// chunk by chunk and is never held whole. It blocks the calling thread, so callers run it
// on a thread of their own, never on the runtime's event-loop thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tarvex::platform {

// The final response head, after any redirects were followed.
struct DownloadHead {
    long status = 0;
    std::string reason; // the status line's reason phrase, as the server sent it
    std::optional<std::uint64_t> content_length; // none when the server announced none
    std::string final_url;
};

// A callback's error text stops the transfer; it comes back as the outcome's callback_error.
using DownloadStop = std::optional<std::string>;

struct DownloadRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // Schemes the first address may use, and those a redirect may lead to, comma-separated;
    // any other address is refused with a text that names it. Redirects (301, 302, 303, 307
    // and 308 with a Location) are resolved against the address that answered, as URLs are.
    std::string protocols = "http,https";
    std::string redirect_protocols = "https";
    long max_redirects = 10;
    long connect_timeout_seconds = 30;
    // A transfer that moves no byte for this long is given up; 0 waits for ever.
    long stall_timeout_seconds = 60;
    // Once, with the final head, before the first body chunk.
    std::function<DownloadStop(const DownloadHead&)> on_head;
    // For every body chunk, in order.
    std::function<DownloadStop(std::span<const char>)> on_chunk;
};

struct DownloadOutcome {
    bool head_seen = false; // on_head was called
    DownloadHead head;
    std::optional<std::string> callback_error; // a callback stopped the transfer with this
    std::string transport_error;               // libcurl's text; empty when the transfer completed
    bool ok() const { return !callback_error && transport_error.empty(); }
};

DownloadOutcome download(const DownloadRequest& request);

// The address a redirect's Location names, resolved against the address that answered as a
// URL reference is ("#part" and "" lead back to that address, "../x" climbs out of its
// directory); nullopt when it is no valid reference.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location);

// "404 Not Found": the status number and its standard reason phrase (the number alone when
// the status has none).
std::string status_text(long status);

} // namespace tarvex::platform
