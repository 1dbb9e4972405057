// https through a forward proxy, end to end in process: an HTTP CONNECT tunnel (granted, refused,
// with a login), an https proxy with TLS inside its TLS, SOCKS5 by name; HTTP/2 or HTTP/1.1 to
// the peer inside the tunnel, by the peer's choice.
#include "proxy/platform/client/client_transport.hpp"

#include "tests/support/collected.hpp"
#include "tests/support/forward_proxy.hpp"
#include "tests/support/h2_server.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/tls_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace {

namespace net = boost::asio;
using proxy::platform::client_options;
using proxy::platform::client_transport;
using proxy::platform::exchange;
using proxy::platform::outbound_request;
using proxy::platform::tls_client;
using proxy::testing::collect;
using proxy::testing::collected;
using proxy::testing::forward_proxy;
using proxy::testing::forward_proxy_settings;
using proxy::testing::h2_answer;
using proxy::testing::h2_seen_request;
using proxy::testing::h2_server;
using proxy::testing::test_ca;
using proxy::testing::tls_peer;
using kind = forward_proxy_settings::kind;

// Client, forward proxy and peer all run on one io_context in one thread. Each test puts its
// servers on io_ as locals, then calls ask_in_turn, which drives the loop until the last answer is
// in; only after that are the servers' records read.
class ClientThroughProxy : public ::testing::Test {
protected:
  void SetUp() override {
    // Both protocols are offered in the TLS handshake, so the peer's choice alone decides between
    // HTTP/2 and HTTP/1.1.
    options_.connect.tls = std::make_shared<tls_client>(proxy::testing::trusting(ca_),
                                                        std::vector<std::string>{"h2", "http/1.1"});
  }

  // The peer goes by a name only the proxy resolves (to 127.0.0.1, whatever the name).
  static outbound_request get(std::uint16_t port, const std::string& via, std::string path) {
    outbound_request r;
    r.https = true;
    r.address = "app.box.test";
    r.port = port;
    r.host = "app.box.test";
    r.path = std::move(path);
    r.proxy = via;
    return r;
  }

  // Sends the requests one after the other on the same transport, each after the last ended.
  std::vector<collected> ask_in_turn(std::vector<outbound_request> requests) {
    // The transport lives for one call, so a tunnel can be shared by the requests of that call but
    // not by two calls.
    client_transport t(io_, options_);
    std::vector<collected> answers;
    net::co_spawn(
        io_,
        [&]() -> net::awaitable<void> {
          for (auto& r : requests) {
            const std::unique_ptr<exchange> e = t.open(std::move(r));
            e->start();
            // Waiting here before the next open lets the second request find the first one's
            // connection; started together, they would not show reuse of a finished one.
            answers.push_back(co_await collect(*e));
          }
          // Servers may still have work pending on the same loop, so it is stopped here rather
          // than left to run dry.
          io_.stop();
        },
        net::detached);
    proxy::testing::run_at_most(io_);
    // A stopped io_context returns from run at once until it is restarted, and tests with several
    // rows call this method repeatedly.
    io_.restart();
    return answers;
  }

  static std::string url(const char* scheme, const forward_proxy& p, const char* login = "") {
    return std::string(scheme) + "://" + login + "127.0.0.1:" + std::to_string(p.port());
  }

  // Declared first and so destroyed last, after the members that may refer to it.
  net::io_context io_;
  test_ca ca_{"proxy test CA"};
  client_options options_;
};

// Sends the request's path back after "h2 ", so a body of "h2 /one" shows both the protocol and
// which request was answered. The path is the fourth header received.
h2_answer path_back(const h2_seen_request& r) {
  h2_answer a;
  a.body = "h2 " + r.headers.at(3).second;
  return a;
}

TEST_F(ClientThroughProxy, EachKindOfProxyCarriesHttp2AndOneTunnelServesMany) {
  h2_server server(io_, ca_.issue({"app.box.test"}, {}), {}, path_back);
  struct row {
    kind speaks;
    const char* scheme;
    std::string asked; // the start of what the proxy was asked
  };
  const std::string authority = "app.box.test:" + std::to_string(server.port());
  // For port 8443 the CONNECT rows expect "CONNECT app.box.test:8443 HTTP/1.1" and the matching
  // Host line; the SOCKS5 row expects "app.box.test:8443", which shows that the proxy was given
  // the name and not an address.
  const std::vector<row> rows = {
      {kind::connect, "http", "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n"},
      {kind::connect_over_tls, "https",
       "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n"},
      {kind::socks5, "socks5h", authority},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.scheme);
    forward_proxy_settings settings;
    settings.speaks = r.speaks;
    settings.certificate = ca_.issue({}, {"127.0.0.1"});
    const forward_proxy p(io_, settings);
    const std::string via = url(r.scheme, p);
    const auto answers =
        ask_in_turn({get(server.port(), via, "/one"), get(server.port(), via, "/two")});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].body, "h2 /one") << answers[0].error;
    EXPECT_EQ(answers[1].body, "h2 /two") << answers[1].error;
    // Two answers over one tunnel mean that the second request went as another stream on the
    // HTTP/2 connection already inside it.
    EXPECT_EQ(p.tunnels(), 1u);
    ASSERT_EQ(p.asked().size(), 1u);
    // Only the start is compared, as more header lines may follow.
    EXPECT_EQ(p.asked()[0].substr(0, r.asked.size()), r.asked);
  }
}

TEST_F(ClientThroughProxy, AnHttp11PeerIsSpokenToInsideTheTunnel) {
  tls_peer peer(io_, ca_.issue({"app.box.test"}, {}));
  peer.serve("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nh1");
  forward_proxy_settings settings;
  settings.speaks = kind::connect_over_tls;
  settings.certificate = ca_.issue({}, {"127.0.0.1"});
  const forward_proxy p(io_, settings);
  const auto answers = ask_in_turn({get(peer.port(), url("https", p), "/")});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "h1") << answers[0].error;
  ASSERT_EQ(peer.requests.size(), 1u);
  // The 16 characters are the whole request line with its line end. Inside the tunnel the target
  // is the bare path, not the absolute URL a proxy would get for plain http.
  EXPECT_EQ(peer.requests[0].substr(0, 16), "GET / HTTP/1.1\r\n");
}

TEST_F(ClientThroughProxy, TheLoginGoesAsBasicAndARefusalFailsTheExchange) {
  h2_server server(io_, ca_.issue({"app.box.test"}, {}), {}, path_back);
  struct row {
    const char* login;
    std::optional<std::string> refusal;
    std::string error; // empty: answered
  };
  // The login's %3A has to become a colon before the Base64 step, or the first row would get a
  // 407. The last row has the right login, so its 403 comes from the refusal alone.
  const std::vector<row> rows = {
      {"user:pa%3Ass@", std::nullopt, ""},
      {"", std::nullopt, "proxyconnect tcp: the proxy answered 407"},
      {"user:wrong@", std::nullopt, "proxyconnect tcp: the proxy answered 407"},
      {"user:pa%3Ass@", "HTTP/1.1 403 Forbidden", "proxyconnect tcp: the proxy answered 403"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.login);
    forward_proxy_settings settings;
    settings.required_authorization = "Basic dXNlcjpwYTpzcw=="; // user:pa:ss
    settings.refusal = r.refusal;
    const forward_proxy p(io_, settings);
    const auto answers = ask_in_turn({get(server.port(), url("http", p, r.login), "/x")});
    ASSERT_EQ(answers.size(), 1u);
    if (r.error.empty()) {
      EXPECT_EQ(answers[0].body, "h2 /x") << answers[0].error;
    } else {
      // The proxy's refusal must surface as a failed exchange, never as if the peer had answered
      // with that status.
      EXPECT_FALSE(answers[0].ended);
      EXPECT_EQ(answers[0].error.substr(0, r.error.size()), r.error);
    }
  }
}

TEST_F(ClientThroughProxy, AnUntrustedHttpsProxyIsNotSpokenTo) {
  h2_server server(io_, ca_.issue({"app.box.test"}, {}), {}, path_back);
  // The proxy's certificate names the right address, so its issuer is the only thing wrong with
  // it.
  const test_ca stranger("a stranger's CA");
  forward_proxy_settings settings;
  settings.speaks = kind::connect_over_tls;
  settings.certificate = stranger.issue({}, {"127.0.0.1"});
  const forward_proxy p(io_, settings);
  const auto answers = ask_in_turn({get(server.port(), url("https", p), "/")});
  ASSERT_EQ(answers.size(), 1u);
  // The 18 characters are the prefix alone; the TLS library's own wording after it is left open.
  EXPECT_EQ(answers[0].error.substr(0, 18), "proxyconnect tcp: ");
  // The handshake fails before CONNECT is written, so the proxy learns neither the peer's name nor
  // a login.
  EXPECT_TRUE(p.asked().empty());
  EXPECT_TRUE(server.requests().empty());
}

} // namespace
