// Tunnels through an HTTP proxy: the CONNECT request and the proxy's answer to it, on a stream
// that already reaches the proxy (plain TCP, or TLS to an https proxy).
#pragma once

#include "proxy/platform/task.hpp"
#include "proxy/platform/tls.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace proxy::platform {

struct proxy_credentials {
  std::string user;
  std::string password;
};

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
