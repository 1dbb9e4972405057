// Which proxy, if any, an https lookup goes through, from HTTPS_PROXY and NO_PROXY.
#pragma once

#include "proxy/platform/formats/ip.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proxy::platform {

struct proxy_environment {
  std::string https_proxy;
  std::string no_proxy;
};

/// HTTPS_PROXY, or https_proxy when HTTPS_PROXY is unset or empty; NO_PROXY, or no_proxy likewise.
proxy_environment read_proxy_environment();

/// The proxy choice for https requests, fixed when built: the parsed proxy value and the parsed
/// exclusion list. Immutable, so one instance may be shared by every request.
class proxy_rules {
public:
  explicit proxy_rules(const proxy_environment& env);

  /// The proxy for an https request to host:port (host as in a URL: a name, an IPv4 literal or an
  /// IPv6 literal without brackets), as a URL string
  /// (scheme://[user:pass@]host:port), or nullopt for a direct connection.
  std::optional<std::string> proxy_for(std::string_view host, std::uint16_t port) const;

private:
  struct address_entry {
    ip_address address;
    std::string port; // empty: every port

    bool matches(const ip_address& ip, std::string_view request_port) const;
  };
  struct domain_entry {
    std::string suffix; // with its leading dot
    std::string port;   // empty: every port
    bool matches_bare;  // whether the name without the dot matches too

    bool matches(std::string_view name, std::string_view request_port) const;
  };

  void add_exclusion(std::string_view entry);
  bool excluded(std::string_view host, std::string_view port) const;

  std::optional<std::string> proxy_;
  bool exclude_all_ = false;
  std::vector<address_entry> addresses_;
  std::vector<ip_network> networks_;
  std::vector<domain_entry> domains_;
};

} // namespace proxy::platform
