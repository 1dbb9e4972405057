// The proxy choice for https lookups: reading the proxy value, the NO_PROXY exclusions and the
// match of one request's host and port against them.
//
// The rules are those of Go's net/http client for the same variables, which the deployments'
// proxy settings are written for; where that parsing is lenient or odd, so is this one.
#include "proxy/platform/proxy_rules.hpp"
#include "proxy/platform/text.hpp"

#include "proxy/platform/headers.hpp"

#include <algorithm>
#include <cstdlib>

namespace proxy::platform {
namespace {

using ip_bytes = std::array<std::uint8_t, 16>;

// ---- Characters and text ----------------------------------------------------------------------

constexpr bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool is_unreserved(char c) {
  return is_letter(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool contains(std::string_view text, char c) {
  return text.find(c) != std::string_view::npos;
}

// Names and entries are folded in full Unicode, where the Kelvin sign is the one character outside
// ASCII whose lower case is ASCII ('k'). Other characters outside ASCII are left as they are.
std::string fold_name(std::string_view text) {
  constexpr std::string_view kelvin = "\xE2\x84\xAA";
  std::string folded;
  for (std::size_t at = text.find(kelvin); at != std::string_view::npos; at = text.find(kelvin)) {
    folded.append(text.substr(0, at)).push_back('k');
    text.remove_prefix(at + kelvin.size());
  }
  return ascii_lower(folded.append(text));
}

// The UTF-8 forms of the Unicode White_Space characters: copied environment values sometimes
// carry a no-break space, and these are all trimmed like ASCII blanks.
constexpr std::string_view unicode_spaces[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

std::string_view trim_space(std::string_view text) {
  bool trimmed = true;
  while (trimmed) {
    trimmed = false;
    for (const std::string_view space : unicode_spaces) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return text;
}

// ---- IP addresses -----------------------------------------------------------------------------

struct parsed_ip {
  ip_bytes bytes; // IPv4 addresses in their IPv4-mapped IPv6 form
  bool ipv4_text; // written in dotted-decimal form, which decides a CIDR block's width
};

constexpr bool is_ipv4_mapped(const ip_bytes& ip) {
  return std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         ip[10] == 0xff && ip[11] == 0xff;
}

ip_bytes ipv4_mapped(const std::array<std::uint8_t, 4>& v4) {
  ip_bytes ip{};
  ip[10] = 0xff;
  ip[11] = 0xff;
  std::copy(v4.begin(), v4.end(), ip.begin() + 12);
  return ip;
}

// Four decimal fields of 0 to 255; a field with a leading zero is refused, so that "010" is not
// read as octal by one program and as decimal by another.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> fields{};
  std::size_t field = 0;
  unsigned value = 0;
  std::size_t digits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_digit(c)) {
      if (digits == 1 && value == 0) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      ++digits;
      if (value > 255) return std::nullopt;
    } else if (c == '.') {
      if (i == 0 || i + 1 == text.size() || text[i - 1] == '.' || field == 3) return std::nullopt;
      fields[field++] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = 0;
    } else {
      return std::nullopt;
    }
  }
  if (field < 3) return std::nullopt;
  fields[3] = static_cast<std::uint8_t>(value);
  return fields;
}

// Groups of hex digits worth at most 0xffff (so "00ffff" passes), at most one "::", optionally
// ending in a dotted IPv4 address. Zones ("%eth0") are refused: they name an interface, not an
// address to compare.
std::optional<ip_bytes> parse_ipv6(std::string_view text) {
  if (contains(text, '%')) return std::nullopt;
  ip_bytes ip{};
  std::optional<std::size_t> ellipsis;
  std::size_t filled = 0;
  if (text.starts_with("::")) {
    ellipsis = 0;
    text.remove_prefix(2);
    if (text.empty()) return ip;
  }
  while (filled < 16) {
    std::size_t digits = 0;
    unsigned group = 0;
    while (digits < text.size() && is_hex(text[digits])) {
      group = group * 16 + hex_value(text[digits++]);
      if (group > 0xffff) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    if (digits < text.size() && text[digits] == '.') {
      if ((!ellipsis && filled != 12) || filled + 4 > 16) return std::nullopt;
      const auto v4 = parse_ipv4(text);
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), ip.begin() + static_cast<std::ptrdiff_t>(filled));
      filled += 4;
      text = {};
      break;
    }
    ip[filled++] = static_cast<std::uint8_t>(group >> 8);
    ip[filled++] = static_cast<std::uint8_t>(group & 0xff);
    text.remove_prefix(digits);
    if (text.empty()) break;
    if (text[0] != ':' || text.size() == 1) return std::nullopt;
    text.remove_prefix(1);
    if (text[0] == ':') {
      if (ellipsis) return std::nullopt;
      ellipsis = filled;
      text.remove_prefix(1);
      if (text.empty()) break;
    }
  }
  if (!text.empty()) return std::nullopt;
  if (filled < 16) {
    if (!ellipsis) return std::nullopt;
    const auto first = ip.begin() + static_cast<std::ptrdiff_t>(*ellipsis);
    const auto last = ip.begin() + static_cast<std::ptrdiff_t>(filled);
    std::copy_backward(first, last, ip.end());
    std::fill(first, first + static_cast<std::ptrdiff_t>(16 - filled), std::uint8_t{0});
  } else if (ellipsis) {
    return std::nullopt; // "::" must stand for at least one group
  }
  return ip;
}

// Whichever of '.', ':' and '%' comes first decides the family, so "1.2::3" is a bad IPv4 address.
std::optional<parsed_ip> parse_ip(std::string_view text) {
  const std::size_t first = text.find_first_of(".:%");
  if (first == std::string_view::npos || text[first] == '%') return std::nullopt;
  if (text[first] == '.') {
    const auto v4 = parse_ipv4(text);
    if (!v4) return std::nullopt;
    return parsed_ip{ipv4_mapped(*v4), true};
  }
  const auto v6 = parse_ipv6(text);
  if (!v6) return std::nullopt;
  return parsed_ip{*v6, false};
}

bool is_loopback(const ip_bytes& ip) {
  if (is_ipv4_mapped(ip)) return ip[12] == 127;
  return std::all_of(ip.begin(), ip.end() - 1, [](std::uint8_t b) { return b == 0; }) &&
         ip[15] == 1;
}

ip_bytes prefix_mask(std::size_t bits) {
  ip_bytes mask{};
  for (std::size_t i = 0; i < 16 && bits > 0; ++i) {
    const std::size_t here = std::min<std::size_t>(bits, 8);
    mask[i] = static_cast<std::uint8_t>(0xff00u >> here);
    bits -= here;
  }
  return mask;
}

// The prefix length: decimal digits only, leading zeros allowed.
std::optional<std::size_t> parse_prefix_bits(std::string_view text) {
  if (text.empty() || !all_digits(text)) return std::nullopt;
  std::size_t bits = 0;
  for (const char c : text) {
    bits = bits * 10 + static_cast<std::size_t>(c - '0');
    if (bits >= 0xFFFFFF) return std::nullopt;
  }
  return bits;
}

// ---- host:port ---------------------------------------------------------------------------------

struct host_port {
  std::string_view host;
  std::string_view port;
};

// The strict split: "[v6]:port" or "host:port" with exactly one colon. The port may be empty or
// not a number; callers compare it as text.
std::optional<host_port> split_host_port(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t host_start = 0;
  std::size_t host_end = 0;
  if (text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = text.substr(1, close - 1);
    host_start = 1;
    host_end = close + 1;
  } else {
    host = text.substr(0, colon);
    if (contains(host, ':')) return std::nullopt;
  }
  if (contains(text.substr(host_start), '[') || contains(text.substr(host_end), ']')) {
    return std::nullopt;
  }
  return host_port{host, text.substr(colon + 1)};
}

std::string join_host_port(std::string_view host, std::string_view port) {
  std::string joined;
  if (contains(host, ':')) {
    joined.append("[").append(host).append("]");
  } else {
    joined.append(host);
  }
  return joined.append(":").append(port);
}

bool valid_optional_port(std::string_view colon_port) {
  return colon_port.empty() || (colon_port[0] == ':' && all_digits(colon_port.substr(1)));
}

// The lenient split of a URL's host field: a trailing ":digits" is the port, and brackets around
// what is left are dropped.
host_port split_url_host(std::string_view url_host) {
  host_port parts{url_host, {}};
  const std::size_t colon = url_host.rfind(':');
  if (colon != std::string_view::npos && valid_optional_port(url_host.substr(colon))) {
    parts.host = url_host.substr(0, colon);
    parts.port = url_host.substr(colon + 1);
  }
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  return parts;
}

// ---- The proxy value as a URL -----------------------------------------------------------------

struct user_info {
  std::string name;
  std::string password; // a missing password is sent as an empty one
};

struct proxy_url {
  std::string scheme; // lower case
  std::optional<user_info> user;
  std::string host; // decoded, with brackets and port, as written between '@' and the path
};

bool valid_escapes(std::string_view text) {
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 3)) {
    if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
  }
  return true;
}

std::string percent_decode(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      decoded.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

std::optional<std::string> decode_component(std::string_view text) {
  if (!valid_escapes(text)) return std::nullopt;
  return percent_decode(text);
}

constexpr bool allowed_in_host(unsigned char c) {
  constexpr std::string_view punctuation = "-_.~!$&'()*+,;=:[]<>\"";
  return c < 0x80 && (is_letter(static_cast<char>(c)) || is_digit(static_cast<char>(c)) ||
                      contains(punctuation, static_cast<char>(c)));
}

// A host may escape only bytes outside ASCII, and "%25" for the '%' of an IPv6 zone; inside a zone
// escapes may spell any host character and a space.
std::optional<std::string> decode_host_part(std::string_view text, bool zone) {
  if (!valid_escapes(text)) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      const auto byte =
          static_cast<unsigned char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      const bool escaped_percent = text.substr(i, 3) == "%25";
      if (!zone && byte < 0x80 && !escaped_percent) return std::nullopt;
      if (zone && !escaped_percent && byte != ' ' && !allowed_in_host(byte)) return std::nullopt;
      i += 2;
    } else if (c < 0x80 && !allowed_in_host(c)) {
      return std::nullopt;
    }
  }
  return percent_decode(text);
}

std::optional<std::string> decode_host(std::string_view text) {
  if (text.starts_with("[")) {
    const std::size_t close = text.rfind(']');
    if (close == std::string_view::npos || !valid_optional_port(text.substr(close + 1))) {
      return std::nullopt;
    }
    const std::size_t zone = text.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      const auto address = decode_host_part(text.substr(0, zone), false);
      const auto zone_id = decode_host_part(text.substr(zone, close - zone), true);
      const auto rest = decode_host_part(text.substr(close), false);
      if (!address || !zone_id || !rest) return std::nullopt;
      return *address + *zone_id + *rest;
    }
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    if (!valid_optional_port(text.substr(colon))) return std::nullopt;
  }
  return decode_host_part(text, false);
}

bool valid_user_info(std::string_view text) {
  constexpr std::string_view punctuation = "-._:~!$&'()*+,;=%@";
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return is_letter(c) || is_digit(c) || contains(punctuation, c);
  });
}

std::optional<user_info> decode_user_info(std::string_view text) {
  if (!valid_user_info(text)) return std::nullopt;
  const std::size_t colon = text.find(':');
  const auto name = decode_component(text.substr(0, colon));
  const auto password =
      decode_component(colon == std::string_view::npos ? "" : text.substr(colon + 1));
  if (!name || !password) return std::nullopt;
  return user_info{*name, *password};
}

// Userinfo ends at the last '@', so an unescaped '@' may appear in a password.
bool parse_authority(std::string_view authority, proxy_url& url) {
  const std::size_t at = authority.rfind('@');
  const auto host =
      decode_host(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return false;
  url.host = *host;
  if (at == std::string_view::npos) return true;
  url.user = decode_user_info(authority.substr(0, at));
  return url.user.has_value();
}

struct scheme_split {
  std::string_view scheme;
  std::string_view rest;
};

// A scheme is a letter then letters, digits, '+', '-' or '.', ended by ':'; anything else before
// the first ':' means the text has no scheme. A leading ':' is an error.
std::optional<scheme_split> split_scheme(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_letter(c)) continue;
    if (is_digit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      return scheme_split{text.substr(0, i), text.substr(i + 1)};
    }
    break;
  }
  return scheme_split{{}, text};
}

bool has_control_byte_below_space(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

bool has_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// A URL reference as the proxy variables are read: scheme, optional "//authority", path, query
// and fragment. Only the parts a proxy needs are kept, but every part must be well formed.
std::optional<proxy_url> parse_url(std::string_view text) {
  const std::size_t hash = text.find('#');
  const std::string_view fragment = hash == std::string_view::npos ? "" : text.substr(hash + 1);
  text = text.substr(0, hash);
  if (has_control_byte(text) || !valid_escapes(fragment)) return std::nullopt;
  const auto split = split_scheme(text);
  if (!split) return std::nullopt;
  proxy_url url{ascii_lower(split->scheme), std::nullopt, {}};
  std::string_view rest = split->rest.substr(0, split->rest.find('?'));

  if (!rest.starts_with("/")) {
    if (!url.scheme.empty()) return url; // opaque: "scheme:anything" has no host
    // Without a scheme, "a:b/c" would be ambiguous with a scheme, so it is refused.
    if (contains(rest.substr(0, rest.find('/')), ':')) return std::nullopt;
  } else if (rest.starts_with("//") && (!url.scheme.empty() || !rest.starts_with("///"))) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (!parse_authority(rest.substr(0, slash), url)) return std::nullopt;
    rest = slash == std::string_view::npos ? "" : rest.substr(slash);
  }
  if (!valid_escapes(rest)) return std::nullopt;
  return url;
}

bool supported_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "socks5";
}

// A value that is no URL of a proxy scheme is tried again as "http://" + value, which turns
// "proxy:3128" into a proxy; only when that fails too does the first reading (or nothing) stand.
std::optional<proxy_url> parse_proxy_value(std::string_view value) {
  if (value.empty()) return std::nullopt;
  auto url = parse_url(value);
  if (!url || !supported_scheme(url->scheme)) {
    if (auto as_http = parse_url("http://" + std::string(value))) return as_http;
  }
  return url;
}

// ---- The proxy as the client takes it ---------------------------------------------------------

std::string percent_encode(std::string_view text) {
  constexpr std::string_view digits = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    if (is_unreserved(c)) {
      encoded.push_back(c);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      encoded.append({'%', digits[byte >> 4], digits[byte & 0xf]});
    }
  }
  return encoded;
}

// Any scheme but https and socks5 is spoken to like an http proxy. Such a value has no host
// and no port, and as no port is known for the scheme either, connecting is refused.
std::string_view client_scheme(std::string_view scheme) {
  if (scheme == "https") return "https";
  if (scheme == "socks5") return "socks5h";
  return "http";
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme == "socks5") return "1080";
  return "0";
}

// What the socket layer makes of the port: decimal, leading zeros ignored. Out-of-range values are
// kept, so that the client refuses them.
std::string_view normalised_port(std::string_view port) {
  const std::size_t first = port.find_first_not_of('0');
  return first == std::string_view::npos ? "0" : port.substr(first);
}

// Inside brackets the '%' that starts an IPv6 zone is written "%25".
std::string escape_zone(std::string_view host) {
  std::string escaped;
  for (const char c : host) {
    if (c == '%') {
      escaped += "%25";
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
}

// Where no connection can be made: stands in for a proxy that is refused.
constexpr std::string_view refusing_proxy = "http://127.0.0.1:0";

// Credentials with a control byte are not sent anywhere.
bool unusable_credentials(const user_info& user) {
  return has_control_byte_below_space(user.name) || has_control_byte_below_space(user.password);
}

// scheme://[user:pass@]host:port with every part explicit. Names are resolved at a SOCKS proxy
// (socks5h), an empty host means this machine, and a missing port is the scheme's. A proxy with
// unusable credentials becomes one that refuses, so that lookups fail rather than bypass it.
std::string client_form(const proxy_url& url) {
  if (url.user && unusable_credentials(*url.user)) return std::string(refusing_proxy);
  std::string form = std::string(client_scheme(url.scheme)) + "://";
  if (url.user) {
    form += percent_encode(url.user->name) + ":" + percent_encode(url.user->password) + "@";
  }
  const host_port parts = split_url_host(url.host);
  std::string host = parts.host.empty() ? "127.0.0.1" : std::string(parts.host);
  if (contains(host, ':')) host = escape_zone(host);
  const std::string_view port = parts.port.empty() ? default_port(url.scheme) : parts.port;
  return form + join_host_port(host, normalised_port(port));
}

std::string first_set(const char* name, const char* fallback) {
  for (const char* candidate : {name, fallback}) {
    const char* value = std::getenv(candidate);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

} // namespace

proxy_environment read_proxy_environment() {
  return {first_set("HTTPS_PROXY", "https_proxy"), first_set("NO_PROXY", "no_proxy")};
}

proxy_rules::proxy_rules(const proxy_environment& env) {
  if (const auto url = parse_proxy_value(env.https_proxy)) proxy_ = client_form(*url);
  for (const std::string_view entry : split(env.no_proxy, ',')) {
    add_exclusion(entry);
    if (exclude_all_) break;
  }
}

// "address/bits", the width taken from how the address is written. A block whose network is
// IPv4-mapped compares IPv4 addresses against the last 32 bits of its mask.
std::optional<proxy_rules::network_entry>
proxy_rules::network_entry::parse(std::string_view entry) {
  const std::size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto ip = parse_ip(entry.substr(0, slash));
  const auto bits = parse_prefix_bits(entry.substr(slash + 1));
  if (!ip || !bits || *bits > (ip->ipv4_text ? 32u : 128u)) return std::nullopt;
  const ip_bytes mask = prefix_mask(ip->ipv4_text ? *bits + 96 : *bits);
  ip_bytes network{};
  std::transform(ip->bytes.begin(), ip->bytes.end(), mask.begin(), network.begin(),
                 [](std::uint8_t byte, std::uint8_t m) { return byte & m; });
  if (!is_ipv4_mapped(network)) return network_entry{network, mask, 16};
  network_entry block{{}, {}, 4};
  std::copy(network.begin() + 12, network.end(), block.network.begin());
  std::copy(mask.begin() + 12, mask.end(), block.mask.begin());
  return block;
}

bool proxy_rules::network_entry::contains(const ip_bytes& address) const {
  const bool is_v4 = is_ipv4_mapped(address);
  if (length != (is_v4 ? 4u : 16u)) return false; // IPv4 hosts never fall in IPv6 blocks
  const std::uint8_t* bytes = address.data() + (is_v4 ? 12 : 0);
  for (std::size_t i = 0; i < length; ++i) {
    if ((bytes[i] & mask[i]) != (network[i] & mask[i])) return false;
  }
  return true;
}

bool proxy_rules::domain_entry::matches(std::string_view name,
                                        std::string_view request_port) const {
  const bool name_matches =
      name.ends_with(suffix) || (matches_bare && name == std::string_view(suffix).substr(1));
  return name_matches && (port.empty() || port == request_port);
}

// An entry is, in this order of trial: "*", a CIDR block, an IP address with an optional port, or a
// domain with an optional port. Entries that fit none are ignored.
void proxy_rules::add_exclusion(std::string_view raw_entry) {
  const std::string entry = fold_name(trim_space(raw_entry));
  if (entry.empty()) return;
  if (entry == "*") {
    exclude_all_ = true;
    return;
  }
  if (auto network = network_entry::parse(entry)) {
    networks_.push_back(*network);
    return;
  }
  std::string_view host = entry;
  std::string_view port;
  if (const auto parts = split_host_port(entry)) {
    if (parts->host.empty()) return;
    host = parts->host;
    port = parts->port;
  }
  if (const auto ip = parse_ip(host)) {
    addresses_.push_back({ip->bytes, std::string(port)});
    return;
  }
  if (host.starts_with("*.")) host.remove_prefix(1);
  const bool matches_bare = !host.starts_with(".");
  domains_.push_back({matches_bare ? "." + std::string(host) : std::string(host), std::string(port),
                      matches_bare});
}

bool proxy_rules::excluded(std::string_view host, std::string_view port) const {
  if (host == "localhost") return true;
  const auto ip = parse_ip(host);
  if (ip && is_loopback(ip->bytes)) return true;
  if (exclude_all_) return true;
  const std::string name = fold_name(trim_space(host));
  if (ip) {
    for (const address_entry& entry : addresses_) {
      if (entry.address == ip->bytes && (entry.port.empty() || entry.port == port)) return true;
    }
    for (const network_entry& block : networks_) {
      if (block.contains(ip->bytes)) return true;
    }
  }
  return std::any_of(domains_.begin(), domains_.end(),
                     [&](const domain_entry& entry) { return entry.matches(name, port); });
}

std::optional<std::string> proxy_rules::proxy_for(std::string_view host, std::uint16_t port) const {
  if (!proxy_) return std::nullopt;
  // The request's address as the client writes it down ("[v6]:port"), then read back the way the
  // exclusion rules read it: a host that does not survive that round trip is never proxied.
  const std::string port_text = std::to_string(port);
  const std::string url_host = join_host_port(host, port_text);
  const std::string address = join_host_port(split_url_host(url_host).host, port_text);
  const auto parts = split_host_port(address);
  if (!parts || excluded(parts->host, parts->port)) return std::nullopt;
  return proxy_;
}

} // namespace proxy::platform
