// The inbound HTTP/1.x server: listener, one coroutine per connection, the request-head limits
// and timeouts, and the request/response objects handed to the service's handler.
#include "proxy/platform/server.hpp"

#include "proxy/platform/event.hpp"
#include "proxy/platform/log.hpp"
#include "proxy/platform/request_head.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <netinet/tcp.h>
#include <vector>

namespace proxy::platform {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using beast_view = boost::beast::string_view;

constexpr auto use_awaitable = net::as_tuple(net::use_awaitable);

// Bytes of an unread request body the server reads and throws away after the handler answered,
// so that the connection can carry the next request; a longer rest closes it instead.
constexpr std::size_t max_post_handler_read = 256 << 10;
// A chunk-size line with its extensions, as long as Go's server takes one. Beast keeps such a
// line, and the last chunk with its whole trailer section, buffered until it is complete; the
// trailer section may be as large as a head.
constexpr std::size_t max_chunk_line = 4096;
// A handler that writes no more than this before it returns gets a Content-Length response.
constexpr std::size_t buffer_before_chunking = 2048;
constexpr std::size_t read_chunk = 16 << 10;

std::string_view status_text(unsigned code) {
  switch (code) {
  case 100:
    return "Continue";
  case 101:
    return "Switching Protocols";
  case 102:
    return "Processing";
  case 103:
    return "Early Hints";
  case 200:
    return "OK";
  case 201:
    return "Created";
  case 202:
    return "Accepted";
  case 203:
    return "Non-Authoritative Information";
  case 204:
    return "No Content";
  case 205:
    return "Reset Content";
  case 206:
    return "Partial Content";
  case 207:
    return "Multi-Status";
  case 208:
    return "Already Reported";
  case 226:
    return "IM Used";
  case 300:
    return "Multiple Choices";
  case 301:
    return "Moved Permanently";
  case 302:
    return "Found";
  case 303:
    return "See Other";
  case 304:
    return "Not Modified";
  case 305:
    return "Use Proxy";
  case 307:
    return "Temporary Redirect";
  case 308:
    return "Permanent Redirect";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 402:
    return "Payment Required";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 405:
    return "Method Not Allowed";
  case 406:
    return "Not Acceptable";
  case 407:
    return "Proxy Authentication Required";
  case 408:
    return "Request Timeout";
  case 409:
    return "Conflict";
  case 410:
    return "Gone";
  case 411:
    return "Length Required";
  case 412:
    return "Precondition Failed";
  case 413:
    return "Request Entity Too Large";
  case 414:
    return "Request URI Too Long";
  case 415:
    return "Unsupported Media Type";
  case 416:
    return "Requested Range Not Satisfiable";
  case 417:
    return "Expectation Failed";
  case 418:
    return "I'm a teapot";
  case 421:
    return "Misdirected Request";
  case 422:
    return "Unprocessable Entity";
  case 423:
    return "Locked";
  case 424:
    return "Failed Dependency";
  case 425:
    return "Too Early";
  case 426:
    return "Upgrade Required";
  case 428:
    return "Precondition Required";
  case 429:
    return "Too Many Requests";
  case 431:
    return "Request Header Fields Too Large";
  case 451:
    return "Unavailable For Legal Reasons";
  case 500:
    return "Internal Server Error";
  case 501:
    return "Not Implemented";
  case 502:
    return "Bad Gateway";
  case 503:
    return "Service Unavailable";
  case 504:
    return "Gateway Timeout";
  case 505:
    return "HTTP Version Not Supported";
  case 506:
    return "Variant Also Negotiates";
  case 507:
    return "Insufficient Storage";
  case 508:
    return "Loop Detected";
  case 510:
    return "Not Extended";
  case 511:
    return "Network Authentication Required";
  default:
    return {};
  }
}

void append_status_line(std::string& out, unsigned code, bool http11 = true) {
  out += http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(code);
  out += ' ';
  const std::string_view text = status_text(code);
  if (text.empty())
    out += "status code " + std::to_string(code);
  else
    out += text;
  out += "\r\n";
}

/// The Date header value in the IMF-fixdate form, formatted at most once a second.
std::string_view http_date() {
  static thread_local std::time_t cached_second = 0;
  static thread_local std::array<char, 40> cached{};
  static thread_local std::size_t cached_size = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    cached_size = std::strftime(cached.data(), cached.size(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached_second = now;
  }
  return {cached.data(), cached_size};
}

/// The size line that starts a chunk of `size` bytes.
std::string chunk_size_line(std::size_t size) {
  char digits[16];
  const auto [end, err] = std::to_chars(digits, digits + sizeof digits, size, 16);
  (void)err;
  return std::string(digits, end) + "\r\n";
}

bool body_allowed_for_status(unsigned code) {
  return !((code >= 100 && code <= 199) || code == 204 || code == 304);
}

class connection final : public request,
                         public response,
                         public std::enable_shared_from_this<connection> {
public:
  connection(tcp::socket socket, const handler& h, const server_limits& limits,
             std::span<char> scratch)
      : socket_(std::move(socket)), handler_(h), limits_(limits), scratch_(scratch),
        header_timer_(socket_.get_executor()), watch_done_(socket_.get_executor()) {}

  task<> run();

  // request
  std::string_view method() const override { return parser_->method; }
  std::string_view target() const override { return parser_->target; }
  std::string_view path() const override { return path_; }
  const header_map& headers() const override { return parser_->fields; }
  const header_map& trailers() const override { return parser_->trailers; }
  std::optional<std::uint64_t> content_length() const override { return declared_length_; }
  task<body_read> read_body(std::span<char> into) override;
  std::optional<std::string> take_arrived_body(std::size_t limit) override;
  void claim_body() override { body_touched_ = true; }
  void cancel_body_read() override {
    if (!has_body_ || body_finished()) return;
    body_read_cancelled_ = true;
    close_after_ = true;
    error_code ignored;
    socket_.cancel(ignored);
  }
  platform::cancellation& cancellation() override { return cancellation_; }

  // response
  header_map& header() override { return out_header_; }
  task<bool> write_interim(unsigned status) override;
  void write_header(unsigned status) override {
    if (status_ == 0) status_ = status;
  }
  task<bool> write(std::string_view body) override;
  task<bool> flush() override;
  void abort() override;

private:
  enum class head_result { ready, closed, refused };

  task<bool> wait_for_next_request();
  task<head_result> read_head();
  bool parse_head(std::size_t head_size);
  task<> answer_refusal(head_refusal refusal);
  task<> serve_request();
  task<> finish_response();
  task<> close_gracefully();
  void start_header_timer();
  void reset_request_state();

  std::size_t buffered() const { return in_end_ - in_begin_; }
  // Moves the unread input to the front of the buffer, making room behind it.
  void compact_input() {
    if (in_begin_ == 0) return;
    std::memmove(in_.data(), in_.data() + in_begin_, buffered());
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  task<bool> read_more(std::size_t want = read_chunk);
  task<bool> send(std::string head, std::string_view body);
  template <class Buffers> task<bool> send_buffers(const Buffers& buffers);
  std::string build_head(bool handler_done);
  void decide_framing(bool handler_done);
  task<> discard_unread_body();
  task<> drop_options_body();
  void watch_for_close();
  void await_close_or_byte();
  std::optional<std::size_t> receive_into_buffer();
  task<> stop_watching();
  bool body_finished() const { return parser_->is_done(); }
  bool chunk_framing_too_long() const;
  bool beyond_declared_length(std::size_t more);

  tcp::socket socket_;
  const handler& handler_;
  const server_limits& limits_;
  // Shared by every connection of the (single-threaded) server: a read that starts with an
  // empty buffer lands here and only what arrived is kept.
  std::span<char> scratch_;
  net::steady_timer header_timer_;
  bool header_timed_out_ = false;
  bool reading_head_ = false;
  bool closed_ = false;

  std::vector<char> in_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;

  // Per request.
  std::optional<request_parser> parser_;
  std::string path_;
  std::optional<std::uint64_t> declared_length_;
  bool has_body_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool body_touched_ = false;
  bool body_read_cancelled_ = false;
  // Body bytes taken off the wire, framing included: what draining an unread body has cost.
  std::uint64_t body_wire_bytes_ = 0;
  bool is_head_method_ = false;
  bool request_wants_close_ = false;
  platform::cancellation cancellation_;
  bool watching_ = false;
  bool watch_carries_over_ = false;
  event watch_done_;

  header_map out_header_;
  unsigned status_ = 0;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  bool aborted_ = false;
  bool write_failed_ = false;
  std::optional<std::uint64_t> out_length_;
  std::uint64_t out_written_ = 0;
  std::string pending_;
  std::vector<std::string> declared_trailers_;
};

task<> connection::run() {
  bool first = true;
  while (!closed_) {
    // A kept-alive connection may idle for ever; its header timer starts only once the
    // first four bytes of the next request are in.
    if (!first && !co_await wait_for_next_request()) break;
    first = false;
    start_header_timer();
    const head_result head = co_await read_head();
    reading_head_ = false;
    header_timer_.cancel();
    if (head == head_result::closed) break;
    if (head == head_result::refused) {
      co_await close_gracefully();
      co_return;
    }
    co_await serve_request();
    if (aborted_) co_return;
    if (closed_) break;
    if (close_after_) {
      co_await close_gracefully();
      co_return;
    }
    reset_request_state();
  }
  error_code ignored;
  socket_.close(ignored);
}

// Closing a socket with unread input makes the kernel send a reset, which can destroy the
// answer just written before the caller reads it; so the sending side is shut first and
// what the caller still sends is drained for a moment.
task<> connection::close_gracefully() {
  using namespace std::chrono_literals;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  header_timer_.expires_after(500ms);
  header_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->socket_.close(ec);
  });
  std::array<char, 4096> sink;
  for (;;) {
    auto [ec, n] = co_await socket_.async_read_some(net::buffer(sink), use_awaitable);
    if (ec) break;
  }
  header_timer_.cancel();
  socket_.close(ignored);
}

task<bool> connection::wait_for_next_request() {
  if (watch_carries_over_) {
    co_await watch_done_.wait();
    watch_carries_over_ = false;
    watching_ = false;
    if (cancellation_.cancelled()) co_return false;
  }
  while (buffered() < 4) {
    const bool got = co_await read_more();
    if (!got) co_return false;
  }
  co_return true;
}

void connection::start_header_timer() {
  header_timed_out_ = false;
  reading_head_ = true;
  header_timer_.expires_after(limits_.read_header_timeout);
  header_timer_.async_wait([self = shared_from_this()](error_code ec) {
    // A wait that completed just before it was cancelled must not cut the request it
    // no longer belongs to.
    if (ec || !self->reading_head_) return;
    self->header_timed_out_ = true;
    error_code ignored;
    self->socket_.cancel(ignored);
  });
}

// `want` is how much the caller could take at once: a body read into a large piece reads that
// much straight into the buffer instead of a scratch-sized part.
task<bool> connection::read_more(std::size_t want) {
  if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
  if (want <= read_chunk) {
    // Wait until there is something to read, and hold only what came: a slow head costs the
    // bytes it sent, not a read buffer.
    for (;;) {
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, use_awaitable);
      if (ec || header_timed_out_) co_return false;
      const std::optional<std::size_t> n = receive_into_buffer();
      if (!n) continue;
      co_return *n > 0;
    }
  }
  const std::size_t room = std::max(want, read_chunk);
  if (in_.size() - in_end_ < room) {
    if (in_begin_ > 0 && in_.size() - buffered() >= room) {
      compact_input();
    } else {
      in_.resize(std::max(in_.size() * 2, in_end_ + room));
    }
  }
  auto [ec, n] = co_await socket_.async_read_some(
      net::buffer(in_.data() + in_end_, in_.size() - in_end_), use_awaitable);
  if (ec || header_timed_out_) co_return false;
  in_end_ += n;
  co_return true;
}

task<connection::head_result> connection::read_head() {
  std::size_t scanned = 0; // bytes of the buffered input already searched for the head's end
  for (;;) {
    const head_scan scan = scan_head({in_.data() + in_begin_, buffered()}, scanned);
    if (scan.kind == head_scan::result::bare_line_end) {
      co_await answer_refusal(head_refusal::bad_request);
      co_return head_result::refused;
    }
    if (scan.kind == head_scan::result::complete) {
      if (scan.size > limits_.max_head_bytes) {
        co_await answer_refusal(head_refusal::too_large);
        co_return head_result::refused;
      }
      if (!parse_head(scan.size)) {
        co_await answer_refusal(parser_->refusal);
        co_return head_result::refused;
      }
      co_return head_result::ready;
    }
    scanned = scan.size;
    if (buffered() > limits_.max_head_bytes) {
      co_await answer_refusal(head_refusal::too_large);
      co_return head_result::refused;
    }
    const bool got = co_await read_more();
    if (!got) co_return head_result::closed;
  }
}

bool connection::parse_head(std::size_t head_size) {
  parser_.emplace();
  const head_refusal refusal = parse_request_head(*parser_, in_.data() + in_begin_, head_size,
                                                  limits_.max_head_bytes, path_);
  if (refusal != head_refusal::none) {
    parser_->refusal = refusal;
    return false;
  }
  in_begin_ += head_size;

  const header_map& fields = parser_->fields;
  if (parser_->chunked()) {
    has_body_ = true;
  } else if (const auto length = parser_->content_length(); length) {
    declared_length_ = *length;
    has_body_ = *length > 0;
  } else {
    declared_length_ = 0;
  }
  is_head_method_ = parser_->method == "HEAD";
  request_wants_close_ = parser_->version < 11 ? !has_token(fields.get("Connection"), "keep-alive")
                                               : has_token(fields.get("Connection"), "close");
  return true;
}

task<> connection::answer_refusal(head_refusal refusal) {
  std::string text;
  switch (refusal) {
  case head_refusal::too_large:
    text = "431 Request Header Fields Too Large";
    break;
  case head_refusal::not_implemented:
    text = "501 Not Implemented";
    break;
  case head_refusal::version:
    text = "505 HTTP Version Not Supported";
    break;
  default:
    text = "400 Bad Request";
    break;
  }
  std::string body = refusal == head_refusal::not_implemented ? "Unsupported transfer encoding"
                     : refusal == head_refusal::version
                         ? "505 HTTP Version Not Supported: unsupported protocol version"
                         : text;
  std::string out = "HTTP/1.1 " + text +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    body;
  co_await net::async_write(socket_, net::buffer(out), use_awaitable);
  closed_ = true;
}

task<> connection::serve_request() {
  const header_map& fields = parser_->fields;
  const std::string_view expect = fields.get("Expect");
  if (has_token(expect, "100-continue")) {
    expect_continue_ = parser_->version >= 11 && has_body_;
  } else if (!expect.empty()) {
    out_header_.set("Connection", "close");
    write_header(417);
    co_await finish_response();
    closed_ = true;
    co_return;
  }

  if (!has_body_) watch_for_close();
  if (parser_->method == "OPTIONS" && parser_->target == "*") {
    // Answered by the server itself; up to 4 KiB of a body are read and dropped.
    co_await drop_options_body();
    out_header_.set("Content-Length", "0");
    write_header(200);
  } else {
    co_await handler_(*this, *this);
  }
  cancellation_.clear();
  co_await finish_response();
  co_await stop_watching();
  if (!body_finished()) close_after_ = true;
}

void connection::reset_request_state() {
  parser_.reset();
  path_.clear();
  declared_length_.reset();
  has_body_ = expect_continue_ = continue_sent_ = body_touched_ = body_read_cancelled_ = false;
  body_wire_bytes_ = 0;
  is_head_method_ = request_wants_close_ = false;
  cancellation_ = platform::cancellation{};
  out_header_.clear();
  status_ = 0;
  head_sent_ = chunked_ = close_after_ = write_failed_ = false;
  out_length_.reset();
  out_written_ = 0;
  pending_.clear();
  declared_trailers_.clear();
  // An idle connection keeps no buffer.
  if (buffered() == 0) {
    std::vector<char>().swap(in_);
    in_begin_ = in_end_ = 0;
  }
}

task<body_read> connection::read_body(std::span<char> into) {
  body_touched_ = true;
  if (!has_body_ || body_finished()) co_return body_read{body_read::result::end, 0};
  if (body_read_cancelled_) co_return body_read{body_read::result::failed, 0};
  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    static constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await net::async_write(socket_, net::buffer(continue_line), use_awaitable);
    if (ec) co_return body_read{body_read::result::failed, 0};
  }
  parser_->sink = into;
  parser_->delivered = 0;
  for (;;) {
    if (buffered() > 0) {
      error_code ec;
      const std::size_t used = parser_->put(net::buffer(in_.data() + in_begin_, buffered()), ec);
      in_begin_ += used;
      body_wire_bytes_ += used;
      if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
      if (ec || chunk_framing_too_long()) {
        body_read_cancelled_ = true;
        close_after_ = true;
        co_return body_read{body_read::result::failed, 0};
      }
    }
    if (parser_->is_done()) watch_for_close();
    if (parser_->delivered > 0) co_return body_read{body_read::result::data, parser_->delivered};
    if (parser_->is_done()) co_return body_read{body_read::result::end, 0};
    if (body_read_cancelled_) co_return body_read{body_read::result::failed, 0};
    const bool got = co_await read_more(into.size());
    if (!got || body_read_cancelled_) co_return body_read{body_read::result::failed, 0};
  }
}

// What the parser could not take yet is an incomplete chunk-size line, or the last chunk with
// its trailer section still arriving (a chunk's data is always taken as it comes).
bool connection::chunk_framing_too_long() const {
  if (parser_->is_done() || parser_->delivered > 0 || !parser_->chunked()) return false;
  std::string_view waiting(in_.data() + in_begin_, buffered());
  if (waiting.starts_with("\r\n")) waiting.remove_prefix(2); // the end of the chunk before
  const bool line_complete =
      waiting.substr(0, max_chunk_line + 2).find("\r\n") != std::string_view::npos;
  return waiting.size() > (line_complete ? limits_.max_head_bytes : max_chunk_line);
}

std::optional<std::string> connection::take_arrived_body(std::size_t limit) {
  if (!has_body_ || body_touched_ || expect_continue_ || !declared_length_ ||
      *declared_length_ == 0 || *declared_length_ > limit || buffered() < *declared_length_)
    return std::nullopt;
  std::string body(*declared_length_, '\0');
  parser_->sink = body;
  parser_->delivered = 0;
  error_code ec;
  const std::size_t used = parser_->put(net::buffer(in_.data() + in_begin_, buffered()), ec);
  in_begin_ += used;
  body_touched_ = true;
  // A sized body has no framing of its own to fail on: all of it is there, so all of it is
  // taken. Should the parser ever disagree, the body counts as broken off.
  if (ec || !parser_->is_done() || parser_->delivered != body.size()) {
    body_read_cancelled_ = true;
    close_after_ = true;
    return std::nullopt;
  }
  watch_for_close();
  return body;
}

// Once the body is read, a wait on the idle socket tells when the caller goes away; bytes that
// arrive instead are the start of a pipelined request and are kept.
void connection::watch_for_close() {
  if (watching_ || closed_) return;
  watching_ = true;
  // Nothing more is read until the next request: a long answer holds no read buffer.
  if (buffered() == 0) {
    std::vector<char>().swap(in_);
    in_begin_ = in_end_ = 0;
  }
  watch_done_.reset();
  await_close_or_byte();
}

// Reads what the socket holds through the shared scratch buffer and appends it to the input
// buffer: the number of bytes (0 for the end of the stream or an error), or nullopt when there
// was nothing to read after all.
std::optional<std::size_t> connection::receive_into_buffer() {
  error_code ec;
  const std::size_t n = socket_.receive(net::buffer(scratch_.data(), scratch_.size()), 0, ec);
  if (ec == net::error::would_block || ec == net::error::try_again) return std::nullopt;
  if (ec || n == 0) return 0;
  compact_input();
  if (in_.size() - in_end_ < n) in_.resize(in_end_ + n);
  std::memcpy(in_.data() + in_end_, scratch_.data(), n);
  in_end_ += n;
  return n;
}

// Waiting for readability reads nothing yet; what arrives is read once it is there, and is the
// start of the next request.
void connection::await_close_or_byte() {
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    if (ec == net::error::operation_aborted) {
      self->watch_done_.notify();
      return;
    }
    std::optional<std::size_t> n = 0;
    if (!ec) n = self->receive_into_buffer();
    if (!n) {
      self->await_close_or_byte();
      return;
    }
    if (*n == 0) self->cancellation_.fire();
    self->watch_done_.notify();
  });
}

task<> connection::stop_watching() {
  if (!watching_) co_return;
  // A watch still waiting once the exchange is complete, with nothing of a next request read
  // yet, goes on as the wait for that request, which then costs no new registration.
  if (!watch_done_.is_set() && !close_after_ && body_finished() && buffered() == 0) {
    watch_carries_over_ = true;
    co_return;
  }
  error_code ignored;
  socket_.cancel(ignored);
  co_await watch_done_.wait();
  watching_ = false;
  if (cancellation_.cancelled()) closed_ = true;
}

task<bool> connection::write_interim(unsigned status) {
  if (head_sent_ || status < 100 || status > 199 || status == 101) co_return false;
  if (status == 100) continue_sent_ = true; // never a second 100 of our own
  std::string head;
  append_status_line(head, status, parser_->version >= 11);
  for (const auto& f : out_header_.fields()) {
    if (iequals(f.name, "Content-Length") || iequals(f.name, "Transfer-Encoding")) continue;
    append_wire_field(head, f.name, f.value);
  }
  head += "\r\n";
  co_return co_await send(std::move(head), {});
}

void connection::decide_framing(bool handler_done) {
  if (status_ == 0) status_ = 200;
  const bool body_allowed = body_allowed_for_status(status_);
  out_header_.erase("Transfer-Encoding");
  declared_trailers_.clear();
  for (const auto& f : out_header_.fields())
    if (iequals(f.name, "Trailer")) {
      std::string_view list = f.value;
      while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view name = list.substr(0, comma);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
          name.remove_prefix(1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
          name.remove_suffix(1);
        if (!name.empty()) declared_trailers_.push_back(canonical_header_name(name));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
  const std::string_view length = out_header_.get("Content-Length");
  if (!length.empty()) {
    std::uint64_t value = 0;
    const auto [end, err] = std::from_chars(length.data(), length.data() + length.size(), value);
    if (err == std::errc{} && end == length.data() + length.size())
      out_length_ = value;
    else
      out_header_.erase("Content-Length");
  }
  if (!body_allowed) {
    // Such an answer ends with its head: framing would make the caller wait for a body.
    out_length_.reset();
    out_header_.erase("Content-Length");
    if (status_ == 304) out_header_.erase("Content-Type");
    return;
  }
  if (!out_length_ && handler_done && declared_trailers_.empty() && !is_head_method_) {
    out_length_ = pending_.size();
    out_header_.set("Content-Length", std::to_string(pending_.size()));
  } else if (!out_length_ && handler_done && is_head_method_ && !pending_.empty()) {
    out_header_.set("Content-Length", std::to_string(pending_.size()));
  } else if (!out_length_ && !is_head_method_) {
    if (parser_->version >= 11)
      chunked_ = true;
    else
      close_after_ = true; // an HTTP/1.0 caller reads such a body until the connection closes
  }
}

std::string connection::build_head(bool handler_done) {
  decide_framing(handler_done);
  if (request_wants_close_ || has_token(out_header_.get("Connection"), "close"))
    close_after_ = true;
  // Handler headers in name order, as the callers of the original service saw them.
  std::vector<const header_map::field*> sorted;
  sorted.reserve(out_header_.fields().size());
  for (const auto& f : out_header_.fields()) {
    if (iequals(f.name, "Connection") || iequals(f.name, "Content-Length")) continue;
    if (f.name.starts_with("Trailer:")) continue;
    sorted.push_back(&f);
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->name < b->name; });
  std::string head;
  head.reserve(256);
  append_status_line(head, status_, parser_->version >= 11);
  for (const auto* f : sorted)
    append_wire_field(head, f->name, f->value);
  if (!out_header_.contains("Date")) head.append("Date: ").append(http_date()).append("\r\n");
  if (const std::string_view length = out_header_.get("Content-Length"); !length.empty())
    head.append("Content-Length: ").append(length).append("\r\n");
  // HTTP/1.0 closes unless kept alive, HTTP/1.1 stays open unless closed.
  if (parser_->version >= 11 && close_after_)
    head += "Connection: close\r\n";
  else if (parser_->version < 11 && !close_after_)
    head += "Connection: keep-alive\r\n";
  if (chunked_) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  return head;
}

task<bool> connection::send(std::string head, std::string_view body) {
  if (write_failed_ || aborted_) co_return false;
  const std::array<net::const_buffer, 2> buffers{net::buffer(head),
                                                 net::buffer(body.data(), body.size())};
  co_return co_await send_buffers(buffers);
}

template <class Buffers> task<bool> connection::send_buffers(const Buffers& buffers) {
  auto [ec, n] = co_await net::async_write(socket_, buffers, use_awaitable);
  if (ec) {
    write_failed_ = true;
    close_after_ = true;
    co_return false;
  }
  co_return true;
}

task<bool> connection::write(std::string_view body) {
  if (write_failed_ || aborted_) co_return false;
  if (status_ == 0) status_ = 200;
  if (!head_sent_ && pending_.size() + body.size() <= buffer_before_chunking) {
    pending_.append(body);
    co_return true;
  }
  if (!head_sent_) {
    const bool flushed = co_await flush();
    if (!flushed) co_return false;
  }
  if (!body_allowed_for_status(status_) || is_head_method_ || body.empty()) co_return true;
  if (beyond_declared_length(body.size())) co_return false;
  out_written_ += body.size();
  if (!chunked_) co_return co_await send({}, body);
  const std::string size_line = chunk_size_line(body.size());
  const std::array<net::const_buffer, 3> buffers{
      net::buffer(size_line), net::buffer(body.data(), body.size()), net::buffer("\r\n", 2)};
  co_return co_await send_buffers(buffers);
}

task<bool> connection::flush() {
  if (write_failed_ || aborted_) co_return false;
  if (head_sent_) co_return true;
  co_await discard_unread_body();
  std::string head = build_head(false);
  head_sent_ = true;
  std::string body = std::move(pending_);
  pending_.clear();
  if (!body_allowed_for_status(status_) || is_head_method_)
    co_return co_await send(std::move(head), {});
  if (body.empty()) co_return co_await send(std::move(head), {});
  if (beyond_declared_length(body.size())) co_return false;
  out_written_ += body.size();
  if (chunked_) {
    head.append(chunk_size_line(body.size())).append(body).append("\r\n");
    co_return co_await send(std::move(head), {});
  }
  co_return co_await send(std::move(head), body);
}

task<> connection::drop_options_body() {
  constexpr std::size_t options_body_limit = 4 << 10;
  std::vector<char> sink(options_body_limit + 1);
  std::size_t dropped = 0;
  while (has_body_ && !body_finished() && dropped <= options_body_limit &&
         body_wire_bytes_ <= options_body_limit) {
    const body_read got = co_await read_body(std::span<char>(sink).subspan(dropped));
    if (got.status != body_read::result::data) break;
    dropped += got.size;
  }
  if (!body_finished()) close_after_ = true;
}

// Before answering a request whose body the handler never read, read and drop a bounded
// amount of it so that the connection can serve the next request.
task<> connection::discard_unread_body() {
  if (!has_body_ || body_finished() || body_touched_) co_return;
  if (expect_continue_ && !continue_sent_) {
    close_after_ = true; // the caller may or may not send the body now: the stream is unknown
    co_return;
  }
  if (declared_length_ && *declared_length_ >= max_post_handler_read) {
    close_after_ = true;
    co_return;
  }
  // Counted on the wire, so that chunk framing without data cannot make the drain endless.
  std::vector<char> sink(read_chunk);
  while (!body_finished() && body_wire_bytes_ <= max_post_handler_read) {
    const body_read got = co_await read_body(sink);
    body_touched_ = false;
    if (got.status != body_read::result::data) break;
  }
  body_touched_ = true;
  if (!body_finished()) close_after_ = true;
}

task<> connection::finish_response() {
  if (aborted_ || write_failed_) co_return;
  if (!head_sent_) {
    co_await discard_unread_body();
    std::string head = build_head(true);
    head_sent_ = true;
    std::string body = std::move(pending_);
    pending_.clear();
    if (!body_allowed_for_status(status_) || is_head_method_) body.clear();
    if (beyond_declared_length(body.size())) co_return;
    out_written_ += body.size();
    if (!chunked_) {
      co_await send(std::move(head), body);
    } else {
      // Trailers were announced: the body goes out chunked with them after it.
      if (!body.empty()) head.append(chunk_size_line(body.size())).append(body).append("\r\n");
      pending_ = std::move(head);
    }
  }
  if (chunked_) {
    std::string tail = std::move(pending_);
    pending_.clear();
    tail += "0\r\n";
    for (const std::string& name : declared_trailers_)
      for (const auto& f : out_header_.fields())
        if (iequals(f.name, name)) append_wire_field(tail, name, f.value);
    for (const auto& f : out_header_.fields())
      if (f.name.starts_with("Trailer:"))
        append_wire_field(tail, canonical_header_name(f.name.substr(8)), f.value);
    tail += "\r\n";
    co_await send(std::move(tail), {});
  } else if (out_length_ && out_written_ != *out_length_ && body_allowed_for_status(status_) &&
             !is_head_method_) {
    close_after_ = true; // the caller is still waiting for bytes that will never come
  }
}

// Whatever a handler asks, no more body goes out than the head declared: the surplus would be
// read as the start of the next answer on this connection.
bool connection::beyond_declared_length(std::size_t more) {
  if (!out_length_ || out_written_ + more <= *out_length_) return false;
  abort();
  return true;
}

void connection::abort() {
  aborted_ = true;
  closed_ = true;
  error_code ignored;
  socket_.close(ignored);
}

} // namespace

void cancellation::on_cancel(std::function<void()> action) {
  action_ = std::move(action);
  if (cancelled_ && action_) {
    auto run = std::move(action_);
    action_ = nullptr;
    run();
  }
}

void cancellation::fire() {
  if (cancelled_) return;
  cancelled_ = true;
  if (action_) {
    auto run = std::move(action_);
    action_ = nullptr;
    run();
  }
}

namespace {
// The connection is owned by its own coroutine frame for as long as it is served.
task<> serve_connection(std::shared_ptr<connection> conn) {
  co_await conn->run();
}
} // namespace

struct server::impl {
  impl(net::io_context& io_context, handler h, log_writer& l, server_limits sl)
      : io(io_context), acceptor(io_context), serve(std::move(h)), log(l), limits(sl),
        retry_timer(io_context) {}

  net::io_context& io;
  tcp::acceptor acceptor;
  handler serve;
  log_writer& log;
  server_limits limits;
  net::steady_timer retry_timer;
  std::vector<char> scratch = std::vector<char>(read_chunk);

  task<> accept_loop();
};

namespace {

std::string go_style_error(std::string_view op, const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return std::string(op) + ": " + text;
}

bool is_temporary_accept_error(const error_code& ec) {
  const int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED ||
          v == EINTR || v == EAGAIN || v == EPROTO || v == EPERM || v == ETIMEDOUT ||
          v == ECONNRESET);
}

void tune_accepted(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // The close watch reads synchronously once the socket is readable; it must never block.
  socket.non_blocking(true, ignored);
  socket.set_option(net::socket_base::keep_alive(true), ignored);
  const int period = 15;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

} // namespace

server::server(net::io_context& io, handler h, log_writer& log, server_limits limits)
    : impl_(std::make_unique<impl>(io, std::move(h), log, limits)) {}

server::~server() = default;

std::optional<std::string> server::listen(std::uint16_t port) {
  const std::string prefix = "listen tcp :" + std::to_string(port) + ": ";
  tcp::acceptor& acceptor = impl_->acceptor;
  error_code ec;
  tcp::endpoint endpoint(tcp::v6(), port);
  acceptor.open(tcp::v6(), ec);
  if (!ec) {
    acceptor.set_option(net::ip::v6_only(false), ec);
  }
  if (ec) {
    // No IPv6 on this host: every IPv4 address alone.
    error_code ignored;
    acceptor.close(ignored);
    endpoint = tcp::endpoint(tcp::v4(), port);
    acceptor.open(tcp::v4(), ec);
    if (ec) return prefix + go_style_error("socket", ec);
  }
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return prefix + go_style_error("bind", ec);
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return prefix + go_style_error("listen", ec);
  return std::nullopt;
}

std::uint16_t server::local_port() const {
  error_code ec;
  const auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void server::start() {
  net::co_spawn(impl_->io, impl_->accept_loop(), net::detached);
}

task<> server::impl::accept_loop() {
  using namespace std::chrono_literals;
  std::chrono::milliseconds delay{0};
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_awaitable);
    if (ec) {
      if (!is_temporary_accept_error(ec)) {
        log.line("http: Accept error: " + go_style_error("accept4", ec));
        co_return;
      }
      delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
      const std::string pause = delay >= 1s ? "1s" : std::to_string(delay.count()) + "ms";
      log.line("http: Accept error: " + go_style_error("accept4", ec) + "; retrying in " + pause);
      retry_timer.expires_after(delay);
      co_await retry_timer.async_wait(use_awaitable);
      continue;
    }
    delay = 0ms;
    tune_accepted(socket);
    auto conn =
        std::make_shared<connection>(std::move(socket), serve, limits, std::span<char>(scratch));
    net::co_spawn(io, serve_connection(std::move(conn)), net::detached);
  }
}

} // namespace proxy::platform
