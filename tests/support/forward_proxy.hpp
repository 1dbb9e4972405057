// A forward proxy on 127.0.0.1 for client tests: HTTP CONNECT over plain TCP or over TLS of its
// own, or SOCKS5 without a login. Once a tunnel is granted it carries bytes both ways to
// 127.0.0.1 at the port asked for, whatever host was named. What each client asked is kept.
#pragma once

#include "tests/support/test_pki.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace proxy::testing {

struct forward_proxy_settings {
  enum class kind { connect, connect_over_tls, socks5 };
  kind speaks = kind::connect;
  /// The certificate a connect_over_tls proxy shows.
  std::optional<issued_certificate> certificate;
  /// When set, a CONNECT without exactly this Proxy-Authorization value is answered 407.
  std::optional<std::string> required_authorization;
  /// When set, every CONNECT is answered with this status line and no tunnel.
  std::optional<std::string> refusal;
};

class forward_proxy {
public:
  forward_proxy(boost::asio::io_context& io, forward_proxy_settings settings);
  ~forward_proxy();
  forward_proxy(const forward_proxy&) = delete;
  forward_proxy& operator=(const forward_proxy&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  /// Each CONNECT head as read, or for SOCKS5 the host and port asked for ("host:port").
  [[nodiscard]] const std::vector<std::string>& asked() const;
  /// Tunnels granted so far.
  [[nodiscard]] std::size_t tunnels() const;

private:
  struct impl;
  std::shared_ptr<impl> impl_;
};

} // namespace proxy::testing
