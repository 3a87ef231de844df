// The project's version as the build gives it.

#include "platform/version.hpp"

namespace tarvex::platform {

const char project_version[] = TARVEX_VERSION;

} // namespace tarvex::platform
