// The default client transport: plain http over HTTP/1.1; https over HTTP/2 when the peer
// chooses it in the handshake, else over HTTP/1.1; every connection in one pool.
#pragma once

#include "proxy/platform/client/connection_pool.hpp"
#include "proxy/platform/client/outbound.hpp"
#include "proxy/platform/runtime/deadline_list.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace proxy::platform {

struct client_options {
  /// Its proxy User-Agent is the client's own, when that is set.
  connect_options connect;
  pool_options pool;
  http2_options http2;
  /// From the end of the request body to the response head; none when unset.
  std::optional<std::chrono::milliseconds> response_header_timeout;
  /// The client's own User-Agent, sent first after Host on every request.
  std::optional<std::string> user_agent;
  /// Limit on a whole exchange, from its start until it is let go, body included.
  std::optional<std::chrono::milliseconds> total_timeout;
};

class client_transport final : public transport {
public:
  explicit client_transport(boost::asio::io_context& io, client_options options = {});
  ~client_transport() override;

  /// A request that failed before any of it can have reached the peer's application goes once
  /// more, on another connection (see may_retry).
  [[nodiscard]] std::unique_ptr<exchange> open(outbound_request request) override;

  /// HTTP/1.1 connections kept idle now, in all.
  [[nodiscard]] std::size_t idle_connections() const { return pool_->idle_connections(); }
  /// HTTP/2 connections kept now, in all.
  [[nodiscard]] std::size_t http2_connections() const { return pool_->http2_connections(); }

private:
  boost::asio::io_context& io_;
  client_options options_;
  std::shared_ptr<connection_pool> pool_;
  // Every exchange of the transport waits as long: each limit is one list on one timer.
  std::shared_ptr<deadline_list> header_limits_;
  std::shared_ptr<deadline_list> total_limits_;
};

} // namespace proxy::platform
