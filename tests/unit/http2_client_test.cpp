// The HTTP/2 client connection against a scripted nghttp2 server on loopback, over TLS with a
// test CA: what goes out, what comes back, and how streams share and leave a connection.
#include "proxy/platform/client/client_exchange.hpp"
#include "proxy/platform/client/http2_connection.hpp"

#include "proxy/platform/client/dialer.hpp"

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
using proxy::testing::event_kind;
using proxy::testing::h2_answer;
using proxy::testing::h2_fields;
using proxy::testing::h2_seen_request;
using proxy::testing::h2_server;
using proxy::testing::h2_server_settings;
using proxy::testing::kind_of;
using proxy::testing::test_ca;
using std::chrono::milliseconds;

// Error codes as HTTP/2 numbers them in RST_STREAM: INTERNAL_ERROR, CANCEL and ENHANCE_YOUR_CALM.
// The server reports a reset as the bare number, so the tests compare with these.
constexpr std::uint32_t internal_error_code = 2;
constexpr std::uint32_t cancel_code = 8;
constexpr std::uint32_t enhance_your_calm_code = 11;

// No port is set: connect() has already dialled the server, and a request opened on that
// connection needs just its authority and path.
outbound_request get(std::string path = "/api/v1/deployments") {
  outbound_request r;
  r.https = true;
  r.address = "127.0.0.1";
  r.host = "app.box.test";
  r.path = std::move(path);
  return r;
}

/// The streams of one connection, for exchanges that never look for another.
class one_connection final : public proxy::platform::stream_source {
public:
  // The connection is held by reference and must outlive the exchanges that share this source.
  // Tests declare `conn` before their exchanges, so it is destroyed after them.
  explicit one_connection(http2_connection& c) : c_(c) {}
  proxy::platform::task<std::variant<std::unique_ptr<proxy::platform::codec_stream>,
                                     proxy::platform::outbound_failure>>
  open_stream(const outbound_request& request) override {
    // With no other connection to go to, a stream this one has no room for is refused.
    if (!c_.can_open())
      co_return proxy::platform::outbound_failure{
          proxy::platform::outbound_failure::kind::refused_stream,
          "http2: stream refused by the server"};
    co_return c_.open_stream(request);
  }
  std::unique_ptr<proxy::platform::codec_stream>
  open_stream_now(const outbound_request& request) override {
    // Unlike open_stream(), this does not ask can_open() first; the connection's own answer is
    // handed on as it is.
    return c_.open_stream(request);
  }

private:
  http2_connection& c_;
};

/// Connections the tests speak on: each exchange a stream of the one connection.
struct test_connection {
  std::unique_ptr<http2_connection> connection;
  // connect() fills this struct as an aggregate, in the order connection, limits,
  // connection_executor, so moving a field means changing that initializer too.
  proxy::platform::exchange_options limits;

  std::unique_ptr<exchange> open(outbound_request request) {
    return proxy::platform::open_exchange(connection_executor,
                                          std::make_shared<one_connection>(*connection),
                                          std::move(request), limits);
  }
  bool can_open() const { return connection->can_open(); }
  std::size_t open_streams() const { return connection->open_streams(); }
  bool closed() const { return connection->closed(); }
  net::any_io_executor connection_executor;
};

// Names are matched exactly, so callers pass them in lower case as HTTP/2 carries them. Repeated
// fields give several values in wire order, and an absent one gives an empty vector.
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

  // Call this before run(): connect() reads the port from server_, and run() stops server_ when
  // the test coroutine ends.
  void serve(std::function<h2_answer(const h2_seen_request&)> script,
             h2_server_settings settings = {}) {
    server_ = std::make_unique<h2_server>(io_, ca_.issue({"app.box.test"}, {}), settings,
                                          std::move(script));
  }

  net::awaitable<std::unique_ptr<test_connection>>
  connect(http2_options options = {}, proxy::platform::exchange_options limits = {}) {
    tls_stream stream(io_, tls_->context());
    co_await stream.lowest_layer().async_connect(
        {net::ip::make_address("127.0.0.1"), server_->port()}, net::use_awaitable);
    proxy::platform::tune_connection(stream.lowest_layer(), std::chrono::seconds(30));
    const auto outcome = co_await tls_->handshake(stream, "app.box.test", std::chrono::seconds(5));
    // These are EXPECTs because an ASSERT expands to a plain return, which a coroutine cannot
    // contain. A failed handshake is therefore recorded and the coroutine goes on.
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.protocol, "h2");
    co_return std::make_unique<test_connection>(
        test_connection{std::make_unique<http2_connection>(std::move(stream), options), limits,
                        io_.get_executor()});
  }

  /// Runs `test` on the loop, which a guard stops after 20 s whatever happens; a test may run
  /// several times.
  void run(std::function<net::awaitable<void>()> test) {
    // An earlier run() or a guard that fired may have left the context stopped, and a stopped
    // context would run none of the handlers spawned below.
    io_.restart();
    bool done = false;
    net::co_spawn(
        io_,
        [&]() -> net::awaitable<void> {
          co_await test();
          // Reached only when `test` returns normally. If it throws, the detached completion drops
          // the exception, `done` stays false, and the final assertion reports the failure.
          done = true;
          server_->stop();
        },
        net::detached);
    net::steady_timer guard(io_, std::chrono::seconds(20));
    // Cancelling the guard also completes this wait, with an error; without the check that would
    // stop the loop during the final poll.
    guard.async_wait([&](boost::system::error_code ec) {
      if (!ec) io_.stop();
    });
    // Looking at `done` after each handler ends the loop as soon as the test has finished, even if
    // the server or the connection still has operations pending.
    while (!done && !io_.stopped())
      io_.run_one();
    guard.cancel();
    // The poll lets handlers that are already due, such as the cancelled guard's, finish without
    // waiting for new events. It needs the restart, since the loop above may have ended with the
    // context stopped.
    io_.restart();
    io_.poll();
    // A failure here returns from run() alone: the checks a test makes after run() still execute.
    ASSERT_TRUE(done) << "the test did not finish in time";
  }

  net::awaitable<void> pause(milliseconds how_long) {
    net::steady_timer t(io_, how_long);
    co_await t.async_wait(net::use_awaitable);
  }

  /// Whether `holds` became true within 5 s, looked at every 10 ms.
  net::awaitable<bool> eventually(std::function<bool()> holds) {
    // 500 pauses of 10 ms make the 5 s. The condition is tested before the first pause, so one
    // that already holds costs no wait, and once more after the last. The pauses are what let the
    // client and server make progress.
    for (int i = 0; i < 500 && !holds(); ++i)
      co_await pause(milliseconds(10));
    co_return holds();
  }

  /// The reset the server received on `stream_id` of its first connection.
  [[nodiscard]] std::optional<std::uint32_t> reset_of(std::int32_t stream_id) const {
    // A request that was not reset and a stream the server never saw both give nullopt, so a test
    // expecting nullopt should establish separately that the request arrived.
    for (const auto& r : server_->requests())
      if (r.connection == 0 && r.stream_id == stream_id) return r.reset_code;
    return std::nullopt;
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

std::string path_of(const h2_seen_request& r) {
  for (const auto& [name, value] : r.headers)
    if (name == ":path") return value;
  return "";
}

/// `count` fields x-f-0, x-f-1, ... each with a value of `size` bytes of `fill`.
h2_fields many_fields(std::size_t count, std::size_t size, char fill = 'v') {
  // `fill` matters for size on the wire: HPACK's Huffman code spends 7 bits on 'v' but 13 on '~',
  // so a value of '~' gains nothing from it.
  h2_fields out;
  for (std::size_t i = 0; i < count; ++i)
    out.emplace_back("x-f-" + std::to_string(i), std::string(size, fill));
  return out;
}

/// A model API's kind of request, with a JSON body.
outbound_request post(std::string path) {
  outbound_request r = get(std::move(path));
  r.method = "POST";
  // The body is known whole, so the exchange can send it without send() or finish_upload();
  // body_size has to match the two bytes of "{}".
  r.body = body_framing::sized;
  r.body_size = 2;
  r.whole_body = "{}";
  return r;
}

TEST_F(Http2Client, SendsTheFieldsInLowerCaseWithoutTheConnectionsOwn) {
  serve([](const h2_seen_request&) { return ok(); });
  run([&]() -> net::awaitable<void> {
    auto conn = co_await connect();
    outbound_request r = get();
    r.fields.add("User-Agent", "translation-proxy/1");
    r.fields.add("X-QV-User-ID", "u1");
    // HTTP/2 forbids fields that describe a single connection, so these three must vanish. TE is
    // the exception, allowed as long as its value is "trailers".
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
  // The whole list is compared in order, so an extra field fails the test as surely as a missing
  // one. Other tests rely on this order when they read the path as headers.at(3).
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
  // The value is cut at semicolons, leading blanks go and empty pieces are dropped. In the last
  // row the cuts give "a=1", "", "  b=2" and "", of which "a=1" and "b=2" remain.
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
  // The rows went out one at a time on one connection, so request i belongs to row i.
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
    // HTTP/2 carries names in lower case. The exact spelling here shows that the client restores
    // the usual capitals, and index 1 that the order is kept.
    EXPECT_EQ(a.headers.fields()[1].name, "X-Request-Id");
    EXPECT_EQ(a.body, std::string(100000, 'x'));
    // With pieces of at most 32,768 bytes, the 100,000-byte body has to arrive in four or more.
    EXPECT_LE(a.largest_piece, 32u << 10);
    EXPECT_EQ(a.trailers.get("X-Checksum"), "42");
  });
}

TEST_F(Http2Client, AHeadThatEndsItsStreamAnnouncesNoTrailers) {
  serve([](const h2_seen_request& r) {
    h2_answer a;
    a.status = values_of(r.headers, ":path") == std::vector<std::string>{"/empty"} ? 204 : 200;
    // Both answers announce a trailer, but the 204 has neither body nor trailers, so its head is
    // the end of the stream. The client must then drop the announcement, as nothing can follow to
    // honour it.
    a.headers = {{"trailer", "x-sum"}};
    if (a.status == 200) {
      a.body = "ok";
      a.trailers = {{"x-sum", "9"}};
    }
    return a;
  });
  run([&]() -> net::awaitable<void> {
    auto conn = co_await connect();
    auto e = conn->open(get("/empty"));
    e->start();
    const collected empty = co_await collect(*e);
    EXPECT_TRUE(empty.ended) << empty.error;
    EXPECT_FALSE(empty.headers.contains("Trailer"));
    auto f = conn->open(get("/body"));
    f->start();
    const collected body = co_await collect(*f);
    EXPECT_TRUE(body.ended) << body.error;
    EXPECT_EQ(body.headers.get("Trailer"), "x-sum");
    EXPECT_EQ(body.trailers.get("X-Sum"), "9");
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
    // The upload is driven by hand in this case: wait until the body is wanted, send the pieces in
    // order, then finish. As no length was announced, finish_upload() is what marks the end.
    EXPECT_TRUE(co_await e->body_wanted());
    EXPECT_TRUE(co_await e->send("abc"));
    // This exceeds the 65,535 bytes HTTP/2 lets a stream send by default, so unless the peer has
    // granted more, the send has to wait for window updates partway.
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

    // A POST whose framing is left at its default has no body, and says so with a content-length
    // of 0.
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
  // A chunked upload reaches HTTP/2 with no length and no transfer-encoding; the end of the stream
  // delimits it.
  EXPECT_EQ(values_of(chunked.headers, "content-length"), std::vector<std::string>{});
  EXPECT_EQ(chunked.trailers, h2_fields{});
  EXPECT_EQ(server_->requests()[1].body, "xyz");
  EXPECT_EQ(values_of(server_->requests()[1].headers, "content-length"),
            std::vector<std::string>{"3"});
  EXPECT_EQ(values_of(server_->requests()[2].headers, "content-length"),
            std::vector<std::string>{"0"});
}

// An answer may end before its request: the upload then has nowhere to go, and the stream is
// reset rather than left half open.
TEST_F(Http2Client, AnUploadStillGoingWhenTheAnswerEndsIsStopped) {
  serve([](const h2_seen_request&) {
    h2_answer a = ok("early");
    // The server answers on seeing the request's head, so the answer can end while the upload is
    // still open.
    a.at_headers = true;
    return a;
  });
  run([&]() -> net::awaitable<void> {
    auto conn = co_await connect();
    outbound_request r = get("/upload");
    r.method = "POST";
    r.body = body_framing::chunked;
    auto e = conn->open(std::move(r));
    e->start();
    EXPECT_TRUE(co_await e->send("first"));
    const collected a = co_await collect(*e);
    EXPECT_TRUE(a.ended) << a.error;
    EXPECT_EQ(a.body, "early");
    // A false result is how the caller learns to stop producing the body.
    EXPECT_FALSE(co_await e->send("more"));
    // run() stops the server as soon as the coroutine returns, so this gives the reset time to
    // arrive and be recorded.
    co_await pause(milliseconds(50));
  });
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_FALSE(server_->requests()[0].complete);
  EXPECT_EQ(server_->requests()[0].reset_code, cancel_code);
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
    // Nothing has been awaited since the first start(), so a stream counts as open from start()
    // itself, before the server has answered.
    EXPECT_EQ(conn->open_streams(), 5u);
    for (int i = 0; i < 5; ++i)
      answers[i] = co_await collect(*exchanges[i]);
  });
  EXPECT_EQ(server_->connections(), 1u);
  // Client streams take odd numbers from 1, so exchange 2, for instance, is stream 5 and gets
  // "answer 5". A mix-up between streams would show in the text.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(answers[i].body, "answer " + std::to_string(2 * i + 1));
}

TEST_F(Http2Client, NoMoreStreamsThanThePeerAllows) {
  h2_server_settings settings;
  settings.max_concurrent_streams = 2;
  serve(
      [](const h2_seen_request& r) {
        h2_answer a = ok();
        // The fourth field is :path. Requests for /held get no answer, so their streams stay open
        // and keep their places.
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
    // The first stream has ended, so one of two places is taken here and both after the next
    // start(). No await follows until the end, so abort() must free its place at once, without
    // waiting for the peer.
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
  // The body of 1 MiB is sixteen times this window, so the server cannot finish it unless the
  // client reopens the window.
  options.stream_window = 64u << 10;
  run([&]() -> net::awaitable<void> {
    auto conn = co_await connect(options);
    auto e = conn->open(get());
    e->start();
    // Taking the head alone leaves the body unread, which is the condition being tested.
    EXPECT_EQ(kind_of(co_await e->next()), event_kind::head);
    co_await pause(milliseconds(300));
    // Only the window the stream opened with has come, however long the consumer waits.
    EXPECT_LE(server_->body_bytes_sent(0, 1), 64u << 10);
    // Reading the body gives window back to the server, so the remaining bytes flow and the total
    // reaches 1 MiB.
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
    // Both requests should be at the server before one is dropped, so that the reset concerns a
    // stream the server knows.
    co_await pause(milliseconds(50));
    // Destroying the exchange, without abort(), must be enough to send the reset.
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
    // The starts have no await between them, so streams 1, 3 and 5 are open before the client can
    // read the GOAWAY. The later checks expect stream 1 to be answered and the other two to be
    // refused.
    for (int i = 0; i < 3; ++i) {
      exchanges.push_back(conn->open(get()));
      exchanges.back()->start();
    }
    for (int i = 0; i < 3; ++i)
      answers[i] = co_await collect(*exchanges[i]);
    // The refusal outlives the failed streams: after GOAWAY the connection takes no new one, even
    // with none left open.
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
  proxy::platform::exchange_options limits;
  // The limit reaches the exchange through connect() and test_connection::limits. Its 200 ms are
  // far below the 20 s guard, so the exchange times out well before run() gives up.
  limits.response_header_limit =
      std::make_shared<proxy::platform::deadline_list>(io_.get_executor(), milliseconds(200));
  collected a;
  run([&]() -> net::awaitable<void> {
    auto conn = co_await connect({}, limits);
    auto e = conn->open(get());
    e->start();
    a = co_await collect(*e);
    // The consumer sees the timeout at once, but the reset still has to travel to the server
    // before run() stops it.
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
    // The pause lets the request reach the server, so that the connection is lost under a stream
    // awaiting its answer.
    co_await pause(milliseconds(50));
    // run() calls stop() again when the coroutine ends, so stopping twice has to remain possible.
    server_->stop();
    a = co_await collect(*e);
    EXPECT_TRUE(conn->closed());
  });
  EXPECT_FALSE(a.ended);
  // The wording depends on how the loss shows up, so the test asks just for a reason.
  EXPECT_FALSE(a.error.empty());
}

// A peer may send 1xx heads without end, and HEADERS are not flow-controlled: what a stream
// holds for a consumer that does not read is bounded, the other streams carry on.
TEST_F(Http2Client, InterimHeadsAStreamHoldsAreBounded) {
  struct row {
    std::string name;
    std::size_t max_head;
    std::size_t interims;
    h2_fields fields; // in every interim head
    bool fails;
  };
  const std::size_t limit = 256u << 10;
  // The first three rows test the count: even 5,000 bare heads at 42 bytes each make 210,000,
  // under the 262,144 allowed. The others test size: six values of 40,960 bytes make 245,760 and
  // pass, seven make 286,720 and fail. The last has four values of 65,000 bytes, 260,000 in one
  // head, and still fits with its names and overhead.
  const std::vector<row> rows = {
      {"sixteen may wait", limit, 16, {}, false},
      {"a seventeenth is too many", limit, 17, {}, true},
      {"thousands at once", limit, 5000, {}, true},
      {"heads within the head limit together may wait", limit, 6, many_fields(1, 40u << 10), false},
      {"heads beyond it together are too much", limit, 7, many_fields(1, 40u << 10), true},
      {"one head up to the limit may wait", limit, 1, many_fields(4, 65000), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    serve([&](const h2_seen_request& seen) {
      if (path_of(seen) != "/interims") return ok("other");
      h2_answer a = ok("final");
      a.interims = {103};
      // The list holds one status, so the number of rounds is the number of interim heads sent.
      a.interim_rounds = r.interims;
      a.interim_headers = r.fields;
      return a;
    });
    http2_options options;
    options.max_head = r.max_head;
    collected held;
    collected other;
    run([&]() -> net::awaitable<void> {
      auto conn = co_await connect(options);
      auto flooded = conn->open(get("/interims"));
      // Being started first makes this stream 1, the one reset_of(1) asks about; the request for
      // /other is stream 3.
      flooded->start();
      auto answered = conn->open(get("/other"));
      answered->start();
      // The other stream's answer comes after every interim head of the first: by its end they
      // have all arrived, none taken.
      other = co_await collect(*answered);
      if (r.fails) {
        // The client's reset may reach the server after the other answer has ended, so it is
        // polled for here, while the server is still running.
        const bool reset = co_await eventually([&] { return reset_of(1).has_value(); });
        EXPECT_TRUE(reset);
      }
      // This stream is read for the first time here. In the passing rows the waiting heads and the
      // final answer must still come out whole; in the failing ones the stored error must.
      held = co_await collect(*flooded);
    });
    EXPECT_TRUE(other.ended) << other.error;
    EXPECT_EQ(other.body, "other");
    if (r.fails) {
      EXPECT_EQ(held.error, "http2: interim responses came faster than they were taken: more than "
                            "16, or " +
                                std::to_string(r.max_head) + " bytes of them, waiting");
      EXPECT_EQ(reset_of(1), enhance_your_calm_code);
    } else {
      EXPECT_TRUE(held.ended) << held.error;
      EXPECT_EQ(held.interims, std::vector<unsigned>(r.interims, 103));
      EXPECT_EQ(held.body, "final");
      EXPECT_EQ(reset_of(1), std::nullopt);
    }
    // The script captures this row by reference, so the server is destroyed before the loop moves
    // on to the next one.
    server_.reset();
  }
}

TEST_F(Http2Client, InterimHeadsTakenAsTheyComeHaveNoLimit) {
  // Ten heads at a time stay below the sixteen that may wait, while the total of 1,000 is far
  // above it. A limit on the total rather than on those waiting would fail here.
  constexpr std::size_t batch = 10;
  constexpr std::size_t batches = 100;
  h2_answer interims;
  interims.interims = {103};
  interims.interim_rounds = batch;
  // Without a final head the stream stays open, so the loop below can add further answers to it.
  interims.interims_only = true;
  serve([&](const h2_seen_request&) { return interims; });
  collected a;
  run([&]() -> net::awaitable<void> {
    auto conn = co_await connect();
    auto e = conn->open(get());
    e->start();
    // The script's own answer is batch 1. Once a batch is read, the next is requested, so at most
    // ten are waiting; after batch 100 the final answer goes out instead.
    for (std::size_t sent = 1; sent <= batches; ++sent) {
      for (std::size_t i = 0; i < batch; ++i) {
        const proxy::platform::exchange_event ev = co_await e->next();
        const auto* interim = std::get_if<proxy::platform::interim_response>(&ev);
        // Another kind of event is recorded as 0, which makes the comparison at the end fail
        // instead of dereferencing a null pointer here.
        a.interims.push_back(interim ? interim->status : 0);
      }
      EXPECT_TRUE(server_->answer(0, 1, sent == batches ? ok("final") : interims));
    }
    const collected rest = co_await collect(*e);
    EXPECT_TRUE(rest.ended) << rest.error;
    EXPECT_EQ(rest.body, "final");
  });
  EXPECT_EQ(a.interims, std::vector<unsigned>(batch * batches, 103));
}

// Heads as large as the limit over HTTP/2 as over HTTP/1.1: a peer sends them in frames of
// 16 KiB, hundreds of them; one stream's head beyond the limit fails that stream alone.
TEST_F(Http2Client, HeadsUpToTheLimitInManyFramesPass) {
  struct row {
    std::string name;
    h2_fields fields;
    std::string error; // of the stream with the big head; none when it passes
  };
  // What HPACK counts of the pseudo-header ":status: 200".
  const std::size_t status_size = 7 + 3 + 32;
  const std::size_t field_size = 60000;
  // HPACK counts name, value and 32 bytes for a field. With names rounded up to 8 bytes a field is
  // 60,040, and (10,485,760 - 42) / 60,040 gives 174. One more brings the list to about 10,507,000
  // bytes, over the limit even though real names are 5 to 7 bytes long.
  const std::size_t fit = ((10u << 20) - status_size) / (field_size + 8 + 32);
  const std::vector<row> rows = {
      {"4 MiB in 4,000 fields", many_fields(4000, 1024), ""},
      {"fields up to the limit", many_fields(fit, field_size), ""},
      {"one field more", many_fields(fit + 1, field_size),
       "http2: response header list larger than the limit"},
      {"one field of 64 KiB", many_fields(1, 64u << 10, '~'), ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    serve([&](const h2_seen_request& seen) {
      if (path_of(seen) != "/big") return ok("other");
      h2_answer a = ok("big");
      a.headers = r.fields;
      return a;
    });
    collected big;
    collected other;
    run([&]() -> net::awaitable<void> {
      auto conn = co_await connect();
      auto e = conn->open(post("/big"));
      e->start();
      auto f = conn->open(get("/other"));
      f->start();
      big = co_await collect(*e);
      other = co_await collect(*f);
      if (!r.error.empty()) {
        const bool reset = co_await eventually([&] { return reset_of(1).has_value(); });
        EXPECT_TRUE(reset);
      }
      // This holds for the failing row too: an oversized head costs its own stream, not the
      // connection.
      EXPECT_FALSE(conn->closed());
    });
    EXPECT_TRUE(other.ended) << other.error;
    EXPECT_EQ(other.body, "other");
    if (r.error.empty()) {
      EXPECT_TRUE(big.ended) << big.error;
      EXPECT_EQ(big.headers.fields().size(), r.fields.size());
      // The EXPECT above does not end the test, and back() on an empty list is undefined
      // behaviour.
      if (!big.headers.fields().empty()) {
        EXPECT_EQ(big.headers.fields().back().value, r.fields.back().second);
      }
      EXPECT_EQ(big.body, "big");
    } else {
      EXPECT_EQ(big.error, r.error);
      // The client gives up on this answer by its own limit, and the code differs from the CANCEL
      // sent when a consumer leaves.
      EXPECT_EQ(reset_of(1), internal_error_code);
    }
    server_.reset();
  }
}

// HPACK's decoder takes no field over 64 KiB, and its failure is one of the whole connection
// (the peer's compression state is lost): every stream on it fails, with that reason.
TEST_F(Http2Client, AFieldOver64KiBEndsTheConnectionWithItsReason) {
  serve([](const h2_seen_request& seen) {
    if (path_of(seen) != "/big") {
      h2_answer a;
      // This stream must still be open when the decoder fails, so that it can show the failure
      // reaching streams other than the one at fault.
      a.never = true;
      return a;
    }
    h2_answer a = ok("big");
    // The '~' keeps the value at its full 71,680 bytes on the wire. At 7 bits a character, 'v'
    // would shrink to 62,720, which is under 64 KiB.
    a.headers = many_fields(1, 70u << 10, '~');
    return a;
  });
  collected big;
  collected other;
  run([&]() -> net::awaitable<void> {
    auto conn = co_await connect();
    auto f = conn->open(get("/other"));
    f->start();
    auto e = conn->open(get("/big"));
    e->start();
    big = co_await collect(*e);
    // By now the connection has failed and this exchange has not been read, so the reason must
    // have been kept for it.
    other = co_await collect(*f);
    EXPECT_TRUE(conn->closed());
  });
  const std::string reason = "http2: a response header field over 64 KiB, or one HPACK could "
                             "not decode (COMPRESSION_ERROR): the connection is closed";
  EXPECT_EQ(big.error, reason);
  EXPECT_EQ(other.error, reason);
}

} // namespace
