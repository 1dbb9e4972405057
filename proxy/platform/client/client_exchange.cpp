// One exchange runs on up to three coroutines: the one start() spawns gets a stream and, for a
// request whose body is at hand, writes it; the uploader's send() and finish_upload() write the
// rest; the consumer's next() reads, and only once the head is out, so that a request written
// anew on another connection never pulls a stream from under a read.
#include "proxy/platform/client/client_exchange.hpp"

#include "proxy/platform/client/response_head.hpp"
#include "proxy/platform/formats/gzip_decoder.hpp"
#include "proxy/platform/runtime/event.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

namespace proxy::platform {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using failure_kind = outbound_failure::kind;

// A streamed upload's head waits this long for the first body bytes to go out with them; then
// it goes alone, so that the peer sees the request begin however slow the caller is.
constexpr auto head_gather_window = std::chrono::milliseconds(100);

bool body_at_hand(const outbound_request& r) {
  return r.body == body_framing::none || r.whole_body.has_value();
}

// Failures a stream reports to its reader too, which decides on them.
bool read_side(const outbound_failure& f) {
  return f.what == failure_kind::refused_stream || f.what == failure_kind::closed_before_answer;
}

// A request without a body whose method asks for nothing to change may go out twice.
bool replayable(const outbound_request& r) {
  const std::string_view m = r.method;
  return r.body == body_framing::none &&
         (m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE");
}

struct exchange_state : std::enable_shared_from_this<exchange_state> {
  exchange_state(const net::any_io_executor& ex, std::shared_ptr<stream_source> s,
                 outbound_request&& r, const exchange_options& o)
      : executor(ex), source(std::move(s)), request(std::move(r)), options(o), opened(ex),
        head_out(ex), gather_timer(ex), header_limit([this] { header_timed_out(); }),
        total_limit([this] { total_timed_out(); }) {}

  void start();
  task<> run();
  task<bool> open();
  void adopt(std::unique_ptr<codec_stream> s);
  task<bool> reopen();
  task<bool> write_out(std::optional<std::string_view> bytes);
  static task<std::optional<outbound_failure>> put(codec_stream& s,
                                                   std::optional<std::string_view> bytes);
  task<> write_head_alone();
  task<> finish_and_wait();
  void request_complete();
  task<exchange_event> next();
  std::optional<exchange_event> take(frame&& got);
  task<> send_again();
  exchange_event take_final(head_frame&& head);
  std::optional<exchange_event> decoded();
  exchange_event answer_complete(end_frame&& end);
  exchange_event fail(outbound_failure why);
  void let_go();
  void stop_timers();
  void header_timed_out();
  void total_timed_out();
  [[nodiscard]] bool over() const { return failure.has_value() || complete; }

  net::any_io_executor executor;
  std::shared_ptr<stream_source> source;
  outbound_request request;
  exchange_options options;
  // Held by each read and write for as long as it runs: a stream replaced for a retry is
  // reset, but stays until nothing of it is in use.
  std::shared_ptr<codec_stream> stream;

  event opened;   // a stream is at hand, or the exchange failed first
  event head_out; // the head went out, or the exchange failed first
  bool head_claimed = false;
  bool retried = false;
  bool upload_finished = false;
  std::uint64_t uploaded = 0;
  net::steady_timer gather_timer;
  deadline_list::entry header_limit;
  deadline_list::entry total_limit;

  bool delivered = false; // the consumer was given something of the answer
  bool final_seen = false;
  std::unique_ptr<gzip_decoder> gunzip;
  bool complete = false;
  std::optional<outbound_failure> failure;
};

void exchange_state::start() {
  if (options.total_limit) total_limit.arm(*options.total_limit);
  if (!failure)
    if (auto s = source->open_stream_now(request)) adopt(std::move(s));
  net::co_spawn(executor, run(), net::detached);
}

task<> exchange_state::run() {
  const auto self = shared_from_this();
  if (!stream) {
    const bool got = co_await open();
    if (!got) co_return;
  }
  if (body_at_hand(request)) co_return co_await finish_and_wait();
  if (stream->head_sent()) co_return;
  gather_timer.expires_after(head_gather_window);
  gather_timer.async_wait([weak = weak_from_this()](error_code ec) {
    const auto s = weak.lock();
    if (s && !ec && !s->head_claimed && !s->failure)
      net::co_spawn(s->executor, s->write_head_alone(), net::detached);
  });
}

task<bool> exchange_state::open() {
  if (failure) co_return false;
  auto got = co_await source->open_stream(request);
  // Aborted meanwhile: a stream nothing was written on leaves its connection as it was.
  if (failure) co_return false;
  if (auto* why = std::get_if<outbound_failure>(&got)) {
    fail(std::move(*why));
    co_return false;
  }
  adopt(std::move(std::get<std::unique_ptr<codec_stream>>(got)));
  co_return true;
}

void exchange_state::adopt(std::unique_ptr<codec_stream> s) {
  stream = std::move(s);
  if (stream->head_sent()) head_out.notify();
  opened.notify();
}

// The request goes once more on another stream.
task<bool> exchange_state::reopen() {
  retried = true;
  if (stream) stream->reset();
  stream.reset();
  head_out.reset();
  const bool got = co_await open();
  co_return got;
}

// Every write goes through here: the first carries the head, and others wait until it is out.
// A first write that reached nothing of the peer goes once more, on a new stream.
task<bool> exchange_state::write_out(std::optional<std::string_view> bytes) {
  const auto self = shared_from_this();
  if (!opened.is_set()) co_await opened.wait();
  if (head_claimed && !head_out.is_set()) co_await head_out.wait();
  if (over()) co_return false;
  const bool first = !head_claimed;
  head_claimed = true;
  gather_timer.cancel();
  for (;;) {
    const std::shared_ptr<codec_stream> s = stream;
    std::optional<outbound_failure> failed = co_await put(*s, bytes);
    if (over()) co_return false;
    if (!failed) {
      if (first) head_out.notify();
      co_return true;
    }
    // What only a reader can tell apart is left to the reader, which sees the same failure.
    if (read_side(*failed)) co_return false;
    bool again = false;
    if (first && !retried && may_retry(request, *failed, s->reused())) again = co_await reopen();
    if (!again) {
      fail(std::move(*failed));
      co_return false;
    }
  }
}

// Not a coroutine of its own: the stream's task is awaited as it is.
task<std::optional<outbound_failure>> exchange_state::put(codec_stream& s,
                                                          std::optional<std::string_view> bytes) {
  return bytes ? s.write(*bytes) : s.finish();
}

task<> exchange_state::write_head_alone() {
  co_await write_out(std::string_view());
}

task<> exchange_state::finish_and_wait() {
  const bool written = co_await write_out(std::nullopt);
  if (written) request_complete();
}

// The whole request is out: the wait for the head starts now.
void exchange_state::request_complete() {
  if (!options.response_header_limit || final_seen || failure) return;
  header_limit.arm(*options.response_header_limit);
}

void exchange_state::header_timed_out() {
  const auto self = shared_from_this();
  if (!final_seen)
    fail({failure_kind::header_timeout, "net/http: timeout awaiting response headers"});
}

void exchange_state::total_timed_out() {
  const auto self = shared_from_this();
  fail({failure_kind::total_timeout, "net/http: request canceled (Client.Timeout exceeded)"});
}

task<exchange_event> exchange_state::next() {
  const auto self = shared_from_this();
  for (;;) {
    if (!head_out.is_set()) co_await head_out.wait();
    if (failure) co_return *failure;
    if (complete) co_return answer_end{};
    if (auto piece = decoded()) co_return std::move(*piece);
    const std::shared_ptr<codec_stream> s = stream;
    frame got = co_await s->read();
    if (failure) co_return *failure;
    if (auto* why = std::get_if<outbound_failure>(&got)) {
      if (delivered || retried || !may_retry(request, *why, s->reused())) co_return fail(*why);
      co_await send_again();
    } else if (auto event = take(std::move(got))) {
      co_return std::move(*event);
    }
  }
}

// What a frame means to the consumer; nothing while gzip wants more input.
std::optional<exchange_event> exchange_state::take(frame&& got) {
  if (auto* head = std::get_if<head_frame>(&got)) {
    delivered = true;
    if (is_interim_status(head->status))
      return interim_response{head->status, std::move(head->fields)};
    return take_final(std::move(*head));
  }
  if (auto* data = std::get_if<data_frame>(&got)) {
    if (!gunzip) return body_piece{data->bytes};
    gunzip->set_input(data->bytes);
    return std::nullopt;
  }
  return answer_complete(std::move(std::get<end_frame>(got)));
}

// A request whose body is at hand goes once more, whole, on a new stream.
task<> exchange_state::send_again() {
  const bool again = co_await reopen();
  if (!again) co_return;
  head_claimed = false;
  co_await finish_and_wait();
}

exchange_event exchange_state::take_final(head_frame&& head) {
  header_limit.cancel();
  final_seen = true;
  if (head.status == 101) return fail({failure_kind::protocol, "the peer switched protocols"});
  if (head.status < 100) return fail({failure_kind::protocol, "malformed response status"});
  // Transparent gzip: the consumer sees the plain body, with no coding and no length.
  if (iequals(head.fields.get("Content-Encoding"), "gzip")) {
    gunzip = std::make_unique<gzip_decoder>(max_body_piece);
    head.fields.erase("Content-Encoding");
    head.fields.erase("Content-Length");
  }
  // Nothing will be sent again: what the request held is not needed any more.
  request.fields = {};
  request.whole_body.reset();
  return final_response{head.status, std::move(head.fields)};
}

// The next piece gzip gives of the input it has, if any.
std::optional<exchange_event> exchange_state::decoded() {
  if (!gunzip || gunzip->input_used_up()) return std::nullopt;
  std::string_view out;
  switch (gunzip->next(out)) {
  case gzip_decoder::result::output:
    return body_piece{out};
  case gzip_decoder::result::need_input:
    return std::nullopt;
  case gzip_decoder::result::failed:
    return fail({failure_kind::protocol, gunzip->error()});
  }
  return std::nullopt;
}

exchange_event exchange_state::answer_complete(end_frame&& end) {
  if (gunzip && gunzip->inside_member()) return fail({failure_kind::protocol, "unexpected EOF"});
  complete = true;
  stop_timers();
  // An upload still going has nowhere to go now: its writes end.
  stream->reset();
  stream.reset();
  return answer_end{std::move(end.trailers)};
}

exchange_event exchange_state::fail(outbound_failure why) {
  if (failure) return *failure;
  if (complete) return answer_end{};
  failure = std::move(why);
  stop_timers();
  if (stream) stream->reset();
  opened.notify();
  head_out.notify();
  return *failure;
}

// The consumer let go of an exchange not yet over: the rest of the answer is not wanted.
void exchange_state::let_go() {
  stop_timers();
  total_limit.cancel();
  if (over()) return;
  failure = outbound_failure{failure_kind::cancelled, "exchange abandoned"};
  if (stream) stream->release();
  opened.notify();
  head_out.notify();
}

void exchange_state::stop_timers() {
  gather_timer.cancel();
  header_limit.cancel();
}

class client_exchange final : public exchange {
public:
  explicit client_exchange(std::shared_ptr<exchange_state> s) : s_(std::move(s)) {}
  ~client_exchange() override { s_->let_go(); }

  void start() override { s_->start(); }

  task<bool> send(std::string_view bytes) override {
    exchange_state& s = *s_;
    if (s.over() || bytes.empty()) co_return !s.over();
    const bool taken = co_await s.write_out(bytes);
    s.uploaded += bytes.size();
    co_return taken;
  }

  task<bool> body_wanted() override {
    co_await s_->opened.wait();
    co_return !s_->failure;
  }

  void finish_upload() override {
    exchange_state& s = *s_;
    if (s.over() || s.upload_finished) return;
    s.upload_finished = true;
    // The caller's body ended before its declared length: the peer must not take what came
    // for a whole body.
    if (s.request.body == body_framing::sized && s.uploaded < s.request.body_size) {
      s.fail({failure_kind::upload, "request body shorter than its declared length"});
      return;
    }
    net::co_spawn(s.executor, s.finish_and_wait(), net::detached);
  }

  void fail_upload() override { s_->fail({failure_kind::upload, "request body broke off"}); }

  task<exchange_event> next() override { return s_->next(); }

  [[nodiscard]] bool next_ready() const override {
    const exchange_state& s = *s_;
    return s.final_seen && !s.gunzip && s.stream && s.stream->buffered();
  }

  [[nodiscard]] bool finished() const override { return s_->over(); }

  void abort() override { s_->fail({failure_kind::cancelled, "context canceled"}); }

private:
  std::shared_ptr<exchange_state> s_;
};

} // namespace

bool may_retry(const outbound_request& request, const outbound_failure& failure, bool reused) {
  switch (failure.what) {
  case failure_kind::nothing_written:
    return reused;
  case failure_kind::closed_before_answer:
    return reused && replayable(request);
  case failure_kind::refused_stream:
    return body_at_hand(request);
  default:
    return false;
  }
}

std::unique_ptr<exchange> open_exchange(const net::any_io_executor& executor,
                                        std::shared_ptr<stream_source> source,
                                        outbound_request request, const exchange_options& options) {
  return std::make_unique<client_exchange>(
      std::make_shared<exchange_state>(executor, std::move(source), std::move(request), options));
}

} // namespace proxy::platform
