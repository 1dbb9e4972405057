// Opening TCP connections the way the default dialer does: names resolved off the event loop,
// the addresses tried in order, the other address family raced in after a short head start, all
// within one time limit.
#pragma once

#include "proxy/platform/runtime/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace proxy::platform {

struct dial_options {
  /// For the whole dial, name resolution included.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  /// TCP keep-alive: the first probe after this much silence, then one every this much.
  std::chrono::seconds keepalive = std::chrono::seconds(30);
  /// How long the addresses of the first family have before those of the other join in.
  std::chrono::milliseconds fallback_delay = std::chrono::milliseconds(300);
};

struct dial_result {
  /// Connected, non-blocking, without Nagle's delay, with keep-alive probes; empty on failure.
  std::optional<boost::asio::ip::tcp::socket> socket;
  std::string error;
};

/// Connects to `host` (a name, or an IP literal without brackets, an IPv6 zone after '%') and
/// `port`. The result is the first connection made; when every address fails, the error of the
/// first family's first failure.
task<dial_result> dial(boost::asio::any_io_executor executor, std::string host, std::uint16_t port,
                       dial_options options);

/// Connects to the first of `addresses` that answers: those of the first one's family in order,
/// the others in order from `fallback_delay` on, or at once when the first family has failed.
task<dial_result> dial_endpoints(boost::asio::any_io_executor executor,
                                 std::vector<boost::asio::ip::tcp::endpoint> addresses,
                                 dial_options options);

/// Keep-alive probes every `period` and no Nagle delay on a connected socket.
void tune_connection(boost::asio::ip::tcp::socket& socket, std::chrono::seconds period);

} // namespace proxy::platform
