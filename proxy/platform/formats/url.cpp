// URL references and request targets: splitting, validation and percent-decoding with exactly
// Go's net/url rules, and host:port as Go's net package splits and joins it.
#include "proxy/platform/formats/url.hpp"
#include "proxy/platform/formats/text.hpp"

#include "proxy/platform/formats/headers.hpp"
#include "proxy/platform/formats/ip.hpp"

#include <algorithm>

namespace proxy::platform {

namespace {

// Where a percent-escape or a literal byte stands decides what it may be.
enum class component { path, fragment, user_info, host, zone };

bool is_alpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_alnum(unsigned char c) {
  return is_alpha(c) || is_digit(static_cast<char>(c));
}
bool is_one_of(unsigned char c, std::string_view set) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// ASCII that a host may hold as it stands: the sub-delimiters, ":" and brackets for the port and
// IPv6, and the few characters left that cannot be escaped instead.
bool is_host_ascii(unsigned char c) {
  return c < 0x80 && (is_alnum(c) || is_one_of(c, "!$&'()*+,;=:[]<>\"-_.~"));
}

bool is_user_info_byte(unsigned char c) {
  return is_alnum(c) || is_one_of(c, "-._:~!$&'()*+,;=%@");
}

// Bytes a path keeps as they are when it is written out; everything else is escaped.
bool is_path_unreserved(unsigned char c) {
  return is_alnum(c) || is_one_of(c, "-_.~$&+,/:;=@");
}

// Whether a percent-escape for `byte` may stand in `where`. Host names are ASCII and may only
// escape what ASCII cannot say; zones are the reverse.
bool escape_allowed(unsigned char byte, component where) {
  switch (where) {
  case component::host:
    return byte >= 0x80 || byte == '%';
  case component::zone:
    return byte == '%' || byte == ' ' || is_host_ascii(byte);
  default:
    return true;
  }
}

bool literal_allowed(unsigned char c, component where) {
  if (where != component::host && where != component::zone) return true;
  return c >= 0x80 || is_host_ascii(c);
}

std::optional<std::string> percent_decode(std::string_view text, component where) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '%') {
      if (!literal_allowed(c, where)) return std::nullopt;
      out += static_cast<char>(c);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(static_cast<unsigned char>(text[i + 1]));
    const int low = hex_value(static_cast<unsigned char>(text[i + 2]));
    if (high < 0 || low < 0) return std::nullopt;
    const auto byte = static_cast<unsigned char>(high * 16 + low);
    if (!escape_allowed(byte, where)) return std::nullopt;
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

} // namespace

std::optional<std::string> unescape_user_info(std::string_view text) {
  return percent_decode(text, component::user_info);
}

namespace {

std::string escape_path(std::string_view path) {
  return percent_escape(path, is_path_unreserved);
}

// A hand-written path encoding is kept only if every byte is one a path may carry as written.
bool is_valid_path_encoding(std::string_view raw) {
  return std::all_of(raw.begin(), raw.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return is_path_unreserved(c) || is_one_of(c, "!'()*[]%");
  });
}

// "scheme:" at the start, if the text has one. A text starting with ":" is malformed; a text
// whose first ":" follows a byte that cannot be in a scheme simply has none.
struct scheme_split {
  bool malformed = false;
  std::string_view scheme;
  std::string_view rest;
};

scheme_split split_scheme(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_alpha(c)) continue;
    if (is_digit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return {true, {}, {}};
      return {false, text.substr(0, i), text.substr(i + 1)};
    }
    break;
  }
  return {false, {}, text};
}

// The port part: empty, or ":" followed by digits only (possibly none).
bool is_optional_port(std::string_view text) {
  if (text.empty()) return true;
  return text.front() == ':' && std::all_of(text.begin() + 1, text.end(), [](char c) {
           return is_digit(static_cast<unsigned char>(c));
         });
}

bool is_ipv6_literal(std::string_view text) {
  const auto address = parse_ip(text);
  return address && !address->v4 && address->zone.empty();
}

// "[" address ["%25" zone] "]" [":" port]: for ipv6_only the address must really be IPv6, not a
// name or an IPv4 address in disguise, and a zone that is announced must name something.
std::optional<std::string> parse_bracketed_host(std::string_view text, url_brackets brackets) {
  const std::size_t close = text.rfind(']');
  if (close == std::string_view::npos) return std::nullopt;
  if (!is_optional_port(text.substr(close + 1))) return std::nullopt;

  const std::size_t zone = text.substr(0, close).find("%25");
  const std::size_t address_end = zone == std::string_view::npos ? close : zone;
  const auto address = percent_decode(text.substr(0, address_end), component::host);
  const auto zone_text =
      percent_decode(text.substr(address_end, close - address_end),
                     zone == std::string_view::npos ? component::host : component::zone);
  const auto tail = percent_decode(text.substr(close), component::host);
  if (!address || !zone_text || !tail) return std::nullopt;
  if (brackets == url_brackets::ipv6_only) {
    if (zone != std::string_view::npos && *zone_text == "%") return std::nullopt;
    if (!is_ipv6_literal(std::string_view{*address}.substr(1))) return std::nullopt;
  }
  return *address + *zone_text + *tail;
}

std::optional<std::string> parse_host(std::string_view text, url_brackets brackets) {
  if (brackets == url_brackets::ipv6_only && text.find('[', 1) != std::string_view::npos)
    return std::nullopt;
  if (text.starts_with('[')) return parse_bracketed_host(text, brackets);
  if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    if (!is_optional_port(text.substr(colon))) return std::nullopt;
  }
  return percent_decode(text, component::host);
}

bool parse_authority(std::string_view authority, url_brackets brackets, url& u) {
  const std::size_t at = authority.rfind('@');
  const std::string_view host_text =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  auto host = parse_host(host_text, brackets);
  if (!host) return false;
  u.host = std::move(*host);
  if (at == std::string_view::npos) return true;

  const std::string_view user_info = authority.substr(0, at);
  const bool valid = std::all_of(user_info.begin(), user_info.end(), [](char c) {
    return is_user_info_byte(static_cast<unsigned char>(c));
  });
  if (!valid || !percent_decode(user_info, component::user_info)) return false;
  u.has_user = true;
  u.user_info = std::string{user_info};
  return true;
}

bool set_path(std::string_view raw, url& u) {
  auto path = percent_decode(raw, component::path);
  if (!path) return false;
  u.path = std::move(*path);
  if (escape_path(u.path) != raw) u.raw_path = std::string{raw};
  return true;
}

// Everything but the fragment. A request target differs from a reference in three ways: it may
// not be empty, it must be absolute or start with "/", and "//" without a scheme is a path.
std::optional<url> parse_without_fragment(std::string_view text, bool request_target,
                                          url_brackets brackets) {
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return is_control(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  if (request_target && text.empty()) return std::nullopt;
  url u;
  if (text == "*") {
    u.path = "*";
    return u;
  }

  const scheme_split split = split_scheme(text);
  if (split.malformed) return std::nullopt;
  u.scheme = ascii_lower(split.scheme);
  std::string_view rest = split.rest;
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    u.raw_query = std::string{rest.substr(question + 1)};
    rest = rest.substr(0, question);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string{rest};
      return u;
    }
    if (request_target) return std::nullopt;
    // Without a scheme, "a:b" would read as a scheme to others: refuse the ambiguity.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  }

  const bool authority_allowed = !u.scheme.empty() || (!request_target && !rest.starts_with("///"));
  if (authority_allowed && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!parse_authority(authority, brackets, u)) return std::nullopt;
  }
  if (!set_path(rest, u)) return std::nullopt;
  return u;
}

} // namespace

std::optional<url> parse_url(std::string_view text, url_brackets brackets) {
  const std::size_t hash = text.find('#');
  auto u = parse_without_fragment(text.substr(0, hash), false, brackets);
  if (!u || hash == std::string_view::npos) return u;
  auto fragment = percent_decode(text.substr(hash + 1), component::fragment);
  if (!fragment) return std::nullopt;
  u->fragment = std::move(*fragment);
  return u;
}

std::optional<url> parse_request_uri(std::string_view text) {
  return parse_without_fragment(text, true, url_brackets::ipv6_only);
}

std::string escaped_path(const url& u) {
  if (!u.raw_path.empty() && is_valid_path_encoding(u.raw_path)) {
    if (const auto decoded = percent_decode(u.raw_path, component::path); decoded == u.path)
      return u.raw_path;
  }
  if (u.path == "*") return "*";
  return escape_path(u.path);
}

std::string percent_escape(std::string_view text, bool (*keep)(unsigned char)) {
  static constexpr std::string_view hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

bool is_unreserved(unsigned char c) {
  return is_alnum(c) || is_one_of(c, "-._~");
}

std::optional<user_password> user_credentials(std::string_view user_info) {
  const std::size_t colon = user_info.find(':');
  auto user = unescape_user_info(user_info.substr(0, colon));
  auto password =
      unescape_user_info(colon == std::string_view::npos ? "" : user_info.substr(colon + 1));
  if (!user || !password) return std::nullopt;
  return user_password{std::move(*user), std::move(*password)};
}

host_port split_url_host(std::string_view host) {
  host_port parts{host, {}};
  if (const std::size_t colon = host.rfind(':');
      colon != std::string_view::npos && is_optional_port(host.substr(colon))) {
    parts = {host.substr(0, colon), host.substr(colon + 1)};
  }
  if (parts.host.size() >= 2 && parts.host.starts_with('[') && parts.host.ends_with(']'))
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  return parts;
}

std::optional<host_port> split_host_port(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  host_port parts{text.substr(0, colon), text.substr(colon + 1)};
  // Where a "[" or "]" may stand: only as the very first byte and right before the colon.
  std::string_view unbracketed = text;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    parts.host = text.substr(1, close - 1);
    unbracketed = text.substr(close + 1);
  } else if (parts.host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  if (text.find('[', 1) != std::string_view::npos) return std::nullopt;
  if (unbracketed.find(']') != std::string_view::npos) return std::nullopt;
  return parts;
}

std::string join_host_port(std::string_view host, std::string_view port) {
  const bool bracketed = host.find(':') != std::string_view::npos;
  return (bracketed ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::string(port);
}

std::string host_literal(std::string_view address) {
  if (address.find(':') == std::string_view::npos) return std::string(address);
  const std::size_t percent = address.find('%');
  std::string literal = "[" + std::string(address.substr(0, percent));
  if (percent != std::string_view::npos)
    literal += "%25" + percent_escape(address.substr(percent + 1), is_unreserved);
  return literal + "]";
}

} // namespace proxy::platform
