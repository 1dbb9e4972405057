// The HTTP/1.1 client, over plain TCP or TLS.
//
// One exchange runs on up to three coroutines that never touch the socket at the same time in
// the same direction: the one start() spawns connects and, for a request with no body to
// stream, writes it; the uploader's send() and finish_upload() write the rest; the consumer's
// next() reads, and only once the head has been written, so a retry on a new connection never
// pulls a socket from under a read.
#include "proxy/platform/client/http1_client.hpp"
#include "proxy/platform/runtime/no_throw.hpp"

#include "proxy/platform/client/dialer.hpp"
#include "proxy/platform/client/http1_response.hpp"
#include "proxy/platform/client/tunnel.hpp"
#include "proxy/platform/formats/gzip_decoder.hpp"
#include "proxy/platform/runtime/event.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <list>
#include <unordered_map>
#include <vector>

namespace proxy::platform {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using tcp = net::ip::tcp;

constexpr std::size_t max_piece = 32u << 10;
// A streamed upload's head waits this long for the first body bytes to go out with them; then
// it goes alone, so that the peer sees the request begin however slow the caller is.
constexpr auto head_gather_window = std::chrono::milliseconds(100);
constexpr std::size_t max_response_head = 10u << 20;
constexpr std::size_t small_read = 4u << 10;

struct connection {
  explicit connection(tcp::socket s) : plain(std::move(s)), watch_done(plain.get_executor()) {}
  explicit connection(std::unique_ptr<tls_stream> t)
      : plain(t->get_executor()), tls(std::move(t)), watch_done(plain.get_executor()) {}

  tcp::socket& socket() { return tls ? tls->lowest_layer() : plain; }

  void close() {
    error_code ignored;
    socket().close(ignored);
  }

  // A connection closed with nothing in flight, only because the pool has no room for it, is
  // reset rather than shut down: a closed one would sit in TIME_WAIT here, and under a steady
  // load on one host those pile up until every new connection's port search crawls.
  void discard() {
    error_code ignored;
    socket().set_option(net::socket_base::linger(true, 0), ignored);
    socket().close(ignored);
  }

  task<std::tuple<error_code, std::size_t>> write(const std::vector<net::const_buffer>& buffers) {
    if (tls) co_return co_await net::async_write(*tls, buffers, no_throw);
    co_return co_await net::async_write(plain, buffers, no_throw);
  }

  // Unused (closed) when the connection speaks TLS: the TLS stream owns the socket then.
  tcp::socket plain;
  std::unique_ptr<tls_stream> tls;
  std::string key;
  // Whether it served an exchange before: only such a connection may have been closed by its
  // peer while it waited, which is what a retry is for.
  bool reused = false;

  // While idle in the pool.
  bool idle = false;
  std::chrono::steady_clock::time_point idle_since;
  std::list<std::shared_ptr<connection>>::iterator lru_at;
  // The one byte an idle connection's watch may read: anything that arrives ends it.
  char probe = 0;
  bool watching = false;
  bool watch_tripped = false;
  event watch_done;
};

// A request that found no idle connection: it takes whichever comes first, the connection it
// dialed or one another exchange gives back.
struct waiter {
  explicit waiter(const net::any_io_executor& ex) : ready(ex) {}
  std::shared_ptr<connection> delivered;
  std::string error; // why the dial failed, when nothing was delivered
  bool done = false;
  event ready;
};

std::string pool_key(const outbound_request& r) {
  return (r.https ? "https|" : "http|") + r.address + "|" + std::to_string(r.port) + "|" +
         r.proxy.value_or("");
}

// Where a dial goes: the peer, through the proxy when there is one.
struct dial_target {
  std::string address;
  std::uint16_t port = 0;
  std::optional<std::string> proxy;
};

// host:port as a CONNECT request or a log names it, an IPv6 address in brackets.
std::string authority(const dial_target& to) {
  const bool v6 = to.address.find(':') != std::string::npos;
  return (v6 ? "[" + to.address + "]" : to.address) + ":" + std::to_string(to.port);
}

// A failed read in the words the log shows for it: "read tcp 10.0.0.5:8000: read: connection
// reset by peer", the system's message in lower case as the default client words it.
std::string read_error(const outbound_request& r, const error_code& ec) {
  std::string message = ec.message();
  if (!message.empty() && message.front() >= 'A' && message.front() <= 'Z')
    message.front() = static_cast<char>(message.front() - 'A' + 'a');
  return "read tcp " + authority({r.address, r.port, std::nullopt}) + ": read: " + message;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The pool

struct http1_transport::pool : std::enable_shared_from_this<pool> {
  pool(net::io_context& io_context, http1_options opts)
      : io(io_context), options(std::move(opts)), sweep(io_context) {}

  ~pool() { close_all(); }

  void close_all() {
    closed = true;
    for (const auto& c : lru) {
      c->idle = false;
      c->close();
    }
    lru.clear();
    idle.clear();
    for (auto& [key, queue] : waiting)
      for (const auto& weak : queue)
        if (const auto w = weak.lock(); w && !w->done) {
          w->done = true;
          w->error = "transport closed";
          w->ready.notify();
        }
    waiting.clear();
    sweep.cancel();
  }

  // A connection whose answer was read to the end, and nothing else, comes back here: to a
  // request waiting for one first, else to the idle list.
  void put(const std::shared_ptr<connection>& c) {
    if (closed || !c->socket().is_open()) return c->close();
    if (deliver(c)) return;
    auto& here = idle[c->key];
    if (here.size() >= options.max_idle_per_host) return c->discard();
    c->idle = true;
    c->reused = true;
    c->idle_since = std::chrono::steady_clock::now();
    here.push_back(c);
    c->lru_at = lru.insert(lru.end(), c);
    if (lru.size() > options.max_idle) {
      const std::shared_ptr<connection> oldest = lru.front();
      remove(*oldest);
      oldest->discard();
    }
    watch(c);
    arm_sweep();
  }

  // Bytes or an end from the peer of an idle connection mean it can carry nothing more: it is
  // closed at once. The read is tried before waiting, so bytes that came before the watch did
  // are seen too.
  void watch(const std::shared_ptr<connection>& c) {
    c->watching = true;
    c->watch_tripped = false;
    c->watch_done.reset();
    auto on_bytes = [self = weak_from_this(), c](error_code ec, std::size_t) {
      c->watching = false;
      if (ec != net::error::operation_aborted) {
        c->watch_tripped = true;
        if (const auto p = self.lock(); p && c->idle) p->remove(*c);
        c->close();
      }
      c->watch_done.notify();
    };
    // A TLS connection is watched on its socket, not through TLS: a read through TLS is not
    // reliably cancelled (between two of its socket reads there is none to cancel), so a
    // connection taken from the pool could wait for its watch forever. Any record that comes,
    // a late session ticket too, then ends the idle connection.
    if (c->tls)
      c->tls->lowest_layer().async_wait(
          tcp::socket::wait_read,
          [on_bytes = std::move(on_bytes)](error_code ec) mutable { on_bytes(ec, 0); });
    else
      c->plain.async_read_some(net::buffer(&c->probe, 1), std::move(on_bytes));
  }

  void remove(connection& c) {
    if (!c.idle) return;
    c.idle = false;
    auto& here = idle[c.key];
    std::erase_if(here, [&](const std::shared_ptr<connection>& p) { return p.get() == &c; });
    if (here.empty()) idle.erase(c.key);
    lru.erase(c.lru_at);
  }

  bool deliver(const std::shared_ptr<connection>& c) {
    const auto it = waiting.find(c->key);
    if (it == waiting.end()) return false;
    auto& queue = it->second;
    while (!queue.empty()) {
      const std::shared_ptr<waiter> w = queue.front().lock();
      queue.pop_front();
      if (!w || w->done) continue;
      w->done = true;
      w->delivered = c;
      w->ready.notify();
      if (queue.empty()) waiting.erase(it);
      return true;
    }
    waiting.erase(it);
    return false;
  }

  // Starts a dial for `w`, which waits in line for `key` meanwhile. A dial that finishes after
  // `w` was served gives its connection to the pool like any other.
  void wait_and_dial(const std::shared_ptr<waiter>& w, const std::string& key,
                     const dial_target& to) {
    waiting[key].push_back(w);
    net::co_spawn(io, dial_for(shared_from_this(), w, key, to), net::detached);
  }

  static task<> dial_for(std::shared_ptr<pool> self, std::shared_ptr<waiter> w, std::string key,
                         dial_target to) {
    std::string error;
    std::shared_ptr<connection> c = co_await self->dial(key, to, error);
    if (!c) {
      if (!w->done) {
        w->done = true;
        w->error = std::move(error);
        w->ready.notify();
      }
      co_return;
    }
    if (!w->done) {
      w->done = true;
      w->delivered = std::move(c);
      w->ready.notify();
      co_return;
    }
    self->put(c);
  }

  task<std::shared_ptr<connection>> dial(const std::string& key, const dial_target& to,
                                         std::string& error) {
    std::optional<proxy_address> via;
    if (to.proxy) {
      via = parse_proxy_address(*to.proxy);
      if (!via) {
        error = "proxyconnect tcp: the proxy address does not parse";
        co_return nullptr;
      }
    }
    dial_options how;
    how.timeout = options.connect_timeout;
    how.keepalive = options.keepalive;
    std::string host = via ? via->host : to.address;
    dial_result dialed =
        co_await platform::dial(io.get_executor(), std::move(host), via ? via->port : to.port, how);
    if (!dialed.socket) {
      error = (via ? "proxyconnect tcp: " : "") + dialed.error;
      co_return nullptr;
    }
    if (!key.starts_with("https|")) {
      auto c = std::make_shared<connection>(std::move(*dialed.socket));
      c->key = key;
      co_return c;
    }
    if (!options.tls) {
      error = "no TLS client for https";
      co_return nullptr;
    }
    std::unique_ptr<tls_stream> stream =
        co_await through(std::move(*dialed.socket), via, to, error);
    if (!stream) co_return nullptr;
    const tls_outcome outcome =
        co_await options.tls->handshake(*stream, to.address, options.tls_handshake_timeout);
    if (!outcome.error.empty()) {
      error = outcome.error;
      co_return nullptr;
    }
    if (outcome.protocol == "h2") {
      error = http2_chosen;
      if (options.on_http2) options.on_http2(to.address, to.port, to.proxy, std::move(stream));
      co_return nullptr;
    }
    if (!outcome.protocol.empty() && outcome.protocol != "http/1.1") {
      error = "the peer chose " + outcome.protocol + ", which this client does not speak";
      co_return nullptr;
    }
    auto c = std::make_shared<connection>(std::move(stream));
    c->key = key;
    co_return c;
  }

  // The stream TLS to the peer starts on: the connection itself, or the tunnel a proxy opens on
  // it (an https proxy is spoken to over TLS of its own, which offers no HTTP/2).
  task<std::unique_ptr<tls_stream>> through(tcp::socket socket,
                                            const std::optional<proxy_address>& via,
                                            const dial_target& to, std::string& error) {
    auto& context = options.tls->context();
    if (!via) co_return std::make_unique<tls_stream>(std::move(socket), context);
    if (via->scheme == "socks5h") {
      error = co_await open_socks5(socket, to.address, to.port, via->credentials);
      if (!error.empty()) co_return nullptr;
      co_return std::make_unique<tls_stream>(std::move(socket), context);
    }
    if (via->scheme != "https") {
      const std::string target = authority(to);
      error = co_await open_tunnel(socket, target, via->credentials, options.proxy_user_agent);
      if (!error.empty()) co_return nullptr;
      co_return std::make_unique<tls_stream>(std::move(socket), context);
    }
    auto outer = std::make_unique<tls_stream>(std::move(socket), context);
    static constexpr unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_set_alpn_protos(outer->native_handle(), http11, sizeof http11);
    const tls_outcome outcome =
        co_await options.tls->handshake(*outer, via->host, options.tls_handshake_timeout);
    if (!outcome.error.empty()) {
      error = "proxyconnect tcp: " + outcome.error;
      co_return nullptr;
    }
    const std::string target = authority(to);
    error = co_await open_tunnel(*outer, target, via->credentials, options.proxy_user_agent);
    if (!error.empty()) co_return nullptr;
    co_return std::make_unique<tls_stream>(tls_carrier(std::move(outer)), context);
  }

  // The most recently used idle connection to `key` whose watch ended quietly, or null.
  task<std::shared_ptr<connection>> take(const std::string& key) {
    for (;;) {
      const auto it = idle.find(key);
      if (it == idle.end()) co_return nullptr;
      std::shared_ptr<connection> c = it->second.back();
      remove(*c);
      if (c->watching) {
        error_code ignored;
        c->socket().cancel(ignored);
        co_await c->watch_done.wait();
      }
      if (!c->watch_tripped && c->socket().is_open()) co_return c;
    }
  }

  // One timer for the whole pool, due when the oldest idle connection is.
  void arm_sweep() {
    if (sweeping || lru.empty()) return;
    sweeping = true;
    sweep.expires_at(lru.front()->idle_since + options.idle_timeout);
    sweep.async_wait([self = weak_from_this()](error_code ec) {
      const auto p = self.lock();
      if (!p) return;
      p->sweeping = false;
      if (ec) return;
      const auto now = std::chrono::steady_clock::now();
      while (!p->lru.empty() && p->lru.front()->idle_since + p->options.idle_timeout <= now) {
        const std::shared_ptr<connection> oldest = p->lru.front();
        p->remove(*oldest);
        oldest->close();
      }
      p->arm_sweep();
    });
  }

  net::io_context& io;
  http1_options options;
  std::unordered_map<std::string, std::vector<std::shared_ptr<connection>>> idle;
  std::list<std::shared_ptr<connection>> lru; // oldest first
  std::unordered_map<std::string, std::deque<std::weak_ptr<waiter>>> waiting;
  net::steady_timer sweep;
  bool sweeping = false;
  bool closed = false;
};

// ---------------------------------------------------------------------------------------------
// One exchange

namespace {

struct http1_state : std::enable_shared_from_this<http1_state> {
  http1_state(std::shared_ptr<http1_transport::pool> p, outbound_request&& r)
      : pool(std::move(p)), request(std::move(r)), key(pool_key(request)),
        connected(pool->io.get_executor()), head_written(pool->io.get_executor()),
        gather_timer(pool->io), header_timer(pool->io), decoder(max_response_head, max_piece) {}

  void build_head();
  task<> run();
  task<std::shared_ptr<connection>> dial();
  task<bool> write_first(std::vector<net::const_buffer> buffers);
  task<bool> write_more(std::vector<net::const_buffer> buffers);
  task<bool> write_with_head(std::vector<net::const_buffer> buffers);
  task<> write_head_alone();
  task<> write_end();
  void request_complete();
  void fail(std::string why);
  void close_connection();
  task<exchange::event> next();
  task<bool> fill();
  task<bool> fill_from_tls();
  exchange::event ended();
  bool rest_ends_here();
  bool replayable() const;
  bool may_send_again() const;
  task<bool> send_again();
  bool produce_decoded();
  void release_buffer() {
    buffer.reset();
    capacity = begin = end = 0;
  }

  std::shared_ptr<http1_transport::pool> pool;
  outbound_request request;
  std::string key;
  std::string head;
  std::shared_ptr<connection> conn;
  std::shared_ptr<waiter> waiting; // while no connection is at hand
  bool retried = false;

  event connected;           // a connection is up, or the exchange failed first
  event head_written;        // the head went out, or the exchange failed first
  bool head_claimed = false; // a write that carries the head has begun
  net::steady_timer gather_timer;
  bool upload_done = false;
  bool upload_writing = false;
  std::uint64_t uploaded = 0;
  net::steady_timer header_timer;

  bool failed = false;
  bool finished = false;
  std::string error;

  // Reading: bytes [begin, end) of `buffer` are not used yet. No buffer is held while the
  // connection is waited on with nothing unread.
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  bool reads_fill = false; // the last read filled its buffer: more is likely waiting
  response_decoder decoder;
  bool head_delivered = false;
  unsigned status = 0;
  header_map headers;
  unsigned interim_status = 0;
  header_map interim_headers;
  std::string_view piece;
  std::unique_ptr<gzip_decoder> gunzip;
  std::function<bool(std::string_view)> sink;
};

void http1_state::build_head() {
  head.reserve(128 + request.path.size() + request.host.size());
  head.append(request.method).append(" ").append(request.path).append(" HTTP/1.1\r\n");
  append_wire_field(head, "Host", request.host);
  switch (request.body) {
  case body_framing::none:
    // A method that carries a body says it has none.
    if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH")
      head.append("Content-Length: 0\r\n");
    break;
  case body_framing::sized:
    head.append("Content-Length: ").append(std::to_string(request.body_size)).append("\r\n");
    break;
  case body_framing::chunked:
    head.append("Transfer-Encoding: chunked\r\n");
    break;
  }
  for (const auto& f : request.fields.fields())
    append_wire_field(head, f.name, f.value);
  head.append("\r\n");
}

void http1_state::fail(std::string why) {
  if (failed || finished) return;
  failed = true;
  error = std::move(why);
  if (waiting && !waiting->done) {
    waiting->done = true;
    waiting->ready.notify();
  }
  gather_timer.cancel();
  header_timer.cancel();
  close_connection();
  connected.notify();
  head_written.notify();
}

void http1_state::close_connection() {
  if (conn) conn->close();
}

// A connection of its own, for the one retry.
task<std::shared_ptr<connection>> http1_state::dial() {
  std::string why;
  // Named, not a temporary: g++ 12 may destroy a temporary of a co_await expression twice.
  const dial_target to{request.address, request.port, request.proxy};
  std::shared_ptr<connection> c = co_await pool->dial(key, to, why);
  if (!c) error = why;
  co_return c;
}

task<> http1_state::run() {
  const auto self = shared_from_this();
  std::shared_ptr<connection> pooled = co_await pool->take(key);
  if (pooled) {
    conn = std::move(pooled);
  } else {
    waiting = std::make_shared<waiter>(pool->io.get_executor());
    pool->wait_and_dial(waiting, key, {request.address, request.port, request.proxy});
    co_await waiting->ready.wait();
    conn = std::move(waiting->delivered);
    const std::string why = waiting->error;
    waiting.reset();
    if (!conn) co_return fail(why);
  }
  if (failed) {
    // Aborted while it waited: the connection was never used and serves the next request.
    pool->put(conn);
    conn.reset();
    co_return;
  }
  connected.notify();
  if (request.body == body_framing::none || request.whole_body) {
    std::vector<net::const_buffer> out;
    if (request.whole_body) out.push_back(net::buffer(*request.whole_body));
    const bool written = co_await write_with_head(std::move(out));
    if (written) request_complete();
    co_return;
  }
  gather_timer.expires_after(head_gather_window);
  gather_timer.async_wait([weak = weak_from_this()](error_code ec) {
    const auto s = weak.lock();
    if (s && !ec && !s->head_claimed && !s->failed)
      net::co_spawn(s->pool->io, s->write_head_alone(), net::detached);
  });
}

task<> http1_state::write_head_alone() {
  co_await write_with_head({});
}

// `buffers` go out after the head: with it when no write has carried it yet, else once it is out.
task<bool> http1_state::write_with_head(std::vector<net::const_buffer> buffers) {
  const auto self = shared_from_this();
  if (!head_claimed) {
    head_claimed = true;
    gather_timer.cancel();
    buffers.insert(buffers.begin(), net::buffer(head));
    co_return co_await write_first(std::move(buffers));
  }
  co_await head_written.wait();
  if (failed) co_return false;
  if (buffers.empty()) co_return true;
  co_return co_await write_more(std::move(buffers));
}

// The head goes out with the first body bytes. On a reused connection its peer may have closed
// while it waited: a write of which nothing went out is tried once more on a new connection.
task<bool> http1_state::write_first(std::vector<net::const_buffer> buffers) {
  const auto self = shared_from_this();
  for (;;) {
    const auto [ec, n] = co_await conn->write(buffers);
    if (failed) co_return false;
    if (!ec) {
      head_written.notify();
      // A request that may be sent again keeps its head for that; anything else will not be
      // sent again, and a held stream keeps none of it.
      if (replayable()) co_return true;
      std::string().swap(head);
      request.whole_body.reset();
      request.fields = {};
      std::string().swap(request.path);
      std::string().swap(request.host);
      co_return true;
    }
    if (n == 0 && conn->reused && !retried) {
      retried = true;
      conn->close();
      conn = co_await dial();
      if (conn && !failed) continue;
    }
    fail("write tcp " + request.address + ":" + std::to_string(request.port) + ": " + ec.message());
    co_return false;
  }
}

task<bool> http1_state::write_more(std::vector<net::const_buffer> buffers) {
  const auto self = shared_from_this();
  const auto [ec, n] = co_await conn->write(buffers);
  if (failed) co_return false;
  if (ec) {
    fail("write tcp " + request.address + ":" + std::to_string(request.port) + ": " + ec.message());
    co_return false;
  }
  co_return true;
}

// The whole request is out: the wait for the head starts now.
void http1_state::request_complete() {
  upload_done = true;
  if (!pool->options.response_header_timeout || decoder.final_head() || failed) return;
  header_timer.expires_after(*pool->options.response_header_timeout);
  header_timer.async_wait([weak = weak_from_this()](error_code ec) {
    if (const auto s = weak.lock(); s && !ec && !s->decoder.final_head())
      s->fail("timeout awaiting response headers");
  });
}

task<> http1_state::write_end() {
  const auto self = shared_from_this();
  upload_writing = true;
  static constexpr std::string_view last_chunk = "0\r\n\r\n";
  bool ok = true;
  if (request.body == body_framing::chunked) {
    std::vector<net::const_buffer> out{net::buffer(last_chunk)};
    ok = co_await write_with_head(std::move(out));
  } else if (uploaded < request.body_size) {
    // The caller's body ended before its declared length: the peer must not take what came
    // for a whole body.
    fail("request body shorter than its declared length");
    ok = false;
  }
  upload_writing = false;
  if (ok) request_complete();
}

// Reads more bytes after the unused ones. false at the connection's end or on a failure.
task<bool> http1_state::fill() {
  const auto self = shared_from_this();
  if (begin == end) {
    begin = end = 0;
    // A small buffer that reads fill is traded for a whole piece's worth.
    if (buffer && reads_fill && capacity < max_piece) release_buffer();
  }
  for (;;) {
    if (failed || !conn) co_return false;
    if (buffer && begin > 0 && end == capacity) {
      std::memmove(buffer.get(), buffer.get() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (!buffer || end == capacity) {
      // A head may take up to the limit; a body needs no more than a piece and what is left.
      // A fresh buffer starts small unless the last read filled one: a stream of small pieces
      // then holds little while each piece waits for the caller.
      const std::size_t first = reads_fill ? max_piece : small_read;
      const std::size_t wanted = std::min(buffer ? std::max(max_piece, capacity * 2) : first,
                                          max_response_head + max_piece);
      auto grown = std::make_unique<char[]>(wanted);
      if (buffer) std::memcpy(grown.get(), buffer.get() + begin, end - begin);
      end -= begin;
      begin = 0;
      capacity = wanted;
      buffer = std::move(grown);
    }
    if (conn->tls) {
      const bool got = co_await fill_from_tls();
      co_return got;
    }
    error_code ec;
    const std::size_t n =
        conn->plain.read_some(net::buffer(buffer.get() + end, capacity - end), ec);
    if (!ec) {
      reads_fill = end + n == capacity;
      end += n;
      co_return true;
    }
    if (ec == net::error::eof) co_return false;
    if (ec != net::error::would_block && ec != net::error::try_again) {
      if (!failed) error = read_error(request, ec);
      co_return false;
    }
    if (begin == end) release_buffer();
    const auto [wait_ec] = co_await conn->plain.async_wait(tcp::socket::wait_read, no_throw);
    if (wait_ec) {
      if (!failed) error = read_error(request, wait_ec);
      co_return false;
    }
  }
}

// TLS may hold decrypted bytes the socket no longer shows, so its reads are never tried ahead.
task<bool> http1_state::fill_from_tls() {
  const auto [ec, n] = co_await conn->tls->async_read_some(
      net::buffer(buffer.get() + end, capacity - end), no_throw);
  if (!ec) {
    reads_fill = end + n == capacity;
    end += n;
    co_return true;
  }
  // A peer that closes without a closing alert ends the stream as a plain close would.
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) co_return false;
  if (!failed) error = read_error(request, ec);
  co_return false;
}

// A request without a body whose method asks for nothing to change may go out twice.
bool http1_state::replayable() const {
  const std::string_view m = request.method;
  return request.body == body_framing::none &&
         (m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE");
}

// A reused connection that ended before any answer byte was most likely closed by its peer
// while it sat idle: such a request is sent once more, on a new connection.
bool http1_state::may_send_again() const {
  return replayable() && conn && conn->reused && !retried && !decoder.started();
}

task<bool> http1_state::send_again() {
  const auto self = shared_from_this();
  retried = true;
  error.clear();
  close_connection();
  conn = co_await dial();
  if (failed) co_return false;
  if (!conn) {
    fail(error);
    co_return false;
  }
  release_buffer();
  decoder.restart();
  const std::vector<net::const_buffer> out = {net::buffer(head)};
  const auto [ec, n] = co_await conn->write(out);
  if (failed) co_return false;
  if (ec) {
    fail("write tcp " + request.address + ":" + std::to_string(request.port) + ": " + ec.message());
    co_return false;
  }
  co_return true;
}

// Reads on through what is buffered, dropping it, without waiting for more: whether the body's
// end is among it.
bool http1_state::rest_ends_here() {
  if (gunzip) return false;
  for (;;) {
    std::string_view input =
        buffer ? std::string_view(buffer.get() + begin, end - begin) : std::string_view();
    const response_decoder::step step = decoder.next(input);
    begin = end - input.size();
    if (step == response_decoder::step::end) return true;
    if (step != response_decoder::step::data) return false;
  }
}

exchange::event http1_state::ended() {
  finished = true;
  header_timer.cancel();
  const bool reusable =
      decoder.keep_alive() && upload_done && !upload_writing && begin == end && !failed && conn;
  if (reusable)
    pool->put(conn);
  else
    close_connection();
  conn.reset();
  release_buffer();
  return exchange::event::end;
}

bool http1_state::produce_decoded() {
  std::string_view out;
  switch (gunzip->next(out)) {
  case gzip_decoder::result::output:
    piece = out;
    return true;
  case gzip_decoder::result::need_input:
    return false;
  case gzip_decoder::result::failed:
    fail(gunzip->error());
    return false;
  }
  return false;
}

task<exchange::event> http1_state::next() {
  const auto self = shared_from_this();
  piece = {};
  co_await head_written.wait();
  for (;;) {
    if (failed) co_return exchange::event::failed;
    if (finished) co_return exchange::event::end;
    if (gunzip && !gunzip->input_used_up()) {
      if (produce_decoded()) co_return exchange::event::data;
      if (failed) co_return exchange::event::failed;
    }
    std::string_view input(buffer.get() + begin, end - begin);
    if (!buffer) input = {};
    const response_decoder::step step = decoder.next(input);
    begin = end - input.size();
    switch (step) {
    case response_decoder::step::need_more: {
      const bool filled = co_await fill();
      if (!filled) {
        if (failed) co_return exchange::event::failed;
        // Only the peer's clean close can end a body; a read that failed ends none, whatever
        // the framing.
        const auto last = error.empty() ? decoder.at_eof() : response_decoder::step::failed;
        if (last == response_decoder::step::failed && may_send_again()) {
          const bool sent = co_await send_again();
          if (sent) continue;
          co_return exchange::event::failed;
        }
        if (last == response_decoder::step::failed) {
          // A reused connection that ended before any answer byte was closed by its peer while
          // idle; the message says so in the default client's words.
          fail(error.empty() ? decoder.error() : error);
          co_return exchange::event::failed;
        }
        if (gunzip && gunzip->inside_member()) {
          fail("unexpected EOF");
          co_return exchange::event::failed;
        }
        co_return ended();
      }
      break;
    }
    case response_decoder::step::head:
      if (decoder.status() >= 100 && decoder.status() <= 199 && decoder.status() != 101) {
        interim_status = decoder.status();
        interim_headers = std::move(decoder.headers());
        co_return exchange::event::interim;
      }
      header_timer.cancel();
      status = decoder.status();
      headers = std::move(decoder.headers());
      if (status == 101) {
        fail("the peer switched protocols");
        co_return exchange::event::failed;
      }
      // Transparent gzip: the consumer sees the plain body, with no coding and no length.
      if (iequals(headers.get("Content-Encoding"), "gzip")) {
        gunzip = std::make_unique<gzip_decoder>(max_piece);
        headers.erase("Content-Encoding");
        headers.erase("Content-Length");
      }
      head_delivered = true;
      co_return exchange::event::head;
    case response_decoder::step::data:
      if (!gunzip) {
        piece = decoder.data();
        co_return exchange::event::data;
      }
      gunzip->set_input(decoder.data());
      break;
    case response_decoder::step::end:
      if (gunzip && gunzip->inside_member()) {
        fail("unexpected EOF");
        co_return exchange::event::failed;
      }
      co_return ended();
    case response_decoder::step::failed:
      fail(decoder.error());
      co_return exchange::event::failed;
    }
  }
}

class http1_exchange final : public exchange {
public:
  http1_exchange(std::shared_ptr<http1_transport::pool> pool, outbound_request&& request)
      : s_(std::make_shared<http1_state>(std::move(pool), std::move(request))) {}
  ~http1_exchange() override {
    // Whatever is not over ends now, and its connection with it.
    if (!s_->finished) s_->fail("exchange abandoned");
  }

  void start() override {
    s_->build_head();
    net::co_spawn(s_->pool->io, s_->run(), net::detached);
  }

  task<bool> send(std::string_view bytes) override {
    http1_state& s = *s_;
    if (s.failed || bytes.empty()) co_return !s.failed;
    std::array<char, 20> size_line{};
    std::vector<net::const_buffer> out;
    const bool chunked = s.request.body == body_framing::chunked;
    if (chunked) {
      const int n = std::snprintf(size_line.data(), size_line.size(), "%zx\r\n", bytes.size());
      out.push_back(net::buffer(size_line.data(), static_cast<std::size_t>(n)));
    }
    out.push_back(net::buffer(bytes));
    if (chunked) out.push_back(net::buffer("\r\n", 2));
    s.upload_writing = true;
    const bool ok = co_await s.write_with_head(std::move(out));
    s.upload_writing = false;
    if (!ok) co_return false;
    s.uploaded += bytes.size();
    if (!chunked && s.uploaded >= s.request.body_size) s.request_complete();
    co_return true;
  }

  task<bool> body_wanted() override {
    co_await s_->connected.wait();
    co_return !s_->failed;
  }

  void finish_upload() override {
    if (s_->failed || s_->upload_done) return;
    net::co_spawn(s_->pool->io, s_->write_end(), net::detached);
  }

  void fail_upload() override { s_->fail("request body broke off"); }

  void set_body_sink(std::function<bool(std::string_view)> sink) override {
    s_->sink = std::move(sink);
  }

  [[nodiscard]] bool body_ready() const override {
    const http1_state& s = *s_;
    return s.head_delivered && !s.gunzip && s.begin != s.end && !s.sink;
  }

  task<event> next() override {
    http1_state& s = *s_;
    if (!s.sink || !s.head_delivered) {
      const event ev = co_await s.next();
      co_return ev;
    }
    for (;;) {
      const event ev = co_await s.next();
      if (ev != event::data) co_return ev;
      if (!s.sink(s.piece)) {
        // The rest of the body is not wanted. If it is already here and ends, the connection
        // carries on; otherwise it cannot carry another exchange.
        if (s.rest_ends_here()) co_return s.ended();
        s.finished = true;
        s.close_connection();
        co_return event::end;
      }
    }
  }

  [[nodiscard]] unsigned status() const override { return s_->status; }
  [[nodiscard]] const header_map& headers() const override { return s_->headers; }
  [[nodiscard]] unsigned interim_status() const override { return s_->interim_status; }
  [[nodiscard]] const header_map& interim_headers() const override { return s_->interim_headers; }
  [[nodiscard]] std::string_view data() const override { return s_->piece; }
  [[nodiscard]] const header_map& trailers() const override { return s_->decoder.trailers(); }
  [[nodiscard]] bool finished() const override { return s_->finished || s_->failed; }
  [[nodiscard]] std::string error_text() const override { return s_->error; }

  void abort() override { s_->fail("context canceled"); }

private:
  std::shared_ptr<http1_state> s_;
};

} // namespace

http1_transport::http1_transport(net::io_context& io, http1_options options)
    : pool_(std::make_shared<pool>(io, std::move(options))) {}

http1_transport::~http1_transport() {
  pool_->close_all();
}

std::unique_ptr<exchange> http1_transport::open(outbound_request request) {
  return std::make_unique<http1_exchange>(pool_, std::move(request));
}

std::size_t http1_transport::idle_connections() const {
  return pool_->lru.size();
}

} // namespace proxy::platform
