// The CONNECT exchange. The proxy's answer is read with the same rules and head limit as any
// response; whatever the proxy sends after a 200 head belongs to the tunnel's peer, and none
// may come before the client speaks.
#include "proxy/platform/tunnel.hpp"

#include "proxy/platform/http1_response.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>

namespace proxy::platform {
namespace {

namespace net = boost::asio;
// Completions arrive as a tuple with the error code first instead of throwing, so a network
// failure can be turned into the returned text.
constexpr auto no_throw = net::as_tuple(net::use_awaitable);
constexpr std::size_t max_head = 10u << 20;

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters for every started group of three bytes, then a NUL that
  // its result does not count. For 5 bytes that is 4 * ((5 + 2) / 3) + 1 = 9 bytes of room and n =
  // 8, so the resize below drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

} // namespace

std::string connect_request(std::string_view authority,
                            const std::optional<proxy_credentials>& credentials,
                            std::string_view user_agent) {
  std::string request;
  request.append("CONNECT ").append(authority).append(" HTTP/1.1\r\nHost: ").append(authority);
  request.append("\r\nUser-Agent: ").append(user_agent).append("\r\n");
  if (credentials) {
    // User and password are joined by a colon before encoding: "a" and "b" give "a:b", sent as
    // "YTpi".
    request.append("Proxy-Authorization: Basic ")
        .append(base64(credentials->user + ":" + credentials->password))
        .append("\r\n");
  }
  request.append("\r\n");
  return request;
}

template <class Stream>
task<std::string> open_tunnel(Stream& stream, std::string_view authority,
                              const std::optional<proxy_credentials>& credentials,
                              std::string_view user_agent) {
  // Kept in the coroutine frame because net::buffer only refers to the bytes, which must stay put
  // until the write completes.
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
      // Only 200 opens the tunnel. Any other final status, even another 2xx such as 204, is
      // returned as an error text.
      if (decoder.status() == 200) co_return "";
      co_return "proxyconnect tcp: the proxy answered " + std::to_string(decoder.status());
    }
    if (step == response_decoder::step::failed) co_return "proxyconnect tcp: " + decoder.error();
    const auto [ec, n] = co_await stream.async_read_some(net::buffer(buffer), no_throw);
    // A proxy that closes before its head is complete ends up here too, since end of file is
    // reported as an error code.
    if (ec) co_return "proxyconnect tcp: " + ec.message();
    input.append(buffer, n);
  }
}

// The template body is visible only in this file, so each stream type needs an instantiation here
// and its extern declaration in the header.
template task<std::string> open_tunnel(net::ip::tcp::socket&, std::string_view,
                                       const std::optional<proxy_credentials>&, std::string_view);
template task<std::string> open_tunnel(tls_stream&, std::string_view,
                                       const std::optional<proxy_credentials>&, std::string_view);

} // namespace proxy::platform
