// Connections as the default client transport makes them: TCP, then a proxy's tunnel when the
// rules name one, then TLS for https with the protocol the peer picks.
#include "proxy/platform/client/connector.hpp"

#include "proxy/platform/client/dialer.hpp"
#include "proxy/platform/client/tunnel.hpp"
#include "proxy/platform/formats/text.hpp"
#include "proxy/platform/formats/url.hpp"

#include <openssl/ssl.h>

#include <array>
#include <charconv>

namespace proxy::platform {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using failure_kind = outbound_failure::kind;

// Turns a peer into a connection ready for a codec, or into a failure whose kind tells which stage
// broke: proxy, dial, tls or protocol. The connector's run dials the proxy or the peer and hands a
// plain http socket back at once. For https, through yields an unstarted TLS stream over the
// socket or tunnel, and secure does the handshake on it and reads off the protocol. The stages run
// strictly in that order, each taking over the socket or stream from the one before. The functions
// after the class word socket errors and build the pool's keys.
outbound_failure failed(failure_kind kind, std::string text) {
  return {kind, std::move(text)};
}

class connector {
public:
  connector(net::any_io_executor executor, const peer& to, const connect_options& options)
      : executor_(std::move(executor)), to_(to), options_(options) {}

  task<std::variant<connected, outbound_failure>> run() {
    std::optional<proxy_address> via;
    if (to_.proxy) {
      via = parse_proxy_address(*to_.proxy);
      if (!via)
        co_return failed(failure_kind::proxy, "proxyconnect tcp: the proxy address does not parse");
    }
    dial_options how;
    how.timeout = options_.connect_timeout;
    how.keepalive = options_.keepalive;
    // With a proxy the TCP connection goes to the proxy's host and port; to_ still names the peer,
    // for the tunnel and the inner handshake.
    std::string host = via ? via->host : to_.address;
    dial_result dialed = co_await dial(executor_, std::move(host), via ? via->port : to_.port, how);
    if (!dialed.socket)
      co_return via ? failed(failure_kind::proxy, "proxyconnect tcp: " + dialed.error)
                    : failed(failure_kind::dial, dialed.error);
    if (!to_.https) co_return connected{std::move(*dialed.socket), wire_protocol::http1};
    // This has to come before through and secure, which both dereference options_.tls unchecked.
    if (!options_.tls) co_return failed(failure_kind::tls, "no TLS client for https");
    auto stream = co_await through(std::move(*dialed.socket), via);
    if (auto* why = std::get_if<outbound_failure>(&stream)) co_return std::move(*why);
    co_return co_await secure(std::move(std::get<std::unique_ptr<tls_stream>>(stream)));
  }

private:
  // The stream TLS to the peer starts on: the connection itself, or the tunnel a proxy opens on
  // it (an https proxy is spoken to over TLS of its own, which offers no HTTP/2).
  task<std::variant<std::unique_ptr<tls_stream>, outbound_failure>>
  through(tcp::socket socket, const std::optional<proxy_address>& via) {
    auto& context = options_.tls->context();
    if (!via) co_return std::make_unique<tls_stream>(std::move(socket), context);
    // SOCKS takes the peer's address and port apart, while the tunnels below take them joined as
    // one target. Any scheme other than socks5h and https gets the tunnel request straight on the
    // socket.
    if (via->scheme == "socks5h") {
      std::string error = co_await open_socks5(socket, to_.address, to_.port, via->credentials);
      if (!error.empty()) co_return failed(failure_kind::proxy, std::move(error));
      co_return std::make_unique<tls_stream>(std::move(socket), context);
    }
    const std::string target = join_host_port(to_.address, std::to_string(to_.port));
    if (via->scheme != "https") {
      std::string error =
          co_await open_tunnel(socket, target, via->credentials, options_.proxy_user_agent);
      if (!error.empty()) co_return failed(failure_kind::proxy, std::move(error));
      co_return std::make_unique<tls_stream>(std::move(socket), context);
    }
    auto outer = std::make_unique<tls_stream>(std::move(socket), context);
    // ALPN's wire form is a length byte before each name: 8, then the eight characters of
    // http/1.1, nine bytes in all. It must be set before the handshake, which sends the offer.
    static constexpr unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_set_alpn_protos(outer->native_handle(), http11, sizeof http11);
    const tls_outcome outcome =
        co_await options_.tls->handshake(*outer, via->host, options_.tls_handshake_timeout);
    if (!outcome.error.empty())
      co_return failed(failure_kind::proxy, "proxyconnect tcp: " + outcome.error);
    std::string error =
        co_await open_tunnel(*outer, target, via->credentials, options_.proxy_user_agent);
    if (!error.empty()) co_return failed(failure_kind::proxy, std::move(error));
    // The outer stream moves into the carrier, so the TLS to the peer runs inside the TLS to the
    // proxy and owns it. The peer's handshake is still to come, in secure.
    co_return std::make_unique<tls_stream>(tls_carrier(std::move(outer)), context);
  }

  // The handshake with the peer itself, and the protocol it chose.
  task<std::variant<connected, outbound_failure>> secure(std::unique_ptr<tls_stream> stream) {
    // The name given is the peer's even behind a proxy, since the tunnel's far end is the peer.
    const tls_outcome outcome =
        co_await options_.tls->handshake(*stream, to_.address, options_.tls_handshake_timeout);
    if (!outcome.error.empty()) co_return failed(failure_kind::tls, outcome.error);
    if (outcome.protocol == "h2") co_return connected{std::move(stream), wire_protocol::http2};
    // An empty protocol means the peer chose none, which counts as HTTP/1.1; only a name other
    // than h2 and http/1.1 fails.
    if (!outcome.protocol.empty() && outcome.protocol != "http/1.1")
      co_return failed(failure_kind::protocol,
                       "the peer chose " + outcome.protocol + ", which this client does not speak");
    co_return connected{std::move(stream), wire_protocol::http1};
  }

  net::any_io_executor executor_;
  // Both are references, so the caller's peer and options must outlive the whole connect, across
  // every suspension.
  const peer& to_;
  const connect_options& options_;
};

} // namespace

outbound_failure describe(failure_kind kind, socket_op op, const peer& at,
                          const boost::system::error_code& ec) {
  // For a read from example.com port 443 that was reset, the text is "read tcp example.com:443:
  // read: connection reset by peer".
  const std::string message = lowercase_first(ec.message());
  const std::string_view verb = op == socket_op::read ? "read" : "write";
  return {kind, std::string(verb) + " tcp " + join_host_port(at.address, std::to_string(at.port)) +
                    ": " + std::string(verb) + ": " + message};
}

// Built in one block: a key is made for every request.
std::string peer::key_of(bool https, std::string_view address, std::uint16_t port,
                         const std::optional<std::string>& proxy) {
  const std::string_view scheme = https ? "https|" : "http|";
  // A 16-bit port has at most five digits (65535), so eight characters suffice and to_chars cannot
  // fail.
  std::array<char, 8> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), port);
  const std::string_view port_text(digits.data(), static_cast<std::size_t>(end - digits.data()));
  const std::string_view via = proxy ? std::string_view(*proxy) : std::string_view();
  std::string key;
  // The 2 is for the two bars appended below; the scheme brings its own. A direct https peer gives
  // "https|example.com|443|", and a proxy's address would follow the last bar, so direct and
  // proxied connections never share a key.
  key.reserve(scheme.size() + address.size() + port_text.size() + via.size() + 2);
  key.append(scheme).append(address).append("|").append(port_text).append("|").append(via);
  return key;
}

task<std::variant<connected, outbound_failure>>
connect(net::any_io_executor executor, const peer& to, const connect_options& options) {
  // The connector lives in this coroutine's frame, and run uses it after each suspension. Awaiting
  // here keeps it alive; returning run's task directly would leave that task with a dead object.
  connector c(std::move(executor), to, options);
  co_return co_await c.run();
}

} // namespace proxy::platform
