// The CONNECT exchange. The proxy's answer is read with the same rules and head limit as any
// response; whatever the proxy sends after a 200 head belongs to the tunnel's peer, and none
// may come before the client speaks.
#include "proxy/platform/client/tunnel.hpp"
#include "proxy/platform/runtime/no_throw.hpp"

#include "proxy/platform/client/http1_response.hpp"
#include "proxy/platform/formats/ip.hpp"
#include "proxy/platform/formats/url.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>

#include <charconv>

namespace proxy::platform {
namespace {

namespace net = boost::asio;
// The limit is 10 × 2^20 = 10,485,760 bytes; open_tunnel passes it for both of the decoder's
// limits.
constexpr std::size_t max_head = 10u << 20;

// Every 3 input bytes, or a remainder of 1 or 2, become 4 characters, and EVP_EncodeBlock also
// writes a terminating NUL, which is what the extra byte is for. Five bytes need 4 * 2 + 1 = 9;
// the call returns 8, and the resize drops the NUL.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// One SOCKS round trip: sends all of `out`, then waits for exactly `reply_size` bytes, so a caller
// may index `reply` up to that size once the result is empty. Any other result is the error text.
// Reading no more than asked leaves later bytes on the socket for the next step.
task<std::string> exchange_bytes(net::ip::tcp::socket& socket, const std::string& out,
                                 std::size_t reply_size, std::string& reply) {
  const auto [write_ec, written] = co_await net::async_write(socket, net::buffer(out), no_throw);
  if (write_ec) co_return "socks connect: " + write_ec.message();
  reply.resize(reply_size);
  const auto [read_ec, n] = co_await net::async_read(socket, net::buffer(reply), no_throw);
  if (read_ec) co_return "socks connect: " + read_ec.message();
  co_return "";
}

// A type byte, then the address: 1 with the last four of the parsed 16 bytes for IPv4, 4 with all
// 16 for IPv6, 3 with a length byte and the name for anything else. The length must fit one byte,
// which open_socks5 checks first.
std::string socks_address(const std::string& host) {
  const auto ip = parse_ip(host);
  if (ip && ip->v4)
    return std::string("\x01") + std::string(ip->bytes.begin() + 12, ip->bytes.end());
  if (ip) return std::string("\x04") + std::string(ip->bytes.begin(), ip->bytes.end());
  return std::string("\x03") + static_cast<char>(host.size()) + host;
}

} // namespace

std::optional<proxy_address> parse_proxy_address(std::string_view text) {
  const auto u = parse_url(text);
  if (!u || u->host.empty()) return std::nullopt;
  proxy_address a;
  a.scheme = u->scheme;
  if (u->has_user) {
    a.credentials = user_credentials(u->user_info);
    // User information that cannot be read rejects the whole address, rather than going on without
    // credentials.
    if (!a.credentials) return std::nullopt;
  }
  // The proxy rules always write the port.
  const host_port parts = split_url_host(u->host);
  const auto [end, error] =
      std::from_chars(parts.port.data(), parts.port.data() + parts.port.size(), a.port);
  // The port must be present, in range and digits to its end: "8080x" stops the parse early and is
  // refused.
  if (parts.port.empty() || error != std::errc{} || end != parts.port.data() + parts.port.size())
    return std::nullopt;
  a.host = std::string(parts.host);
  return a;
}

// Runs greeting, optional login and connect request in that order, each waiting for the proxy's
// reply. An empty result means the socket now carries the peer's bytes; after an error the
// exchange may have stopped halfway.
task<std::string> open_socks5(net::ip::tcp::socket& socket, const std::string& host,
                              std::uint16_t port,
                              const std::optional<proxy_credentials>& credentials) {
  if (host.size() > 255) co_return "socks connect: host name too long";
  std::string reply;
  // The lengths are given because the bytes include NULs, at which a plain C string would end.
  // With credentials both no authentication (0) and username/password (2) are offered, and the
  // proxy picks.
  const std::string greeting =
      credentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  const std::string greeting_error = co_await exchange_bytes(socket, greeting, 2, reply);
  if (!greeting_error.empty()) co_return greeting_error;
  if (reply[0] != 5) co_return "socks connect: not a SOCKS5 proxy";
  // A proxy that picks 0 skips the login even when credentials exist. Picking 2 without
  // credentials falls to the next branch and fails.
  if (reply[1] == 2 && credentials) {
    const auto& [user, password] = *credentials;
    if (user.empty() || user.size() > 255 || password.size() > 255)
      co_return "socks connect: invalid username/password";
    // Each length takes one byte, hence the 255 limits above; an empty password is allowed, an
    // empty user is not.
    const std::string login = std::string(1, '\x01') + static_cast<char>(user.size()) + user +
                              static_cast<char>(password.size()) + password;
    const std::string login_error = co_await exchange_bytes(socket, login, 2, reply);
    if (!login_error.empty()) co_return login_error;
    if (reply[1] != 0) co_return "socks connect: username/password authentication failed";
  } else if (reply[1] != 0) {
    co_return "socks connect: no acceptable authentication methods";
  }
  // The port goes high byte first: 443 is sent as 0x01 0xbb.
  const std::string request = std::string("\x05\x01\x00", 3) + socks_address(host) +
                              static_cast<char>(port >> 8) + static_cast<char>(port & 0xff);
  // The reply's bound address is read whole and thrown away: first its fixed part and its type.
  const std::string connect_error = co_await exchange_bytes(socket, request, 5, reply);
  if (!connect_error.empty()) co_return connect_error;
  if (reply[1] != 0)
    co_return "socks connect: the proxy refused, code " +
        std::to_string(static_cast<unsigned char>(reply[1]));
  const auto kind = static_cast<unsigned char>(reply[3]);
  // The five bytes already read hold four fixed ones and the first of the address, hence the -1:
  // IPv4 leaves 4 + 2 - 1 = 5. For a name that fifth byte is its length, so a 9-byte name leaves 9
  // + 2 = 11. Known types never give 0, which therefore marks an unknown one.
  const std::size_t rest = kind == 1   ? 4 + 2 - 1
                           : kind == 4 ? 16 + 2 - 1
                           : kind == 3 ? static_cast<unsigned char>(reply[4]) + 2u
                                       : 0;
  if (rest == 0) co_return "socks connect: unknown address type in the reply";
  std::string bound(rest, '\0');
  const auto [ec, n] = co_await net::async_read(socket, net::buffer(bound), no_throw);
  if (ec) co_return "socks connect: " + ec.message();
  co_return "";
}

std::string connect_request(std::string_view authority,
                            const std::optional<proxy_credentials>& credentials,
                            std::string_view user_agent) {
  std::string request;
  request.append("CONNECT ").append(authority).append(" HTTP/1.1\r\nHost: ").append(authority);
  request.append("\r\nUser-Agent: ").append(user_agent).append("\r\n");
  if (credentials) {
    request.append("Proxy-Authorization: Basic ")
        .append(base64(credentials->user + ":" + credentials->password))
        .append("\r\n");
  }
  request.append("\r\n");
  return request;
}

// Sends the CONNECT request, then alternates between asking the decoder for a head and reading
// more input. Only status 200 opens the tunnel, with an empty result; another final status, a
// malformed head or a failed read gives an error text.
template <class Stream>
task<std::string> open_tunnel(Stream& stream, std::string_view authority,
                              const std::optional<proxy_credentials>& credentials,
                              std::string_view user_agent) {
  const std::string request = connect_request(authority, credentials, user_agent);
  const auto [write_ec, written] =
      co_await net::async_write(stream, net::buffer(request), no_throw);
  if (write_ec) co_return "proxyconnect tcp: " + write_ec.message();
  response_decoder decoder(max_head, max_head);
  std::string input;
  char buffer[4096];
  for (;;) {
    std::string_view unread = input;
    const response_decoder::step step = decoder.next(unread);
    if (step == response_decoder::step::head) {
      if (decoder.status() == 200) co_return "";
      co_return "proxyconnect tcp: the proxy answered " + std::to_string(decoder.status());
    }
    if (step == response_decoder::step::failed) co_return "proxyconnect tcp: " + decoder.error();
    const auto [ec, n] = co_await stream.async_read_some(net::buffer(buffer), no_throw);
    if (ec) co_return "proxyconnect tcp: " + ec.message();
    input.append(buffer, n);
  }
}

// The template's body is visible only in this source file, so each stream type it is used with
// needs an instantiation here, or the caller fails to link.
template task<std::string> open_tunnel(net::ip::tcp::socket&, std::string_view,
                                       const std::optional<proxy_credentials>&, std::string_view);
template task<std::string> open_tunnel(tls_stream&, std::string_view,
                                       const std::optional<proxy_credentials>&, std::string_view);

} // namespace proxy::platform
