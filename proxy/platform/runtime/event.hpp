// A one-shot wake-up a coroutine waits on, set from callbacks on the same event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <utility>
#include <vector>

namespace proxy::platform {

/// notify() may be called from any callback on the loop: it never resumes a waiter inline, the
/// wake-up is posted. Waiters are kept as the coroutines' own completion handlers, posted to the
/// loop's own executor: a wait on a timer would go through the reactor's timer queue, and a
/// type-erased handler or executor costs allocations on every wake-up.
class event {
public:
  explicit event(boost::asio::any_io_executor ex)
      : executor_(std::move(ex)),
        loop_(executor_.target<boost::asio::io_context::executor_type>()) {}
  event(const event&) = delete;
  event& operator=(const event&) = delete;

  /// Completes once notify() has been called since the last reset().
  boost::asio::awaitable<void> wait() {
    while (!set_) {
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
          [this](waiter w) {
            if (!first_)
              first_.emplace(std::move(w));
            else
              more_.push_back(std::move(w));
          },
          boost::asio::use_awaitable);
    }
  }
  void notify() {
    set_ = true;
    if (!first_) return;
    wake(std::move(*first_));
    first_.reset();
    for (auto& w : more_)
      wake(std::move(w));
    more_.clear();
  }
  /// Sets the event and resumes its waiters here and now, before returning: the waiter goes on
  /// in the same pass of the loop rather than after a posted wake-up. Only for a caller whom what
  /// a waiter then does cannot disturb: at the end of a completion handler, or between two reads
  /// of a loop that owns the state the waiter looks at.
  void notify_here() {
    set_ = true;
    if (!first_) return;
    // A waiter may wait again at once: what it finds is the event's state after this call.
    waiter first = std::move(*first_);
    first_.reset();
    std::vector<waiter> more = std::move(more_);
    more_.clear();
    first();
    for (auto& w : more)
      w();
  }
  void reset() { set_ = false; }
  [[nodiscard]] bool is_set() const { return set_; }

private:
  using waiter = boost::asio::async_result<boost::asio::use_awaitable_t<>, void()>::handler_type;

  void wake(waiter&& w) {
    auto resume = [w = std::move(w)]() mutable { w(); };
    if (loop_ != nullptr)
      boost::asio::post(*loop_, std::move(resume));
    else
      boost::asio::post(executor_, std::move(resume));
  }

  boost::asio::any_io_executor executor_;
  // The loop's executor inside executor_, when that is what it holds (it always is on the
  // service's loop): posting to it needs no type erasure.
  const boost::asio::io_context::executor_type* loop_;
  // Most events have one waiter at a time, kept without a block of its own.
  std::optional<waiter> first_;
  std::vector<waiter> more_;
  bool set_ = false;
};

} // namespace proxy::platform
