#pragma once

#include <string>

namespace tarvex::platform {

// A random version-4 UUID as 36 lower-case hyphenated characters.
std::string uuid_v4();

} // namespace tarvex::platform
