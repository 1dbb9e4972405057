// Two tasks side by side.
#include "proxy/platform/runtime/task.hpp"

#include "proxy/platform/runtime/event.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace proxy::platform {

task<> both(task<> first, task<> second) {
  const auto executor = co_await boost::asio::this_coro::executor;
  event second_done(executor);
  // The spawned coroutine refers to this frame, which cannot end before it has.
  boost::asio::co_spawn(
      executor,
      [&second, &second_done]() -> task<> {
        co_await std::move(second);
        second_done.notify();
      },
      boost::asio::detached);
  co_await std::move(first);
  co_await second_done.wait();
}

} // namespace proxy::platform
