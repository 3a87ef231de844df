#pragma once

#include <functional>
#include <memory>

namespace tarvex::shell {

// The thread-safe door into the running application. Copies share one application.
class AppHandle {
  public:
    // A handle on the process's own main loop: exit ends the process with the code.
    AppHandle();
    // A handle whose exit runs the given function instead (embedding, tests).
    explicit AppHandle(std::function<void(int)> on_exit);

    // Ends the application with this exit code. From any thread; does not return when
    // called on the main-loop thread.
    void exit(int code) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// Flushes the standard streams and ends the process now, without static destructors
// (runtime threads may still be running).
[[noreturn]] void end_process(int code);

} // namespace tarvex::shell
