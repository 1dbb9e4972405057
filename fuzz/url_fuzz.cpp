// libFuzzer target for the upstream target check: whatever apiUrl a deployment list holds, an
// accepted target must name a private IP address and nothing else. The invariant is checked
// without the code under test: the target URL is read back with plain string handling and
// inet_pton, and the private ranges are tested with plain masks.
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. fuzz/url_fuzz.cpp \
//     proxy/platform/formats/url.cpp proxy/platform/formats/ip.cpp proxy/selection.cpp -o url_fuzz
//   ./url_fuzz -dict=... corpus-url/ fuzz/corpus/url/
#include "proxy/platform/formats/ip.hpp"
#include "proxy/platform/formats/url.hpp"
#include "proxy/selection.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace {

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %s\n  input: ", what);
  for (const char c : input)
    std::fprintf(stderr, "\\x%02x", static_cast<unsigned char>(c));
  std::fprintf(stderr, "\n  detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

using address16 = std::array<std::uint8_t, 16>;

bool is_private_by_mask(const address16& a) {
  static constexpr std::uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.data(), mapped_prefix, 12) == 0) {
    const std::uint32_t v4 = static_cast<std::uint32_t>(a[12]) << 24 |
                             static_cast<std::uint32_t>(a[13]) << 16 |
                             static_cast<std::uint32_t>(a[14]) << 8 | a[15];
    return (v4 & 0xff000000u) == 0x0a000000u || (v4 & 0xfff00000u) == 0xac100000u ||
           (v4 & 0xffff0000u) == 0xc0a80000u;
  }
  return (a[0] & 0xfe) == 0xfc;
}

// inet_pton into the 16-byte form, IPv4 as ::ffff:a.b.c.d.
std::optional<address16> pton(std::string_view text, bool v6) {
  const std::string copy{text};
  address16 out{};
  if (v6) {
    if (inet_pton(AF_INET6, copy.c_str(), out.data()) != 1) return std::nullopt;
    return out;
  }
  out[10] = out[11] = 0xff;
  if (inet_pton(AF_INET, copy.c_str(), out.data() + 12) != 1) return std::nullopt;
  return out;
}

bool all_digits(std::string_view s) {
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct authority_view {
  address16 address{};
  std::optional<std::string> port; // engaged when a ":" followed the host
};

// Reads "host[:port]" as an HTTP client would: bracketed IPv6 (zone dropped) or dotted IPv4;
// `allow_bare_v6` for the Host header, which keeps an unbracketed IPv6 address as written.
std::optional<authority_view> read_authority(std::string_view text, bool allow_bare_v6) {
  authority_view view;
  std::string_view host = text;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || !all_digits(rest.substr(1))) return std::nullopt;
      view.port = std::string{rest.substr(1)};
    }
    host = host.substr(0, host.find('%'));
    const auto a = pton(host, true);
    if (!a) return std::nullopt;
    view.address = *a;
    return view;
  }
  if (const std::size_t colon = text.rfind(':');
      colon != std::string_view::npos && all_digits(text.substr(colon + 1))) {
    host = text.substr(0, colon);
    view.port = std::string{text.substr(colon + 1)};
  }
  auto a = pton(host, false);
  if (!a && allow_bare_v6) a = pton(host, true);
  if (!a) return std::nullopt;
  view.address = *a;
  return view;
}

void check_accepted(std::string_view input, std::string_view endpoint,
                    const proxy::upstream_target& t) {
  // The apiUrl itself: http(s) with an authority that holds no "@".
  std::string lowered{input.substr(0, 8)};
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const bool input_https = lowered.starts_with("https://");
  if (!input_https && !lowered.starts_with("http://")) fail("scheme of the apiUrl", input);
  const std::string_view after_scheme = input.substr(input_https ? 8 : 7);
  const std::string_view input_authority =
      after_scheme.substr(0, after_scheme.find_first_of("/?#"));
  if (input_authority.find('@') != std::string_view::npos) fail("user information", input);

  // The target as one URL: scheme "://" host [":" port] path, printable ASCII only.
  const std::string url = proxy::target_url(t);
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '\\' || c == '?' || c == '#')
      fail("byte in target URL", input, url);
  }
  const std::string_view scheme = t.https ? "https://" : "http://";
  if (t.https != input_https || !std::string_view{url}.starts_with(scheme))
    fail("scheme of target URL", input, url);
  const std::string_view rest = std::string_view{url}.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) fail("target URL without path", input, url);
  const std::string_view authority = rest.substr(0, slash);
  if (authority.find('@') != std::string_view::npos)
    fail("user information in target URL", input, url);
  const auto url_host = read_authority(authority, false);
  if (!url_host) fail("target URL host is no IP literal", input, url);
  if (!is_private_by_mask(url_host->address)) fail("address not private", input, url);
  if (url_host->port && url_host->port->empty()) fail("empty port in target URL", input);

  // The path names the endpoint once decoded.
  std::string path;
  const std::string_view raw_path = rest.substr(slash);
  for (std::size_t i = 0; i < raw_path.size(); ++i) {
    if (raw_path[i] == '%') {
      const int hi = i + 2 < raw_path.size() ? hex_digit(raw_path[i + 1]) : -1;
      const int lo = i + 2 < raw_path.size() ? hex_digit(raw_path[i + 2]) : -1;
      if (hi < 0 || lo < 0) fail("bad escape in target URL path", input, url);
      path += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      path += raw_path[i];
    }
  }
  if (!std::string_view{path}.ends_with("/" + std::string{endpoint}))
    fail("path does not end with the endpoint", input, url);

  // host_header: the same address, the same port (an empty one only here).
  for (const char c : t.host_header) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '%') fail("byte in host_header", input, t.host_header);
  }
  const auto header_host = read_authority(t.host_header, true);
  if (!header_host) fail("host_header is no IP literal", input, t.host_header);
  if (header_host->address != url_host->address)
    fail("host_header names another address", input, t.host_header);
  const bool same_port = header_host->port && !header_host->port->empty()
                             ? url_host->port == header_host->port
                             : !url_host->port;
  if (!same_port) fail("host_header names another port", input, t.host_header);
}

// The parsers' own consistency: an escaped path reads back as the path, and an address the
// parser takes is one inet_pton takes too, as the same bytes.
void check_parsers(std::string_view input) {
  if (const auto u = proxy::platform::parse_url(input)) {
    const std::string escaped = proxy::platform::escaped_path(*u);
    std::string decoded;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
      if (escaped[i] == '%' && i + 2 < escaped.size() && hex_digit(escaped[i + 1]) >= 0 &&
          hex_digit(escaped[i + 2]) >= 0) {
        decoded += static_cast<char>(hex_digit(escaped[i + 1]) * 16 + hex_digit(escaped[i + 2]));
        i += 2;
      } else {
        decoded += escaped[i];
      }
    }
    if (decoded != u->path) fail("escaped path does not decode to the path", input, escaped);
  }
  (void)proxy::platform::parse_request_uri(input);

  if (const auto a = proxy::platform::parse_ip(input); a && a->zone.empty()) {
    const auto theirs = pton(input, !a->v4);
    if (!theirs || *theirs != a->bytes) fail("address differs from inet_pton", input);
    const auto again = proxy::platform::parse_ip(proxy::platform::to_string(*a));
    if (!again || again->bytes != a->bytes) fail("canonical text does not read back", input);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  proxy::deployment d;
  d.APIURL = input;
  for (const std::string_view endpoint : {"translate", "v1/chat/completions"}) {
    const auto result = proxy::build_target(d, endpoint);
    if (const auto* t = std::get_if<proxy::upstream_target>(&result))
      check_accepted(input, endpoint, *t);
  }
  check_parsers(input);
  return 0;
}
