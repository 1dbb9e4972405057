// A one-shot wake-up a coroutine waits on, set from callbacks on the same event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace proxy::platform {

/// notify() may be called from any callback on the loop: it never resumes the waiter inline,
/// the wake-up is posted.
class event {
public:
  explicit event(const boost::asio::any_io_executor& ex)
      : timer_(ex, boost::asio::steady_timer::time_point::max()) {}

  /// Completes once notify() has been called since the last reset().
  boost::asio::awaitable<void> wait() {
    while (!set_) {
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (!set_) timer_.expires_at(boost::asio::steady_timer::time_point::max());
    }
  }
  void notify() {
    set_ = true;
    timer_.cancel();
  }
  void reset() {
    set_ = false;
    timer_.expires_at(boost::asio::steady_timer::time_point::max());
  }
  [[nodiscard]] bool is_set() const { return set_; }

private:
  boost::asio::steady_timer timer_;
  bool set_ = false;
};

} // namespace proxy::platform
