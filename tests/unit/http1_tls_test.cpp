// The HTTP/1.1 client over TLS, against a loopback TLS peer scripted in the test: the handshake's
// verdicts, pooled TLS connections, and bodies that end with the connection.
#include "proxy/platform/http1_client.hpp"

#include "tests/support/test_pki.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace net = boost::asio;
using net::ip::tcp;
using proxy::platform::exchange;
using proxy::platform::http1_options;
using proxy::platform::http1_transport;
using proxy::platform::outbound_request;
using proxy::platform::tls_client;
using proxy::platform::tls_stream;
using proxy::platform::trust_store;
using proxy::testing::issued_certificate;
using proxy::testing::test_ca;
constexpr auto no_throw = net::as_tuple(net::use_awaitable);

struct answer {
  unsigned status = 0;
  std::string body;
  bool ended = false;
  std::string error;
};

net::awaitable<answer> collect(exchange& e) {
  answer a;
  for (;;) {
    const exchange::event ev = co_await e.next();
    if (ev == exchange::event::head) a.status = e.status();
    if (ev == exchange::event::data) a.body += e.data();
    if (ev == exchange::event::end) a.ended = true;
    if (ev == exchange::event::failed) a.error = e.error_text();
    if (ev == exchange::event::end || ev == exchange::event::failed) co_return a;
  }
}

int choose_h2(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char*,
              unsigned, void*) {
  static const unsigned char h2[] = {'h', '2'};
  *out = h2;
  *out_size = 2;
  return SSL_TLSEXT_ERR_OK;
}

/// Each accepted connection answers every request with `answer`, then, when `close_after`, ends
/// the connection (with a closing alert when `close_notify`).
struct tls_peer {
  tls_peer(net::io_context& io, const issued_certificate& certificate)
      : context(net::ssl::context::tls_server),
        acceptor(io, {net::ip::make_address("127.0.0.1"), 0}) {
    context.use_certificate_chain(net::buffer(certificate.certificate_pem));
    context.use_private_key(net::buffer(certificate.key_pem), net::ssl::context::pem);
  }

  void serve(std::string answer_bytes, bool close_after = false, bool close_notify = true) {
    net::co_spawn(
        acceptor.get_executor(),
        [this, answer_bytes, close_after, close_notify]() -> net::awaitable<void> {
          for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(no_throw);
            if (ec) co_return;
            ++accepted;
            net::co_spawn(
                acceptor.get_executor(),
                one_connection(std::move(socket), answer_bytes, close_after, close_notify),
                net::detached);
          }
        },
        net::detached);
  }

  net::awaitable<void> one_connection(tcp::socket socket, std::string answer_bytes,
                                      bool close_after, bool close_notify) {
    tls_stream s(std::move(socket), context);
    const auto [handshake_ec] = co_await s.async_handshake(net::ssl::stream_base::server, no_throw);
    if (handshake_ec) co_return;
    std::string input;
    for (;;) {
      const auto [ec, head] =
          co_await net::async_read_until(s, net::dynamic_buffer(input), "\r\n\r\n", no_throw);
      if (ec) co_return;
      requests.push_back(input.substr(0, head));
      input.erase(0, head);
      co_await net::async_write(s, net::buffer(answer_bytes), no_throw);
      if (!close_after) continue;
      if (close_notify) co_await s.async_shutdown(no_throw);
      co_return;
    }
  }

  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  net::ssl::context context;
  tcp::acceptor acceptor;
  std::vector<std::string> requests;
  int accepted = 0;
};

class Http1Tls : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("h1-tls-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "empty");
    std::ofstream(dir_ / "ca.pem") << ca_.certificate_pem();
    setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", (dir_ / "empty").c_str(), 1);
    options_.tls = std::make_shared<tls_client>(trust_store::from_environment(),
                                                std::vector<std::string>{"h2", "http/1.1"});
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    std::filesystem::remove_all(dir_);
  }

  outbound_request get(std::uint16_t port) const {
    outbound_request r;
    r.https = true;
    r.address = "127.0.0.1";
    r.port = port;
    r.host = "127.0.0.1";
    return r;
  }

  /// Sends `count` requests one after another and collects their answers.
  std::vector<answer> ask(http1_transport& t, std::uint16_t port, int count) {
    std::vector<answer> answers;
    net::co_spawn(
        io_,
        [&]() -> net::awaitable<void> {
          for (int i = 0; i < count; ++i) {
            const auto e = t.open(get(port));
            e->start();
            answers.push_back(co_await collect(*e));
          }
          io_.stop();
        },
        net::detached);
    net::steady_timer guard(io_, std::chrono::seconds(20));
    guard.async_wait([&](boost::system::error_code ec) {
      if (!ec) io_.stop();
    });
    io_.run();
    return answers;
  }

  net::io_context io_;
  test_ca ca_{"h1 tls test CA"};
  test_ca stranger_{"another CA"};
  std::filesystem::path dir_;
  http1_options options_;
};

TEST_F(Http1Tls, KeptConnectionsCarryOneRequestAfterAnother) {
  tls_peer peer(io_, ca_.issue({}, {"127.0.0.1"}));
  peer.serve("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  http1_transport t(io_, options_);
  const std::vector<answer> answers = ask(t, peer.port(), 3);
  ASSERT_EQ(answers.size(), 3u);
  for (const answer& a : answers) {
    EXPECT_TRUE(a.ended) << a.error;
    EXPECT_EQ(a.body, "hello");
  }
  EXPECT_EQ(peer.accepted, 1);
  ASSERT_EQ(peer.requests.size(), 3u);
  EXPECT_EQ(peer.requests[0], "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST_F(Http1Tls, ABodyRunsToTheConnectionsEndWithOrWithoutAClosingAlert) {
  for (const bool close_notify : {true, false}) {
    SCOPED_TRACE(close_notify ? "closing alert" : "no closing alert");
    io_.restart();
    tls_peer peer(io_, ca_.issue({}, {"127.0.0.1"}));
    peer.serve("HTTP/1.1 200 OK\r\n\r\nuntil the end", true, close_notify);
    http1_transport t(io_, options_);
    const std::vector<answer> answers = ask(t, peer.port(), 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].ended) << answers[0].error;
    EXPECT_EQ(answers[0].body, "until the end");
  }
}

TEST_F(Http1Tls, APeerThatFailsTheHandshakeFailsTheExchange) {
  struct row {
    const char* what;
    issued_certificate certificate;
    bool h2 = false;
    std::string error;
  };
  const std::vector<row> rows = {
      {"untrusted", stranger_.issue({}, {"127.0.0.1"}), false, "tls: failed to verify certificate"},
      {"for another address", ca_.issue({}, {"127.0.0.2"}), false,
       "tls: failed to verify certificate"},
      {"chose h2", ca_.issue({}, {"127.0.0.1"}), true, "the peer chose h2"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    io_.restart();
    tls_peer peer(io_, r.certificate);
    if (r.h2) SSL_CTX_set_alpn_select_cb(peer.context.native_handle(), choose_h2, nullptr);
    peer.serve("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    http1_transport t(io_, options_);
    const std::vector<answer> answers = ask(t, peer.port(), 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].ended);
    EXPECT_EQ(answers[0].error.substr(0, r.error.size()), r.error);
    EXPECT_TRUE(peer.requests.empty());
  }
}

} // namespace
