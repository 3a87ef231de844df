// The image group from the dashboard in the main window: images from pixels, encoded bytes
// and files, read back as gdk-pixbuf decodes the same data; bad input refused; the images
// belong to the document that made them.
#include "support/launch.hpp"
#include "support/page_call.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The application with a dashboard page for the image calls. The server and the home directory are
// declared before app, so they are destroyed after it and stay available for as long as it runs.
struct Dashboard {
    StandIn server;
    TempDir home;
    std::unique_ptr<GuiApp> app;

    // Both pages are in place before the launch; the second is what the last test navigates to in
    // order to replace the document.
    Dashboard() {
        server.page("/", "<title>Dashboard</title><body></body>");
        server.page("/next", "<title>Next</title><body></body>");
        app = launch_app(server, home);
        EXPECT_TRUE(wait_for_main(*app));
    }
    // Gives the command's result under "value" or its message under "error", so a test can compare
    // refusals and successes alike without handling exceptions.
    json call(const std::string& command, const json& args = json::object()) {
        return app->value("main", page_call(command, args));
    }
};

// 3 x 2 pixels with partial alpha: straight (not premultiplied) values survive only if
// nothing premultiplies them on the way.
const std::vector<int> pattern = {255, 0,   0,  255, 0,  255, 0,  128, 0,  0,  255, 0,
                                  200, 100, 50, 64,  10, 20,  30, 255, 99, 98, 97,  1};

// The caller owns the returned pixbuf. The array is allocated separately because
// gdk_pixbuf_new_from_data does not copy it: the callback frees it when the last reference to the
// pixbuf is dropped. A row is 12 bytes, 3 pixels of 4 channels, with no padding, so the 24 values
// of the pattern are exactly its 2 rows.
GdkPixbuf* pattern_pixbuf() {
    auto* data = new guchar[pattern.size()];
    for (std::size_t i = 0; i < pattern.size(); ++i)
        data[i] = static_cast<guchar>(pattern[i]);
    return gdk_pixbuf_new_from_data(
        data, GDK_COLORSPACE_RGB, TRUE, 8, 3, 2, 12,
        [](guchar* pixels, gpointer) { delete[] pixels; }, nullptr);
}

// Takes no ownership of the pixbuf. Bytes are held as int so that they serialise to JSON as plain
// numbers; the mask undoes the sign extension where char is signed, so that PNG's first byte,
// 0x89, becomes 137 and not -119.
std::vector<int> encoded(GdkPixbuf* pixbuf, const char* type) {
    gchar* buffer = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, nullptr));
    std::vector<int> bytes(buffer, buffer + size);
    for (auto& b : bytes)
        b &= 0xff;
    g_free(buffer);
    return bytes;
}

// What gdk-pixbuf in this process makes of the bytes, as RGBA rows without padding.
json decoded(const std::vector<int>& bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    std::vector<guchar> raw(bytes.begin(), bytes.end());
    // Errors are not asked for, so this helper is meant for data known to decode: with no pixbuf
    // from the loader the calls below would have nothing to read.
    gdk_pixbuf_loader_write(loader, raw.data(), raw.size(), nullptr);
    // Closing tells the loader that the data is complete and lets it finish the image, so it must
    // come before the pixels are read.
    gdk_pixbuf_loader_close(loader, nullptr);
    // The loader keeps the ownership of this pixbuf, which is why only the loader is released, and
    // only after the pixels have been copied out.
    GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader);
    int w = gdk_pixbuf_get_width(p), h = gdk_pixbuf_get_height(p);
    int n = gdk_pixbuf_get_n_channels(p), stride = gdk_pixbuf_get_rowstride(p);
    const guchar* px = gdk_pixbuf_read_pixels(p);
    json rgba = json::array();
    // Rows are addressed through the stride, as they may end in padding. An image without an alpha
    // channel has n = 3, so its fourth value is filled in as 255, opaque, to match RGBA data.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < 4; ++k)
                rgba.push_back(k < n ? px[y * stride + x * n + k] : 255);
    g_object_unref(loader);
    return {{"size", {{"width", w}, {"height", h}}}, {"rgba", rgba}};
}

// The reverse of as_bytes: each number from 0 to 255 becomes one char, so zero bytes are kept and
// the string's size is the number of bytes.
std::string as_text(const std::vector<int>& bytes) {
    std::string s;
    for (int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

// The cast to unsigned char keeps values above 127 positive. Without it, 0xff would become -1
// where char is signed, and the application would refuse it as not a byte.
std::vector<int> as_bytes(const std::string& s) {
    std::vector<int> bytes;
    for (char c : s)
        bytes.push_back(static_cast<unsigned char>(c));
    return bytes;
}

// The peak resident memory of a process, in kB.
long peak_kb(pid_t pid) {
    // The kernel's high-water mark does not fall when memory is freed, so even a buffer that
    // existed only briefly during a call shows up afterwards.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    // No such process, or no such line in its status. Callers must rule this out, because the
    // difference between two failed readings is 0 and would look like no growth.
    return -1;
}

// The current number of threads as the kernel counts them, or -1 if it cannot be read. Unlike the
// peak above it goes down again, so it has to be sampled while the work is under way.
long threads(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0)
            return std::stol(line.substr(8));
    return -1;
}

// The CRC that PNG chunks carry, worked out bit by bit, low bit first. The subtraction gives a
// mask of all ones when the low bit is set and 0 otherwise, so the polynomial is applied only when
// a 1 is shifted out. The nine characters 123456789 give 0xcbf43926.
std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xffffffff;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

// Overwrites four bytes, the highest first, as PNG stores numbers: 100000 is 0x000186a0 and
// becomes 00 01 86 a0. The string must already reach to at + 4; nothing is appended.
void put_be32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
// The same with the lowest byte first, as BMP and ICO store numbers: 60000 is 0xea60 and becomes
// 60 ea 00 00.
void put_le32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>(v >> (8 * i));
}
// Two bytes, the low one first: 1 becomes 01 00 and 65535 becomes ff ff. Higher bits are cut off
// by the casts.
std::string le16(unsigned v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8)};
}

// An all-zero image of the given size in the named format, written by gdk-pixbuf itself. It serves
// both as the valid small file and as the base whose header the functions below alter. encoded
// does not release the pixbuf, so it is done here.
std::string saved(const char* type, int width = 16, int height = 16) {
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    gdk_pixbuf_fill(p, 0);
    std::string out = as_text(encoded(p, type));
    g_object_unref(p);
    return out;
}

// A real PNG whose header says another size (the IHDR's CRC made to match).
std::string png_announcing(std::uint32_t width, std::uint32_t height) {
    std::string png = saved("png");
    // After the 8-byte signature come the chunk's length and its type, 4 bytes each, so the width
    // is at 16 and the height at 20.
    put_be32(png, 16, width);
    put_be32(png, 20, height);
    // Must follow the two changes above, because the CRC covers them: 17 bytes from offset 12, the
    // 4 of the type and the 13 of the header's data. Its own place is right behind them, at 12 +
    // 17 = 29.
    put_be32(png, 29, crc32(std::string_view(png).substr(12, 17)));
    return png;
}

std::string jpeg_announcing(unsigned width, unsigned height) {
    std::string jpeg = saved("jpeg");
    // Starts after the two bytes of the start marker. The bound keeps the last write, at i + 8,
    // inside the string; if no such header is found, the file is returned as it was.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == '\xff' && jpeg[i + 1] == '\xc0') { // the frame header
            // Behind the marker come two bytes of length and one of precision, then the height
            // before the width, each with the high byte first: 65000 is 0xfde8 and is written as
            // fd e8.
            jpeg[i + 5] = static_cast<char>(height >> 8);
            jpeg[i + 6] = static_cast<char>(height);
            jpeg[i + 7] = static_cast<char>(width >> 8);
            jpeg[i + 8] = static_cast<char>(width);
            break;
        }
    return jpeg;
}

// The file header takes 14 bytes and the image header starts with its own size in 4 more, so the
// width is at 18 and the height at 22. No checksum has to be mended, unlike in the PNG.
std::string bmp_announcing(std::uint32_t width, std::uint32_t height) {
    std::string bmp = saved("bmp");
    put_le32(bmp, 18, width);
    put_le32(bmp, 22, height);
    return bmp;
}

// The image header inside the icon (the directory's entry says where it is) made larger
// than the directory's entry, which cannot say more than 256.
std::string ico_announcing(std::uint32_t width, std::uint32_t height) {
    std::string ico = saved("ico");
    // The icon's directory starts with 6 bytes, and the offset of the image is at 12 in the first
    // entry, hence 18. Three of its four bytes are read, enough for any offset below 16 MB.
    const std::uint32_t at = static_cast<unsigned char>(ico[18]) |
                             static_cast<unsigned char>(ico[19]) << 8 |
                             static_cast<unsigned char>(ico[20]) << 16;
    put_le32(ico, at + 4, width);
    put_le32(ico, at + 8, 2 * height); // with the mask's rows
    return ico;
}

// A one-bit grey PNG of zeros with all its rows: a few kilobytes that a loader asked for a
// smaller result decodes in full first, at three bytes a pixel.
std::string bilevel_png(std::uint32_t width, std::uint32_t height) {
    // Builds a chunk as length, type, data and CRC. The length counts the data alone, while the
    // CRC covers type and data but not the length, so it is taken from offset 4 over 4 +
    // data.size() bytes. The CRC's place is added as zeros first and then overwritten.
    auto chunk = [](const std::string& type, const std::string& data) {
        std::string c(4, '\0');
        put_be32(c, 0, static_cast<std::uint32_t>(data.size()));
        c += type + data + std::string(4, '\0');
        put_be32(c, c.size() - 4, crc32(std::string_view(c).substr(4, 4 + data.size())));
        return c;
    };
    // The remaining bytes of the header stay 0: the standard compression and filter methods, and
    // no interlacing.
    std::string ihdr(13, '\0');
    put_be32(ihdr, 0, width);
    put_be32(ihdr, 4, height);
    ihdr[8] = 1; // bit depth; colour type 0, grey
    // Each row is one filter byte and the pixels packed eight to a byte, rounded up. A width of
    // 16385 takes 1 + 2049 bytes, and 2048 such rows make 4198400 bytes, which compress to very
    // little since they are all zero.
    const std::string rows(static_cast<std::size_t>(height) * (1 + (width + 7) / 8), '\0');
    uLongf size = compressBound(rows.size());
    std::string z(size, '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &size,
              reinterpret_cast<const Bytef*>(rows.data()), rows.size(), 9);
    // compress2 has replaced size, at first the room available, with the bytes it really wrote;
    // the unused rest must not end up in the chunk.
    z.resize(size);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) +
           chunk("IEND", "");
}

// A 4096 x 4096 SVG of 40 blurred rectangles: a few kilobytes that librsvg renders for tens
// of seconds, in one call.
std::string blurred_svg() {
    // 4096 x 4096 is 16777216 pixels, exactly the most the application accepts, so the image
    // passes the size check and the time goes into the rendering.
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4096\" height=\"4096\">"
                      "<filter id=\"b\"><feGaussianBlur stdDeviation=\"60\"/></filter>";
    for (int i = 0; i < 40; ++i)
        svg += "<rect x=\"" + std::to_string(i * 90) + "\" y=\"" + std::to_string(i * 90) +
               "\" width=\"2000\" height=\"2000\" fill=\"#3366cc\" filter=\"url(#b)\"/>";
    return svg + "</svg>";
}

// 64 x 64 pixels of noise, so that the image data spans the file's middle.
std::string noise_png() {
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 64, 64);
    // A fixed seed, so that each run produces the same pixels and the file is cut at the same
    // place.
    std::mt19937 random(7);
    guchar* px = gdk_pixbuf_get_pixels(p);
    // Fills the rows by their stride, so padding, if there is any, is written as well; it lies
    // within the pixbuf's buffer except after the last row, where 64 pixels of 4 bytes leave none.
    for (int i = 0; i < gdk_pixbuf_get_rowstride(p) * 64; ++i)
        px[i] = static_cast<guchar>(random());
    std::string out = as_text(encoded(p, "png"));
    g_object_unref(p);
    return out;
}

TEST(Image, PixelsBytesAndFilesReadBackAsGdkPixbufDecodesThem) {
    Dashboard d;
    // The source with partial alpha is only written as PNG, which keeps it exactly. JPEG and BMP
    // are made from an image without an alpha channel.
    GdkPixbuf* source = pattern_pixbuf();
    const auto png = encoded(source, "png");
    GdkPixbuf* opaque = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 8, 8);
    gdk_pixbuf_fill(opaque, 0x3366ccff);
    const auto jpeg = encoded(opaque, "jpeg");
    const auto bmp = encoded(opaque, "bmp");
    g_object_unref(opaque);
    g_object_unref(source);
    const fs::path file = d.home.path() / "pattern.png";
    {
        // The inner block closes the file, so all of its bytes are written before the application
        // is asked to read it.
        std::ofstream out(file, std::ios::binary);
        for (int b : png)
            out.put(static_cast<char>(b));
    }
    // The PNG cases are compared with the original pixels, since nothing may be lost on the way.
    // JPEG does change values, so there the reference is what the same library decodes from the
    // same bytes.
    const json expected_pattern = {{"size", {{"width", 3}, {"height", 2}}}, {"rgba", pattern}};

    struct Case {
        const char* name;
        std::string make; // page expression giving an image helper object
        json expected;
    };
    // The PNG goes in as a Uint8Array and the JPEG and BMP as plain arrays, so both forms in which
    // a page can pass bytes are covered.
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
        // Runs the row's expression in the page and reads the image back through the helper
        // object. Array.from turns the pixels into an ordinary array, which compares directly with
        // the expected JSON list.
        json got =
            d.app->value("main", "const D = window.__DESKTOP__; const img = await " + c.make +
                                     "; return {size: await img.size(), rgba: "
                                     "Array.from(await img.rgba()), rid: img.rid};");
        ASSERT_TRUE(got.contains("rid")) << c.name << ": " << got.dump();
        EXPECT_TRUE(got["rid"].is_number_unsigned()) << c.name;
        // The resource id is not fixed by the test, so it is checked for its type and then taken
        // out before the comparison of the whole object.
        got.erase("rid");
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(Image, BadInputIsRefusedClearly) {
    Dashboard d;
    TempDir files;
    std::ofstream(files.path() / "notes.txt") << "not an image";
    // Cut in the middle of its image data: the loader gives the rows it got and no error.
    const std::string whole = noise_png();
    const std::string cut = whole.substr(0, whole.size() / 2);
    const fs::path cut_file = files.path() / "cut.png";
    std::ofstream(cut_file, std::ios::binary) << cut;
    const std::string missing = (files.path() / "missing.png").string();
    // A live resource of another kind. The last case passes its id to an image command, which must
    // tell a wrong kind from an id that does not exist.
    json menu = d.call("plugin:menu|new", {{"kind", "Menu"}});
    ASSERT_TRUE(menu["value"].contains("rid")) << menu.dump();
    const auto menu_rid = menu["value"]["rid"].get<std::uint64_t>();
    // One value short of the 3 x 2 x 4 = 24 that the size calls for. The next list has the right
    // length but one value, 256, just past the range of a byte, so each of the two checks fails
    // alone.
    const json bytes23 = json(std::vector<int>(23, 1));
    json bad_value = json(std::vector<int>(24, 1));
    bad_value[5] = 256;

    struct Case {
        std::string command;
        json args;
        std::string error; // the whole text, or its start when it ends with "…"
    };
    const std::string dims = "expected an integer from 1 to 16384";
    // Where a dimension is wrong the pixel list is left empty: the message must be about the
    // dimension, which shows that it is checked before the data. 16384 x 16384 is within the limit
    // for each side, but makes 268435456 pixels, 16 times the total allowed.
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
        {"from_bytes",
         {{"bytes", as_bytes(cut)}},
         "Failed to decode image: the PNG data ends before its IEND chunk"},
        {"from_path",
         {{"path", cut_file.string()}},
         "Failed to decode image " + cut_file.string() +
             ": the PNG data ends before its IEND chunk"},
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
        // A fatal check, as reading a missing "error" as a string would throw. The arguments are
        // cut to 200 characters in the message because the image bytes would fill the log.
        ASSERT_TRUE(got.contains("error"))
            << c.command << " " << c.args.dump().substr(0, 200) << got.dump();
        std::string error = got["error"];
        const std::string ellipsis = "…";
        // A text ending in the ellipsis is compared by its start only, for messages whose rest
        // comes from the system or a library. Sizes are in bytes, so the ellipsis is removed by
        // its own size and not as one character.
        if (c.error.size() > ellipsis.size() &&
            c.error.compare(c.error.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
            std::string start = c.error.substr(0, c.error.size() - ellipsis.size());
            EXPECT_EQ(error.substr(0, start.size()), start) << c.command << ": " << error;
            // Something must follow the fixed start, so an error that gives no reason does not
            // pass.
            EXPECT_GT(error.size(), start.size()) << c.command;
        } else {
            EXPECT_EQ(error, c.error) << c.command << " " << c.args.dump().substr(0, 200);
        }
    }
}

// Each loader here is stopped at the header that announces too many pixels, before it takes
// memory for them: the application's peak memory stays where it was.
TEST(Image, HeadersAnnouncingTooManyPixelsAreRefusedBeforeAnyPixelBuffer) {
    Dashboard d;
    // Plenty for the small files of one pixel but far less than the large headers promise; the
    // refusal therefore has to come from the header and not from reading the pixels.
    const std::string pixel_data(4096, '\x01');
    struct Case {
        const char* name;
        std::string small; // the same kind at a small size, so the loader is loaded first
        std::string large;
        std::string error;
    };
    // The pieces with zero bytes are given their lengths, because a string built from a plain
    // literal would stop at the first zero. The size is written twice, for the whole screen and
    // for the single frame.
    auto gif = [](unsigned w, unsigned h) {
        return "GIF89a" + le16(w) + le16(h) + std::string("\x00\x00\x00", 3) + "," + le16(0) +
               le16(0) + le16(w) + le16(h) + std::string("\x00\x02\x02\x4c\x01\x00;", 7);
    };
    // The first 12 bytes are the type and fields left at 0, so the width lands at offset 12 and
    // the height at 14, followed by 24 bits a pixel.
    auto tga = [&](unsigned w, unsigned h) {
        return std::string("\x00\x00\x02", 3) + std::string(9, '\0') + le16(w) + le16(h) +
               std::string("\x18\x20", 2) + pixel_data;
    };
    auto pnm = [&](int w, int h) {
        return "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + pixel_data;
    };
    auto xpm = [](int w, int h) {
        return "/* XPM */\nstatic char *x[] = {\n/* \"1 1 1 1\" */ \"" + std::to_string(w) + " " +
               std::to_string(h) + " 1 1\",\n\"a c #ff0000\",\n\"aaaa\"\n};\n";
    };
    // Only the size on the outer element is varied; the drawing stays one small rectangle, so the
    // large case has nothing expensive in it but its dimensions.
    auto svg = [](int w, int h) {
        return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(w) +
               "\" height=\"" + std::to_string(h) + "\"><rect width=\"10\" height=\"10\"/></svg>";
    };
    auto too_large = [](const char* size) {
        return "Failed to decode image: Image too large: " + std::string(size) +
               " (at most 16384 pixels a side and 16777216 pixels)";
    };
    const Case cases[] = {
        {"png", saved("png"), png_announcing(100000, 100000), too_large("100000x100000")},
        {"png with its rows", saved("png"), bilevel_png(16385, 2048), too_large("16385x2048")},
        {"jpeg", saved("jpeg"), jpeg_announcing(65000, 65000), too_large("65000x65000")},
        {"gif", gif(1, 1), gif(65535, 65535), too_large("65535x65535")},
        {"tga", tga(1, 1), tga(65535, 65535), too_large("65535x65535")},
        {"bmp", saved("bmp"), bmp_announcing(60000, 60000), too_large("60000x60000")},
        {"pnm", pnm(1, 1), pnm(60000, 60000), too_large("60000x60000")},
        // This loader reads the whole file before it tells the size; a comment that looks
        // like a header must not hide the real one.
        {"xpm", xpm(1, 1), xpm(60000, 60000), too_large("60000x60000")},
        // An icon's directory holds at most 256 a side, and the loader refuses a header that
        // says more.
        {"ico", saved("ico"), ico_announcing(60000, 60000),
         "Failed to decode image: Invalid header in icon (image size)"},
        {"svg", svg(4, 4), svg(100000, 100000), too_large("100000x100000")},
    };
    // A first use may load a decoder and its libraries, which takes memory of its own. Doing that
    // here keeps it out of the figures below; the answers do not matter.
    for (const auto& c : cases)
        d.call("plugin:image|from_bytes", {{"bytes", as_bytes(c.small)}});
    const pid_t pid = d.app->process().pid();
    // Rules out the -1 of a failed reading, with which the growth below would always come out as
    // 0.
    ASSERT_GT(peak_kb(pid), 0);
    // Against the peak before each call: the smallest of these pixel buffers is over 100 MB,
    // while the allocator's own growth over many calls (larger under the sanitizers) is not
    // what is measured.
    for (const auto& c : cases) {
        const long before = peak_kb(pid);
        EXPECT_EQ(d.call("plugin:image|from_bytes", {{"bytes", as_bytes(c.large)}}),
                  json({{"error", c.error}}))
            << c.name;
        // The figures are in kB, so the allowance is 8 MB. That leaves room for passing the file's
        // bytes to the application, and is far below the roughly 100 MB that 16385 x 2048 pixels
        // at three bytes each would take.
        EXPECT_LT(peak_kb(pid) - before, 8 * 1024) << c.name << ": the peak grew";
    }
}

// A decode that takes long holds neither the page's other calls nor its own answer beyond
// the bound, and the threads it cannot interrupt are few.
TEST(Image, ASlowDecodeIsAnsweredWithinTheBoundWhileOtherCallsAreAnsweredAtOnce) {
    Dashboard d;
    // The bytes as JSON text, ready to be pasted into the page scripts as array literals.
    const std::string svg = json(as_bytes(blurred_svg())).dump();
    const std::string png = json(as_bytes(saved("png"))).dump();
    // The slow decode is started and not awaited; its outcome and duration go to window.slow. The
    // two short calls are then timed one after the other while it is still running: one that needs
    // no decoder and one that does.
    json quick = d.app->value(
        "main", "const D = window.__DESKTOP__; const t0 = performance.now();"
                "D.invoke('plugin:image|from_bytes', {bytes: " +
                    svg +
                    "}).then(v => window.slow = {value: v, ms: performance.now() - t0},"
                    " e => window.slow = {error: e.message, ms: performance.now() - t0});"
                    "const t1 = performance.now();"
                    "await D.invoke('plugin:image|new', {rgba: [1, 2, 3, 4], width: 1, height: 1});"
                    "const t2 = performance.now();"
                    "await D.invoke('plugin:image|from_bytes', {bytes: " +
                    png +
                    "});"
                    "return {pixels: t2 - t1, decode: performance.now() - t2};");
    EXPECT_LT(quick["pixels"].get<double>(), 3000) << quick.dump();
    EXPECT_LT(quick["decode"].get<double>(), 3000) << quick.dump();
    // Page scripts run here for at most 10 s: the answer is looked for instead of awaited.
    auto answer = [&](const char* name) {
        json got;
        // The result of the wait is dropped on purpose: if the time runs out, got is still null
        // and the caller's check for "ms" fails with the value in its message. The script gives
        // null for a variable not yet set, so that there is a value to test.
        until(
            [&] {
                got = d.app->value("main", "return window." + std::string(name) + " || null;");
                return !got.is_null();
            },
            std::chrono::seconds(40));
        return got;
    };
    const json slow = answer("slow");
    ASSERT_TRUE(slow.contains("ms")) << slow.dump();
    // A fast machine may finish the image, and that is accepted. If the decode was given up, it
    // must have been allowed most of its time first, so an early refusal does not pass.
    if (slow.contains("error")) {
        EXPECT_EQ(slow["error"], "Image decoding took too long");
        EXPECT_GT(slow["ms"].get<double>(), 9000) << slow.dump();
    }
    EXPECT_LT(slow["ms"].get<double>(), 20000) << slow.dump();

    // Many at once: each answered within the bound, on a few threads.
    const pid_t pid = d.app->process().pid();
    // The count before the burst, so that the limit below is on the threads the burst adds and not
    // on the many a GUI process has anyway.
    const long threads_before = threads(pid);
    // Starts twelve decodes and returns at once, leaving the results to be fetched later. Each
    // call turns its failure into its message, so Promise.all waits for all twelve instead of
    // ending at the first error.
    json many = d.app->value(
        "main", "const D = window.__DESKTOP__; const t0 = performance.now(); const calls = [];"
                "for (let i = 0; i < 12; i++) calls.push(D.invoke('plugin:image|from_bytes',"
                " {bytes: " +
                    svg +
                    "}).then(() => 'image', e => e.message));"
                    "Promise.all(calls).then(r => window.many = {answers: r, ms: performance.now()"
                    " - t0}); return true;");
    ASSERT_EQ(many, true);
    // Makes sure that decoding has begun; without this the limit below could be met simply because
    // nothing was running yet.
    EXPECT_TRUE(until([&] { return threads(pid) > threads_before; }, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // One thread for each call would add 12 and fail. The two seconds before this give the threads
    // time to appear.
    EXPECT_LE(threads(pid), threads_before + 8);
    const json answered = answer("many");
    ASSERT_TRUE(answered.contains("ms")) << answered.dump();
    EXPECT_LT(answered["ms"].get<double>(), 25000) << answered.dump();
    for (const auto& a : answered["answers"])
        EXPECT_TRUE(a == "image" || a == "Image decoding took too long") << a.dump();
}

TEST(Image, ResourcesBelongToTheirDocumentWithinALimit) {
    Dashboard d;
    const json pixel = {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}};
    json made = d.call("plugin:image|new", pixel);
    ASSERT_TRUE(made.contains("value")) << made.dump();
    const auto rid = made["value"].get<std::uint64_t>();
    // Closed before the limit is tested below, so that this document starts it with no image of
    // its own: 4096 are made only if this one's room was given back.
    EXPECT_EQ(d.call("plugin:resources|close", {{"rid", rid}}), json({{"value", nullptr}}));
    // A closed id is unknown from then on, for a second close as well as for the image commands.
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
    // 4100 calls are made at once, so exactly 4 must be refused, whatever the order in which they
    // are answered.
    EXPECT_EQ(d.app->value("main", fill),
              json({{"made", 4096},
                    {"refused", 4},
                    {"error", "Too many resources: a page may hold at most 4096"}}));
    // One close makes room for one image. The script reaches the ids through window.rids, which
    // the filling script left on the page.
    EXPECT_EQ(d.app->value("main", "const D = window.__DESKTOP__;"
                                   "await D.invoke('plugin:resources|close', {rid: rids[7]});"
                                   "const r = await D.invoke('plugin:image|new', " +
                                       pixel.dump() + "); return typeof r;"),
              "number");
    // Noted before the navigation, because the page's variables are lost with the document.
    const auto kept = d.app->value("main", "return rids[0];").get<std::uint64_t>();
    d.app->navigate("main", d.server.url("/next"));
    // The title shows that the new document is there, and the second condition that the helper
    // object is too; the calls below need both.
    ASSERT_TRUE(until([&] {
        return d.app->value("main", "return document.title;") == "Next" &&
               d.app->value("main", "return typeof window.__DESKTOP__;") == "object";
    }));
    // This id was never closed by the page, so the refusal shows that the change of document ended
    // it.
    EXPECT_EQ(d.call("plugin:image|size", {{"rid", kept}}),
              json({{"error", "Resource " + std::to_string(kept) + " not found"}}));
    // Filling up to 4096 again works only if the old document's images no longer count against the
    // limit; any left over would lower the number.
    EXPECT_EQ(d.app->value("main", fill)["made"], 4096);
}

} // namespace
} // namespace tarvex::test
