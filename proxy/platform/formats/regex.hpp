// Compiled patterns with linear-time matching, so outside input can never make a match slow.
#pragma once

#include <array>
#include <memory>
#include <string_view>

namespace re2 {
class RE2;
}

namespace proxy::platform {

/// A pattern compiled once and shared read-only by every request; matching is thread-safe.
class pattern {
public:
  /// Aborts when the pattern does not compile: patterns are constants of the program.
  explicit pattern(std::string_view expression);
  ~pattern();
  pattern(const pattern&) = delete;
  pattern& operator=(const pattern&) = delete;

  /// Whether the text matches; the pattern supplies its own anchors.
  [[nodiscard]] bool matches(std::string_view text) const;

  /// Matches and fills `groups` with the whole match followed by the first N-1 captures.
  template <std::size_t N>
  [[nodiscard]] bool match(std::string_view text, std::array<std::string_view, N>& groups) const {
    return match_into(text, groups.data(), N);
  }

private:
  bool match_into(std::string_view text, std::string_view* groups, std::size_t count) const;
  std::unique_ptr<re2::RE2> re_;
};

} // namespace proxy::platform
