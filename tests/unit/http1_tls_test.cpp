// The HTTP/1.1 client over TLS, against a loopback TLS peer scripted in the test: the handshake's
// verdicts, pooled TLS connections, and bodies that end with the connection.
#include "proxy/platform/client/client_transport.hpp"

#include "tests/support/collected.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/tls_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace {

namespace net = boost::asio;
using net::ip::tcp;
using proxy::platform::client_options;
using proxy::platform::client_transport;
using proxy::platform::exchange;
using proxy::platform::outbound_request;
using proxy::platform::tls_client;
using proxy::testing::collect;
using proxy::testing::collected;
using proxy::testing::issued_certificate;
using proxy::testing::test_ca;
using proxy::testing::tls_peer;

// Tests keep their peer and transport as locals, so both are gone before io_, which they run on,
// is destroyed. The client trusts ca_; stranger_ signs the certificate it has to turn down.
class Http1Tls : public ::testing::Test {
protected:
  void SetUp() override {
    options_.connect.tls = std::make_shared<tls_client>(proxy::testing::trusting(ca_),
                                                        std::vector<std::string>{"h2", "http/1.1"});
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
  std::vector<collected> ask(client_transport& t, std::uint16_t port, int count) {
    std::vector<collected> answers;
    net::co_spawn(
        io_,
        [&]() -> net::awaitable<void> {
          for (int i = 0; i < count; ++i) {
            // An answer is collected to its end before the next request opens, which lets one
            // pooled connection serve them in turn.
            const auto e = t.open(get(port));
            e->start();
            answers.push_back(co_await collect(*e));
          }
          // A listening peer or an idle pooled connection can leave work pending, so the loop is
          // stopped rather than left to run dry. A stopped context runs nothing more, hence the
          // restart() in tests that call this in a loop.
          io_.stop();
        },
        net::detached);
    proxy::testing::run_at_most(io_);
    return answers;
  }

  net::io_context io_;
  test_ca ca_{"h1 tls test CA"};
  test_ca stranger_{"another CA"};
  client_options options_;
};

TEST_F(Http1Tls, KeptConnectionsCarryOneRequestAfterAnother) {
  tls_peer peer(io_, ca_.issue({}, {"127.0.0.1"}));
  peer.serve("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  client_transport t(io_, options_);
  const std::vector<collected> answers = ask(t, peer.port(), 3);
  ASSERT_EQ(answers.size(), 3u);
  for (const collected& a : answers) {
    EXPECT_TRUE(a.ended) << a.error;
    EXPECT_EQ(a.body, "hello");
  }
  // One accept for three requests is the proof that the connection was kept.
  EXPECT_EQ(peer.accepted, 1);
  ASSERT_EQ(peer.requests.size(), 3u);
  EXPECT_EQ(peer.requests[0], "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST_F(Http1Tls, ABodyRunsToTheConnectionsEndWithOrWithoutAClosingAlert) {
  for (const bool close_notify : {true, false}) {
    SCOPED_TRACE(close_notify ? "closing alert" : "no closing alert");
    io_.restart();
    tls_peer peer(io_, ca_.issue({}, {"127.0.0.1"}));
    // The head has neither a length nor chunked framing, so the connection's end is the one thing
    // that can delimit the body.
    peer.serve("HTTP/1.1 200 OK\r\n\r\nuntil the end", true, close_notify);
    client_transport t(io_, options_);
    const std::vector<collected> answers = ask(t, peer.port(), 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].ended) << answers[0].error;
    EXPECT_EQ(answers[0].body, "until the end");
  }
}

TEST_F(Http1Tls, APeerThatFailsTheHandshakeFailsTheExchange) {
  struct row {
    const char* what;
    issued_certificate certificate;
    std::string error;
  };
  // Each row breaks one condition: the first has the right address but an unknown issuer, the
  // second a trusted issuer but the wrong address.
  const std::vector<row> rows = {
      {"untrusted", stranger_.issue({}, {"127.0.0.1"}), "tls: failed to verify certificate"},
      {"for another address", ca_.issue({}, {"127.0.0.2"}), "tls: failed to verify certificate"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    io_.restart();
    tls_peer peer(io_, r.certificate);
    peer.serve("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    client_transport t(io_, options_);
    const std::vector<collected> answers = ask(t, peer.port(), 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].ended);
    // Comparing the prefix leaves the verifier's own detail after it free to differ between the
    // rows.
    EXPECT_EQ(answers[0].error.substr(0, r.error.size()), r.error);
    // The request must not leave before the certificate is accepted, so the peer has seen nothing
    // of it.
    EXPECT_TRUE(peer.requests.empty());
  }
}

} // namespace
