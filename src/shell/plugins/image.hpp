#pragma once

#include "shell/plugin.hpp"
#include "shell/resources.hpp"

typedef struct _GdkPixbuf GdkPixbuf;

namespace tarvex::shell {

// An image the page made: 8-bit RGBA, not premultiplied.
struct Image : Resource {
    static constexpr const char* kind_name = "an image";
    GdkPixbuf* pixbuf = nullptr; // owned
    explicit Image(GdkPixbuf* owned) : pixbuf(owned) {}
    Image(const Image&) = delete;
    ~Image() override;
    const char* kind() const override { return kind_name; }
};

// The stock "image" group: new, from_bytes, from_path, rgba, size.
Plugin image_plugin();

} // namespace tarvex::shell
