#pragma once

#include <memory>
#include <string>

namespace tarvex::test {

// The part of a window manager that keeps window states, on an X server of the test's:
// it maps and configures windows as asked and answers the freedesktop _NET_WM_STATE
// requests (add, remove, toggle) by updating the window's _NET_WM_STATE property, as a
// real manager does, without frames, reparenting or focus handling.
class WmStandIn {
  public:
    explicit WmStandIn(const std::string& display);
    ~WmStandIn();
    WmStandIn(const WmStandIn&) = delete;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

} // namespace tarvex::test
