// CONNECT tunnels through a proxy scripted in the test: what is asked, and what each answer means.
#include "proxy/platform/client/tunnel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace {

namespace net = boost::asio;
using net::ip::tcp;
using proxy::platform::open_socks5;
using proxy::platform::open_tunnel;
using proxy::platform::parse_proxy_address;
using proxy::platform::proxy_credentials;

struct outcome {
  // Empty when open_tunnel() succeeded.
  std::string error;
  std::string asked;     // the request head the proxy read
  std::string delivered; // what reached the proxy after the head
  std::string answered;  // what the client read back through the tunnel
};

/// The proxy answers `answer` to the CONNECT head; after a 200 it echoes one message.
outcome tunnel(const std::string& answer, const std::optional<proxy_credentials>& credentials,
               bool close_instead = false) {
  // Proxy and client take turns on this one context and thread, so both can write to `seen`
  // without a lock. The references they capture stay valid because io.run() finishes before the
  // function returns.
  net::io_context io;
  tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  outcome seen;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        tcp::socket peer = co_await acceptor.async_accept(net::use_awaitable);
        std::string input;
        // The read may take in bytes beyond the blank line; `head` counts only up to and including
        // it, so `asked` is cut there.
        const std::size_t head = co_await net::async_read_until(peer, net::dynamic_buffer(input),
                                                                "\r\n\r\n", net::use_awaitable);
        seen.asked = input.substr(0, head);
        // Returning destroys `peer` and closes the connection, so the client meets the end of the
        // stream where it expects an answer.
        if (close_instead) co_return;
        co_await net::async_write(peer, net::buffer(answer), net::use_awaitable);
        // Searches the whole answer, so "100 Continue" followed by "200 OK" also goes on to the
        // read below. When the client then gives up and closes its socket, that read throws,
        // `detached` drops the exception and `delivered` stays empty.
        if (answer.find(" 200 ") == std::string::npos) co_return;
        // Relies on the client sending nothing after the head until it has the answer: the five
        // bytes are read to the start of `input`, over anything left there.
        input.erase(0, head);
        input.resize(5);
        co_await net::async_read(peer, net::buffer(input.data() + 0, 5), net::use_awaitable);
        seen.delivered = input;
        co_await net::async_write(peer, net::buffer(input), net::use_awaitable);
      },
      net::detached);
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        tcp::socket s(io);
        co_await s.async_connect(acceptor.local_endpoint(), net::use_awaitable);
        seen.error = co_await open_tunnel(s, "app.box.test:443", credentials, "ua/1");
        if (!seen.error.empty()) co_return;
        // The temporary string lives until the end of the full expression, and so through the
        // co_await that sends it.
        co_await net::async_write(s, net::buffer(std::string("hello")), net::use_awaitable);
        // The buffer covers the string's current size, so it has to be five bytes long before the
        // read.
        seen.answered.resize(5);
        co_await net::async_read(s, net::buffer(seen.answered), net::use_awaitable);
      },
      net::detached);
  io.run();
  return seen;
}

TEST(Tunnel, AsksForTheAuthorityAndCarriesBytesOnceAccepted) {
  const outcome o = tunnel("HTTP/1.1 200 Connection established\r\n\r\n", std::nullopt);
  EXPECT_EQ(o.error, "");
  // Comparing the whole head also fixes the order of the headers and shows that no
  // Proxy-Authorization is sent without credentials.
  EXPECT_EQ(
      o.asked,
      "CONNECT app.box.test:443 HTTP/1.1\r\nHost: app.box.test:443\r\nUser-Agent: ua/1\r\n\r\n");
  EXPECT_EQ(o.delivered, "hello");
  EXPECT_EQ(o.answered, "hello");
}

TEST(Tunnel, CredentialsGoAsBasicAuthorization) {
  struct row {
    proxy_credentials credentials;
    std::string header;
  };
  // Basic joins user and password with a colon before encoding, so a password may itself contain
  // one. The second row shows that empty credentials still send the header; only absent ones leave
  // it out.
  const std::vector<row> rows = {
      {{"user", "p@ss:w"}, "Proxy-Authorization: Basic dXNlcjpwQHNzOnc=\r\n"},
      {{"", ""}, "Proxy-Authorization: Basic Og==\r\n"},
  };
  for (const row& r : rows) {
    const outcome o = tunnel("HTTP/1.1 200 OK\r\n\r\n", r.credentials);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.asked, "CONNECT app.box.test:443 HTTP/1.1\r\nHost: app.box.test:443\r\n"
                       "User-Agent: ua/1\r\n" +
                           r.header + "\r\n");
  }
}

TEST(Tunnel, AnythingButA200IsARefusal) {
  struct row {
    std::string answer;
    std::string error;
  };
  // A 204 is refused although it is in the 2xx range, and a 100 is taken as the final answer
  // rather than skipped in favour of the 200 behind it.
  const std::vector<row> rows = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
       "proxyconnect tcp: the proxy answered 407"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "proxyconnect tcp: the proxy answered 403"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "proxyconnect tcp: the proxy answered 204"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
       "proxyconnect tcp: the proxy answered 100"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "proxyconnect tcp: "},
  };
  for (const row& r : rows) {
    const outcome o = tunnel(r.answer, std::nullopt);
    // Only the prefix is compared, because the row with a non-HTTP answer leaves the rest of the
    // message open.
    EXPECT_EQ(o.error.substr(0, r.error.size()), r.error) << r.answer;
  }
}

TEST(Tunnel, AProxyThatHangsUpIsARefusal) {
  const outcome o = tunnel("", std::nullopt, true);
  // 18 is the length of the prefix, including its trailing space.
  EXPECT_EQ(o.error.substr(0, 18), "proxyconnect tcp: ");
}

TEST(ProxyAddress, ReadsTheFormTheProxyRulesWrite) {
  struct row {
    std::string text;
    bool parses;
    std::string scheme, host;
    std::uint16_t port;
    std::optional<proxy_credentials> credentials;
  };
  // Escapes are decoded after the split: "u%3Ax:p%40ss" gives user "u:x" and password "p@ss", and
  // "[fd00::1%25eth0]" loses its brackets and becomes "fd00::1%eth0". A port is required and 0 is
  // accepted, but 99999 is beyond 16 bits and "%zz" is no valid escape. "u:@" means an empty
  // password, not missing credentials.
  const std::vector<row> rows = {
      {"http://px:3128", true, "http", "px", 3128, std::nullopt},
      {"https://u%3Ax:p%40ss@px:443", true, "https", "px", 443, proxy_credentials{"u:x", "p@ss"}},
      {"socks5h://u:@[fd00::1%25eth0]:1080", true, "socks5h", "fd00::1%eth0", 1080,
       proxy_credentials{"u", ""}},
      {"http://127.0.0.1:0", true, "http", "127.0.0.1", 0, std::nullopt},
      {"http://px", false, "", "", 0, std::nullopt},
      {"http://px:99999", false, "", "", 0, std::nullopt},
      {"http://u:%zz@px:1", false, "", "", 0, std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    const auto a = parse_proxy_address(r.text);
    // An ASSERT, because after a mismatch the checks below could dereference an empty optional.
    ASSERT_EQ(a.has_value(), r.parses);
    if (!a) continue;
    EXPECT_EQ(a->scheme, r.scheme);
    EXPECT_EQ(a->host, r.host);
    EXPECT_EQ(a->port, r.port);
    // Stops here on a mismatch for the same reason: the next lines dereference `a->credentials`
    // whenever the row has some.
    ASSERT_EQ(a->credentials.has_value(), r.credentials.has_value());
    if (r.credentials) {
      EXPECT_EQ(a->credentials->user, r.credentials->user);
      EXPECT_EQ(a->credentials->password, r.credentials->password);
    }
  }
}

/// A SOCKS5 proxy that replies `method`, checks a login when it chose 2, and answers the connect
/// request with `code`; what it read is kept.
struct socks_outcome {
  std::string error;
  // Everything the proxy read, joined in order: greeting, methods, login if there was one, then
  // the request.
  std::string read;
};

// `credentials` must be set when `method` is 2, since the size of the expected login is computed
// from them.
socks_outcome socks(char method, char code, const std::optional<proxy_credentials>& credentials,
                    const std::string& host) {
  net::io_context io;
  tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  socks_outcome seen;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        tcp::socket peer = co_await acceptor.async_accept(net::use_awaitable);
        // The greeting is a version byte and a count, followed by that many method bytes.
        char greeting[2];
        co_await net::async_read(peer, net::buffer(greeting), net::use_awaitable);
        std::string methods(static_cast<std::size_t>(greeting[1]), '\0');
        co_await net::async_read(peer, net::buffer(methods), net::use_awaitable);
        seen.read = std::string(greeting, 2) + methods;
        const char choice[2] = {5, method};
        co_await net::async_write(peer, net::buffer(choice), net::use_awaitable);
        if (method == 2) {
          // The login is a version, a length, the user, another length and the password: for
          // "user" and "pw" that is 2 + 4 + 1 + 2 = 9 bytes.
          std::string login(2 + credentials->user.size() + 1 + credentials->password.size(), '\0');
          co_await net::async_read(peer, net::buffer(login), net::use_awaitable);
          seen.read += login;
          // Status 0 accepts the login.
          const char ok[2] = {1, 0};
          co_await net::async_write(peer, net::buffer(ok), net::use_awaitable);
        }
        // Four fixed bytes, a length byte, the name and a two-byte port: 19 bytes for
        // "app.box.test". The size is right only for a host sent by name; an address in binary
        // form has another length.
        std::string request(4 + 1 + host.size() + 2, '\0');
        co_await net::async_read(peer, net::buffer(request), net::use_awaitable);
        seen.read += request;
        const char reply[10] = {5, code, 0, 1, 10, 0, 0, 1, 0x1f, 0x10};
        co_await net::async_write(peer, net::buffer(reply), net::use_awaitable);
      },
      net::detached);
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        tcp::socket s(io);
        co_await s.async_connect(acceptor.local_endpoint(), net::use_awaitable);
        seen.error = co_await open_socks5(s, host, 443, credentials);
      },
      net::detached);
  io.run();
  return seen;
}

TEST(Socks5, ConnectsByNameWithOrWithoutALogin) {
  const socks_outcome plain = socks(0, 0, std::nullopt, "app.box.test");
  EXPECT_EQ(plain.error, "");
  // The explicit lengths keep the zero bytes, at which a plain literal would be cut short. 0x0c is
  // 12, the length of the name, and 0x01bb is port 443.
  EXPECT_EQ(plain.read, std::string("\x05\x01\x00", 3) + std::string("\x05\x01\x00\x03\x0c", 5) +
                            "app.box.test\x01\xbb");
  const socks_outcome login = socks(2, 0, proxy_credentials{"user", "pw"}, "app.box.test");
  EXPECT_EQ(login.error, "");
  // With credentials the client offers two methods, 0 for no login and 2 for user and password,
  // and the proxy picks the second.
  EXPECT_EQ(login.read.substr(0, 4), std::string("\x05\x02\x00\x02", 4));
  // Skips the 4-byte greeting and takes the 9 bytes of the login.
  EXPECT_EQ(login.read.substr(4, 9), std::string("\x01\x04user\x02pw"));
}

TEST(Socks5, ARefusalIsAFailure) {
  EXPECT_EQ(socks(0, 5, std::nullopt, "app.box.test").error,
            "socks connect: the proxy refused, code 5");
  // 0xff says that none of the offered methods is acceptable, so the client has to stop before any
  // request. The cast is needed because the value does not fit a signed char.
  EXPECT_EQ(socks(static_cast<char>(0xff), 0, std::nullopt, "x").error.substr(0, 14),
            "socks connect:");
}

} // namespace
