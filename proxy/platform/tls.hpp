// Outbound TLS: one client context per transport, and the handshake every connection to an
// https peer starts with, verified the way the default client transport verifies.
#pragma once

#include "proxy/platform/task.hpp"
#include "proxy/platform/trust_store.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace proxy::platform {

using tls_stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

struct tls_outcome {
  /// Empty when the handshake and the peer's certificate were good.
  std::string error;
  /// The application protocol the peer chose by ALPN; empty when it chose none.
  std::string protocol;
};

/// TLS 1.2 and later, peers verified against the trust store, the application protocols offered
/// in the given order.
class tls_client {
public:
  tls_client(std::shared_ptr<const trust_store> trust, const std::vector<std::string>& protocols);
  tls_client(const tls_client&) = delete;
  tls_client& operator=(const tls_client&) = delete;

  [[nodiscard]] boost::asio::ssl::context& context() { return context_; }

  /// Runs the handshake on a connected stream and checks the certificate against `peer`: a host
  /// name (sent as SNI, matched against the DNS names) or an IP literal (no SNI, matched against
  /// the IP addresses; an IPv4-mapped address as its IPv4 form). Past `limit` the socket is
  /// closed and the handshake fails.
  task<tls_outcome> handshake(tls_stream& stream, std::string_view peer,
                              std::chrono::milliseconds limit);

private:
  boost::asio::ssl::context context_;
  std::shared_ptr<const trust_store> trust_;
};

} // namespace proxy::platform
