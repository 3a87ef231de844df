// Decoding image bytes with gdk-pixbuf within fixed size and time limits.
#include "shell/plugins/image_decode.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

namespace tarvex::shell {

bool image_size_allowed(int width, int height) {
    return width > 0 && height > 0 && width <= image_side_limit && height <= image_side_limit &&
           static_cast<long long>(width) * height <= image_pixel_limit;
}

std::string image_too_large(int width, int height) {
    return "Image too large: " + std::to_string(width) + "x" + std::to_string(height) +
           " (at most " + std::to_string(image_side_limit) + " pixels a side and " +
           std::to_string(image_pixel_limit) + " pixels)";
}

namespace {

// Small enough that a deadline between writes is kept closely by the loaders that decode as
// data arrives (PNG, JPEG, GIF, BMP, ...).
constexpr std::size_t write_piece = 64 * 1024;

// The PNG loader accepts data cut anywhere after the header and gives the rows it got, the
// rest left undefined, with no error from the close: a PNG is whole only when its chunks run
// to IEND.
bool png_complete(std::string_view bytes) {
    std::size_t at = 8; // the signature
    while (bytes.size() - at >= 12) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        const std::uint64_t length =
            (std::uint64_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        if (std::memcmp(p + 4, "IEND", 4) == 0)
            return true;
        if (length > bytes.size() - at - 12)
            return false;
        at += 12 + length;
    }
    return false;
}

// Every image is kept as RGBA so that rgba() has one layout to give.
GdkPixbuf* with_alpha(GdkPixbuf* pixbuf) {
    if (gdk_pixbuf_get_has_alpha(pixbuf) && gdk_pixbuf_get_n_channels(pixbuf) == 4 &&
        gdk_pixbuf_get_bits_per_sample(pixbuf) == 8)
        return pixbuf;
    GdkPixbuf* converted = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    g_object_unref(pixbuf);
    return converted;
}

// The loaders that end a load at a 0x0 size without an error of their own, which gdk-pixbuf
// reports with a warning ("didn't set an error on failure") unless one is set for them; the
// others set theirs and warn if one is there already.
bool ends_silently(GdkPixbufFormat* format) {
    gchar* name = format ? gdk_pixbuf_format_get_name(format) : nullptr;
    const bool silent = name && (std::strcmp(name, "pnm") == 0 || std::strcmp(name, "tga") == 0);
    g_free(name);
    return silent;
}

// The XPM loader reads the whole file and allocates the announced pixels before it tells the
// size: the header's size is read here first, the way that loader finds it (the first word
// "XPM", then "{", then the first quoted string, skipping C comments while seeking).
std::optional<std::pair<long long, long long>> xpm_announced(std::string_view bytes) {
    std::size_t at = 0;
    const std::size_t n = bytes.size();
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    for (;;) { // words of at most 1023 characters, as its fscanf("%1023s") reads them
        while (at < n && space(bytes[at]))
            ++at;
        if (at == n)
            return std::nullopt;
        const std::size_t start = at;
        while (at < n && !space(bytes[at]) && at - start < 1023)
            ++at;
        if (bytes.substr(start, at - start) == "XPM")
            break;
    }
    auto seek = [&](char wanted) {
        while (at < n) {
            const char c = bytes[at++];
            if (c == wanted)
                return true;
            if (c == '/') {
                if (at == n)
                    return false;
                if (bytes[at++] == '*') {
                    char previous = 0;
                    for (;;) {
                        if (at == n)
                            return false;
                        const char d = bytes[at++];
                        if (previous == '*' && d == '/')
                            break;
                        previous = d;
                    }
                }
            }
        }
        return false;
    };
    if (!seek('{') || !seek('"'))
        return std::nullopt;
    const std::size_t end = bytes.find('"', at);
    std::string header(bytes.substr(at, end == std::string_view::npos ? n - at : end - at));
    long long width = 0, height = 0;
    if (std::sscanf(header.c_str(), "%lld %lld", &width, &height) != 2)
        return std::nullopt;
    return std::pair{width, height};
}

struct Load {
    std::string refused; // the size refusal, once the header announced too much
    bool stopped = false;
    GError** error = nullptr;
};

} // namespace

platform::Result<GdkPixbuf*> decode_image(std::string_view bytes,
                                          const std::function<bool()>& stop) {
    using R = platform::Result<GdkPixbuf*>;
    if (bytes.substr(0, 9) == "/* XPM */") {
        auto size = xpm_announced(bytes);
        if (size && size->first > 0 && size->second > 0 &&
            (size->first > image_side_limit || size->second > image_side_limit ||
             size->first * size->second > image_pixel_limit))
            return R::failure(
                image_too_large(static_cast<int>(std::min<long long>(size->first, INT_MAX)),
                                static_cast<int>(std::min<long long>(size->second, INT_MAX))));
    }
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    Load load;
    // A 0x0 answer is gdk-pixbuf's own way to end a load at the header (its file-info query
    // does the same): the loaders take it as the end and allocate nothing. Any smaller size
    // would make some of them decode the whole announced image and then scale it.
    g_signal_connect(
        loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer data) {
            if (!image_size_allowed(w, h)) {
                auto* load = static_cast<Load*>(data);
                load->refused = image_too_large(w, h);
                gdk_pixbuf_loader_set_size(l, 0, 0);
                if (ends_silently(gdk_pixbuf_loader_get_format(l)) && !*load->error)
                    g_set_error_literal(load->error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                                        load->refused.c_str());
            }
        }),
        &load);
    GError* error = nullptr;
    load.error = &error;
    bool ok = true;
    for (std::size_t at = 0; at < bytes.size() && ok; at += write_piece) {
        if (stop()) {
            load.stopped = true;
            break;
        }
        const std::size_t n = std::min(write_piece, bytes.size() - at);
        ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), n,
                                     &error);
        if (!load.refused.empty())
            break;
    }
    const bool whole = ok && !load.stopped && load.refused.empty();
    // The close finishes the loaders that decode only at the end (SVG renders here); its
    // result is the decode's. After a refusal or a stop it only ends the load.
    ok = gdk_pixbuf_loader_close(loader, whole ? &error : nullptr) && whole;
    if (!load.stopped && stop())
        load.stopped = true;
    GdkPixbuf* pixbuf = nullptr;
    std::string message;
    if (!load.refused.empty())
        message = load.refused;
    else if (load.stopped)
        message = image_too_slow;
    else if (!ok)
        message = error ? error->message : "the data is not a complete image";
    else if (!(pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)))
        message = "no image in the data";
    else if (!image_size_allowed(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)))
        message = image_too_large(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf));
    if (message.empty()) {
        GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader);
        gchar* name = format ? gdk_pixbuf_format_get_name(format) : nullptr;
        if (name && std::strcmp(name, "png") == 0 && !png_complete(bytes))
            message = "the PNG data ends before its IEND chunk";
        g_free(name);
    }
    if (error)
        g_error_free(error);
    if (!message.empty()) {
        g_object_unref(loader);
        return R::failure(message);
    }
    g_object_ref(pixbuf);
    g_object_unref(loader);
    return with_alpha(pixbuf);
}

} // namespace tarvex::shell
