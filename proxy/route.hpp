// The one route the service serves, and its captures.
#pragma once

#include <optional>
#include <string_view>

namespace proxy {

/// The captures of `inferencePath`: views into the matched path.
struct route_match {
  std::string_view path;
  std::string_view model;
  std::string_view deployment_id;
  std::string_view endpoint; // "translate" or "v1/chat/completions"
};

/// Matches the percent-decoded request path against `inferencePath`.
[[nodiscard]] std::optional<route_match> match_inference_path(std::string_view path);

/// Compiles the route pattern; called once at start-up so no request pays for it.
void compile_routes();

} // namespace proxy
