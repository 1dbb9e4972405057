// Reading HTTP/1.x responses off a connection's bytes, with the default client's rules for heads
// (see response_head.hpp) and for framing: chunked when Transfer-Encoding says so, else the
// Content-Length, else the body runs to the connection's end. No I/O here: the client feeds it.
#pragma once

#include "proxy/platform/client/response_head.hpp"
#include "proxy/platform/formats/headers.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace proxy::platform {

class response_decoder {
public:
  enum class step { need_more, head, data, end, failed };

  /// `max_head`: the most bytes a head, or the trailer section, may take; `max_piece`: the
  /// largest body piece handed out.
  response_decoder(std::size_t max_head, std::size_t max_piece);

  /// Reads on from the front of `input`, which holds every byte not yet used, and removes from
  /// it what was used. need_more: give the same bytes again with more after them. head: a whole
  /// head, interim ones included (status() tells); a 1xx but 101 is followed by another head.
  /// data: data() holds the next body piece, a view into `input` valid until it changes.
  step next(std::string_view& input);
  /// The connection's peer closed it: end when that ends the body, failed otherwise.
  step at_eof();
  /// Forgets everything read, for a response on another connection.
  void restart();

  [[nodiscard]] unsigned status() const { return status_; }
  [[nodiscard]] header_map& headers() { return headers_; }
  [[nodiscard]] std::string_view data() const { return data_; }
  [[nodiscard]] header_map& trailers() { return trailers_; }
  [[nodiscard]] const std::string& error() const { return error_; }
  /// Whether the connection may carry another exchange once this response ended.
  [[nodiscard]] bool keep_alive() const { return keep_alive_; }
  /// Whether any byte of a response was seen.
  [[nodiscard]] bool started() const { return started_; }
  /// Whether the final head was read (and the decoder is into its body).
  [[nodiscard]] bool final_head() const { return state_ > state::head; }

private:
  enum class state { head, sized, chunk_size, chunk_data, chunk_end, trailers, to_eof, done };

  enum class line_result { line, need_more, too_long };
  line_result section_line(std::string_view input, std::string_view& line);
  void end_section(std::string_view& input);
  step read_head(std::string_view& input);
  step begin_body();
  std::optional<bool> read_transfer_coding(bool http11);
  // What frames the body: nothing (the status has none), chunks, or a length or the end.
  enum class body_kind { none, chunked, plain };
  void frame_body(body_kind kind, std::optional<std::uint64_t> length);
  step read_chunk_size(std::string_view& input);
  step read_trailers(std::string_view& input);
  step take_data(std::string_view& input, std::uint64_t most);
  step fail(std::string why);

  std::size_t max_head_;
  std::size_t max_piece_;
  state state_ = state::head;
  // Where the next line of a section starts, counted from the front of the input.
  std::size_t line_start_ = 0;
  // How far the input was searched for a line end without finding one.
  std::size_t scanned_ = 0;
  unsigned status_ = 0;
  unsigned minor_ = 1;
  unsigned major_ = 1;
  header_map headers_;
  header_map trailers_;
  // Reads the field lines of the section being parsed.
  std::optional<field_reader> fields_;
  std::uint64_t remaining_ = 0;
  std::string_view data_;
  std::string error_;
  bool keep_alive_ = false;
  bool started_ = false;
};

} // namespace proxy::platform
