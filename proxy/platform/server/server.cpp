// The inbound HTTP/1.x server: listener, one coroutine per connection, the request-head limits
// and timeouts, and the request/response objects handed to the service's handler.
#include "proxy/platform/server/server.hpp"
#include "proxy/platform/runtime/no_throw.hpp"

#include "proxy/platform/formats/text.hpp"
#include "proxy/platform/runtime/deadline_list.hpp"
#include "proxy/platform/runtime/event.hpp"
#include "proxy/platform/runtime/log.hpp"
#include "proxy/platform/runtime/write_all.hpp"
#include "proxy/platform/server/request_head.hpp"
#include "proxy/platform/server/response_framing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <netinet/tcp.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace proxy::platform {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using beast_view = boost::beast::string_view;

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

// Callers know the reason phrases Go's net/http writes. Beast has the same ones but for these
// codes, where Go writes an older text, a text Beast lacks, or none at all (the fallback).
struct reason_phrase {
  unsigned code;
  std::string_view text;
};
constexpr std::array<reason_phrase, 9> phrases_unlike_beasts{{
    {103, "Early Hints"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {416, "Requested Range Not Satisfiable"},
    {418, "I'm a teapot"},
    {425, "Too Early"},
    {444, {}},
    {499, {}},
    {599, {}},
}};

std::string_view status_text(unsigned code) {
  const auto* own = std::find_if(phrases_unlike_beasts.begin(), phrases_unlike_beasts.end(),
                                 [code](const reason_phrase& p) { return p.code == code; });
  if (own != phrases_unlike_beasts.end()) return own->text;
  const http::status status = http::int_to_status(code);
  if (status == http::status::unknown) return {};
  const beast_view text = http::obsolete_reason(status);
  return {text.data(), text.size()};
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

class connection;

/// One request as the handler reads it: its head, its body as it is read, and whether the
/// connection can carry another request after it. Made afresh for every request.
class served_request final : public request {
public:
  explicit served_request(connection& c);
  ~served_request() override;
  served_request(const served_request&) = delete;
  served_request& operator=(const served_request&) = delete;

  std::string_view method() const override { return parser.method; }
  std::string_view path() const override { return path_; }
  const header_map& headers() const override { return parser.fields; }
  const header_map& trailers() const override { return parser.trailers; }
  std::optional<std::uint64_t> content_length() const override { return declared_length_; }
  task<body_read> read_body(std::span<char> into) override;
  std::optional<std::string> take_arrived_body(std::size_t limit) override;
  void claim_body() override;
  void cancel_body_read() override;
  platform::cancellation& cancellation() override { return cancellation_; }

  /// Reads the head of `head_size` bytes at the front of the connection's input; false when it
  /// is refused (parser.refusal says how).
  bool parse_head(std::size_t head_size);
  [[nodiscard]] bool has_body() const { return has_body_; }
  [[nodiscard]] bool body_finished() const { return parser.is_done(); }
  [[nodiscard]] bool is_head_method() const { return is_head_method_; }
  [[nodiscard]] bool http11() const { return parser.version >= 11; }
  [[nodiscard]] bool wants_close() const { return request_wants_close_; }
  /// Answers a 100 Continue of the handler's own: the server then sends none.
  void continue_answered();
  /// Reads "Expect: 100-continue"; false for any other expectation, which cannot be met.
  bool read_expectation();
  /// Reads and drops what is left of a body the handler never read, within a bound, so that
  /// the connection can serve the next request.
  task<> discard_unread_body();
  /// Reads and drops up to 4 KiB of a body the server answers itself.
  task<> drop_options_body();

  request_parser parser;
  /// The connection cannot carry another request after this one's answer.
  bool close_after = false;

private:
  // Who has the body, and whether the caller still waits for a 100 Continue before sending it.
  enum class body_state {
    // No one has read or claimed it, and the caller sends it unasked.
    unread,
    // The caller sends it only after a 100 Continue, and none has gone out.
    awaiting_continue,
    // The handler sent its own 100 Continue; no one has read the body yet.
    continue_answered,
    // The handler will read it; its first read sends the 100 Continue the caller waits for.
    claimed_awaiting_continue,
    // Read, claimed or taken whole: the server no longer reads it on its own.
    taken,
    // Its read was cancelled or failed: the rest is lost, and the connection closes.
    broken_off,
  };

  [[nodiscard]] bool owes_continue() const {
    return state_ == body_state::awaiting_continue ||
           state_ == body_state::claimed_awaiting_continue;
  }
  void mark_taken() {
    if (state_ != body_state::broken_off) state_ = body_state::taken;
  }
  void break_off() {
    state_ = body_state::broken_off;
    close_after = true;
  }
  task<bool> send_continue();
  bool parse_buffered_body();
  bool chunk_framing_too_long() const;

  connection& c_;
  std::string path_;
  std::optional<std::uint64_t> declared_length_;
  bool has_body_ = false;
  body_state state_ = body_state::unread;
  // Body bytes taken off the wire, framing included: what draining an unread body has cost.
  std::uint64_t body_wire_bytes_ = 0;
  bool is_head_method_ = false;
  bool request_wants_close_ = false;
  platform::cancellation cancellation_;
};

/// The answer to one served_request: its head as the handler builds it, its framing, what has
/// gone out. Made afresh for every request.
class served_response final : public response {
public:
  served_response(connection& c, served_request& r) : c_(c), r_(r) {}

  header_map& header() override { return out_header_; }
  task<bool> write_interim(unsigned status) override;
  void write_header(unsigned status) override {
    if (status_ == 0) status_ = status;
  }
  task<bool> write(std::string_view body) override;
  task<bool> flush() override;
  void abort() override;

  /// Sends whatever the handler left: the head when it never flushed, the last chunk and the
  /// trailers of a chunked answer.
  task<> finish();

private:
  task<bool> send_head(bool handler_done);
  task<bool> send_framed(std::string head, std::string_view piece, bool last);
  std::string body_end();
  [[nodiscard]] bool body_goes_out() const {
    return body_allowed_for_status(status_) && !r_.is_head_method();
  }
  task<bool> send(std::string bytes);
  template <class Buffers> task<bool> send_buffers(const Buffers& buffers);
  std::string build_head(bool handler_done);
  void decide_framing(bool handler_done);
  bool beyond_declared_length(std::size_t more);
  void append_trailers(std::string& tail) const;

  connection& c_;
  served_request& r_;
  header_map out_header_;
  unsigned status_ = 0;
  bool head_sent_ = false;
  bool write_failed_ = false;
  std::uint64_t out_written_ = 0;
  std::string pending_;
  response_framing framing_;
};

/// One caller's connection: its socket and input, the head timer, and the watch that tells
/// when the caller goes away; requests are served on it one after the other.
class connection final : public std::enable_shared_from_this<connection> {
public:
  connection(tcp::socket socket, const handler& h, const server_limits& limits,
             deadline_list& head_limits, std::span<char> scratch)
      : socket_(std::move(socket)), handler_(h), limits_(limits), head_limits_(head_limits),
        scratch_(scratch), close_timer_(socket_.get_executor()),
        head_limit_([this] { head_timed_out(); }), watch_done_(socket_.get_executor()) {}

  task<> run();

private:
  friend class served_request;
  friend class served_response;
  enum class head_result { ready, closed, refused };

  task<bool> wait_for_next_request();
  task<head_result> read_head(served_request& r);
  task<> answer_refusal(head_refusal refusal);
  task<> serve(served_request& r);
  task<> close_gracefully();
  void start_header_timer();
  void head_timed_out();
  void drop_idle_buffer();

  std::size_t buffered() const { return in_end_ - in_begin_; }
  std::string_view unread() const { return {in_.data() + in_begin_, buffered()}; }
  // Moves the unread input to the front of the buffer, making room behind it.
  void compact_input() {
    if (in_begin_ == 0) return;
    std::memmove(in_.data(), in_.data() + in_begin_, buffered());
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  task<bool> read_more(std::size_t want = read_chunk);
  void watch_for_close();
  void await_close_or_byte();
  std::optional<std::size_t> receive_into_buffer();
  void append_input(const char* bytes, std::size_t n);
  void keep_first_bytes(std::size_t n);
  task<> stop_watching(const served_request& r);
  void close_now();

  tcp::socket socket_;
  const handler& handler_;
  const server_limits& limits_;
  // Shared by every connection of the (single-threaded) server: a read that starts with an
  // empty buffer lands here and only what arrived is kept.
  deadline_list& head_limits_;
  std::span<char> scratch_;
  net::steady_timer close_timer_;
  deadline_list::entry head_limit_;
  bool header_timed_out_ = false;
  bool reading_head_ = false;
  bool closed_ = false;
  bool aborted_ = false;

  std::vector<char> in_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  // Where a wait on the socket reads what first arrives. A read, not a wait for readability:
  // such a wait re-registers the socket with the kernel every time, a read never does.
  std::array<char, 64> first_bytes_{};

  // The close watch runs from the end of a request's body and may go on as the wait for the
  // next request, so it belongs to the connection: `current_` is the request it reports to.
  served_request* current_ = nullptr;
  bool watching_ = false;
  bool watch_carries_over_ = false;
  bool caller_gone_ = false;
  event watch_done_;
};

task<> connection::run() {
  bool first = true;
  while (!closed_) {
    // A kept-alive connection may idle for ever; its header timer starts only once the
    // first four bytes of the next request are in.
    if (!first && !co_await wait_for_next_request()) break;
    first = false;
    served_request r(*this);
    start_header_timer();
    const head_result head = co_await read_head(r);
    reading_head_ = false;
    head_limit_.cancel();
    if (head == head_result::closed) break;
    if (head == head_result::refused) {
      co_await close_gracefully();
      co_return;
    }
    co_await serve(r);
    if (aborted_) co_return;
    if (closed_) break;
    if (r.close_after) {
      co_await close_gracefully();
      co_return;
    }
    drop_idle_buffer();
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
  close_timer_.expires_after(500ms);
  close_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->socket_.close(ec);
  });
  std::array<char, 4096> sink;
  for (;;) {
    auto [ec, n] = co_await socket_.async_read_some(net::buffer(sink), no_throw);
    if (ec) break;
  }
  close_timer_.cancel();
  socket_.close(ignored);
}

task<bool> connection::wait_for_next_request() {
  if (watch_carries_over_) {
    co_await watch_done_.wait();
    watch_carries_over_ = false;
    watching_ = false;
    if (caller_gone_) co_return false;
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
  head_limit_.arm(head_limits_);
}

void connection::head_timed_out() {
  if (!reading_head_) return;
  header_timed_out_ = true;
  error_code ignored;
  socket_.cancel(ignored);
}

// An idle connection keeps no buffer.
void connection::drop_idle_buffer() {
  if (buffered() != 0) return;
  std::vector<char>().swap(in_);
  in_begin_ = in_end_ = 0;
}

// `want` is how much the caller could take at once: a body read into a large piece reads that
// much straight into the buffer instead of a scratch-sized part.
task<bool> connection::read_more(std::size_t want) {
  if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
  if (want <= read_chunk) {
    // Wait until there is something to read, and hold only what came: a slow head costs the
    // bytes it sent, not a read buffer.
    auto [ec, n] = co_await socket_.async_read_some(net::buffer(first_bytes_), no_throw);
    if (ec || header_timed_out_) co_return false;
    keep_first_bytes(n);
    co_return true;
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
      net::buffer(in_.data() + in_end_, in_.size() - in_end_), no_throw);
  if (ec || header_timed_out_) co_return false;
  in_end_ += n;
  co_return true;
}

task<connection::head_result> connection::read_head(served_request& r) {
  std::size_t scanned = 0; // bytes of the buffered input already searched for the head's end
  for (;;) {
    const head_scan scan = scan_head(unread(), scanned);
    if (scan.kind == head_scan::result::bare_line_end) {
      co_await answer_refusal(head_refusal::bad_request);
      co_return head_result::refused;
    }
    if (scan.kind == head_scan::result::complete) {
      if (scan.size > limits_.max_head_bytes) {
        co_await answer_refusal(head_refusal::too_large);
        co_return head_result::refused;
      }
      if (!r.parse_head(scan.size)) {
        co_await answer_refusal(r.parser.refusal);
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

served_request::served_request(connection& c) : c_(c) {
  c_.current_ = this;
}

served_request::~served_request() {
  c_.current_ = nullptr;
}

bool served_request::parse_head(std::size_t head_size) {
  const head_refusal refusal = parse_request_head(parser, c_.in_.data() + c_.in_begin_, head_size,
                                                  c_.limits_.max_head_bytes, path_);
  if (refusal != head_refusal::none) {
    parser.refusal = refusal;
    return false;
  }
  c_.in_begin_ += head_size;

  const header_map& fields = parser.fields;
  if (parser.chunked()) {
    has_body_ = true;
  } else if (const auto length = parser.content_length(); length) {
    declared_length_ = *length;
    has_body_ = *length > 0;
  } else {
    declared_length_ = 0;
  }
  is_head_method_ = parser.method == "HEAD";
  request_wants_close_ = parser.version < 11 ? !any_field_lists(fields, "Connection", "keep-alive")
                                             : any_field_lists(fields, "Connection", "close");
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
  co_await net::async_write(socket_, net::buffer(out), no_throw);
  closed_ = true;
}

bool served_request::read_expectation() {
  const std::string_view expect = parser.fields.get("Expect");
  if (has_token(expect, "100-continue")) {
    if (http11() && has_body_) state_ = body_state::awaiting_continue;
    return true;
  }
  return expect.empty();
}

task<> connection::serve(served_request& r) {
  served_response w(*this, r);
  if (!r.read_expectation()) {
    w.header().set("Connection", "close");
    w.write_header(417);
    co_await w.finish();
    closed_ = true;
    co_return;
  }

  if (!r.has_body()) watch_for_close();
  if (r.parser.method == "OPTIONS" && r.parser.target == "*") {
    // Answered by the server itself; up to 4 KiB of a body are read and dropped.
    co_await r.drop_options_body();
    w.header().set("Content-Length", "0");
    w.write_header(200);
  } else {
    co_await handler_(r, w);
  }
  r.cancellation().clear();
  co_await w.finish();
  co_await stop_watching(r);
  if (!r.body_finished()) r.close_after = true;
}

void served_request::cancel_body_read() {
  if (!has_body_ || body_finished()) return;
  break_off();
  error_code ignored;
  c_.socket_.cancel(ignored);
}

void served_request::claim_body() {
  if (state_ == body_state::awaiting_continue)
    state_ = body_state::claimed_awaiting_continue;
  else if (state_ != body_state::claimed_awaiting_continue)
    mark_taken();
}

void served_request::continue_answered() {
  if (state_ == body_state::awaiting_continue)
    state_ = body_state::continue_answered;
  else if (state_ == body_state::claimed_awaiting_continue)
    state_ = body_state::taken;
}

task<body_read> served_request::read_body(std::span<char> into) {
  const bool continue_owed = owes_continue();
  mark_taken();
  if (!has_body_ || body_finished()) co_return body_read{body_read::result::end, 0};
  if (state_ == body_state::broken_off) co_return body_read{body_read::result::failed, 0};
  if (continue_owed && !co_await send_continue()) co_return body_read{body_read::result::failed, 0};
  parser.sink = into;
  parser.delivered = 0;
  for (;;) {
    if (!parse_buffered_body()) co_return body_read{body_read::result::failed, 0};
    if (parser.is_done()) c_.watch_for_close();
    if (parser.delivered > 0) co_return body_read{body_read::result::data, parser.delivered};
    if (parser.is_done()) co_return body_read{body_read::result::end, 0};
    if (state_ == body_state::broken_off) co_return body_read{body_read::result::failed, 0};
    const bool got = co_await c_.read_more(into.size());
    if (!got || state_ == body_state::broken_off) co_return body_read{body_read::result::failed, 0};
  }
}

task<bool> served_request::send_continue() {
  static constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
  auto [ec, n] = co_await net::async_write(c_.socket_, net::buffer(continue_line), no_throw);
  co_return !ec;
}

// Hands the parser what input has arrived; false when the body's framing is broken or grows
// beyond what a chunk's framing may take.
bool served_request::parse_buffered_body() {
  if (c_.buffered() == 0) return true;
  error_code ec;
  const std::size_t used = parser.put(net::buffer(c_.in_.data() + c_.in_begin_, c_.buffered()), ec);
  c_.in_begin_ += used;
  body_wire_bytes_ += used;
  if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
  if (!ec && !chunk_framing_too_long()) return true;
  break_off();
  return false;
}

// What the parser could not take yet is an incomplete chunk-size line, or the last chunk with
// its trailer section still arriving (a chunk's data is always taken as it comes).
bool served_request::chunk_framing_too_long() const {
  if (parser.is_done() || parser.delivered > 0 || !parser.chunked()) return false;
  std::string_view waiting = c_.unread();
  if (waiting.starts_with("\r\n")) waiting.remove_prefix(2); // the end of the chunk before
  const bool line_complete =
      waiting.substr(0, max_chunk_line + 2).find("\r\n") != std::string_view::npos;
  return waiting.size() > (line_complete ? c_.limits_.max_head_bytes : max_chunk_line);
}

std::optional<std::string> served_request::take_arrived_body(std::size_t limit) {
  if (!has_body_ || state_ != body_state::unread || !declared_length_ || *declared_length_ == 0 ||
      *declared_length_ > limit || c_.buffered() < *declared_length_)
    return std::nullopt;
  std::string body(*declared_length_, '\0');
  parser.sink = body;
  parser.delivered = 0;
  error_code ec;
  const std::size_t used = parser.put(net::buffer(c_.in_.data() + c_.in_begin_, c_.buffered()), ec);
  c_.in_begin_ += used;
  // A sized body has no framing of its own to fail on: all of it is there, so all of it is
  // taken. Should the parser ever disagree, the body counts as broken off.
  if (ec || !parser.is_done() || parser.delivered != body.size()) {
    break_off();
    return std::nullopt;
  }
  state_ = body_state::taken;
  c_.watch_for_close();
  return body;
}

// Once the body is read, a wait on the idle socket tells when the caller goes away; bytes that
// arrive instead are the start of a pipelined request and are kept.
void connection::watch_for_close() {
  if (watching_ || closed_) return;
  watching_ = true;
  // Nothing more is read until the next request: a long answer holds no read buffer.
  drop_idle_buffer();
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
  append_input(scratch_.data(), n);
  return n;
}

void connection::append_input(const char* bytes, std::size_t n) {
  compact_input();
  if (in_.size() - in_end_ < n) in_.resize(in_end_ + n);
  std::memcpy(in_.data() + in_end_, bytes, n);
  in_end_ += n;
}

// Bytes that filled the first read are followed by whatever else the socket holds.
void connection::keep_first_bytes(std::size_t n) {
  append_input(first_bytes_.data(), n);
  if (n == first_bytes_.size()) receive_into_buffer();
}

// What arrives is the start of the next request; an end or a failure is the caller gone.
void connection::await_close_or_byte() {
  socket_.async_read_some(net::buffer(first_bytes_),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            // The connection's coroutine goes on at once, at the end of this
                            // handler.
                            if (ec == net::error::operation_aborted) {
                              self->watch_done_.notify_here();
                              return;
                            }
                            if (ec) {
                              self->caller_gone_ = true;
                              if (self->current_ != nullptr) self->current_->cancellation().fire();
                            } else {
                              self->keep_first_bytes(n);
                            }
                            self->watch_done_.notify_here();
                          });
}

task<> connection::stop_watching(const served_request& r) {
  if (!watching_) co_return;
  // A watch still waiting once the exchange is complete, with nothing of a next request read
  // yet, goes on as the wait for that request, which then costs no new registration.
  if (!watch_done_.is_set() && !r.close_after && r.body_finished() && buffered() == 0) {
    watch_carries_over_ = true;
    co_return;
  }
  error_code ignored;
  socket_.cancel(ignored);
  co_await watch_done_.wait();
  watching_ = false;
  if (caller_gone_) closed_ = true;
}

void connection::close_now() {
  aborted_ = true;
  closed_ = true;
  error_code ignored;
  socket_.close(ignored);
}

task<bool> served_response::write_interim(unsigned status) {
  if (head_sent_ || status < 100 || status > 199 || status == 101) co_return false;
  if (status == 100) r_.continue_answered(); // never a second 100 of our own
  std::string head;
  append_status_line(head, status, r_.http11());
  for (const auto& f : out_header_.fields()) {
    if (iequals(f.name, "Content-Length") || iequals(f.name, "Transfer-Encoding")) continue;
    append_wire_field(head, f.name, f.value);
  }
  head += "\r\n";
  co_return co_await send(std::move(head));
}

void served_response::decide_framing(bool handler_done) {
  if (status_ == 0) status_ = 200;
  framing_ = platform::decide_framing(
      out_header_, {status_, r_.is_head_method(), r_.http11(), handler_done, pending_.size()});
  out_header_.erase("Transfer-Encoding");
  if (framing_.content_length)
    out_header_.set("Content-Length", *framing_.content_length);
  else
    out_header_.erase("Content-Length");
  if (framing_.drop_content_type) out_header_.erase("Content-Type");
  if (framing_.close) r_.close_after = true;
}

std::string served_response::build_head(bool handler_done) {
  decide_framing(handler_done);
  if (r_.wants_close() || any_field_lists(out_header_, "Connection", "close"))
    r_.close_after = true;
  // Handler headers in name order: callers see the same head whatever order they were set in.
  // The place of each field breaks ties, so that equal names keep their order without the
  // buffer a stable sort takes.
  std::vector<std::pair<header_map::field, std::size_t>> sorted;
  sorted.reserve(out_header_.fields().size());
  for (const header_map::field f : out_header_.fields()) {
    if (iequals(f.name, "Connection") || iequals(f.name, "Content-Length")) continue;
    if (f.name.starts_with("Trailer:")) continue;
    sorted.emplace_back(f, sorted.size());
  }
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.first.name != b.first.name ? a.first.name < b.first.name : a.second < b.second;
  });
  std::string head;
  head.reserve(256);
  append_status_line(head, status_, r_.http11());
  for (const auto& [f, place] : sorted)
    append_wire_field(head, f.name, f.value);
  if (!out_header_.contains("Date")) head.append("Date: ").append(http_date()).append("\r\n");
  if (const std::string_view length = out_header_.get("Content-Length"); !length.empty())
    head.append("Content-Length: ").append(length).append("\r\n");
  // HTTP/1.0 closes unless kept alive, HTTP/1.1 stays open unless closed.
  if (r_.http11() && r_.close_after)
    head += "Connection: close\r\n";
  else if (!r_.http11() && !r_.close_after)
    head += "Connection: keep-alive\r\n";
  if (framing_.chunked) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  return head;
}

task<bool> served_response::send(std::string bytes) {
  if (write_failed_ || c_.aborted_) co_return false;
  co_return co_await send_buffers(net::buffer(bytes));
}

// The head goes out once, with what the handler wrote before it in the same write, and with the
// body's end too when the handler is already done.
task<bool> served_response::send_head(bool handler_done) {
  co_await r_.discard_unread_body();
  std::string head = build_head(handler_done);
  head_sent_ = true;
  const std::string buffered = std::exchange(pending_, {});
  co_return co_await send_framed(std::move(head), buffered, handler_done);
}

// One write: what is left of the head, a piece of the body in the answer's framing, and the
// body's end when `last`. A piece is sent from where the handler holds it, however large.
task<bool> served_response::send_framed(std::string head, std::string_view piece, bool last) {
  if (write_failed_ || c_.aborted_) co_return false;
  if (!body_goes_out()) piece = {};
  if (beyond_declared_length(piece.size())) co_return false;
  out_written_ += piece.size();
  const bool as_chunk = framing_.chunked && !piece.empty();
  const std::string size_line = as_chunk ? chunk_size_line(piece.size()) : std::string();
  const std::string_view chunk_end = as_chunk ? "\r\n" : "";
  const std::string end = last ? body_end() : std::string();
  if (head.empty() && piece.empty() && end.empty()) co_return true;
  const std::array<net::const_buffer, 5> buffers{
      net::buffer(head), net::buffer(size_line), net::buffer(piece.data(), piece.size()),
      net::buffer(chunk_end.data(), chunk_end.size()), net::buffer(end)};
  co_return co_await send_buffers(buffers);
}

// A chunked body ends with the last chunk and the trailers. A body short of the length its head
// declared cannot end on the wire: the caller would wait for bytes that never come, so the
// connection closes after it instead.
std::string served_response::body_end() {
  if (framing_.chunked) {
    std::string end = "0\r\n";
    append_trailers(end);
    end += "\r\n";
    return end;
  }
  if (framing_.bound && out_written_ != *framing_.bound && body_goes_out()) r_.close_after = true;
  return {};
}

template <class Buffers> task<bool> served_response::send_buffers(const Buffers& buffers) {
  const auto [ec, n] = co_await write_all(c_.socket_, buffers);
  if (ec) {
    write_failed_ = true;
    r_.close_after = true;
    co_return false;
  }
  co_return true;
}

task<bool> served_response::write(std::string_view body) {
  if (write_failed_ || c_.aborted_) co_return false;
  if (status_ == 0) status_ = 200;
  if (!head_sent_ && pending_.size() + body.size() <= buffer_before_chunking) {
    pending_.append(body);
    co_return true;
  }
  if (!head_sent_) {
    const bool flushed = co_await flush();
    if (!flushed) co_return false;
  }
  co_return co_await send_framed({}, body, false);
}

task<bool> served_response::flush() {
  if (write_failed_ || c_.aborted_) co_return false;
  if (head_sent_) co_return true;
  co_return co_await send_head(false);
}

task<> served_request::drop_options_body() {
  constexpr std::size_t options_body_limit = 4 << 10;
  std::vector<char> sink(options_body_limit + 1);
  std::size_t dropped = 0;
  while (has_body_ && !body_finished() && dropped <= options_body_limit &&
         body_wire_bytes_ <= options_body_limit) {
    const body_read got = co_await read_body(std::span<char>(sink).subspan(dropped));
    if (got.status != body_read::result::data) break;
    dropped += got.size;
  }
  if (!body_finished()) close_after = true;
}

task<> served_request::discard_unread_body() {
  if (!has_body_ || body_finished()) co_return;
  if (state_ == body_state::awaiting_continue) {
    close_after = true; // the caller may or may not send the body now: the stream is unknown
    co_return;
  }
  // A body the handler has, or one already lost, is not the server's to read.
  if (state_ != body_state::unread && state_ != body_state::continue_answered) co_return;
  if (declared_length_ && *declared_length_ >= max_post_handler_read) {
    close_after = true;
    co_return;
  }
  // Counted on the wire, so that chunk framing without data cannot make the drain endless.
  std::vector<char> sink(read_chunk);
  while (!body_finished() && body_wire_bytes_ <= max_post_handler_read) {
    const body_read got = co_await read_body(sink);
    if (got.status != body_read::result::data) break;
  }
  if (!body_finished()) close_after = true;
}

task<> served_response::finish() {
  if (c_.aborted_ || write_failed_) co_return;
  if (head_sent_)
    co_await send_framed({}, {}, true);
  else
    co_await send_head(true);
}

// The declared trailers in the order they were declared, each with every value set for it, then
// the undeclared ones. Both sets may be as large as a head: the fields are gathered by name in
// one pass, and a name declared twice goes out once.
void served_response::append_trailers(std::string& tail) const {
  const name_index declared(framing_.trailers);
  std::vector<std::vector<std::string_view>> values(framing_.trailers.size());
  for (const auto& f : out_header_.fields())
    if (const std::size_t place = declared.find(f.name); place != name_index::npos)
      values[place].push_back(f.value);
  for (std::size_t place = 0; place < framing_.trailers.size(); ++place)
    for (const std::string_view value : values[place])
      append_wire_field(tail, framing_.trailers[place], value);
  for (const auto& f : out_header_.fields())
    if (f.name.starts_with("Trailer:"))
      append_wire_field(tail, canonical_header_name(f.name.substr(8)), f.value);
}

// Whatever a handler asks, no more body goes out than the head declared: the surplus would be
// read as the start of the next answer on this connection.
bool served_response::beyond_declared_length(std::size_t more) {
  if (!framing_.bound || out_written_ + more <= *framing_.bound) return false;
  abort();
  return true;
}

void served_response::abort() {
  c_.close_now();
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
        head_limits(io_context.get_executor(), limits.read_header_timeout),
        retry_timer(io_context) {}

  net::io_context& io;
  tcp::acceptor acceptor;
  handler serve;
  log_writer& log;
  server_limits limits;
  // Every connection's wait for a request head is as long: they share one timer.
  deadline_list head_limits;
  net::steady_timer retry_timer;
  std::vector<char> scratch = std::vector<char>(read_chunk);

  task<> accept_loop();
};

namespace {

std::string go_style_error(std::string_view op, const error_code& ec) {
  return std::string(op) + ": " + lowercase_first(ec.message());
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
  // What follows a request's first bytes is read synchronously; it must never block.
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
    auto [ec, socket] = co_await acceptor.async_accept(no_throw);
    if (ec) {
      if (!is_temporary_accept_error(ec)) {
        log.line("http: Accept error: " + go_style_error("accept4", ec));
        co_return;
      }
      delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
      const std::string pause = delay >= 1s ? "1s" : std::to_string(delay.count()) + "ms";
      log.line("http: Accept error: " + go_style_error("accept4", ec) + "; retrying in " + pause);
      retry_timer.expires_after(delay);
      co_await retry_timer.async_wait(no_throw);
      continue;
    }
    delay = 0ms;
    tune_accepted(socket);
    auto conn = std::make_shared<connection>(std::move(socket), serve, limits, head_limits,
                                             std::span<char>(scratch));
    net::co_spawn(io, serve_connection(std::move(conn)), net::detached);
  }
}

} // namespace proxy::platform
