// The C++ half of the URL differential test: reads "<mode> <hex>" lines and prints the verdicts
// of the service's URL, IP and target code in the format of fuzz/url_reference/main.go.
#include "proxy/platform/formats/ip.hpp"
#include "proxy/platform/formats/url.hpp"
#include "proxy/selection.hpp"

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <variant>

namespace {

namespace platform = proxy::platform;

// Bytes up to and including the space, DEL, non-ASCII bytes and the backslash come out as \x and
// two hex digits, so "a b" prints as 'a\x20b'. No input can therefore break a verdict across lines
// or forge an escape.
std::string show(std::string_view s) {
  std::string out = "'";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || c == '\\') {
      // Room for the four characters of one escape and the terminating null; an unsigned char
      // never needs more than two hex digits.
      char buffer[5];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
    } else {
      out += ch;
    }
  }
  return out + "'";
}

std::string flag(bool v) {
  return v ? "1" : "0";
}

// Takes two digits per byte, high one first: "2f" gives 2 * 16 + 15 = 47, a slash. An odd length
// or an upper-case digit gives nullopt, while empty text decodes to an empty input.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    for (const char c : hex.substr(i, 2)) {
      value *= 16;
      if (c >= '0' && c <= '9')
        value += static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        value += static_cast<unsigned>(c - 'a' + 10);
      else
        return std::nullopt;
    }
    out += static_cast<char>(value);
  }
  return out;
}

std::string parse_verdict(std::string_view s) {
  const auto u = platform::parse_url(s);
  if (!u) return "error";
  return "scheme=" + show(u->scheme) + " opaque=" + show(u->opaque) + " user=" + flag(u->has_user) +
         " host=" + show(u->host) + " path=" + show(u->path) + " raw_path=" + show(u->raw_path) +
         " query=" + show(u->raw_query) + " fragment=" + show(u->fragment) +
         " escaped=" + show(platform::escaped_path(*u));
}

std::string request_verdict(std::string_view s) {
  const auto u = platform::parse_request_uri(s);
  if (!u) return "error";
  return "host=" + show(u->host) + " path=" + show(u->path) + " query=" + show(u->raw_query) +
         " escaped=" + show(platform::escaped_path(*u));
}

std::string ip_verdict(std::string_view s) {
  const auto a = platform::parse_ip(s);
  if (!a) return "error";
  return "text=" + show(platform::to_string(*a)) + " zone=" + show(a->zone) + " v4=" + flag(a->v4) +
         " private=" + flag(platform::is_private(*a));
}

// Builds the target once per endpoint. A refusal for either one becomes the whole verdict,
// dropping whatever was gathered for the other.
std::string target_verdict(std::string_view s) {
  proxy::deployment d;
  d.APIURL = std::string{s};
  std::string out;
  for (const std::string_view endpoint : {"translate", "v1/chat/completions"}) {
    const auto result = proxy::build_target(d, endpoint);
    if (const auto* refused = std::get_if<proxy::refusal>(&result)) {
      if (*refused == proxy::refusals::api_url_invalid) return "invalid";
      if (*refused == proxy::refusals::api_url_not_lan) return "not_lan";
      return "unexpected refusal";
    }
    const auto& target = std::get<proxy::upstream_target>(result);
    // Empty only on the first pass, so the scheme flag and host_header are printed once, from the
    // first endpoint's target; each pass then adds its own URL.
    if (out.empty())
      out = "ok https=" + flag(target.https) + " host_header=" + show(target.host_header);
    out += " " + std::string{endpoint} + "=" + show(proxy::target_url(target));
  }
  return out;
}

} // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    // Without a space the whole line is the mode and the input is empty, which is how a parser is
    // given the empty string.
    const std::size_t space = line.find(' ');
    const std::string mode = line.substr(0, space);
    const auto input = from_hex(space == std::string::npos ? "" : line.substr(space + 1));
    // A bad line still prints one line, as every other branch does, so the nth verdict belongs to
    // the nth input line.
    if (!input) {
      std::cout << "bad input line\n";
      continue;
    }
    if (mode == "parse")
      std::cout << parse_verdict(*input) << '\n';
    else if (mode == "request")
      std::cout << request_verdict(*input) << '\n';
    else if (mode == "ip")
      std::cout << ip_verdict(*input) << '\n';
    else if (mode == "target")
      std::cout << target_verdict(*input) << '\n';
    else
      std::cout << "bad mode\n";
  }
}
