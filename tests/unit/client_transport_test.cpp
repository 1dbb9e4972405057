// The default client transport's choice of protocol and connection for https: HTTP/2 peers
// share connections up to their stream limit, HTTP/1.1 peers get HTTP/1.1, refused streams are
// sent again, idle HTTP/2 connections go.
#include "proxy/platform/client/client_transport.hpp"

#include "tests/support/collected.hpp"
#include "tests/support/h2_server.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/tls_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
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
using proxy::testing::h2_answer;
using proxy::testing::h2_seen_request;
using proxy::testing::h2_server;
using proxy::testing::h2_server_settings;
using proxy::testing::test_ca;
using proxy::testing::tls_peer;
using std::chrono::milliseconds;

// Leaves every field but the body at its default; callers set the others, such as never, on the
// result.
h2_answer answered(const std::string& body) {
  h2_answer a;
  a.body = body;
  return a;
}

// Servers, transport and test code share io_ and one thread. A test builds its servers and then
// its transport on that loop, runs it through ask_at_once, wait or a coroutine of its own, and
// checks the counts on both sides once the loop has stopped.
class ClientTransport : public ::testing::Test {
protected:
  void SetUp() override {
    // With both protocols on offer, the server a test starts decides which one is used.
    options_.connect.tls = std::make_shared<tls_client>(proxy::testing::trusting(ca_),
                                                        std::vector<std::string>{"h2", "http/1.1"});
  }

  static outbound_request get(std::uint16_t port, std::string path = "/") {
    outbound_request r;
    r.https = true;
    r.address = "127.0.0.1";
    r.port = port;
    r.host = "127.0.0.1";
    r.path = std::move(path);
    return r;
  }

  /// Starts every request at once and collects the answers of the first `wanted` of them; the
  /// rest stay open until the test's end.
  std::vector<collected> ask_at_once(client_transport& t, std::vector<outbound_request> requests,
                                     std::size_t wanted) {
    std::vector<collected> answers;
    // Kept outside the coroutine, so that exchanges beyond the wanted ones are not closed when it
    // ends.
    std::vector<std::unique_ptr<exchange>> exchanges;
    net::co_spawn(
        io_,
        [&]() -> net::awaitable<void> {
          // All are started before the first answer is awaited, so the later requests come while
          // the first connection is still being set up.
          for (auto& r : requests) {
            exchanges.push_back(t.open(std::move(r)));
            exchanges.back()->start();
          }
          // Answers are collected in the order of the requests, whatever order they arrive in, so
          // answers[i] belongs to requests[i].
          for (std::size_t i = 0; i < wanted; ++i)
            answers.push_back(co_await collect(*exchanges[i]));
          io_.stop();
        },
        net::detached);
    run_bounded();
    // Dropping the exchanges can leave handlers queued. The restart lets the loop run again, and
    // poll runs what is ready without waiting, while the caller's transport still exists.
    exchanges.clear();
    io_.restart();
    io_.poll();
    return answers;
  }

  void run_bounded() { proxy::testing::run_at_most(io_); }

  // Runs the loop for a real stretch of time so that the transport's own timers can fire. The
  // first restart is needed because an earlier run may have left the loop stopped, the last
  // because this one does.
  void wait(milliseconds how_long) {
    net::steady_timer t(io_, how_long);
    t.async_wait([&](boost::system::error_code) { io_.stop(); });
    io_.restart();
    io_.run();
    io_.restart();
  }

  // Declared before the other members so that it outlives them.
  net::io_context io_;
  test_ca ca_{"transport test CA"};
  client_options options_;
};

TEST_F(ClientTransport, RequestsToAnHttp2PeerShareTheFirstConnection) {
  h2_server server(io_, ca_.issue({}, {"127.0.0.1"}), {},
                   [](const h2_seen_request& r) { return answered(r.headers.at(3).second); });
  client_transport t(io_, options_);
  std::vector<outbound_request> requests;
  requests.reserve(6);
  // The paths "/0" to "/5" come back as bodies, which shows that no stream received another
  // stream's answer.
  for (int i = 0; i < 6; ++i)
    requests.push_back(get(server.port(), "/" + std::to_string(i)));
  const auto answers = ask_at_once(t, std::move(requests), 6);
  ASSERT_EQ(answers.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(answers[i].ended) << answers[i].error;
    EXPECT_EQ(answers[i].body, "/" + std::to_string(i));
  }
  // The server's count and the transport's own must agree: all six waited for the first connection
  // instead of each dialling one.
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(t.http2_connections(), 1u);
}

TEST_F(ClientTransport, ANewConnectionOpensWhenTheFirstHasNoStreamLeft) {
  h2_server_settings settings;
  // With two streams allowed, two unanswered requests are enough to fill a connection.
  settings.max_concurrent_streams = 2;
  h2_server server(io_, ca_.issue({}, {"127.0.0.1"}), settings, [](const h2_seen_request& r) {
    h2_answer a = answered("ok");
    // A request for /held gets no answer, so its stream stays open and keeps counting against the
    // limit.
    a.never = r.headers.at(3).second == "/held";
    return a;
  });
  client_transport t(io_, options_);
  // The first request learns the peer's limit; two held ones fill the connection.
  EXPECT_TRUE(ask_at_once(t, {get(server.port())}, 1).at(0).ended);
  EXPECT_EQ(server.connections(), 1u);
  // Declared outside the coroutine so that both streams stay open until the connections have been
  // counted.
  std::vector<std::unique_ptr<exchange>> held;
  collected third;
  net::co_spawn(
      io_,
      [&]() -> net::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
          held.push_back(t.open(get(server.port(), "/held")));
          held.back()->start();
        }
        // Gives the held requests time to take their streams, so that the third one meets a full
        // connection.
        net::steady_timer settle(io_, milliseconds(100));
        co_await settle.async_wait(net::use_awaitable);
        const auto e = t.open(get(server.port(), "/third"));
        e->start();
        third = co_await collect(*e);
        io_.stop();
      },
      net::detached);
  // The poll at the end of ask_at_once can leave the loop stopped when it runs out of work.
  io_.restart();
  run_bounded();
  EXPECT_TRUE(third.ended) << third.error;
  // The first connection carries the two held streams, the second carries the third request.
  EXPECT_EQ(server.connections(), 2u);
  // The exchanges go while the transport and the server still exist, and the poll then runs what
  // their closing has queued.
  held.clear();
  io_.restart();
  io_.poll();
}

TEST_F(ClientTransport, AnHttp11PeerIsSpokenToInHttp11) {
  tls_peer peer(io_, ca_.issue({}, {"127.0.0.1"}));
  peer.serve("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nh1");
  client_transport t(io_, options_);
  const auto answers = ask_at_once(t, {get(peer.port()), get(peer.port())}, 2);
  ASSERT_EQ(answers.size(), 2u);
  for (const collected& a : answers) {
    EXPECT_TRUE(a.ended) << a.error;
    EXPECT_EQ(a.body, "h1");
  }
  EXPECT_EQ(peer.requests.size(), 2u);
  // The connection was negotiated as HTTP/1.1, so it must not be entered among those shared by
  // streams.
  EXPECT_EQ(t.http2_connections(), 0u);
}

// In HTTP/2 a GOAWAY names the last stream the peer acted on. A request on a later stream was not
// processed, so it can be sent again without being carried out twice.
TEST_F(ClientTransport, AStreamThePeerDidNotProcessIsSentAgainOnANewConnection) {
  h2_server_settings settings;
  settings.goaway_after = {{1, 1}};
  h2_server server(io_, ca_.issue({}, {"127.0.0.1"}), settings,
                   [](const h2_seen_request& r) { return answered(r.headers.at(3).second); });
  client_transport t(io_, options_);
  // Both start together so that they share the first connection when the server gives it up.
  const auto answers = ask_at_once(t, {get(server.port(), "/a"), get(server.port(), "/b")}, 2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].body, "/a") << answers[0].error;
  EXPECT_EQ(answers[1].body, "/b") << answers[1].error;
  // One connection for the first round and one for the request sent again; the caller sees two
  // plain answers and no error.
  EXPECT_EQ(server.connections(), 2u);
}

TEST_F(ClientTransport, AnIdleHttp2ConnectionGoesAfterTheIdleTimeout) {
  h2_server server(io_, ca_.issue({}, {"127.0.0.1"}), {},
                   [](const h2_seen_request&) { return answered("x"); });
  // Set before the transport is built, as it is handed the options in its constructor.
  options_.pool.idle_timeout = milliseconds(200);
  client_transport t(io_, options_);
  EXPECT_TRUE(ask_at_once(t, {get(server.port())}, 1).at(0).ended);
  EXPECT_EQ(t.http2_connections(), 1u);
  // Three times the timeout, to leave room for a slow machine. The count of 1 just before shows
  // that idleness, not the end of the exchange, closed the connection.
  wait(milliseconds(600));
  EXPECT_EQ(t.http2_connections(), 0u);
}

TEST_F(ClientTransport, TheClientsUserAgentGoesFirstAfterHost) {
  options_.user_agent = "translation-proxy/1";
  tls_peer h1(io_, ca_.issue({}, {"127.0.0.1"}));
  h1.serve("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  h2_server h2(io_, ca_.issue({}, {"127.0.0.1"}), {},
               [](const h2_seen_request&) { return answered(""); });
  client_transport t(io_, options_);
  outbound_request to_h1 = get(h1.port());
  // An empty value must still go out, as the line "Cookie: " with nothing after it.
  to_h1.fields.add("Cookie", "");
  outbound_request to_h2 = get(h2.port());
  to_h2.fields.add("Cookie", "a=1");
  for (const collected& a : ask_at_once(t, {std::move(to_h1), std::move(to_h2)}, 2))
    EXPECT_TRUE(a.ended) << a.error;
  ASSERT_EQ(h1.requests.size(), 1u);
  // The whole request is compared, so an extra field or another order fails too.
  EXPECT_EQ(h1.requests[0],
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: translation-proxy/1\r\n"
            "Cookie: \r\n\r\n");
  ASSERT_EQ(h2.requests().size(), 1u);
  const auto& fields = h2.requests()[0].headers;
  // Four pseudo-headers come first, then user-agent at index 4 and cookie at index 5. The
  // authority is one of the four, so there is no separate Host field, and HTTP/2 field names are
  // in lower case.
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[4], (std::pair<std::string, std::string>{"user-agent", "translation-proxy/1"}));
  EXPECT_EQ(fields[5], (std::pair<std::string, std::string>{"cookie", "a=1"}));
}

TEST_F(ClientTransport, TheWholeExchangeEndsAtItsLimit) {
  // Long enough for the quick exchange's dial and handshakes on a loaded machine. Its answer is
  // read first: one left unread past the limit would fail as well, as it should.
  options_.total_timeout = std::chrono::seconds(1);
  h2_server server(io_, ca_.issue({}, {"127.0.0.1"}), {}, [](const h2_seen_request& r) {
    h2_answer a = answered(std::string(100, 'x'));
    // Only /silent is left without an answer, so it alone runs into the limit.
    a.never = r.headers.at(3).second == "/silent";
    return a;
  });
  client_transport t(io_, options_);
  const auto answers =
      ask_at_once(t, {get(server.port(), "/quick"), get(server.port(), "/silent")}, 2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].ended) << answers[0].error;
  EXPECT_EQ(answers[1].error, "net/http: request canceled (Client.Timeout exceeded)");
  ASSERT_EQ(server.requests().size(), 2u);
  // The server is told of the timeout by a reset of the silent stream; the quick stream ended
  // normally and gets none.
  for (const auto& r : server.requests())
    EXPECT_EQ(r.reset_code,
              r.headers.at(3).second == "/silent" ? std::optional<std::uint32_t>(8) : std::nullopt);
}

} // namespace
