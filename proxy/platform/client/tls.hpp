// Outbound TLS: one client context per transport, and the handshake every connection to an
// https peer starts with, verified the way the default client transport verifies.
#pragma once

#include "proxy/platform/client/trust_store.hpp"
#include "proxy/platform/runtime/task.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace proxy::platform {

class tls_carrier;
using tls_stream = boost::asio::ssl::stream<tls_carrier>;

/// What a TLS connection runs on: a TCP connection, or a TLS connection to an https proxy that
/// tunnels to the peer.
class tls_carrier {
public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = boost::asio::ip::tcp::socket;

  explicit tls_carrier(boost::asio::io_context& io) : socket_(io) {}
  // Implicit, so that a TLS stream is made from its socket as from any next layer.
  tls_carrier(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  explicit tls_carrier(std::unique_ptr<tls_stream> tunnel);
  tls_carrier(tls_carrier&&) noexcept;
  tls_carrier& operator=(tls_carrier&&) noexcept;
  ~tls_carrier();

  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer();
  const lowest_layer_type& lowest_layer() const;

  // On a TCP connection the handler goes to the socket as it is. Only a tunnel's is
  // type-erased: TLS over TLS would otherwise nest the operation types of the two streams
  // without end.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto on_done, boost::asio::mutable_buffer into) {
          if (tunnel_)
            read_through_tunnel(into, std::move(on_done));
          else
            socket_.async_read_some(into, std::move(on_done));
        },
        token, first_of(buffers));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto on_done, boost::asio::const_buffer from) {
          if (tunnel_)
            write_through_tunnel(from, std::move(on_done));
          else
            socket_.async_write_some(from, std::move(on_done));
        },
        token, first_of(buffers));
  }

private:
  using completion =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  template <class Buffers> static auto first_of(const Buffers& buffers) {
    return *boost::asio::buffer_sequence_begin(buffers);
  }
  void read_through_tunnel(boost::asio::mutable_buffer into, completion h);
  void write_through_tunnel(boost::asio::const_buffer from, completion h);

  boost::asio::ip::tcp::socket socket_; // closed when the carrier is a tunnel
  std::unique_ptr<tls_stream> tunnel_;
};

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
