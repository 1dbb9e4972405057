// The test forward proxy.
#include "tests/support/forward_proxy.hpp"

#include "proxy/platform/runtime/no_throw.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <charconv>

namespace proxy::testing {
namespace {

namespace net = boost::asio;
using net::ip::tcp;
using proxy::platform::no_throw;

// Copies from one side to the other until either ends, then closes both. `keep` holds whatever
// the two sides rest on.
template <class From, class To>
net::awaitable<void> pump(std::shared_ptr<From> from, std::shared_ptr<To> to,
                          std::shared_ptr<void> /*keep*/) {
  std::array<char, 16384> buffer;
  for (;;) {
    // Takes whatever has arrived instead of waiting for a full buffer, so short messages pass
    // through at once. End of file counts as an error and ends the loop.
    const auto [read_ec, n] = co_await from->async_read_some(net::buffer(buffer), no_throw);
    if (read_ec) break;
    const auto [write_ec, written] =
        co_await net::async_write(*to, net::buffer(buffer.data(), n), no_throw);
    if (write_ec) break;
  }
  // Closing both sockets also fails whatever the pump of the other direction is waiting for, so
  // that one ends too. lowest_layer() reaches the TCP socket beneath a TLS stream.
  boost::system::error_code ignored;
  from->lowest_layer().close(ignored);
  to->lowest_layer().close(ignored);
}

// The port of "host:port" or "[v6]:port" at the end of a CONNECT request line's target.
std::uint16_t port_of(const std::string& head) {
  // The target lies between the first two spaces, and searching backwards from the second finds
  // the port's colon even after a bracketed address. In "CONNECT [::1]:443 HTTP/1.1" the spaces
  // are at 7 and 17 and the colon at 13, which leaves "443".
  const auto space = head.find(' ');
  const auto end = head.find(' ', space + 1);
  const auto colon = head.rfind(':', end);
  std::uint16_t port = 0;
  std::from_chars(head.data() + colon + 1, head.data() + end, port);
  return port;
}

} // namespace

// Accepts clients on loopback and serves each in its own coroutine, which speaks SOCKS5 or
// CONNECT, the latter plain or over TLS. Once the request is read, reach() connects to the
// requested port and splice() starts one pump per direction. The coroutines share the lists and
// the counter without locks, so the io_context must be run by one thread.
struct forward_proxy::impl : std::enable_shared_from_this<impl> {
  // Port 0 lets the system choose a free port, which port() reads back. The acceptor is built from
  // the member `io`, so `io` must stay declared before it.
  impl(net::io_context& context, forward_proxy_settings s)
      : io(context), settings(std::move(s)), acceptor(io, {net::ip::make_address("127.0.0.1"), 0}),
        tls(net::ssl::context::tls_server) {
    if (settings.certificate) {
      tls.use_certificate_chain(net::buffer(settings.certificate->certificate_pem));
      tls.use_private_key(net::buffer(settings.certificate->key_pem), net::ssl::context::pem);
    }
  }

  net::awaitable<void> accept_all() {
    // Held in the coroutine frame so that the impl outlives its forward_proxy while an accept is
    // pending; stop() closes the acceptor, which ends the loop.
    const auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(no_throw);
      if (ec) co_return;
      auto client = std::make_shared<tcp::socket>(std::move(socket));
      open.push_back(client);
      // Spawned rather than awaited, so a slow client does not hold up the next accept.
      net::co_spawn(io, serve(client), net::detached);
    }
  }

  net::awaitable<void> serve(std::shared_ptr<tcp::socket> client) {
    const auto self = shared_from_this();
    if (settings.speaks == forward_proxy_settings::kind::socks5) {
      co_await serve_socks5(client);
      co_return;
    }
    if (settings.speaks == forward_proxy_settings::kind::connect) {
      co_await serve_connect(client, client);
      co_return;
    }
    // The TLS stream only refers to the socket, so the socket must outlive it. That is why
    // serve_connect() takes both and hands the socket on to the pumps.
    const auto secured = std::make_shared<net::ssl::stream<tcp::socket&>>(*client, tls);
    const auto [ec] = co_await secured->async_handshake(net::ssl::stream_base::server, no_throw);
    if (!ec) co_await serve_connect(secured, client);
  }

  template <class Stream>
  net::awaitable<void> serve_connect(std::shared_ptr<Stream> client,
                                     std::shared_ptr<tcp::socket> socket) {
    std::string input;
    // The read may go past the blank line. head_size counts only up to its end, and the rest of
    // `input` already belongs to the tunnel.
    const auto [ec, head_size] =
        co_await net::async_read_until(*client, net::dynamic_buffer(input), "\r\n\r\n", no_throw);
    if (ec) co_return;
    const std::string head = input.substr(0, head_size);
    // Recorded before any refusal is decided, so asked() lists refused requests as well.
    asked.push_back(head);
    std::string refusal;
    if (settings.refusal) refusal = *settings.refusal;
    // Compares the whole header line, case included. A missing or different value gives the 407
    // even when settings.refusal names another answer.
    if (settings.required_authorization &&
        head.find("\r\nProxy-Authorization: " + *settings.required_authorization + "\r\n") ==
            std::string::npos)
      refusal = "HTTP/1.1 407 Proxy Authentication Required";
    if (!refusal.empty()) {
      const std::string answer = refusal + "\r\nContent-Length: 0\r\n\r\n";
      co_await net::async_write(*client, net::buffer(answer), no_throw);
      co_return;
    }
    auto upstream = co_await reach(port_of(head));
    if (!upstream) co_return;
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    const auto [write_ec, n] =
        co_await net::async_write(*client, net::buffer(established), no_throw);
    if (write_ec) co_return;
    // Bytes that came along with the head go upstream before the pumps start, otherwise they would
    // be lost or arrive out of order.
    input.erase(0, head_size);
    if (!input.empty()) co_await net::async_write(*upstream, net::buffer(input), no_throw);
    splice(client, upstream, socket);
  }

  net::awaitable<void> serve_socks5(std::shared_ptr<tcp::socket> socket) {
    tcp::socket& client = *socket;
    std::array<unsigned char, 262> b{};
    // The second byte is the number of login methods that follow, at most 255, so the list fits
    // the buffer. A greeting of 5, 1, 0 leaves one more byte to read.
    auto [ec, n] = co_await net::async_read(client, net::buffer(b.data(), 2), no_throw);
    if (ec) co_return;
    std::tie(ec, n) = co_await net::async_read(client, net::buffer(b.data(), b[1]), no_throw);
    if (ec) co_return;
    const unsigned char no_login[2] = {5, 0};
    std::tie(ec, n) = co_await net::async_write(client, net::buffer(no_login), no_throw);
    std::tie(ec, n) = co_await net::async_read(client, net::buffer(b.data(), 4), no_throw);
    if (ec) co_return;
    std::string host;
    // The fourth byte is the address type: 3 is a name preceded by its length byte, 1 is four
    // bytes of IPv4. Other types end the connection without a reply.
    if (b[3] == 3) {
      std::tie(ec, n) = co_await net::async_read(client, net::buffer(b.data(), 1), no_throw);
      host.resize(b[0]);
      std::tie(ec, n) = co_await net::async_read(client, net::buffer(host), no_throw);
    } else if (b[3] == 1) {
      std::tie(ec, n) = co_await net::async_read(client, net::buffer(b.data(), 4), no_throw);
      host = net::ip::make_address_v4(std::array<unsigned char, 4>{b[0], b[1], b[2], b[3]})
                 .to_string();
    } else {
      co_return;
    }
    std::tie(ec, n) = co_await net::async_read(client, net::buffer(b.data(), 2), no_throw);
    if (ec) co_return;
    // The port comes high byte first: 1 and 187 give 256 + 187 = 443.
    const auto port = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
    asked.push_back(host + ":" + std::to_string(port));
    auto upstream = co_await reach(port);
    // The second byte tells the client the outcome, 0 for connected and 5 for refused; the rest is
    // a fixed IPv4 address and port.
    const unsigned char reply[10] = {
        5, static_cast<unsigned char>(upstream ? 0 : 5), 0, 1, 127, 0, 0, 1, 0, 0};
    std::tie(ec, n) = co_await net::async_write(client, net::buffer(reply), no_throw);
    if (ec || !upstream) co_return;
    splice(socket, upstream, socket);
  }

  net::awaitable<std::shared_ptr<tcp::socket>> reach(std::uint16_t port) {
    auto upstream = std::make_shared<tcp::socket>(io);
    // Connects to loopback whatever host the client named; only the port is taken from the
    // request.
    const auto [ec] =
        co_await upstream->async_connect({net::ip::make_address("127.0.0.1"), port}, no_throw);
    if (ec) co_return nullptr;
    open.push_back(upstream);
    ++granted;
    co_return upstream;
  }

  template <class Stream>
  static void splice(const std::shared_ptr<Stream>& client,
                     const std::shared_ptr<tcp::socket>& upstream,
                     const std::shared_ptr<void>& keep) {
    // Both pumps hold `keep`, so the socket beneath a TLS stream lives until the second of them
    // has finished.
    net::co_spawn(upstream->get_executor(), pump(client, upstream, keep), net::detached);
    net::co_spawn(upstream->get_executor(), pump(upstream, client, keep), net::detached);
  }

  void stop() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (const auto& weak : open)
      if (const auto s = weak.lock()) s->close(ignored);
  }

  net::io_context& io;
  forward_proxy_settings settings;
  tcp::acceptor acceptor;
  net::ssl::context tls;
  // Weak, so that the list does not keep a finished connection's socket open; stop() skips those
  // already gone.
  std::vector<std::weak_ptr<tcp::socket>> open;
  std::vector<std::string> asked;
  std::size_t granted = 0;
};

forward_proxy::forward_proxy(net::io_context& io, forward_proxy_settings settings)
    : impl_(std::make_shared<impl>(io, std::move(settings))) {
  // The acceptor already listens at this point, so port() is valid at once, but clients are served
  // only while `io` runs.
  net::co_spawn(io, impl_->accept_all(), net::detached);
}

forward_proxy::~forward_proxy() {
  impl_->stop();
}

std::uint16_t forward_proxy::port() const {
  return impl_->acceptor.local_endpoint().port();
}
const std::vector<std::string>& forward_proxy::asked() const {
  return impl_->asked;
}
std::size_t forward_proxy::tunnels() const {
  return impl_->granted;
}

} // namespace proxy::testing
