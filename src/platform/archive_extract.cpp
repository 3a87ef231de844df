// Unpacking a release archive without letting any entry or link escape the target directory.

#include "platform/archive_extract.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <system_error>

namespace tarvex::platform {

namespace {

namespace fs = std::filesystem;

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::string error_of(archive* a) {
    const char* text = archive_error_string(a);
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

Status copy_data(archive* in, archive* out) {
    const void* block;
    size_t size;
    la_int64_t offset;
    for (;;) {
        int r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            return Status::success();
        if (r < ARCHIVE_WARN)
            return Status::failure(error_of(in));
        if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN)
            return Status::failure(error_of(out));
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

    Reader in(archive_read_new(), &archive_read_free);
    Writer out(archive_write_disk_new(), &archive_write_free);
    if (!in || !out)
        return Status::failure("out of memory");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // No SECURE_NOABSOLUTEPATHS: every name is made absolute above, after its own check.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    if (archive_read_open_fd(in.get(), fd, 64 * 1024) != ARCHIVE_OK)
        return Status::failure(error_of(in.get()));
    // Without this, any input libarchive reads as plain tar passes: zero bytes of any
    // length are an empty archive.
    if (archive_filter_code(in.get(), 0) != ARCHIVE_FILTER_GZIP)
        return Status::failure("not gzip-compressed data");

    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_WARN)
            return Status::failure(error_of(in.get()));
        const char* name = archive_entry_pathname(entry);
        auto steps = steps_beneath(name);
        if (!steps)
            return Status::failure("Entry " + std::string(name ? name : "") +
                                   " lies outside the destination");
        // The destination itself keeps the owner-only bits its creator gave it.
        if (steps->empty())
            continue;
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            auto target = steps_beneath(hardlink);
            if (!target || target->empty() || !resolves_within(root / *target, root))
                return Status::failure("Link " + std::string(name) +
                                       " points outside the destination");
            archive_entry_set_hardlink(entry, (root / *target).c_str());
        } else if (archive_entry_filetype(entry) == AE_IFLNK) {
            if (!target_stays_beneath(*steps, archive_entry_symlink(entry)))
                return Status::failure("Link " + std::string(name) +
                                       " points outside the destination");
        }
        archive_entry_set_pathname(entry, (root / *steps).c_str());
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            return Status::failure(error_of(out.get()));
        if (archive_entry_size(entry) > 0)
            if (auto copied = copy_data(in.get(), out.get()); !copied)
                return copied;
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            return Status::failure(error_of(out.get()));
    }
    // Directory bits and times are applied here, after their contents.
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        return Status::failure(error_of(out.get()));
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
