#pragma once

#include "support/process.hpp"

#include <memory>
#include <string>

namespace tarvex::test {

// A private X server (Xvfb) for one application, so tests never share focus or windows and
// never need the caller's display. It ends with its last client, or with this object.
class XServer {
  public:
    XServer();
    const std::string& display() const { return display_; }

  private:
    std::unique_ptr<Process> process_;
    std::string display_;
};

} // namespace tarvex::test
