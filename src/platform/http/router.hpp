#pragma once

#include "platform/http/message.hpp"

#include <string>
#include <vector>

namespace tarvex::platform::http {

// Method + path patterns whose "{name}" segments match one whole non-empty segment.
// An unknown path gets 404, a known path with another method 405, both with empty bodies.
class Router {
  public:
    Router& route(std::string method, std::string_view pattern, Handler handler);
    // Wraps every route and the fallbacks; the first layer added is the outermost.
    Router& layer(Layer layer);
    Handler build() &&;

  private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        Handler handler;
    };
    std::vector<Route> routes_;
    std::vector<Layer> layers_;
};

std::vector<std::string_view> split_path(std::string_view path);
std::string percent_decode(std::string_view text);

} // namespace tarvex::platform::http
