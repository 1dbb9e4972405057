// The dialer. Two racers at most, one per address family, each trying its addresses one after
// another; the first connection made ends the race and closes the attempts still running.
#include "proxy/platform/client/dialer.hpp"
#include "proxy/platform/runtime/no_throw.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

namespace proxy::platform {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using tcp = net::ip::tcp;
using clock = std::chrono::steady_clock;

// However many addresses are left, each gets at least this long, unless the dial's own limit
// ends sooner.
constexpr auto min_attempt = std::chrono::seconds(2);

struct race : std::enable_shared_from_this<race> {
  explicit race(const net::any_io_executor& ex) : fallback_start(ex) {}

  void win(tcp::socket socket) {
    winner.emplace(std::move(socket));
    end();
  }
  void end() {
    over = true;
    fallback_start.cancel();
    for (const auto& attempt : attempts) {
      error_code ignored;
      attempt->close(ignored);
    }
    if (const auto signal = finished.lock()) signal->cancel();
  }
  // One racer ran out of addresses: the fallback need not wait any longer, and when both are
  // out the dial has failed.
  void racer_done() {
    first_out = true;
    fallback_start.cancel();
    if (--racers == 0 && !over) end();
  }

  // The dial waits on this timer until the race ends. A timer, not an event kept here: the wait
  // is then owned by the loop, and a dial still running when the loop goes is freed with it.
  std::weak_ptr<net::steady_timer> finished;
  net::steady_timer fallback_start;
  std::optional<tcp::socket> winner;
  std::set<std::shared_ptr<tcp::socket>> attempts;
  std::string primary_error;
  std::string fallback_error;
  int racers = 0;
  bool first_out = false;
  bool over = false;
};

std::string address_text(const tcp::endpoint& e) {
  const std::string ip = e.address().to_string();
  return (e.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(e.port());
}

// Connects to each address in turn until one answers, giving each a share of the time left.
task<> try_in_order(std::shared_ptr<race> r, std::vector<tcp::endpoint> addresses,
                    clock::time_point deadline, std::string* first_error) {
  const auto ex = co_await net::this_coro::executor;
  for (std::size_t i = 0; i < addresses.size() && !r->over; ++i) {
    const auto now = clock::now();
    const auto share =
        std::max<clock::duration>((deadline - now) / (addresses.size() - i), min_attempt);
    const auto attempt = std::make_shared<tcp::socket>(ex);
    r->attempts.insert(attempt);
    net::steady_timer limit(ex, std::min(deadline, now + share));
    bool timed_out = false;
    // Still among the attempts means this frame still waits on the connect.
    limit.async_wait([attempt, &timed_out, r](error_code ec) {
      if (ec || !r->attempts.count(attempt)) return;
      timed_out = true;
      error_code ignored;
      attempt->close(ignored);
    });
    const auto [ec] = co_await attempt->async_connect(addresses[i], no_throw);
    r->attempts.erase(attempt);
    limit.cancel();
    if (r->over) break;
    if (!ec && attempt->is_open()) co_return r->win(std::move(*attempt));
    if (first_error->empty())
      *first_error = "dial tcp " + address_text(addresses[i]) + ": " +
                     (timed_out ? std::string("i/o timeout") : "connect: " + ec.message());
  }
  r->racer_done();
}

task<> try_after_head_start(std::shared_ptr<race> r, std::vector<tcp::endpoint> addresses,
                            clock::time_point deadline) {
  // Cut short when the first family runs out; ended by the race when it is won.
  if (!r->first_out) co_await r->fallback_start.async_wait(no_throw);
  if (r->over) co_return r->racer_done();
  co_await try_in_order(r, std::move(addresses), deadline, &r->fallback_error);
}

// The resolver's answer, or the literal itself. A name that does not resolve in time fails
// like one that does not resolve.
task<std::vector<tcp::endpoint>> addresses_of(const std::string& host, std::uint16_t port,
                                              clock::time_point deadline, std::string& error) {
  const auto ex = co_await net::this_coro::executor;
  error_code ec;
  const auto literal = net::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{{literal, port}};
  // The timer's handler may run after this frame is gone: what it touches is shared.
  const auto resolver = std::make_shared<tcp::resolver>(ex);
  const auto timed_out = std::make_shared<bool>(false);
  net::steady_timer limit(ex, deadline);
  limit.async_wait([resolver, timed_out](error_code timer_ec) {
    if (timer_ec) return;
    *timed_out = true;
    resolver->cancel();
  });
  const auto [resolve_ec, results] = co_await resolver->async_resolve(
      host, std::to_string(port), tcp::resolver::numeric_service, no_throw);
  limit.cancel();
  std::vector<tcp::endpoint> found;
  for (const auto& entry : results)
    found.push_back(entry.endpoint());
  if (found.empty()) {
    error = "dial tcp: lookup " + host + ": " +
            (*timed_out   ? std::string("i/o timeout")
             : resolve_ec ? resolve_ec.message()
                          : std::string("no such host"));
  }
  co_return found;
}

} // namespace

void tune_connection(tcp::socket& socket, std::chrono::seconds period) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(net::socket_base::keep_alive(true), ignored);
  const int seconds = static_cast<int>(period.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
  // Reads try first and wait only when nothing is there.
  socket.non_blocking(true, ignored);
}

task<dial_result> dial(net::any_io_executor executor, std::string host, std::uint16_t port,
                       dial_options options) {
  const auto deadline = clock::now() + options.timeout;
  std::string error;
  std::vector<tcp::endpoint> addresses = co_await addresses_of(host, port, deadline, error);
  if (addresses.empty()) co_return dial_result{std::nullopt, error};
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
  co_return co_await dial_endpoints(std::move(executor), std::move(addresses), options);
}

task<dial_result> dial_endpoints(net::any_io_executor executor,
                                 std::vector<tcp::endpoint> primaries, dial_options options) {
  const auto deadline = clock::now() + options.timeout;
  dial_result result;
  if (primaries.empty()) {
    result.error = "dial tcp: no address";
    co_return result;
  }
  // The family of the first address goes first; the other waits its turn.
  const bool v4 = primaries.front().address().is_v4();
  const auto other = std::stable_partition(
      primaries.begin(), primaries.end(), [&](const auto& e) { return e.address().is_v4() == v4; });
  std::vector<tcp::endpoint> fallbacks(other, primaries.end());
  primaries.erase(other, primaries.end());

  const auto r = std::make_shared<race>(executor);
  const auto finished =
      std::make_shared<net::steady_timer>(executor, net::steady_timer::time_point::max());
  r->finished = finished;
  r->racers = fallbacks.empty() ? 1 : 2;
  net::co_spawn(executor, try_in_order(r, std::move(primaries), deadline, &r->primary_error),
                net::detached);
  if (!fallbacks.empty()) {
    r->fallback_start.expires_after(options.fallback_delay);
    net::co_spawn(executor, try_after_head_start(r, std::move(fallbacks), deadline), net::detached);
  }
  if (!r->over) co_await finished->async_wait(no_throw);
  if (r->winner) {
    tune_connection(*r->winner, options.keepalive);
    result.socket.emplace(std::move(*r->winner));
  } else {
    result.error = r->primary_error.empty() ? r->fallback_error : r->primary_error;
  }
  co_return result;
}

} // namespace proxy::platform
