#include "shell/plugins/image.hpp"
#include "shell/scripts.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>

#include <memory>

namespace tarvex::shell {

Image::~Image() {
    g_object_unref(pixbuf);
}

namespace {

using nlohmann::json;

// Larger images are refused before any memory is taken for them: 64 MiB of pixels.
constexpr int side_limit = 16384;
constexpr long long pixel_limit = 16LL * 1024 * 1024;
// Encoded files and byte arrays from the page.
constexpr std::size_t encoded_limit = 32 * 1024 * 1024;

bool size_allowed(int width, int height) {
    return width > 0 && height > 0 && width <= side_limit && height <= side_limit &&
           static_cast<long long>(width) * height <= pixel_limit;
}

std::string too_large(int width, int height) {
    return "Image too large: " + std::to_string(width) + "x" + std::to_string(height) +
           " (at most " + std::to_string(side_limit) + " pixels a side and " +
           std::to_string(pixel_limit) + " pixels)";
}

platform::Result<int> dimension(const Call& call, const char* name) {
    auto it = call.args.find(name);
    if (it == call.args.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() == 0 ||
        it->get<std::uint64_t>() > static_cast<std::uint64_t>(side_limit))
        return platform::Result<int>::failure(
            "Invalid argument " + std::string(name) + " for command " + call.command +
            ": expected an integer from 1 to " + std::to_string(side_limit));
    return static_cast<int>(it->get<std::uint64_t>());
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

void answer_new_image(Call& call, GdkPixbuf* pixbuf) {
    auto rid = add_resource(call.page, std::make_shared<Image>(with_alpha(pixbuf)));
    if (!rid)
        return call.reply.reject(rid.error());
    call.reply.resolve(*rid);
}

// Decodes with any loader gdk-pixbuf has here; the announced size is checked before the
// loader allocates the pixels.
platform::Result<GdkPixbuf*> decode(const std::string& bytes) {
    using R = platform::Result<GdkPixbuf*>;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    std::string refused;
    g_signal_connect(loader, "size-prepared",
                     G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer data) {
                         if (!size_allowed(w, h)) {
                             *static_cast<std::string*>(data) = too_large(w, h);
                             gdk_pixbuf_loader_set_size(l, 1, 1);
                         }
                     }),
                     &refused);
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                      bytes.size(), &error);
    ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
    GdkPixbuf* pixbuf = ok && refused.empty() ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf)
        g_object_ref(pixbuf);
    std::string message = !refused.empty() ? refused
                          : error          ? std::string(error->message)
                                           : std::string("no image in the data");
    if (error)
        g_error_free(error);
    g_object_unref(loader);
    if (!pixbuf)
        return R::failure(message);
    return pixbuf;
}

void new_image(Call& call) {
    auto width = dimension(call, "width");
    auto height = dimension(call, "height");
    if (!width || !height)
        return call.reply.reject(!width ? width.error() : height.error());
    if (!size_allowed(*width, *height))
        return call.reply.reject(too_large(*width, *height));
    auto it = call.args.find("rgba");
    const std::size_t expected = static_cast<std::size_t>(*width) * *height * 4;
    auto bytes = it == call.args.end() ? std::nullopt : byte_array(*it, expected);
    if (!bytes || bytes->size() != expected) {
        std::string got = it == call.args.end() || !it->is_array() ? "no byte array"
                          : it->size() != expected ? std::to_string(it->size()) + " values"
                                                   : "a value that is not a byte";
        return call.reply.reject("Invalid RGBA data: a " + std::to_string(*width) + "x" +
                                 std::to_string(*height) + " image needs " +
                                 std::to_string(expected) + " bytes from 0 to 255, got " + got);
    }
    auto* owned = new std::string(std::move(*bytes));
    GBytes* data = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(data, GDK_COLORSPACE_RGB, TRUE, 8, *width, *height, *width * 4);
    g_bytes_unref(data);
    answer_new_image(call, pixbuf);
}

void from_bytes(Call& call) {
    auto it = call.args.find("bytes");
    auto bytes = it == call.args.end() ? std::nullopt : byte_array(*it, encoded_limit);
    if (!bytes)
        return call.reply.reject("Invalid argument bytes for command " + call.command +
                                 ": expected an array of at most " + std::to_string(encoded_limit) +
                                 " bytes from 0 to 255");
    auto pixbuf = decode(*bytes);
    if (!pixbuf)
        return call.reply.reject("Failed to decode image: " + pixbuf.error());
    answer_new_image(call, *pixbuf);
}

void from_path(Call& call) {
    auto path = path_arg(call, "path");
    if (!path)
        return call.reply.reject(path.error());
    gchar* contents = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    GStatBuf st{};
    if (g_stat(path->c_str(), &st) == 0) {
        // A device or pipe could be read for ever.
        if (!S_ISREG(st.st_mode))
            return call.reply.reject("Failed to read image " + *path + ": not a regular file");
        if (st.st_size > static_cast<goffset>(encoded_limit))
            return call.reply.reject("Failed to read image " + *path + ": larger than " +
                                     std::to_string(encoded_limit) + " bytes");
    }
    if (!g_file_get_contents(path->c_str(), &contents, &length, &error)) {
        std::string message = error->message;
        g_error_free(error);
        return call.reply.reject("Failed to read image: " + message);
    }
    std::string bytes(contents, length);
    g_free(contents);
    auto pixbuf = decode(bytes);
    if (!pixbuf)
        return call.reply.reject("Failed to decode image " + *path + ": " + pixbuf.error());
    answer_new_image(call, *pixbuf);
}

void rgba(Call& call) {
    auto image = resource_arg<Image>(call, "rid");
    if (!image)
        return call.reply.reject(image.error());
    GdkPixbuf* p = (*image)->pixbuf;
    const int width = gdk_pixbuf_get_width(p), height = gdk_pixbuf_get_height(p);
    const int stride = gdk_pixbuf_get_rowstride(p);
    const guchar* pixels = gdk_pixbuf_read_pixels(p);
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        out.insert(out.end(), pixels + static_cast<std::ptrdiff_t>(y) * stride,
                   pixels + static_cast<std::ptrdiff_t>(y) * stride + width * 4);
    call.reply.resolve(out);
}

void size(Call& call) {
    auto image = resource_arg<Image>(call, "rid");
    if (!image)
        return call.reply.reject(image.error());
    call.reply.resolve({{"width", gdk_pixbuf_get_width((*image)->pixbuf)},
                        {"height", gdk_pixbuf_get_height((*image)->pixbuf)}});
}

} // namespace

Plugin image_plugin() {
    Plugin plugin;
    plugin.name = "image";
    plugin.commands = {{"new", new_image},
                       {"from_bytes", from_bytes},
                       {"from_path", from_path},
                       {"rgba", rgba},
                       {"size", size}};
    plugin.page_script = scripts::image;
    return plugin;
}

} // namespace tarvex::shell
