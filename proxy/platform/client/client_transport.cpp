// Routing https exchanges to the protocol their peer speaks. An exchange is handed out before
// its connection exists, so for https it is a shell that picks its real exchange once it knows:
// a stream on a known HTTP/2 connection, or an HTTP/1.1 exchange whose dial may turn out to
// reach an HTTP/2 peer, in which case the connection is adopted and the shell picks again.
#include "proxy/platform/client/client_transport.hpp"

#include "proxy/platform/runtime/event.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace proxy::platform {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using clock = std::chrono::steady_clock;

std::string peer_key(const std::string& address, std::uint16_t port,
                     const std::optional<std::string>& proxy) {
  return address + "|" + std::to_string(port) + "|" + proxy.value_or("");
}

// The first dial to a peer whose protocol is not known yet; others wait for its outcome.
struct probe {
  explicit probe(const net::any_io_executor& ex) : done(ex) {}
  event done;
};

} // namespace

struct client_transport::state : std::enable_shared_from_this<state> {
  state(net::io_context& io_context, client_options o)
      : io(io_context), options(std::move(o)), sweep(io_context) {}

  struct kept {
    std::unique_ptr<http2_connection> connection;
    bool idle = false;
    clock::time_point idle_since;
  };

  http2_connection* with_room(const std::string& key) {
    const auto it = connections.find(key);
    if (it == connections.end()) return nullptr;
    for (kept& k : it->second)
      if (k.connection->can_open()) return k.connection.get();
    return nullptr;
  }

  void adopt(const std::string& address, std::uint16_t port,
             const std::optional<std::string>& proxy, std::unique_ptr<tls_stream> s) {
    kept k;
    k.connection = std::make_unique<http2_connection>(std::move(*s), options.http2);
    connections[peer_key(address, port, proxy)].push_back(std::move(k));
    arm_sweep();
  }

  // Closed connections go; one without streams goes after the idle timeout, or at once beyond
  // the idle allowance per peer.
  void sweep_connections() {
    const auto now = clock::now();
    for (auto it = connections.begin(); it != connections.end();) {
      auto& list = it->second;
      std::size_t idle_kept = 0;
      std::erase_if(list, [&](kept& k) {
        if (k.connection->closed() && k.connection->open_streams() == 0) return true;
        if (k.connection->open_streams() > 0) {
          k.idle = false;
          return false;
        }
        if (!k.idle) {
          k.idle = true;
          k.idle_since = now;
        }
        return now - k.idle_since >= options.http1.idle_timeout ||
               ++idle_kept > options.http1.max_idle_per_host;
      });
      it = list.empty() ? connections.erase(it) : std::next(it);
    }
    if (!connections.empty()) arm_sweep();
  }

  void arm_sweep() {
    if (sweeping) return;
    sweeping = true;
    const auto period = std::max<std::chrono::milliseconds>(options.http1.idle_timeout / 4,
                                                            std::chrono::milliseconds(10));
    sweep.expires_after(period);
    sweep.async_wait([weak = weak_from_this()](error_code ec) {
      const auto self = weak.lock();
      if (ec || !self) return;
      self->sweeping = false;
      self->sweep_connections();
    });
  }

  net::io_context& io;
  client_options options;
  std::unique_ptr<http1_transport> http1;
  std::unordered_map<std::string, std::vector<kept>> connections;
  std::unordered_map<std::string, std::shared_ptr<probe>> probing;
  // Peers whose last connection spoke HTTP/1.1: no probe needed.
  std::unordered_set<std::string> speaks_http1;
  net::steady_timer sweep;
  bool sweeping = false;
};

namespace {

using transport_state = client_transport::state;

// What a routed exchange holds, shared with the coroutine that routes it.
struct routed : std::enable_shared_from_this<routed> {
  routed(std::shared_ptr<transport_state> t, outbound_request&& r)
      : transport(std::move(t)), request(std::move(r)),
        key(peer_key(request.address, request.port, request.proxy)),
        ready(transport->io.get_executor()), deadline(transport->io) {}

  void start() {
    if (const auto limit = transport->options.total_timeout) {
      deadline.expires_after(*limit);
      deadline.async_wait([weak = weak_from_this()](error_code ec) {
        if (const auto self = weak.lock(); self && !ec) self->time_up();
      });
    }
    net::co_spawn(transport->io, route(), net::detached);
  }

  void time_up() {
    if (inner && inner->finished()) return;
    timed_out = true;
    aborted = true;
    if (inner) inner->abort();
  }

  // A copy for each try: the request is kept for another.
  std::unique_ptr<exchange> open_on(transport& via) {
    auto e = via.open(outbound_request(request));
    if (sink) e->set_body_sink(sink);
    e->start();
    return e;
  }

  // A stream on an HTTP/2 connection with room; else, behind a first dial whose protocol is
  // not known yet, wait for it; else HTTP/1.1, whose dial may find an HTTP/2 peer after all.
  task<> route() {
    const auto self = shared_from_this();
    while (!aborted && !inner) {
      if (http2_connection* c = transport->with_room(key)) {
        inner = c->open(outbound_request(request));
        if (sink) inner->set_body_sink(sink);
        inner->start();
        break;
      }
      const auto waiting = transport->probing.find(key);
      if (waiting != transport->probing.end()) {
        const std::shared_ptr<probe> p = waiting->second;
        co_await p->done.wait();
        continue;
      }
      co_await over_http1();
    }
    if (aborted && inner) inner->abort();
    if (inner && finish_pending) inner->finish_upload();
    routed_once = true;
    ready.notify();
  }

  // A peer not yet known to speak HTTP/1.1 is probed: requests behind this one wait for the
  // outcome instead of dialing too.
  task<> over_http1() {
    std::shared_ptr<probe> p;
    if (!transport->speaks_http1.count(key)) {
      p = std::make_shared<probe>(transport->io.get_executor());
      transport->probing.emplace(key, p);
    }
    inner = open_on(*transport->http1);
    const bool up = co_await inner->body_wanted();
    const bool went_http2 = !up && inner->error_text() == http2_chosen;
    if (up) transport->speaks_http1.insert(key);
    if (went_http2) {
      transport->speaks_http1.erase(key);
      inner.reset();
    }
    if (p) {
      const auto it = transport->probing.find(key);
      if (it != transport->probing.end() && it->second == p) transport->probing.erase(it);
      p->done.notify();
    }
  }

  // A stream the peer never processed, of a request whose body is at hand, goes once more.
  bool may_resend() const {
    return !resent && !delivered && (request.body == body_framing::none || request.whole_body) &&
           inner && inner->error_text() == http2_refused;
  }

  std::shared_ptr<transport_state> transport;
  outbound_request request;
  std::string key;
  std::unique_ptr<exchange> inner;
  event ready;
  net::steady_timer deadline;
  bool timed_out = false;
  bool routed_once = false;
  bool aborted = false;
  bool resent = false;
  bool delivered = false;
  bool finish_pending = false;
  std::function<bool(std::string_view)> sink;
};

class routed_exchange final : public exchange {
public:
  explicit routed_exchange(std::shared_ptr<routed> r) : r_(std::move(r)) {}
  ~routed_exchange() override { abort(); }

  void start() override { r_->start(); }

  task<bool> send(std::string_view bytes) override {
    co_await r_->ready.wait();
    if (!r_->inner) co_return false;
    co_return co_await r_->inner->send(bytes);
  }
  task<bool> body_wanted() override {
    co_await r_->ready.wait();
    if (!r_->inner) co_return false;
    co_return co_await r_->inner->body_wanted();
  }
  void finish_upload() override {
    if (r_->routed_once) {
      if (r_->inner) r_->inner->finish_upload();
      return;
    }
    r_->finish_pending = true;
  }
  void fail_upload() override {
    if (r_->inner) r_->inner->fail_upload();
    r_->aborted = true;
  }
  void set_body_sink(std::function<bool(std::string_view)> sink) override {
    r_->sink = std::move(sink);
  }
  [[nodiscard]] bool body_ready() const override { return r_->inner && r_->inner->body_ready(); }

  task<event> next() override {
    co_await r_->ready.wait();
    for (;;) {
      if (!r_->inner) co_return event::failed;
      const event ev = co_await r_->inner->next();
      if (ev != event::failed || !r_->may_resend()) {
        r_->delivered = true;
        co_return ev;
      }
      r_->resent = true;
      r_->inner.reset();
      r_->ready.reset();
      r_->routed_once = false;
      net::co_spawn(r_->transport->io, r_->route(), net::detached);
      co_await r_->ready.wait();
    }
  }

  [[nodiscard]] unsigned status() const override { return r_->inner ? r_->inner->status() : 0; }
  [[nodiscard]] const header_map& headers() const override {
    return r_->inner ? r_->inner->headers() : none_;
  }
  [[nodiscard]] unsigned interim_status() const override {
    return r_->inner ? r_->inner->interim_status() : 0;
  }
  [[nodiscard]] const header_map& interim_headers() const override {
    return r_->inner ? r_->inner->interim_headers() : none_;
  }
  [[nodiscard]] std::string_view data() const override {
    return r_->inner ? r_->inner->data() : std::string_view();
  }
  [[nodiscard]] const header_map& trailers() const override {
    return r_->inner ? r_->inner->trailers() : none_;
  }
  [[nodiscard]] bool finished() const override {
    return r_->inner ? r_->inner->finished() : r_->routed_once;
  }
  [[nodiscard]] std::string error_text() const override {
    if (r_->timed_out) return "net/http: request canceled (Client.Timeout exceeded)";
    if (r_->inner) return r_->inner->error_text();
    return r_->aborted ? "context canceled" : "no connection";
  }

  void abort() override {
    r_->deadline.cancel();
    r_->aborted = true;
    if (r_->inner) r_->inner->abort();
    r_->transport->arm_sweep();
  }

private:
  std::shared_ptr<routed> r_;
  header_map none_;
};

} // namespace

client_transport::client_transport(net::io_context& io, client_options options)
    : state_(std::make_shared<state>(io, std::move(options))) {
  http1_options h1 = state_->options.http1;
  h1.tls = state_->options.tls;
  if (state_->options.user_agent) h1.proxy_user_agent = *state_->options.user_agent;
  h1.on_http2 = [weak = std::weak_ptr(state_)](const std::string& address, std::uint16_t port,
                                               const std::optional<std::string>& proxy,
                                               std::unique_ptr<tls_stream> s) {
    if (const auto self = weak.lock()) self->adopt(address, port, proxy, std::move(s));
  };
  state_->http1 = std::make_unique<http1_transport>(io, h1);
}

client_transport::~client_transport() {
  state_->sweep.cancel();
  state_->connections.clear();
}

std::unique_ptr<exchange> client_transport::open(outbound_request request) {
  if (const auto& agent = state_->options.user_agent) {
    header_map fields;
    fields.add("User-Agent", *agent);
    for (const auto& f : request.fields.fields())
      fields.add_raw(f.name, f.value);
    request.fields = std::move(fields);
  }
  if (!request.https) return state_->http1->open(std::move(request));
  return std::make_unique<routed_exchange>(std::make_shared<routed>(state_, std::move(request)));
}

std::size_t client_transport::http2_connections() const {
  std::size_t n = 0;
  for (const auto& [key, list] : state_->connections)
    n += list.size();
  return n;
}

} // namespace proxy::platform
