#pragma once
// Decoding page-supplied image bytes with gdk-pixbuf within fixed limits. No GTK: it runs on
// worker threads.

#include "platform/result.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

typedef struct _GdkPixbuf GdkPixbuf;

namespace tarvex::shell {

// Larger images are refused before any memory is taken for them: 64 MiB of pixels.
inline constexpr int image_side_limit = 16384;
inline constexpr long long image_pixel_limit = 16LL * 1024 * 1024;
// Encoded files and byte arrays from the page.
inline constexpr std::size_t image_encoded_limit = 32 * 1024 * 1024;
// The longest a page waits for one decode.
inline constexpr std::chrono::seconds image_decode_time_limit{10};

inline constexpr const char* image_too_slow = "Image decoding took too long";

bool image_size_allowed(int width, int height);
// "Image too large: WxH (at most ...)".
std::string image_too_large(int width, int height);

// Decodes with any loader gdk-pixbuf has here into 8-bit RGBA (owned by the caller). The
// size a loader announces is checked before it allocates the pixels, and the load stops
// there when it is too large; `stop` is asked between pieces of input and ends the load with
// image_too_slow when it says so. Any thread.
platform::Result<GdkPixbuf*> decode_image(std::string_view bytes,
                                          const std::function<bool()>& stop);

} // namespace tarvex::shell
