// libFuzzer target for the proxy rules: checks properties that hold for every environment and
// host, independent of how the Go reference answers (fuzz/proxy_rules_diff.py compares with that).
//
// Input: two bytes of port (big-endian), then HTTPS_PROXY, NUL, NO_PROXY, NUL, host.
//
//   clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I. \
//     fuzz/proxy_rules_fuzz.cpp proxy/platform/client/proxy_rules.cpp -o proxy_rules_fuzz
#include "proxy/platform/client/proxy_rules.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using proxy::platform::proxy_rules;

struct fuzz_case {
  std::string https_proxy;
  std::string no_proxy;
  std::string host;
  std::uint16_t port = 0;
};

// Splits the input without refusing any of it: a missing separator leaves the later fields empty.
// The bytes 01 BB 'a' 00 'b' give port 443, proxy "a", exclusions "b" and an empty host.
fuzz_case read_case(const std::uint8_t* data, std::size_t size) {
  fuzz_case c;
  if (size >= 2) c.port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // A single byte is too short for a port; it is dropped here and the port stays 0.
  rest.remove_prefix(std::min<std::size_t>(2, size));
  const std::size_t first = rest.find('\0');
  c.https_proxy = rest.substr(0, first);
  if (first == std::string_view::npos) return c;
  rest.remove_prefix(first + 1);
  const std::size_t second = rest.find('\0');
  c.no_proxy = rest.substr(0, second);
  // The host takes everything after the second NUL, further NULs included, so hosts with embedded
  // NULs are tried as well.
  if (second != std::string_view::npos) c.host = rest.substr(second + 1);
  return c;
}

std::string printable(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x20 && byte < 0x7f && ch != '\\') {
      out.push_back(ch);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    }
  }
  return out;
}

// Reports the case and aborts, which libFuzzer records as a crash with its input. Escaping turns
// an embedded NUL into \x00, so "%s" does not cut the text short there.
void fail(const char* property, const fuzz_case& c, const std::optional<std::string>& result) {
  std::fprintf(stderr,
               "property broken: %s\nHTTPS_PROXY=[%s] NO_PROXY=[%s] host=[%s] port=%u -> %s\n",
               property, printable(c.https_proxy).c_str(), printable(c.no_proxy).c_str(),
               printable(c.host).c_str(), c.port, result ? printable(*result).c_str() : "direct");
  std::abort();
}

// Changes only the ASCII letters, whatever the locale; bytes from 0x80 up pass through, so UTF-8
// text is not damaged.
std::string ascii_case(std::string_view text, bool upper) {
  std::string out(text);
  for (char& ch : out) {
    if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (!upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// Loopback by the C library's own parser, which accepts a subset of what the rules accept.
bool libc_loopback(const std::string& host) {
  if (host.find('\0') != std::string::npos) return false; // the C parser would stop early
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  static constexpr std::uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6.s6_addr, loopback, 16) == 0 ||
         (std::memcmp(v6.s6_addr, mapped, 12) == 0 && v6.s6_addr[12] == 127);
}

// Looks for an entry that is exactly "*" once the blanks around it are cut: "a, * ,b" has one,
// "*.com" does not. Empty and all-blank entries are passed over.
bool lists_star(std::string_view no_proxy) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  while (true) {
    const std::size_t comma = no_proxy.find(',');
    std::string_view entry = no_proxy.substr(0, comma);
    const std::size_t first = entry.find_first_not_of(blanks);
    if (first != std::string_view::npos) {
      entry = entry.substr(first, entry.find_last_not_of(blanks) - first + 1);
      if (entry == "*") return true;
    }
    if (comma == std::string_view::npos) return false;
    no_proxy.remove_prefix(comma + 1);
  }
}

bool is_unreserved(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '-' || ch == '.' || ch == '_' || ch == '~';
}

bool is_hex(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// Percent-encoded text up to `end`; returns the position after it or npos.
std::size_t encoded_run(std::string_view text, std::size_t at, char end) {
  // Stops at the first raw `end`; an escaped one is consumed as a triple. In "a%3Ab:" with end ':'
  // the result is 5, the position of the raw colon.
  while (at < text.size() && text[at] != end) {
    if (is_unreserved(text[at])) {
      ++at;
    } else if (text[at] == '%' && at + 2 < text.size() && is_hex(text[at + 1]) &&
               is_hex(text[at + 2])) {
      at += 3;
    } else {
      return std::string_view::npos;
    }
  }
  // Running out of text before the delimiter is a failure, while an empty run is accepted and
  // returns `at` unchanged.
  return at < text.size() ? at : std::string_view::npos;
}

// scheme://[user:pass@]host:port with a scheme the client speaks, every part present and the port
// in canonical decimal.
bool well_formed_proxy(std::string_view url) {
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, separator);
  if (scheme != "http" && scheme != "https" && scheme != "socks5h") return false;
  std::string_view rest = url.substr(separator + 3);
  // Starts from the last '@', then requires the password run to end exactly there. A raw '@'
  // earlier in the credentials ends the run too soon, so the URL is refused.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::size_t colon = encoded_run(rest, 0, ':');
    if (colon == std::string_view::npos || encoded_run(rest, colon + 1, '@') != at) return false;
    rest.remove_prefix(at + 1);
  }
  // The port follows the last colon, which leaves the colons inside a bracketed address alone:
  // "[::1]:8080" splits into "[::1]" and "8080".
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view host = rest.substr(0, colon);
  const std::string_view port = rest.substr(colon + 1);
  const bool bracketed = host.front() == '[' && host.back() == ']';
  // Without brackets a colon in the host would blur where the port begins, as in "::1:80".
  if (!bracketed && host.find_first_of(":/@") != std::string_view::npos) return false;
  // A lone "0" passes, but "080" does not, since canonical decimal has no leading zero.
  if (port.empty() || (port.size() > 1 && port[0] == '0')) return false;
  return std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz_case c = read_case(data, size);
  const proxy_rules rules({c.https_proxy, c.no_proxy});
  const auto result = rules.proxy_for(c.host, c.port);

  // Checked in one direction only: a host the C library does not take for loopback proves nothing,
  // because the rules accept more spellings.
  if (result && (c.host == "localhost" || libc_loopback(c.host))) {
    fail("localhost and loopback are never proxied", c, result);
  }
  if (result && lists_star(c.no_proxy)) fail("\"*\" excludes every host", c, result);
  if (result && !well_formed_proxy(*result)) fail("the proxy reads back as a URL", c, result);

  // Exclusions only ever remove the proxy; they never pick another one.
  const auto without_exclusions = proxy_rules({c.https_proxy, ""}).proxy_for(c.host, c.port);
  // A direct answer passes whatever the proxy setting; a proxied one must equal what the same
  // setting gives with no exclusions.
  if (result && result != without_exclusions) fail("NO_PROXY only removes the proxy", c, result);
  // The fixed name is neither localhost nor an address, so with no exclusions it must get the same
  // proxy as any host that gets one.
  if (without_exclusions &&
      proxy_rules({c.https_proxy, ""}).proxy_for("example.invalid", 443) != without_exclusions) {
    fail("the proxy does not depend on the host", c, without_exclusions);
  }

  // Names and entries compare without regard to ASCII case; only "localhost" itself is exact.
  if (ascii_case(c.host, false) != "localhost") {
    const auto upper = rules.proxy_for(ascii_case(c.host, true), c.port);
    const auto lower = rules.proxy_for(ascii_case(c.host, false), c.port);
    if (upper != lower) fail("host case does not matter", c, result);
  }
  // Only the exclusions change case here; the proxy URL stays as given because its credentials are
  // case-sensitive.
  const proxy_rules upper_entries({c.https_proxy, ascii_case(c.no_proxy, true)});
  if (upper_entries.proxy_for(c.host, c.port) != result)
    fail("entry case does not matter", c, result);
  return 0;
}
