#pragma once

#include <functional>

namespace tarvex::platform {

// Work that must be done however the process ends: a deliberate end calls run_exit_hooks()
// before it exits; SIGTERM, SIGINT and SIGHUP run them too once watch_termination_signals()
// has been called, and the signal is then raised again with its default action, so the
// process ends as it would have without them.
void add_exit_hook(std::function<void()> hook);

// Runs every hook once; a second call (or a signal during the first) waits for the first.
void run_exit_hooks();

// Catches the three signals (those this process ignores stay ignored). Call once, early.
void watch_termination_signals();

} // namespace tarvex::platform
