// The service's one setting, the box domain, and what is built from it.
#include "proxy/config.hpp"

#include "proxy/platform/formats/regex.hpp"

namespace proxy {
namespace {

// Escapes whatever is not a lower-case letter, digit or hyphen, so that a dot matches only a dot:
// a parent domain of "a.b" gives ^[a-z0-9-]+\.a\.b$.
std::string box_domain_expression() {
  std::string expression = "^[a-z0-9-]+\\.";
  for (const char c : parent_domain) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!plain) expression += '\\';
    expression += c;
  }
  return expression + "$";
}

const platform::pattern& box_domain_pattern() {
  // Compiled on the first call and kept; the expression depends only on a compile-time constant.
  static const platform::pattern compiled(box_domain_expression());
  return compiled;
}

} // namespace

bool is_valid_box_domain(std::string_view box) {
  return box_domain_pattern().matches(box);
}

std::string metadata_url_for(std::string_view box, std::string_view model) {
  std::string url;
  url.reserve(8 + model.size() + 1 + box.size() + 19);
  url.append("https://").append(model).append(".").append(box).append("/api/v1/deployments");
  return url;
}

} // namespace proxy
