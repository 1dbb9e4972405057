// The HTTP/2 client connection against a scripted nghttp2 server on loopback, over TLS with a
// test CA: what goes out, what comes back, and how streams share and leave a connection.
#include "proxy/platform/http2_client.hpp"

#include "proxy/platform/dialer.hpp"

#include "tests/support/collected.hpp"
#include "tests/support/h2_server.hpp"
#include "tests/support/test_pki.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace {

namespace net = boost::asio;
using net::ip::tcp;
using proxy::platform::body_framing;
using proxy::platform::exchange;
using proxy::platform::header_map;
using proxy::platform::http2_connection;
using proxy::platform::http2_options;
using proxy::platform::outbound_request;
using proxy::platform::tls_client;
using proxy::platform::tls_stream;
using proxy::testing::collect;
using proxy::testing::collected;
using proxy::testing::h2_answer;
using proxy::testing::h2_fields;
using proxy::testing::h2_seen_request;
using proxy::testing::h2_server;
using proxy::testing::h2_server_settings;
using proxy::testing::test_ca;
using std::chrono::milliseconds;

constexpr std::uint32_t cancel_code = 8;

outbound_request get(std::string path = "/api/v1/deployments") {
  outbound_request r;
  r.https = true;
  r.address = "127.0.0.1";
  r.host = "app.box.test";
  r.path = std::move(path);
  return r;
}

std::vector<std::string> values_of(const h2_fields& fields, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& [n, v] : fields)
    if (n == name) values.push_back(v);
  return values;
}

class Http2Client : public ::testing::Test {
protected:
  void SetUp() override {
    tls_ = std::make_unique<tls_client>(proxy::testing::trusting(ca_),
                                        std::vector<std::string>{"h2", "http/1.1"});
  }

  void serve(std::function<h2_answer(const h2_seen_request&)> script,
             h2_server_settings settings = {}) {
    server_ = std::make_unique<h2_server>(io_, ca_.issue({"app.box.test"}, {}), settings,
                                          std::move(script));
  }

  net::awaitable<std::unique_ptr<http2_connection>> connect(http2_options options = {}) {
    tls_stream stream(io_, tls_->context());
    co_await stream.lowest_layer().async_connect(
        {net::ip::make_address("127.0.0.1"), server_->port()}, net::use_awaitable);
    proxy::platform::tune_connection(stream.lowest_layer(), std::chrono::seconds(30));
    const auto outcome = co_await tls_->handshake(stream, "app.box.test", std::chrono::seconds(5));
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.protocol, "h2");
    co_return std::make_unique<http2_connection>(std::move(stream), options);
  }

  /// Runs `test` on the loop, which a guard stops after 20 s whatever happens.
  void run(std::function<net::awaitable<void>()> test) {
    bool done = false;
    net::co_spawn(
        io_,
        [&]() -> net::awaitable<void> {
          co_await test();
          done = true;
          server_->stop();
        },
        net::detached);
    net::steady_timer guard(io_, std::chrono::seconds(20));
    guard.async_wait([&](boost::system::error_code ec) {
      if (!ec) io_.stop();
    });
    while (!done && !io_.stopped())
      io_.run_one();
    guard.cancel();
    io_.restart();
    io_.poll();
    ASSERT_TRUE(done) << "the test did not finish in time";
  }

  net::awaitable<void> pause(milliseconds how_long) {
    net::steady_timer t(io_, how_long);
    co_await t.async_wait(net::use_awaitable);
  }

  net::io_context io_;
  test_ca ca_{"h2 test CA"};
  std::unique_ptr<tls_client> tls_;
  std::unique_ptr<h2_server> server_;
};

h2_answer ok(std::string body = "fine") {
  h2_answer a;
  a.body = std::move(body);
  return a;
}

TEST_F(Http2Client, SendsTheFieldsInLowerCaseWithoutTheConnectionsOwn) {
  serve([](const h2_seen_request&) { return ok(); });
  run([&]() -> net::awaitable<void> {
    auto conn = co_await connect();
    outbound_request r = get();
    r.fields.add("User-Agent", "translation-proxy/1");
    r.fields.add("X-QV-User-ID", "u1");
    r.fields.add("Connection", "keep-alive");
    r.fields.add("Keep-Alive", "5");
    r.fields.add("Transfer-Encoding", "chunked");
    r.fields.add("TE", "trailers");
    r.fields.add("Accept-Encoding", "gzip");
    auto e = conn->open(std::move(r));
    e->start();
    const collected a = co_await collect(*e);
    EXPECT_TRUE(a.ended) << a.error;
  });
  ASSERT_EQ(server_->requests().size(), 1u);
  const h2_fields expected = {{":method", "GET"},
                              {":scheme", "https"},
                              {":authority", "app.box.test"},
                              {":path", "/api/v1/deployments"},
                              {"user-agent", "translation-proxy/1"},
                              {"x-qv-user-id", "u1"},
                              {"te", "trailers"},
                              {"accept-encoding", "gzip"}};
  EXPECT_EQ(server_->requests()[0].headers, expected);
}

TEST_F(Http2Client, TheCookieGoesInPiecesAndAnEmptyOneNotAtAll) {
  struct row {
    std::string cookie;
    std::vector<std::string> sent;
  };
  const std::vector<row> rows = {
      {"", {}},
      {"a=1", {"a=1"}},
      {"a=1; b=2", {"a=1", "b=2"}},
      {"a=1;;  b=2;", {"a=1", "b=2"}},
  };
  serve([](const h2_seen_request&) { return ok(); });
  run([&]() -> net::awaitable<void> {
    auto conn = co_await connect();
    for (const row& r : rows) {
      outbound_request request = get();
      request.fields.add("Cookie", r.cookie);
      auto e = conn->open(std::move(request));
      e->start();
      const collected a = co_await collect(*e);
      EXPECT_TRUE(a.ended) << a.error;
    }
  });
  ASSERT_EQ(server_->requests().size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(values_of(server_->requests()[i].headers, "cookie"), rows[i].sent) << i;
}

TEST_F(Http2Client, RelaysInterimsHeadBodyInPiecesAndTrailers) {
  serve([](const h2_seen_request&) {
    h2_answer a = ok(std::string(100000, 'x'));
    a.interims = {103};
    a.headers = {{"content-type", "application/json"}, {"x-request-id", "r1"}};
    a.trailers = {{"x-checksum", "42"}};
    return a;
  });
  run([&]() -> net::awaitable<void> {
    auto conn = co_await connect();
    auto e = conn->open(get());
    e->start();
    const collected a = co_await collect(*e);
    EXPECT_TRUE(a.ended) << a.error;
    EXPECT_EQ(a.interims, std::vector<unsigned>{103});
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(a.headers.fields().at(1).name, "X-Request-Id");
    EXPECT_EQ(a.body, std::string(100000, 'x'));
    EXPECT_LE(a.largest_piece, 32u << 10);
    EXPECT_EQ(a.trailers.get("X-Checksum"), "42");
  });
}

TEST_F(Http2Client, UploadsTheBodyAndEndsItWithoutTrailers) {
  serve([](const h2_seen_request&) { return ok(); });
  run([&]() -> net::awaitable<void> {
    auto conn = co_await connect();
    outbound_request chunked = get("/chunked");
    chunked.method = "POST";
    chunked.body = body_framing::chunked;
    auto e = conn->open(std::move(chunked));
    e->start();
    EXPECT_TRUE(co_await e->body_wanted());
    EXPECT_TRUE(co_await e->send("abc"));
    EXPECT_TRUE(co_await e->send(std::string(100000, 'd')));
    e->finish_upload();
    EXPECT_TRUE((co_await collect(*e)).ended);

    outbound_request sized = get("/sized");
    sized.method = "POST";
    sized.body = body_framing::sized;
    sized.body_size = 3;
    sized.whole_body = "xyz";
    auto f = conn->open(std::move(sized));
    f->start();
    EXPECT_TRUE((co_await collect(*f)).ended);

    outbound_request empty = get("/empty");
    empty.method = "POST";
    auto g = conn->open(std::move(empty));
    g->start();
    EXPECT_TRUE((co_await collect(*g)).ended);
  });
  ASSERT_EQ(server_->requests().size(), 3u);
  const auto& chunked = server_->requests()[0];
  EXPECT_EQ(chunked.body, "abc" + std::string(100000, 'd'));
  EXPECT_EQ(values_of(chunked.headers, "trailer"), std::vector<std::string>{});
  EXPECT_EQ(values_of(chunked.headers, "content-length"), std::vector<std::string>{});
  EXPECT_EQ(chunked.trailers, h2_fields{});
  EXPECT_EQ(server_->requests()[1].body, "xyz");
  EXPECT_EQ(values_of(server_->requests()[1].headers, "content-length"),
            std::vector<std::string>{"3"});
  EXPECT_EQ(values_of(server_->requests()[2].headers, "content-length"),
            std::vector<std::string>{"0"});
}

TEST_F(Http2Client, StreamsShareOneConnection) {
  serve([](const h2_seen_request& r) { return ok("answer " + std::to_string(r.stream_id)); });
  std::vector<collected> answers(5);
  run([&]() -> net::awaitable<void> {
    auto conn = co_await connect();
    std::vector<std::unique_ptr<exchange>> exchanges;
    for (int i = 0; i < 5; ++i) {
      exchanges.push_back(conn->open(get()));
      exchanges.back()->start();
    }
    EXPECT_EQ(conn->open_streams(), 5u);
    for (int i = 0; i < 5; ++i)
      answers[i] = co_await collect(*exchanges[i]);
  });
  EXPECT_EQ(server_->connections(), 1u);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(answers[i].body, "answer " + std::to_string(2 * i + 1));
}

TEST_F(Http2Client, NoMoreStreamsThanThePeerAllows) {
  h2_server_settings settings;
  settings.max_concurrent_streams = 2;
  serve(
      [](const h2_seen_request& r) {
        h2_answer a = ok();
        a.never = r.headers.at(3).second == "/held";
        return a;
      },
      settings);
  run([&]() -> net::awaitable<void> {
    auto conn = co_await connect();
    auto first = conn->open(get());
    first->start();
    EXPECT_TRUE((co_await collect(*first)).ended); // the peer's SETTINGS are in by now
    auto a = conn->open(get("/held"));
    a->start();
    EXPECT_TRUE(conn->can_open());
    auto b = conn->open(get("/held"));
    b->start();
    EXPECT_FALSE(conn->can_open());
    a->abort();
    EXPECT_TRUE(conn->can_open());
  });
}

TEST_F(Http2Client, ASlowConsumerHoldsTheStreamsWindowShut) {
  const std::string body(1u << 20, 'w');
  serve([&](const h2_seen_request&) { return ok(body); });
  http2_options options;
  options.stream_window = 64u << 10;
  run([&]() -> net::awaitable<void> {
    auto conn = co_await connect(options);
    auto e = conn->open(get());
    e->start();
    EXPECT_EQ(co_await e->next(), exchange::event::head);
    co_await pause(milliseconds(300));
    // Only the window the stream opened with has come, however long the consumer waits.
    EXPECT_LE(server_->body_bytes_sent(0, 1), 64u << 10);
    const collected rest = co_await collect(*e);
    EXPECT_TRUE(rest.ended) << rest.error;
    EXPECT_EQ(rest.body.size(), body.size());
    EXPECT_EQ(server_->body_bytes_sent(0, 1), body.size());
  });
}

TEST_F(Http2Client, AnAbandonedStreamIsResetAndTheOthersCarryOn) {
  serve([](const h2_seen_request& r) {
    h2_answer a = ok();
    a.never = r.headers.at(3).second == "/held";
    return a;
  });
  collected other;
  run([&]() -> net::awaitable<void> {
    auto conn = co_await connect();
    auto held = conn->open(get("/held"));
    held->start();
    auto answered = conn->open(get("/answered"));
    answered->start();
    co_await pause(milliseconds(50));
    held.reset();
    other = co_await collect(*answered);
    co_await pause(milliseconds(50));
    EXPECT_TRUE(conn->can_open());
  });
  EXPECT_TRUE(other.ended) << other.error;
  ASSERT_EQ(server_->requests().size(), 2u);
  EXPECT_EQ(server_->requests()[0].reset_code, cancel_code);
  EXPECT_EQ(server_->requests()[1].reset_code, std::nullopt);
}

TEST_F(Http2Client, AfterGoawayTheStreamsThePeerLeftFailAndNoNewOneOpens) {
  h2_server_settings settings;
  settings.goaway_after = {{1, 1}};
  serve([](const h2_seen_request&) { return ok(); }, settings);
  std::vector<collected> answers(3);
  run([&]() -> net::awaitable<void> {
    auto conn = co_await connect();
    std::vector<std::unique_ptr<exchange>> exchanges;
    for (int i = 0; i < 3; ++i) {
      exchanges.push_back(conn->open(get()));
      exchanges.back()->start();
    }
    for (int i = 0; i < 3; ++i)
      answers[i] = co_await collect(*exchanges[i]);
    EXPECT_FALSE(conn->can_open());
  });
  EXPECT_TRUE(answers[0].ended) << answers[0].error;
  for (int i = 1; i < 3; ++i)
    EXPECT_EQ(answers[i].error, "http2: stream refused by the server");
}

TEST_F(Http2Client, TheHeadTimeLimitResetsTheStream) {
  serve([](const h2_seen_request&) {
    h2_answer a;
    a.never = true;
    return a;
  });
  http2_options options;
  options.response_header_timeout = milliseconds(200);
  collected a;
  run([&]() -> net::awaitable<void> {
    auto conn = co_await connect(options);
    auto e = conn->open(get());
    e->start();
    a = co_await collect(*e);
    co_await pause(milliseconds(50));
  });
  EXPECT_EQ(a.error, "net/http: timeout awaiting response headers");
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].reset_code, cancel_code);
}

TEST_F(Http2Client, ALostConnectionFailsItsStreams) {
  serve([](const h2_seen_request&) {
    h2_answer a;
    a.never = true;
    return a;
  });
  collected a;
  run([&]() -> net::awaitable<void> {
    auto conn = co_await connect();
    auto e = conn->open(get());
    e->start();
    co_await pause(milliseconds(50));
    server_->stop();
    a = co_await collect(*e);
    EXPECT_TRUE(conn->closed());
  });
  EXPECT_FALSE(a.ended);
  EXPECT_FALSE(a.error.empty());
}

} // namespace
