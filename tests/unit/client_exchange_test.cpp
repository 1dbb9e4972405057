// The exchange above the codecs, on scripted streams from a scripted source: which failures send
// a request once more and on what, what an answer's heads mean, and what the exchange writes.
#include "proxy/platform/client/client_exchange.hpp"

#include "tests/support/collected.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

namespace net = boost::asio;
namespace platform = proxy::platform;
using platform::body_framing;
using platform::frame;
using platform::outbound_failure;
using platform::outbound_request;
using platform::task;
using kind = outbound_failure::kind;

/// Plays its frames to the reader, and keeps what was written on it.
class scripted_stream final : public platform::codec_stream {
public:
  // The frames are moved into a queue that read() empties from the front; reused is what the
  // exchange is told about the connection's past.
  scripted_stream(bool reused, std::vector<frame> frames) : reused_(reused) {
    for (auto& f : frames)
      frames_.push_back(std::move(f));
  }

  task<std::optional<outbound_failure>> write(std::string_view bytes) override {
    // The failure is handed out once and cleared. A failed write leaves head_sent_ false and
    // written unchanged, as if nothing had gone out.
    if (write_failure) co_return std::exchange(write_failure, std::nullopt);
    head_sent_ = true;
    written += bytes;
    co_return std::nullopt;
  }
  task<std::optional<outbound_failure>> finish() override {
    if (write_failure) co_return std::exchange(write_failure, std::nullopt);
    // A request with no body never calls write() for one, so finishing also counts as sending the
    // head.
    head_sent_ = true;
    finished = true;
    co_return std::nullopt;
  }
  [[nodiscard]] bool head_sent() const override { return head_sent_; }
  [[nodiscard]] bool reused() const override { return reused_; }
  task<frame> read() override {
    // Reading past the script gives a failure, so a missing end frame shows up as an error instead
    // of a hang.
    if (frames_.empty()) co_return outbound_failure{kind::transfer, "the script ran out"};
    frame f = std::move(frames_.front());
    frames_.pop_front();
    co_return f;
  }
  [[nodiscard]] bool buffered() const override { return false; }
  void reset() override { was_reset = true; }
  // Giving the stream back is recorded just like a reset, so was_reset only says that the exchange
  // let go of it.
  void release() override { was_reset = true; }

  std::optional<outbound_failure> write_failure;
  std::string written;
  bool finished = false;
  bool was_reset = false;

private:
  bool reused_;
  bool head_sent_ = false;
  std::deque<frame> frames_;
};

/// What the exchange holds of a scripted stream: the test keeps the stream itself, to look at
/// after the exchange let go.
class borrowed_stream final : public platform::codec_stream {
public:
  // Holds a reference only: the scripted stream must outlive the exchange, and destroying this
  // wrapper leaves it intact.
  explicit borrowed_stream(scripted_stream& s) : s_(s) {}
  task<std::optional<outbound_failure>> write(std::string_view bytes) override {
    return s_.write(bytes);
  }
  task<std::optional<outbound_failure>> finish() override { return s_.finish(); }
  [[nodiscard]] bool head_sent() const override { return s_.head_sent(); }
  [[nodiscard]] bool reused() const override { return s_.reused(); }
  task<frame> read() override { return s_.read(); }
  [[nodiscard]] bool buffered() const override { return s_.buffered(); }
  void reset() override { s_.reset(); }
  void release() override { s_.release(); }

private:
  scripted_stream& s_;
};

/// Hands out its streams in order; a dial fails once they are all out.
class scripted_source final : public platform::stream_source {
public:
  // A write_failure given here hits the first write() or finish() on that stream, before any of
  // its frames matter.
  void add(bool reused, std::vector<frame> frames,
           std::optional<outbound_failure> write_failure = std::nullopt) {
    streams.push_back(std::make_unique<scripted_stream>(reused, std::move(frames)));
    streams.back()->write_failure = std::move(write_failure);
  }

  task<std::variant<std::unique_ptr<platform::codec_stream>, outbound_failure>>
  open_stream(const outbound_request&) override {
    // opened is both the index of the next stream and the count handed out. A dial that fails does
    // not raise it.
    if (opened == streams.size()) co_return outbound_failure{kind::dial, "no more connections"};
    co_return std::make_unique<borrowed_stream>(*streams[opened++]);
  }
  std::unique_ptr<platform::codec_stream> open_stream_now(const outbound_request&) override {
    // Never offers a stream at once, so open_stream() is the one place where opened moves.
    return nullptr;
  }

  std::vector<std::unique_ptr<scripted_stream>> streams;
  std::size_t opened = 0;
};

// Method and body framing keep their defaults, and the tests below use the result as a GET.
outbound_request get() {
  outbound_request r;
  r.address = "10.0.0.7";
  r.port = 8000;
  r.host = "10.0.0.7:8000";
  return r;
}

outbound_request post(body_framing body) {
  outbound_request r = get();
  r.method = "POST";
  r.body = body;
  // A sized body travels whole with the request, so it can be sent again; body_size must match the
  // two bytes of "{}". A chunked request carries neither field, and its bytes come through send().
  if (body == body_framing::sized) {
    r.body_size = 2;
    r.whole_body = "{}";
  }
  return r;
}

frame head(unsigned status) {
  return platform::head_frame{status, {}};
}
frame body(std::string_view bytes) {
  return platform::data_frame{bytes};
}
frame end() {
  return platform::end_frame{};
}
frame failure(kind k) {
  return outbound_failure{k, "failed"};
}

/// Runs one exchange over `source` to its end, sending `upload` first when it is streamed.
proxy::testing::collected run(scripted_source& source, outbound_request request,
                              std::string upload = {}) {
  net::io_context io;
  proxy::testing::collected answer;
  // The source stays the test's: the exchange only borrows it.
  std::shared_ptr<platform::stream_source> borrowed(&source, [](platform::stream_source*) {});
  // Read before the request is moved into open_exchange() below.
  const bool streamed = request.body == body_framing::chunked;
  auto ex = platform::open_exchange(io.get_executor(), borrowed, std::move(request), {});
  net::co_spawn(
      io,
      [&]() -> task<> {
        ex->start();
        // A streamed upload goes out in full before the answer is read. The result of send() is
        // not looked at, since a failure shows in the collected answer.
        if (streamed) {
          EXPECT_TRUE(co_await ex->body_wanted());
          co_await ex->send(upload);
          ex->finish_upload();
        }
        answer = co_await proxy::testing::collect(*ex);
      },
      [&io](const std::exception_ptr& e) {
        // Stopping the loop lets run_at_most() return as soon as the coroutine is done, even if
        // timers are still pending. An exception is rethrown out of the loop into the test.
        io.stop();
        if (e) std::rethrow_exception(e);
      });
  // The coroutine refers to this function's locals, which stay alive because the loop runs to its
  // stop or its time limit right here.
  proxy::testing::run_at_most(io, std::chrono::seconds(5));
  return answer;
}

TEST(RetryRule, OnlyWhatCannotHaveReachedThePeersApplicationGoesAgain) {
  struct row {
    const char* what;
    outbound_request request;
    kind failure;
    bool reused;
    bool again;
  };
  // Each failure kind has its own condition. With nothing written, a reused connection is enough,
  // even for a streamed body. A connection closed unanswered must be reused and the request a GET,
  // since the peer may already have acted on a POST. A refused stream needs no reuse, but the body
  // must be at hand to send again. The last three kinds are not retried even for a GET on a reused
  // connection.
  const std::vector<row> rows = {
      {"nothing written on a reused connection", post(body_framing::chunked), kind::nothing_written,
       true, true},
      {"nothing written on a fresh one", post(body_framing::chunked), kind::nothing_written, false,
       false},
      {"a GET closed unanswered on a reused connection", get(), kind::closed_before_answer, true,
       true},
      {"a GET closed unanswered on a fresh one", get(), kind::closed_before_answer, false, false},
      {"a POST closed unanswered", post(body_framing::sized), kind::closed_before_answer, true,
       false},
      {"a refused stream whose body is at hand", post(body_framing::sized), kind::refused_stream,
       false, true},
      {"a refused stream of a streamed body", post(body_framing::chunked), kind::refused_stream,
       false, false},
      {"a reset mid-answer", get(), kind::transfer, true, false},
      {"a header timeout", get(), kind::header_timeout, true, false},
      {"a cancelled request", get(), kind::cancelled, true, false},
  };
  for (const row& r : rows)
    EXPECT_EQ(platform::may_retry(r.request, {r.failure, "x"}, r.reused), r.again) << r.what;
}

// Plays the retry rule through a whole exchange: each row scripts two streams and states how many
// get opened and whether the answer reaches its end.
TEST(ClientExchange, ARequestGoesOnceMoreOnANewStreamAndOnlyOnce) {
  struct row {
    const char* what;
    outbound_request request;
    std::vector<frame> first;
    std::optional<outbound_failure> first_write;
    bool first_reused;
    std::vector<frame> second;
    std::size_t opened;
    bool ended;
  };
  // Two rows differ from their neighbours in one detail. The refused stream after head(103) stays
  // at one stream, because part of an answer has already arrived. The streamed row has no frames
  // for its first stream, because the write fails before anything is read. In the last row the
  // second failure would pass may_retry() by itself, being a GET on a reused connection, so only
  // the limit of one retry stops it there.
  const std::vector<row> rows = {
      {"a GET its reused connection closed unanswered",
       get(),
       {failure(kind::closed_before_answer)},
       std::nullopt,
       true,
       {head(200), body("ok"), end()},
       2,
       true},
      {"the same on a fresh connection",
       get(),
       {failure(kind::closed_before_answer)},
       std::nullopt,
       false,
       {head(200), end()},
       1,
       false},
      {"a refused stream of a whole body",
       post(body_framing::sized),
       {failure(kind::refused_stream)},
       std::nullopt,
       false,
       {head(200), body("ok"), end()},
       2,
       true},
      {"a refused stream after an interim answer",
       post(body_framing::sized),
       {head(103), failure(kind::refused_stream)},
       std::nullopt,
       false,
       {head(200), end()},
       1,
       false},
      {"a streamed body whose reused connection took nothing",
       post(body_framing::chunked),
       {},
       outbound_failure{kind::nothing_written, "write: broken pipe"},
       true,
       {head(200), body("ok"), end()},
       2,
       true},
      {"a second failure of the same kind",
       get(),
       {failure(kind::closed_before_answer)},
       std::nullopt,
       true,
       {failure(kind::closed_before_answer)},
       2,
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scripted_source source;
    source.add(r.first_reused, r.first, r.first_write);
    // The second stream is there in each row, so an opened count of 1 means that the exchange
    // chose not to retry, not that it had nowhere to go.
    source.add(true, r.second);
    const bool streamed = r.request.body == body_framing::chunked;
    const auto answer = run(source, r.request, streamed ? "piece" : "");
    EXPECT_EQ(source.opened, r.opened);
    EXPECT_EQ(answer.ended, r.ended) << answer.error;
    // The rows that end all script "ok" as their body, on the second stream.
    if (r.ended) {
      EXPECT_EQ(answer.body, "ok");
      // What went the first time goes the second: the streamed piece, and the request's end.
      EXPECT_TRUE(source.streams.back()->finished);
      if (streamed) {
        EXPECT_EQ(source.streams.back()->written, "piece");
      }
    }
  }
}

// Heads below 200 are collected in order and do not end the answer; 101 is the exception and turns
// into a failure.
TEST(ClientExchange, InterimHeadsComeFirstAndASwitchOfProtocolsFails) {
  scripted_source source;
  source.add(false, {head(100), head(103), head(200), body("ok"), end()});
  const auto answer = run(source, get());
  EXPECT_EQ(answer.interims, (std::vector<unsigned>{100, 103}));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_TRUE(answer.ended);

  scripted_source switching;
  // The end frame after the 101 would close the answer normally if the head were taken as an
  // ordinary one.
  switching.add(false, {head(101), end()});
  const auto refused = run(switching, get());
  EXPECT_FALSE(refused.ended);
  EXPECT_EQ(refused.error, "the peer switched protocols");
  // The stream must be let go as well, not just the error reported.
  EXPECT_TRUE(switching.streams.front()->was_reset);
}

} // namespace
