// One pool of connections per transport, keyed by peer: idle HTTP/1.1 connections, HTTP/2
// connections with room for more streams, and the dials in flight that later requests wait on,
// under one set of idle rules and one sweep.
#pragma once

#include "proxy/platform/client/codec.hpp"
#include "proxy/platform/client/connector.hpp"
#include "proxy/platform/client/http1_connection.hpp"
#include "proxy/platform/client/http2_connection.hpp"
#include "proxy/platform/runtime/deadline_list.hpp"
#include "proxy/platform/runtime/event.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace proxy::platform {

struct pool_options {
  /// A connection without an exchange is closed after this long.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(90);
  std::size_t max_idle_per_host = 2;
  std::size_t max_idle = 100;
  /// A request that finds no idle HTTP/1.1 connection to its peer while more are lent out than
  /// requests wait for one gives them this long to come back before it dials. Under load most
  /// come back sooner than a dial takes; beyond two idle ones each would be closed, and the
  /// dial made meanwhile with it. Zero dials at once.
  std::chrono::microseconds return_grace = std::chrono::microseconds(200);
};

class connection_pool final : public stream_source,
                              public std::enable_shared_from_this<connection_pool> {
public:
  connection_pool(boost::asio::io_context& io, connect_options connect, pool_options idle,
                  http2_options http2);
  ~connection_pool() override;

  /// A stream on an HTTP/2 connection to the request's peer that has room for one; else an idle
  /// HTTP/1.1 connection, the one used last; else, while the first connection to an https peer
  /// is being set up, the wait to learn what it speaks rather than a dial too; else a new
  /// connection, or one given back meanwhile, whichever comes first.
  task<std::variant<std::unique_ptr<codec_stream>, outbound_failure>>
  open_stream(const outbound_request& request) override;
  std::unique_ptr<codec_stream> open_stream_now(const outbound_request& request) override;

  /// Closes every connection and fails every request still waiting for one.
  void close_all();

  [[nodiscard]] std::size_t idle_connections() const { return lru_.size(); }
  [[nodiscard]] std::size_t http2_connections() const;

private:
  struct idle_entry;
  struct waiter;
  struct probe;
  struct kept_http2 {
    std::shared_ptr<http2_connection> connection;
    bool idle = false;
    std::chrono::steady_clock::time_point idle_since;
  };
  using idle_list = std::list<std::shared_ptr<idle_entry>>;

  // Everything the pool keeps for one HTTP/1.1 peer, kept while any of it is in use: a peer
  // served one request at a time keeps its slot rather than making it anew each time.
  struct peer_slot {
    std::vector<std::shared_ptr<idle_entry>> idle; // the one used last at the back
    std::deque<std::weak_ptr<waiter>> waiting;
    std::size_t lent = 0; // given to streams and not back yet
  };

  http2_connection* with_room(const std::string& key);
  std::shared_ptr<http1_connection> take_idle(const std::string& key);
  std::unique_ptr<codec_stream> lend(std::shared_ptr<http1_connection> c,
                                     const outbound_request& request);
  task<std::shared_ptr<waiter>> dial(const peer& to, const std::string& key);
  static task<> dial_for(std::shared_ptr<connection_pool> self, std::shared_ptr<waiter> w, peer to,
                         std::string key, std::shared_ptr<probe> p);
  void drop_served(const std::string& key);
  void end_probe(const std::string& key, const std::shared_ptr<probe>& p);
  void put(const std::shared_ptr<http1_connection>& c);
  void file(const std::shared_ptr<http1_connection>& c);
  bool deliver(peer_slot& slot, const std::shared_ptr<http1_connection>& c);
  void drop_if_unused(const std::string& key);
  void watch(const std::shared_ptr<idle_entry>& e);
  void remove(idle_entry& e);
  void retire(idle_entry& e);
  connection_return give_back();
  void arm_sweep();
  void sweep_now();
  void sweep_http2(std::chrono::steady_clock::time_point now);

  boost::asio::io_context& io_;
  connect_options connect_;
  pool_options idle_rules_;
  http2_options http2_rules_;
  std::unordered_map<std::string, peer_slot> peers_;
  idle_list lru_; // oldest first
  deadline_list return_grace_;
  std::unordered_map<std::string, std::vector<kept_http2>> http2_;
  // The first dial to an https peer whose protocol is not known yet; others wait for it.
  std::unordered_map<std::string, std::shared_ptr<probe>> probing_;
  // https peers whose last connection spoke HTTP/1.1: no probe needed.
  std::unordered_set<std::string> speaks_http1_;
  boost::asio::steady_timer sweep_;
  bool sweeping_ = false;
  bool closed_ = false;
};

} // namespace proxy::platform
