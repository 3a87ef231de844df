#pragma once

#include "shell/url_pattern.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tarvex::shell {

struct Shell;

// Local pages are served at "app://localhost/{path}".
inline constexpr const char* local_scheme = "app";

std::string local_url(std::string_view path);
bool is_local_page(const UrlParts& url);

// Serves the context's assets under the local scheme, as a secure context. GTK thread,
// before the first web view.
void register_local_pages(Shell& shell);

std::optional<std::string> brotli_decompress(std::string_view compressed);

} // namespace tarvex::shell
