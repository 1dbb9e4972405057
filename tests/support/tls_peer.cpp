// The HTTP/1.1 TLS peer.
#include "tests/support/tls_peer.hpp"

#include "proxy/platform/runtime/no_throw.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

namespace proxy::testing {
namespace {

namespace net = boost::asio;
using net::ip::tcp;
using proxy::platform::no_throw;

} // namespace

// Listens on a loopback port picked by the system and answers TLS clients with fixed bytes.
// serve() starts an accept loop that gives each connection its own coroutine, and these run only
// while the io_context does. They share the peer's context, its request list and its accept count
// through this, so the peer must outlive them.
tls_peer::tls_peer(net::io_context& io, const issued_certificate& certificate)
    : context(net::ssl::context::tls_server),
      acceptor(io, {net::ip::make_address("127.0.0.1"), 0}) {
  context.use_certificate_chain(net::buffer(certificate.certificate_pem));
  context.use_private_key(net::buffer(certificate.key_pem), net::ssl::context::pem);
}

void tls_peer::serve(const std::string& answer_bytes, bool close_after, bool close_notify) {
  net::co_spawn(
      acceptor.get_executor(),
      [this, answer_bytes, close_after, close_notify]() -> net::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor.async_accept(no_throw);
          // An accept error, such as a closed acceptor, ends the loop quietly.
          if (ec) co_return;
          ++accepted;
          net::co_spawn(acceptor.get_executor(),
                        one_connection(std::move(socket), answer_bytes, close_after, close_notify),
                        net::detached);
        }
      },
      net::detached);
}

net::awaitable<void> tls_peer::one_connection(tcp::socket socket, std::string answer_bytes,
                                              bool close_after, bool close_notify) {
  net::ssl::stream<tcp::socket> s(std::move(socket), context);
  const auto [handshake_ec] = co_await s.async_handshake(net::ssl::stream_base::server, no_throw);
  // A client that rejects the certificate ends here: counted in accepted, but with no entry in
  // requests.
  if (handshake_ec) co_return;
  std::string input;
  for (;;) {
    const auto [ec, head] =
        co_await net::async_read_until(s, net::dynamic_buffer(input), "\r\n\r\n", no_throw);
    if (ec) co_return;
    // head is the length up to and including the blank line. The read may have taken in more, and
    // what follows stays in input for the next round. Recording comes before the answer, so a
    // client that has its answer finds its request listed.
    requests.push_back(input.substr(0, head));
    input.erase(0, head);
    co_await net::async_write(s, net::buffer(answer_bytes), no_throw);
    if (!close_after) continue;
    // Without the alert the socket simply closes when s is destroyed, and the client sees the
    // stream cut off.
    if (close_notify) co_await s.async_shutdown(no_throw);
    co_return;
  }
}

} // namespace proxy::testing
