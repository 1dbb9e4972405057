// The proxy choice for https lookups: reading the proxy value, the NO_PROXY exclusions and the
// match of one request's host and port against them.
//
// The rules are those of Go's net/http client for the same variables, which the deployments'
// proxy settings are written for; where that parsing is lenient or odd, so is this one.
#include "proxy/platform/client/proxy_rules.hpp"
#include "proxy/platform/formats/text.hpp"

#include "proxy/platform/formats/headers.hpp"
#include "proxy/platform/formats/url.hpp"

#include <algorithm>
#include <cstdlib>

namespace proxy::platform {
namespace {

// ---- Characters and text ----------------------------------------------------------------------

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

// ---- The proxy value as a URL -----------------------------------------------------------------

bool supported_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "socks5";
}

// Go's clients read the value with Go 1.19's url.Parse, before the bracket rules of later Go:
// "http://[px]:3128" names the host "px".
std::optional<url> parse_proxy_url(std::string_view text) {
  return parse_url(text, url_brackets::any_host);
}

// A value that is no URL of a proxy scheme is tried again as "http://" + value, which turns
// "proxy:3128" into a proxy; only when that fails too does the first reading (or nothing) stand.
std::optional<url> parse_proxy_value(std::string_view value) {
  if (value.empty()) return std::nullopt;
  auto proxy = parse_proxy_url(value);
  if (!proxy || !supported_scheme(proxy->scheme)) {
    if (auto as_http = parse_proxy_url("http://" + std::string(value))) return as_http;
  }
  return proxy;
}

// ---- The proxy as the client takes it ---------------------------------------------------------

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

// Inside brackets the '%' that starts an IPv6 zone is written "%25"; the zone is kept otherwise.
std::string escape_zone(std::string_view host) {
  return percent_escape(host, [](unsigned char c) { return c != '%'; });
}

// Where no connection can be made: stands in for a proxy that is refused.
constexpr std::string_view refusing_proxy = "http://127.0.0.1:0";

bool has_control_byte_below_space(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Credentials with a control byte are not sent anywhere.
bool unusable_credentials(const user_password& user) {
  return has_control_byte_below_space(user.user) || has_control_byte_below_space(user.password);
}

// scheme://[user:pass@]host:port with every part explicit. Names are resolved at a SOCKS proxy
// (socks5h), an empty host means this machine, and a missing port is the scheme's. A proxy with
// unusable credentials becomes one that refuses, so that lookups fail rather than bypass it.
std::string client_form(const url& proxy, const std::optional<user_password>& user) {
  if (user && unusable_credentials(*user)) return std::string(refusing_proxy);
  std::string form = std::string(client_scheme(proxy.scheme)) + "://";
  if (user) {
    form += percent_escape(user->user, is_unreserved) + ":" +
            percent_escape(user->password, is_unreserved) + "@";
  }
  const host_port parts = split_url_host(proxy.host);
  std::string host = parts.host.empty() ? "127.0.0.1" : std::string(parts.host);
  if (host.find(':') != std::string::npos) host = escape_zone(host);
  const std::string_view port = parts.port.empty() ? default_port(proxy.scheme) : parts.port;
  return form + join_host_port(host, normalised_port(port));
}

// The client form of a proxy value, or nullopt for a value that names no proxy.
std::optional<std::string> proxy_from_value(std::string_view value) {
  const auto proxy = parse_proxy_value(value);
  if (!proxy) return std::nullopt;
  // parse_url has checked the escapes of the user information, so reading it cannot fail.
  const auto user = proxy->has_user ? user_credentials(proxy->user_info) : std::nullopt;
  return client_form(*proxy, user);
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
  proxy_ = proxy_from_value(env.https_proxy);
  for (const std::string_view entry : split(env.no_proxy, ',')) {
    add_exclusion(entry);
    if (exclude_all_) break;
  }
}

// An IPv4 address and its IPv4-mapped form are one address here.
bool proxy_rules::address_entry::matches(const ip_address& ip,
                                         std::string_view request_port) const {
  return address.bytes == ip.bytes && (port.empty() || port == request_port);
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
  if (const auto network = parse_cidr(entry)) {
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
  if (const auto ip = parse_ip(host, ip_syntax::net)) {
    addresses_.push_back({*ip, std::string(port)});
    return;
  }
  if (host.starts_with("*.")) host.remove_prefix(1);
  const bool matches_bare = !host.starts_with(".");
  domains_.push_back({matches_bare ? "." + std::string(host) : std::string(host), std::string(port),
                      matches_bare});
}

bool proxy_rules::excluded(std::string_view host, std::string_view port) const {
  if (host == "localhost") return true;
  const auto ip = parse_ip(host, ip_syntax::net);
  if (ip && is_loopback(*ip)) return true;
  if (exclude_all_) return true;
  const std::string name = fold_name(trim_space(host));
  if (ip) {
    for (const address_entry& entry : addresses_) {
      if (entry.matches(*ip, port)) return true;
    }
    for (const ip_network& block : networks_) {
      if (contains(block, *ip)) return true;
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
