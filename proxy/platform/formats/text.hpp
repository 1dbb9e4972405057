// Small rules on bytes that several readers share: digits, hex digits, splitting at a byte.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace proxy::platform {

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

/// The value of a hex digit of either case; -1 for any other byte.
constexpr int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_hex(char c) {
  return hex_value(c) >= 0;
}

/// Whether every byte is a decimal digit (true for the empty text).
constexpr bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_digit);
}

/// The parts between each `separator`: one more than there are separators, empty ones kept.
inline std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

/// A system's error message as Go's errors word it: the first letter in lower case ("Connection
/// reset by peer" becomes "connection reset by peer").
inline std::string lowercase_first(std::string text) {
  if (!text.empty() && text.front() >= 'A' && text.front() <= 'Z')
    text.front() = static_cast<char>(text.front() - 'A' + 'a');
  return text;
}

} // namespace proxy::platform
