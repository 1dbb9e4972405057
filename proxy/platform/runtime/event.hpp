// A one-shot wake-up a coroutine waits on, set from callbacks on the same event loop.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>
#include <vector>

namespace proxy::platform {

/// notify() may be called from any callback on the loop: it never resumes a waiter inline, the
/// wake-up is posted. Waiters are kept as plain completion handlers: a wait on a timer would go
/// through the reactor's timer queue, and re-arm the kernel timer whenever it was the earliest.
class event {
public:
  explicit event(boost::asio::any_io_executor ex) : executor_(std::move(ex)) {}
  event(const event&) = delete;
  event& operator=(const event&) = delete;

  /// Completes once notify() has been called since the last reset().
  boost::asio::awaitable<void> wait() {
    while (!set_) {
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
          [this](auto completion) { waiters_.emplace_back(std::move(completion)); },
          boost::asio::use_awaitable);
    }
  }
  void notify() {
    set_ = true;
    for (auto& waiter : waiters_)
      boost::asio::post(executor_, std::move(waiter));
    waiters_.clear();
  }
  void reset() { set_ = false; }
  [[nodiscard]] bool is_set() const { return set_; }

private:
  boost::asio::any_io_executor executor_;
  std::vector<boost::asio::any_completion_handler<void()>> waiters_;
  bool set_ = false;
};

} // namespace proxy::platform
