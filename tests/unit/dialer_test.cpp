// The dialer against loopback listeners: one that answers, one that refuses (a closed port) and
// one that stalls (its accept queue full, so the handshake never completes).
#include "proxy/platform/client/dialer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <list>

namespace {

namespace net = boost::asio;
using net::ip::tcp;
using proxy::platform::dial_options;
using proxy::platform::dial_result;
using std::chrono::milliseconds;

tcp::endpoint loopback(const char* address, std::uint16_t port) {
  return {net::ip::make_address(address), port};
}

class Dialer : public ::testing::Test {
protected:
  /// A port on `address` that answers.
  std::uint16_t open_port(const char* address) {
    // Port 0 makes the kernel pick a free port, and this constructor binds and listens in one go.
    // The kernel completes handshakes from the listen queue, so a dial succeeds although nothing
    // here calls accept.
    auto& a = acceptors_.emplace_back(io_, loopback(address, 0));
    return a.local_endpoint().port();
  }
  /// A port on `address` where nothing listens.
  std::uint16_t closed_port(const char* address) {
    // The local acceptor closes on return, after it has been given a port number, so a later
    // connect to that number finds no listener and is refused.
    tcp::acceptor a(io_, loopback(address, 0));
    return a.local_endpoint().port();
  }
  /// A port on `address` whose listener never lets another connection complete.
  std::uint16_t stalled_port(const char* address) {
    auto& a = acceptors_.emplace_back(io_);
    a.open(address[0] == ':' ? tcp::v6() : tcp::v4());
    a.bind(loopback(address, 0));
    // On Linux a backlog of 0 still leaves room for one finished connection, which the filler
    // below takes.
    a.listen(0);
    auto& filler = fillers_.emplace_back(io_);
    // This blocking connect returns because the kernel finishes the handshake without an accept.
    // The socket must stay open and unaccepted, or the queue would have room again and the port
    // would answer.
    filler.connect(a.local_endpoint());
    return a.local_endpoint().port();
  }

  // Runs one dial to its end on the test's own thread. Capturing by reference works because
  // io_.run() returns only when the coroutine has finished. An exception out of the dial would be
  // dropped by detached, leaving a default result.
  template <class Dial> dial_result run(Dial dial) {
    dial_result result;
    net::co_spawn(
        io_, [&]() -> net::awaitable<void> { result = co_await dial(); }, net::detached);
    // The coroutine does not begin until io_.run(), so the clock misses nothing by starting after
    // co_spawn. It stops when the loop has no work left, so a timer the dial left pending would
    // count too.
    started_ = std::chrono::steady_clock::now();
    io_.run();
    elapsed_ = std::chrono::steady_clock::now() - started_;
    return result;
  }

  dial_result dial(std::string host, std::uint16_t port, dial_options options = {}) {
    return run([&] { return proxy::platform::dial(io_.get_executor(), host, port, options); });
  }
  // Hands the addresses over in the order given and skips name lookup, so a test controls which
  // one is tried first.
  dial_result dial(std::vector<tcp::endpoint> addresses, dial_options options) {
    return run(
        [&] { return proxy::platform::dial_endpoints(io_.get_executor(), addresses, options); });
  }

  // Declared before the acceptors and sockets so that it is destroyed after them, as they are
  // bound to its services.
  net::io_context io_;
  // A list keeps its elements in place, so a reference to one acceptor stays valid when another
  // port is opened.
  std::list<tcp::acceptor> acceptors_;
  std::list<tcp::socket> fillers_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::duration elapsed_{};
};

// A failed getsockopt leaves the value at 0, which none of the expectations below accept.
int int_option(tcp::socket& s, int level, int name) {
  int value = 0;
  socklen_t size = sizeof value;
  getsockopt(s.native_handle(), level, name, &value, &size);
  return value;
}

TEST_F(Dialer, ConnectsToALiteralAndTunesTheConnection) {
  const auto port = open_port("127.0.0.1");
  dial_result result = dial("127.0.0.1", port);
  ASSERT_TRUE(result.socket) << result.error;
  EXPECT_EQ(result.socket->remote_endpoint(), loopback("127.0.0.1", port));
  EXPECT_EQ(int_option(*result.socket, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(int_option(*result.socket, SOL_SOCKET, SO_KEEPALIVE), 1);
  // Linux counts both options in seconds. Its usual defaults are 7200 and 75, so 30 shows that the
  // dialer set them.
  EXPECT_EQ(int_option(*result.socket, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(int_option(*result.socket, IPPROTO_TCP, TCP_KEEPINTVL), 30);
}

TEST_F(Dialer, ResolvesANameFromTheHostsFile) {
  const auto port = open_port("127.0.0.1");
  dial_result result = dial("localhost", port);
  ASSERT_TRUE(result.socket) << result.error;
  EXPECT_EQ(result.socket->remote_endpoint(), loopback("127.0.0.1", port));
}

TEST_F(Dialer, SaysWhyItFailed) {
  struct row {
    const char* what;
    std::string host;
    std::uint16_t port;
    std::string error;
  };
  const auto refusing = closed_port("127.0.0.1");
  // The .invalid domain is reserved and never resolves. That row stops before the resolver's own
  // words, which differ between systems.
  const std::vector<row> rows = {
      {"a refused connection", "127.0.0.1", refusing,
       "dial tcp 127.0.0.1:" + std::to_string(refusing) + ": connect: Connection refused"},
      {"a name that does not resolve", "no-such-host.invalid", 80,
       "dial tcp: lookup no-such-host.invalid: "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // A finished run() leaves the context stopped. Without the restart the second row's run()
    // would return at once with an empty result.
    io_.restart();
    const dial_result result = dial(r.host, r.port);
    EXPECT_FALSE(result.socket);
    // Compares only as much as the row spells out. An error shorter than that fails the comparison
    // instead of throwing, since substr clamps the length.
    EXPECT_EQ(result.error.substr(0, r.error.size()), r.error);
  }
}

TEST_F(Dialer, TheOtherFamilyStartsAtOnceWhenTheFirstFails) {
  const auto open = open_port("127.0.0.1");
  dial_options options;
  options.fallback_delay = std::chrono::seconds(20);
  dial_result result =
      dial({loopback("::1", closed_port("::1")), loopback("127.0.0.1", open)}, options);
  ASSERT_TRUE(result.socket) << result.error;
  EXPECT_EQ(result.socket->remote_endpoint(), loopback("127.0.0.1", open));
  EXPECT_LT(elapsed_, std::chrono::seconds(10)); // it did not wait for the head start to end
}

TEST_F(Dialer, TheOtherFamilyJoinsAfterItsHeadStart) {
  const auto open = open_port("::1");
  dial_options options;
  options.fallback_delay = milliseconds(150);
  dial_result result = dial({loopback("127.0.0.1", stalled_port("127.0.0.1")),
                             loopback("127.0.0.2", open_port("127.0.0.2")), loopback("::1", open)},
                            options);
  ASSERT_TRUE(result.socket) << result.error;
  EXPECT_EQ(result.socket->remote_endpoint(), loopback("::1", open));
  EXPECT_GE(elapsed_, milliseconds(150));
}

TEST_F(Dialer, EachAddressGetsItsShareOfTheTimeInTurn) {
  const auto open = open_port("127.0.0.1");
  dial_options options;
  options.timeout = std::chrono::seconds(3);
  // The stalled address is given up after 2 s, the larger of half the time and the minimum.
  dial_result result = dial(
      {loopback("127.0.0.1", stalled_port("127.0.0.1")), loopback("127.0.0.1", open)}, options);
  ASSERT_TRUE(result.socket) << result.error;
  EXPECT_EQ(result.socket->remote_endpoint(), loopback("127.0.0.1", open));
  // Giving up the first address at 2 s leaves 1 s of the 3 s for the one that answers.
  EXPECT_GE(elapsed_, std::chrono::seconds(2));
}

TEST_F(Dialer, TheWholeDialEndsAtItsLimit) {
  dial_options options;
  options.timeout = milliseconds(300);
  const auto stalled = stalled_port("127.0.0.1");
  const dial_result result = dial({loopback("127.0.0.1", stalled)}, options);
  EXPECT_FALSE(result.socket);
  EXPECT_EQ(result.error, "dial tcp 127.0.0.1:" + std::to_string(stalled) + ": i/o timeout");
  EXPECT_GE(elapsed_, milliseconds(300));
}

} // namespace
