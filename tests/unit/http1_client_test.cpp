// The HTTP/1.1 client against a loopback server the test scripts byte by byte: what goes on the
// wire, how answers are framed and relayed, the pool's rules, time limits, back pressure and
// faults.
#include "proxy/platform/client/client_transport.hpp"
#include "proxy/platform/runtime/no_throw.hpp"

#include "tests/support/collected.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using proxy::platform::body_framing;
using proxy::platform::client_options;
using proxy::platform::client_transport;
using proxy::platform::exchange;
using proxy::platform::header_map;
using proxy::platform::no_throw;
using proxy::platform::outbound_request;
using proxy::platform::task;
using proxy::testing::event_kind;
using proxy::testing::kind_of;
namespace platform = proxy::platform;

/// A flag a test coroutine can wait on.
class event_flag {
public:
  // The expiry lies at the end of the clock's range, so the timer does not run out by itself: a
  // waiter is woken by the cancel in set().
  explicit event_flag(net::io_context& io)
      : timer_(io, std::chrono::steady_clock::time_point::max()) {}
  void set() {
    // Set before the cancel, so that a waiter that wakes finds it true. A wait() that begins later
    // sees it too and returns without touching the timer.
    set_ = true;
    timer_.cancel();
  }
  task<> wait() {
    // A cancelled wait comes back as an error code here and not as an exception. The loop looks at
    // the flag again, so a wake-up without set() just waits on.
    while (!set_)
      co_await timer_.async_wait(no_throw);
  }

private:
  net::steady_timer timer_;
  bool set_ = false;
};

task<> sleep_for(std::chrono::milliseconds d) {
  net::steady_timer t(co_await net::this_coro::executor, d);
  co_await t.async_wait(no_throw);
}

// ---------------------------------------------------------------------------------------------
// The scripted peer

/// Reads one request (head and body, by its framing) from `s`, keeping what follows in `buf`.
/// Empty when the connection ended first.
task<std::string> read_request(tcp::socket& s, std::string& buf) {
  std::array<char, 65536> chunk{};
  // Appends whatever one read brings, which may be part of a request or run past its end. The
  // callers below therefore loop until the bytes they look for are there. False means that the
  // connection ended or failed.
  const auto more = [&]() -> task<bool> {
    const auto [ec, n] = co_await s.async_read_some(net::buffer(chunk), no_throw);
    if (ec) co_return false;
    buf.append(chunk.data(), n);
    co_return true;
  };
  std::size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    const bool got = co_await more();
    if (!got) co_return "";
  }
  // The four bytes of the empty line belong to the head, so `total` now points at the first byte
  // of the body, if there is one.
  std::size_t total = head_end + 4;
  const std::string head = buf.substr(0, total);
  if (const std::size_t cl = head.find("Content-Length: "); cl != std::string::npos) {
    // The number starts 16 characters on, after the field's name, colon and space, and the
    // conversion stops at the CR. The search is for the exact spelling that the client writes.
    total += std::stoull(head.substr(cl + 16));
    while (buf.size() < total) {
      const bool got = co_await more();
      if (!got) co_return "";
    }
  } else if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
    // Chunk by chunk up to the last one, then its trailer section up to the empty line.
    std::size_t at = total;
    for (;;) {
      std::size_t line_end;
      while ((line_end = buf.find("\r\n", at)) == std::string::npos) {
        const bool got = co_await more();
        if (!got) co_return "";
      }
      // Chunk sizes are hexadecimal: "11" stands for 17 bytes. The conversion stops at the first
      // character that is no hex digit, so an extension after a semicolon does no harm.
      const std::size_t size = std::stoull(buf.substr(at, line_end - at), nullptr, 16);
      at = line_end + 2;
      if (size == 0) break;
      // Skips the chunk's data and the CRLF behind it. `at` may now lie beyond what has been read,
      // so the loop below fills the buffer before the next size line is looked for.
      at += size + 2;
      while (buf.size() < at) {
        const bool got = co_await more();
        if (!got) co_return "";
      }
    }
    std::size_t end;
    // An empty line is a CRLF found right at `at`. For a body that ends in "0\r\n\r\n" that holds
    // at once; a trailer line ends further on and is stepped over first.
    while ((end = buf.find("\r\n", at)) == std::string::npos || end != at) {
      if (end != std::string::npos) {
        at = end + 2; // a trailer line
        continue;
      }
      const bool got = co_await more();
      if (!got) co_return "";
    }
    total = at + 2;
  }
  std::string request = buf.substr(0, total);
  // Bytes beyond this request stay in the buffer for the next call, so a script must pass the same
  // buffer for the whole life of its connection.
  buf.erase(0, total);
  co_return request;
}

task<bool> write_all(tcp::socket& s, std::string_view bytes) {
  // async_write goes on until the whole text is written or an error comes, so the byte count tells
  // nothing more than the error code does.
  const auto [ec, n] = co_await net::async_write(s, net::buffer(bytes), no_throw);
  co_return !ec;
}

/// Waits until the peer closes `s`; true when it did within `limit`.
task<bool> closed_by_peer(tcp::socket& s, std::chrono::milliseconds limit) {
  net::steady_timer timer(s.get_executor(), limit);
  bool timed_out = false;
  // The time limit cancels the pending read, which then fails just as it would when the peer
  // closes; `timed_out` tells the two apart. When the timer itself is cancelled, the handler gets
  // an error and leaves the captured locals alone.
  timer.async_wait([&](boost::system::error_code ec) {
    if (!ec) {
      timed_out = true;
      s.cancel();
    }
  });
  std::array<char, 4096> sink{};
  for (;;) {
    // Bytes that still arrive are thrown away. A reset ends the loop like an orderly close, and
    // both count as closed.
    const auto [ec, n] = co_await s.async_read_some(net::buffer(sink), no_throw);
    if (ec) break;
  }
  timer.cancel();
  co_return !timed_out;
}

class peer {
public:
  using script = std::function<task<>(tcp::socket, std::size_t index)>;

  // Port 0 lets the system pick a free port, which port() then reports, so tests do not collide
  // over a fixed number.
  explicit peer(net::io_context& io) : acceptor_(io, {net::ip::make_address("127.0.0.1"), 0}) {}

  void serve(script s) {
    // The script is kept in the object and not in the accept loop's call, because a lambda
    // coroutine goes on using its captures through the closure after it was started. The peer must
    // therefore outlive the running of its connections.
    script_ = std::move(s);
    net::co_spawn(acceptor_.get_executor(), accept_loop(this), net::detached);
  }
  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  [[nodiscard]] std::size_t accepted() const { return accepted_; }

private:
  static task<> accept_loop(peer* self) {
    for (;;) {
      auto [ec, s] = co_await self->acceptor_.async_accept(no_throw);
      if (ec) co_return;
      // Connections are numbered from 0 in the order they are accepted. Scripts use the number to
      // treat the first connection differently, and tests read the final count to tell reuse from
      // a new dial.
      const std::size_t index = self->accepted_++;
      net::co_spawn(self->acceptor_.get_executor(), self->script_(std::move(s), index),
                    net::detached);
    }
  }

  tcp::acceptor acceptor_;
  script script_;
  std::size_t accepted_ = 0;
};

/// A peer that answers every request on a connection with `answer`, and records the requests.
peer::script answering(const std::string& answer, std::vector<std::string>* requests = nullptr) {
  // The answer is captured by value, since the script runs long after this function has returned.
  // The list of requests is held by pointer and must outlive the loop's run.
  return [answer, requests](tcp::socket s, std::size_t) -> task<> {
    std::string buf;
    for (;;) {
      std::string request = co_await read_request(s, buf);
      if (request.empty()) co_return;
      if (requests) requests->push_back(std::move(request));
      const bool written = co_await write_all(s, answer);
      if (!written) co_return;
    }
  };
}

/// A peer that answers every request on its connection number `index` with `answer(index)`;
/// a connection for which `once(index)` holds is closed after its first answer.
peer::script answering_by_index(std::function<std::string(std::size_t)> answer,
                                std::function<bool(std::size_t)> once = nullptr) {
  return [answer = std::move(answer), once = std::move(once)](tcp::socket s,
                                                              std::size_t index) -> task<> {
    std::string buf;
    for (;;) {
      const std::string request = co_await read_request(s, buf);
      if (request.empty()) co_return;
      const std::string reply = answer(index);
      const bool written = co_await write_all(s, reply);
      // Returning destroys the socket, which closes the connection. For a script with `once` this
      // is how a connection breaks off after its answer.
      if (!written || (once && once(index))) co_return;
    }
  };
}

// ---------------------------------------------------------------------------------------------
// The client's side

outbound_request post_to(std::uint16_t port, body_framing framing = body_framing::none,
                         std::uint64_t size = 0) {
  outbound_request r;
  r.method = "POST";
  r.address = "127.0.0.1";
  r.port = port;
  // Differs on purpose from the address and port that are dialed, so a test that reads the wire
  // can see that the Host line is taken from this field.
  r.host = "10.0.0.7:8000";
  r.path = "/v1/chat/completions";
  r.body = framing;
  r.body_size = size;
  r.fields.add("Content-Type", "application/json");
  return r;
}

using outcome = proxy::testing::collected;

/// Reads an exchange to its end.
task<> collect(exchange& ex, outcome& out) {
  co_await proxy::testing::collect_into(ex, out);
}

/// Opens, starts and reads one exchange whose body, if any, is at hand in full.
task<outcome> round_trip(client_transport& t, outbound_request r) {
  outcome out;
  const auto ex = t.open(std::move(r));
  // No upload step follows, so this suits requests without a body or with `whole_body` set. A
  // streamed body needs body_wanted(), send() and finish_upload() from the caller.
  ex->start();
  co_await collect(*ex, out);
  co_return out;
}

/// Runs `body` on `io` until it completes, within a bound that fails the test instead of hanging.
void run(net::io_context& io, task<> body, std::chrono::seconds bound = 30s) {
  bool done = false;
  // Stopping the loop here ends the test as soon as its own coroutine is done, although peers may
  // still be waiting on reads or timers. An exception from the coroutine is rethrown out of the
  // handler and so leaves the loop.
  net::co_spawn(io, std::move(body), [&](const std::exception_ptr& e) {
    done = true;
    io.stop();
    if (e) std::rethrow_exception(e);
  });
  // Blocks until the loop stops. The tests rely on this: they pass a coroutine made from a
  // temporary lambda, whose captures last only until run() returns.
  proxy::testing::run_at_most(io, bound);
  EXPECT_TRUE(done) << "the exchange did not end in time";
}

std::string ok(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

std::string field(const header_map& h, std::string_view name) {
  return std::string(h.get(name));
}

// ---------------------------------------------------------------------------------------------
// The request on the wire

TEST(Http1Client, WritesTheRequestInItsFixedOrder) {
  const struct {
    body_framing framing;
    std::optional<std::string> whole;
    std::vector<std::string> pieces;
    std::string wire;
  } cases[] = {
      {body_framing::sized,
       "{}",
       {},
       "POST /v1/chat/completions HTTP/1.1\r\nHost: 10.0.0.7:8000\r\nContent-Length: 2\r\n"
       "Authorization: Bearer k\r\nContent-Type: application/json\r\nAccept-Encoding: gzip\r\n\r\n"
       "{}"},
      {body_framing::none,
       std::nullopt,
       {},
       "POST /v1/chat/completions HTTP/1.1\r\nHost: 10.0.0.7:8000\r\nContent-Length: 0\r\n"
       "Authorization: Bearer k\r\nContent-Type: application/json\r\nAccept-Encoding: "
       "gzip\r\n\r\n"},
      // The caller's chunks keep their sizes.
      {body_framing::chunked,
       std::nullopt,
       {"abc", "0123456789abcdefg"},
       "POST /v1/chat/completions HTTP/1.1\r\nHost: 10.0.0.7:8000\r\nTransfer-Encoding: chunked\r\n"
       "Authorization: Bearer k\r\nContent-Type: application/json\r\nAccept-Encoding: gzip\r\n\r\n"
       "3\r\nabc\r\n11\r\n0123456789abcdefg\r\n0\r\n\r\n"},
      {body_framing::sized,
       std::nullopt,
       {"ab", "cd"},
       "POST /v1/chat/completions HTTP/1.1\r\nHost: 10.0.0.7:8000\r\nContent-Length: 4\r\n"
       "Authorization: Bearer k\r\nContent-Type: application/json\r\nAccept-Encoding: gzip\r\n\r\n"
       "abcd"},
  };
  for (const auto& c : cases) {
    net::io_context io;
    peer p(io);
    std::vector<std::string> seen;
    p.serve(answering(ok("done"), &seen));
    client_transport t(io);
    outcome out;
    run(io, [&]() -> task<> {
      outbound_request r = post_to(p.port(), c.framing);
      // A body given whole has its own size, 2 for "{}". The streamed sized case sends "ab" and
      // "cd", hence 4.
      if (c.framing == body_framing::sized) r.body_size = c.whole ? c.whole->size() : 4;
      r.whole_body = c.whole;
      // post_to() has already added a Content-Type. It is taken out so that the three fields below
      // stand in exactly the order the expected text has.
      r.fields.clear();
      r.fields.add("Authorization", "Bearer k");
      r.fields.add("Content-Type", "application/json");
      r.fields.add("Accept-Encoding", "gzip");
      const auto ex = t.open(std::move(r));
      ex->start();
      if (!c.pieces.empty()) {
        // The exchange must say that it wants the body before the first piece goes in. Cases
        // without pieces skip the upload steps altogether.
        EXPECT_TRUE(co_await ex->body_wanted());
        for (const std::string& piece : c.pieces)
          EXPECT_TRUE(co_await ex->send(piece));
        ex->finish_upload();
      }
      co_await collect(*ex, out);
    }());
    EXPECT_TRUE(out.ended) << out.error;
    EXPECT_EQ(out.body, "done");
    ASSERT_EQ(seen.size(), 1u);
    // The comparison covers the whole request byte for byte: Host, then the framing field, then
    // the caller's fields in the order they were added. In the chunked case the 17-byte piece
    // shows up with the size line "11".
    EXPECT_EQ(seen[0], c.wire);
  }
}

TEST(Http1Client, AStreamedUploadsHeadGoesAloneWhenItsBodyIsSlow) {
  net::io_context io;
  peer p(io);
  bool body_sent = false;
  bool head_before_body = false;
  std::vector<std::string> seen;
  p.serve([&](tcp::socket s, std::size_t) -> task<> {
    std::array<char, 4096> chunk{};
    std::string buf;
    // The script reads up to the end of the head by itself instead of calling read_request(),
    // which would return only once the body was complete as well.
    while (buf.find("\r\n\r\n") == std::string::npos) {
      const auto [ec, n] = co_await s.async_read_some(net::buffer(chunk), no_throw);
      if (ec) co_return;
      buf.append(chunk.data(), n);
    }
    // If the client held the head back to send it with the first piece, it would arrive after the
    // 400 ms pause, when `body_sent` is already true.
    head_before_body = !body_sent;
    // The head is already in `buf`, so read_request() finds it there and reads on for the late
    // body.
    seen.push_back(co_await read_request(s, buf));
    co_await write_all(s, ok("x"));
    co_await closed_by_peer(s, 5s);
  });
  client_transport t(io);
  outcome out;
  run(io, [&]() -> task<> {
    const auto ex = t.open(post_to(p.port(), body_framing::chunked));
    ex->start();
    co_await ex->body_wanted();
    co_await sleep_for(400ms);
    body_sent = true;
    co_await ex->send("late");
    ex->finish_upload();
    co_await collect(*ex, out);
  }());
  EXPECT_TRUE(out.ended) << out.error;
  EXPECT_TRUE(head_before_body);
}

TEST(Http1Client, ValuesThatCouldEndTheLineGoOutAsSpaces) {
  net::io_context io;
  peer p(io);
  std::vector<std::string> seen;
  p.serve(answering(ok(""), &seen));
  client_transport t(io);
  run(io, [&]() -> task<> {
    outbound_request r = post_to(p.port());
    // CR and LF turn into one space each, which leaves "a", two spaces and "X-Evil: 1" inside a
    // single X-A line. Had the line end gone out, the peer would have read a second field.
    r.fields.add("X-A", "a\r\nX-Evil: 1");
    r.fields.add("Bad Name", "v");
    co_await round_trip(t, std::move(r));
  }());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("\r\nX-A: a  X-Evil: 1\r\n"), std::string::npos) << seen[0];
  EXPECT_EQ(seen[0].find("Bad Name"), std::string::npos) << seen[0];
}

// ---------------------------------------------------------------------------------------------
// The answer

TEST(Http1Client, RelaysEveryFramingWithTrailersAndInterims) {
  // The length is given because the bytes contain NULs, at which a plain C string would end. The
  // same 37 is the Content-Length of the gzip case below.
  const std::string gzip_body("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51"
                              "\x48\xaf\xca\x2c\x50\x28\xcf\x2f\xca\x49\x01\x00\xeb\x83\x46\x82"
                              "\x11\x00\x00\x00",
                              37);
  const struct {
    std::string name;
    std::string answer;
    bool close_after;
    std::vector<unsigned> interims;
    unsigned status;
    std::string body;
    std::string trailer;
  } cases[] = {
      {"sized", ok("hello"), false, {}, 200, "hello", ""},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n"
       "5;ext=1\r\nhello\r\n1\r\n!\r\n0\r\nX-T: done\r\n\r\n",
       false,
       {},
       200,
       "hello!",
       "done"},
      {"to the end of the connection",
       "HTTP/1.1 200 OK\r\n\r\nall of it",
       true,
       {},
       200,
       "all of it",
       ""},
      {"interims first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + ok("x"),
       false,
       {100, 103},
       200,
       "x",
       ""},
      {"an error status is an answer like any other",
       "HTTP/1.1 401 Unauthorized\r\n"
       "Content-Length: 2\r\n\r\n{}",
       false,
       {},
       401,
       "{}",
       ""},
      {"gzip decoded",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 37\r\n\r\n" + gzip_body,
       false,
       {},
       200,
       "hello, gzip world",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    peer p(io);
    p.serve([&c](tcp::socket s, std::size_t) -> task<> {
      std::string buf;
      if ((co_await read_request(s, buf)).empty()) co_return;
      co_await write_all(s, c.answer);
      // A body without a length ends when the connection does, so that case must close. In the
      // others the peer keeps the connection open, so the client has to find the end from the
      // framing alone.
      if (c.close_after)
        s.close();
      else
        co_await closed_by_peer(s, 5s);
    });
    client_transport t(io);
    outcome out;
    run(io, [&]() -> task<> { out = co_await round_trip(t, post_to(p.port())); }());
    EXPECT_TRUE(out.ended) << out.error;
    EXPECT_EQ(out.interims, c.interims);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.body, c.body);
    EXPECT_EQ(field(out.trailers, "X-T"), c.trailer);
    // Both fields describe the compressed bytes. Once the body is handed on decoded, 17 bytes
    // instead of 37, they would be wrong and must be gone.
    if (c.name == "gzip decoded") {
      EXPECT_FALSE(out.headers.contains("Content-Encoding"));
      EXPECT_FALSE(out.headers.contains("Content-Length"));
    }
  }
}

TEST(Http1Client, AHeadMayTakeTenMebibytesAndNotOneByteMore) {
  constexpr std::size_t limit = 10u << 20;
  for (const std::size_t size : {limit, limit + 1}) {
    // "HTTP/1.1 200 OK\r\n" + "X-Big: " + filler + "\r\n" + "Content-Length: 2\r\n\r\n"
    const std::string start = "HTTP/1.1 200 OK\r\nX-Big: ";
    const std::string end = "\r\nContent-Length: 2\r\n\r\n";
    std::string answer = start;
    // The filler makes the head exactly `size` bytes long. The fixed parts take 24 and 23 bytes,
    // so at the limit of 10485760 there are 10485713 filler bytes. The "ok" behind it is the body
    // and does not count.
    answer.append(size - start.size() - end.size(), 'b').append(end).append("ok");
    net::io_context io;
    peer p(io);
    p.serve(answering(answer));
    client_transport t(io);
    outcome out;
    run(io, [&]() -> task<> { out = co_await round_trip(t, post_to(p.port())); }());
    if (size == limit) {
      EXPECT_TRUE(out.ended) << out.error;
      EXPECT_EQ(out.headers.get("X-Big").size(), size - start.size() - end.size());
      EXPECT_EQ(out.body, "ok");
    } else {
      EXPECT_TRUE(out.failed);
      EXPECT_NE(out.error.find("exceeded 10485760 bytes"), std::string::npos) << out.error;
    }
  }
}

TEST(Http1Client, AFloodOfInterimsIsRelayedOneByOne) {
  std::string answer;
  for (int i = 0; i < 5000; ++i)
    answer += "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n";
  // The 5000 interim answers and the final one go out in a single write, so the client meets many
  // heads in one read and must hand on each as an event of its own.
  answer += ok("end");
  net::io_context io;
  peer p(io);
  p.serve(answering(answer));
  client_transport t(io);
  outcome out;
  run(io, [&]() -> task<> { out = co_await round_trip(t, post_to(p.port())); }());
  EXPECT_EQ(out.interims.size(), 5000u);
  EXPECT_EQ(out.body, "end");
}

TEST(Http1Client, RefusesWhatIsNoAnswerToForward) {
  const struct {
    std::string answer;
    std::string error;
  } cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", "switched protocols"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP response"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", "unsupported transfer encoding"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "unexpected EOF"},
      {"", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    net::io_context io;
    peer p(io);
    p.serve([&c](tcp::socket s, std::size_t) -> task<> {
      std::string buf;
      co_await read_request(s, buf);
      // The cut-off cases depend on the close that follows: five bytes are promised, two come, and
      // then the connection ends. With the empty answer the close is all that the client sees.
      co_await write_all(s, c.answer);
      s.close();
    });
    client_transport t(io);
    outcome out;
    run(io, [&]() -> task<> { out = co_await round_trip(t, post_to(p.port())); }());
    EXPECT_TRUE(out.failed);
    EXPECT_NE(out.error.find(c.error), std::string::npos) << out.error;
    // After a refused or broken answer it is unclear where a next one would begin, so the
    // connection must not be kept for reuse.
    EXPECT_EQ(t.idle_connections(), 0u);
  }
}

TEST(Http1Client, ABreakOffMidBodyFailsAfterWhatCame) {
  net::io_context io;
  peer p(io);
  p.serve([](tcp::socket s, std::size_t) -> task<> {
    std::string buf;
    co_await read_request(s, buf);
    co_await write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    s.close();
  });
  client_transport t(io);
  outcome out;
  run(io, [&]() -> task<> { out = co_await round_trip(t, post_to(p.port())); }());
  // The ten bytes that came are handed on before the failure is reported. A reader therefore
  // cannot take received data as proof of a whole answer and has to look at how the exchange
  // ended.
  EXPECT_EQ(out.body, "0123456789");
  EXPECT_TRUE(out.failed);
  EXPECT_NE(out.error.find("unexpected EOF"), std::string::npos) << out.error;
}

TEST(Http1Client, OnlyACleanCloseEndsABody) {
  const struct {
    const char* name;
    const char* head;
    bool reset;
    bool ended;
    const char* error;
  } cases[] = {
      {"close-delimited, closed", "HTTP/1.1 200 OK\r\n\r\n", false, true, ""},
      {"close-delimited, reset", "HTTP/1.1 200 OK\r\n\r\n", true, false,
       "read: connection reset by peer"},
      {"sized, reset", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true, false,
       "read: connection reset by peer"},
      {"chunked, closed", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, false,
       "unexpected EOF"},
      {"chunked, reset", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true, false,
       "read: connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    peer p(io);
    const bool chunked = std::string_view(c.head).find("chunked") != std::string_view::npos;
    p.serve([&c, chunked](tcp::socket s, std::size_t) -> task<> {
      std::string buf;
      co_await read_request(s, buf);
      // The chunked cases get one complete chunk but no closing "0" chunk. Even an orderly close
      // is then an early end, whereas the same close properly ends the body that has no length at
      // all.
      co_await write_all(s, std::string(c.head) + (chunked ? "4\r\npart\r\n" : "part"));
      // The client reads what came before the end arrives.
      co_await sleep_for(50ms);
      // Lingering for zero seconds makes close() send a reset instead of an orderly end, which is
      // what separates the two kinds of case.
      if (c.reset) s.set_option(net::socket_base::linger(true, 0));
      s.close();
    });
    client_transport t(io);
    outcome out;
    run(io, [&]() -> task<> { out = co_await round_trip(t, post_to(p.port())); }());
    EXPECT_EQ(out.ended, c.ended) << out.error;
    EXPECT_EQ(out.failed, !c.ended);
    // The case that ends well has an empty expected error, which is found in any text, so the
    // check has meaning for the failing cases alone.
    EXPECT_NE(out.error.find(c.error), std::string::npos) << out.error;
  }
}

TEST(Http1Client, BodyPiecesAreAtMost32KiB) {
  const std::string big(1u << 20, 'z');
  net::io_context io;
  peer p(io);
  p.serve(answering(ok(big)));
  client_transport t(io);
  outcome out;
  run(io, [&]() -> task<> { out = co_await round_trip(t, post_to(p.port())); }());
  EXPECT_EQ(out.body, big);
  // With pieces of at most 32768 bytes, the 1 MiB body has to come in 32 pieces or more, however
  // much a single read from the socket brings.
  for (const std::size_t n : out.pieces)
    EXPECT_LE(n, 32768u);
}

// ---------------------------------------------------------------------------------------------
// The pool

TEST(Http1Pool, ReusesAConnectionWhoseAnswerWasReadToTheEnd) {
  net::io_context io;
  peer p(io);
  std::vector<std::string> seen;
  p.serve(answering(ok("x"), &seen));
  client_transport t(io);
  run(io, [&]() -> task<> {
    // The round trips run strictly one after another, so the connection is back in the pool before
    // the next request asks for one.
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE((co_await round_trip(t, post_to(p.port()))).ended);
  }());
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(p.accepted(), 1u);
  EXPECT_EQ(t.idle_connections(), 1u);
}

TEST(Http1Pool, AnAnswerNotReadToTheEndCostsItsConnection) {
  net::io_context io;
  peer p(io);
  p.serve(answering(ok(std::string(100000, 'a'))));
  client_transport t(io);
  run(io, [&]() -> task<> {
    for (int i = 0; i < 2; ++i) {
      const auto ex = t.open(post_to(p.port()));
      ex->start();
      EXPECT_EQ(kind_of(co_await ex->next()), event_kind::head);
      // One piece holds at most 32 KiB of the 100000 bytes, so most of the body is unread when
      // `ex` is destroyed at the end of the turn. Its connection cannot serve the next request,
      // and the second turn dials again.
      EXPECT_EQ(kind_of(co_await ex->next()), event_kind::data);
    }
  }());
  EXPECT_EQ(p.accepted(), 2u);
  EXPECT_EQ(t.idle_connections(), 0u);
}

// A reader that stops early, as the lookup does once its list is read, costs nothing when the
// rest of the answer came with what it read.
TEST(Http1Pool, AnAnswerLetGoWhoseRestIsHereKeepsItsConnection) {
  net::io_context io;
  peer p(io);
  p.serve(answering(ok("[]")));
  client_transport t(io);
  run(io, [&]() -> task<> {
    for (int i = 0; i < 2; ++i) {
      const auto ex = t.open(post_to(p.port()));
      ex->start();
      // The exchange is dropped right after its head. The two bytes of the body were written
      // together with that head, so nothing is left to wait for and the connection can go back.
      EXPECT_EQ(kind_of(co_await ex->next()), event_kind::head);
    }
  }());
  EXPECT_EQ(p.accepted(), 1u);
  EXPECT_EQ(t.idle_connections(), 1u);
}

TEST(Http1Pool, KeepsTwoIdlePerHostAndAHundredInAll) {
  struct row {
    std::size_t hosts;
    std::size_t per_host_at_once;
    std::size_t max_idle;
    std::size_t idle_after;
  };
  const row rows[] = {
      {1, 3, 100, 2}, // the third connection back to one host is closed
      {4, 1, 3, 3},   // past the total, the oldest idle connection goes
  };
  for (const row& r : rows) {
    net::io_context io;
    std::vector<std::unique_ptr<peer>> peers;
    std::size_t closed = 0;
    for (std::size_t h = 0; h < r.hosts; ++h) {
      peers.push_back(std::make_unique<peer>(io));
      peers.back()->serve([&closed](tcp::socket s, std::size_t) -> task<> {
        std::string buf;
        for (;;) {
          const std::string request = co_await read_request(s, buf);
          if (request.empty()) break;
          const bool written = co_await write_all(s, ok("x"));
          if (!written) break;
        }
        ++closed;
      });
    }
    client_options options;
    // The total is lowered to 3 in the second row, so four peers are enough to go past it. The
    // limit per host is left at its default in both rows.
    options.pool.max_idle = r.max_idle;
    client_transport t(io, options);
    run(io, [&]() -> task<> {
      // Every exchange holds its connection until all have their heads, so none is reused.
      std::vector<std::unique_ptr<exchange>> open;
      for (const auto& p : peers)
        for (std::size_t i = 0; i < r.per_host_at_once; ++i) {
          open.push_back(t.open(post_to(p->port())));
          open.back()->start();
          EXPECT_EQ(kind_of(co_await open.back()->next()), event_kind::head);
        }
      for (const auto& ex : open) {
        EXPECT_EQ(kind_of(co_await ex->next()), event_kind::data);
        EXPECT_EQ(kind_of(co_await ex->next()), event_kind::end);
      }
      // Gives the peers time to notice the close and count it; without the pause, `closed` could
      // be read too early.
      co_await sleep_for(50ms);
    }());
    EXPECT_EQ(t.idle_connections(), r.idle_after);
    // What is not idle must really have been closed: 1 * 3 - 2 = 1 in the first row and 4 * 1 - 3
    // = 1 in the second.
    EXPECT_EQ(closed, r.hosts * r.per_host_at_once - r.idle_after);
  }
}

TEST(Http1Pool, TheMostRecentlyUsedIdleConnectionGoesFirst) {
  net::io_context io;
  peer p(io);
  // Each connection names itself in its answers.
  p.serve(answering_by_index([](std::size_t index) { return ok("conn" + std::to_string(index)); }));
  client_transport t(io);
  outcome first;
  outcome second;
  outcome third;
  run(io, [&]() -> task<> {
    const auto a = t.open(post_to(p.port()));
    const auto b = t.open(post_to(p.port()));
    a->start();
    b->start();
    co_await collect(*a, first);
    co_await collect(*b, second); // back last: the most recently used
    third = co_await round_trip(t, post_to(p.port()));
  }());
  // Shows that two connections were in play. Had both answers come over the same one, the match
  // checked next would prove nothing about the order of choice.
  EXPECT_NE(first.body, second.body);
  EXPECT_EQ(third.body, second.body);
}

TEST(Http1Pool, ARequestWaitingForItsDialTakesAConnectionGivenBackFirst) {
  net::io_context io;
  // A peer that accepts one connection and then none: its queue of two unaccepted ones is
  // filled, so any further dial hangs on a dropped SYN.
  tcp::acceptor acceptor(io);
  acceptor.open(tcp::v4());
  acceptor.bind({net::ip::make_address("127.0.0.1"), 0});
  acceptor.listen(1);
  const auto endpoint = acceptor.local_endpoint();
  event_flag finish_first(io);
  std::vector<std::string> seen;
  net::co_spawn(
      io,
      [&]() -> task<> {
        auto [ec, s] = co_await acceptor.async_accept(no_throw);
        if (ec) co_return;
        std::string buf;
        seen.push_back(co_await read_request(s, buf));
        // Three of the five promised bytes keep the first exchange unfinished, and its connection
        // lent out, until the flag is set.
        co_await write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfir");
        co_await finish_first.wait();
        co_await write_all(s, "st");
        seen.push_back(co_await read_request(s, buf));
        co_await write_all(s, ok("second"));
        co_await closed_by_peer(s, 5s);
      },
      net::detached);
  client_transport t(io);
  outcome first;
  outcome second;
  std::chrono::milliseconds second_took{};
  std::vector<tcp::socket> fillers;
  run(io, [&]() -> task<> {
    const auto a = t.open(post_to(endpoint.port()));
    a->start();
    EXPECT_EQ(kind_of(co_await a->next()), event_kind::head);
    // These two connections are never accepted and fill the queue. Their sockets live in a vector
    // outside the coroutine, so they stay open for the whole test.
    for (int i = 0; i < 2; ++i) {
      fillers.emplace_back(io);
      co_await fillers.back().async_connect(endpoint, no_throw);
    }
    const auto started = std::chrono::steady_clock::now();
    const auto b = t.open(post_to(endpoint.port()));
    b->start();
    co_await sleep_for(100ms); // b is dialing, and its dial cannot complete
    finish_first.set();
    // Reading the first answer to its end gives its connection back while `b` is still dialing.
    // That is the moment at which the waiting request has to pick it up.
    co_await collect(*a, first);
    co_await collect(*b, second);
    second_took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
  }());
  EXPECT_EQ(first.body, "first");
  EXPECT_EQ(second.body, "second");
  EXPECT_EQ(seen.size(), 2u) << "the second request went over the first connection";
  // Linux sends an unanswered SYN again after about one second, so a request that waited for its
  // own dial could not be done within 900 ms.
  EXPECT_LT(second_took, 900ms) << "the second request waited for its own dial";
}

/// A peer whose first connection holds the end of its first answer until `finish` is set; every
/// other answer is "x" at once.
peer::script holding_first_answer(event_flag& finish) {
  return [&finish](tcp::socket s, std::size_t index) -> task<> {
    std::string buf;
    // `first` starts out true on connection 0 alone, and the loop's step clears it, also after
    // `continue`. Later requests on that connection therefore get the quick answer.
    for (bool first = index == 0;; first = false) {
      const std::string request = co_await read_request(s, buf);
      if (request.empty()) co_return;
      if (first) {
        co_await write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfir");
        co_await finish.wait();
        co_await write_all(s, "st");
        continue;
      }
      const bool written = co_await write_all(s, ok("x"));
      if (!written) co_return;
    }
  };
}

using std::chrono::milliseconds;
using std::chrono::steady_clock;

/// Opens and starts an exchange to `port` and reads its head: its connection stays lent out.
task<std::unique_ptr<exchange>> lend_one(client_transport& t, std::uint16_t port) {
  auto ex = t.open(post_to(port));
  ex->start();
  EXPECT_EQ(kind_of(co_await ex->next()), event_kind::head);
  // The caller must hold on to the returned exchange: its connection counts as lent while the
  // exchange lives and its answer is unfinished.
  co_return ex;
}

/// A round trip to `port`, and how long it took.
task<outcome> timed_round_trip(client_transport& t, std::uint16_t port, milliseconds& took) {
  // The clock starts before the exchange is opened, so the time covers the grace and the dial as
  // well as the answer itself.
  const auto started = steady_clock::now();
  outcome out = co_await round_trip(t, post_to(port));
  took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - started);
  co_return out;
}

/// Runs `body` beside the test's own coroutine; `done` is set once it ended.
void beside(net::io_context& io, std::function<task<>()> body, event_flag& done) {
  net::co_spawn(
      io,
      [body = std::move(body), &done]() -> task<> {
        co_await body();
        done.set();
      },
      net::detached);
}

// Under load most connections come back sooner than a dial is done; one dialed meanwhile would
// be closed again beyond the two kept idle.
TEST(Http1Pool, ARequestGivesALentConnectionItsGraceToComeBackBeforeItDials) {
  struct row {
    std::chrono::microseconds grace;
    milliseconds first_ends_after;
    std::size_t connections;
  };
  const row rows[] = {
      {0us, 50ms, 2},    // no grace: the second request dials at once
      {5s, 50ms, 1},     // back within the grace: no dial
      {100ms, 800ms, 2}, // the grace passes first: the second dials, not waiting for the first
  };
  for (const row& r : rows) {
    net::io_context io;
    event_flag finish(io);
    peer p(io);
    p.serve(holding_first_answer(finish));
    client_options options;
    options.pool.return_grace = r.grace;
    client_transport t(io, options);
    outcome first;
    outcome second;
    milliseconds second_took{};
    run(io, [&]() -> task<> {
      const auto a = co_await lend_one(t, p.port());
      event_flag first_read(io);
      beside(
          io,
          [&]() -> task<> {
            co_await sleep_for(r.first_ends_after);
            finish.set();
            co_await collect(*a, first);
          },
          first_read);
      // Starts while the first answer is still held back, so this request finds no idle
      // connection, just one that is lent out.
      second = co_await timed_round_trip(t, p.port(), second_took);
      // The coroutine beside this one still uses `a` and `first_read`, which live in this scope,
      // so the scope must not end before it does.
      co_await first_read.wait();
    }());
    EXPECT_EQ(first.body, "first");
    EXPECT_EQ(second.body, "x");
    EXPECT_EQ(p.accepted(), r.connections) << "grace " << r.grace.count() << " us";
    if (r.connections == 2) {
      // A request that dials must not wait for the first answer. In the last row it dials after
      // about 100 ms and has to be done well before the 800 ms mark.
      EXPECT_LT(second_took, r.first_ends_after);
    }
  }
}

// Nothing can come back for a request when every connection lent out is already awaited by one
// ahead of it, or when the one lent was lost with its exchange.
TEST(Http1Pool, ARequestDialsAtOnceWhenNoLentConnectionIsLeftToComeBack) {
  net::io_context io;
  event_flag finish(io);
  peer p(io);
  p.serve(holding_first_answer(finish));
  client_options options;
  // Far longer than the two seconds checked below, so a third request that sat out the grace would
  // be noticed.
  options.pool.return_grace = 10s;
  client_transport t(io, options);
  outcome second;
  outcome third;
  milliseconds third_took{};
  run(io, [&]() -> task<> {
    const auto a = co_await lend_one(t, p.port());
    // b waits for a's connection; c finds it spoken for.
    event_flag second_read(io);
    beside(
        io, [&]() -> task<> { second = co_await round_trip(t, post_to(p.port())); }, second_read);
    third = co_await timed_round_trip(t, p.port(), third_took);
    // Set only after the third request is complete. The first connection was therefore still lent
    // out all that time, and the third cannot have used it.
    finish.set();
    outcome first;
    co_await collect(*a, first);
    co_await second_read.wait();
  }());
  EXPECT_EQ(second.body, "x");
  EXPECT_EQ(third.body, "x");
  EXPECT_LT(third_took, 2s);
  // One connection was dialed for the first request and one for the third. The second request must
  // not add another.
  EXPECT_EQ(p.accepted(), 2u) << "the second request was served by the first connection";
}

TEST(Http1Pool, AConnectionLostWithItsExchangeIsNotAwaited) {
  net::io_context io;
  peer p(io);
  // The first connection breaks off mid-answer; any other answers.
  p.serve(answering_by_index(
      [](std::size_t index) {
        // Five bytes are promised and two sent, and the second function has the peer close after
        // that, so the first exchange fails in the middle of its body.
        return index == 0 ? "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfi" : ok("x");
      },
      [](std::size_t index) { return index == 0; }));
  client_options options;
  options.pool.return_grace = 10s;
  client_transport t(io, options);
  outcome first;
  outcome second;
  milliseconds second_took{};
  run(io, [&]() -> task<> {
    first = co_await round_trip(t, post_to(p.port()));
    second = co_await timed_round_trip(t, p.port(), second_took);
  }());
  EXPECT_TRUE(first.failed);
  EXPECT_EQ(second.body, "x");
  // If the lost connection still counted as lent, the second request would wait up to the ten
  // seconds of grace for it.
  EXPECT_LT(second_took, 2s);
  EXPECT_EQ(p.accepted(), 2u);
}

TEST(Http1Pool, AnIdleConnectionClosesWhenItsTimeIsUp) {
  net::io_context io;
  peer p(io);
  bool closed_in_time = false;
  p.serve([&closed_in_time](tcp::socket s, std::size_t) -> task<> {
    std::string buf;
    co_await read_request(s, buf);
    co_await write_all(s, ok("x"));
    // The peer watches from its side, which shows that the connection was really closed and not
    // merely dropped from the pool's count.
    closed_in_time = co_await closed_by_peer(s, 2s);
  });
  client_options options;
  options.pool.idle_timeout = 200ms;
  client_transport t(io, options);
  std::size_t idle_before = 0;
  run(io, [&]() -> task<> {
    co_await round_trip(t, post_to(p.port()));
    idle_before = t.idle_connections();
    // Twice the idle time, so the close has happened and reached the peer before the loop stops.
    co_await sleep_for(400ms);
  }());
  EXPECT_EQ(idle_before, 1u);
  EXPECT_EQ(t.idle_connections(), 0u);
  EXPECT_TRUE(closed_in_time);
}

TEST(Http1Pool, BytesOnAnIdleConnectionEndIt) {
  for (const std::string& extra : {std::string("HTTP/1.1 200 OK\r\n\r\nspoof"), std::string()}) {
    net::io_context io;
    peer p(io);
    std::vector<std::string> seen;
    p.serve([&](tcp::socket s, std::size_t) -> task<> {
      std::string buf;
      while (true) {
        std::string request = co_await read_request(s, buf);
        if (request.empty()) co_return;
        seen.push_back(request);
        co_await write_all(s, ok("x"));
        // Lets the client finish the answer and put the connection back before anything more
        // arrives. The client looks at the pool 150 ms after its answer, well after this.
        co_await sleep_for(50ms);
        // Unasked bytes, or the peer's end, while the connection waits in the pool.
        if (!extra.empty())
          co_await write_all(s, extra);
        else
          s.shutdown(tcp::socket::shutdown_send);
      }
    });
    client_transport t(io);
    outcome second;
    run(io, [&]() -> task<> {
      co_await round_trip(t, post_to(p.port()));
      co_await sleep_for(150ms);
      EXPECT_EQ(t.idle_connections(), 0u);
      second = co_await round_trip(t, post_to(p.port()));
    }());
    EXPECT_EQ(second.body, "x") << "the next request was read the spoofed answer";
    // The second request had to go out on a new connection, because the first one was given up
    // while it was idle.
    EXPECT_EQ(p.accepted(), 2u);
  }
}

// Bytes that reach an idle connection just before a request takes it, before the loop has
// told its watch, still keep the request off it.
TEST(Http1Pool, BytesThatCameJustBeforeATakeEndTheIdleConnection) {
  net::io_context io;
  peer p(io);
  int first_socket = -1;
  p.serve([&](tcp::socket s, std::size_t index) -> task<> {
    // The raw descriptor is kept so that the test can write to this connection itself, past the
    // script that owns the socket. It is usable while that script waits for its next request.
    if (index == 0) first_socket = s.native_handle();
    std::string buf;
    for (;;) {
      const std::string request = co_await read_request(s, buf);
      if (request.empty()) co_return;
      const bool written = co_await write_all(s, ok("x"));
      if (!written) co_return;
    }
  });
  client_transport t(io);
  outcome second;
  run(io, [&]() -> task<> {
    co_await round_trip(t, post_to(p.port()));
    co_await sleep_for(50ms);
    // Confirms that the pool still holds the connection at this point, so giving it up must happen
    // during the take below.
    EXPECT_EQ(t.idle_connections(), 1u);
    // Written and taken in one go: the loop runs no handler in between.
    constexpr std::string_view spoof = "HTTP/1.1 200 OK\r\n\r\nspoof";
    // A plain blocking call puts the bytes on the loopback connection before the test's coroutine
    // goes on. The client can learn of them only by looking at the socket when it takes it.
    EXPECT_EQ(::send(first_socket, spoof.data(), spoof.size(), 0),
              static_cast<ssize_t>(spoof.size()));
    second = co_await round_trip(t, post_to(p.port()));
  }());
  EXPECT_EQ(second.body, "x") << "the next request was read the spoofed answer";
  EXPECT_EQ(p.accepted(), 2u);
}

TEST(Http1Pool, AReusedConnectionThatFailsBeforeAnyByteIsRetriedOnceOnANewOne) {
  net::io_context io;
  peer p(io);
  std::vector<std::string> seen;
  std::vector<tcp::socket*> first_connection;
  p.serve([&](tcp::socket s, std::size_t index) -> task<> {
    std::string buf;
    // Points at the script's own socket parameter, so it holds as long as that script runs. The
    // script empties the vector before it returns, and the test checks for that before it uses the
    // pointer.
    if (index == 0) first_connection.push_back(&s);
    while (true) {
      std::string request = co_await read_request(s, buf);
      if (request.empty()) break;
      seen.push_back(request);
      const bool written = co_await write_all(s, ok("x"));
      if (!written) break;
    }
    if (index == 0) first_connection.clear();
  });
  client_transport t(io);
  outcome out;
  run(io, [&]() -> task<> {
    co_await round_trip(t, post_to(p.port()));
    // The pooled connection is taken for an upload whose first bytes are slow to come; meanwhile
    // the peer resets it.
    const auto ex = t.open(post_to(p.port(), body_framing::chunked));
    ex->start();
    EXPECT_TRUE(co_await ex->body_wanted());
    if (!first_connection.empty()) {
      tcp::socket& s = *first_connection.front();
      // With zero linger the close sends a reset. It also ends the script's pending read, so the
      // script leaves its loop.
      s.set_option(net::socket_base::linger(true, 0));
      s.close();
    }
    // Time for the reset to reach the client's socket, so that it is the sending of "abc" that
    // meets a dead connection.
    co_await sleep_for(50ms);
    EXPECT_TRUE(co_await ex->send("abc"));
    ex->finish_upload();
    co_await collect(*ex, out);
  }());
  EXPECT_TRUE(out.ended) << out.error;
  EXPECT_EQ(p.accepted(), 2u);
  ASSERT_EQ(seen.size(), 2u);
  // The request recorded second is the one sent again, and it holds the full chunked body. What
  // was tried on the old connection never became a complete request and is not in the list.
  EXPECT_NE(seen[1].find("3\r\nabc\r\n0\r\n\r\n"), std::string::npos) << seen[1];
}

TEST(Http1Pool, ARequestThatMayGoTwiceIsSentAgainWhenAReusedConnectionEndsUnanswered) {
  // The peer answers the first request on each connection and closes on the second unanswered,
  // as a server that timed the idle connection out just then would.
  struct row {
    std::string method;
    bool sent_again;
  };
  for (const row& r : {row{"GET", true}, row{"POST", false}}) {
    SCOPED_TRACE(r.method);
    net::io_context io;
    peer p(io);
    std::vector<std::string> seen;
    p.serve([&](tcp::socket s, std::size_t) -> task<> {
      std::string buf;
      seen.push_back(co_await read_request(s, buf));
      co_await write_all(s, ok("x"));
      // Takes in the second request and returns without a word, which closes the connection. The
      // client has then sent everything and got no byte back, so it cannot tell whether the
      // request was acted on.
      seen.push_back(co_await read_request(s, buf));
    });
    client_transport t(io);
    outcome second;
    run(io, [&]() -> task<> {
      outbound_request first = post_to(p.port());
      first.method = r.method;
      co_await round_trip(t, std::move(first));
      outbound_request again = post_to(p.port());
      // The two rows differ in the method alone. A GET may be repeated without changing the
      // outcome, so it goes out on a second connection; a POST might take effect twice, so it
      // fails and the count stays at 1.
      again.method = r.method;
      const auto ex = t.open(std::move(again));
      ex->start();
      co_await collect(*ex, second);
    }());
    EXPECT_EQ(second.ended, r.sent_again) << second.error;
    EXPECT_EQ(p.accepted(), r.sent_again ? 2u : 1u);
  }
}

TEST(Http1Pool, AFreshConnectionIsNeverRetried) {
  net::io_context io;
  peer p(io);
  p.serve([](tcp::socket s, std::size_t) -> task<> {
    // Resets the connection as soon as it is accepted, before a byte of the request is read.
    s.set_option(net::socket_base::linger(true, 0));
    s.close();
    co_return;
  });
  client_transport t(io);
  outcome out;
  run(io, [&]() -> task<> {
    const auto ex = t.open(post_to(p.port(), body_framing::chunked));
    ex->start();
    co_await ex->body_wanted();
    co_await sleep_for(50ms);
    co_await ex->send("abc");
    co_await collect(*ex, out);
  }());
  EXPECT_TRUE(out.failed);
  // The fault is the same kind as in the test of the reused connection, but this connection was
  // new. It did not go stale in the pool, so the failure is reported and no second dial is made.
  EXPECT_EQ(p.accepted(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Time limits, back pressure, faults

TEST(Http1Client, TheHeadTimeLimitCountsFromTheEndOfTheUpload) {
  net::io_context io;
  peer p(io);
  p.serve([](tcp::socket s, std::size_t index) -> task<> {
    std::string buf;
    co_await read_request(s, buf);
    if (index == 0) { // never answers
      co_await closed_by_peer(s, 5s);
      co_return;
    }
    co_await sleep_for(150ms); // answers within the limit once the upload is over
    co_await write_all(s, ok("late"));
    co_await closed_by_peer(s, 5s);
  });
  client_options options;
  options.response_header_timeout = 300ms;
  client_transport t(io, options);
  outcome silent;
  outcome slow_upload;
  std::chrono::milliseconds waited{};
  run(io, [&]() -> task<> {
    const auto start = std::chrono::steady_clock::now();
    silent = co_await round_trip(t, post_to(p.port()));
    waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // An upload that takes longer than the limit, then an answer within it.
    const auto ex = t.open(post_to(p.port(), body_framing::chunked));
    ex->start();
    co_await ex->body_wanted();
    // Five pieces with 100 ms after each take about 500 ms, more than the limit of 300 ms. The
    // answer then comes 150 ms after the end of the upload. A clock that ran from the start of the
    // request would have cut this exchange off.
    for (int i = 0; i < 5; ++i) {
      co_await ex->send("piece");
      co_await sleep_for(100ms);
    }
    ex->finish_upload();
    co_await collect(*ex, slow_upload);
  }());
  EXPECT_TRUE(silent.failed);
  EXPECT_NE(silent.error.find("timeout awaiting response headers"), std::string::npos);
  // A lower bound as well, so that a failure for some other reason, coming at once, does not pass
  // for the time limit.
  EXPECT_GE(waited, 300ms);
  EXPECT_TRUE(slow_upload.ended) << slow_upload.error;
  EXPECT_EQ(slow_upload.body, "late");
}

TEST(Http1Client, ASlowReaderHoldsTheUpstreamBack) {
  constexpr std::size_t offered = 256u << 20;
  net::io_context io;
  peer p(io);
  std::size_t written = 0;
  p.serve([&written](tcp::socket s, std::size_t) -> task<> {
    std::string buf;
    co_await read_request(s, buf);
    co_await write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(offered) +
                              "\r\n\r\n");
    const std::string block(1u << 20, 'd');
    while (written < offered) {
      const bool taken = co_await write_all(s, block);
      if (!taken) co_return;
      // Counted once a whole block has been taken by the socket, so the figure may fall short of
      // the bytes really written by less than one block of 1 MiB.
      written += block.size();
    }
  });
  client_transport t(io);
  run(io, [&]() -> task<> {
    const auto ex = t.open(post_to(p.port()));
    ex->start();
    EXPECT_EQ(kind_of(co_await ex->next()), event_kind::head);
    EXPECT_EQ(kind_of(co_await ex->next()), event_kind::data);
    // The exchange stays alive during the pause but is asked for nothing, so whatever the peer can
    // still write goes into buffers.
    co_await sleep_for(300ms); // the reader takes nothing more
  }());
  // What the kernel's buffers hold on both sides, and not the whole body.
  EXPECT_LT(written, 32u << 20);
}

TEST(Http1Client, AnUploadGoesNoFasterThanThePeerTakesIt) {
  net::io_context io;
  peer p(io);
  p.serve([](tcp::socket s, std::size_t) -> task<> {
    co_await sleep_for(5s); // reads nothing at all
    s.close();
  });
  client_transport t(io);
  std::size_t sent = 0;
  run(io, [&]() -> task<> {
    const auto ex = t.open(post_to(p.port(), body_framing::chunked));
    ex->start();
    co_await ex->body_wanted();
    // 4096 pieces of 64 KiB make 256 MiB, much more than socket buffers take. The loop is thus
    // expected to end at a stalled piece and not by its count.
    const std::string piece(64u << 10, 'u');
    // send() stalls once the socket is full; the loop ends when a piece waits too long.
    for (int i = 0; i < 4096; ++i) {
      bool taken = false;
      bool timed_out = false;
      net::steady_timer limit(co_await net::this_coro::executor, 200ms);
      limit.async_wait([&](boost::system::error_code ec) {
        if (!ec) {
          timed_out = true;
          // Aborting is what frees the send() that is stuck below; without it the coroutine would
          // wait until the peer closes after five seconds.
          ex->abort();
        }
      });
      taken = co_await ex->send(piece);
      limit.cancel();
      if (!taken || timed_out) break;
      sent += piece.size();
    }
  }());
  // Both bounds matter: the upload has to stop long before the full 256 MiB, yet some pieces must
  // have gone through, or an upload that failed at once would pass.
  EXPECT_LT(sent, 64u << 20);
  EXPECT_GT(sent, 0u);
}

TEST(Http1Client, ACallerWhoLeavesMidUploadLeavesAnUnfinishedBody) {
  for (const body_framing framing : {body_framing::chunked, body_framing::sized}) {
    net::io_context io;
    peer p(io);
    std::string received;
    bool ended = false;
    p.serve([&](tcp::socket s, std::size_t) -> task<> {
      std::array<char, 4096> chunk{};
      for (;;) {
        const auto [ec, n] = co_await s.async_read_some(net::buffer(chunk), no_throw);
        if (ec) break;
        received.append(chunk.data(), n);
      }
      ended = true;
    });
    client_transport t(io);
    run(io, [&]() -> task<> {
      // In the sized case 100 bytes are promised and "part of it" delivers 10, so the peer can
      // tell from the count that the body is incomplete.
      const auto ex = t.open(post_to(p.port(), framing, 100));
      ex->start();
      co_await ex->body_wanted();
      co_await ex->send("part of it");
      ex->fail_upload();
      co_await sleep_for(100ms);
    }());
    // The client has to close the connection after the failed upload. For the peer that is the
    // sign that no more of the body will come.
    EXPECT_TRUE(ended);
    EXPECT_NE(received.find("part of it"), std::string::npos);
    // A closing chunk would make the cut-off body look complete. The length of 100 in the head
    // does not match this text by accident, because the Content-Type line follows it and not the
    // empty line.
    EXPECT_EQ(received.find("0\r\n\r\n"), std::string::npos);
  }
}

TEST(Http1Client, AnAbortedExchangeNeverGoesBackToThePool) {
  net::io_context io;
  peer p(io);
  p.serve(answering(ok("x")));
  client_transport t(io);
  run(io, [&]() -> task<> {
    const auto ex = t.open(post_to(p.port()));
    ex->start();
    EXPECT_EQ(kind_of(co_await ex->next()), event_kind::head);
    // The short answer was written together with its head, which would normally let the connection
    // go back when the exchange is dropped. The abort has to override that, and the next event
    // must be a failure.
    ex->abort();
    EXPECT_EQ(kind_of(co_await ex->next()), event_kind::failed);
  }());
  EXPECT_EQ(t.idle_connections(), 0u);
}

TEST(Http1Client, ARefusedConnectionFails) {
  net::io_context io;
  std::uint16_t port = 0;
  {
    // Binding and closing at once yields a port number on which nothing listens any more, so the
    // dial is refused instead of running into a time limit.
    tcp::acceptor a(io, {net::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  client_transport t(io);
  outcome out;
  run(io, [&]() -> task<> { out = co_await round_trip(t, post_to(port)); }());
  EXPECT_TRUE(out.failed);
  EXPECT_NE(out.error.find("dial tcp 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << out.error;
}

} // namespace
