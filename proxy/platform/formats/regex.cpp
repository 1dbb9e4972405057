// Compiled patterns with linear-time matching, so outside input can never make a match slow.
#include "proxy/platform/formats/regex.hpp"

#include <cstdio>
#include <cstdlib>
#include <re2/re2.h>
#include <vector>

namespace proxy::platform {

pattern::pattern(std::string_view expression)
    : re_(std::make_unique<re2::RE2>(re2::StringPiece(expression.data(), expression.size()))) {
  // RE2 reports a bad expression through ok() instead of throwing, so it has to be asked here.
  if (!re_->ok()) {
    std::fprintf(stderr, "bad pattern %s: %s\n", re_->pattern().c_str(), re_->error().c_str());
    std::abort();
  }
}

// Defined here because deleting the RE2 needs its full type, which the header only
// forward-declares.
pattern::~pattern() = default;

bool pattern::matches(std::string_view text) const {
  // Asking for no groups spares RE2 the work of locating the match.
  return re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                    re2::RE2::UNANCHORED, nullptr, 0);
}

bool pattern::match_into(std::string_view text, std::string_view* groups, std::size_t count) const {
  std::array<re2::StringPiece, 8> pieces;
  // The count includes the whole match, so eight pieces leave room for seven captures.
  if (count > pieces.size()) std::abort();
  const bool found = re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                                re2::RE2::UNANCHORED, pieces.data(), static_cast<int>(count));
  if (!found) return false;
  // The views point into the caller's text and must not outlive it; on a failed match the groups
  // keep their old values.
  for (std::size_t i = 0; i < count; ++i)
    groups[i] = std::string_view(pieces[i].data(), pieces[i].size());
  return true;
}

} // namespace proxy::platform
