// The C++ side of the proxy rules' differential test: reads the cases the Go reference reads and
// prints its answers in the same form (see fuzz/proxy_reference/main.go).
#include "proxy/platform/client/proxy_rules.hpp"

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Each pair of digits becomes one byte, so an odd length gives nullopt. Empty text gives an empty
// string rather than nullopt, which keeps an unset value a valid case.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    // from_chars stops at the first non-digit without reporting an error: "4g" yields 4 with `end`
    // one short, and only the position check refuses it.
    if (error != std::errc{} || end != hex.data() + i + 2) return std::nullopt;
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

// Writes space, control bytes, bytes from 0x7f up and the backslash as \xNN, so an answer stays on
// one line and reads back unambiguously; a newline becomes \x0a.
std::string escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > ' ' && byte < 0x7f && c != '\\') {
      out.push_back(c);
    } else {
      char buffer[5];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", byte);
      out += buffer;
    }
  }
  return out;
}

// Keeps empty fields, so a case with an empty variable still has its four parts. The views point
// into `line` and must not outlive it.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> parts;
  for (std::size_t tab = line.find('\t'); tab != std::string_view::npos; tab = line.find('\t')) {
    parts.push_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
  parts.push_back(line);
  return parts;
}

std::string answer(std::string_view line) {
  const auto parts = fields(line);
  if (parts.size() != 4) return "error bad case line";
  const auto proxy = from_hex(parts[0]);
  const auto no_proxy = from_hex(parts[1]);
  const auto host = from_hex(parts[2]);
  std::uint16_t port = 0;
  // The 16-bit type makes 65536 an out-of-range error; the `end` check below refuses trailing
  // characters, as in "80x".
  const auto [end, error] = std::from_chars(parts[3].begin(), parts[3].end(), port);
  if (!proxy || !no_proxy || !host || error != std::errc{} || end != parts[3].end()) {
    return "error bad case line";
  }
  // An environment variable cannot hold a NUL byte, so such a case has no real counterpart. The
  // host is not held to this.
  if ((*proxy + *no_proxy).find('\0') != std::string::npos) return "skip";
  const proxy::platform::proxy_rules rules({*proxy, *no_proxy});
  const auto chosen = rules.proxy_for(*host, port);
  return chosen ? "proxy " + escape(*chosen) : "direct";
}

} // namespace

int main() {
  std::ios::sync_with_stdio(false);
  for (std::string line; std::getline(std::cin, line);)
    std::cout << answer(line) << '\n';
}
