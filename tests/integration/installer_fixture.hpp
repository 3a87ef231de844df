#pragma once
// Shared by the installer tests: temporary directories, archives made with libarchive, and
// a run of the installer against the local release server and the stand-in sudo.
#include "app/installer.hpp"
#include "support/canned_server.hpp"
#include "support/failure_text.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tarvex::test {

namespace fs = std::filesystem;
using nlohmann::json;

class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "tarvex-installer-test-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// One entry of a test archive: 'f' file, 'd' directory, 'l' symbolic link to `data`,
// 'h' hard link to the entry named `data`.
struct Entry {
    std::string name;
    char type = 'f';
    std::string data;
    int mode = 0644;
};

// A gzip-compressed tar archive with exactly these names (a plain tar without gzip).
inline std::string make_archive(const std::vector<Entry>& entries, bool gzip = true) {
    archive* a = archive_write_new();
    if (gzip)
        archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    std::vector<char> buffer(16 * 1024 * 1024);
    size_t used = 0;
    archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (e.type) {
        case 'd':
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case 'l':
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.data.c_str());
            break;
        case 'h':
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.data.c_str());
            break;
        default:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        }
        archive_write_header(a, entry);
        if (e.type == 'f' && !e.data.empty())
            archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buffer.data(), used);
}

// Bytes that do not compress, so the archive is large enough to arrive in many pieces.
inline std::string noise(std::size_t size) {
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(random());
    return bytes;
}

inline const std::string tool_script = "#!/bin/sh\necho 'tarvex 1.2.3'\n";

// The layout of a release: tarvex/bin/tarvex plus a large data file.
inline std::vector<Entry> release_entries(const std::string& script = tool_script) {
    return {{"tarvex/", 'd', "", 0755},
            {"tarvex/bin/", 'd', "", 0755},
            {"tarvex/bin/tarvex", 'f', script, 0755},
            {"tarvex/share/", 'd', "", 0755},
            {"tarvex/share/data.bin", 'f', noise(400 * 1024), 0644}};
}

inline const std::string test_password = "correct horse";

using Length = CannedServer::Length;

inline CannedServer::Answer ok_reply(std::string body, Length length = Length::Announced) {
    return {.body = std::move(body), .length = length};
}
inline CannedServer::Answer status_reply(int status, std::string reason, std::string body = {}) {
    return {.status = status, .reason = std::move(reason), .body = std::move(body)};
}
inline CannedServer::Answer redirect_reply(std::string location) {
    return {.status = 302, .reason = "Found", .headers = {{"Location", std::move(location)}}};
}

// The installer's settings aimed at a scratch directory, the local release server and the
// stand-in sudo, and the events of a run as {"event","payload"} objects.
struct InstallerRun {
    ScratchDir root;
    CannedServer server;
    app::InstallerSettings settings;
    fs::path sudo_dir = root.path() / "sudo";
    std::mutex mutex;
    std::vector<json> events;

    InstallerRun() {
        settings.release_origin = server.origin();
        settings.sudo = fs::path(TARVEX_FIXTURES_DIR) / "fake-sudo";
        settings.prefix = root.path() / "prefix";
        settings.temp_dir = root.path() / "tarvex-install";
        fs::create_directory(sudo_dir);
        accept_password(test_password);
        setenv("TARVEX_TEST_SUDO_DIR", sudo_dir.c_str(), 1);
    }

    static std::string archive_path() { return app::archive_url(""); }
    std::string url() const { return app::archive_url(settings.release_origin); }
    fs::path lib() const { return settings.prefix / "lib" / "tarvex"; }
    fs::path link() const { return settings.prefix / "bin" / "tarvex"; }

    void accept_password(const std::string& password) {
        write_file(sudo_dir / "expected", password);
    }
    void serve(const std::string& archive, Length length = Length::Announced) {
        server.answer(archive_path(), ok_reply(archive, length));
    }

    app::InstallEvents sink() {
        return [this](const std::string& event, const json& payload) {
            std::lock_guard lock(mutex);
            events.push_back({{"event", event}, {"payload", payload}});
        };
    }
    // The failure's text, nullopt when the run succeeded.
    std::optional<std::string> run(const std::string& password = test_password) {
        app::Password secret(password);
        return failure_text(app::run_install(settings, secret, sink()));
    }
    std::vector<json> recorded() {
        std::lock_guard lock(mutex);
        return events;
    }
    // The recorded events without the per-chunk download progress.
    std::vector<json> steps() {
        std::vector<json> out;
        for (auto& e : recorded())
            if (e["payload"].value("stage", "") != "Downloading...")
                out.push_back(e);
        return out;
    }
    std::vector<int> download_percents() {
        std::vector<int> out;
        for (auto& e : recorded())
            if (e["payload"].value("stage", "") == "Downloading...")
                out.push_back(e["payload"]["percent"].get<int>());
        return out;
    }

    // What the stand-in sudo recorded of its own start.
    std::vector<std::string> sudo_argv() const { return split0(read_file(sudo_dir / "argv")); }
    std::vector<std::string> sudo_environ() const {
        return split0(read_file(sudo_dir / "environ"));
    }
    std::string sudo_received() const { return read_file(sudo_dir / "received"); }

    static std::vector<std::string> split0(const std::string& text) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
            parts.push_back(text.substr(start, end - start));
        return parts;
    }
};

// A language other than English that sudo and coreutils have translations for; generated by
// scripts/install-deps.
inline const std::string test_locale = "de_DE.UTF-8";

inline bool locale_available(const std::string& name) {
    locale_t locale = newlocale(LC_ALL_MASK, name.c_str(), nullptr);
    if (locale)
        freelocale(locale);
    return locale != nullptr;
}

// The locale variables of this process set to exactly these for a while, the others unset.
class LocaleVariables {
  public:
    explicit LocaleVariables(const std::vector<std::pair<std::string, std::string>>& set) {
        for (const char* name : names) {
            if (const char* value = std::getenv(name))
                saved_.emplace_back(name, value);
            unsetenv(name);
        }
        for (const auto& [name, value] : set)
            setenv(name.c_str(), value.c_str(), 1);
    }
    ~LocaleVariables() {
        for (const char* name : names)
            unsetenv(name);
        for (const auto& [name, value] : saved_)
            setenv(name.c_str(), value.c_str(), 1);
    }
    LocaleVariables(const LocaleVariables&) = delete;

  private:
    static constexpr const char* names[] = {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES"};
    std::vector<std::pair<std::string, std::string>> saved_;
};

// The settings a user may have, each in the test language.
inline std::vector<std::pair<const char*, std::vector<std::pair<std::string, std::string>>>>
user_locales() {
    return {{"no locale", {}},
            {"LANG", {{"LANG", test_locale}}},
            {"LC_ALL", {{"LANG", "C.UTF-8"}, {"LC_ALL", test_locale}}},
            {"LC_MESSAGES", {{"LANG", "C.UTF-8"}, {"LC_MESSAGES", test_locale}}},
            {"LANGUAGE", {{"LANG", test_locale}, {"LANGUAGE", "de:en"}}}};
}

inline json progress(int percent, const std::string& stage) {
    return {{"event", "install://progress"}, {"payload", {{"percent", percent}, {"stage", stage}}}};
}
inline json output(const std::string& line) {
    return {{"event", "install://output"}, {"payload", {{"line", line}}}};
}
inline json done() {
    return {{"event", "install://done"}, {"payload", {{"success", true}}}};
}

inline std::string platform_line() {
    return "Platform detected: linux/" + std::string(app::platform_arch);
}

// Rows 1 to 4 of every run.
inline std::vector<json> opening(const InstallerRun& run) {
    return {progress(2, "Detecting platform..."), output(platform_line()),
            progress(3, "Preparing..."), output("Downloading from " + run.url())};
}

inline std::vector<json> through_install(const InstallerRun& run) {
    auto events = opening(run);
    for (auto e :
         {output("Download complete"), progress(72, "Extracting..."),
          output("Extracting tarball..."), output("Extraction complete"),
          progress(82, "Installing..."), output("Installing to " + run.lib().string() + "...")})
        events.push_back(e);
    return events;
}

// What a run in a process of its own (tests/support/install_run_main.cpp) printed: its events
// without the download progress, and its result (null or the error text).
struct SeparateRun {
    std::vector<json> events;
    std::optional<json> result;
};

inline SeparateRun parse_separate_run(const std::string& printed) {
    SeparateRun out;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        auto parsed = json::parse(line, nullptr, false);
        if (parsed.is_object() && parsed.contains("result"))
            out.result = parsed["result"];
        else if (parsed.is_object() && parsed.contains("event") &&
                 parsed["payload"].value("stage", "") != "Downloading...")
            out.events.push_back(parsed);
    }
    return out;
}

} // namespace tarvex::test
