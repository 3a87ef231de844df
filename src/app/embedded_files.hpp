#pragma once

#include <string_view>
#include <vector>

namespace tarvex::app {

struct EmbeddedFile {
    std::string_view name;
    std::string_view bytes;
};

// Generated at build time. The local pages, Brotli-compressed, by their path
// ("/splashscreen.html"); the window icon as 32 x 32 RGBA pixels.
const std::vector<EmbeddedFile>& embedded_pages();
const std::vector<EmbeddedFile>& embedded_icon();

} // namespace tarvex::app
