// The inbound server in process, on 127.0.0.1 and a port of the system's choice: what a hostile
// handler or caller can make it put on the wire, and what it refuses to hold.
#include "proxy/platform/server/server.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

using namespace std::chrono_literals;
using proxy::platform::body_read;
using proxy::platform::request;
using proxy::platform::response;
using proxy::platform::task;

/// A blocking caller on one connection.
class caller {
public:
  explicit caller(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~caller() { ::close(fd_); }
  caller(const caller&) = delete;
  caller& operator=(const caller&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  /// Everything that arrives until the server closes the connection, or until `limit` passes
  /// with the connection still open (then `closed` is false).
  struct received {
    std::string bytes;
    bool closed = false;
  };
  received read_until_close(std::chrono::milliseconds limit = 5s) {
    received out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        out.closed = true;
        return out;
      }
      out.bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }

private:
  int fd_;
  bool connected_ = false;
};

std::string post(std::string_view target, std::string_view framing, std::string_view body = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(framing) +
         "\r\n\r\n" + std::string(body);
}

const std::string chunked = "Transfer-Encoding: chunked";

/// How many responses `bytes` holds (no body in these tests holds a status line).
std::size_t status_lines(std::string_view bytes) {
  std::size_t count = 0;
  for (std::size_t at = bytes.find("HTTP/1."); at != std::string_view::npos;
       at = bytes.find("HTTP/1.", at + 1))
    ++count;
  return count;
}

using handler_fn = std::function<task<>(request&, response&)>;

/// A server answering every request with one handler, on a loop thread of its own.
class test_server {
public:
  explicit test_server(handler_fn h) : handler_(std::move(h)) {
    server_.emplace(
        io_,
        [this](request& r, response& w) -> task<> {
          ++calls_;
          co_await handler_(r, w);
        },
        log_);
    listen_error_ = server_->listen(0);
    server_->start();
    loop_ = std::thread([this] { io_.run(); });
    idle_descriptors_ = open_descriptors();
  }
  // Connections whose callers have gone end on their own; stopping the loop before that would
  // leave their coroutines suspended for ever.
  ~test_server() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (open_descriptors() > idle_descriptors_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    // A connection closes its socket before its coroutine has run to the end: the loop gets a
    // few more rounds of what is queued (and what that queues) before it stops.
    std::function<void(int)> round = [this, &round](int left) {
      if (left == 0)
        io_.stop();
      else
        boost::asio::post(io_, [&round, left] { round(left - 1); });
    };
    boost::asio::post(io_, [&round] { round(16); });
    loop_.join();
  }
  test_server(const test_server&) = delete;
  test_server& operator=(const test_server&) = delete;

  [[nodiscard]] std::uint16_t port() const { return listen_error_ ? 0 : server_->local_port(); }
  /// How many requests reached the handler.
  [[nodiscard]] int calls() const { return calls_; }

private:
  static std::size_t open_descriptors() {
    const std::filesystem::directory_iterator entries("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
  }

  boost::asio::io_context io_{1};
  proxy::platform::log_writer log_{io_};
  std::size_t idle_descriptors_ = 0;
  handler_fn handler_;
  std::optional<proxy::platform::server> server_;
  std::optional<std::string> listen_error_;
  std::atomic<int> calls_{0};
  std::thread loop_;
};

task<> answer_ok(request&, response& w) {
  w.header().set("Content-Type", "text/plain");
  w.write_header(200);
  co_await w.write("ok");
}

// Reads the body to its end; answers 200 with how much arrived, or 502 when the read failed.
task<> read_whole_body(request& r, response& w) {
  std::string body(64 << 10, '\0');
  std::size_t total = 0;
  for (;;) {
    const body_read got = co_await r.read_body(body);
    if (got.status == body_read::result::failed) {
      w.write_header(502);
      co_return;
    }
    if (got.status == body_read::result::end) break;
    total += got.size;
  }
  w.write_header(200);
  co_await w.write("read " + std::to_string(total));
}

TEST(Server, NeverSendsMoreBodyThanTheDeclaredLength) {
  // Each handler declares 5 bytes and then tries to send ten; a second request is pipelined
  // behind the first, so surplus bytes would be read as (part of) its answer.
  const struct {
    const char* name;
    handler_fn handler;
  } cases[] = {
      {"buffered, then returns",
       [](request&, response& w) -> task<> {
         w.header().set("Content-Length", "5");
         co_await w.write("0123456789");
       }},
      {"flushed with the surplus",
       [](request&, response& w) -> task<> {
         w.header().set("Content-Length", "5");
         co_await w.write("0123456789");
         co_await w.flush();
       }},
      {"head flushed first",
       [](request&, response& w) -> task<> {
         w.header().set("Content-Length", "5");
         co_await w.flush();
         co_await w.write("0123");
         co_await w.write("456789");
       }},
      {"large write after the head",
       [](request&, response& w) -> task<> {
         w.header().set("Content-Length", "5");
         co_await w.flush();
         co_await w.write(std::string(5000, 'x'));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_server server(c.handler);
    caller conn(server.port());
    ASSERT_TRUE(conn.connected());
    conn.send(post("/a", "Content-Length: 0") + post("/b", "Content-Length: 0"));
    const auto got = conn.read_until_close();
    EXPECT_TRUE(got.closed);
    const std::size_t head_end = got.bytes.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      EXPECT_LE(got.bytes.size() - head_end - 4, 5u) << got.bytes;
      EXPECT_NE(got.bytes.find("Content-Length: 5\r\n"), std::string::npos) << got.bytes;
    }
    EXPECT_LE(status_lines(got.bytes), 1u) << got.bytes;
  }
}

TEST(Server, ShortBodyClosesTheConnection) {
  test_server server([](request&, response& w) -> task<> {
    w.header().set("Content-Length", "10");
    co_await w.write("12345");
  });
  caller conn(server.port());
  conn.send(post("/a", "Content-Length: 0") + post("/b", "Content-Length: 0"));
  const auto got = conn.read_until_close();
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(status_lines(got.bytes), 1u) << got.bytes;
  EXPECT_TRUE(got.bytes.ends_with("\r\n\r\n12345")) << got.bytes;
}

TEST(Server, FieldsGoOutOnlyInAFormAHeadMayHold) {
  test_server server([](request&, response& w) -> task<> {
    w.header().add_raw("X-Cr", "a\rSet-Cookie: evil=1");
    w.header().add_raw("X-Lf", "a\nb\r\n");
    w.header().add_raw("X-Nul", std::string("a\0b", 3));
    w.header().add_raw("Bad Name", "v");
    w.header().add_raw("", "empty name");
    w.header().add_raw("X-Ok", " padded\t");
    co_await w.write_interim(103);
    w.header().add_raw("Trailer", "X-Tr");
    w.write_header(200);
    co_await w.flush();
    co_await w.write("body");
    w.header().add_raw("X-Tr", "t\r\nInjected: 1");
    w.header().add_raw("Trailer:Bad Trailer", "v");
  });
  caller conn(server.port());
  conn.send(post("/", "Content-Length: 0\r\nConnection: close"));
  const std::string got = conn.read_until_close().bytes;
  const std::size_t interim_end = got.find("\r\n\r\n");
  ASSERT_NE(interim_end, std::string::npos) << got;
  const std::string interim = got.substr(0, interim_end + 4);
  const std::string final = got.substr(interim_end + 4);
  for (const std::string& head : {interim, final.substr(0, final.find("\r\n\r\n") + 4)}) {
    SCOPED_TRACE(head);
    EXPECT_NE(head.find("\r\nX-Cr: a Set-Cookie: evil=1\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nX-Lf: a b\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nX-Ok: padded\r\n"), std::string::npos);
    EXPECT_EQ(head.find("X-Nul"), std::string::npos);
    EXPECT_EQ(head.find("Bad Name"), std::string::npos);
    EXPECT_EQ(head.find("empty name"), std::string::npos);
    EXPECT_EQ(head.find("\r\nSet-Cookie"), std::string::npos);
  }
  EXPECT_TRUE(final.ends_with("4\r\nbody\r\n0\r\nX-Tr: t  Injected: 1\r\n\r\n")) << final;
}

TEST(Server, AnswersWithoutABodyCarryNoFraming) {
  const struct {
    unsigned status;
    bool keeps_content_type;
  } cases[] = {{204, true}, {304, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    test_server server([status = c.status](request&, response& w) -> task<> {
      w.header().set("Content-Length", "10");
      w.header().set("Content-Type", "application/json");
      w.write_header(status);
      co_await w.write("0123456789");
    });
    caller conn(server.port());
    conn.send(post("/a", "Content-Length: 0") +
              post("/b", "Content-Length: 0\r\nConnection: close"));
    const auto got = conn.read_until_close();
    EXPECT_EQ(got.bytes.find("Content-Length"), std::string::npos) << got.bytes;
    EXPECT_EQ(got.bytes.find("Transfer-Encoding"), std::string::npos) << got.bytes;
    EXPECT_EQ(got.bytes.find("0123"), std::string::npos) << got.bytes;
    EXPECT_EQ(got.bytes.find("Content-Type") != std::string::npos, c.keeps_content_type);
    // The head ends the answer: the next request on the connection is answered too.
    EXPECT_EQ(status_lines(got.bytes), 2u) << got.bytes;
  }
}

TEST(Server, ContentLengthMustFitASigned64BitCount) {
  test_server server(answer_ok);
  const struct {
    const char* length;
    bool admitted;
  } cases[] = {
      {"9223372036854775807", true},   {"09223372036854775807", true},
      {"9223372036854775808", false},  {"18446744073709551615", false},
      {"18446744073709551616", false}, {"99999999999999999999999", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const int before = server.calls();
    caller conn(server.port());
    conn.send(post("/", std::string("Content-Length: ") + c.length));
    const auto got = conn.read_until_close();
    EXPECT_EQ(server.calls() - before, c.admitted ? 1 : 0);
    EXPECT_TRUE(got.bytes.starts_with(c.admitted ? "HTTP/1.1 200 " : "HTTP/1.1 400 ")) << got.bytes;
  }
}

TEST(Server, ChunkFramingHasLimits) {
  test_server server(read_whole_body);
  const std::string ext_4k(4000, 'e');
  const struct {
    const char* name;
    std::string body; // sent after the head, with nothing more to follow
    const char* answer;
  } cases[] = {
      {"a long extension within the limit", "5;" + ext_4k + "\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 200 "},
      {"an extension that never ends", "5;" + std::string(64 << 10, 'e'), "HTTP/1.1 502 "},
      {"a chunk-size line that never ends", std::string(64 << 10, '0'), "HTTP/1.1 502 "},
      {"trailers within the limit",
       "5\r\nhello\r\n0\r\nX-T: " + std::string(500'000, 't') + "\r\n\r\n", "HTTP/1.1 200 "},
      {"trailers that never end", "5\r\nhello\r\n0\r\nX-T: " + std::string(1200 << 10, 't'),
       "HTTP/1.1 502 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    caller conn(server.port());
    conn.send(post("/", chunked + "\r\nConnection: close", c.body));
    // Either the answer comes at once or, for a body still waiting for its end, never: the
    // connection would then stay open until the read times out.
    const auto got = conn.read_until_close(3s);
    EXPECT_TRUE(got.bytes.starts_with(c.answer)) << got.bytes.substr(0, 200);
  }
}

TEST(Server, ARefusedRequestsBodyIsDrainedOnlyUpToTheLimitOnTheWire) {
  // The handler never reads the body; chunks of one byte behind long extensions put 4 KiB on
  // the wire for every byte of data.
  test_server server(answer_ok);
  std::string body;
  for (int i = 0; i < 100; ++i)
    body += "1;" + std::string(4000, 'e') + "\r\nA\r\n";
  body += "0\r\n\r\n";
  caller conn(server.port());
  conn.send(post("/", chunked, body) + post("/second", "Content-Length: 0"));
  const auto got = conn.read_until_close();
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(status_lines(got.bytes), 1u) << got.bytes.substr(0, 500);
  EXPECT_NE(got.bytes.find("Connection: close"), std::string::npos);
}

TEST(Server, ASmallRefusedBodyIsDrainedAndTheConnectionServesOn) {
  test_server server(answer_ok);
  caller conn(server.port());
  conn.send(post("/", chunked, "3;ext=1\r\nabc\r\n0\r\nX-T: 1\r\n\r\n") +
            post("/second", "Content-Length: 0\r\nConnection: close"));
  const auto got = conn.read_until_close();
  EXPECT_EQ(status_lines(got.bytes), 2u) << got.bytes;
}

TEST(Server, EveryConnectionLineCounts) {
  // Connection is one list however many lines carry it: a close anywhere in it ends the
  // connection after the answer, and an HTTP/1.0 keep-alive anywhere keeps it.
  const struct {
    const char* name;
    std::string first;
    bool closes;
  } cases[] = {
      {"close on a second line",
       "POST / HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
       "Connection: close\r\nContent-Length: 0\r\n\r\n",
       true},
      {"close beside another token", post("/", "Content-Length: 0\r\nConnection: te, Close"), true},
      {"keep-alive on a second line",
       "POST / HTTP/1.0\r\nHost: x\r\nConnection: te\r\nConnection: keep-alive\r\n"
       "Content-Length: 0\r\n\r\n",
       false},
      {"no close anywhere", post("/", "Content-Length: 0\r\nConnection: upgrade\r\nConnection: te"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_server server(answer_ok);
    caller conn(server.port());
    conn.send(c.first + post("/second", "Content-Length: 0\r\nConnection: close"));
    const auto got = conn.read_until_close();
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(status_lines(got.bytes), c.closes ? 1u : 2u) << got.bytes;
    EXPECT_EQ(server.calls(), c.closes ? 1 : 2);
  }
}

// A caller that asked for a 100 Continue gets at most one, and only once someone reads the body:
// the handler's own, or the server's on the handler's first read. A body no one asked for is
// drained only when the caller was told to send it; else the connection cannot be trusted.
TEST(Server, OneContinueAtMostAndOnlyForABodyThatIsRead) {
  const struct {
    const char* name;
    handler_fn handler;
    std::size_t continues;
    bool head_says_close;
    std::size_t answers; // the second request is answered only when the connection serves on
  } cases[] = {
      {"read", read_whole_body, 1, false, 2},
      {"never read", answer_ok, 0, true, 1},
      {"the handler's own 100, then read",
       [](request& r, response& w) -> task<> {
         co_await w.write_interim(100);
         co_await read_whole_body(r, w);
       },
       1, false, 2},
      {"the handler's own 100, never read",
       [](request& r, response& w) -> task<> {
         co_await w.write_interim(100);
         co_await answer_ok(r, w);
       },
       1, false, 2},
      {"claimed, then read",
       [](request& r, response& w) -> task<> {
         r.claim_body();
         co_await read_whole_body(r, w);
       },
       1, false, 2},
      {"claimed, never read",
       [](request& r, response& w) -> task<> {
         r.claim_body();
         co_await answer_ok(r, w);
       },
       0, false, 1},
      {"not taken whole, then read",
       [](request& r, response& w) -> task<> {
         if (r.take_arrived_body(64)) w.write_header(500);
         co_await read_whole_body(r, w);
       },
       1, false, 2},
      {"cancelled, then read",
       [](request& r, response& w) -> task<> {
         r.cancel_body_read();
         co_await read_whole_body(r, w);
       },
       0, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_server server([&c](request& r, response& w) -> task<> {
      if (r.path() == "/")
        co_await c.handler(r, w);
      else
        co_await answer_ok(r, w);
    });
    caller conn(server.port());
    // The body follows at once, as callers that wait only so long for the 100 send it.
    conn.send(post("/", "Content-Length: 5\r\nExpect: 100-continue", "hello") +
              post("/second", "Content-Length: 0\r\nConnection: close"));
    const auto got = conn.read_until_close();
    EXPECT_TRUE(got.closed);
    std::size_t continues = 0;
    std::size_t final_at = 0;
    for (std::size_t at = got.bytes.find("HTTP/1.1 100 Continue\r\n"); at == final_at;
         at = got.bytes.find("HTTP/1.1 100 Continue\r\n", final_at)) {
      ++continues;
      final_at = got.bytes.find("\r\n\r\n", at) + 4;
    }
    EXPECT_EQ(continues, c.continues) << got.bytes;
    const std::string first =
        got.bytes.substr(final_at, got.bytes.find("\r\n\r\n", final_at) + 2 - final_at);
    EXPECT_EQ(first.find("\r\nConnection: close\r\n") != std::string::npos, c.head_says_close)
        << got.bytes;
    EXPECT_EQ(status_lines(got.bytes) - continues, c.answers) << got.bytes;
  }
}

// The exact bytes each way of framing an answer puts on the wire. Date is set by the handler
// so that the answer is the same whenever it runs.
TEST(Server, EachFramingPutsItsBytesOnTheWire) {
  const std::string get_close = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string head_close = "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string large(2049, 'a');
  const struct {
    const char* name;
    std::string request;
    handler_fn handler;
    std::string answer;
  } cases[] = {
      {"written and done: a length", get_close,
       [](request&, response& w) -> task<> {
         w.header().set("Date", "d");
         co_await w.write("hel");
         co_await w.write("lo");
       },
       "HTTP/1.1 200 OK\r\nDate: d\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
      {"nothing written: an empty body", get_close,
       [](request&, response& w) -> task<> {
         w.header().set("Date", "d");
         w.write_header(404);
         co_return;
       },
       "HTTP/1.1 404 Not Found\r\nDate: d\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"flushed: chunks", get_close,
       [](request&, response& w) -> task<> {
         w.header().set("Date", "d");
         co_await w.write("hel");
         co_await w.flush();
         co_await w.write("lo");
         co_await w.write("");
         co_await w.flush();
       },
       "HTTP/1.1 200 OK\r\nDate: d\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n"},
      {"more than is buffered: chunks", get_close,
       [&large](request&, response& w) -> task<> {
         w.header().set("Date", "d");
         co_await w.write("x");
         co_await w.write(large);
       },
       "HTTP/1.1 200 OK\r\nDate: d\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\nx\r\n801\r\n" +
           large + "\r\n0\r\n\r\n"},
      {"trailers declared, never flushed: chunks with the trailers", get_close,
       [](request&, response& w) -> task<> {
         w.header().set("Date", "d");
         w.header().set("Trailer", "x-sum");
         co_await w.write("hi");
         w.header().set("Trailer:X-Late", "2");
       },
       "HTTP/1.1 200 OK\r\nDate: d\r\nTrailer: x-sum\r\nConnection: close\r\n"
       "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-Late: 2\r\n\r\n"},
      {"trailers declared and flushed", get_close,
       [](request&, response& w) -> task<> {
         w.header().set("Date", "d");
         w.header().set("Trailer", "X-Sum");
         co_await w.flush();
         co_await w.write("hi");
         w.header().set("X-Sum", "1");
       },
       "HTTP/1.1 200 OK\r\nDate: d\r\nTrailer: X-Sum\r\nConnection: close\r\n"
       "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-Sum: 1\r\n\r\n"},
      {"a length the handler set, flushed: the body as it is", get_close,
       [](request&, response& w) -> task<> {
         w.header().set("Date", "d");
         w.header().set("Content-Length", "5");
         co_await w.write("he");
         co_await w.flush();
         co_await w.write("llo");
       },
       "HTTP/1.1 200 OK\r\nDate: d\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
      {"HEAD: the length of what would have gone", head_close,
       [](request&, response& w) -> task<> {
         w.header().set("Date", "d");
         co_await w.write("hello");
       },
       "HTTP/1.1 200 OK\r\nDate: d\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"},
      {"HEAD flushed: no framing", head_close,
       [](request&, response& w) -> task<> {
         w.header().set("Date", "d");
         co_await w.write("hello");
         co_await w.flush();
         co_await w.write("more");
       },
       "HTTP/1.1 200 OK\r\nDate: d\r\nConnection: close\r\n\r\n"},
      {"304: the head alone", get_close,
       [](request&, response& w) -> task<> {
         w.header().set("Date", "d");
         w.header().set("Content-Type", "text/plain");
         w.header().set("ETag", "\"e\"");
         w.write_header(304);
         co_await w.write("body");
         co_await w.flush();
       },
       "HTTP/1.1 304 Not Modified\r\nDate: d\r\nEtag: \"e\"\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0 flushed: the body to the connection's end", "GET / HTTP/1.0\r\nHost: x\r\n\r\n",
       [](request&, response& w) -> task<> {
         w.header().set("Date", "d");
         co_await w.flush();
         co_await w.write("hello");
       },
       "HTTP/1.0 200 OK\r\nDate: d\r\n\r\nhello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_server server(c.handler);
    caller conn(server.port());
    conn.send(c.request);
    const auto got = conn.read_until_close();
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, c.answer);
  }
}

// Callers and their logs read the reason phrase: it is the one Go's net/http writes for the
// code (http.StatusText), and a code Go has no text for gets the same fallback Go's server uses.
TEST(Server, EveryStatusLineCarriesGosReasonPhrase) {
  const std::map<unsigned, std::string_view> go_status_text = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  test_server server([](request& r, response& w) -> task<> {
    unsigned code = 0;
    const std::string_view digits = r.path().substr(1);
    std::from_chars(digits.data(), digits.data() + digits.size(), code);
    w.write_header(code);
    co_return;
  });
  for (unsigned code = 100; code <= 999; ++code) {
    SCOPED_TRACE(code);
    const auto known = go_status_text.find(code);
    const std::string text = known != go_status_text.end() ? std::string(known->second)
                                                           : "status code " + std::to_string(code);
    caller conn(server.port());
    conn.send(post("/" + std::to_string(code), "Content-Length: 0\r\nConnection: close"));
    const std::string got = conn.read_until_close().bytes;
    EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 " + std::to_string(code) + " " + text);
  }
}

} // namespace
