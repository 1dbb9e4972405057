// The framing an answer's head declares, decided from the handler's header set and what it
// wrote, before anything goes out.
#include "proxy/platform/server/response_framing.hpp"

#include <gtest/gtest.h>

namespace {

using proxy::platform::framing_facts;
using proxy::platform::header_map;

// Uses add, so a name given twice stays as two fields; the trailer test depends on that.
header_map fields(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  header_map h;
  for (const auto& [name, value] : pairs)
    h.add(name, value);
  return h;
}

TEST(ResponseFraming, Table) {
  // An answer whose handler has finished, so the buffered count is the full body length. The facts
  // go by position: status, HEAD request, HTTP/1.1, handler done, bytes buffered.
  const auto done = [](std::size_t buffered, unsigned status = 200) {
    return framing_facts{status, false, true, true, buffered};
  };
  // The 5 bytes are only what has been written so far. More may follow, so no row may turn them
  // into a length.
  const framing_facts streaming{200, false, true, false, 5};
  const struct {
    const char* name;
    header_map headers;
    framing_facts facts;
    // Text and not a number, because a length set by the handler goes out as written: "007" stays
    // "007" while the bound is 7.
    std::optional<std::string> content_length;
    // The body length as a number. It is empty for HEAD even where a length is declared: 9
    // buffered bytes give "9" and no bound, as no body follows.
    std::optional<std::uint64_t> bound;
    bool chunked;
    // True only for the HTTP/1.0 stream, which has neither a length nor chunks, so the end of the
    // connection has to mark the end of the body.
    bool close;
    bool drop_content_type;
  } cases[] = {
      {"done: the length of what was written", {}, done(12), "12", 12, false, false, false},
      {"done with nothing written", {}, done(0), "0", 0, false, false, false},
      {"streaming: chunked", {}, streaming, std::nullopt, std::nullopt, true, false, false},
      {"streaming to HTTP/1.0: to the close",
       {},
       {200, false, false, false, 5},
       std::nullopt,
       std::nullopt,
       false,
       true,
       false},
      {"a length the handler set, kept as written", fields({{"Content-Length", "007"}}), streaming,
       "007", 7, false, false, false},
      {"a length that is no count is dropped", fields({{"Content-Length", "7x"}}), done(3), "3", 3,
       false, false, false},
      {"declared trailers keep a done answer chunked", fields({{"Trailer", "X-Sum"}}), done(3),
       std::nullopt, std::nullopt, true, false, false},
      {"HEAD, done: the length it would have sent",
       {},
       {200, true, true, true, 9},
       "9",
       std::nullopt,
       false,
       false,
       false},
      {"HEAD, nothing written: no length",
       {},
       {200, true, true, true, 0},
       std::nullopt,
       std::nullopt,
       false,
       false,
       false},
      {"HEAD, streaming: no framing",
       {},
       {200, true, true, false, 9},
       std::nullopt,
       std::nullopt,
       false,
       false,
       false},
      {"204 drops a length", fields({{"Content-Length", "5"}}), done(5, 204), std::nullopt,
       std::nullopt, false, false, false},
      {"304 drops its Content-Type too", fields({{"Content-Type", "text/plain"}}), done(0, 304),
       std::nullopt, std::nullopt, false, false, true},
      {"103 has no body",
       {},
       {103, false, true, false, 0},
       std::nullopt,
       std::nullopt,
       false,
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = proxy::platform::decide_framing(c.headers, c.facts);
    EXPECT_EQ(got.content_length, c.content_length);
    EXPECT_EQ(got.bound, c.bound);
    EXPECT_EQ(got.chunked, c.chunked);
    EXPECT_EQ(got.close, c.close);
    EXPECT_EQ(got.drop_content_type, c.drop_content_type);
  }
}

// Names are gathered across both Trailer fields, whatever the case of the field name, and put in
// canonical case without sorting: "x-b, X-A" and then "x-c" give X-B, X-A, X-C.
TEST(ResponseFraming, TrailersAreEveryDeclaredNameInOrder) {
  const auto got = proxy::platform::decide_framing(
      fields({{"Trailer", "x-b, X-A"}, {"Other", "x"}, {"trailer", "x-c"}}),
      {200, false, true, false, 0});
  EXPECT_EQ(got.trailers, (std::vector<std::string>{"X-B", "X-A", "X-C"}));
}

} // namespace
