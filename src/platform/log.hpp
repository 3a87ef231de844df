#pragma once

#include <string>
#include <string_view>

namespace tarvex::platform {

// One line (a line feed is added) to stdout or stderr, flushed at once so that lines
// from concurrent tasks never interleave and a reader sees them as they happen.
void out_line(std::string_view line);
void err_line(std::string_view line);

// Printable form of untrusted text for a log line: control bytes, quotes and
// backslashes are escaped so one line stays one line.
std::string escape_for_log(std::string_view text);

} // namespace tarvex::platform
