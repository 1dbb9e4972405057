// CONNECT tunnels through a proxy scripted in the test: what is asked, and what each answer means.
#include "proxy/platform/tunnel.hpp"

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
using proxy::platform::open_tunnel;
using proxy::platform::proxy_credentials;

struct outcome {
  std::string error;
  std::string asked;     // the request head the proxy read
  std::string delivered; // what reached the proxy after the head
  std::string answered;  // what the client read back through the tunnel
};

/// The proxy answers `answer` to the CONNECT head; after a 200 it echoes one message.
outcome tunnel(const std::string& answer, const std::optional<proxy_credentials>& credentials,
               bool close_instead = false) {
  net::io_context io;
  tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  outcome seen;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        tcp::socket peer = co_await acceptor.async_accept(net::use_awaitable);
        std::string input;
        const std::size_t head = co_await net::async_read_until(peer, net::dynamic_buffer(input),
                                                                "\r\n\r\n", net::use_awaitable);
        seen.asked = input.substr(0, head);
        if (close_instead) co_return;
        co_await net::async_write(peer, net::buffer(answer), net::use_awaitable);
        if (answer.find(" 200 ") == std::string::npos) co_return;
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
        co_await net::async_write(s, net::buffer(std::string("hello")), net::use_awaitable);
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
    EXPECT_EQ(o.error.substr(0, r.error.size()), r.error) << r.answer;
  }
}

TEST(Tunnel, AProxyThatHangsUpIsARefusal) {
  const outcome o = tunnel("", std::nullopt, true);
  EXPECT_EQ(o.error.substr(0, 18), "proxyconnect tcp: ");
}

} // namespace
