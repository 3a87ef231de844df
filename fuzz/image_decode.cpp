// The decode behind image|from_bytes: whatever the bytes, an answer within the limits and no
// more memory than the limits allow; an image is 8-bit RGBA of an allowed size, a refusal
// says why. The first byte picks a time limit so that the stop between pieces is reached too:
// a decode stopped at once gives no image (a refusal at the header may still come first).

#include "support.hpp"

#include "shell/plugins/image_decode.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace std::chrono;
    using tarvex::fuzz::finding;
    if (size == 0)
        return 0;
    // 0: stop at once; otherwise the usual bound.
    const bool stop_at_once = data[0] == 0;
    const auto deadline = steady_clock::now() + tarvex::shell::image_decode_time_limit;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    auto decoded = tarvex::shell::decode_image(
        bytes, [&] { return stop_at_once || steady_clock::now() >= deadline; });
    if (!decoded) {
        if (decoded.error().empty())
            finding("a refusal without a reason");
        return 0;
    }
    if (stop_at_once && !bytes.empty())
        finding("a stopped decode gave an image");
    GdkPixbuf* p = *decoded;
    const int w = gdk_pixbuf_get_width(p), h = gdk_pixbuf_get_height(p);
    if (!tarvex::shell::image_size_allowed(w, h))
        finding("an image beyond the limits");
    if (gdk_pixbuf_get_n_channels(p) != 4 || !gdk_pixbuf_get_has_alpha(p) ||
        gdk_pixbuf_get_bits_per_sample(p) != 8)
        finding("an image that is not 8-bit RGBA");
    if (static_cast<std::size_t>(gdk_pixbuf_get_rowstride(p)) < static_cast<std::size_t>(w) * 4)
        finding("rows shorter than the width");
    // Every byte of every row is readable.
    const guchar* px = gdk_pixbuf_read_pixels(p);
    unsigned sum = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * 4; ++x)
            sum += px[static_cast<std::size_t>(y) * gdk_pixbuf_get_rowstride(p) + x];
    (void)sum;
    g_object_unref(p);
    return 0;
}
