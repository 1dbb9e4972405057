// Turning a peer into a connected stream and the protocol to speak on it: the dial, the proxy's
// tunnel, TLS and the protocol the peer chose in its handshake. Nothing here speaks HTTP to the
// peer itself; the codecs do that over what comes out.
#pragma once

#include "proxy/platform/client/outbound.hpp"
#include "proxy/platform/client/tls.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace proxy::platform {

struct connect_options {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  /// TCP keep-alive: the first probe after this much silence, then one every this much.
  std::chrono::seconds keepalive = std::chrono::seconds(30);
  /// For https peers: the TLS client their connections start with, and how long its handshake
  /// may take once the TCP connection is up.
  std::shared_ptr<tls_client> tls;
  std::chrono::milliseconds tls_handshake_timeout = std::chrono::seconds(10);
  /// The User-Agent of a CONNECT request to a proxy.
  std::string proxy_user_agent = "translation-proxy/1";
};

/// Who a connection is to: connections to one peer are interchangeable.
struct peer {
  bool https = false;
  /// A host name, or an IP address without brackets.
  std::string address;
  std::uint16_t port = 0;
  /// The proxy URL to go through, if any.
  std::optional<std::string> proxy;

  [[nodiscard]] static peer of(const outbound_request& r) {
    return {r.https, r.address, r.port, r.proxy};
  }
  /// One text per peer, for keying connections by.
  [[nodiscard]] std::string key() const { return key_of(https, address, port, proxy); }
  /// The key of the peer `r` goes to, made without a peer of its own.
  [[nodiscard]] static std::string key_of(const outbound_request& r) {
    return key_of(r.https, r.address, r.port, r.proxy);
  }

private:
  static std::string key_of(bool https, std::string_view address, std::uint16_t port,
                            const std::optional<std::string>& proxy);
};

enum class wire_protocol { http1, http2 };

/// A connection up and ready for its codec: a plain socket, or a TLS stream.
struct connected {
  std::variant<boost::asio::ip::tcp::socket, std::unique_ptr<tls_stream>> stream;
  wire_protocol protocol = wire_protocol::http1;
};

enum class socket_op { read, write };

/// A failed read or write in the default client's words: "read tcp 10.0.0.5:8000: read:
/// connection reset by peer", the system's message in lower case.
[[nodiscard]] outbound_failure describe(outbound_failure::kind kind, socket_op op, const peer& at,
                                        const boost::system::error_code& ec);

task<std::variant<connected, outbound_failure>>
connect(boost::asio::any_io_executor executor, const peer& to, const connect_options& options);

} // namespace proxy::platform
