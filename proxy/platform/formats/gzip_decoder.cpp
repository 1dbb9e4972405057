// Streaming gzip decoding of a response body.
#include "proxy/platform/formats/gzip_decoder.hpp"

#include <zlib.h>

namespace proxy::platform {

// Inflates a gzip body piece by piece into one fixed output buffer, with the zlib state made at
// the first input. The caller gives a piece to set_input and calls next until it asks for more.
// Each call hands out at most one buffer of output, and a fault that comes with output is
// remembered and told on the following call.
struct gzip_decoder::stream {
  stream() : ok(inflateInit2(&z, 16 + MAX_WBITS) == Z_OK) {}
  ~stream() {
    if (ok) inflateEnd(&z);
  }
  stream(const stream&) = delete;
  stream& operator=(const stream&) = delete;
  // Must stay declared before ok: members are initialised in this order, and the constructor's
  // inflateInit2 needs z already zeroed.
  z_stream z{};
  bool ok;
};

gzip_decoder::gzip_decoder(std::size_t piece_size) : output_(piece_size, '\0') {}

gzip_decoder::~gzip_decoder() = default;

void gzip_decoder::set_input(std::string_view input) {
  input_ = input;
  taken_ = 0;
}

bool gzip_decoder::input_used_up() const {
  return taken_ >= input_.size() && !output_pending_;
}

gzip_decoder::result gzip_decoder::next(std::string_view& output) {
  if (failed_) return result::failed;
  if (input_used_up()) return result::need_input;
  if (!stream_) stream_ = std::make_unique<stream>();
  if (!stream_->ok) {
    failed_ = true;
    error_ = "gzip: decoding failed";
    return result::failed;
  }
  z_stream& z = stream_->z;
  for (;;) {
    // Bytes left after a member's end start the next member, while input that stops exactly at the
    // end leaves this false.
    if (taken_ < input_.size()) inside_member_ = true;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input_.data() + taken_));
    z.avail_in = static_cast<uInt>(input_.size() - taken_);
    z.next_out = reinterpret_cast<Bytef*>(output_.data());
    z.avail_out = static_cast<uInt>(output_.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    taken_ = input_.size() - z.avail_in;
    const std::size_t produced = output_.size() - z.avail_out;
    output_pending_ = rc == Z_OK && z.avail_out == 0;
    if (rc == Z_STREAM_END) {
      inside_member_ = false;
      inflateReset(&z);
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      failed_ = true;
      error_ = rc == Z_DATA_ERROR ? "gzip: invalid header" : "gzip: decoding failed";
      output_pending_ = false;
      // What was decoded before the fault goes out first: the part of the body that matters
      // may be complete in it.
      if (produced == 0) return result::failed;
    }
    if (produced > 0) {
      output = std::string_view(output_.data(), produced);
      return result::output;
    }
    // Z_BUF_ERROR means no progress was possible, as when an exactly filled buffer turns out to
    // have been the last output.
    if (taken_ >= input_.size() || rc == Z_BUF_ERROR) return result::need_input;
  }
}

} // namespace proxy::platform
