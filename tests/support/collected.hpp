// What an exchange yielded, gathered by reading it to its end: for client tests.
#pragma once

#include "proxy/platform/client/outbound.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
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
  std::vector<std::size_t> pieces; // each body piece's size, in order
  std::size_t largest_piece = 0;
  platform::header_map trailers;
  bool ended = false;
  bool failed = false;
  std::string error;
};

/// What kind of event an exchange yielded, for tests that look at no more than that.
enum class event_kind { interim, head, data, end, failed };
inline event_kind kind_of(const platform::exchange_event& e) {
  return static_cast<event_kind>(e.index());
}

/// Gathers one event into `a`; false once it was the last.
inline bool gather(collected& a, platform::exchange_event&& ev) {
  if (auto* interim = std::get_if<platform::interim_response>(&ev)) {
    a.interims.push_back(interim->status);
  } else if (auto* head = std::get_if<platform::final_response>(&ev)) {
    a.status = head->status;
    a.headers = std::move(head->fields);
  } else if (auto* piece = std::get_if<platform::body_piece>(&ev)) {
    a.body += piece->bytes;
    a.pieces.push_back(piece->bytes.size());
    a.largest_piece = std::max(a.largest_piece, piece->bytes.size());
  } else if (auto* end = std::get_if<platform::answer_end>(&ev)) {
    a.ended = true;
    a.trailers = std::move(end->trailers);
    return false;
  } else {
    a.failed = true;
    a.error = std::get<platform::outbound_failure>(ev).text;
    return false;
  }
  return true;
}

/// Reads `e` to its end into `a`. Each event is awaited into a variable of its own: g++ 12 may
/// destroy a temporary of a co_await in a loop's condition twice.
inline platform::task<> collect_into(platform::exchange& e, collected& a) {
  for (;;) {
    platform::exchange_event ev = co_await e.next();
    if (!gather(a, std::move(ev))) co_return;
  }
}

inline platform::task<collected> collect(platform::exchange& e) {
  collected a;
  co_await collect_into(e, a);
  co_return a;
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
