// The outbound client's reading of HTTP/1.x responses: heads, body framing, limits, and the
// promise that a response reads the same however the connection splits its bytes.
#include "proxy/platform/client/http1_response.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace proxy::platform {

// Found by argument lookup, so that a failing check names the step instead of dumping bytes.
static void PrintTo(response_decoder::step s, std::ostream* os) {
  // The enumerator's value is the index, so the strings must stand in the order the enumerators
  // are declared in. An enumerator added to step needs its string here at the same position, or
  // the index picks a wrong name or runs past the array.
  constexpr const char* names[] = {"need_more", "head", "data", "end", "failed"};
  *os << names[static_cast<int>(s)];
}

} // namespace proxy::platform

namespace {

using proxy::platform::header_map;
using proxy::platform::iequals;
using proxy::platform::response_decoder;
using step = response_decoder::step;
using testing::Eq;
using testing::HasSubstr;
using testing::Matcher;

using fields = std::vector<std::pair<std::string, std::string>>;

// 10 * 1024 * 1024 bytes. It is the head limit decode uses unless a test passes its own.
constexpr std::size_t ten_mebibytes = 10485760;
// Larger than any body in the tables below, so by default the limit on a piece plays no part and
// only the test that passes a smaller one sees pieces cut by it.
constexpr std::size_t roomy_piece = 16384;
// A piece size of 0 hands the whole response over at once.
constexpr std::size_t whole = 0;
// A size of 1 puts a split between any two bytes, also between a CR and its LF; 7 lets splits fall
// in the middle of tokens while several bytes still arrive together; whole puts the bytes after a
// response into the same buffer as the response itself.
constexpr std::size_t piece_sizes[] = {1, 7, whole};

// One head as the decoder reported it, copied when step::head came. Interim heads are recorded as
// well as the final one.
struct head {
  unsigned status = 0;
  fields headers;
};

// What one run of decode saw. Everything in it is an owned copy, since both the decoder and the
// buffer its views point into are gone when decode returns.
struct outcome {
  std::vector<head> heads;
  std::string body;
  fields trailers;
  std::optional<step> last; // end or failed; nullopt when the decoder never settled
  // Written only when the decoder settles, together with last, keep_alive, trailers and rest.
  // After an early return from decode these keep their defaults.
  std::string error;
  bool keep_alive = false;
  // Every byte the decoder did not use, whether it was handed over or not yet.
  std::string rest;
  // Stays 0 when there was no body piece.
  std::size_t largest_piece = 0;
};

// Copies names and values in the order the map yields them, with repeated names kept as separate
// entries, so a test can compare them as a plain vector.
fields fields_of(const header_map& map) {
  fields out;
  for (const auto& f : map.fields())
    out.emplace_back(f.name, f.value);
  return out;
}

/// Feeds `wire` to a decoder `piece` bytes at a time, the way a connection hands over reads:
/// the unused bytes stay at the front of the buffer and the next read goes after them.
outcome decode(std::string_view wire, std::size_t piece, std::size_t max_head = ten_mebibytes,
               std::size_t max_piece = roomy_piece) {
  response_decoder decoder(max_head, max_piece);
  outcome out;
  // Holds the bytes handed over but not yet used. Appending and erasing can move its storage, so
  // no view into it may be kept from one step to the next.
  std::string buffer;
  // Count of the bytes of wire moved into the buffer so far. It never passes wire.size(), which
  // keeps the subtractions and the substr below in range.
  std::size_t fed = 0;
  const auto feed = [&] {
    // The last read may be short: 17 bytes in pieces of 7 arrive as 7, 7 and 3. The test for whole
    // has to come first, because the minimum with 0 would be 0 and nothing would ever be fed.
    const std::size_t n = piece == whole ? wire.size() - fed : std::min(piece, wire.size() - fed);
    buffer.append(wire.data() + fed, n);
    fed += n;
  };
  // Records the final state. It relies on the loop having erased the used bytes already, and it
  // reads the error, keep-alive flag and trailers before it calls next once more.
  const auto settle = [&](step s) {
    out.last = s;
    out.error = decoder.error();
    out.keep_alive = decoder.keep_alive();
    out.trailers = fields_of(decoder.trailers());
    // With a piece of 1, a pipelined response is still entirely in wire when the first one ends;
    // with whole it is entirely in the buffer. Joining both parts gives the same rest for any
    // piece size, so the tables need only one expected value.
    out.rest = buffer + std::string(wire.substr(fed));
    // Once settled the decoder must stay settled and leave what follows alone, or a pipelined
    // next response would be eaten.
    std::string_view again(buffer);
    // This also covers a verdict that came from at_eof: next must then repeat that verdict rather
    // than ask for more bytes.
    EXPECT_EQ(decoder.next(again), s);
    EXPECT_EQ(again.size(), buffer.size());
  };

  // The first read comes before the first call to next. For an empty wire it adds nothing, so the
  // decoder is called with empty input and, when it asks for more, is told of the end.
  feed();
  // A decoder that makes no progress must not hang the test run.
  const std::size_t most_steps = 4 * wire.size() + 64;
  // The bound grows with the input because a piece of 1 costs at least a round per byte fed, with
  // head and data steps on top. A wire of 20 bytes gets 144 rounds, and an empty one still gets
  // 64.
  for (std::size_t steps = 0; steps < most_steps; ++steps) {
    // A fresh view for each round, since the buffer may have moved. The decoder takes the view by
    // reference and shortens it from the front to show what it used.
    std::string_view input(buffer);
    const step s = decoder.next(input);
    // Checked by hand rather than by an assertion macro: the 10 MiB heads take millions of
    // steps.
    if (input.data() + input.size() != buffer.data() + buffer.size()) {
      // The count of used bytes is worked out from sizes alone, so it would be wrong if the
      // decoder cut anything off the back. Returning here leaves last empty, which also fails a
      // test that expects end or failed.
      ADD_FAILURE() << "what is left must be the back of what was given";
      return out;
    }
    // If the buffer held 12 bytes and 5 are left in the view, the front 7 were used and are erased
    // below.
    const std::size_t used = buffer.size() - input.size();
    switch (s) {
    // The head is copied before next is called again, so what is recorded is the state at this
    // step and not what a later head or the trailers make of it.
    case step::head:
      out.heads.push_back({decoder.status(), fields_of(decoder.headers())});
      break;
    // The piece is a view into the buffer, so it must be appended to the body before the erase
    // after the switch.
    case step::data: {
      const std::string_view piece_read = decoder.data();
      // An empty piece would have a caller spin without progress.
      EXPECT_FALSE(piece_read.empty());
      EXPECT_GE(piece_read.data(), buffer.data()) << "a piece must be a view into the input";
      // The used bytes may be more than the piece, as chunk framing can be taken in the same step,
      // so the check is for containment and not for equality.
      EXPECT_LE(piece_read.data() + piece_read.size(), buffer.data() + used)
          << "a piece must lie within the bytes used";
      out.body.append(piece_read);
      out.largest_piece = std::max(out.largest_piece, piece_read.size());
      break;
    }
    // These steps carry nothing to copy. What they mean for the loop is decided after the erase.
    case step::need_more:
    case step::end:
    case step::failed:
      break;
    }
    // This has to come after the switch, which may still read a piece from these bytes, and before
    // settle, which counts whatever is in the buffer as unused.
    buffer.erase(0, used);
    if (s == step::end || s == step::failed) {
      settle(s);
      return out;
    }
    // Head and data steps go straight to the next round without a read, as the buffer may hold
    // more to decode. Only a request for more bytes brings a new read.
    if (s == step::need_more) {
      if (fed == wire.size()) {
        // The whole wire has been handed over, which stands for the peer closing the connection.
        // The decoder then decides: a body that runs to the close ends here, while a sized or
        // chunked one that is not complete fails.
        settle(decoder.at_eof());
        return out;
      }
      feed();
    }
  }
  // Reached only when the round limit runs out. The partial outcome goes back with last empty.
  ADD_FAILURE() << "the decoder did not settle";
  return out;
}

// Labels a failure with its row and split, for example "204 chunked, pieces of 7". The piece size
// 0 is written out as "everything".
std::string trace(std::string_view what, std::size_t piece) {
  return std::string(what) + ", pieces of " +
         (piece == whole ? std::string("everything") : std::to_string(piece));
}

/// A head of exactly `bytes` bytes, padded out in one field line.
std::string head_of(std::size_t bytes, std::string_view status_line = "HTTP/1.1 200 OK",
                    std::string_view eol = "\r\n") {
  const std::string start = std::string(status_line) + std::string(eol) + "X-Pad: ";
  const std::string end = std::string(eol) + std::string(eol);
  // The padding is what remains after the fixed text. For 64 bytes with the default arguments,
  // start is 15 + 2 + 7 = 24 and end is 4, so 36 letters fill the gap. The request must be at
  // least as large as the fixed text, or the unsigned subtraction wraps round to a huge length.
  return start + std::string(bytes - start.size() - end.size(), 'p') + end;
}

/// A chunk-size line for a one-byte chunk, `bytes` long with its CR LF, stretched by an
/// extension.
std::string chunk_size_line(std::size_t bytes) {
  // The 4 bytes taken off are "1;" and the CR LF. A line of 4095 bytes thus has 4091 letters in
  // its extension. Asking for fewer than 4 would wrap the subtraction.
  return "1;" + std::string(bytes - 4, 'x') + "\r\n";
}

// Ends with the empty line that closes the head, so a row appends its first chunk-size line
// directly.
const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Checks where a body starts and stops under each kind of framing: by length, by chunks, to the
// close, or no body at all. Chunk sizes are hexadecimal, so in the row with extensions the sizes
// 5, 6 and a give 5 + 6 + 10 = 21 body bytes.
TEST(ResponseDecoder, FramesTheBody) {
  const struct {
    std::string_view what;
    std::string wire;
    // The status of each head in order of arrival, interim ones included, so a swallowed or
    // repeated interim shows up.
    std::vector<unsigned> statuses;
    std::string body;
    // What must be left unused behind the response. A body that stops at the right text but takes
    // a byte too many is caught only by this.
    std::string rest;
  } cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", {200}, "hello", ""},
      {"content length, a pipelined response after it",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1 204 No Content\r\n\r\n",
       {200},
       "hello",
       "HTTP/1.1 204 No Content\r\n\r\n"},
      {"content length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nXYZ", {200}, "", "XYZ"},
      {"content length padded",
       "HTTP/1.1 200 OK\r\nContent-Length: \t 3 \r\n\r\nabcd",
       {200},
       "abc",
       "d"},
      {"equal content lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length:  3 \r\n\r\nabcdef",
       {200},
       "abc",
       "def"},
      {"content length with leading zeros",
       "HTTP/1.1 200 OK\r\nContent-Length: 0000000000000000000000003\r\n\r\nabcd",
       {200},
       "abc",
       "d"},
      {"chunked with extensions and trailers",
       chunked_head + "5;name=value\r\nhello\r\n6 \t\r\n world\r\na;x;y=\"z\"\r\n0123456789\r\n"
                      "0;last\r\nX-Checksum: abc\r\nx-other:  two \r\n\r\nNEXT",
       {200},
       "hello world0123456789",
       "NEXT"},
      {"chunked, upper-case hex and coding name",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n",
       {200},
       "0123456789",
       ""},
      {"chunked, sixteen hex digits",
       chunked_head + "0000000000000003\r\nabc\r\n0\r\n\r\n",
       {200},
       "abc",
       ""},
      {"chunked, an empty size line ends the body",
       chunked_head + "3\r\nabc\r\n\r\n\r\nrest",
       {200},
       "abc",
       "rest"},
      {"chunked, an extension alone ends the body",
       chunked_head + "3\r\nabc\r\n;ext\r\n\r\n",
       {200},
       "abc",
       ""},
      {"chunked, size line of 4095 bytes",
       chunked_head + chunk_size_line(4095) + "a\r\n0\r\n\r\n",
       {200},
       "a",
       ""},
      {"chunked beats a content length",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"
       "0\r\n\r\nafter",
       {200},
       "abc",
       "after"},
      {"chunked beats an unreadable content length",
       "HTTP/1.1 200 OK\r\nContent-Length: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n"
       "\r\n",
       {200},
       "a",
       ""},
      {"to the end", "HTTP/1.1 200 OK\r\n\r\nuntil the end", {200}, "until the end", ""},
      {"to the end, nothing in it", "HTTP/1.1 200 OK\r\n\r\n", {200}, "", ""},
      {"to the end, empty content length",
       "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\nall of it",
       {200},
       "all of it",
       ""},
      // HTTP/1.0 knows no transfer codings, so the chunked framing is body bytes.
      {"HTTP/1.0 chunked runs to the end",
       "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {200},
       "3\r\nabc\r\n0\r\n\r\n",
       ""},
      {"HTTP/1.0 chunked with a content length",
       "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabcdef",
       {200},
       "abc",
       "def"},
      {"204 with a content length",
       "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello",
       {204},
       "",
       "hello"},
      {"304 with a content length",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nhello",
       {304},
       "",
       "hello"},
      {"304 with a length that frames nothing",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: abc\r\n\r\n",
       {304},
       "",
       ""},
      {"204 chunked",
       "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {204},
       "",
       "0\r\n\r\n"},
      {"100 then the final head",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       {100, 200},
       "ok",
       ""},
      // An interim head frames nothing: its Content-Length does not stand for a body.
      {"103 with fields then the final head",
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\nContent-Length: 4\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       {103, 200},
       "ok",
       ""},
      {"several interims",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\n"
       "\r\nHTTP/1.1 199 Whatever\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\n!",
       {100, 102, 103, 199, 201},
       "!",
       ""},
      // After 101 the bytes belong to another protocol.
      {"101",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\nraw frames",
       {101},
       "",
       "raw frames"},
      {"100 then 101",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching Protocols\r\nContent-Length: 3\r\n\r\n"
       "raw",
       {100, 101},
       "",
       "raw"},
      {"bare LF line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", {200}, "ok", ""},
      {"bare LF line ends, chunked",
       "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n2\nok\r\n0\nX-T: 1\n\r\n",
       {200},
       "ok",
       ""},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : piece_sizes) {
      SCOPED_TRACE(trace(c.what, piece));
      // The checks run in a lambda called on the spot because a failing ASSERT returns from the
      // function it stands in. Here that ends one row at one piece size, and the loops go on with
      // the others.
      [&] {
        const outcome got = decode(c.wire, piece);
        // The decoder's error text is added to the failure, which tells why a row that should end
        // was refused.
        ASSERT_EQ(got.last, step::end) << got.error;
        std::vector<unsigned> statuses;
        for (const head& h : got.heads)
          statuses.push_back(h.status);
        EXPECT_EQ(statuses, c.statuses);
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.rest, c.rest);
      }();
    }
  }
}

// Trailer fields are read like head fields: trimmed, folded lines joined, and names put in the
// same letter case, so x-other comes out as X-Other. A name with a space in it, such as "X T",
// stays as sent.
TEST(ResponseDecoder, ReadsTrailers) {
  const struct {
    std::string_view what;
    // Starts right behind the line of the zero-size chunk, so each row has to bring the empty line
    // that closes the trailer section, even when there are no trailers.
    std::string after_last_chunk;
    fields trailers;
    std::string rest;
  } cases[] = {
      {"none", "\r\n", {}, ""},
      {"trimmed, names as the head has them",
       "X-Checksum: abc\r\nx-other:  two \r\nX T: 3\r\n\r\n",
       {{"X-Checksum", "abc"}, {"X-Other", "two"}, {"X T", "3"}},
       ""},
      {"folded", "X-A: one\r\n two\r\n\r\n", {{"X-A", "one two"}}, ""},
      {"bare LF line ends", "X-T: 1\n\n", {{"X-T", "1"}}, ""},
      {"a pipelined response after them",
       "X-T: 1\r\n\r\nHTTP/1.1 200 OK\r\n",
       {{"X-T", "1"}},
       "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : piece_sizes) {
      SCOPED_TRACE(trace(c.what, piece));
      [&] {
        const outcome got =
            decode(chunked_head + "2\r\nok\r\n0;last\r\n" + c.after_last_chunk, piece);
        ASSERT_EQ(got.last, step::end) << got.error;
        EXPECT_EQ(got.body, "ok");
        // An exact comparison, so the order, the number of fields and the spelling of names all
        // count.
        EXPECT_EQ(got.trailers, c.trailers);
        EXPECT_EQ(got.rest, c.rest);
        // Must hold before front() is called below, which is undefined on an empty vector.
        ASSERT_EQ(got.heads.size(), 1u);
        // Trailers arrive after the head went out, so they must not show up in it.
        for (const auto& [name, value] : c.trailers)
          EXPECT_THAT(got.heads.front().headers,
                      testing::Not(testing::Contains(std::pair(name, value))));
      }();
    }
  }
}

// The Trailer field stays in the head only when the body is really read as chunked. Naming the
// chunked coding is not enough: a 304 has no body, and on HTTP/1.0 the coding is not applied, so
// both lose the field.
TEST(ResponseDecoder, OnlyAChunkedBodyKeepsItsTrailerField) {
  const struct {
    std::string_view what;
    std::string wire;
    bool kept;
  } cases[] = {
      {"chunked",
       "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true},
      {"sized", "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nContent-Length: 2\r\n\r\nok", false},
      {"to the close", "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\n\r\nok", false},
      {"no content", "HTTP/1.1 204 No Content\r\nTrailer: X-Sum\r\n\r\n", false},
      {"not modified, chunked",
       "HTTP/1.1 304 Not Modified\r\nTrailer: X-Sum\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       false},
      {"HTTP/1.0 naming chunked",
       "HTTP/1.0 200 OK\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n\r\nok", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One piece size is used here, as the rows differ only in which fields the head keeps. How
    // heads survive being split is covered by the tests that loop over piece_sizes.
    const outcome got = decode(c.wire, whole);
    ASSERT_EQ(got.heads.size(), 1u) << got.error;
    // The exact spelling is enough for the comparison, because the rows send the name as
    // "Trailer".
    const bool kept = std::any_of(got.heads[0].headers.begin(), got.heads[0].headers.end(),
                                  [](const auto& f) { return f.first == "Trailer"; });
    EXPECT_EQ(kept, c.kept);
  }
}

// The rows mark out what passes: a version with one digit on each side of the dot, then a code of
// exactly three digits from 100 up. Hence 999 is taken while 099, 20 and 2000 are refused. The
// reason text may be absent, and extra spaces before the code are skipped.
TEST(ResponseDecoder, ReadsStatusLinesAsTheDefaultClientDoes) {
  const struct {
    std::string_view line;
    std::optional<unsigned> status; // nullopt: refused
  } cases[] = {
      {"HTTP/1.1 200 OK", 200},
      {"HTTP/1.1 200", 200},
      {"HTTP/1.1  201 Created", 201},
      {"HTTP/1.0 404 Not Found", 404},
      {"HTTP/1.1 418 I'm a teapot, really", 418},
      {"HTTP/1.1 999 x", 999},
      {"HTTP/2.0 200 OK", 200},
      {"HTTP/1.1 2x0 OK", std::nullopt},
      {"HTTP/1.1 099 x", std::nullopt},
      {"HTTP/1.1 20 OK", std::nullopt},
      {"HTTP/1.1 2000 OK", std::nullopt},
      {"HTTP/1.1 200OK", std::nullopt},
      {"HTTP/1.1", std::nullopt},
      {"HTTP/12 200 OK", std::nullopt},
      {"HTTP/1.10 200 OK", std::nullopt},
      {"http/1.1 200 OK", std::nullopt},
      {"HTTP/x.1 200 OK", std::nullopt},
      {"ICY 200 OK", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : piece_sizes) {
      SCOPED_TRACE(trace(c.line, piece));
      [&] {
        // The zero length gives an accepted response an end of its own, so it settles without
        // depending on the close. The row with an empty line makes the wire start with a bare CR
        // LF.
        const outcome got = decode(std::string(c.line) + "\r\nContent-Length: 0\r\n\r\n", piece);
        if (c.status) {
          ASSERT_EQ(got.last, step::end) << got.error;
          ASSERT_EQ(got.heads.size(), 1u);
          EXPECT_EQ(got.heads.front().status, *c.status);
        } else {
          // A refused status line must fail before a head is reported, so that a caller never acts
          // on a status from a line that was not understood.
          EXPECT_EQ(got.last, step::failed);
          EXPECT_THAT(got.error, HasSubstr("malformed"));
          EXPECT_TRUE(got.heads.empty());
        }
      }();
    }
  }
}

// Checks which fields a head hands on and in what form. Rows either name fields that must be
// there, fields that must be gone, or both, and the framing fields are looked at here as well as
// the ordinary ones.
TEST(ResponseDecoder, ReadsFieldLines) {
  const struct {
    std::string_view what;
    std::string wire;
    std::size_t which; // the head looked at
    // These must be present with exactly this name and value. Others may stand beside them, and an
    // empty list asks for nothing.
    fields has;
    // Names that must not appear in any letter case, whatever their value.
    std::vector<std::string> lacks;
  } cases[] = {
      {"a name with a space kept as sent",
       "HTTP/1.1 200 OK\r\nX Name: v\r\nX-Tail : w\r\nContent-Length: 0\r\n\r\n",
       0,
       {{"X Name", "v"}, {"X-Tail ", "w"}},
       {"X-Name", "X-Tail"}},
      {"values trimmed of spaces and tabs only",
       "HTTP/1.1 200 OK\r\nX-A: \t padded \t\r\nX-B:tight\r\nX-C:\r\n\r\n",
       0,
       {{"X-A", "padded"}, {"X-B", "tight"}, {"X-C", ""}},
       {}},
      {"a bare CR inside a value kept",
       "HTTP/1.1 200 OK\r\nX-A: a\rb\r\n\r\n",
       0,
       {{"X-A", "a\rb"}},
       {}},
      {"cut at the first colon",
       "HTTP/1.1 200 OK\r\nLocation: http://a:80/x\r\n\r\n",
       0,
       {{"Location", "http://a:80/x"}},
       {}},
      {"folded lines joined by a space",
       "HTTP/1.1 200 OK\r\nX-A: one\r\n  two \r\n\tthree\r\nX-B: b\r\n\r\n",
       0,
       {{"X-A", "one two three"}, {"X-B", "b"}},
       {}},
      {"an empty name skipped",
       "HTTP/1.1 200 OK\r\n: nothing\r\nX-A: a\r\n\r\n",
       0,
       {{"X-A", "a"}},
       {""}},
      // A line whose field is skipped takes its folded lines with it, as the default client
      // reads them: they neither stretch the field before it nor lack one to continue.
      {"a fold after an empty name that opens the head",
       "HTTP/1.1 200 OK\r\n: skipped\r\n more\r\nX-A: a\r\n\r\n",
       0,
       {{"X-A", "a"}},
       {}},
      {"a fold after an empty name",
       "HTTP/1.1 200 OK\r\nX-A: one\r\n: skipped\r\n two\r\n\r\n",
       0,
       {{"X-A", "one"}},
       {}},
      {"bare LF line ends",
       "HTTP/1.1 200 OK\nX-A: a\nX-B: b\r\n\n",
       0,
       {{"X-A", "a"}, {"X-B", "b"}},
       {}},
      // A length beside chunked framing would let whoever reads the head next frame the body
      // otherwise.
      {"content length dropped beside chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       0,
       {},
       {"Content-Length"}},
      {"transfer encoding dropped on HTTP/1.0",
       "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n",
       0,
       {{"Content-Length", "0"}},
       {"Transfer-Encoding"}},
      {"empty content length dropped",
       "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n",
       0,
       {},
       {"Content-Length"}},
      {"an interim head's own fields",
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 200 OK\r\nX-A: a\r\n\r\n",
       0,
       {{"Link", "</s.css>"}},
       {"X-A"}},
      {"a final head without an interim's fields",
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 200 OK\r\nX-A: a\r\n\r\n",
       1,
       {{"X-A", "a"}},
       {"Link"}},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : piece_sizes) {
      SCOPED_TRACE(trace(c.what, piece));
      [&] {
        const outcome got = decode(c.wire, piece);
        ASSERT_EQ(got.last, step::end) << got.error;
        // The index is checked first, since the row about the final head looks at heads[1] and
        // would read past the vector if the interim head had not been reported.
        ASSERT_GT(got.heads.size(), c.which);
        const fields& headers = got.heads[c.which].headers;
        // The order of fields is not compared here, so a row may list just those that matter to
        // it.
        EXPECT_THAT(headers, testing::IsSupersetOf(c.has));
        // Compared without regard to case, so a dropped Content-Length cannot slip through under
        // another spelling.
        for (const std::string& name : c.lacks)
          for (const auto& [n, v] : headers)
            EXPECT_FALSE(iequals(n, name)) << n << ": " << v;
      }();
    }
  }
}

// On HTTP/1.1 the connection stays open unless close is named; on HTTP/1.0 it stays open only if
// keep-alive is named, and close wins when both are. The options are looked for in lists and
// across repeated fields. A body that runs to the close, or a 101, leaves nothing to reuse
// whatever the fields say.
TEST(ResponseDecoder, TellsWhetherTheConnectionStaysOpen) {
  const struct {
    std::string_view what;
    std::string wire;
    bool keep_alive;
  } cases[] = {
      {"HTTP/1.1", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
      {"HTTP/1.1 chunked", chunked_head + "0\r\n\r\n", true},
      {"HTTP/1.1 204", "HTTP/1.1 204 No Content\r\n\r\n", true},
      {"HTTP/1.1 close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       false},
      {"HTTP/1.1 close in a list",
       "HTTP/1.1 200 OK\r\nconnection: Keep-Alive, CLOSE\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 close in a second Connection field",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nConnection: close\r\nContent-Length: "
       "0\r\n\r\n",
       false},
      {"HTTP/1.1 to the end", "HTTP/1.1 200 OK\r\n\r\nbody", false},
      {"HTTP/1.1 101", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
      {"HTTP/1.0 keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", true},
      {"HTTP/1.0 keep-alive in a list",
       "HTTP/1.0 200 OK\r\nConnection: foo, Keep-Alive\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.0 keep-alive in a second Connection field",
       "HTTP/1.0 200 OK\r\nConnection: foo\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n",
       true},
      {"HTTP/1.0 keep-alive and close",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.0 keep-alive to the end", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\nbody",
       false},
      {"HTTP/0.9 keep-alive",
       "HTTP/0.9 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : piece_sizes) {
      SCOPED_TRACE(trace(c.what, piece));
      [&] {
        const outcome got = decode(c.wire, piece);
        // The response must have ended properly before the flag is compared. A failed one reports
        // false too, so rows expecting false would otherwise pass for the wrong reason.
        ASSERT_EQ(got.last, step::end) << got.error;
        EXPECT_EQ(got.keep_alive, c.keep_alive);
      }();
    }
  }
}

// Two kinds of failure share this table: bytes that break the framing rules, and responses that
// are sound so far but cut off by the close. Several rows sit just past a limit whose near side is
// accepted elsewhere: 17 chunk-size digits against 16, a size line of 4096 bytes against 4095, and
// a length of 9223372036854775808 against one less.
TEST(ResponseDecoder, RefusesWhatCannotBeFramed) {
  const struct {
    std::string_view what;
    std::string wire;
    // The matcher type lets rows mix a partial match with an exact one. The end-of-input errors
    // need the exact form, since "EOF" is contained in "unexpected EOF" and a partial match could
    // not tell them apart.
    Matcher<std::string> error;
  } cases[] = {
      {"a field line with no colon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n",
       HasSubstr("malformed MIME header")},
      {"a fold with nothing to continue", "HTTP/1.1 200 OK\r\n folded: x\r\n\r\n",
       HasSubstr("malformed MIME header")},
      {"a trailer line with no colon", chunked_head + "0\r\nbad trailer\r\n\r\n",
       HasSubstr("malformed MIME header")},
      {"differing content lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       HasSubstr("Content-Length")},
      {"differing content lengths on an answer without a body",
       "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       HasSubstr("multiple Content-Length")},
      {"a content length and an empty one",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length:\r\n\r\nabc",
       HasSubstr("Content-Length")},
      {"a content length with a plus", "HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\nabc",
       HasSubstr("Content-Length")},
      {"a content length with a minus", "HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\nabc",
       HasSubstr("Content-Length")},
      {"a content length in hex", "HTTP/1.1 200 OK\r\nContent-Length: 0x3\r\n\r\nabc",
       HasSubstr("Content-Length")},
      {"a content length with a space inside", "HTTP/1.1 200 OK\r\nContent-Length: 1 2\r\n\r\n",
       HasSubstr("Content-Length")},
      {"a content length past int64",
       "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nabc",
       HasSubstr("Content-Length")},
      {"a content length past uint64",
       "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\nabc",
       HasSubstr("Content-Length")},
      // The largest length is taken, so only the missing body fails it.
      {"the largest content length, body missing",
       "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\nabc", Eq("unexpected EOF")},
      {"transfer encoding gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc",
       HasSubstr("transfer encoding")},
      {"transfer encoding gzip, chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       HasSubstr("transfer encoding")},
      {"transfer encoding empty", "HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n\r\n",
       HasSubstr("transfer encoding")},
      {"two transfer encoding fields",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"
       "\r\n",
       HasSubstr("transfer encodings")},
      {"chunk data followed by CR CR", chunked_head + "5\r\nhello\r\r0\r\n\r\n",
       HasSubstr("malformed chunked encoding")},
      {"chunk data followed by LF", chunked_head + "5\r\nhello\n0\r\n\r\n",
       HasSubstr("malformed chunked encoding")},
      {"chunk data longer than its size", chunked_head + "3\r\nhello\r\n0\r\n\r\n",
       HasSubstr("malformed chunked encoding")},
      {"a chunk size of 17 digits", chunked_head + "00000000000000001\r\na\r\n0\r\n\r\n",
       HasSubstr("too large")},
      {"a chunk size that is no hex", chunked_head + "g\r\n", HasSubstr("invalid byte")},
      {"a chunk size with a sign", chunked_head + "+5\r\nhello\r\n0\r\n\r\n",
       HasSubstr("invalid byte")},
      // Only trailing whitespace goes; the space before the extension stays in the size.
      {"a space before a chunk extension", chunked_head + "5 ;x\r\nhello\r\n0\r\n\r\n",
       HasSubstr("invalid byte")},
      {"a chunk size line of 4096 bytes", chunked_head + chunk_size_line(4096) + "a\r\n0\r\n\r\n",
       HasSubstr("too long")},
      // Waiting for the line's end would let a peer make the client hold any amount.
      {"a chunk size line that never ends", chunked_head + "1;" + std::string(5000, 'x'),
       HasSubstr("too long")},
      {"a sized body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
       Eq("unexpected EOF")},
      {"a chunked body cut inside a chunk", chunked_head + "5\r\nhel", Eq("unexpected EOF")},
      {"a chunked body cut after a chunk's data", chunked_head + "5\r\nhello\r",
       Eq("unexpected EOF")},
      {"a chunked body cut before the last chunk", chunked_head + "5\r\nhello\r\n",
       Eq("unexpected EOF")},
      {"a chunked body cut inside a size line", chunked_head + "5\r\nhello\r\n0",
       Eq("unexpected EOF")},
      {"a chunked body cut in its trailers", chunked_head + "0\r\nX-T: 1\r\n",
       Eq("unexpected EOF")},
      {"a head cut short", "HTTP/1.1 200 OK\r\nContent-Le", Eq("unexpected EOF")},
      {"an interim head and nothing after", "HTTP/1.1 100 Continue\r\n\r\n", Eq("unexpected EOF")},
      // A connection closed before any byte is an idle one the peer gave up on, which the
      // client may retry; it must not read as a response broken off.
      {"no byte at all", "", Eq("EOF")},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : piece_sizes) {
      SCOPED_TRACE(trace(c.what, piece));
      // No lambda is needed around this body, because it has only EXPECT checks and those do not
      // return early.
      const outcome got = decode(c.wire, piece);
      EXPECT_EQ(got.last, step::failed);
      EXPECT_THAT(got.error, c.error);
      // After a failure it is unknown where the next response would begin, so the connection must
      // not be offered for reuse, even on HTTP/1.1 where staying open is the default.
      EXPECT_FALSE(got.keep_alive);
    }
  }
}

TEST(ResponseDecoder, BoundsHeadsAndTrailers) {
  // Small enough to keep the wires short, yet above the 47 bytes of chunked_head. The trailer rows
  // need that room, so that it is the trailers and not the head that reach the limit.
  constexpr std::size_t limit = 64;
  // Builds a trailer section of exactly the given size, counted from the field name through the
  // closing empty line. The 11 bytes taken off are "X-Pad: " and two CR LF pairs, so 64 bytes hold
  // 53 letters. The zero-size chunk line before it is not counted.
  const auto trailers_of = [](std::size_t bytes) {
    return chunked_head + "3\r\nabc\r\n0\r\nX-Pad: " + std::string(bytes - 11, 'p') + "\r\n\r\n";
  };
  const struct {
    std::string_view what;
    std::string wire;
    bool fits;
  } cases[] = {
      {"a head of the limit", head_of(limit) + "abc", true},
      {"a head one byte over", head_of(limit + 1) + "abc", false},
      {"a head of the limit, bare LF", head_of(limit, "HTTP/1.1 200 OK", "\n") + "abc", true},
      {"a head one byte over, bare LF", head_of(limit + 1, "HTTP/1.1 200 OK", "\n") + "abc", false},
      // Each head has the limit to itself, as the default client gives each its own.
      {"an interim and a final head of the limit each",
       head_of(limit, "HTTP/1.1 100 Continue") + head_of(limit) + "abc", true},
      {"an interim head one byte over",
       head_of(limit + 1, "HTTP/1.1 100 Continue") + head_of(limit), false},
      {"an interim head of the limit and a final one over",
       head_of(limit, "HTTP/1.1 100 Continue") + head_of(limit + 1) + "abc", false},
      // Without a line end in sight the limit must still hold, or a peer could have the client
      // buffer without bound.
      {"a line that never ends", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(1000, 'p'), false},
      {"trailers of the limit", trailers_of(limit), true},
      {"trailers one byte over", trailers_of(limit + 1), false},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : piece_sizes) {
      SCOPED_TRACE(trace(c.what, piece));
      [&] {
        // Only the head limit is set; the piece limit keeps its default.
        const outcome got = decode(c.wire, piece, limit);
        if (c.fits) {
          ASSERT_EQ(got.last, step::end) << got.error;
          // For the plain heads these bytes are a body that runs to the close, and for the trailer
          // rows they are the one chunk. Either way they show that decoding went on correctly
          // after a section of exactly the limit.
          EXPECT_EQ(got.body, "abc");
        } else {
          EXPECT_EQ(got.last, step::failed);
          // The text tells a size refusal from a malformed or cut-off response, which would also
          // end in failed.
          EXPECT_THAT(got.error, HasSubstr("exceeded"));
        }
      }();
    }
  }
}

// Repeats the boundary check at full size. With pieces of 1 the loop in decode goes round more
// than ten million times for one head, so a decoder that rescanned the whole buffer on each call
// would make this test impractically slow.
TEST(ResponseDecoder, BoundsHeadsAtTenMebibytes) {
  const struct {
    std::string_view what;
    std::string wire;
    bool fits;
  } cases[] = {
      {"a head of 10 MiB", head_of(ten_mebibytes) + "abc", true},
      {"a head one byte over 10 MiB", head_of(ten_mebibytes + 1) + "abc", false},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : piece_sizes) {
      SCOPED_TRACE(trace(c.what, piece));
      [&] {
        const outcome got = decode(c.wire, piece, ten_mebibytes);
        if (c.fits) {
          ASSERT_EQ(got.last, step::end) << got.error;
          ASSERT_EQ(got.heads.size(), 1u);
          // Both size checks guard the front() calls below. The 28 bytes outside the value are 15
          // for the status line, 2 for its CR LF, 7 for "X-Pad: " and 4 for the two line ends that
          // close the head, which leaves 10485732.
          ASSERT_EQ(got.heads.front().headers.size(), 1u);
          // All but the status line, the name and the line ends is the one value.
          EXPECT_EQ(got.heads.front().headers.front().second.size(), ten_mebibytes - 28);
          EXPECT_EQ(got.body, "abc");
        } else {
          EXPECT_EQ(got.last, step::failed);
          EXPECT_THAT(got.error, HasSubstr("exceeded"));
        }
      }();
    }
  }
}

TEST(ResponseDecoder, HandsOutPiecesNoLargerThanAsked) {
  // Does not divide the bodies evenly: 10 bytes need at least four pieces, such as 3, 3, 3 and 1,
  // and a chunk of 8 needs at least three. This exercises the short piece at the end of a body or
  // chunk.
  constexpr std::size_t max_piece = 3;
  const struct {
    std::string_view what;
    std::string wire;
    std::string body;
  } cases[] = {
      {"sized", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789tail", "0123456789"},
      {"chunked", chunked_head + "8\r\n01234567\r\n2\r\n89\r\n0\r\n\r\n", "0123456789"},
      {"to the end", "HTTP/1.1 200 OK\r\n\r\n0123456789", "0123456789"},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : piece_sizes) {
      SCOPED_TRACE(trace(c.what, piece));
      [&] {
        // The head limit is passed only because the piece limit comes after it in the parameter
        // list.
        const outcome got = decode(c.wire, piece, ten_mebibytes, max_piece);
        ASSERT_EQ(got.last, step::end) << got.error;
        // Together with the next check this shows that the cutting loses and repeats nothing,
        // since decode joins the pieces in the order they came.
        EXPECT_EQ(got.body, c.body);
        // An upper bound only. Pieces may be smaller, and with reads of 1 byte they have to be
        // when the bytes are handed out as they come.
        EXPECT_LE(got.largest_piece, max_piece);
      }();
    }
  }
}

} // namespace
