// What an exchange yielded, gathered by reading it to its end: for client tests.
#pragma once

#include "proxy/platform/client/outbound.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace proxy::testing {

struct collected {
  std::vector<unsigned> interims;
  unsigned status = 0;
  platform::header_map headers;
  std::string body;
  std::size_t largest_piece = 0;
  platform::header_map trailers;
  bool ended = false;
  std::string error;
};

inline platform::task<collected> collect(platform::exchange& e) {
  using event = platform::exchange::event;
  collected a;
  for (;;) {
    const event ev = co_await e.next();
    switch (ev) {
    case event::interim:
      a.interims.push_back(e.interim_status());
      break;
    case event::head:
      a.status = e.status();
      a.headers = e.headers();
      break;
    case event::data:
      a.body += e.data();
      a.largest_piece = std::max(a.largest_piece, e.data().size());
      break;
    case event::end:
      a.ended = true;
      a.trailers = e.trailers();
      co_return a;
    case event::failed:
      a.error = e.error_text();
      co_return a;
    }
  }
}

/// Runs `io` until it runs out of work or is stopped, for `limit` at most: a test that hangs
/// fails on what it did not get instead of stalling the run.
inline void run_at_most(boost::asio::io_context& io,
                        std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  boost::asio::steady_timer guard(io, limit);
  guard.async_wait([&io](boost::system::error_code ec) {
    if (!ec) io.stop();
  });
  io.run();
}

} // namespace proxy::testing
