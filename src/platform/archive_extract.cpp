// Unpacking a release archive without letting any entry or link escape the target directory.

#include "platform/archive_extract.hpp"
#include "platform/shared_library.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>
#include <system_error>

namespace tarvex::platform {

namespace {

namespace fs = std::filesystem;

// libarchive is opened on the first unpacking rather than linked: most launches never unpack
// anything, and loading it with its compression libraries cost each one before main().
struct Archive {
    decltype(&archive_error_string) error_string;
    decltype(&archive_read_new) read_new;
    decltype(&archive_read_free) read_free;
    decltype(&archive_read_support_filter_gzip) read_support_filter_gzip;
    decltype(&archive_read_support_format_tar) read_support_format_tar;
    decltype(&archive_read_open_fd) read_open_fd;
    decltype(&archive_filter_code) filter_code;
    decltype(&archive_read_next_header) read_next_header;
    decltype(&archive_read_data_block) read_data_block;
    decltype(&archive_write_disk_new) write_disk_new;
    decltype(&archive_write_disk_set_options) write_disk_set_options;
    decltype(&archive_write_header) write_header;
    decltype(&archive_write_data_block) write_data_block;
    decltype(&archive_write_finish_entry) write_finish_entry;
    decltype(&archive_write_close) write_close;
    decltype(&archive_write_free) write_free;
    decltype(&archive_entry_pathname) entry_pathname;
    decltype(&archive_entry_hardlink) entry_hardlink;
    decltype(&archive_entry_set_hardlink) entry_set_hardlink;
    decltype(&archive_entry_filetype) entry_filetype;
    decltype(&archive_entry_symlink) entry_symlink;
    decltype(&archive_entry_set_pathname) entry_set_pathname;
    decltype(&archive_entry_size) entry_size;
};

// Loaded once, never closed; the error text when it cannot be.
const Result<Archive>& archive_library() {
    static const Result<Archive> loaded = []() -> Result<Archive> {
        auto library = open_shared_library("libarchive.so.13", "libarchive");
        if (!library)
            return Result<Archive>::failure(library.error());
        Archive lib{};
        auto find = [&](auto& function, const char* name) { library->find(function, name); };
        find(lib.error_string, "archive_error_string");
        find(lib.read_new, "archive_read_new");
        find(lib.read_free, "archive_read_free");
        find(lib.read_support_filter_gzip, "archive_read_support_filter_gzip");
        find(lib.read_support_format_tar, "archive_read_support_format_tar");
        find(lib.read_open_fd, "archive_read_open_fd");
        find(lib.filter_code, "archive_filter_code");
        find(lib.read_next_header, "archive_read_next_header");
        find(lib.read_data_block, "archive_read_data_block");
        find(lib.write_disk_new, "archive_write_disk_new");
        find(lib.write_disk_set_options, "archive_write_disk_set_options");
        find(lib.write_header, "archive_write_header");
        find(lib.write_data_block, "archive_write_data_block");
        find(lib.write_finish_entry, "archive_write_finish_entry");
        find(lib.write_close, "archive_write_close");
        find(lib.write_free, "archive_write_free");
        find(lib.entry_pathname, "archive_entry_pathname");
        find(lib.entry_hardlink, "archive_entry_hardlink");
        find(lib.entry_set_hardlink, "archive_entry_set_hardlink");
        find(lib.entry_filetype, "archive_entry_filetype");
        find(lib.entry_symlink, "archive_entry_symlink");
        find(lib.entry_set_pathname, "archive_entry_set_pathname");
        find(lib.entry_size, "archive_entry_size");
        if (!library->complete)
            return Result<Archive>::failure("libarchive lacks a function this program needs");
        return lib;
    }();
    return loaded;
}

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::string error_of(const Archive& lib, archive* a) {
    const char* text = lib.error_string(a);
    return text ? text : "unknown archive error";
}

// The name as steps beneath the destination, without "." and empty steps; none when it
// is absolute or climbs with "..". Empty for the destination itself.
std::optional<fs::path> steps_beneath(const char* name) {
    if (!name || !*name || *name == '/')
        return std::nullopt;
    fs::path steps;
    for (const auto& part : fs::path(name)) {
        if (part == "..")
            return std::nullopt;
        if (part.empty() || part == ".")
            continue;
        steps /= part;
    }
    return steps;
}

// Whether a symbolic link at `at` (steps beneath the destination) with this target stays
// beneath the destination when read step by step from the link's own directory.
bool target_stays_beneath(const fs::path& at, const char* target) {
    if (!target || !*target || *target == '/')
        return false;
    long depth = 0;
    for (const auto& part : at.parent_path())
        if (!part.empty() && part != ".")
            ++depth;
    for (const auto& part : fs::path(target)) {
        if (part.empty() || part == ".")
            continue;
        depth += part == ".." ? -1 : 1;
        if (depth < 0)
            return false;
    }
    return true;
}

bool lies_within(const fs::path& path, const fs::path& root) {
    auto relative = path.lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

// What the file system makes of a path, following every link that exists.
bool resolves_within(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    auto resolved = fs::weakly_canonical(path, ec);
    return !ec && lies_within(resolved, root);
}

Status copy_data(const Archive& lib, archive* in, archive* out) {
    const void* block;
    size_t size;
    la_int64_t offset;
    for (;;) {
        int r = lib.read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            return Status::success();
        if (r < ARCHIVE_WARN)
            return Status::failure(error_of(lib, in));
        if (lib.write_data_block(out, block, size, offset) < ARCHIVE_WARN)
            return Status::failure(error_of(lib, out));
    }
}

} // namespace

Status extract_tar_gz(int fd, const fs::path& dest) {
    std::error_code ec;
    // Names are handed to libarchive as absolute paths under the real destination: there is
    // no destination option, and changing directory would move every thread of the process.
    const fs::path root = fs::canonical(dest, ec);
    if (ec)
        return Status::failure(dest.string() + ": " + ec.message());
    const auto& loaded = archive_library();
    if (!loaded)
        return Status::failure(loaded.error());
    const Archive& lib = loaded.value();

    Reader in(lib.read_new(), lib.read_free);
    Writer out(lib.write_disk_new(), lib.write_free);
    if (!in || !out)
        return Status::failure("out of memory");
    lib.read_support_filter_gzip(in.get());
    lib.read_support_format_tar(in.get());
    // No SECURE_NOABSOLUTEPATHS: every name is made absolute above, after its own check.
    lib.write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                              ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                              ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    if (lib.read_open_fd(in.get(), fd, 64 * 1024) != ARCHIVE_OK)
        return Status::failure(error_of(lib, in.get()));
    // Without this, any input libarchive reads as plain tar passes: zero bytes of any
    // length are an empty archive.
    if (lib.filter_code(in.get(), 0) != ARCHIVE_FILTER_GZIP)
        return Status::failure("not gzip-compressed data");

    for (;;) {
        archive_entry* entry = nullptr;
        int r = lib.read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_WARN)
            return Status::failure(error_of(lib, in.get()));
        const char* name = lib.entry_pathname(entry);
        auto steps = steps_beneath(name);
        if (!steps)
            return Status::failure("Entry " + std::string(name ? name : "") +
                                   " lies outside the destination");
        // The destination itself keeps the owner-only bits its creator gave it.
        if (steps->empty())
            continue;
        if (const char* hardlink = lib.entry_hardlink(entry)) {
            auto target = steps_beneath(hardlink);
            if (!target || target->empty() || !resolves_within(root / *target, root))
                return Status::failure("Link " + std::string(name) +
                                       " points outside the destination");
            lib.entry_set_hardlink(entry, (root / *target).c_str());
        } else if (lib.entry_filetype(entry) == AE_IFLNK) {
            if (!target_stays_beneath(*steps, lib.entry_symlink(entry)))
                return Status::failure("Link " + std::string(name) +
                                       " points outside the destination");
        }
        lib.entry_set_pathname(entry, (root / *steps).c_str());
        if (lib.write_header(out.get(), entry) < ARCHIVE_WARN)
            return Status::failure(error_of(lib, out.get()));
        if (lib.entry_size(entry) > 0)
            if (auto copied = copy_data(lib, in.get(), out.get()); !copied)
                return copied;
        if (lib.write_finish_entry(out.get()) < ARCHIVE_WARN)
            return Status::failure(error_of(lib, out.get()));
    }
    // Directory bits and times are applied here, after their contents.
    if (lib.write_close(out.get()) != ARCHIVE_OK)
        return Status::failure(error_of(lib, out.get()));
    // Links that each stayed inside on their own can still lead out together (a ".." after a
    // link to a shallower directory), so the finished tree is checked as it resolves on disk.
    return find_link_leading_out(root, "the destination");
}

Status find_link_leading_out(const fs::path& tree, std::string_view name) {
    std::error_code ec;
    const fs::path root = fs::canonical(tree, ec);
    if (ec)
        return Status::failure(tree.string() + ": " + ec.message());
    fs::recursive_directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (!it->is_symlink(ec))
            continue;
        auto target = fs::read_symlink(it->path(), ec);
        if (ec || !resolves_within(it->path().parent_path() / target, root))
            return Status::failure("Link " + it->path().lexically_relative(root).string() +
                                   " points outside " + std::string(name));
    }
    if (ec)
        return Status::failure(ec.message());
    return Status::success();
}

} // namespace tarvex::platform
