// The default client transport: plain http over HTTP/1.1; https over HTTP/2 when the peer
// chooses it in the handshake, else over HTTP/1.1, each with its own pool rules.
#pragma once

#include "proxy/platform/client/http1_client.hpp"
#include "proxy/platform/client/http2_client.hpp"
#include "proxy/platform/client/outbound.hpp"
#include "proxy/platform/client/tls.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace proxy::platform {

struct client_options {
  /// Its TLS client and HTTP/2 hand-over are the transport's own.
  http1_options http1;
  http2_options http2;
  /// Offers "h2" then "http/1.1".
  std::shared_ptr<tls_client> tls;
  /// The client's own User-Agent, sent first after Host on every request.
  std::optional<std::string> user_agent;
  /// Limit on a whole https exchange, from its start until it is let go, body included.
  std::optional<std::chrono::milliseconds> total_timeout;
};

class client_transport final : public transport {
public:
  client_transport(boost::asio::io_context& io, client_options options);
  ~client_transport() override;

  /// An https request goes on a stream of an HTTP/2 connection to its address and port that has
  /// room for one; while the first connection there is being set up, others wait to learn what
  /// it speaks rather than dial too; with no room, a new connection is dialed. A stream the peer
  /// did not process is sent once more, on another connection, when its body is at hand.
  [[nodiscard]] std::unique_ptr<exchange> open(outbound_request request) override;

  /// HTTP/2 connections kept now, in all.
  [[nodiscard]] std::size_t http2_connections() const;

  struct state;

private:
  std::shared_ptr<state> state_;
};

} // namespace proxy::platform
