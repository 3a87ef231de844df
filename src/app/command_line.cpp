// The answers to --version and --help, given before any display or network is touched.

#include "app/command_line.hpp"

#include "app/app_context.hpp"

#include <cstdio>
#include <string>
#include <string_view>

namespace tarvex::app {

namespace {

// The dashboard address and the data directories follow the config, but the /usr/local paths are
// plain text and must be kept in step with the defaults in Config.
std::string usage(const Config& config) {
    std::string text = std::string(package_name) + " " + version + R"(

Tarvex Desktop opens the Tarvex dashboard in a window and lets it run the Tarvex command-line
tool and your login shell on this machine, through a command server on loopback (127.0.0.1
and ::1) that only this launch's dashboard page can use.

Usage: tarvex-desktop [--version | --help]

Options:
  --version   print the version and exit
  -h, --help  print this help and exit
Other arguments are ignored; GTK's own options (such as --display) apply.

Dashboard: )" + config.dashboard_url +
                       R"(

Environment:
  SHELL     the login shell that terminal sessions run
  HOME      the terminals' working directory
  PATH      where runs look for the tarvex tool when /usr/local/bin/tarvex is missing
            (runs get /usr/local/bin in front of it); the dashboard's checks of whether
            the tool is installed and of its version look only at /usr/local/bin/tarvex
  TMPDIR    where each run's tarvex.jsonc is kept until the run ends
  DISPLAY, WAYLAND_DISPLAY, GDK_BACKEND  the display, as for every GTK program

Files:
  No settings of its own. The dashboard's cookies and local storage are kept in
    $XDG_DATA_HOME/)" + config.bundle_id +
                       R"(  (by default under ~/.local/share)
    $XDG_CACHE_HOME/)" +
                       config.bundle_id + R"( (by default under ~/.cache)
  The page's CLI installer puts the tool in /usr/local/lib/tarvex, linked from
  /usr/local/bin/tarvex.
)";
    return text;
}

} // namespace

std::optional<int> answer_command_line(const Config& config, int argc, char** argv) {
    // Starts after the program's name. Only exact matches count, so "--version=1" is passed over.
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Nothing after "--" is read as an option: "-- --help" starts the program.
        if (arg == "--")
            break;
        std::string text;
        if (arg == "--version")
            text = std::string(package_name) + " " + version + "\n";
        else if (arg == "--help" || arg == "-h")
            text = usage(config);
        else
            continue;
        std::fputs(text.c_str(), stdout);
        // Output may still be buffered, so it is flushed here, where a failed write can still turn
        // the status into 1.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    return std::nullopt;
}

} // namespace tarvex::app
