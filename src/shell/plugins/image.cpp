// The "image" group: images a page makes, decoded off the GTK thread, and their pixels.
#include "shell/plugins/image.hpp"
#include "shell/scripts.hpp"

#include "platform/fd.hpp"
#include "shell/plugins/image_decode.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace tarvex::shell {

namespace {

using nlohmann::json;

platform::Result<int> dimension(const Call& call, const char* name) {
    auto it = call.args.find(name);
    if (it == call.args.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() == 0 ||
        it->get<std::uint64_t>() > static_cast<std::uint64_t>(image_side_limit))
        return platform::Result<int>::failure(
            "Invalid argument " + std::string(name) + " for command " + call.command +
            ": expected an integer from 1 to " + std::to_string(image_side_limit));
    return static_cast<int>(it->get<std::uint64_t>());
}

void answer_new_image(Call& call, GdkPixbuf* pixbuf) {
    auto rid = add_resource(call.page, std::make_shared<Image>(pixbuf));
    if (!rid)
        return call.reply.reject(rid.error());
    call.reply.resolve(*rid);
}

void new_image(Call& call) {
    auto width = dimension(call, "width");
    auto height = dimension(call, "height");
    if (!width || !height)
        return call.reply.reject(!width ? width.error() : height.error());
    if (!image_size_allowed(*width, *height))
        return call.reply.reject(image_too_large(*width, *height));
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

// Decodes run on a few threads of their own, never on the GTK thread, and the page has its
// answer within image_decode_time_limit. Most loaders are stopped between pieces of input when
// the time is up, but some work cannot be interrupted: librsvg renders an SVG in one call (a
// few kilobytes of blurred shapes take tens of seconds), and a file's read may block. Such a
// thread is abandoned: the page is answered at the deadline and the late result dropped.
// Abandoned threads still count, so a page can hold at most decode_threads of them; later
// calls wait their turn and are answered at their own deadline if no thread comes free.
constexpr int decode_threads = 4;

struct DecodeJob {
    Reply reply;
    AppHandle app;
    PageTarget page;
    std::string command;
    std::optional<std::string> path; // from_path: the file to read
    nlohmann::json bytes;            // from_bytes: the page's array, read on the worker
    std::chrono::steady_clock::time_point deadline;
    // Taken by whichever comes first, the worker's answer or the deadline's.
    std::atomic<bool> settled{false};
    GSource* timer = nullptr;

    DecodeJob() = default;
    DecodeJob(const DecodeJob&) = delete;
    ~DecodeJob() {
        if (timer) {
            g_source_destroy(timer);
            g_source_unref(timer);
        }
    }
    bool settle() { return !settled.exchange(true); }
    bool overdue() const { return settled.load() || std::chrono::steady_clock::now() >= deadline; }
};

struct DecodeQueue {
    std::mutex mutex;
    std::deque<std::shared_ptr<DecodeJob>> waiting;
    int threads = 0; // alive, abandoned ones included
};

using PixbufPtr = std::shared_ptr<GdkPixbuf>;

// The file, at most image_encoded_limit bytes of it, read on the worker as the user.
platform::Result<std::string> read_image_file(const std::string& path, const DecodeJob& job) {
    using R = platform::Result<std::string>;
    // Without blocking: a FIFO put there cannot hold the open, and a special file that would
    // wait for data (/proc/kmsg) fails instead. A file system that blocks anyway (FUSE, a
    // hung NFS server) holds only this worker.
    platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid())
        return R::failure("Failed to read image: Failed to open file “" + path +
                          "”: " + platform::errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return R::failure("Failed to read image: " + platform::errno_text(errno));
    // A device or pipe could be read for ever.
    if (!S_ISREG(st.st_mode))
        return R::failure("Failed to read image " + path + ": not a regular file");
    const std::string too_big = "Failed to read image " + path + ": larger than " +
                                std::to_string(image_encoded_limit) + " bytes";
    if (st.st_size > static_cast<off_t>(image_encoded_limit))
        return R::failure(too_big);
    // The size can be wrong (files under /proc say 0): the read itself is bounded.
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        if (job.overdue())
            return R::failure(image_too_slow);
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return R::failure("Failed to read image: Failed to read from file “" + path +
                              "”: " + platform::errno_text(errno));
        if (n == 0)
            return bytes;
        if (bytes.size() + static_cast<std::size_t>(n) > image_encoded_limit)
            return R::failure(too_big);
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

// On the worker: reads and decodes, then answers unless the deadline did.
void run_decode(DecodeJob& job) {
    std::string bytes;
    std::string failure_prefix = "Failed to decode image: ";
    if (job.path) {
        auto read = read_image_file(*job.path, job);
        if (!read) {
            if (job.settle())
                job.reply.reject(read.error());
            return;
        }
        bytes = std::move(*read);
        failure_prefix = "Failed to decode image " + *job.path + ": ";
    } else {
        auto array = byte_array(job.bytes, image_encoded_limit);
        job.bytes = nullptr;
        if (!array) {
            if (job.settle())
                job.reply.reject("Invalid argument bytes for command " + job.command +
                                 ": expected an array of at most " +
                                 std::to_string(image_encoded_limit) + " bytes from 0 to 255");
            return;
        }
        bytes = std::move(*array);
    }
    auto decoded = decode_image(bytes, [&job] { return job.overdue(); });
    if (!job.settle()) {
        if (decoded)
            g_object_unref(*decoded);
        return;
    }
    if (!decoded) {
        // A stop at the deadline is the deadline's answer, whoever gives it.
        job.reply.reject(decoded.error() == image_too_slow ? decoded.error()
                                                           : failure_prefix + decoded.error());
        return;
    }
    // Only the wrapping into the document's table is left for the GTK thread.
    PixbufPtr pixbuf(*decoded, g_object_unref);
    job.app.on_main([pixbuf, reply = job.reply, page = job.page](Shell&) {
        auto rid = add_resource(
            page, std::make_shared<Image>(static_cast<GdkPixbuf*>(g_object_ref(pixbuf.get()))));
        if (!rid)
            return reply.reject(rid.error());
        reply.resolve(*rid);
    });
}

void decode_worker(std::shared_ptr<DecodeQueue> queue) {
    for (;;) {
        std::shared_ptr<DecodeJob> job;
        {
            std::lock_guard lock(queue->mutex);
            while (!queue->waiting.empty() && queue->waiting.front()->settled)
                queue->waiting.pop_front();
            if (queue->waiting.empty()) {
                --queue->threads;
                return;
            }
            job = std::move(queue->waiting.front());
            queue->waiting.pop_front();
        }
        run_decode(*job);
    }
}

// GTK thread: queues the call's decode, with its deadline.
void start_decode(const std::shared_ptr<DecodeQueue>& queue, Call& call,
                  std::shared_ptr<DecodeJob> job) {
    job->reply = call.reply;
    job->app = call.app;
    job->page = call.page;
    job->command = call.command;
    job->deadline = std::chrono::steady_clock::now() + image_decode_time_limit;
    // The deadline's answer; the timer goes with the job when the worker answers first, so
    // finished decodes leave no sources in the main loop.
    job->timer = g_timeout_source_new(
        std::chrono::duration_cast<std::chrono::milliseconds>(image_decode_time_limit).count());
    // A weak hold: the queue and the worker own the job; once they let it go it is answered.
    g_source_set_callback(
        job->timer,
        +[](gpointer data) -> gboolean {
            auto job = static_cast<std::weak_ptr<DecodeJob>*>(data)->lock();
            if (!job)
                return G_SOURCE_REMOVE;
            if (job->settle())
                job->reply.reject(image_too_slow);
            return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<DecodeJob>(job),
        [](gpointer data) { delete static_cast<std::weak_ptr<DecodeJob>*>(data); });
    g_source_attach(job->timer, nullptr);
    std::lock_guard lock(queue->mutex);
    queue->waiting.push_back(std::move(job));
    if (queue->threads >= decode_threads)
        return;
    try {
        std::thread(decode_worker, queue).detach();
        ++queue->threads;
    } catch (const std::system_error& e) {
        if (queue->threads > 0)
            return; // a running worker will take it
        auto failed = std::move(queue->waiting.back());
        queue->waiting.pop_back();
        if (failed->settle())
            failed->reply.reject("Failed to start image decoding: " + std::string(e.what()));
    }
}

void from_bytes(const std::shared_ptr<DecodeQueue>& queue, Call& call) {
    auto job = std::make_shared<DecodeJob>();
    auto it = call.args.find("bytes");
    if (it != call.args.end())
        job->bytes = std::move(*it); // read on the worker: its size is the page's to choose
    start_decode(queue, call, std::move(job));
}

void from_path(const std::shared_ptr<DecodeQueue>& queue, Call& call) {
    auto path = path_arg(call, "path");
    if (!path)
        return call.reply.reject(path.error());
    auto job = std::make_shared<DecodeJob>();
    job->path = std::move(*path);
    start_decode(queue, call, std::move(job));
}

void rgba(Call& call) {
    auto image = resource_arg<Image>(call, "rid");
    if (!image)
        return call.reply.reject(image.error());
    GdkPixbuf* p = (*image)->pixbuf;
    const int width = gdk_pixbuf_get_width(p), height = gdk_pixbuf_get_height(p);
    // Rows may be padded at the end. At width 3 with a stride of 16, each row gives 12 bytes and 4
    // are skipped, so the result is packed just as the "new" command takes it.
    const int stride = gdk_pixbuf_get_rowstride(p);
    // Unlike gdk_pixbuf_get_pixels, this does not make a pixbuf built on GBytes copy its pixels
    // first.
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
    auto queue = std::make_shared<DecodeQueue>();
    plugin.commands = {{"new", new_image},
                       {"from_bytes", [queue](Call& call) { from_bytes(queue, call); }},
                       {"from_path", [queue](Call& call) { from_path(queue, call); }},
                       {"rgba", rgba},
                       {"size", size}};
    plugin.page_script = scripts::image;
    return plugin;
}

} // namespace tarvex::shell
