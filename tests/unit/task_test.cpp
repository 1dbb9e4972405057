// Two tasks side by side: both() ends only when both have, whichever ends first.
#include "proxy/platform/runtime/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

namespace net = boost::asio;
using proxy::platform::task;
using std::chrono::milliseconds;

// `events` is held by reference and must outlive the coroutine, while `name` is taken by value and
// so lives in the coroutine frame across the wait.
task<> after(milliseconds delay, std::vector<std::string>& events, std::string name) {
  net::steady_timer t(co_await net::this_coro::executor, delay);
  co_await t.async_wait(net::use_awaitable);
  events.push_back(std::move(name));
}

TEST(Both, EndsOnlyOnceBothHaveWhicheverEndsFirst) {
  struct row {
    milliseconds first, second;
    std::vector<std::string> order;
  };
  // In the second row "second" is recorded at 0 ms and "first" at 50 ms; a both() that returned at
  // the first end would put "both" between them.
  const std::vector<row> rows = {
      {milliseconds(0), milliseconds(50), {"first", "second", "both"}},
      {milliseconds(50), milliseconds(0), {"second", "first", "both"}},
  };
  for (const row& r : rows) {
    net::io_context io;
    std::vector<std::string> events;
    net::co_spawn(
        io,
        [&]() -> task<> {
          auto first = after(r.first, events, "first");
          auto second = after(r.second, events, "second");
          co_await proxy::platform::both(std::move(first), std::move(second));
          events.push_back("both");
        },
        [](const std::exception_ptr& e) {
          // Rethrowing lets an exception leave run_for(), so gtest reports it instead of the test
          // going on.
          if (e) std::rethrow_exception(e);
        });
    // The limit turns a both() that never finishes into a mismatch, as "both" is then missing.
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(events, r.order);
  }
}

} // namespace
