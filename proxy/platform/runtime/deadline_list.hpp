// Time limits of one length for many waiters, on one timer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace proxy::platform {

/// Every entry waits the same time, so entries fall due in the order they were armed: arming or
/// cancelling one is a link in a list, and one timer, set for the earliest, serves them all. A
/// cancelled entry leaves that timer as it is; when it fires with nothing due it is set for the
/// next entry. A request that sets a limit and takes it back therefore costs no operation in
/// the loop's timer queue, and no re-arming of the kernel's timer.
class deadline_list {
  struct state;

public:
  using clock = std::chrono::steady_clock;

  /// One waiter's limit, kept inside the object that waits; it is cancelled when destroyed.
  class entry {
  public:
    /// `on_expiry` runs on the loop when an armed limit passes; it is kept for every arming.
    explicit entry(std::function<void()> on_expiry) : on_expiry_(std::move(on_expiry)) {}
    ~entry() { cancel(); }
    entry(const entry&) = delete;
    entry& operator=(const entry&) = delete;

    /// Starts the limit anew: it passes one list length from now.
    void arm(deadline_list& list);
    void cancel();
    [[nodiscard]] bool armed() const { return owner_ != nullptr; }

  private:
    friend deadline_list;
    std::function<void()> on_expiry_;
    state* owner_ = nullptr;
    entry* prev_ = nullptr;
    entry* next_ = nullptr;
    clock::time_point due_;
  };

  deadline_list(const boost::asio::any_io_executor& executor, clock::duration length);
  ~deadline_list();
  deadline_list(const deadline_list&) = delete;
  deadline_list& operator=(const deadline_list&) = delete;

  [[nodiscard]] clock::duration length() const;

private:
  // Shared with the timer's handler, which may run after the list is gone.
  std::shared_ptr<state> state_;
};

} // namespace proxy::platform
