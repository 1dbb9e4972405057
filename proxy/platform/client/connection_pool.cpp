// The pool's rules are the default client transport's: two idle connections per peer and a
// hundred in all, the one used last taken first, each closed after the idle timeout or as soon
// as its peer sends anything while it waits.
#include "proxy/platform/client/connection_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cerrno>

#include <sys/socket.h>

namespace proxy::platform {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using tcp = net::ip::tcp;
using clock = std::chrono::steady_clock;

} // namespace

struct connection_pool::idle_entry {
  explicit idle_entry(std::shared_ptr<http1_connection> c) : connection(std::move(c)) {}

  std::shared_ptr<http1_connection> connection;
  clock::time_point since;
  idle_list::iterator lru_at;
  bool idle = true;
  // Where the watch peeks at the first byte: anything that arrives ends the idle connection.
  char probe = 0;
};

// A request that found no connection at hand: it takes whichever comes first, the connection it
// dialed or one another exchange gives back; or it learns that its dial made an HTTP/2 one.
struct connection_pool::waiter {
  explicit waiter(const net::any_io_executor& ex)
      : ready(ex), dial_now(ex), grace([this] { dial_now.notify_here(); }) {}
  std::shared_ptr<http1_connection> delivered;
  std::optional<outbound_failure> failure;
  bool done = false;
  event ready;
  // While a connection lent out may come back for it, the dial waits for this.
  event dial_now;
  deadline_list::entry grace;

  void settle(std::optional<outbound_failure> f) {
    done = true;
    failure = std::move(f);
    ready.notify();
    if (grace.armed()) {
      grace.cancel();
      dial_now.notify();
    }
  }
};

struct connection_pool::probe {
  explicit probe(const net::any_io_executor& ex) : done(ex) {}
  event done;
};

connection_pool::connection_pool(net::io_context& io, connect_options connect, pool_options idle,
                                 http2_options http2)
    : io_(io), connect_(std::move(connect)), idle_rules_(idle), http2_rules_(http2),
      return_grace_(io.get_executor(), idle.return_grace), sweep_(io) {}

connection_pool::~connection_pool() {
  close_all();
}

void connection_pool::close_all() {
  closed_ = true;
  for (const auto& e : lru_) {
    e->idle = false;
    e->connection->close();
  }
  lru_.clear();
  for (auto& [key, slot] : peers_)
    for (const auto& weak : slot.waiting)
      if (const auto w = weak.lock(); w && !w->done)
        w->settle(outbound_failure{outbound_failure::kind::cancelled, "transport closed"});
  peers_.clear();
  for (auto& [key, p] : probing_)
    p->done.notify();
  probing_.clear();
  http2_.clear();
  sweep_.cancel();
}

task<std::variant<std::unique_ptr<codec_stream>, outbound_failure>>
connection_pool::open_stream(const outbound_request& request) {
  const auto self = shared_from_this();
  const std::string key = peer::key_of(request);
  for (;;) {
    if (closed_) co_return outbound_failure{outbound_failure::kind::cancelled, "transport closed"};
    if (http2_connection* c = with_room(key)) co_return c->open_stream(request);
    std::shared_ptr<http1_connection> idle = take_idle(key);
    if (idle) co_return lend(std::move(idle), request);
    if (const auto it = probing_.find(key); it != probing_.end()) {
      const std::shared_ptr<probe> p = it->second;
      co_await p->done.wait();
      continue;
    }
    const peer to = peer::of(request);
    const std::shared_ptr<waiter> w = co_await dial(to, key);
    if (w->failure) co_return std::move(*w->failure);
    if (w->delivered) co_return lend(std::move(w->delivered), request);
    // The dial made an HTTP/2 connection, kept now with room for this stream.
  }
}

std::unique_ptr<codec_stream> connection_pool::open_stream_now(const outbound_request& request) {
  // Plain http is never spoken in HTTP/2.
  if (closed_ || !request.https || http2_.empty()) return nullptr;
  http2_connection* c = with_room(peer::key_of(request));
  return c ? c->open_stream(request) : nullptr;
}

http2_connection* connection_pool::with_room(const std::string& key) {
  const auto it = http2_.find(key);
  if (it == http2_.end()) return nullptr;
  for (kept_http2& k : it->second)
    if (k.connection->can_open()) return k.connection.get();
  return nullptr;
}

// The idle connection to `key` used last that its peer left alone, or null. Its watch is
// cancelled, not waited for: the watch only peeks, so whatever it may have seen is still there
// for a peek here to see, and its late handler leaves a connection no longer idle alone.
std::shared_ptr<http1_connection> connection_pool::take_idle(const std::string& key) {
  for (;;) {
    const auto it = peers_.find(key);
    if (it == peers_.end() || it->second.idle.empty()) return nullptr;
    const std::shared_ptr<idle_entry> e = it->second.idle.back();
    remove(*e);
    tcp::socket& socket = e->connection->socket();
    error_code ignored;
    socket.cancel(ignored);
    char byte = 0;
    const bool quiet = socket.is_open() &&
                       ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
                       (errno == EAGAIN || errno == EWOULDBLOCK);
    if (quiet) return e->connection;
    e->connection->close();
  }
}

// Every connection lent is counted until its stream gives it back, open or closed.
std::unique_ptr<codec_stream> connection_pool::lend(std::shared_ptr<http1_connection> c,
                                                    const outbound_request& request) {
  ++peers_[c->peer_key].lent;
  return open_http1_stream(std::move(c), request, give_back());
}

// Starts a dial and waits in line for `key` meanwhile. A dial that finishes after its request
// was served gives its connection to the pool like any other. When more connections are lent
// out than requests wait ahead in line, one of them most likely comes back before a dial
// would be done: the dial waits the grace for that first. The line may still hold requests
// served by their own dials; counting them only makes a dial start sooner.
task<std::shared_ptr<connection_pool::waiter>> connection_pool::dial(const peer& to,
                                                                     const std::string& key) {
  auto w = std::make_shared<waiter>(io_.get_executor());
  peer_slot& slot = peers_[key];
  std::shared_ptr<probe> p;
  if (to.https && !speaks_http1_.count(key)) {
    p = std::make_shared<probe>(io_.get_executor());
    probing_.emplace(key, p);
  } else if (return_grace_.length() > deadline_list::clock::duration::zero() &&
             slot.lent > slot.waiting.size()) {
    w->grace.arm(return_grace_);
  }
  slot.waiting.push_back(w);
  net::co_spawn(io_, dial_for(shared_from_this(), w, to, key, p), net::detached);
  co_await w->ready.wait();
  drop_served(key);
  co_return w;
}

// Requests served by their own dial leave the line from its front, so that a peer whose
// connections never come back does not grow it.
void connection_pool::drop_served(const std::string& key) {
  const auto it = peers_.find(key);
  if (it == peers_.end()) return;
  auto& queue = it->second.waiting;
  while (!queue.empty()) {
    const auto w = queue.front().lock();
    if (w && !w->done) break;
    queue.pop_front();
  }
  drop_if_unused(key);
}

void connection_pool::drop_if_unused(const std::string& key) {
  const auto it = peers_.find(key);
  if (it == peers_.end()) return;
  const peer_slot& slot = it->second;
  if (slot.idle.empty() && slot.waiting.empty() && slot.lent == 0) peers_.erase(it);
}

task<> connection_pool::dial_for(std::shared_ptr<connection_pool> self, std::shared_ptr<waiter> w,
                                 peer to, std::string key, std::shared_ptr<probe> p) {
  if (w->grace.armed()) {
    co_await w->dial_now.wait();
    if (w->done) co_return;
  }
  auto made = co_await connect(self->io_.get_executor(), to, self->connect_);
  // Those waiting on the probe go on once this has settled what the peer speaks: their wake-up
  // is posted, and nothing here waits again.
  self->end_probe(key, p);
  if (self->closed_) co_return;
  if (auto* failure = std::get_if<outbound_failure>(&made)) {
    if (!w->done) w->settle(std::move(*failure));
    co_return;
  }
  connected& c = std::get<connected>(made);
  if (c.protocol == wire_protocol::http2) {
    self->speaks_http1_.erase(key);
    auto& tls = std::get<std::unique_ptr<tls_stream>>(c.stream);
    self->http2_[key].push_back(
        {std::make_shared<http2_connection>(std::move(*tls), self->http2_rules_)});
    self->arm_sweep();
    if (!w->done) w->settle(std::nullopt);
    co_return;
  }
  if (to.https) self->speaks_http1_.insert(key);
  auto connection = std::visit(
      [](auto& stream) { return std::make_shared<http1_connection>(std::move(stream)); }, c.stream);
  connection->peer_key = key;
  if (w->done) co_return self->file(connection);
  w->delivered = std::move(connection);
  w->settle(std::nullopt);
}

void connection_pool::end_probe(const std::string& key, const std::shared_ptr<probe>& p) {
  if (!p) return;
  const auto it = probing_.find(key);
  if (it != probing_.end() && it->second == p) probing_.erase(it);
  p->done.notify();
}

// Small enough to be held without an allocation of its own.
connection_return connection_pool::give_back() {
  return [weak = weak_from_this()](const std::shared_ptr<http1_connection>& c) {
    if (const auto self = weak.lock())
      self->put(c);
    else
      c->close();
  };
}

// Every connection lent comes back here when its stream is done with it, closed if it can carry
// no other exchange.
void connection_pool::put(const std::shared_ptr<http1_connection>& c) {
  if (const auto it = peers_.find(c->peer_key); it != peers_.end() && it->second.lent > 0)
    --it->second.lent;
  file(c);
  drop_if_unused(c->peer_key);
}

// An open connection with nothing in flight goes to a request waiting for one first, else to
// the idle list.
void connection_pool::file(const std::shared_ptr<http1_connection>& c) {
  if (closed_ || !c->socket().is_open()) return c->close();
  const std::string& key = c->peer_key;
  peer_slot& slot = peers_[key];
  if (deliver(slot, c)) return;
  auto& here = slot.idle;
  if (here.size() >= idle_rules_.max_idle_per_host) return c->discard();
  c->reused = true;
  auto e = std::make_shared<idle_entry>(c);
  e->since = clock::now();
  here.push_back(e);
  e->lru_at = lru_.insert(lru_.end(), e);
  if (lru_.size() > idle_rules_.max_idle) {
    const std::shared_ptr<idle_entry> oldest = lru_.front();
    retire(*oldest);
    oldest->connection->discard();
  }
  watch(e);
  arm_sweep();
}

bool connection_pool::deliver(peer_slot& slot, const std::shared_ptr<http1_connection>& c) {
  auto& queue = slot.waiting;
  while (!queue.empty()) {
    const std::shared_ptr<waiter> w = queue.front().lock();
    queue.pop_front();
    if (!w || w->done) continue;
    c->reused = true;
    w->delivered = c;
    w->settle(std::nullopt);
    return true;
  }
  return false;
}

// Bytes or an end from the peer of an idle connection mean it can carry nothing more: it is
// closed at once. The peek is tried before waiting, so bytes that came before the watch did are
// seen too. It consumes nothing, so a take that cancels it can look for itself.
void connection_pool::watch(const std::shared_ptr<idle_entry>& e) {
  auto on_bytes = [weak = weak_from_this(), e](error_code ec, std::size_t) {
    // Cancelled by a take, or finished just before one: the connection is not the pool's now.
    if (ec == net::error::operation_aborted || !e->idle) return;
    if (const auto self = weak.lock()) self->retire(*e);
    e->connection->close();
  };
  // A TLS connection is watched on its socket, not through TLS: a read through TLS is not
  // reliably cancelled (between two of its socket reads there is none to cancel), so a
  // connection taken from the pool could wait for its watch forever. Any record that comes, a
  // late session ticket too, then ends the idle connection.
  http1_connection& c = *e->connection;
  if (c.tls)
    c.tls->lowest_layer().async_wait(
        tcp::socket::wait_read,
        [on_bytes = std::move(on_bytes)](error_code ec) mutable { on_bytes(ec, 0); });
  else
    c.plain.async_receive(net::buffer(&e->probe, 1), tcp::socket::message_peek,
                          std::move(on_bytes));
}

// Out of the idle lists, and its peer's slot too when nothing else is kept there.
void connection_pool::retire(idle_entry& e) {
  remove(e);
  drop_if_unused(e.connection->peer_key);
}

void connection_pool::remove(idle_entry& e) {
  if (!e.idle) return;
  e.idle = false;
  const std::string& key = e.connection->peer_key;
  if (const auto it = peers_.find(key); it != peers_.end())
    std::erase_if(it->second.idle,
                  [&](const std::shared_ptr<idle_entry>& p) { return p.get() == &e; });
  lru_.erase(e.lru_at);
}

// One timer for the whole pool: due when the oldest idle HTTP/1.1 connection is, and while any
// HTTP/2 connection is kept, a quarter of the idle timeout from now at the latest.
void connection_pool::arm_sweep() {
  std::optional<clock::time_point> due;
  if (!lru_.empty()) due = lru_.front()->since + idle_rules_.idle_timeout;
  if (!http2_.empty()) {
    const auto period = std::max<std::chrono::milliseconds>(idle_rules_.idle_timeout / 4,
                                                            std::chrono::milliseconds(10));
    const auto check = clock::now() + period;
    due = due ? std::min(*due, check) : check;
  }
  if (!due || (sweeping_ && sweep_.expiry() <= *due)) return;
  sweeping_ = true;
  // Setting the expiry cancels a wait for a later one; its handler sees the cancellation.
  sweep_.expires_at(*due);
  sweep_.async_wait([weak = weak_from_this()](error_code ec) {
    const auto self = weak.lock();
    if (ec || !self) return;
    self->sweeping_ = false;
    self->sweep_now();
    self->arm_sweep();
  });
}

void connection_pool::sweep_now() {
  const auto now = clock::now();
  while (!lru_.empty() && lru_.front()->since + idle_rules_.idle_timeout <= now) {
    const std::shared_ptr<idle_entry> oldest = lru_.front();
    retire(*oldest);
    oldest->connection->close();
  }
  sweep_http2(now);
}

// Closed connections go; one without streams goes after the idle timeout, or at once beyond the
// idle allowance per peer.
void connection_pool::sweep_http2(clock::time_point now) {
  for (auto it = http2_.begin(); it != http2_.end();) {
    auto& list = it->second;
    std::size_t idle_kept = 0;
    std::erase_if(list, [&](kept_http2& k) {
      const std::size_t streams = k.connection->open_streams();
      if (k.connection->closed() && streams == 0) return true;
      if (streams > 0) {
        k.idle = false;
        return false;
      }
      if (!k.idle) {
        k.idle = true;
        k.idle_since = now;
      }
      return now - k.idle_since >= idle_rules_.idle_timeout ||
             ++idle_kept > idle_rules_.max_idle_per_host;
    });
    it = list.empty() ? http2_.erase(it) : std::next(it);
  }
}

std::size_t connection_pool::http2_connections() const {
  std::size_t n = 0;
  for (const auto& [key, list] : http2_)
    n += list.size();
  return n;
}

} // namespace proxy::platform
