#pragma once

#include "shell/resources.hpp"

typedef struct _GdkPixbuf GdkPixbuf;

namespace tarvex::shell {

// An image the page made: 8-bit RGBA, not premultiplied. Menus and the tray show it, so it
// is a core resource; the "image" group makes it.
struct Image : Resource {
    static constexpr const char* kind_name = "an image";
    GdkPixbuf* pixbuf = nullptr; // owned
    explicit Image(GdkPixbuf* owned) : pixbuf(owned) {}
    Image(const Image&) = delete;
    ~Image() override;
    const char* kind() const override { return kind_name; }
};

} // namespace tarvex::shell
