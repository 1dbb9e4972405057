// Streaming gzip decoding of a response body, shared by every outbound client.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace proxy::platform {

/// Decodes a gzip body fed in pieces of any size into output pieces of at most `piece_size`
/// bytes. Members may follow one another, as a gzip body may hold several; anything else after
/// a member is an error. Output decoded before a fault is handed out before the fault is told.
class gzip_decoder {
public:
  enum class result { output, need_input, failed };

  explicit gzip_decoder(std::size_t piece_size);
  ~gzip_decoder();
  gzip_decoder(const gzip_decoder&) = delete;
  gzip_decoder& operator=(const gzip_decoder&) = delete;

  /// The next input; it must stay valid until input_used_up(), and the previous one must be
  /// used up.
  void set_input(std::string_view input);
  /// Decodes on: `output` (valid until the next call) for result::output; need_input once the
  /// input is used up; failed after a fault (error() says which), and from then on.
  result next(std::string_view& output);
  /// Whether every input byte was taken and nothing of it is left to come out.
  [[nodiscard]] bool input_used_up() const;
  /// Whether the bytes so far end inside a member: a body that ends here was cut short.
  [[nodiscard]] bool inside_member() const { return inside_member_; }
  [[nodiscard]] const std::string& error() const { return error_; }

private:
  struct stream;
  std::unique_ptr<stream> stream_; // zlib's state, made at the first input
  std::string output_;
  std::string_view input_;
  std::size_t taken_ = 0;
  // zlib filled the last piece completely: it may hold more output, even with no more input.
  bool output_pending_ = false;
  bool inside_member_ = false;
  bool failed_ = false; // met after the output handed out last
  std::string error_;
};

} // namespace proxy::platform
