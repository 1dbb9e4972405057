// Tunnels through an HTTP proxy: the CONNECT request and the proxy's answer to it, on a stream
// that already reaches the proxy (plain TCP, or TLS to an https proxy).
#pragma once

#include "proxy/platform/client/tls.hpp"
#include "proxy/platform/formats/url.hpp"
#include "proxy/platform/runtime/task.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace proxy::platform {

using proxy_credentials = user_password;

/// A proxy as the proxy rules name it: scheme "://" [user ":" password "@"] host ":" port, the
/// user information escaped, an IPv6 host in brackets with its zone after "%25".
struct proxy_address {
  std::string scheme; // "http", "https" or "socks5h"
  std::string host;   // a name, or an IP literal without brackets
  std::uint16_t port = 0;
  std::optional<proxy_credentials> credentials;
};

[[nodiscard]] std::optional<proxy_address> parse_proxy_address(std::string_view text);

/// Asks a SOCKS5 proxy on `socket` to connect to host:port, the name resolved by the proxy,
/// offering user and password when there are credentials. Returns the empty string once the
/// proxy connected, else why not.
task<std::string> open_socks5(boost::asio::ip::tcp::socket& socket, const std::string& host,
                              std::uint16_t port,
                              const std::optional<proxy_credentials>& credentials);

/// Asks the proxy for a tunnel to `authority` (host:port, an IPv6 address in brackets), with
/// Basic credentials when there are any. Returns the empty string once the proxy answered 200,
/// else why not; the stream then carries the tunnel.
template <class Stream>
task<std::string> open_tunnel(Stream& stream, std::string_view authority,
                              const std::optional<proxy_credentials>& credentials,
                              std::string_view user_agent);

extern template task<std::string> open_tunnel(boost::asio::ip::tcp::socket&, std::string_view,
                                              const std::optional<proxy_credentials>&,
                                              std::string_view);
extern template task<std::string> open_tunnel(tls_stream&, std::string_view,
                                              const std::optional<proxy_credentials>&,
                                              std::string_view);

/// The request that asks for the tunnel, as it goes on the wire.
[[nodiscard]] std::string connect_request(std::string_view authority,
                                          const std::optional<proxy_credentials>& credentials,
                                          std::string_view user_agent);

} // namespace proxy::platform
