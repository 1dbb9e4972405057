// The scripted HTTP/2 server: one nghttp2 server session per accepted TLS connection, fed by an
// asio read loop and drained into at most one write at a time.
#include "tests/support/h2_server.hpp"
#include "proxy/platform/runtime/no_throw.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

namespace proxy::testing {

using platform::no_throw;

namespace {

namespace net = boost::asio;
using net::ip::tcp;
using tls_socket = net::ssl::stream<tcp::socket>;
using script_type = std::function<h2_answer(const h2_seen_request&)>;

constexpr std::string_view h2_protocol = "h2";
// Upper bound for one read from the TLS stream, and so for the bytes handed to nghttp2 in one
// receive() call.
constexpr std::size_t read_chunk = 16384;
// 64 << 20 is 67,108,864 bytes, the ceiling that open_session() sets on a header block this server
// may send.
constexpr std::size_t max_send_head = 64u << 20;

// ALPN selection: the client's offer is a run of names, each after a one-byte length. For "h2"
// then "http/1.1" the buffer holds 3 + 9 = 12 bytes and the first step matches; in the other order
// `at` goes from 0 to 9 and matches there. `*out` points into the client's buffer, so nothing is
// allocated.
int select_h2(SSL*, const unsigned char** out, unsigned char* out_size,
              const unsigned char* offered, unsigned offered_size, void*) {
  for (unsigned at = 0; at < offered_size; at += 1u + offered[at]) {
    const unsigned size = offered[at];
    // A length that runs past the end of the offer stops the walk before a view over those bytes
    // is made.
    if (at + 1 + size > offered_size) break;
    if (std::string_view(reinterpret_cast<const char*>(offered + at + 1), size) == h2_protocol) {
      *out = offered + at + 1;
      *out_size = static_cast<unsigned char>(size);
      return SSL_TLSEXT_ERR_OK;
    }
  }
  // With no match the handshake still goes on, just without a protocol selected.
  return SSL_TLSEXT_ERR_NOACK;
}

struct session_delete {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};
using session_ptr = std::unique_ptr<nghttp2_session, session_delete>;

struct callbacks_delete {
  void operator()(nghttp2_session_callbacks* callbacks) const {
    nghttp2_session_callbacks_del(callbacks);
  }
};
using callbacks_ptr = std::unique_ptr<nghttp2_session_callbacks, callbacks_delete>;

// A view over nghttp2's own buffer, good only during the callback, so the methods that receive it
// copy what they keep.
std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// nghttp2 copies names and values on submit (NGHTTP2_NV_FLAG_NONE), so the strings only have to
// outlive the submit call.
nghttp2_nv field(const std::string& name, const std::string& value) {
  // nghttp2_nv has non-const pointers even for input, hence the casts; nghttp2 only reads through
  // them.
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

// The entries point into `list`, so it must stay alive and unchanged until the submit call has
// returned.
std::vector<nghttp2_nv> fields(const h2_fields& list) {
  std::vector<nghttp2_nv> out;
  out.reserve(list.size());
  for (const auto& [name, value] : list)
    out.push_back(field(name, value));
  return out;
}

// A named string because field() keeps only pointers: a literal passed there would become a
// temporary that is gone before the submit.
const std::string status_name = ":status";

class served_connection;

/// What the listener and all its connections share: the script, the records and the counters.
struct server_core : std::enable_shared_from_this<server_core> {
  // Port 0 lets the system pick a free port, which is then read back from the bound acceptor. The
  // acceptor already listens when the constructor returns, so clients can connect before the
  // accept loop first runs.
  server_core(net::io_context& io, const issued_certificate& certificate,
              h2_server_settings settings_in, script_type script_in)
      : tls(net::ssl::context::tls_server), acceptor(io, {net::ip::make_address("127.0.0.1"), 0}),
        port(acceptor.local_endpoint().port()), settings(std::move(settings_in)),
        script(std::move(script_in)) {
    tls.use_certificate_chain(net::buffer(certificate.certificate_pem));
    tls.use_private_key(net::buffer(certificate.key_pem), net::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(tls.native_handle(), select_h2, nullptr);
  }

  void start_accepting();
  void stop();
  net::awaitable<void> accept_connections();

  net::ssl::context tls;
  tcp::acceptor acceptor;
  // Initialised from `acceptor`, so it has to be declared after it. It stays readable once the
  // acceptor is closed.
  const std::uint16_t port;
  const h2_server_settings settings;
  const script_type script;
  // Only ever appended to, by all connections. Growth may move the elements, so connections
  // remember indexes rather than pointers.
  std::vector<h2_seen_request> requests;
  // Keyed by connection index and stream id together, because stream ids start over on each
  // connection.
  std::map<std::pair<std::size_t, std::int32_t>, std::size_t> body_bytes_sent;
  // Also the index of the next connection: the first gets 0 and leaves this at 1.
  std::size_t accepted = 0;
  bool stopped = false;
  // Weak, because each connection holds the core by shared_ptr and is itself kept alive by its
  // coroutine and write handlers; strong pointers here would make a cycle.
  std::vector<std::weak_ptr<served_connection>> live;
};

/// One client connection: TLS, then an HTTP/2 server session that records and answers streams.
class served_connection : public std::enable_shared_from_this<served_connection> {
public:
  served_connection(std::shared_ptr<server_core> server, std::size_t index, tcp::socket socket)
      : server_(std::move(server)), index_(index), stream_(std::move(socket), server_->tls) {}

  // The object must already be owned by a shared_ptr. The captured `self` lives as long as the
  // coroutine does, which run() relies on since its own frame holds just a plain `this`.
  void start() {
    net::co_spawn(
        stream_.get_executor(), [self = shared_from_this()] { return self->run(); }, net::detached);
  }

  [[nodiscard]] std::size_t index() const { return index_; }

  // Drops the TCP socket without a TLS shutdown; operations in flight then complete and find
  // `closed_` set. The nghttp2 session is left in place, because this can be reached from inside
  // one of its callbacks when the script stops the server.
  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  // Entry points for nghttp2's callbacks.
  void begin_request(std::int32_t stream_id);
  void add_field(const nghttp2_frame& frame, std::string_view name, std::string_view value);
  void add_body(std::int32_t stream_id, std::string_view data);
  void frame_received(const nghttp2_frame& frame);
  void stream_closed(std::int32_t stream_id);
  ssize_t read_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf,
                    std::size_t length, std::uint32_t* flags);
  bool answer_later(std::int32_t stream_id, h2_answer answer);

private:
  // `sent` is the offset of the first byte not yet given to nghttp2, and never exceeds the body's
  // size.
  struct outgoing_body {
    std::string body;
    std::size_t sent = 0;
    h2_fields trailers;
  };

  net::awaitable<void> run();
  bool open_session();
  bool receive(std::size_t size);
  void flush();
  void write_pending();
  h2_seen_request* record(std::int32_t stream_id);
  void headers_done(std::int32_t stream_id);
  void request_done(std::int32_t stream_id);
  void maybe_goaway();
  [[nodiscard]] bool beyond_goaway(std::int32_t stream_id) const {
    return goaway_last_id_ && stream_id > *goaway_last_id_;
  }
  void send_answer(std::int32_t stream_id, h2_answer answer);
  void send_interim(std::int32_t stream_id, unsigned code, const h2_fields& headers);
  void send_final(std::int32_t stream_id, h2_answer answer);

  // Comes before `stream_`, whose construction reads the TLS context through it.
  const std::shared_ptr<server_core> server_;
  const std::size_t index_;
  tls_socket stream_;
  // One buffer is enough: run() hands each read to nghttp2 before it starts the next.
  std::array<std::uint8_t, read_chunk> incoming_{};
  std::string pending_;   // what nghttp2 produced while a write was in flight
  std::string in_flight_; // what the current async_write is sending
  bool writing_ = false;
  bool closed_ = false;
  // Entries stay after a stream closes, which does no harm since HTTP/2 does not reuse an id
  // within a connection.
  std::map<std::int32_t, std::size_t> records_; // stream id -> index into server_->requests
  std::map<std::int32_t, h2_answer> kept_;      // answers waiting for END_STREAM
  std::map<std::int32_t, outgoing_body> bodies_;
  std::set<std::int32_t> open_; // streams answered with `never` or `interims_only`
  std::size_t requests_seen_ = 0;
  // Empty until GOAWAY is submitted, then fixed; it serves both as the "already sent" mark and as
  // the limit for answers.
  std::optional<std::int32_t> goaway_last_id_;
  // Last, so it goes first: nothing nghttp2 might still reach is gone before it.
  session_ptr session_;
};

// `user_data` is the `this` that open_session() gave to nghttp2, so the cast must name exactly
// this class.
served_connection& connection_of(void* user_data) {
  return *static_cast<served_connection*>(user_data);
}

// An exception must not unwind through nghttp2's C frames; it fails the session instead.
template <class Body> int guarded(Body body) {
  try {
    body();
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

// Only the HEADERS frame that opens a request creates a record. Trailers arrive as HEADERS of
// another category and must go into the record that exists.
int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  return guarded([&] { connection_of(user_data).begin_request(frame->hd.stream_id); });
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
              std::uint8_t, void* user_data) {
  return guarded([&] {
    connection_of(user_data).add_field(*frame, text(name, name_size), text(value, value_size));
  });
}

int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                  std::size_t size, void* user_data) {
  return guarded([&] { connection_of(user_data).add_body(stream_id, text(data, size)); });
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return guarded([&] { connection_of(user_data).frame_received(*frame); });
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
  return guarded([&] { connection_of(user_data).stream_closed(stream_id); });
}

// Not wrapped in guarded(), since success here is a byte count and not 0.
ssize_t on_read_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf,
                     std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                     void* user_data) {
  try {
    return connection_of(user_data).read_body(session, stream_id, buf, length, flags);
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

// Returns null when nghttp2 cannot allocate, which makes open_session() fail and run() close the
// connection.
callbacks_ptr server_callbacks() {
  nghttp2_session_callbacks* raw = nullptr;
  if (nghttp2_session_callbacks_new(&raw) != 0) return nullptr;
  callbacks_ptr callbacks(raw);
  nghttp2_session_callbacks_set_on_begin_headers_callback(raw, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(raw, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(raw, on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(raw, on_stream_close);
  return callbacks;
}

// Handshake, session, then a read loop in which each chunk goes through receive(). Answers are not
// written here: flush() and the write handler send them, so a slow write does not hold up reading.
net::awaitable<void> served_connection::run() {
  const auto [handshake_error] =
      co_await stream_.async_handshake(net::ssl::stream_base::server, no_throw);
  // stop() may have closed the connection while the handshake was awaited, so `closed_` is checked
  // before a session is built.
  if (handshake_error || closed_ || !open_session()) {
    close();
    co_return;
  }
  // Sends the SETTINGS that open_session() queued, without waiting for the client's first bytes.
  flush();
  // Closing is left to the client (or stop()): closing first could reset the connection under
  // bytes the client has not read yet.
  while (!closed_) {
    const auto [error, size] = co_await stream_.async_read_some(net::buffer(incoming_), no_throw);
    // Checked before the result is used: bytes that arrive together with a close are dropped.
    if (closed_) co_return;
    if (error || !receive(size)) {
      close();
      co_return;
    }
  }
}

bool served_connection::open_session() {
  // nghttp2 copies the callback table and the options into the session, so both may be released
  // before this function ends.
  const callbacks_ptr callbacks = server_callbacks();
  nghttp2_option* option = nullptr;
  if (!callbacks || nghttp2_option_new(&option) != 0) return false;
  // Heads far beyond the client's limits must be sendable, to test those limits.
  nghttp2_option_set_max_send_header_block_length(option, max_send_head);
  nghttp2_session* raw = nullptr;
  const int created = nghttp2_session_server_new2(&raw, callbacks.get(), this, option);
  nghttp2_option_del(option);
  if (created != 0) return false;
  session_.reset(raw);
  const std::array<nghttp2_settings_entry, 2> entries = {{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, server_->settings.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, server_->settings.initial_window_size},
  }};
  // This only queues the frame; it leaves with the next flush().
  return nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, entries.data(),
                                 entries.size()) == 0;
}

bool served_connection::receive(std::size_t size) {
  // Once GOAWAY has gone out and every stream is done, what still arrives is of no interest.
  if (!nghttp2_session_want_read(session_.get())) return true;
  // Runs the callbacks, and through them the script, before it returns; that is why `closed_` is
  // looked at again. No callback here pauses the session, so a non-negative result means the whole
  // chunk was taken and no remainder has to be kept.
  const ssize_t used = nghttp2_session_mem_recv(session_.get(), incoming_.data(), size);
  if (used < 0 || closed_) return false;
  flush();
  return true;
}

// nghttp2's submit functions only queue frames, so this has to run after them. It collects
// everything the session can send now into `pending_` and then tries to start a write.
void served_connection::flush() {
  if (closed_ || !session_) return;
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t size = nghttp2_session_mem_send(session_.get(), &data);
    if (size < 0) {
      close();
      return;
    }
    // Zero means nothing can go out now, which includes a body held back by flow control. A
    // WINDOW_UPDATE read later leads to another flush() from receive(), and the body goes on.
    if (size == 0) break;
    // Valid only until the next call into nghttp2.
    pending_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  }
  write_pending();
}

// Keeps to one async_write at a time, as an asio TLS stream requires. If 100 bytes are being
// written when 40 more are produced, the 40 wait in `pending_`; the handler clears `writing_` and
// its flush() sends them.
void served_connection::write_pending() {
  if (writing_ || pending_.empty() || closed_) return;
  writing_ = true;
  // The write refers to `in_flight_` until its handler runs, so new output is appended only to
  // `pending_`.
  in_flight_.swap(pending_);
  pending_.clear();
  net::async_write(
      stream_, net::buffer(in_flight_),
      [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
        self->writing_ = false;
        self->in_flight_.clear();
        if (self->closed_) return;
        if (error) {
          self->close();
          return;
        }
        // Picks up what gathered during the write; without it those bytes would wait for the
        // client's next input.
        self->flush();
      });
}

// Null for a stream without a record, such as stream 0, which carries connection-level frames. The
// pointer holds only until a new request on any connection grows the shared vector.
h2_seen_request* served_connection::record(std::int32_t stream_id) {
  const auto found = records_.find(stream_id);
  return found == records_.end() ? nullptr : &server_->requests[found->second];
}

void served_connection::begin_request(std::int32_t stream_id) {
  h2_seen_request seen;
  seen.connection = index_;
  seen.stream_id = stream_id;
  server_->requests.push_back(std::move(seen));
  records_[stream_id] = server_->requests.size() - 1;
}

void served_connection::add_field(const nghttp2_frame& frame, std::string_view name,
                                  std::string_view value) {
  if (frame.hd.type != NGHTTP2_HEADERS) return;
  h2_seen_request* const seen = record(frame.hd.stream_id);
  if (!seen) return;
  // The request's own HEADERS fill `headers`; a later HEADERS frame on the same stream fills
  // `trailers`.
  h2_fields& into = frame.headers.cat == NGHTTP2_HCAT_REQUEST ? seen->headers : seen->trailers;
  into.emplace_back(name, value);
}

void served_connection::add_body(std::int32_t stream_id, std::string_view data) {
  if (h2_seen_request* const seen = record(stream_id)) seen->body.append(data);
}

// nghttp2 calls this once a frame is whole, after its fields or data chunks were delivered. A GET
// in a single HEADERS frame with END_STREAM is answered from headers_done(). A POST gets its
// answer chosen there, and request_done() sends it when the DATA frame with END_STREAM arrives.
void served_connection::frame_received(const nghttp2_frame& frame) {
  const std::int32_t stream_id = frame.hd.stream_id;
  h2_seen_request* const seen = record(stream_id);
  // Also the way out for SETTINGS, PING and other frames on stream 0.
  if (!seen) return;
  if (frame.hd.type == NGHTTP2_RST_STREAM) {
    seen->reset_code = frame.rst_stream.error_code;
    return;
  }
  if (frame.hd.type != NGHTTP2_HEADERS && frame.hd.type != NGHTTP2_DATA) return;
  const bool ends = (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  // Complete before the script runs, so a request that came in one frame is seen whole.
  if (ends) seen->complete = true;
  if (frame.hd.type == NGHTTP2_HEADERS && frame.headers.cat == NGHTTP2_HCAT_REQUEST)
    headers_done(stream_id);
  else if (ends)
    request_done(stream_id);
}

// The count goes up before the GOAWAY check, so the Nth request itself triggers it and may be the
// first one left unanswered. Such a request is recorded, but the script is not asked about it.
void served_connection::headers_done(std::int32_t stream_id) {
  ++requests_seen_;
  maybe_goaway();
  if (beyond_goaway(stream_id) || server_->stopped) return;
  const h2_seen_request& seen = *record(stream_id);
  // An empty script gives the default answer: status 200, no body.
  h2_answer answer = server_->script ? server_->script(seen) : h2_answer{};
  // The script may have stopped the server, and with it this connection.
  if (closed_) return;
  if (answer.at_headers || seen.complete)
    send_answer(stream_id, std::move(answer));
  else
    kept_.insert_or_assign(stream_id, std::move(answer));
}

// Nothing is kept when the answer already went out at the headers or the stream lies beyond the
// GOAWAY limit.
void served_connection::request_done(std::int32_t stream_id) {
  const auto found = kept_.find(stream_id);
  if (found == kept_.end()) return;
  h2_answer answer = std::move(found->second);
  kept_.erase(found);
  send_answer(stream_id, std::move(answer));
}

// With goaway_after = {2, 1}, the request on stream 1 is the first and is answered. The one on
// stream 3 makes the count 2, GOAWAY goes out with last id 1, and since 3 > 1 stream 3 gets no
// answer.
void served_connection::maybe_goaway() {
  const auto& after = server_->settings.goaway_after;
  if (!after || goaway_last_id_ || requests_seen_ != after->first) return;
  goaway_last_id_ = after->second;
  nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, after->second, NGHTTP2_NO_ERROR, nullptr,
                        0);
}

// Drops the answer state only; the entry in `requests` stays for the test to read.
void served_connection::stream_closed(std::int32_t stream_id) {
  kept_.erase(stream_id);
  bodies_.erase(stream_id);
  open_.erase(stream_id);
}

// `never` wins over everything else, so not even interims go out. With interims {100, 103} and two
// rounds the client gets 100, 103, 100, 103 and then the final head, unless `interims_only` ends
// it there.
void served_connection::send_answer(std::int32_t stream_id, h2_answer answer) {
  // Needed besides the check in headers_done(): an answer kept earlier may come due after a GOAWAY
  // that excludes its stream.
  if (beyond_goaway(stream_id)) return;
  if (answer.never) {
    open_.insert(stream_id);
    return;
  }
  for (std::size_t round = 0; round < answer.interim_rounds; ++round)
    for (const unsigned code : answer.interims)
      send_interim(stream_id, code, answer.interim_headers);
  if (answer.interims_only) {
    open_.insert(stream_id);
    return;
  }
  // From here answer_later() returns false for this stream, so a final answer is not submitted
  // twice.
  open_.erase(stream_id);
  send_final(stream_id, std::move(answer));
}

// Flushes by itself, since no input from the client need follow to do it. `at_headers` has no
// effect here. A further `never` or `interims_only` answer leaves the stream open for another
// call.
bool served_connection::answer_later(std::int32_t stream_id, h2_answer answer) {
  if (closed_ || !open_.count(stream_id)) return false;
  send_answer(stream_id, std::move(answer));
  flush();
  return true;
}

void served_connection::send_interim(std::int32_t stream_id, unsigned code,
                                     const h2_fields& headers) {
  const std::string status = std::to_string(code);
  std::vector<nghttp2_nv> head = fields(headers);
  // HTTP/2 requires pseudo-headers before regular fields, so :status goes to the front.
  head.insert(head.begin(), field(status_name, status));
  // Sent without END_STREAM, so the final head can still follow on this stream.
  nghttp2_submit_headers(session_.get(), NGHTTP2_FLAG_NONE, stream_id, nullptr, head.data(),
                         head.size(), nullptr);
}

void served_connection::send_final(std::int32_t stream_id, h2_answer answer) {
  const std::string status = std::to_string(answer.status);
  std::vector<nghttp2_nv> head = fields(answer.headers);
  head.insert(head.begin(), field(status_name, status));
  if (answer.body.empty() && answer.trailers.empty()) {
    // Without a data provider nghttp2 puts END_STREAM on the HEADERS frame, so no DATA frame
    // follows.
    nghttp2_submit_response(session_.get(), stream_id, head.data(), head.size(), nullptr);
    return;
  }
  // Stored before the submit because nghttp2 pulls the body later, piece by piece, through
  // on_read_body(), which finds it here by stream id.
  bodies_.insert_or_assign(stream_id,
                           outgoing_body{std::move(answer.body), 0, std::move(answer.trailers)});
  nghttp2_data_provider provider{};
  provider.read_callback = on_read_body;
  nghttp2_submit_response(session_.get(), stream_id, head.data(), head.size(), &provider);
}

// `length` is already cut by nghttp2 to the frame size and the flow-control windows. With a
// 100,000 byte body and windows of 65,535, the calls add up to 65,535 and the other 34,465 bytes
// wait for the client to open the windows.
ssize_t served_connection::read_body(nghttp2_session* session, std::int32_t stream_id,
                                     std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
  const auto found = bodies_.find(stream_id);
  // This code makes nghttp2 reset the one stream, while the connection goes on.
  if (found == bodies_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  outgoing_body& out = found->second;
  const std::size_t size = std::min(length, out.body.size() - out.sent);
  std::copy_n(out.body.data() + out.sent, size, buf);
  out.sent += size;
  // Counts bytes as nghttp2 takes them, which is before they are written to the socket.
  server_->body_bytes_sent[{index_, stream_id}] += size;
  // EOF goes with the last bytes, sparing an empty DATA frame after them. An empty body with
  // trailers reaches EOF on the first call, with size 0.
  if (out.sent < out.body.size()) return static_cast<ssize_t>(size);
  *flags |= NGHTTP2_DATA_FLAG_EOF;
  // The last DATA frame must not end the stream when trailers follow; the trailing HEADERS frame
  // carries END_STREAM instead.
  if (!out.trailers.empty()) {
    *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    const std::vector<nghttp2_nv> trailers = fields(out.trailers);
    nghttp2_submit_trailer(session, stream_id, trailers.data(), trailers.size());
  }
  return static_cast<ssize_t>(size);
}

// The captured `self` keeps the core alive while an accept is pending, so the loop ends through
// stop() and not by dropping the last outside pointer.
void server_core::start_accepting() {
  net::co_spawn(
      acceptor.get_executor(), [self = shared_from_this()] { return self->accept_connections(); },
      net::detached);
}

net::awaitable<void> server_core::accept_connections() {
  while (!stopped) {
    auto [error, socket] = co_await acceptor.async_accept(no_throw);
    // An accept error ends the listener for good; connections already made go on.
    if (error || stopped) co_return;
    // Forgets finished connections on each accept, so `live` does not grow with every client that
    // came and went.
    std::erase_if(live, [](const std::weak_ptr<served_connection>& c) { return c.expired(); });
    // Small frames (SETTINGS acks, window updates) must not wait for a delayed ACK.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto connection =
        std::make_shared<served_connection>(shared_from_this(), accepted++, std::move(socket));
    live.push_back(connection);
    connection->start();
  }
}

// Can be called from the script, in the middle of receive() on one of these connections, which
// then sees `closed_`. The records and counters stay readable afterwards.
void server_core::stop() {
  if (stopped) return;
  stopped = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  for (const auto& weak : live)
    if (const auto connection = weak.lock()) connection->close();
  live.clear();
}

} // namespace

// Derives from the core so that the header only needs a forward declaration; shared_from_this()
// still works through the base.
struct h2_server::impl : server_core {
  using server_core::server_core;
};

h2_server::h2_server(boost::asio::io_context& io, const issued_certificate& certificate,
                     h2_server_settings settings,
                     std::function<h2_answer(const h2_seen_request&)> script)
    : impl_(std::make_shared<impl>(io, certificate, std::move(settings), std::move(script))) {
  // Not done in the core's constructor, because shared_from_this() needs the shared_ptr to exist
  // first.
  impl_->start_accepting();
}

h2_server::~h2_server() {
  // Without this the accept coroutine would hold the core, and the port would stay open after the
  // server object is gone.
  stop();
}

std::uint16_t h2_server::port() const {
  return impl_->port;
}

const std::vector<h2_seen_request>& h2_server::requests() const {
  return impl_->requests;
}

// Counts accepted TCP connections, including those whose TLS handshake fails later.
std::size_t h2_server::connections() const {
  return impl_->accepted;
}

// Zero for an unknown stream as well as for one that has sent no body.
std::size_t h2_server::body_bytes_sent(std::size_t connection, std::int32_t stream_id) const {
  const auto found = impl_->body_bytes_sent.find({connection, stream_id});
  return found == impl_->body_bytes_sent.end() ? 0 : found->second;
}

// Indexes are unique, so the first live match decides. After stop() the list is empty and the
// result is false.
bool h2_server::answer(std::size_t connection, std::int32_t stream_id, h2_answer answer) {
  for (const auto& weak : impl_->live)
    if (const auto served = weak.lock(); served && served->index() == connection)
      return served->answer_later(stream_id, std::move(answer));
  return false;
}

void h2_server::stop() {
  impl_->stop();
}

} // namespace proxy::testing
