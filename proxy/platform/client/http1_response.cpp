// Reading HTTP/1.x responses off a connection's bytes.
#include "proxy/platform/client/http1_response.hpp"
#include "proxy/platform/formats/text.hpp"

#include "proxy/platform/client/response_head.hpp"

#include <algorithm>
#include <limits>

namespace proxy::platform {
namespace {

// A chunk-size line, extensions included, must end within this many bytes.
constexpr std::size_t max_chunk_line = 4096;

/// The Content-Length of a head: the value of every field, which must all agree (else false in
/// `agree`). nullopt when there is none or it is empty; false in `ok` when it is unreadable.
std::optional<std::uint64_t> content_length(const header_map& headers, bool& agree, bool& ok) {
  agree = true;
  ok = true;
  std::optional<std::string_view> first;
  for (const auto& f : headers.fields()) {
    if (!iequals(f.name, "Content-Length")) continue;
    const std::string_view value = trim_ows(f.value);
    if (first && *first != value) agree = false;
    if (!first) first = value;
  }
  if (!agree || !first || first->empty()) return std::nullopt;
  constexpr std::uint64_t most = std::numeric_limits<std::int64_t>::max();
  std::uint64_t n = 0;
  for (const char c : *first) {
    if (c < '0' || c > '9' || n > (most - static_cast<unsigned>(c - '0')) / 10) {
      ok = false;
      return std::nullopt;
    }
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

std::string_view trim_trailing_space(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

} // namespace

response_decoder::response_decoder(std::size_t max_head, std::size_t max_piece)
    : max_head_(max_head), max_piece_(max_piece) {}

response_decoder::step response_decoder::fail(std::string why) {
  error_ = std::move(why);
  state_ = state::done;
  keep_alive_ = false;
  return step::failed;
}

response_decoder::step response_decoder::next(std::string_view& input) {
  data_ = {};
  if (!error_.empty()) return step::failed;
  if (!input.empty()) started_ = true;
  switch (state_) {
  case state::head:
    return read_head(input);
  case state::sized:
    if (remaining_ == 0) {
      state_ = state::done;
      return step::end;
    }
    return take_data(input, remaining_);
  case state::chunk_size:
    return read_chunk_size(input);
  case state::chunk_data:
    return take_data(input, remaining_);
  case state::chunk_end:
    if (input.size() < 2) return step::need_more;
    if (input.substr(0, 2) != "\r\n") return fail("malformed chunked encoding");
    input.remove_prefix(2);
    state_ = state::chunk_size;
    return read_chunk_size(input);
  case state::trailers:
    return read_trailers(input);
  case state::to_eof:
    return take_data(input, std::numeric_limits<std::uint64_t>::max());
  case state::done:
    return step::end;
  }
  return step::failed;
}

void response_decoder::restart() {
  state_ = state::head;
  line_start_ = scanned_ = 0;
  status_ = 0;
  minor_ = major_ = 1;
  headers_.clear();
  trailers_.clear();
  fields_.reset();
  remaining_ = 0;
  data_ = {};
  error_.clear();
  keep_alive_ = false;
  started_ = false;
}

response_decoder::step response_decoder::at_eof() {
  data_ = {};
  if (!error_.empty()) return step::failed;
  if (state_ == state::to_eof) {
    state_ = state::done;
    return step::end;
  }
  if (state_ == state::done || (state_ == state::sized && remaining_ == 0)) {
    state_ = state::done;
    return step::end;
  }
  keep_alive_ = false;
  if (state_ == state::head && !started_) return fail("EOF");
  return fail("unexpected EOF");
}

// Lines of a head or trailer section are found one by one from where the last look stopped, so
// a section that comes in many small reads is scanned once.
response_decoder::line_result response_decoder::section_line(std::string_view input,
                                                             std::string_view& line) {
  const std::size_t lf = input.find('\n', std::max(line_start_, scanned_));
  if (lf == std::string_view::npos || lf >= max_head_) {
    scanned_ = input.size();
    return input.size() >= max_head_ || lf != std::string_view::npos ? line_result::too_long
                                                                     : line_result::need_more;
  }
  line = without_line_end(input.substr(line_start_, lf + 1 - line_start_));
  line_start_ = lf + 1;
  return line_result::line;
}

// The section's lines are used up to its end: its bytes leave the input.
void response_decoder::end_section(std::string_view& input) {
  input.remove_prefix(line_start_);
  line_start_ = 0;
  scanned_ = 0;
}

response_decoder::step response_decoder::read_head(std::string_view& input) {
  for (;;) {
    const bool first = line_start_ == 0;
    std::string_view line;
    switch (section_line(input, line)) {
    case line_result::need_more:
      return step::need_more;
    case line_result::too_long:
      return fail("net/http: server response headers exceeded " + std::to_string(max_head_) +
                  " bytes");
    case line_result::line:
      break;
    }
    if (first) {
      const auto parsed = parse_status_line(line);
      if (!parsed) return fail("malformed HTTP response " + std::string(line.substr(0, 64)));
      status_ = parsed->code;
      major_ = parsed->major;
      minor_ = parsed->minor;
      headers_.clear();
      fields_.emplace(headers_);
      continue;
    }
    if (line.empty()) break;
    if (!fields_->read(line))
      return fail("malformed MIME header line: " + std::string(line.substr(0, 64)));
  }
  end_section(input);
  return begin_body();
}

response_decoder::step response_decoder::begin_body() {
  if (is_interim_status(status_)) return step::head; // another head follows; state stays
  if (status_ == 101) {
    state_ = state::done;
    keep_alive_ = false;
    return step::head;
  }
  const bool http11 = major_ > 1 || (major_ == 1 && minor_ >= 1);
  const std::optional<bool> chunked = read_transfer_coding(http11);
  if (!chunked) return step::failed;
  bool agree = true;
  bool readable = true;
  const std::optional<std::uint64_t> length = content_length(headers_, agree, readable);
  if (!agree) return fail("http: message cannot contain multiple Content-Length headers");
  // An answer that has no body may carry any length: it frames nothing.
  const bool bodiless = status_ == 204 || status_ == 304;
  if (!readable && !bodiless) return fail("bad Content-Length");

  const bool says_close = any_field_lists(headers_, "Connection", "close");
  const bool says_keep_alive = any_field_lists(headers_, "Connection", "keep-alive");
  keep_alive_ = !(major_ < 1 || says_close || (!http11 && !says_keep_alive));
  // Only a chunked body can carry trailers: a Trailer field beside any other framing announces
  // nothing that can come.
  if (!*chunked || bodiless) headers_.erase("Trailer");
  frame_body(bodiless ? body_kind::none : *chunked ? body_kind::chunked : body_kind::plain, length);
  return step::head;
}

// Whether the body is chunked; nullopt (the decoder failed) for a coding it cannot read.
std::optional<bool> response_decoder::read_transfer_coding(bool http11) {
  if (!headers_.contains("Transfer-Encoding")) return false;
  // Without an HTTP/1.1 version a Transfer-Encoding means nothing and is dropped.
  if (!http11) {
    headers_.erase("Transfer-Encoding");
    return false;
  }
  if (headers_.count("Transfer-Encoding") != 1) {
    fail("too many transfer encodings");
    return std::nullopt;
  }
  if (!iequals(headers_.get("Transfer-Encoding"), "chunked")) {
    fail("unsupported transfer encoding: " + std::string(headers_.get("Transfer-Encoding")));
    return std::nullopt;
  }
  // A body framed by Transfer-Encoding has no length; a Content-Length beside it would let the
  // next reader of these bytes frame them otherwise.
  headers_.erase("Content-Length");
  return true;
}

void response_decoder::frame_body(body_kind kind, std::optional<std::uint64_t> length) {
  if (kind == body_kind::none) {
    state_ = state::sized;
    remaining_ = 0;
  } else if (kind == body_kind::chunked) {
    state_ = state::chunk_size;
  } else if (length) {
    state_ = state::sized;
    remaining_ = *length;
  } else {
    headers_.erase("Content-Length");
    state_ = state::to_eof;
    keep_alive_ = false;
  }
}

response_decoder::step response_decoder::read_chunk_size(std::string_view& input) {
  const std::size_t lf = input.find('\n');
  if (lf == std::string_view::npos || lf + 1 >= max_chunk_line) {
    if (lf != std::string_view::npos || input.size() >= max_chunk_line)
      return fail("header line too long");
    return step::need_more;
  }
  std::string_view line = trim_trailing_space(input.substr(0, lf + 1));
  line = line.substr(0, line.find(';')); // extensions mean nothing to this client
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const int v = hex_value(line[i]);
    if (v < 0) return fail("invalid byte in chunk length");
    if (i == 16) return fail("http chunk length too large");
    size = (size << 4) | static_cast<unsigned>(v);
  }
  input.remove_prefix(lf + 1);
  if (size == 0) {
    state_ = state::trailers;
    fields_.emplace(trailers_);
    return read_trailers(input);
  }
  remaining_ = size;
  state_ = state::chunk_data;
  return take_data(input, remaining_);
}

response_decoder::step response_decoder::read_trailers(std::string_view& input) {
  for (;;) {
    std::string_view line;
    switch (section_line(input, line)) {
    case line_result::need_more:
      return step::need_more;
    case line_result::too_long:
      return fail("net/http: server response trailers exceeded " + std::to_string(max_head_) +
                  " bytes");
    case line_result::line:
      break;
    }
    if (line.empty()) break;
    if (!fields_->read(line))
      return fail("malformed MIME header line: " + std::string(line.substr(0, 64)));
  }
  end_section(input);
  state_ = state::done;
  return step::end;
}

response_decoder::step response_decoder::take_data(std::string_view& input, std::uint64_t most) {
  if (input.empty()) return step::need_more;
  const std::size_t n = static_cast<std::size_t>(
      std::min<std::uint64_t>({most, input.size(), static_cast<std::uint64_t>(max_piece_)}));
  data_ = input.substr(0, n);
  input.remove_prefix(n);
  if (state_ != state::to_eof) remaining_ -= n;
  if (state_ == state::chunk_data && remaining_ == 0) state_ = state::chunk_end;
  if (state_ == state::sized && remaining_ == 0) state_ = state::done;
  return step::data;
}

} // namespace proxy::platform
