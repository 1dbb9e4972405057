// The one route the service serves, and its captures.
#include "proxy/route.hpp"

#include "proxy/platform/formats/regex.hpp"

#include <array>

namespace proxy {
namespace {

const platform::pattern& inferencePath() {
  // Built on the first call and then shared; compile_routes() exists to make that first call
  // early.
  static const platform::pattern compiled(
      "^/translation-api/inference/([a-z0-9-]+)/([A-Za-z0-9_-]+)/(translate|v1/chat/completions)$");
  return compiled;
}

} // namespace

void compile_routes() {
  (void)inferencePath();
}

std::optional<route_match> match_inference_path(std::string_view path) {
  // Slot 0 takes the whole match and slots 1 to 3 the captures, so another group needs a larger
  // array.
  std::array<std::string_view, 4> groups;
  if (!inferencePath().match(path, groups)) return std::nullopt;
  return route_match{groups[0], groups[1], groups[2], groups[3]};
}

} // namespace proxy
