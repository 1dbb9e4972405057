// Streaming gzip decoding: members, pieces, cut-short bodies and faults after good output.
#include "proxy/platform/formats/gzip_decoder.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

using proxy::platform::gzip_decoder;
using result = gzip_decoder::result;

std::string gzip(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound covers the worst case, so a single deflate call with Z_FINISH can reach the end
  // of the stream. The string is cut to the real size afterwards.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct decoded {
  std::string output;
  std::size_t largest_piece = 0;
  bool failed = false;
  std::string error;
  bool inside_member = false;
};

// Feeds `body` in pieces of `feed` bytes, taking every output piece as it comes.
decoded decode(const std::string& body, std::size_t feed, std::size_t piece_size = 32 << 10) {
  gzip_decoder decoder(piece_size);
  decoded out;
  // The last piece may be shorter than `feed`, as substr clamps it. A failure ends the feeding, so
  // later pieces are not offered to a failed decoder.
  for (std::size_t at = 0; at < body.size() && !out.failed; at += feed) {
    const std::string_view input = std::string_view(body).substr(at, feed);
    decoder.set_input(input);
    // One input piece can yield many output pieces, so next() is called until it asks for input;
    // only then may the following piece be set.
    for (;;) {
      std::string_view piece;
      const result r = decoder.next(piece);
      if (r == result::need_input) break;
      if (r == result::failed) {
        out.failed = true;
        out.error = decoder.error();
        break;
      }
      out.output.append(piece);
      out.largest_piece = std::max(out.largest_piece, piece.size());
    }
    if (!out.failed) {
      // Asking for more while bytes remain would lose them, since the loop moves on to the next
      // piece.
      EXPECT_TRUE(decoder.input_used_up());
    }
  }
  // Read after the last piece, this is what tells a body cut short from a complete one, because
  // truncation is not reported as a failure.
  out.inside_member = decoder.inside_member();
  return out;
}

// The counter wraps after 976, so the text repeats enough to compress yet is not uniform. The
// final resize cuts the last line to give the exact size.
std::string pattern(std::size_t size) {
  std::string s;
  for (std::size_t i = 0; s.size() < size; ++i)
    s += "line " + std::to_string(i % 977) + " of a body that compresses well\n";
  s.resize(size);
  return s;
}

TEST(GzipDecoder, DecodesWhateverTheInputPieces) {
  const std::string plain = pattern(300'000);
  const std::string body = gzip(plain);
  // Feeding single bytes splits the header, the data and the trailer at every possible place; the
  // last size hands everything over at once.
  for (const std::size_t feed : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, body.size()}) {
    SCOPED_TRACE(feed);
    const decoded d = decode(body, feed, 16 << 10);
    EXPECT_FALSE(d.failed) << d.error;
    EXPECT_EQ(d.output, plain);
    EXPECT_LE(d.largest_piece, 16u << 10);
    EXPECT_FALSE(d.inside_member);
  }
}

TEST(GzipDecoder, SmallInputWithLargeOutputComesOutInPieces) {
  // A few hundred bytes of input that hold far more than one piece: zlib keeps output back
  // until it is asked again without new input.
  const std::string plain(1 << 20, 'a');
  // The feed size exceeds the compressed body, so all input arrives in one piece. The 1 MiB of
  // output then needs at least 256 pieces of 4096 bytes.
  const decoded d = decode(gzip(plain), 1 << 20, 4096);
  EXPECT_EQ(d.output, plain);
  EXPECT_EQ(d.largest_piece, 4096u);
}

TEST(GzipDecoder, MembersFollowOneAnother) {
  // Pieces of five bytes cut through the ten-byte header and the eight-byte trailer of each
  // member.
  const decoded d = decode(gzip("first,") + gzip("second"), 5);
  EXPECT_FALSE(d.failed) << d.error;
  EXPECT_EQ(d.output, "first,second");
  EXPECT_FALSE(d.inside_member);
}

TEST(GzipDecoder, ABodyCutShortEndsInsideAMember) {
  const std::string body = gzip(pattern(10'000));
  const decoded d = decode(body.substr(0, body.size() / 2), 100);
  EXPECT_FALSE(d.failed);
  EXPECT_TRUE(d.inside_member);
}

TEST(GzipDecoder, OutputBeforeAFaultComesOutFirst) {
  const std::string plain = "[{\"id\":\"d1\"}]";
  std::string bad_checksum = gzip(plain);
  // A gzip member ends with a four-byte checksum and a four-byte length, so this changes the first
  // checksum byte. The data before it still decodes in full.
  bad_checksum[bad_checksum.size() - 8] ^= 0x55;
  const struct {
    const char* name;
    std::string body;
    std::string output;
  } cases[] = {
      {"a wrong checksum after the data", bad_checksum, plain},
      {"bytes after a member that start none", gzip(plain) + "trailing", plain},
      {"no gzip at all", "this is not gzip", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the whole body in one piece, good output and the fault come from the same input, so the
    // decoder has to hand out the output before it reports the failure.
    for (const std::size_t feed : {std::size_t{1}, c.body.size()}) {
      const decoded d = decode(c.body, feed);
      EXPECT_TRUE(d.failed);
      EXPECT_FALSE(d.error.empty());
      EXPECT_EQ(d.output, c.output);
    }
  }
}

TEST(GzipDecoder, NothingFedNeedsInput) {
  gzip_decoder decoder(1024);
  std::string_view piece;
  EXPECT_EQ(decoder.next(piece), result::need_input);
  EXPECT_TRUE(decoder.input_used_up());
  EXPECT_FALSE(decoder.inside_member());
}

} // namespace
