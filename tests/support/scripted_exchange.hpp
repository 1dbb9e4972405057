// The handler's world in process: exchanges that play a script, a transport that hands them
// out, a request with no body and a response that records what left it and when. Everything
// completes at once, so a handler runs to its end in one turn of the loop.
#pragma once

#include "proxy/platform/client/outbound.hpp"
#include "proxy/platform/server/server.hpp"

#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace proxy::testing {

/// One thing an exchange yields. `arrived`: the bytes of the step after it were already here
/// when this one was handed out (what next_ready() reports after a head). A body piece's bytes
/// are held in `piece`, and the event's view is made when it is handed out.
struct script_step {
  platform::exchange_event event = platform::answer_end{};
  std::string piece;
  bool arrived = false;
};

script_step interim(unsigned status, platform::header_map fields = {});
script_step head(unsigned status, platform::header_map fields = {}, bool body_arrived = false);
script_step data(std::string piece, bool arrived_next = false);
script_step end(platform::header_map trailers = {});
script_step failed(std::string error);

/// What became of an exchange, kept beyond its life for the test to look at.
struct exchange_record {
  std::string uploaded;       // the request body bytes sent
  bool aborted = false;       // ended by abort()
  bool upload_failed = false; // told the caller's body broke off
};

/// Plays `steps` in order.
class scripted_exchange final : public platform::exchange {
public:
  scripted_exchange(std::vector<script_step> steps, std::shared_ptr<exchange_record> record);

  void start() override { started_ = true; }
  platform::task<bool> send(std::string_view bytes) override;
  platform::task<bool> body_wanted() override;
  void finish_upload() override {}
  void fail_upload() override {
    aborted_ = true;
    record_->upload_failed = true;
  }
  platform::task<platform::exchange_event> next() override;
  [[nodiscard]] bool next_ready() const override;
  [[nodiscard]] bool finished() const override { return over_; }
  void abort() override {
    aborted_ = true;
    record_->aborted = true;
  }

private:
  std::deque<script_step> steps_;
  std::shared_ptr<exchange_record> record_;
  bool started_ = false;
  bool head_seen_ = false;
  bool ready_after_last_ = false;
  bool over_ = false;
  bool aborted_ = false;
  std::string piece_;
};

/// Hands out one scripted exchange per open(), in order, and keeps the requests it was given.
class scripted_transport final : public platform::transport {
public:
  void add(std::vector<script_step> steps) { scripts_.push_back(std::move(steps)); }
  std::unique_ptr<platform::exchange> open(platform::outbound_request request) override;

  [[nodiscard]] const std::vector<platform::outbound_request>& requests() const {
    return requests_;
  }
  /// One for each exchange handed out, in order.
  [[nodiscard]] const std::vector<std::shared_ptr<exchange_record>>& records() const {
    return records_;
  }

private:
  std::deque<std::vector<script_step>> scripts_;
  std::vector<platform::outbound_request> requests_;
  std::vector<std::shared_ptr<exchange_record>> records_;
};

/// A POST with no body, or with a chunked one that sends `upload` and then waits for more that
/// never comes, until the handler cancels the read (or a bound passes, so that a handler that
/// forgets to cannot hang the test).
class scripted_request final : public platform::request {
public:
  scripted_request(std::string path, platform::header_map headers,
                   std::optional<std::string> upload = std::nullopt)
      : path_(std::move(path)), headers_(std::move(headers)), upload_(std::move(upload)) {}

  [[nodiscard]] std::string_view method() const override { return "POST"; }
  [[nodiscard]] std::string_view path() const override { return path_; }
  [[nodiscard]] const platform::header_map& headers() const override { return headers_; }
  [[nodiscard]] const platform::header_map& trailers() const override { return trailers_; }
  [[nodiscard]] std::optional<std::uint64_t> content_length() const override {
    return upload_ ? std::nullopt : std::optional<std::uint64_t>(0);
  }
  platform::task<platform::body_read> read_body(std::span<char> into) override;
  std::optional<std::string> take_arrived_body(std::size_t) override { return std::nullopt; }
  void cancel_body_read() override;
  void claim_body() override {}
  platform::cancellation& cancellation() override { return cancellation_; }

  /// Whether the handler cancelled a body read that was waiting.
  [[nodiscard]] bool read_cancelled() const { return read_cancelled_; }

private:
  std::string path_;
  platform::header_map headers_;
  std::optional<std::string> upload_;
  bool upload_sent_ = false;
  bool read_cancelled_ = false;
  std::unique_ptr<boost::asio::steady_timer> waiting_;
  platform::header_map trailers_;
  platform::cancellation cancellation_;
};

/// Records the response as a caller would see it arrive: the head once it goes out (with the
/// header set of that moment), interim heads, body bytes, and what was set after the head.
class recording_response final : public platform::response {
public:
  struct sent_head {
    unsigned status = 0;
    platform::header_map fields;
  };

  platform::header_map& header() override { return header_; }
  platform::task<bool> write_interim(unsigned status) override;
  void write_header(unsigned status) override;
  platform::task<bool> write(std::string_view body) override;
  platform::task<bool> flush() override;
  void abort() override { aborted_ = true; }

  /// The caller stops reading: every write from now on fails.
  void refuse_writes() { refusing_ = true; }

  [[nodiscard]] const std::vector<sent_head>& interims() const { return interims_; }
  /// The head as it went out, if it did.
  [[nodiscard]] const std::optional<sent_head>& sent() const { return sent_; }
  /// The status the handler chose, whether or not its head went out.
  [[nodiscard]] unsigned status() const { return status_; }
  /// Body bytes gone out after the head; bytes written while the head was held are counted
  /// here only once a flush sent them.
  [[nodiscard]] const std::string& body() const { return body_; }
  /// Bytes written but not flushed: what a server would send with the head at the end.
  [[nodiscard]] const std::string& held() const { return held_; }
  [[nodiscard]] bool aborted() const { return aborted_; }

private:
  platform::header_map header_;
  std::vector<sent_head> interims_;
  std::optional<sent_head> sent_;
  unsigned status_ = 0;
  std::string body_;
  std::string held_;
  bool aborted_ = false;
  bool refusing_ = false;
};

} // namespace proxy::testing
