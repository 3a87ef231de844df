#pragma once

#include "platform/result.hpp"
#include "platform/url.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::shell {

using platform::bare_host;
using platform::parse_url;
using platform::UrlParts;

// An address pattern after the URL Pattern standard, limited to what origins need: each
// part is literal text in which "*" stands for any run of characters. Written as an
// address; parts it leaves out match anything, except the port, which then means the
// scheme's default. An empty path or "/" matches every path.
class UrlPattern {
  public:
    static platform::Result<UrlPattern> parse(std::string_view pattern);
    bool matches(std::string_view url) const;
    bool matches(const UrlParts& url) const;
    const std::string& text() const { return text_; }

  private:
    std::string text_;
    // scheme, username, password, host, port, path, query, fragment
    std::array<std::string, 8> parts_;
};

// Whether text matches a pattern in which "*" stands for any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

} // namespace tarvex::shell
