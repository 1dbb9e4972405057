// The outbound client on libcurl's multi-socket interface, driven by the service's event loop:
// one transport is one curl multi handle and its connection pool. It carries what the client of
// our own does not speak yet: TLS, HTTP/2 and proxies.
#pragma once

#include "proxy/platform/outbound.hpp"
#include "proxy/platform/trust_store.hpp"

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace proxy::platform {

struct transport_options {
  /// Limit on a whole exchange, body included (the lookup client's 10 s).
  std::optional<std::chrono::milliseconds> total_timeout;
  /// Limit from the end of the request body to the response head (forwarding's 120 s).
  std::optional<std::chrono::milliseconds> response_header_timeout;
  /// A User-Agent line of the client's own.
  std::optional<std::string> user_agent;
};

class curl_transport final : public transport {
public:
  curl_transport(boost::asio::io_context& io, transport_options options,
                 std::shared_ptr<const trust_store> trust);
  ~curl_transport() override;

  [[nodiscard]] std::unique_ptr<exchange> open(outbound_request request) override;

  struct impl;

private:
  std::unique_ptr<impl> impl_;
};

} // namespace proxy::platform
