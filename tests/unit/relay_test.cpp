// The relay of a model API's answer, in process: the whole handler runs against a scripted
// deployment list and a scripted model API, and the caller's side is recorded as it would
// arrive, so that what left when is checked, not only what left.
#include "proxy/failure.hpp"
#include "proxy/handler.hpp"
#include "proxy/refusal.hpp"
#include "tests/support/scripted_exchange.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

namespace net = boost::asio;
using proxy::platform::header_map;
using namespace proxy::testing;

constexpr std::string_view list =
    R"([{"id":"d1","status":"succeeded","apiUrl":"http://10.0.0.5:8000/v1","apiKey":"k"}])";

header_map fields(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  header_map h;
  for (const auto& [name, value] : pairs)
    h.add(name, value);
  return h;
}

// The log goes to a file of the test's own, read back once the request is over.
class log_file {
public:
  log_file() : file_(std::tmpfile()) {}
  log_file(const log_file&) = delete;
  log_file& operator=(const log_file&) = delete;
  ~log_file() { std::fclose(file_); }
  [[nodiscard]] int fd() const { return ::fileno(file_); }
  [[nodiscard]] std::string text() const {
    std::string out(4096, '\0');
    const ssize_t n = ::pread(fd(), out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

private:
  std::FILE* file_;
};

struct relayed {
  recording_response caller;
  std::string log;
  // What became of the exchange with the model API.
  std::shared_ptr<exchange_record> upstream;
  bool upload_read_cancelled = false;
};

// One request from admission to the end of the relayed answer, with `answer` as the model API's;
// with `upload`, the caller sends it chunked and then nothing more.
std::unique_ptr<relayed> relay(std::vector<script_step> answer,
                               const std::function<void(recording_response&)>& prepare = {},
                               std::optional<std::string> upload = std::nullopt) {
  net::io_context io;
  log_file log;
  proxy::platform::log_writer writer(io, log.fd());
  scripted_transport lookups;
  lookups.add({head(200), data(std::string(list)), end()});
  scripted_transport api;
  api.add(std::move(answer));
  proxy::inferenceProxy handler(
      lookups, [](std::string_view model) { return "https://" + std::string(model) + ".b/x"; }, api,
      writer);
  scripted_request r("/translation-api/inference/m1/d1/translate", fields({{"X-QV-User-ID", "u"}}),
                     std::move(upload));
  auto out = std::make_unique<relayed>();
  if (prepare) prepare(out->caller);
  bool done = false;
  net::co_spawn(
      io,
      [&]() -> proxy::platform::task<> {
        co_await handler.ServeHTTP(out->caller, r);
        done = true;
      },
      net::detached);
  io.run();
  EXPECT_TRUE(done);
  out->log = log.text();
  if (!api.records().empty()) out->upstream = api.records().front();
  out->upload_read_cancelled = r.read_cancelled();
  return out;
}

std::string value(const header_map& h, std::string_view name) {
  return std::string(h.get(name));
}

TEST(Relay, TheHeadLeavesBeforeAnyTrailerOrFailure) {
  const struct {
    const char* name;
    std::vector<script_step> answer;
    std::string body;
    bool aborted;
    bool logged;
  } cases[] = {
      // Head, empty chunked body and trailers in one read: the trailers never join the head.
      {"trailers with the head",
       {head(200, fields({{"Trailer", "X-Sum"}, {"Content-Type", "text/plain"}}), true),
        end(fields({{"X-Sum", "9"}}))},
       "",
       false,
       false},
      // A body that fails on its first read still gets its head out before the cut.
      {"first read fails",
       {head(200, fields({{"Content-Type", "text/plain"}}), true), failed("invalid byte")},
       "",
       true,
       true},
      {"first read fails, nothing buffered",
       {head(200, fields({{"Content-Type", "text/plain"}})), failed("unexpected EOF")},
       "",
       true,
       true},
      // Bytes that are here already share the head's write; what follows them does not.
      {"piece then trailers",
       {head(200, fields({{"Trailer", "X-Sum"}}), true), data("abc", true),
        end(fields({{"X-Sum", "9"}}))},
       "abc",
       false,
       false},
      {"piece then failure",
       {head(200, {}, true), data("abc", true), failed("read: connection reset by peer")},
       "abc",
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = relay(c.answer);
    const auto& sent = out->caller.sent();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->status, 200u);
    EXPECT_FALSE(sent->fields.contains("X-Sum"));
    EXPECT_EQ(out->caller.body(), c.body);
    EXPECT_EQ(out->caller.held(), "");
    EXPECT_EQ(out->caller.aborted(), c.aborted);
    EXPECT_EQ(out->log.find("ReverseProxy read error") != std::string::npos, c.logged) << out->log;
    if (!c.aborted && value(sent->fields, "Trailer") == "X-Sum") {
      EXPECT_EQ(value(out->caller.header(), "X-Sum"), "9");
    }
  }
}

TEST(Relay, AnswersAndRefusals) {
  const struct {
    const char* name;
    std::vector<script_step> answer;
    std::vector<unsigned> interims;
    unsigned status;
    std::string body;
  } cases[] = {
      {"interims then the answer",
       {interim(103, fields({{"Link", "</a>"}})), interim(100), head(200), data("ok"), end()},
       {103, 100},
       200,
       "ok"},
      {"a 401 of the model API's own", {head(401), data("{\"e\":1}"), end()}, {}, 401, "{\"e\":1}"},
      {"101 refused", {head(101, fields({{"Upgrade", "websocket"}}))}, {}, 502, ""},
      {"failure before the head", {failed("dial tcp: connection refused")}, {}, 502, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = relay(c.answer);
    std::vector<unsigned> interims;
    for (const auto& i : out->caller.interims())
      interims.push_back(i.status);
    EXPECT_EQ(interims, c.interims);
    EXPECT_EQ(out->caller.status(), c.status);
    if (c.status == 502) {
      // A refusal is written whole when the handler ends: the server sends it with its length.
      EXPECT_FALSE(out->caller.sent().has_value());
      EXPECT_EQ(out->caller.held(),
                proxy::error_body(proxy::refusals::upstream_unreachable.message));
    } else {
      EXPECT_EQ(out->caller.body(), c.body);
    }
    EXPECT_FALSE(out->caller.aborted());
    EXPECT_EQ(out->log, "");
  }
}

TEST(Relay, ACallerThatStopsReadingIsCutWithoutALogLine) {
  const auto out = relay({head(200), data("abc"), data("def"), end()},
                         [](recording_response& w) { w.refuse_writes(); });
  EXPECT_TRUE(out->caller.aborted());
  EXPECT_EQ(out->log, "");
}

TEST(Relay, TrailersGoUnderTheirNamesOnlyWhenEveryOneWasAnnounced) {
  const struct {
    const char* name;
    const char* announced;
    std::vector<std::string> names_after;
  } cases[] = {
      {"all announced", "X-A, x-b", {"X-A", "X-B"}},
      {"one of two announced", "X-A", {"Trailer:X-A", "Trailer:X-B"}},
      {"none announced", "", {"Trailer:X-A", "Trailer:X-B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    header_map head_fields;
    if (*c.announced != '\0') head_fields.add("Trailer", c.announced);
    const auto out =
        relay({head(200, head_fields), data("ok"), end(fields({{"x-a", "1"}, {"X-B", "2"}}))});
    ASSERT_TRUE(out->caller.sent().has_value());
    std::vector<std::string> after;
    for (const auto& f : out->caller.header().fields())
      if (!out->caller.sent()->fields.contains(f.name)) // set once the head was gone
        after.emplace_back(f.name);
    EXPECT_EQ(after, c.names_after);
    EXPECT_FALSE(out->caller.aborted());
  }
}

TEST(Relay, AnUploadStillGoingIsStoppedWhenTheAnswerEnds) {
  // The model API answered whole while the caller's body is still coming: the rest has nowhere
  // to go, so the read of it is cancelled and the exchange ended.
  for (const bool answer_failed : {false, true}) {
    SCOPED_TRACE(answer_failed ? "the answer broke off" : "the answer ended");
    std::vector<script_step> answer = {head(200), data("done")};
    answer.push_back(answer_failed ? failed("unexpected EOF") : end());
    const auto out = relay(std::move(answer), {}, std::string("{\"text\":"));
    ASSERT_TRUE(out->upstream);
    EXPECT_TRUE(out->upload_read_cancelled);
    EXPECT_TRUE(out->upstream->aborted);
    EXPECT_EQ(out->caller.body(), "done");
    EXPECT_EQ(out->caller.aborted(), answer_failed);
  }
}

} // namespace
