// Deployment selection and the upstream target: which deployment a request names, whether it is
// ready, and the exact private-network address its request may be sent to.
#include "proxy/selection.hpp"

#include "proxy/platform/formats/ip.hpp"
#include "proxy/platform/formats/url.hpp"

#include <algorithm>
#include <optional>

namespace proxy {

namespace {

bool is_ready(const deployment& d) {
  return d.Status == "succeeded" && d.Accessible.value_or(true) && d.APIAccessible.value_or(true);
}

// The URL host split the way the address check reads it: a trailing ":digits" (or a bare ":")
// is the port; brackets around what is left are dropped.
struct host_parts {
  std::string_view address;             // may carry "%zone"
  std::optional<std::string_view> port; // digits after the colon; engaged even when empty
  bool bracketed = false;
};

host_parts split_host(std::string_view host) {
  host_parts parts;
  parts.address = host;
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view after = host.substr(colon + 1);
    if (std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      parts.address = host.substr(0, colon);
      parts.port = after;
    }
  }
  if (parts.address.size() >= 2 && parts.address.starts_with('[') && parts.address.ends_with(']')) {
    parts.address = parts.address.substr(1, parts.address.size() - 2);
    parts.bracketed = true;
  }
  return parts;
}

// The Host header as the deployment wrote it, minus the zone, which means nothing to the peer.
std::string host_header(const host_parts& parts) {
  const std::string_view address = parts.address.substr(0, parts.address.find('%'));
  std::string header = parts.bracketed ? "[" + std::string{address} + "]" : std::string{address};
  if (parts.port) header += ":" + std::string{*parts.port};
  return header;
}

// The deployment's path with the endpoint appended, unless it already names it. A base ending in
// "/v1" already holds the version segment of the chat endpoint.
std::string upstream_path(std::string_view path, std::string_view endpoint_name) {
  std::string_view base = path;
  while (base.ends_with('/'))
    base.remove_suffix(1);
  const std::string endpoint = "/" + std::string{endpoint_name};
  if (base.ends_with(endpoint)) return std::string{base};
  if (endpoint_name == "v1/chat/completions" && base.ends_with("/v1"))
    return std::string{base} + "/chat/completions";
  return std::string{base} + endpoint;
}

} // namespace

std::variant<const deployment*, refusal> select_deployment(const deployment* named) {
  if (!named) return refusals::deployment_gone;
  if (!is_ready(*named)) return refusals::not_ready;
  return named;
}

std::variant<upstream_target, refusal> build_target(const deployment& selected,
                                                    std::string_view endpoint) {
  const auto api_url = platform::parse_url(selected.APIURL);
  if (!api_url) return refusals::api_url_invalid;

  // Only a literal private address passes: a name is never resolved, so nothing but these
  // bytes decides where the request goes.
  const host_parts parts = split_host(api_url->host);
  const auto address = platform::parse_ip(parts.address);
  const bool web_scheme = api_url->scheme == "http" || api_url->scheme == "https";
  if (!address || !platform::is_private(*address) || !web_scheme || api_url->has_user)
    return refusals::api_url_not_lan;

  // The deployment's own encoding of its path survives only while the path is unchanged.
  platform::url rebuilt;
  rebuilt.path = upstream_path(api_url->path, endpoint);
  if (rebuilt.path == api_url->path) rebuilt.raw_path = api_url->raw_path;

  upstream_target target;
  target.https = api_url->scheme == "https";
  target.address = platform::to_string(*address);
  if (!address->v4 && !address->zone.empty()) target.address += "%" + address->zone;
  if (parts.port) target.port = std::string{*parts.port};
  target.path = platform::escaped_path(rebuilt);
  target.host_header = host_header(parts);
  return target;
}

std::string target_url(const upstream_target& target) {
  std::string url =
      (target.https ? "https://" : "http://") + platform::host_literal(target.address);
  if (!target.port.empty()) url += ":" + target.port;
  return url + target.path;
}

} // namespace proxy
