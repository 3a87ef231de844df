#pragma once

namespace tarvex::platform {

// Raises this process's soft limit on open descriptors to its hard limit. Every connection,
// terminal and child costs descriptors, and the usual soft limit of 1,024 is soon spent by
// a few hundred runs, or by any local process holding connections open.
void raise_descriptor_limit();

} // namespace tarvex::platform
