// A TLS peer that speaks HTTP/1.1 for client tests: each accepted connection answers every
// request head with the same bytes. It offers no application protocol unless told to.
#pragma once

#include "tests/support/test_pki.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace proxy::testing {

struct tls_peer {
  tls_peer(boost::asio::io_context& io, const issued_certificate& certificate);

  /// Answers every request with `answer_bytes`; with `close_after`, ends the connection after
  /// the first answer, with a closing alert when `close_notify`.
  void serve(const std::string& answer_bytes, bool close_after = false, bool close_notify = true);

  [[nodiscard]] std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  boost::asio::ssl::context context;
  boost::asio::ip::tcp::acceptor acceptor;
  std::vector<std::string> requests; // request heads, in arrival order
  int accepted = 0;

private:
  boost::asio::awaitable<void> one_connection(boost::asio::ip::tcp::socket socket,
                                              std::string answer_bytes, bool close_after,
                                              bool close_notify);
};

} // namespace proxy::testing
