// The handler's world in process.
#include "tests/support/scripted_exchange.hpp"

#include "proxy/platform/runtime/no_throw.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>

namespace proxy::testing {

// Builds script steps and plays them back behind the proxy's exchange, transport, request and
// response interfaces, so a handler can be driven without sockets. A test queues step lists in the
// transport; open() moves the front list into a new exchange, and next() takes one step from it
// per call. Transport and exchange share an exchange_record, which survives the exchange. An
// exchange must be started before next() yields a step.
script_step interim(unsigned status, platform::header_map fields) {
  return {platform::interim_response{status, std::move(fields)}, {}, false};
}
script_step head(unsigned status, platform::header_map fields, bool body_arrived) {
  return {platform::final_response{status, std::move(fields)}, {}, body_arrived};
}
script_step data(std::string piece, bool arrived_next) {
  return {platform::body_piece{}, std::move(piece), arrived_next};
}
script_step end(platform::header_map trailers) {
  return {platform::answer_end{std::move(trailers)}, {}, false};
}
script_step failed(std::string error) {
  return {platform::outbound_failure{platform::outbound_failure::kind::transfer, std::move(error)},
          {},
          false};
}

scripted_exchange::scripted_exchange(std::vector<script_step> steps,
                                     std::shared_ptr<exchange_record> record)
    : steps_(std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end())),
      record_(std::move(record)) {}

platform::task<bool> scripted_exchange::send(std::string_view bytes) {
  if (aborted_) co_return false;
  record_->uploaded.append(bytes);
  co_return true;
}

platform::task<bool> scripted_exchange::body_wanted() {
  co_return !aborted_ && !over_;
}

// Needs the head handed out, a step left, and the last step flagged as arrived. After head(200,
// {}, true) with data("x") behind it this is true; after an interim step alone it is false, since
// head_seen_ is not yet set.
bool scripted_exchange::next_ready() const {
  return head_seen_ && !over_ && !steps_.empty() && ready_after_last_;
}

platform::task<platform::exchange_event> scripted_exchange::next() {
  using platform::outbound_failure;
  if (!started_ || aborted_)
    co_return outbound_failure{outbound_failure::kind::cancelled, "context canceled"};
  // A used-up script repeats the end if the exchange is over; one without a closing step gives a
  // protocol failure instead of a wait.
  if (steps_.empty()) {
    if (over_) co_return platform::answer_end{};
    co_return outbound_failure{outbound_failure::kind::protocol, "the script ran out"};
  }
  script_step step = std::move(steps_.front());
  steps_.pop_front();
  ready_after_last_ = step.arrived;
  if (std::holds_alternative<platform::final_response>(step.event)) head_seen_ = true;
  if (std::holds_alternative<platform::answer_end>(step.event) ||
      std::holds_alternative<outbound_failure>(step.event))
    over_ = true;
  if (std::holds_alternative<platform::body_piece>(step.event)) {
    // The view handed out points into piece_, because step dies with this call. It stays valid
    // until the next body piece replaces it.
    piece_ = std::move(step.piece);
    co_return platform::body_piece{piece_};
  }
  co_return std::move(step.event);
}

std::unique_ptr<platform::exchange> scripted_transport::open(platform::outbound_request request) {
  requests_.push_back(std::move(request));
  std::vector<script_step> steps;
  // With no script queued the exchange still opens, but its first next() after start() reports
  // that the script ran out.
  if (!scripts_.empty()) {
    steps = std::move(scripts_.front());
    scripts_.pop_front();
  }
  records_.push_back(std::make_shared<exchange_record>());
  return std::make_unique<scripted_exchange>(std::move(steps), records_.back());
}

platform::task<platform::body_read> scripted_request::read_body(std::span<char> into) {
  using result = platform::body_read::result;
  if (!upload_) co_return platform::body_read{result::end, 0};
  if (read_cancelled_) co_return platform::body_read{result::failed, 0};
  if (!upload_sent_) {
    upload_sent_ = true;
    const std::size_t n = std::min(into.size(), upload_->size());
    std::copy_n(upload_->data(), n, into.data());
    co_return platform::body_read{result::data, n};
  }
  // The timer is a member so that cancel_body_read() can reach it while this read is suspended.
  // Cancelled or expired, the read ends as failed.
  waiting_ = std::make_unique<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                         std::chrono::seconds(5));
  const auto [ec] = co_await waiting_->async_wait(platform::no_throw);
  (void)ec;
  co_return platform::body_read{result::failed, 0};
}

void scripted_request::cancel_body_read() {
  // The flag also makes later reads of an upload fail at once, without a new wait.
  read_cancelled_ = true;
  if (waiting_) waiting_->cancel();
}

platform::task<bool> recording_response::write_interim(unsigned status) {
  if (refusing_ || aborted_ || sent_) co_return false;
  interims_.push_back({status, header_});
  co_return true;
}

void recording_response::write_header(unsigned status) {
  // Zero means no status chosen yet, so the first status wins and later calls change nothing.
  if (status_ == 0) status_ = status;
}

// Bytes collect in held_ until a flush sends the head, then go straight to body_: write("a"),
// flush(), write("b") leaves "ab" in body_ and held_ empty.
platform::task<bool> recording_response::write(std::string_view body) {
  if (refusing_ || aborted_) co_return false;
  if (status_ == 0) status_ = 200;
  (sent_ ? body_ : held_).append(body);
  co_return true;
}

platform::task<bool> recording_response::flush() {
  if (refusing_ || aborted_) co_return false;
  if (!sent_) {
    if (status_ == 0) status_ = 200;
    // The header set is copied here, so fields changed after the first flush show in header_ but
    // not in the sent head.
    sent_ = sent_head{status_, header_};
    body_.append(held_);
    held_.clear();
  }
  co_return true;
}

} // namespace proxy::testing
