// The HTTP/1.1 client, over plain TCP or TLS: coroutines on the service's event loop, a pool of
// kept-alive connections with the default client transport's rules, the request written in a
// fixed order and the answer read as it is taken.
#pragma once

#include "proxy/platform/client/outbound.hpp"
#include "proxy/platform/client/tls.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace proxy::platform {

struct http1_options {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  /// TCP keep-alive: the first probe after this much silence, then one every this much.
  std::chrono::seconds keepalive = std::chrono::seconds(30);
  /// An idle connection is closed after this long.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(90);
  std::size_t max_idle_per_host = 2;
  std::size_t max_idle = 100;
  /// From the end of the request body to the response head; none when unset.
  std::optional<std::chrono::milliseconds> response_header_timeout;
  /// For https requests: the TLS client their connections start with, and how long its
  /// handshake may take once the TCP connection is up.
  std::shared_ptr<tls_client> tls;
  std::chrono::milliseconds tls_handshake_timeout = std::chrono::seconds(10);
  /// The User-Agent of a CONNECT request to a proxy.
  std::string proxy_user_agent = "translation-proxy/1";
  /// Takes a TLS connection to address:port (through the proxy, if any) whose peer chose "h2";
  /// the exchange that dialed it then fails with `http2_chosen`. Without it such a connection is
  /// closed, and the exchange fails the same.
  std::function<void(const std::string&, std::uint16_t, const std::optional<std::string>&,
                     std::unique_ptr<tls_stream>)>
      on_http2;
};

/// The failure of an exchange whose connection went to HTTP/2.
inline constexpr std::string_view http2_chosen = "the peer chose h2";

class http1_transport final : public transport {
public:
  explicit http1_transport(boost::asio::io_context& io, http1_options options = {});
  ~http1_transport() override;

  [[nodiscard]] std::unique_ptr<exchange> open(outbound_request request) override;

  /// Connections kept idle now, in all.
  [[nodiscard]] std::size_t idle_connections() const;

  struct pool;

private:
  std::shared_ptr<pool> pool_;
};

} // namespace proxy::platform
