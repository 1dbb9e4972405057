// The outbound HTTP client: libcurl's multi-socket interface driven by the service's event loop.
//
// libcurl rules this file relies on (see the CURLMOPT_SOCKETFUNCTION, CURLMOPT_TIMERFUNCTION and
// curl_easy_pause man pages):
// - libcurl owns its sockets: a descriptor watched through Asio is released, never closed, when
//   curl says CURL_POLL_REMOVE;
// - no libcurl function is called from inside a libcurl callback: callbacks only record state
//   and wake the waiting coroutine, whose wake-up the event loop posts;
// - a completed transfer's result is copied out of its CURLMsg before its handle is removed.
#include "proxy/platform/curl_client.hpp"

#include "proxy/platform/event.hpp"
#include "proxy/platform/gzip_decoder.hpp"
#include "proxy/platform/log.hpp"
#include "proxy/platform/response_head.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>

namespace proxy::platform {
namespace {

namespace net = boost::asio;
using boost::system::error_code;

constexpr std::size_t max_piece = 32 << 10;
constexpr std::size_t max_response_head = 10u << 20;
// Enough to absorb the ups and downs of concurrency; each spare handle holds about 40 KiB.
constexpr std::size_t max_spare_easies = 32;
// A handle that received more header bytes than this is not kept as a spare (see give_back).
constexpr std::size_t max_spare_head_bytes = 64 << 10;

// A transport that cannot be set up is a start-up failure: one line, exit status 1.
[[noreturn]] void startup_failure(const char* what) {
  log_line(std::string("outbound client: ") + what + " failed");
  std::exit(1);
}

void check_setup(CURLMcode code, const char* what) {
  if (code != CURLM_OK) startup_failure(what);
}

/// Sets options on a handle and remembers the first one libcurl refused (a URL over its length
/// limit, say): such a request is a failed exchange, never a reason to stop the process.
class easy_options {
public:
  explicit easy_options(CURL* easy) : easy_(easy) {}
  template <class T> easy_options& operator()(CURLoption option, T value) {
    if (refused_ == CURLE_OK) refused_ = curl_easy_setopt(easy_, option, value);
    return *this;
  }
  [[nodiscard]] CURLcode refused() const { return refused_; }

private:
  CURL* easy_;
  CURLcode refused_ = CURLE_OK;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// The multi handle on the event loop

struct curl_transport::impl {
  impl(net::io_context& io_context, transport_options opts, std::shared_ptr<const trust_store> t)
      : io(io_context), options(std::move(opts)), trust(std::move(t)), timer(io_context),
        multi(curl_multi_init()) {
    if (!multi) startup_failure("curl_multi_init");
    check_setup(curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &impl::on_socket),
                "socketfunction");
    check_setup(curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this), "socketdata");
    check_setup(curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &impl::on_timer), "timerfunction");
    check_setup(curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this), "timerdata");
    check_setup(curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX), "pipelining");
    // Bounds the whole pool of idle connections; a per-host cap would queue transfers instead.
    check_setup(curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 100L), "maxconnects");
  }

  ~impl() {
    for (CURL* easy : spare_easies)
      curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }

  // A handle that served a transfer keeps its buffers and caches; reset, it serves the next
  // one without the allocations of a new handle.
  CURL* take_easy() {
    if (spare_easies.empty()) return new_easy();
    CURL* easy = spare_easies.back();
    spare_easies.pop_back();
    return easy;
  }

  // `keep` is false for a handle that took in large heads or trailers: libcurl keeps every
  // field it received in the handle until its next transfer, so such a handle is freed now
  // rather than holding a hostile peer's megabytes while it waits as a spare.
  void give_back(CURL* easy, bool keep) {
    if (!easy) return;
    // Nothing of the finished exchange may be reached through a spare handle.
    easy_options cleared(easy);
    cleared(CURLOPT_PRIVATE, static_cast<void*>(nullptr))(CURLOPT_HTTPHEADER,
                                                          static_cast<curl_slist*>(nullptr));
    if (!keep || spare_easies.size() >= max_spare_easies || cleared.refused() != CURLE_OK) {
      curl_easy_cleanup(easy);
      return;
    }
    spare_easies.push_back(easy);
  }

  // The options every transfer of this transport shares; a handle keeps them from one transfer
  // to the next, and each exchange sets the rest.
  CURL* new_easy() const;

  struct socket_watch {
    impl* owner;
    curl_socket_t fd;
    net::posix::stream_descriptor descriptor;
    int wanted = 0;
    bool reading = false;
    bool writing = false;
    bool removed = false;

    socket_watch(impl* o, curl_socket_t s) : owner(o), fd(s), descriptor(o->io) {
      descriptor.assign(s);
    }
  };

  // CURLMOPT_SOCKETFUNCTION: the per-socket watcher is created on the first call for a socket
  // and dropped on CURL_POLL_REMOVE; pending waits keep it alive until they complete.
  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
    auto* self = static_cast<impl*>(userp);
    auto* known = static_cast<socket_watch*>(socketp);
    if (what == CURL_POLL_REMOVE) {
      if (known) self->forget(known);
      return 0;
    }
    std::shared_ptr<socket_watch> watch;
    if (known) {
      watch = self->watches.at(known);
    } else {
      watch = std::make_shared<socket_watch>(self, s);
      self->watches.emplace(watch.get(), watch);
      curl_multi_assign(self->multi, s, watch.get());
    }
    watch->wanted = what;
    self->arm(watch, !known);
    return 0;
  }

  void forget(socket_watch* known) {
    const auto it = watches.find(known);
    if (it == watches.end()) return;
    std::shared_ptr<socket_watch> watch = it->second;
    watches.erase(it);
    watch->removed = true;
    // REMOVE is not close: curl still owns the descriptor, so it is released, not closed.
    error_code ignored;
    watch->descriptor.cancel(ignored);
    (void)watch->descriptor.release();
    curl_multi_assign(multi, watch->fd, nullptr);
  }

  // Asio's reactor is edge-triggered, libcurl expects levels: curl may leave bytes in a socket
  // (it reads one buffer per transfer and pass) and wait to be told again. So before waiting
  // for a new edge, a socket that curl wants to read is asked whether it is readable already;
  // a socket just registered needs no asking, as registering reports what is ready.
  void arm(const std::shared_ptr<socket_watch>& watch, bool fresh = false) {
    if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
      watch->reading = true;
      const auto on_readable = [watch](error_code ec) {
        watch->reading = false;
        if (ec || watch->removed) return;
        watch->owner->action(watch->fd, CURL_CSELECT_IN);
        if (!watch->removed) watch->owner->arm(watch);
      };
      pollfd probe{watch->fd, POLLIN, 0};
      if (!fresh && ::poll(&probe, 1, 0) > 0)
        net::post(io, [on_readable] { on_readable({}); });
      else
        watch->descriptor.async_wait(net::posix::stream_descriptor::wait_read, on_readable);
    }
    if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
      watch->writing = true;
      watch->descriptor.async_wait(net::posix::stream_descriptor::wait_write,
                                   [watch](error_code ec) {
                                     watch->writing = false;
                                     if (ec || watch->removed) return;
                                     watch->owner->action(watch->fd, CURL_CSELECT_OUT);
                                     if (!watch->removed) watch->owner->arm(watch);
                                   });
    }
  }

  // CURLMOPT_TIMERFUNCTION: -1 cancels; any other value, 0 included, is run from the loop later,
  // never from inside this callback. libcurl asks for 0 several times per transfer: that one is
  // posted rather than armed, since moving the reactor's earliest deadline costs system calls.
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<impl*>(userp);
    const std::uint64_t generation = ++self->timer_generation;
    if (timeout_ms < 0) {
      self->timer.cancel();
      return 0;
    }
    if (timeout_ms == 0) {
      self->timer.cancel();
      net::post(self->io, [self, generation] {
        if (generation == self->timer_generation) self->action(CURL_SOCKET_TIMEOUT, 0);
      });
      return 0;
    }
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer.async_wait([self](error_code ec) {
      if (!ec) self->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  void action(curl_socket_t fd, int events) {
    int running = 0;
    // A refusal here (a socket libcurl has already forgotten) concerns no transfer that is
    // still running; whatever did finish is collected all the same.
    (void)curl_multi_socket_action(multi, fd, events, &running);
    collect_completions();
  }

  void collect_completions();

  /// Runs every transfer once, as if all their sockets were ready.
  void run_all() {
    int running = 0;
    (void)curl_multi_socket_all(multi, &running);
    collect_completions();
  }

  net::io_context& io;
  transport_options options;
  std::shared_ptr<const trust_store> trust;
  net::steady_timer timer;
  // Counts libcurl's timer requests: a posted expiry runs only if no later request replaced it.
  std::uint64_t timer_generation = 0;
  CURLM* multi;
  std::unordered_map<socket_watch*, std::shared_ptr<socket_watch>> watches;
  std::vector<CURL*> spare_easies;
};

curl_transport::curl_transport(net::io_context& io, transport_options options,
                               std::shared_ptr<const trust_store> trust)
    : impl_(std::make_unique<impl>(io, std::move(options), std::move(trust))) {}

curl_transport::~curl_transport() = default;

// ---------------------------------------------------------------------------------------------
// One exchange

struct curl_state {
  curl_state(curl_transport::impl& t, outbound_request&& request);
  ~curl_state();

  void start();
  void detach();
  void finish(CURLcode code);
  void fail(std::string reason);
  void update_pause();
  void start_header_timer();
  void on_head_complete();
  bool produce_data();
  void release_current();

  static size_t on_write(char* data, size_t size, size_t count, void* userp);
  static size_t on_header(char* data, size_t size, size_t count, void* userp);
  static size_t on_read(char* buffer, size_t size, size_t count, void* userp);
  static int on_prereq(void* userp, char*, char*, int, int);
  static int on_progress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  void end_on_the_wire(std::string reason);
  static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp);

  curl_transport::impl& transport;
  CURL* easy = nullptr;
  // The request's header lines, NUL-separated, and the list nodes pointing into them.
  std::string headers_text;
  std::vector<curl_slist> header_nodes;
  void build_header_list(const outbound_request& request, std::string_view content_length);
  bool attached = false;
  // The first option libcurl refused for this request: the exchange then fails at start.
  CURLcode setup_refused = CURLE_OK;
  body_framing body_kind;
  std::uint64_t body_size = 0;

  // Response heads as they arrive.
  unsigned parsing_status = 0;
  header_map parsing_headers;
  std::optional<field_reader> parsing_fields;
  // Bytes of the head being read, or of the trailers once the head is complete.
  std::size_t section_bytes = 0;
  // Bytes of every head and of the trailers, which libcurl keeps in the handle.
  std::size_t received_head_bytes = 0;
  std::deque<std::pair<unsigned, header_map>> interims;
  unsigned interim_status = 0;
  header_map interim_headers;
  unsigned status = 0;
  header_map headers;
  bool head_ready = false;
  bool head_delivered = false;
  header_map trailers;
  std::string trailer_text; // trailer lines as received, not yet read into `trailers`

  // Body bytes from curl that the consumer has not taken yet; while they wait, curl is paused.
  std::string raw;
  bool raw_handed_out = false;
  bool recv_paused = false;
  std::string_view current;

  // Transparent gzip: set up when the head names the coding; it reads from `raw`.
  std::unique_ptr<gzip_decoder> gunzip;
  bool broken = false;
  bool mark_broken();

  // Body bytes given straight to a consumer inside the write callback (see set_body_sink).
  std::function<bool(std::string_view)> sink;
  bool sink_satisfied = false;
  bool sink_to_decoder(std::string_view bytes);

  // A body at hand in full (see outbound_request::whole_body).
  std::string whole_body;
  // Request body handed over by the caller, taken by curl's read callback.
  std::string_view upload;
  std::uint64_t uploaded = 0;
  bool upload_finished = false;
  bool upload_failed = false;
  bool send_paused = false;

  bool done = false;
  bool abort_requested = false;
  CURLcode result = CURLE_OK;
  std::string error;

  platform::event changed;
  platform::event upload_taken;
  platform::event wants_body;
  net::steady_timer header_timer;
  bool header_timer_started = false;
  net::steady_timer total_timer;
  // libcurl has one limit for TCP and TLS together; the handshake gets its own 10 s.
  net::steady_timer handshake_timer;
  bool connected = false;
};

curl_state::curl_state(curl_transport::impl& t, outbound_request&& request)
    : transport(t), body_kind(request.body), body_size(request.body_size),
      changed(t.io.get_executor()), upload_taken(t.io.get_executor()),
      wants_body(t.io.get_executor()), header_timer(t.io), total_timer(t.io),
      handshake_timer(t.io) {
  easy = transport.take_easy();
  if (!easy) return;
  easy_options opt(easy);
  opt(CURLOPT_PRIVATE, this);
  const std::string url = request_url(request);
  opt(CURLOPT_URL, url.c_str());
  // Waiting for a connection that may multiplex pays only where ALPN tells at once: a plain
  // HTTP/1.1 host would make every concurrent request wait for the first one's answer.
  opt(CURLOPT_PIPEWAIT, request.https ? 1L : 0L);
  // libcurl would read proxy variables of its own with other rules: the service decides.
  opt(CURLOPT_PROXY, request.proxy ? request.proxy->c_str() : "");
  opt(CURLOPT_FORBID_REUSE, 0L);
  opt(CURLOPT_SSL_CTX_DATA, this);
  opt(CURLOPT_WRITEDATA, this);
  opt(CURLOPT_HEADERDATA, this);
  opt(CURLOPT_XFERINFODATA, this);
  opt(CURLOPT_READDATA, this);
  opt(CURLOPT_PREREQDATA, this);

  std::string content_length;
  if (request.method == "POST") {
    opt(CURLOPT_POST, 1L);
    switch (request.body) {
    case body_framing::chunked:
      // libcurl writes Transfer-Encoding: chunked itself, right after Host.
      opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
      break;
    case body_framing::sized:
    case body_framing::none:
      opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_size));
      content_length = "Content-Length: " + std::to_string(request.body_size);
      break;
    }
    if (request.body == body_framing::none) upload_finished = true;
    if (request.whole_body && request.body == body_framing::sized &&
        request.whole_body->size() == request.body_size) {
      // Taken by the read callback as soon as curl asks: the transfer never pauses for it.
      // (Handing it to libcurl as POSTFIELDS would save a send, but libcurl then replays the
      // POST by itself when a reused connection dies before any answer byte.)
      whole_body = std::move(*request.whole_body);
      upload = whole_body;
      upload_finished = true;
    }
    // A body streamed through goes in sends of 64 KiB; one at hand needs libcurl's least.
    opt(CURLOPT_UPLOAD_BUFFERSIZE, upload_finished ? 16L << 10 : 64L << 10);
  } else {
    opt(CURLOPT_HTTPGET, 1L);
  }
  build_header_list(request, content_length);
  opt(CURLOPT_HTTPHEADER, header_nodes.data());
  setup_refused = opt.refused();
}

// The header list lives in two allocations of this exchange instead of two per line: libcurl
// only reads the list, through the public curl_slist layout.
void curl_state::build_header_list(const outbound_request& request,
                                   std::string_view content_length) {
  // "Name;" is libcurl's way to write a field with an empty value.
  std::vector<std::string> owned;
  owned.reserve(request.fields.fields().size() + 1);
  if (!request.host.empty()) owned.push_back("Host: " + request.host);
  for (const auto& f : request.fields.fields())
    owned.push_back(f.value.empty() ? f.name + ";" : f.name + ": " + f.value);
  std::vector<std::string_view> lines;
  lines.reserve(owned.size() + 3);
  if (!owned.empty() && !request.host.empty()) lines.push_back(owned.front());
  if (!content_length.empty()) lines.push_back(content_length);
  for (std::size_t i = request.host.empty() ? 0 : 1; i < owned.size(); ++i)
    lines.push_back(owned[i]);
  lines.push_back("Accept:");
  lines.push_back("Expect:");

  std::size_t size = 0;
  for (const std::string_view line : lines)
    size += line.size() + 1;
  headers_text.reserve(size);
  for (const std::string_view line : lines)
    headers_text.append(line).push_back('\0');
  header_nodes.resize(lines.size());
  char* at = headers_text.data();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    header_nodes[i].data = at;
    header_nodes[i].next = i + 1 < lines.size() ? &header_nodes[i + 1] : nullptr;
    at += lines[i].size() + 1;
  }
}

curl_state::~curl_state() {
  detach();
  transport.give_back(easy, received_head_bytes <= max_spare_head_bytes);
}

void curl_state::start() {
  if (!easy || setup_refused != CURLE_OK) {
    fail(std::string("request could not be built: ") +
         curl_easy_strerror(easy ? setup_refused : CURLE_OUT_OF_MEMORY));
    return;
  }
  if (const CURLMcode added = curl_multi_add_handle(transport.multi, easy); added != CURLM_OK) {
    fail(std::string("request could not be started: ") + curl_multi_strerror(added));
    return;
  }
  attached = true;
  // The whole-exchange limit is a timer of ours rather than CURLOPT_TIMEOUT_MS, so that an
  // exchange cut by it ends on the wire like any other abandoned one.
  if (transport.options.total_timeout) {
    total_timer.expires_after(*transport.options.total_timeout);
    total_timer.async_wait([this](error_code ec) {
      if (!ec) end_on_the_wire("Client.Timeout exceeded while awaiting headers or reading body");
    });
  }
}

void curl_state::detach() {
  header_timer.cancel();
  total_timer.cancel();
  handshake_timer.cancel();
  if (!attached) return;
  attached = false;
  (void)curl_multi_remove_handle(transport.multi, easy);
}

void curl_state::finish(CURLcode code) {
  if (done) return;
  done = true;
  result = code;
  if (code != CURLE_OK && error.empty()) error = curl_easy_strerror(code);
  detach();
  changed.notify();
  upload_taken.notify();
  wants_body.notify();
}

void curl_state::fail(std::string reason) {
  if (done) return;
  error = std::move(reason);
  finish(CURLE_ABORTED_BY_CALLBACK);
}

void curl_state::update_pause() {
  if (!attached) return;
  const int mask = (recv_paused ? CURLPAUSE_RECV : 0) | (send_paused ? CURLPAUSE_SEND : 0);
  // May call the write or read callback at once; they only record state.
  (void)curl_easy_pause(easy, mask);
}

void curl_state::start_header_timer() {
  if (!transport.options.response_header_timeout || header_timer_started || head_ready) return;
  header_timer_started = true;
  header_timer.expires_after(*transport.options.response_header_timeout);
  header_timer.async_wait([this](error_code ec) {
    if (!ec && !head_ready) end_on_the_wire("timeout awaiting response headers");
  });
}

size_t curl_state::on_write(char* data, size_t size, size_t count, void* userp) {
  auto* self = static_cast<curl_state*>(userp);
  const std::size_t n = size * count;
  if (self->sink) {
    if (!self->sink_satisfied && !self->sink_to_decoder({data, n})) {
      self->sink_satisfied = true;
      self->changed.notify();
    }
    return n;
  }
  if (!self->raw.empty()) {
    self->recv_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  self->raw.assign(data, n);
  self->raw_handed_out = false;
  if (self->gunzip) self->gunzip->set_input(self->raw);
  self->changed.notify();
  return n;
}

// libcurl hands over a head line by line, but the trailer section may come as one block.
// Returning less than was given makes libcurl fail the transfer.
size_t curl_state::on_header(char* data, size_t size, size_t count, void* userp) {
  auto* self = static_cast<curl_state*>(userp);
  const std::size_t n = size * count;
  const std::string_view received(data, n);
  // Every head, and the trailer section, within the limit of one response head.
  self->section_bytes += n;
  self->received_head_bytes += n;
  if (self->section_bytes > max_response_head) {
    self->error = self->head_ready ? "net/http: server response trailers exceeded 10485760 bytes"
                                   : "net/http: server response headers exceeded 10485760 bytes";
    return 0;
  }
  if (self->head_ready) {
    // Kept as one block and read into fields only when asked for at the end: a long trailer
    // section costs one buffer, given back whole, instead of a heap of small fields.
    self->trailer_text.append(received);
    return n;
  }
  const std::string_view line = without_line_end(received);
  if (line.starts_with("HTTP/")) {
    const std::optional<unsigned> code = parse_status_code(line);
    if (!code) {
      self->error = "malformed HTTP status code";
      return 0;
    }
    self->parsing_status = *code;
    self->parsing_headers.clear();
    self->parsing_fields.emplace(self->parsing_headers);
    self->section_bytes = n;
    return n;
  }
  if (!line.empty()) {
    if (self->parsing_fields) (void)self->parsing_fields->read(line);
    return n;
  }
  const unsigned code = self->parsing_status;
  if (code >= 100 && code <= 199 && code != 101) {
    self->interims.emplace_back(code, std::move(self->parsing_headers));
    self->parsing_headers.clear();
  } else {
    self->on_head_complete();
  }
  self->changed.notify();
  return n;
}

void curl_state::on_head_complete() {
  status = parsing_status;
  headers = std::move(parsing_headers);
  parsing_headers.clear();
  head_ready = true;
  section_bytes = 0; // the trailers count from here
  header_timer.cancel();
  // A body framed by Transfer-Encoding has no length; a Content-Length beside it would let the
  // next reader of these bytes frame them otherwise.
  if (headers.contains("Transfer-Encoding")) headers.erase("Content-Length");
  // Transparent gzip: the consumer sees the plain body, with no coding and no length.
  if (iequals(headers.get("Content-Encoding"), "gzip")) {
    gunzip = std::make_unique<gzip_decoder>(max_piece);
    headers.erase("Content-Encoding");
    headers.erase("Content-Length");
  }
}

size_t curl_state::on_read(char* buffer, size_t size, size_t count, void* userp) {
  auto* self = static_cast<curl_state*>(userp);
  if (self->upload_failed) return CURL_READFUNC_ABORT;
  if (!self->upload.empty()) {
    const std::size_t n = std::min(size * count, self->upload.size());
    std::memcpy(buffer, self->upload.data(), n);
    self->upload.remove_prefix(n);
    self->uploaded += n;
    if (self->upload.empty()) self->upload_taken.notify();
    if (self->body_kind == body_framing::sized && self->uploaded >= self->body_size)
      self->start_header_timer();
    return n;
  }
  if (self->upload_finished) {
    self->start_header_timer();
    return 0;
  }
  self->send_paused = true;
  self->wants_body.notify();
  return CURL_READFUNC_PAUSE;
}

// CURLOPT_PREREQFUNCTION: the connection is up and the request is about to go; a request with
// no body has then been sent as far as the response-header limit is concerned.
int curl_state::on_prereq(void* userp, char*, char*, int, int) {
  auto* self = static_cast<curl_state*>(userp);
  self->connected = true;
  self->handshake_timer.cancel();
  if (self->body_kind == body_framing::none) self->start_header_timer();
  return CURL_PREREQFUNC_OK;
}

// CURLOPT_XFERINFOFUNCTION: curl asks this while it runs the transfer; a non-zero answer makes it
// end the transfer itself, which over HTTP/2 resets just this stream on the wire.
int curl_state::on_progress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<curl_state*>(userp)->abort_requested ? 1 : 0;
}

// Removing a running transfer leaves an HTTP/2 stream open at the peer (the reset curl queues is
// not sent until the connection is used again). So the transfer is first made to end itself:
// its connection's socket is run, the progress callback refuses, curl resets the stream (or
// closes an HTTP/1 connection). Only what is not ended that way is removed at once.
void curl_state::end_on_the_wire(std::string reason) {
  if (done) return;
  error = std::move(reason);
  abort_requested = true;
  if (attached) {
    // The last transfer on a connection closes it instead of returning it to the pool; one
    // that shares it with others leaves it open (libcurl keeps a connection in use).
    (void)curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    transport.run_all();
  }
  if (!done) finish(CURLE_ABORTED_BY_CALLBACK);
  // The reset of a shared HTTP/2 connection goes out when the connection is next driven.
  transport.run_all();
}

// CURLOPT_SSL_CTX_FUNCTION: every new TLS context shares the store read at start-up.
CURLcode curl_state::on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) {
  auto* self = static_cast<curl_state*>(userp);
  auto* store = static_cast<X509_STORE*>(self->transport.trust->native());
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  // libcurl asks OpenSSL to free a connection's 16 KiB record buffers whenever they run empty,
  // which means two large allocations for every exchange on a kept connection; the few
  // pooled TLS connections rather keep theirs.
  SSL_CTX_clear_mode(static_cast<SSL_CTX*>(ssl_ctx), SSL_MODE_RELEASE_BUFFERS);
  // The TCP connection is up and the handshake starts now.
  self->handshake_timer.expires_after(std::chrono::seconds(10));
  self->handshake_timer.async_wait([self](error_code ec) {
    if (!ec && !self->connected) self->end_on_the_wire("net/http: TLS handshake timeout");
  });
  return CURLE_OK;
}

// Returns whether the sink wants more.
bool curl_state::sink_to_decoder(std::string_view bytes) {
  if (broken) return false;
  if (!gunzip) return sink(bytes);
  raw.assign(bytes);
  gunzip->set_input(raw);
  bool wanted = true;
  while (wanted && produce_data())
    wanted = sink(current);
  raw.clear();
  gunzip->set_input({});
  return wanted && !broken;
}

bool curl_state::produce_data() {
  if (!gunzip) {
    if (raw.empty() || raw_handed_out) return false;
    raw_handed_out = true;
    current = raw;
    return true;
  }
  std::string_view piece;
  switch (gunzip->next(piece)) {
  case gzip_decoder::result::output:
    current = piece;
    return true;
  case gzip_decoder::result::need_input:
    return false;
  case gzip_decoder::result::failed:
    error = gunzip->error();
    return mark_broken();
  }
  return false;
}

bool curl_state::mark_broken() {
  // The transfer itself may have completed already: the body is broken all the same.
  broken = true;
  // Inside libcurl's callback the transfer cannot be removed; it is ended from next().
  if (!sink) finish(CURLE_BAD_CONTENT_ENCODING);
  changed.notify();
  return false;
}

void curl_state::release_current() {
  current = {};
  const bool raw_used = gunzip ? gunzip->input_used_up() : raw_handed_out;
  if (!raw.empty() && raw_used) {
    raw.clear();
    if (gunzip) gunzip->set_input({});
    raw_handed_out = false;
    if (recv_paused) {
      recv_paused = false;
      update_pause();
    }
  }
}

CURL* curl_transport::impl::new_easy() const {
  CURL* easy = curl_easy_init();
  if (!easy) return nullptr;
  easy_options opt(easy);
  opt(CURLOPT_NOSIGNAL, 1L);
  // libcurl only ever gets a URL the service rebuilt from checked parts: no other scheme, no
  // redirect, no squashing of dot segments that would change the path the check approved.
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_PATH_AS_IS, 1L);
  opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  opt(CURLOPT_CONNECTTIMEOUT_MS, 30'000L);
  opt(CURLOPT_TCP_KEEPALIVE, 1L);
  opt(CURLOPT_TCP_KEEPIDLE, 30L);
  opt(CURLOPT_TCP_KEEPINTVL, 30L);
  opt(CURLOPT_MAXAGE_CONN, 90L);
  // Trust comes from the store read at start-up; libcurl's own default bundle is not loaded.
  opt(CURLOPT_CAINFO, static_cast<char*>(nullptr));
  opt(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  opt(CURLOPT_SSL_CTX_FUNCTION, &curl_state::on_ssl_ctx);
  opt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  opt(CURLOPT_NOPROXY, "");
  opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // gzip is asked for by a header of ours and decoded here; other codings pass untouched.
  opt(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  opt(CURLOPT_WRITEFUNCTION, &curl_state::on_write);
  opt(CURLOPT_HEADERFUNCTION, &curl_state::on_header);
  opt(CURLOPT_NOPROGRESS, 0L);
  opt(CURLOPT_XFERINFOFUNCTION, &curl_state::on_progress);
  opt(CURLOPT_READFUNCTION, &curl_state::on_read);
  opt(CURLOPT_PREREQFUNCTION, &curl_state::on_prereq);
  if (options.user_agent) opt(CURLOPT_USERAGENT, options.user_agent->c_str());
  if (opt.refused() != CURLE_OK) {
    curl_easy_cleanup(easy);
    return nullptr;
  }
  return easy;
}

void curl_transport::impl::collect_completions() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    const CURLcode code = message->data.result; // copied before the handle is removed
    curl_state* owner = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
    if (owner) owner->finish(code);
  }
}

// ---------------------------------------------------------------------------------------------
// exchange

namespace {

class curl_exchange final : public exchange {
public:
  curl_exchange(curl_transport::impl& transport, outbound_request&& request)
      : state_(std::make_unique<curl_state>(transport, std::move(request))) {}

  void start() override;
  task<bool> send(std::string_view bytes) override;
  task<bool> body_wanted() override;
  // Trailers are not sent: libcurl would want them from a callback of its own.
  void finish_upload(const header_map& trailers) override;
  void fail_upload() override;
  void set_body_sink(std::function<bool(std::string_view)> sink) override;
  [[nodiscard]] bool body_ready() const override;
  task<event> next() override;
  [[nodiscard]] unsigned status() const override;
  [[nodiscard]] const header_map& headers() const override;
  [[nodiscard]] unsigned interim_status() const override;
  [[nodiscard]] const header_map& interim_headers() const override;
  [[nodiscard]] std::string_view data() const override;
  [[nodiscard]] const header_map& trailers() const override;
  [[nodiscard]] bool finished() const override;
  [[nodiscard]] std::string error_text() const override;
  void abort() override;

private:
  std::unique_ptr<curl_state> state_;
};

} // namespace

std::unique_ptr<exchange> curl_transport::open(outbound_request request) {
  return std::make_unique<curl_exchange>(*impl_, std::move(request));
}

void curl_exchange::start() {
  state_->start();
}

void curl_exchange::set_body_sink(std::function<bool(std::string_view)> sink) {
  state_->sink = std::move(sink);
}

task<bool> curl_exchange::send(std::string_view bytes) {
  curl_state& s = *state_;
  if (s.done) co_return false;
  s.upload = bytes;
  s.upload_taken.reset();
  if (s.send_paused) {
    s.send_paused = false;
    s.update_pause();
  }
  while (!s.upload.empty() && !s.done) {
    co_await s.upload_taken.wait();
    s.upload_taken.reset();
  }
  const bool taken = s.upload.empty();
  s.upload = {};
  co_return taken;
}

task<bool> curl_exchange::body_wanted() {
  co_await state_->wants_body.wait();
  co_return !state_->done;
}

void curl_exchange::finish_upload(const header_map&) {
  curl_state& s = *state_;
  s.upload_finished = true;
  if (s.send_paused) {
    s.send_paused = false;
    s.update_pause();
  }
}

void curl_exchange::fail_upload() {
  curl_state& s = *state_;
  s.upload_failed = true;
  if (s.send_paused) {
    s.send_paused = false;
    s.update_pause();
  }
  s.fail("request body broke off");
}

task<exchange::event> curl_exchange::next() {
  curl_state& s = *state_;
  s.release_current();
  for (;;) {
    // Reset before looking: releasing bytes below may resume curl, whose callbacks can then
    // deliver at once, and that wake-up must not be lost.
    s.changed.reset();
    if (!s.interims.empty() && !s.head_delivered) {
      s.interim_status = s.interims.front().first;
      s.interim_headers = std::move(s.interims.front().second);
      s.interims.pop_front();
      co_return event::interim;
    }
    if (s.head_ready && !s.head_delivered && s.interims.empty()) {
      s.head_delivered = true;
      co_return event::head;
    }
    if (s.head_delivered && s.sink) {
      if (s.broken) {
        s.finish(CURLE_BAD_CONTENT_ENCODING);
        co_return event::failed;
      }
      if (s.sink_satisfied) co_return event::end;
      if (s.done) {
        const bool cut_short = s.gunzip && s.gunzip->inside_member();
        if (cut_short) s.error = "unexpected EOF";
        co_return s.result == CURLE_OK && !cut_short ? event::end : event::failed;
      }
    } else if (s.head_delivered) {
      if (s.broken) co_return event::failed;
      if (s.produce_data()) co_return event::data;
      if (s.broken) co_return event::failed;
      s.release_current(); // all bytes used up without output: let curl deliver more
      if (s.done && s.raw.empty()) {
        if (s.result != CURLE_OK) co_return event::failed;
        if (s.gunzip && s.gunzip->inside_member()) {
          s.error = "unexpected EOF";
          co_return event::failed;
        }
        co_return event::end;
      }
    } else if (s.done) {
      if (s.error.empty()) s.error = "no response";
      co_return event::failed;
    }
    co_await s.changed.wait();
  }
}

bool curl_exchange::body_ready() const {
  const curl_state& s = *state_;
  // Decoded bytes cannot be promised before zlib has seen the input.
  return s.head_delivered && !s.sink && !s.gunzip && !s.raw.empty() && !s.raw_handed_out;
}

unsigned curl_exchange::status() const {
  return state_->status;
}
const header_map& curl_exchange::headers() const {
  return state_->headers;
}
unsigned curl_exchange::interim_status() const {
  return state_->interim_status;
}
const header_map& curl_exchange::interim_headers() const {
  return state_->interim_headers;
}
std::string_view curl_exchange::data() const {
  return state_->current;
}
const header_map& curl_exchange::trailers() const {
  curl_state& s = *state_;
  field_reader fields(s.trailers);
  for (std::string_view rest = s.trailer_text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = without_line_end(rest.substr(0, end));
    if (!line.empty()) (void)fields.read(line);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  std::string().swap(s.trailer_text);
  return s.trailers;
}
bool curl_exchange::finished() const {
  return state_->done;
}
std::string curl_exchange::error_text() const {
  return state_->error;
}
void curl_exchange::abort() {
  state_->end_on_the_wire("context canceled");
}

} // namespace proxy::platform
