#pragma once
// A streaming HTTP(S) GET over libcurl: the head is seen before the body, the body arrives
// chunk by chunk and is never held whole. It blocks the calling thread, so callers run it
// on a thread of their own, never on the runtime's event-loop thread.
#include "platform/result.hpp"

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
    // Once, with the final head, before the first body chunk. A failure of either callback
    // stops the transfer.
    std::function<Status(const DownloadHead&)> on_head;
    // For every body chunk, in order.
    std::function<Status(std::span<const char>)> on_chunk;
};

// Why a transfer did not complete.
struct DownloadFailure {
    std::string text;
    // A callback stopped the transfer and the text is its own; otherwise it is libcurl's, or
    // the refusal of an address.
    bool stopped = false;
    bool head_seen = false; // on_head was called
};

// The final head once the whole body was delivered.
Result<DownloadHead, DownloadFailure> download(const DownloadRequest& request);

// The address a redirect's Location names, resolved against the address that answered as a
// URL reference is ("#part" and "" lead back to that address, "../x" climbs out of its
// directory); nullopt when it is no valid reference.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location);

// "404 Not Found": the status number and its standard reason phrase (the number alone when
// the status has none).
std::string status_text(long status);

} // namespace tarvex::platform
