// Outbound TLS against a loopback server made in the test: which certificates are good for which
// peer, what is offered, and how long a handshake may take.
#include "proxy/platform/client/tls.hpp"
#include "proxy/platform/runtime/no_throw.hpp"

#include "tests/support/test_pki.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <optional>

namespace {

namespace net = boost::asio;
using net::ip::tcp;
using proxy::platform::no_throw;
using proxy::platform::tls_client;
using proxy::platform::tls_outcome;
using proxy::platform::tls_stream;
using proxy::testing::issued_certificate;
using proxy::testing::test_ca;

/// One accepted connection: a TLS handshake with `certificate`, or silence when it stalls.
struct server_script {
  issued_certificate certificate;
  std::vector<std::string> protocols; // the server's ALPN preference; empty selects none
  int max_version = 0;                // 0: no cap
  // The server accepts the connection but never starts its side of the handshake.
  bool stall = false;
};

// Leaves the other fields at their defaults, so a test changes only the one it is about.
server_script serving(issued_certificate certificate) {
  server_script script;
  script.certificate = std::move(certificate);
  return script;
}

struct server_view {
  std::string sni; // the name the client sent, empty for none
  bool handshake_done = false;
};

// Takes the first entry of the server's preference that the client also offers, so the server's
// order wins over the client's. `*out` points into the client's own offer, so nothing is allocated
// or copied.
int select_protocol(SSL*, const unsigned char** out, unsigned char* out_size,
                    const unsigned char* offered, unsigned offered_size, void* arg) {
  const auto& preference = *static_cast<const std::vector<std::string>*>(arg);
  for (const std::string& p : preference) {
    // The offer is a run of names, each after a length byte. For "h2" and "http/1.1" `at` goes 0,
    // then 3 (1 + 2), then 12 (3 + 1 + 8), which ends the walk.
    for (unsigned at = 0; at < offered_size; at += 1u + offered[at]) {
      if (std::string_view(reinterpret_cast<const char*>(offered + at + 1), offered[at]) == p) {
        *out = offered + at + 1;
        *out_size = offered[at];
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  // NOACK lets the handshake go on without a protocol, so having none in common is not an error.
  return SSL_TLSEXT_ERR_NOACK;
}

class Tls : public ::testing::Test {
protected:
  // Only `ca_` is trusted; `stranger_` stays outside the store on purpose.
  void SetUp() override { trust_ = proxy::testing::trusting(ca_); }

  /// Runs one handshake as `peer` against a server following `script`.
  tls_outcome handshake(const server_script& script, const std::string& peer,
                        std::chrono::milliseconds limit = std::chrono::seconds(10),
                        const std::vector<std::string>& offered = {"h2", "http/1.1"}) {
    net::io_context io;
    net::ssl::context server_context(net::ssl::context::tls_server);
    server_context.use_certificate_chain(net::buffer(script.certificate.certificate_pem));
    server_context.use_private_key(net::buffer(script.certificate.key_pem), net::ssl::context::pem);
    if (script.max_version)
      SSL_CTX_set_max_proto_version(server_context.native_handle(), script.max_version);
    // OpenSSL keeps just the pointer, so `script` has to live until io.run() returns. The
    // const_cast only satisfies the void* parameter; the callback reads the list as const.
    SSL_CTX_set_alpn_select_cb(server_context.native_handle(), select_protocol,
                               const_cast<std::vector<std::string>*>(&script.protocols));
    // Port 0 lets the system pick a free port, which is read back for the client to connect to.
    tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();

    // Lives outside the coroutine so that a stalling server keeps its socket open after co_return.
    // Were it a local there, the connection would close and the client would see that instead of
    // running into its limit.
    std::optional<tls_stream> served;
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          tcp::socket s = co_await acceptor.async_accept(net::use_awaitable);
          served.emplace(std::move(s), server_context);
          if (script.stall) co_return;
          // A failed handshake is an expected result in many rows, so the error comes back as a
          // value and the view is still filled in below.
          const auto [ec] =
              co_await served->async_handshake(net::ssl::stream_base::server, no_throw);
          view_.handshake_done = !ec;
          // The name is null when the client sent no SNI; `view_.sni` then keeps its empty string.
          if (const char* name =
                  SSL_get_servername(served->native_handle(), TLSEXT_NAMETYPE_host_name))
            view_.sni = name;
        },
        net::detached);

    tls_client client(trust_, offered);
    tls_outcome outcome;
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          tls_stream stream(io, client.context());
          co_await stream.lowest_layer().async_connect({net::ip::make_address("127.0.0.1"), port},
                                                       net::use_awaitable);
          outcome = co_await client.handshake(stream, peer, limit);
        },
        net::detached);
    // Returns once both coroutines have ended, so `outcome` and `view_` are final from here on.
    io.run();
    return outcome;
  }

  test_ca ca_{"tls test CA"};
  test_ca stranger_{"another CA"};
  std::shared_ptr<const proxy::platform::trust_store> trust_;
  // Filled in by the server coroutine; a test that calls handshake() repeatedly must reset it
  // between calls.
  server_view view_;
};

TEST_F(Tls, ThePeerMustBeNamedByTheCertificate) {
  struct row {
    const char* what;
    std::vector<std::string> dns, ips;
    std::string common_name;
    std::string peer;
    bool good;
    std::string sni;
  };
  // The common name "x" matches no peer, so a row that succeeds with it must do so through the DNS
  // or IP entries. For "*.box.test", "app.box.test" fits the one label the star stands for, while
  // "a.app.box.test" would need two.
  const std::vector<row> rows = {
      {"a DNS name", {"app.box.test"}, {}, "x", "app.box.test", true, "app.box.test"},
      {"a DNS name in another case",
       {"app.box.test"},
       {},
       "x",
       "APP.Box.test",
       true,
       "APP.Box.test"},
      {"another name", {"other.box.test"}, {}, "x", "app.box.test", false, ""},
      {"only the common name", {}, {}, "app.box.test", "app.box.test", false, ""},
      {"a wildcard for one label", {"*.box.test"}, {}, "x", "app.box.test", true, "app.box.test"},
      {"a wildcard for two labels", {"*.box.test"}, {}, "x", "a.app.box.test", false, ""},
      {"a partial wildcard", {"ap*.box.test"}, {}, "x", "app.box.test", false, ""},
      {"an IP address", {}, {"127.0.0.1"}, "x", "127.0.0.1", true, ""},
      {"an IPv4-mapped IPv6 address", {}, {"127.0.0.1"}, "x", "::ffff:127.0.0.1", true, ""},
      {"an IPv4 address as a DNS name", {"127.0.0.1"}, {}, "127.0.0.1", "127.0.0.1", false, ""},
      {"another IP address", {}, {"10.0.0.1"}, "x", "127.0.0.1", false, ""},
      {"an IPv6 address", {}, {"fd00::1"}, "x", "fd00::1", true, ""},
      {"an IPv6 address with a zone", {}, {"fd00::1"}, "x", "fd00::1%lo", false, ""},
      {"a name that spells an IPv6 address with a zone",
       {"fd00::1%lo"},
       {},
       "x",
       "fd00::1%lo",
       true,
       "fd00::1%lo"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // The fixture is shared by all rows; without the reset a `handshake_done` or SNI from an
    // earlier row could satisfy this one.
    view_ = {};
    const tls_outcome outcome = handshake(serving(ca_.issue(r.dns, r.ips, r.common_name)), r.peer);
    EXPECT_EQ(outcome.error.empty(), r.good) << outcome.error;
    // Rows that must fail check the error alone; their empty `sni` is a filler, not an
    // expectation.
    if (r.good) {
      EXPECT_TRUE(view_.handshake_done);
      // A name travels as SNI; an address never does.
      EXPECT_EQ(view_.sni, r.sni);
    }
  }
}

// The certificate names the peer correctly, which leaves its issuer as the reason to fail.
TEST_F(Tls, ACertificateFromOutsideTheTrustStoreFails) {
  const tls_outcome outcome =
      handshake(serving(stranger_.issue({"app.box.test"}, {})), "app.box.test");
  EXPECT_NE(outcome.error.find("failed to verify certificate"), std::string::npos) << outcome.error;
}

TEST_F(Tls, NothingOlderThanTls12IsSpoken) {
  server_script old = serving(ca_.issue({"app.box.test"}, {}));
  // Capping the server at TLS 1.1 leaves no version in common with a client that starts at 1.2.
  old.max_version = TLS1_1_VERSION;
  const tls_outcome outcome = handshake(old, "app.box.test");
  EXPECT_FALSE(outcome.error.empty());
}

TEST_F(Tls, TheProtocolIsWhatThePeerChoseOfWhatWasOffered) {
  struct row {
    std::vector<std::string> server, client;
    std::string chosen;
  };
  // In the third row the server wants only "h2" and the client offers only "http/1.1":
  // select_protocol() finds no match, the handshake still succeeds and the protocol is empty. An
  // empty server list ends the same way.
  const std::vector<row> rows = {
      {{"h2", "http/1.1"}, {"h2", "http/1.1"}, "h2"},
      {{"http/1.1"}, {"h2", "http/1.1"}, "http/1.1"},
      {{"h2"}, {"http/1.1"}, ""},
      {{}, {"h2", "http/1.1"}, ""},
  };
  for (const row& r : rows) {
    server_script script = serving(ca_.issue({"app.box.test"}, {}));
    script.protocols = r.server;
    const tls_outcome outcome =
        handshake(script, "app.box.test", std::chrono::seconds(10), r.client);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.protocol, r.chosen);
  }
}

TEST_F(Tls, AStalledHandshakeEndsAtItsLimit) {
  // Taken before the certificate is issued, so the measured time includes more than the handshake.
  // That is harmless for the lower bound below, which only shows that the timeout did not come
  // early.
  const auto started = std::chrono::steady_clock::now();
  server_script silent = serving(ca_.issue({"app.box.test"}, {}));
  silent.stall = true;
  const tls_outcome outcome = handshake(silent, "app.box.test", std::chrono::milliseconds(200));
  EXPECT_EQ(outcome.error, "net/http: TLS handshake timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
}

} // namespace
