// The app:// scheme serving the local pages compiled in.
#include "shell/local_pages.hpp"

#include "platform/log.hpp"

#include "shell/shell.hpp"

#include <brotli/decode.h>
#include <webkit2/webkit2.h>

namespace tarvex::shell {

// "a.html" and "/a.html" give the same address, and an empty path gives the root "/".
std::string local_url(std::string_view path) {
    std::string url = std::string(local_scheme) + "://localhost";
    if (path.empty() || path.front() != '/')
        url += '/';
    url += path;
    return url;
}

bool is_local_page(const UrlParts& url) {
    return url.scheme == local_scheme && url.host == "localhost";
}

std::optional<std::string> brotli_decompress(std::string_view compressed) {
    BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!decoder)
        return std::nullopt;
    std::string out;
    const auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
    std::size_t avail_in = compressed.size();
    // Set to this value only so that the loop is entered the first time.
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // The whole input is offered at once, so a request for more input means a truncated stream; it
    // ends the loop and counts as failure below. 40000 bytes of output arrive as 16384, 16384 and
    // 7232.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t buffer[16384];
        uint8_t* next_out = buffer;
        std::size_t avail_out = sizeof buffer;
        result = BrotliDecoderDecompressStream(decoder, &avail_in, &next_in, &avail_out, &next_out,
                                               nullptr);
        out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
    }
    BrotliDecoderDestroyInstance(decoder);
    if (result != BROTLI_DECODER_RESULT_SUCCESS)
        return std::nullopt;
    return out;
}

namespace {

void finish(WebKitURISchemeRequest* request, int status, const char* reason, std::string body,
            const std::string& mime_type) {
    auto size = static_cast<gint64>(body.size());
    // g_bytes_new copies the body, so the stream does not depend on the string's lifetime. Each
    // object here holds its own reference to what it needs, which is why the local ones can be
    // dropped.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
    // Without the header the page's own requests see no type, and an image stays broken.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_set_content_type(headers, mime_type.c_str(), nullptr);
    soup_message_headers_set_content_length(headers, size);
    // The response takes ownership of the headers, so they must not be freed here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    auto url = parse_url(webkit_uri_scheme_request_get_uri(request));
    if (url && is_local_page(*url)) {
        for (const auto& asset : shell->context.assets) {
            if (asset.path != url->path)
                continue;
            if (auto body = brotli_decompress(asset.brotli)) {
                finish(request, 200, "OK", std::move(*body), asset.mime_type);
                return;
            }
            // The window shows an empty page; only this line says why.
            platform::err_line("The built-in page " + asset.path +
                               " could not be decompressed: its embedded data is damaged");
            finish(request, 500, "Internal Server Error", "", "text/plain");
            return;
        }
    }
    finish(request, 404, "Not Found", "", "text/plain");
}

} // namespace

void register_local_pages(Shell& shell) {
    // WebKit keeps the bare pointer to shell, so the Shell must stay at the same address for as
    // long as this context can serve requests.
    webkit_web_context_register_uri_scheme(shell.web_context, local_scheme, serve, &shell, nullptr);
    // Marked secure so that WebKit does not treat these pages as insecure content.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(shell.web_context), local_scheme);
}

} // namespace tarvex::shell
