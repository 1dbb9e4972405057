// The HTTP/2 client connection. nghttp2 keeps the protocol's state; this file feeds it what the
// socket read, writes what it produced, and keeps each exchange's view of its stream.
//
// Bytes nghttp2 hands over for sending are valid only until its next call, so they are copied
// into one write buffer, and one write is in flight at a time. Nothing goes out unless the
// session is flushed: after every read, every submit and every window opened.
#include "proxy/platform/client/http2_connection.hpp"

#include "proxy/platform/client/response_head.hpp"
#include "proxy/platform/runtime/block_cache.hpp"
#include "proxy/platform/runtime/event.hpp"
#include "proxy/platform/runtime/no_throw.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <deque>
#include <unordered_map>

namespace proxy::platform {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using failure_kind = outbound_failure::kind;
constexpr std::size_t read_size = 16u << 10;
// What HPACK counts for each field beyond its name and value.
constexpr std::size_t field_overhead = 32;
// The smallest frame a peer may use, and the one nghttp2 itself always uses for header blocks.
constexpr std::size_t min_frame_size = 16u << 10;
// HEADERS are not flow-controlled: 1xx heads a consumer has not taken yet are held up to this
// count (and the head limit in bytes), never more, however many come in all.
constexpr std::size_t max_interims_waiting = 16;

// A head within the limit never takes more bytes on the wire than it counts (each field's
// HPACK prefix is smaller than the 32 counted for it, and a sensible encoder uses Huffman only
// where it is shorter): twice that, in frames of the smallest size, leaves room for an encoder
// that does expand.
std::size_t max_continuations(std::size_t max_head) {
  return 2 * max_head / min_frame_size + 1;
}

outbound_failure lost(std::string text) {
  return {failure_kind::transfer, std::move(text)};
}

// Fields that belong to one HTTP/1 connection and mean nothing, or are refused, on a stream.
bool connection_specific(std::string_view lower_name, std::string_view value) {
  if (lower_name == "te") return !iequals(value, "trailers");
  return lower_name == "connection" || lower_name == "proxy-connection" ||
         lower_name == "keep-alive" || lower_name == "transfer-encoding" ||
         lower_name == "upgrade" || lower_name == "host";
}

bool method_carries_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

/// A request's head as nghttp2 takes it (and copies): names lower-cased into one block sized
/// for them, values viewed where they stand in the request.
class request_head_fields {
public:
  explicit request_head_fields(const outbound_request& r) {
    std::size_t names = 0;
    for (const auto& f : r.fields.fields())
      names += f.name.size();
    lowered_.reserve(names);
    nva_.reserve(r.fields.fields().size() + 5);
    push(":method", r.method);
    push(":scheme", r.https ? "https" : "http");
    push(":authority", r.host);
    push(":path", r.path);
    for (const auto& f : r.fields.fields())
      add(f.name, f.value);
    if (r.body == body_framing::sized && (r.body_size > 0 || method_carries_body(r.method))) {
      length_ = std::to_string(r.body_size);
      push("content-length", length_);
    } else if (r.body == body_framing::none && method_carries_body(r.method)) {
      push("content-length", "0");
    }
  }
  request_head_fields(const request_head_fields&) = delete;
  request_head_fields& operator=(const request_head_fields&) = delete;

  [[nodiscard]] const std::vector<nghttp2_nv>& fields() const { return nva_; }

private:
  void add(std::string_view name, std::string_view value) {
    // The block was sized for every name: it never moves, and the views stay good.
    const std::size_t at = lowered_.size();
    append_ascii_lower(lowered_, name);
    const std::string_view lower(lowered_.data() + at, name.size());
    if (connection_specific(lower, value)) {
      lowered_.resize(at);
      return;
    }
    if (lower == "cookie") return add_cookie(value);
    push(lower, value);
  }

  // The cookie goes as one field per pair, split at each ';' with the spaces after it dropped;
  // empty pieces, and so an empty cookie, are left out.
  void add_cookie(std::string_view v) {
    for (;;) {
      const std::size_t at = v.find(';');
      if (at == std::string_view::npos) break;
      if (at > 0) push("cookie", v.substr(0, at));
      v.remove_prefix(at + 1);
      while (!v.empty() && v.front() == ' ')
        v.remove_prefix(1);
    }
    if (!v.empty()) push("cookie", v);
  }

  void push(std::string_view name, std::string_view value) {
    nva_.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE});
  }

  std::string lowered_;
  std::string length_;
  std::vector<nghttp2_nv> nva_;
};

} // namespace

// One request's stream, as its reader and the session both see it.
struct h2_stream {
  explicit h2_stream(const net::any_io_executor& ex) : upload_taken(ex), sent(ex), wake(ex) {}

  std::int32_t id = 0;
  // A body at hand in full, sent with the head.
  std::optional<std::string> whole_body;

  // Upload: bytes handed to write() that nghttp2 has not taken yet.
  std::string_view upload;
  event upload_taken;
  bool upload_done = false;
  bool upload_deferred = false;
  event sent; // the request is wholly out, or the stream failed first

  // Answer, as it arrived and not yet read.
  struct head {
    unsigned status = 0;
    header_map fields;
    std::size_t size = 0; // as HPACK counts it
  };
  std::deque<head> heads;
  head receiving;
  std::size_t interims_waiting = 0;
  std::size_t interim_bytes_waiting = 0;
  bool final_head = false;
  bool final_head_read = false;
  std::string body;
  header_map trailers;
  bool remote_done = false;

  std::string piece;
  std::size_t raw_taken = 0; // body bytes of the last piece, not yet given back to the window

  event wake;
  bool failed = false;
  bool finished = false;
  bool wake_due = false; // woken by the input being read, resumed once it is used
  outbound_failure failure;
};

struct http2_connection::session : std::enable_shared_from_this<session> {
  session(tls_stream s, http2_options o) : stream(std::move(s)), options(o) {}
  ~session() {
    if (ng) nghttp2_session_del(ng);
  }

  bool start();
  task<> read_loop();
  void flush();
  task<> write_loop();
  void die(const outbound_failure& why);
  void fail_stream(h2_stream& s, outbound_failure why, std::uint32_t reset_code);
  void reset_stream(h2_stream& s, std::uint32_t code);
  void submit(const std::shared_ptr<h2_stream>& s, const outbound_request& request);
  void give_back(h2_stream& s);
  void wake_up(const std::shared_ptr<h2_stream>& s);
  void wake_woken();
  bool hold_head(h2_stream& s);
  [[nodiscard]] std::string interims_overflow() const;
  std::shared_ptr<h2_stream> find(std::int32_t id) {
    const auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t,
                       const std::uint8_t*, std::size_t, std::uint8_t, void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*,
                           std::size_t, void*);
  static int on_stream_close(nghttp2_session*, std::int32_t, std::uint32_t, void*);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
  static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t,
                             std::uint32_t*, nghttp2_data_source*, void*);

  tls_stream stream;
  http2_options options;
  // Every block the session allocates, kept for its next frame, header or stream; it outlives
  // the session, which is deleted first.
  block_cache blocks;
  nghttp2_session* ng = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<h2_stream>> streams;
  // Streams woken by the input being read, until it is used.
  std::vector<std::shared_ptr<h2_stream>> woken;
  std::string outgoing;
  bool writing = false;
  bool in_recv = false;
  bool dead = false;
  bool goaway = false;
  // Why the session ended the connection itself, for the streams it takes down.
  std::optional<outbound_failure> closing_reason;
};

bool http2_connection::session::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Windows open as consumers take data, not as it arrives: that is the back pressure.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_max_send_header_block_length(option, options.max_head + (64u << 10));
  // The head limit is ours, counted in on_header; the number of frames a head may come in must
  // not cut a head within it short.
  nghttp2_option_set_max_continuations(option, max_continuations(options.max_head));
  // Until the peer's SETTINGS say otherwise, it is assumed to allow what most servers do.
  nghttp2_option_set_peer_max_concurrent_streams(option, 100);
  nghttp2_mem memory{
      &blocks,
      [](std::size_t size, void* cache) {
        return static_cast<block_cache*>(cache)->allocate(size);
      },
      [](void* block, void* cache) { static_cast<block_cache*>(cache)->free(block); },
      [](std::size_t count, std::size_t size, void* cache) {
        return static_cast<block_cache*>(cache)->allocate_zeroed(count, size);
      },
      [](void* block, std::size_t size, void* cache) {
        return static_cast<block_cache*>(cache)->reallocate(block, size);
      }};
  const int rv = nghttp2_session_client_new3(&ng, callbacks, this, option, &memory);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return false;
  const std::array<nghttp2_settings_entry, 3> settings = {{
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options.stream_window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<std::uint32_t>(options.max_head + field_overhead * 1024)},
  }};
  nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  nghttp2_session_set_local_window_size(ng, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<std::int32_t>(options.connection_window));
  flush();
  net::co_spawn(stream.get_executor(), read_loop(), net::detached);
  return true;
}

task<> http2_connection::session::read_loop() {
  const auto self = shared_from_this();
  std::array<std::uint8_t, read_size> buffer;
  while (!dead) {
    const auto [ec, n] = co_await stream.async_read_some(net::buffer(buffer), no_throw);
    if (dead) break;
    if (ec) {
      die(lost(ec == net::error::eof ? "unexpected EOF" : ec.message()));
      break;
    }
    in_recv = true;
    const ssize_t used = nghttp2_session_mem_recv(ng, buffer.data(), n);
    in_recv = false;
    if (used < 0) {
      die(lost(std::string("http2: ") + nghttp2_strerror(static_cast<int>(used))));
      break;
    }
    flush();
    wake_woken();
  }
}

// Inside nghttp2's callbacks a stream's reader may not run; it is woken once the input is used.
void http2_connection::session::wake_up(const std::shared_ptr<h2_stream>& s) {
  if (!in_recv) return s->wake.notify();
  if (s->wake_due) return;
  s->wake_due = true;
  woken.push_back(s);
}

// Between two reads the session is whole: the streams this input woke go on here, in the same
// pass of the loop.
void http2_connection::session::wake_woken() {
  std::vector<std::shared_ptr<h2_stream>> now;
  now.swap(woken);
  for (const auto& s : now) {
    s->wake_due = false;
    s->wake.notify_here();
  }
  now.clear();
  if (woken.empty()) woken.swap(now);
}

void http2_connection::session::flush() {
  // Inside nghttp2's callbacks the session may not be asked for output; the read loop flushes
  // once the input is used.
  if (dead || writing || in_recv) return;
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(ng, &data);
    if (n < 0) return die(lost(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n))));
    if (n == 0) break;
    outgoing.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  if (outgoing.empty()) {
    if (!nghttp2_session_want_read(ng) && !nghttp2_session_want_write(ng))
      die(closing_reason.value_or(lost("http2: connection closed")));
    return;
  }
  writing = true;
  net::co_spawn(stream.get_executor(), write_loop(), net::detached);
}

task<> http2_connection::session::write_loop() {
  const auto self = shared_from_this();
  std::string sending;
  while (!outgoing.empty() && !dead) {
    sending.swap(outgoing);
    const auto [ec, n] = co_await net::async_write(stream, net::buffer(sending), no_throw);
    sending.clear();
    if (ec) {
      writing = false;
      co_return die(lost(ec.message()));
    }
  }
  writing = false;
  flush();
}

// The connection is gone: every stream on it fails with the reason.
void http2_connection::session::die(const outbound_failure& why) {
  if (dead) return;
  dead = true;
  error_code ignored;
  stream.lowest_layer().close(ignored);
  auto open = std::move(streams);
  streams.clear();
  for (auto& [id, s] : open)
    fail_stream(*s, why, 0);
}

// Ends a stream for its exchange; a code other than 0 is sent to the peer as RST_STREAM.
void http2_connection::session::fail_stream(h2_stream& s, outbound_failure why,
                                            std::uint32_t reset_code) {
  // A stream whose answer was read to its end may still have writes waiting: they end too.
  if (s.failed) return;
  s.failed = true;
  s.failure = std::move(why);
  // Nothing it held will be read: it goes now, not with the exchange.
  s.heads.clear();
  s.interims_waiting = 0;
  s.interim_bytes_waiting = 0;
  s.receiving = {};
  s.upload_taken.notify();
  s.sent.notify();
  s.wake.notify();
  reset_stream(s, reset_code);
}

// Lets go of a stream that is still open, telling the peer with `code` unless it is 0.
void http2_connection::session::reset_stream(h2_stream& s, std::uint32_t code) {
  if (dead || !streams.count(s.id)) return;
  if (code) nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, s.id, code);
  // Whatever it received and nobody will read still counts against the connection's window.
  nghttp2_session_consume_connection(ng, s.body.size());
  s.body.clear();
  streams.erase(s.id);
  flush();
}

void http2_connection::session::submit(const std::shared_ptr<h2_stream>& s,
                                       const outbound_request& request) {
  if (dead) return fail_stream(*s, lost("http2: client connection lost"), 0);
  const request_head_fields head(request);
  const std::vector<nghttp2_nv>& nva = head.fields();
  nghttp2_data_provider provider{};
  provider.read_callback = read_upload;
  if (request.whole_body) {
    s->whole_body = request.whole_body;
    s->upload = *s->whole_body;
    s->upload_done = true;
  }
  const bool has_body = request.body != body_framing::none;
  const std::int32_t id = nghttp2_submit_request(ng, nullptr, nva.data(), nva.size(),
                                                 has_body ? &provider : nullptr, s.get());
  if (id < 0) return fail_stream(*s, lost(std::string("http2: ") + nghttp2_strerror(id)), 0);
  s->id = id;
  streams.emplace(id, s);
  if (!has_body) {
    s->upload_done = true;
    s->sent.notify();
  }
  flush();
}

// The consumer took the last piece: the peer may send that much more.
void http2_connection::session::give_back(h2_stream& s) {
  if (s.raw_taken == 0 || dead) return;
  nghttp2_session_consume(ng, s.id, s.raw_taken);
  s.raw_taken = 0;
  flush();
}

int http2_connection::session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame,
                                                void* user) {
  auto* self = static_cast<session*>(user);
  if (const auto s = self->find(frame->hd.stream_id)) s->receiving = {};
  return 0;
}

int http2_connection::session::on_header(nghttp2_session*, const nghttp2_frame* frame,
                                         const std::uint8_t* name, std::size_t name_size,
                                         const std::uint8_t* value, std::size_t value_size,
                                         std::uint8_t, void* user) {
  auto* self = static_cast<session*>(user);
  const auto s = self->find(frame->hd.stream_id);
  if (!s) return 0;
  s->receiving.size += name_size + value_size + field_overhead;
  if (s->receiving.size > self->options.max_head) {
    // nghttp2 resets the stream for the callback's failure.
    self->fail_stream(
        *s, {failure_kind::protocol, "http2: response header list larger than the limit"}, 0);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  const std::string_view n(reinterpret_cast<const char*>(name), name_size);
  const std::string_view v(reinterpret_cast<const char*>(value), value_size);
  if (n == ":status") {
    unsigned code = 0;
    for (const char c : v)
      code = code * 10 + static_cast<unsigned>(c - '0');
    s->receiving.status = code;
  } else if (!n.empty() && n.front() != ':') {
    s->receiving.fields.add(n, v);
  }
  return 0;
}

int http2_connection::session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame,
                                             void* user) {
  auto* self = static_cast<session*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    self->goaway = true;
    return 0;
  }
  const auto s = self->find(frame->hd.stream_id);
  if (!s) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS) {
    // A head that ends its stream is followed by no trailers, whatever its Trailer field says.
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->receiving.fields.erase("Trailer");
    if (s->final_head) {
      s->trailers = std::move(s->receiving.fields);
    } else if (!self->hold_head(*s)) {
      return 0;
    }
    s->receiving = {};
    self->wake_up(s);
  }
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    s->remote_done = true;
    self->wake_up(s);
  }
  return 0;
}

// Keeps the head just received for the consumer, unless that is more interim heads than a
// stream may hold: then the stream fails.
bool http2_connection::session::hold_head(h2_stream& s) {
  h2_stream::head& head = s.receiving;
  if (is_interim_status(head.status)) {
    if (s.interims_waiting == max_interims_waiting ||
        s.interim_bytes_waiting + head.size > options.max_head) {
      fail_stream(s, {failure_kind::protocol, interims_overflow()}, NGHTTP2_ENHANCE_YOUR_CALM);
      return false;
    }
    ++s.interims_waiting;
    s.interim_bytes_waiting += head.size;
  } else {
    s.final_head = true;
  }
  s.heads.push_back(std::move(head));
  return true;
}

std::string http2_connection::session::interims_overflow() const {
  return "http2: interim responses came faster than they were taken: more than " +
         std::to_string(max_interims_waiting) + ", or " + std::to_string(options.max_head) +
         " bytes of them, waiting";
}

int http2_connection::session::on_data_chunk(nghttp2_session* ng, std::uint8_t, std::int32_t id,
                                             const std::uint8_t* data, std::size_t size,
                                             void* user) {
  auto* self = static_cast<session*>(user);
  const auto s = self->find(id);
  if (!s || s->failed) {
    nghttp2_session_consume_connection(ng, size);
    return 0;
  }
  s->body.append(reinterpret_cast<const char*>(data), size);
  self->wake_up(s);
  return 0;
}

int http2_connection::session::on_stream_close(nghttp2_session*, std::int32_t id,
                                               std::uint32_t code, void* user) {
  auto* self = static_cast<session*>(user);
  const auto s = self->find(id);
  if (!s) return 0;
  if (!s->remote_done || code != NGHTTP2_NO_ERROR) {
    self->fail_stream(
        *s,
        code == NGHTTP2_REFUSED_STREAM
            ? outbound_failure{failure_kind::refused_stream, "http2: stream refused by the server"}
            : lost(std::string("http2: stream reset by the server: ") +
                   nghttp2_http2_strerror(code)),
        0);
  }
  self->streams.erase(id);
  return 0;
}

// nghttp2 ends the connection itself on some failures of the peer: a GOAWAY of ours with an
// error says why, and that reason is every stream's.
int http2_connection::session::on_frame_send(nghttp2_session*, const nghttp2_frame* frame,
                                             void* user) {
  if (frame->hd.type != NGHTTP2_GOAWAY || frame->goaway.error_code == NGHTTP2_NO_ERROR) return 0;
  auto* self = static_cast<session*>(user);
  // The HPACK decoder refuses a field over 64 KiB (NGHTTP2_HD_MAX_NV) and cannot go on past it.
  self->closing_reason = outbound_failure{
      failure_kind::protocol,
      frame->goaway.error_code == NGHTTP2_COMPRESSION_ERROR
          ? "http2: a response header field over 64 KiB, or one HPACK could not decode "
            "(COMPRESSION_ERROR): the connection is closed"
          : std::string("http2: the connection is closed for the server's error: ") +
                nghttp2_http2_strerror(frame->goaway.error_code)};
  return 0;
}

ssize_t http2_connection::session::read_upload(nghttp2_session*, std::int32_t id,
                                               std::uint8_t* buffer, std::size_t length,
                                               std::uint32_t* flags, nghttp2_data_source*,
                                               void* user) {
  auto* self = static_cast<session*>(user);
  const auto s = self->find(id);
  if (!s || s->failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t n = std::min(length, s->upload.size());
  std::copy_n(s->upload.data(), n, buffer);
  s->upload.remove_prefix(n);
  if (!s->upload.empty()) return static_cast<ssize_t>(n);
  s->upload_taken.notify();
  if (!s->upload_done) {
    if (n > 0) return static_cast<ssize_t>(n);
    s->upload_deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  *flags |= NGHTTP2_DATA_FLAG_EOF;
  s->sent.notify();
  return static_cast<ssize_t>(n);
}

namespace {

class http2_stream final : public codec_stream {
public:
  using session = http2_connection::session;

  http2_stream(std::shared_ptr<session> conn, const outbound_request& request)
      : conn_(std::move(conn)), s_(std::make_shared<h2_stream>(conn_->stream.get_executor())) {
    conn_->submit(s_, request);
  }
  // An answer read to its end may leave the request still going out: that stream is reset too.
  ~http2_stream() override { reset(); }

  task<std::optional<outbound_failure>> write(std::string_view bytes) override {
    h2_stream& s = *s_;
    if (!s.failed && !bytes.empty()) {
      s.upload = bytes;
      s.upload_taken.reset();
      resume_upload();
      co_await s.upload_taken.wait();
    }
    co_return outcome();
  }

  task<std::optional<outbound_failure>> finish() override {
    h2_stream& s = *s_;
    if (!s.failed && !s.upload_done) {
      s.upload_done = true;
      resume_upload();
    }
    co_await s.sent.wait();
    co_return outcome();
  }

  [[nodiscard]] bool head_sent() const override { return !s_->failed; }
  [[nodiscard]] bool reused() const override { return false; }

  task<frame> read() override {
    h2_stream& s = *s_;
    s.piece.clear();
    conn_->give_back(s);
    for (;;) {
      s.wake.reset();
      if (s.failed) co_return s.failure;
      if (!s.heads.empty()) co_return take_head();
      if (s.final_head_read) {
        if (!s.body.empty()) co_return take_piece();
        if (s.remote_done) {
          s.finished = true;
          co_return end_frame{std::move(s.trailers)};
        }
      }
      co_await s.wake.wait();
    }
  }

  [[nodiscard]] bool buffered() const override { return s_->final_head_read && !s_->body.empty(); }

  void reset() override {
    conn_->fail_stream(*s_, {failure_kind::cancelled, "the stream was reset"}, NGHTTP2_CANCEL);
    conn_->reset_stream(*s_, NGHTTP2_CANCEL);
  }
  // The rest of the body is not wanted: the stream ends here, the connection carries on.
  void release() override { reset(); }

private:
  [[nodiscard]] std::optional<outbound_failure> outcome() const {
    if (s_->failed) return s_->failure;
    return std::nullopt;
  }

  void resume_upload() {
    h2_stream& s = *s_;
    if (s.upload_deferred && !conn_->dead) {
      s.upload_deferred = false;
      nghttp2_session_resume_data(conn_->ng, s.id);
    }
    conn_->flush();
  }

  frame take_head() {
    h2_stream& s = *s_;
    h2_stream::head head = std::move(s.heads.front());
    s.heads.pop_front();
    if (is_interim_status(head.status)) {
      --s.interims_waiting;
      s.interim_bytes_waiting -= head.size;
    } else {
      s.final_head_read = true;
    }
    return head_frame{head.status, std::move(head.fields)};
  }

  // The next piece of what came, at most 32 KiB, given back to the window when the next read
  // shows it was taken.
  frame take_piece() {
    h2_stream& s = *s_;
    const std::size_t n = std::min(s.body.size(), max_body_piece);
    if (n == s.body.size()) {
      s.piece.swap(s.body);
      s.body.clear();
    } else {
      s.piece.assign(s.body, 0, n);
      s.body.erase(0, n);
    }
    s.raw_taken += n;
    return data_frame{s.piece};
  }

  std::shared_ptr<session> conn_;
  std::shared_ptr<h2_stream> s_;
};

} // namespace

http2_connection::http2_connection(tls_stream stream, http2_options options)
    : session_(std::make_shared<session>(std::move(stream), options)) {
  if (!session_->start()) session_->die(lost("http2: cannot start a session"));
}

http2_connection::~http2_connection() {
  session_->die(lost("http2: client connection closed"));
}

std::unique_ptr<codec_stream> http2_connection::open_stream(const outbound_request& request) {
  return std::make_unique<http2_stream>(session_, request);
}

bool http2_connection::can_open() const {
  const session& s = *session_;
  return !s.dead && !s.goaway &&
         s.streams.size() <
             nghttp2_session_get_remote_settings(s.ng, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

bool http2_connection::closed() const {
  return session_->dead || session_->goaway;
}

std::size_t http2_connection::open_streams() const {
  return session_->streams.size();
}

} // namespace proxy::platform
