// The image group from the dashboard in the main window: images from pixels, encoded bytes
// and files, read back as gdk-pixbuf decodes the same data; bad input refused; the images
// belong to the document that made them.
#include "support/launch.hpp"
#include "support/page_call.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <fstream>

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The application is declared last and so destroyed first, while its server and home directory
// still exist. Both pages are registered before the launch; /next is there for the test that
// replaces the document.
struct Dashboard {
    StandIn server;
    TempDir home;
    std::unique_ptr<GuiApp> app;

    Dashboard() {
        server.page("/", "<title>Dashboard</title><body></body>");
        server.page("/next", "<title>Next</title><body></body>");
        app = launch_app(server, home);
        EXPECT_TRUE(wait_for_main(*app));
    }
    // The answer is an object with either "value" or "error", so a test can compare a success or a
    // refusal whole.
    json call(const std::string& command, const json& args = json::object()) {
        return app->value("main", page_call(command, args));
    }
};

// 3 x 2 pixels with partial alpha: straight (not premultiplied) values survive only if
// nothing premultiplies them on the way.
const std::vector<int> pattern = {255, 0,   0,  255, 0,  255, 0,  128, 0,  0,  255, 0,
                                  200, 100, 50, 64,  10, 20,  30, 255, 99, 98, 97,  1};

// The pixbuf uses the given memory without copying it and frees it through the callback, so the
// buffer must come from new[] to match delete[]. The row stride is 12, 3 pixels of 4 bytes with no
// padding, which makes 24 bytes for the 2 rows.
GdkPixbuf* pattern_pixbuf() {
    auto* data = new guchar[pattern.size()];
    for (std::size_t i = 0; i < pattern.size(); ++i)
        data[i] = static_cast<guchar>(pattern[i]);
    return gdk_pixbuf_new_from_data(
        data, GDK_COLORSPACE_RGB, TRUE, 8, 3, 2, 12,
        [](guchar* pixels, gpointer) { delete[] pixels; }, nullptr);
}

// Gives the encoded file as integers from 0 to 255, ready to be written into a script as a JSON
// array. The caller keeps ownership of the pixbuf.
std::vector<int> encoded(GdkPixbuf* pixbuf, const char* type) {
    gchar* buffer = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, nullptr));
    std::vector<int> bytes(buffer, buffer + size);
    // gchar may be signed, which turns bytes from 128 up into negative integers. The first byte of
    // a PNG, 137, would arrive as -119, and the mask brings it back to 137.
    for (auto& b : bytes)
        b &= 0xff;
    g_free(buffer);
    return bytes;
}

// What gdk-pixbuf in this process makes of the bytes, as RGBA rows without padding.
json decoded(const std::vector<int>& bytes) {
    // Errors are not looked at, so the bytes have to be a decodable image: for others there may be
    // no pixbuf to read. Closing the loader before asking for the pixbuf completes the decoding.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    std::vector<guchar> raw(bytes.begin(), bytes.end());
    gdk_pixbuf_loader_write(loader, raw.data(), raw.size(), nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader);
    int w = gdk_pixbuf_get_width(p), h = gdk_pixbuf_get_height(p);
    int n = gdk_pixbuf_get_n_channels(p), stride = gdk_pixbuf_get_rowstride(p);
    const guchar* px = gdk_pixbuf_read_pixels(p);
    json rgba = json::array();
    // Rows are found through the stride, since a row can be padded beyond w * n bytes. An image
    // with 3 channels has no alpha to read, so the fourth value becomes 255, fully opaque.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < 4; ++k)
                rgba.push_back(k < n ? px[y * stride + x * n + k] : 255);
    // The loader owns the pixbuf, so p and px are valid only up to here; rgba already holds
    // copies.
    g_object_unref(loader);
    return {{"size", {{"width", w}, {"height", h}}}, {"rgba", rgba}};
}

// PNG is lossless, so its results are compared with the pattern itself. JPEG is not, so what the
// application returns is compared with what the same library decodes in this process.
TEST(Image, PixelsBytesAndFilesReadBackAsGdkPixbufDecodesThem) {
    Dashboard d;
    GdkPixbuf* source = pattern_pixbuf();
    const auto png = encoded(source, "png");
    // Made without an alpha channel, as JPEG cannot store one; the last byte of the fill colour,
    // its alpha, is then ignored.
    GdkPixbuf* opaque = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 8, 8);
    gdk_pixbuf_fill(opaque, 0x3366ccff);
    const auto jpeg = encoded(opaque, "jpeg");
    const auto bmp = encoded(opaque, "bmp");
    g_object_unref(opaque);
    g_object_unref(source);
    const fs::path file = d.home.path() / "pattern.png";
    {
        // The inner block closes the stream, so the whole file is on disk before the application
        // is asked to read it.
        std::ofstream out(file, std::ios::binary);
        for (int b : png)
            out.put(static_cast<char>(b));
    }
    const json expected_pattern = {{"size", {{"width", 3}, {"height", 2}}}, {"rgba", pattern}};

    struct Case {
        const char* name;
        std::string make; // page expression giving an image helper object
        json expected;
    };
    // fromBytes is given a Uint8Array for the PNG and plain arrays for the JPEG and BMP, so both
    // forms of input are covered.
    const Case cases[] = {
        {"new", "D.image.new(new Uint8Array(" + json(pattern).dump() + "), 3, 2)",
         expected_pattern},
        {"png bytes", "D.image.fromBytes(new Uint8Array(" + json(png).dump() + "))",
         expected_pattern},
        {"jpeg bytes", "D.image.fromBytes(" + json(jpeg).dump() + ")", decoded(jpeg)},
        {"bmp bytes", "D.image.fromBytes(" + json(bmp).dump() + ")", decoded(bmp)},
        {"png file", "D.image.fromPath(" + json(file.string()).dump() + ")", expected_pattern},
    };
    for (const auto& c : cases) {
        json got =
            d.app->value("main", "const D = window.__DESKTOP__; const img = await " + c.make +
                                     "; return {size: await img.size(), rgba: "
                                     "Array.from(await img.rgba()), rid: img.rid};");
        // A failed call gives an object without a rid, and the test stops here with its text.
        ASSERT_TRUE(got.contains("rid")) << c.name << ": " << got.dump();
        EXPECT_TRUE(got["rid"].is_number_unsigned()) << c.name;
        // The id is not predictable, so only its type is checked; without it, the rest can be
        // compared exactly.
        got.erase("rid");
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(Image, BadInputIsRefusedClearly) {
    Dashboard d;
    TempDir files;
    std::ofstream(files.path() / "notes.txt") << "not an image";
    const std::string missing = (files.path() / "missing.png").string();
    // A real resource of another kind, whose id exists but must not be accepted as an image.
    json menu = d.call("plugin:menu|new", {{"kind", "Menu"}});
    ASSERT_TRUE(menu["value"].contains("rid")) << menu.dump();
    const auto menu_rid = menu["value"]["rid"].get<std::uint64_t>();
    // One byte short of the 3 * 2 * 4 = 24 that a 3x2 image needs.
    const json bytes23 = json(std::vector<int>(23, 1));
    // The length is right this time, so the single value 256, one above the largest byte, is what
    // gets refused.
    json bad_value = json(std::vector<int>(24, 1));
    bad_value[5] = 256;

    struct Case {
        std::string command;
        json args;
        std::string error; // the whole text, or its start when it ends with "…"
    };
    const std::string dims = "expected an integer from 1 to 16384";
    // Sides of 16384 are each allowed, but together they make 268435456 pixels, over the limit of
    // 16777216. The empty arrays show that dimensions are judged before the data length. /dev/zero
    // has no end, so it has to be turned down by its file type and not by reading it.
    const Case cases[] = {
        {"new",
         {{"rgba", bytes23}, {"width", 3}, {"height", 2}},
         "Invalid RGBA data: a 3x2 image needs 24 bytes from 0 to 255, got 23 values"},
        {"new",
         {{"rgba", bad_value}, {"width", 3}, {"height", 2}},
         "Invalid RGBA data: a 3x2 image needs 24 bytes from 0 to 255, got a value that is not "
         "a byte"},
        {"new",
         {{"rgba", "AAAA"}, {"width", 1}, {"height", 1}},
         "Invalid RGBA data: a 1x1 image needs 4 bytes from 0 to 255, got no byte array"},
        {"new",
         {{"rgba", json::array()}, {"width", 0}, {"height", 2}},
         "Invalid argument width for command plugin:image|new: " + dims},
        {"new",
         {{"rgba", json::array()}, {"width", 2}, {"height", 20000}},
         "Invalid argument height for command plugin:image|new: " + dims},
        {"new",
         {{"rgba", json::array()}, {"width", 16384}, {"height", 16384}},
         "Image too large: 16384x16384 (at most 16384 pixels a side and 16777216 pixels)"},
        {"from_bytes", {{"bytes", {1, 2, 3}}}, "Failed to decode image: …"},
        {"from_bytes",
         {{"bytes", "PNG"}},
         "Invalid argument bytes for command plugin:image|from_bytes: expected an array of at "
         "most 33554432 bytes from 0 to 255"},
        {"from_path", {{"path", missing}}, "Failed to read image: …"},
        {"from_path",
         {{"path", files.path().string()}},
         "Failed to read image " + files.path().string() + ": not a regular file"},
        {"from_path",
         {{"path", "/dev/zero"}},
         "Failed to read image /dev/zero: not a regular file"},
        {"from_path",
         {{"path", (files.path() / "notes.txt").string()}},
         "Failed to decode image " + (files.path() / "notes.txt").string() + ": …"},
        {"size", {{"rid", 999999}}, "Resource 999999 not found"},
        {"rgba",
         {{"rid", "1"}},
         "Invalid argument rid for command plugin:image|rgba: expected a positive integer id"},
        {"size",
         {{"rid", menu_rid}},
         "Resource " + std::to_string(menu_rid) + " is a menu, not an image"},
    };
    for (const auto& c : cases) {
        json got = d.call("plugin:image|" + c.command, c.args);
        ASSERT_TRUE(got.contains("error")) << c.command << " " << c.args.dump() << got.dump();
        std::string error = got["error"];
        const std::string ellipsis = "…";
        // The ellipsis takes more than one byte, so its size is used and not 1. The length test
        // comes first to keep the subtraction from wrapping around on a short text.
        if (c.error.size() > ellipsis.size() &&
            c.error.compare(c.error.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
            std::string start = c.error.substr(0, c.error.size() - ellipsis.size());
            EXPECT_EQ(error.substr(0, start.size()), start) << c.command << ": " << error;
            // Something has to follow the fixed start: the reason, whose wording is left open.
            EXPECT_GT(error.size(), start.size()) << c.command;
        } else {
            EXPECT_EQ(error, c.error) << c.command << " " << c.args.dump();
        }
    }
}

TEST(Image, ResourcesBelongToTheirDocumentWithinALimit) {
    Dashboard d;
    const json pixel = {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}};
    json made = d.call("plugin:image|new", pixel);
    ASSERT_TRUE(made.contains("value")) << made.dump();
    const auto rid = made["value"].get<std::uint64_t>();
    // Closing this image also empties the page's count again; left open, it would lower the number
    // made below from 4096 to 4095.
    EXPECT_EQ(d.call("plugin:resources|close", {{"rid", rid}}), json({{"value", nullptr}}));
    EXPECT_EQ(d.call("plugin:resources|close", {{"rid", rid}}),
              json({{"error", "Resource " + std::to_string(rid) + " not found"}}));
    EXPECT_EQ(d.call("plugin:image|size", {{"rid", rid}}),
              json({{"error", "Resource " + std::to_string(rid) + " not found"}}));

    // Up to the limit, refused beyond it (the refusals take no room), room again after a
    // close, and all of it gone with the document.
    const std::string fill = "const D = window.__DESKTOP__; const rids = []; let refused = 0,"
                             " error = '';"
                             "const calls = []; for (let i = 0; i < 4100; i++) calls.push("
                             "D.invoke('plugin:image|new', " +
                             pixel.dump() +
                             ").then(r => rids.push(r), e => { refused++; error = e.message; }));"
                             "await Promise.all(calls); window.rids = rids;"
                             "return {made: rids.length, refused: refused, error: error};";
    // The script starts 4100 calls without waiting between them, 4 more than the limit. Each
    // handles its own rejection, so Promise.all waits for them all, and error keeps the text of
    // the last refusal. The ids stay in window.rids for the scripts that follow.
    EXPECT_EQ(d.app->value("main", fill),
              json({{"made", 4096},
                    {"refused", 4},
                    {"error", "Too many resources: a page may hold at most 4096"}}));
    // The page is full at this point, so a number comes back only if closing one image freed its
    // place.
    EXPECT_EQ(d.app->value("main", "const D = window.__DESKTOP__;"
                                   "await D.invoke('plugin:resources|close', {rid: rids[7]});"
                                   "const r = await D.invoke('plugin:image|new', " +
                                       pixel.dump() + "); return typeof r;"),
              "number");
    // Taken from an image that is still open; rids[7] was closed and would be "not found" even
    // without the navigation.
    const auto kept = d.app->value("main", "return rids[0];").get<std::uint64_t>();
    d.app->navigate("main", d.server.url("/next"));
    // The title shows that the new document has replaced the old one, and the second check that
    // __DESKTOP__ is there for the calls below.
    ASSERT_TRUE(until([&] {
        return d.app->value("main", "return document.title;") == "Next" &&
               d.app->value("main", "return typeof window.__DESKTOP__;") == "object";
    }));
    EXPECT_EQ(d.call("plugin:image|size", {{"rid", kept}}),
              json({{"error", "Resource " + std::to_string(kept) + " not found"}}));
    // A full 4096 again: had the old document's images still counted, fewer would fit.
    EXPECT_EQ(d.app->value("main", fill)["made"], 4096);
}

} // namespace
} // namespace tarvex::test
