// Time limits of one length for many waiters, on one timer.
#include "proxy/platform/runtime/deadline_list.hpp"

namespace proxy::platform {

struct deadline_list::state : std::enable_shared_from_this<state> {
  state(const boost::asio::any_io_executor& executor, clock::duration l)
      : timer(executor), length(l) {}

  void link(entry& e) {
    e.owner_ = this;
    e.due_ = clock::now() + length;
    e.prev_ = last;
    e.next_ = nullptr;
    (last != nullptr ? last->next_ : first) = &e;
    last = &e;
    if (!timer_set) set_timer(e.due_);
  }

  void unlink(entry& e) {
    (e.prev_ != nullptr ? e.prev_->next_ : first) = e.next_;
    (e.next_ != nullptr ? e.next_->prev_ : last) = e.prev_;
    e.owner_ = nullptr;
    e.prev_ = e.next_ = nullptr;
  }

  void set_timer(clock::time_point due) {
    timer_set = true;
    timer.expires_at(due);
    timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (const auto s = weak.lock(); s && !ec) s->expire();
    });
  }

  // An expiry may arm or cancel other entries, or destroy them: each is unlinked before its
  // action runs, and the list is read again after every action.
  void expire() {
    timer_set = false;
    const auto self = shared_from_this();
    const clock::time_point now = clock::now();
    while (first != nullptr && first->due_ <= now) {
      entry& due = *first;
      unlink(due);
      due.on_expiry_();
    }
    if (first != nullptr && !timer_set) set_timer(first->due_);
  }

  boost::asio::steady_timer timer;
  const clock::duration length;
  entry* first = nullptr;
  entry* last = nullptr;
  bool timer_set = false;
};

void deadline_list::entry::arm(deadline_list& list) {
  cancel();
  list.state_->link(*this);
}

void deadline_list::entry::cancel() {
  if (owner_ != nullptr) owner_->unlink(*this);
}

deadline_list::deadline_list(const boost::asio::any_io_executor& executor, clock::duration length)
    : state_(std::make_shared<state>(executor, length)) {}

deadline_list::~deadline_list() {
  while (state_->first != nullptr)
    state_->unlink(*state_->first);
  state_->timer.cancel();
}

deadline_list::clock::duration deadline_list::length() const {
  return state_->length;
}

} // namespace proxy::platform
