// The HTTP/1.1 codec. A stream's write and its read may run side by side, each from its own
// coroutine, but never two of one kind: the exchange above sees to that, and reads only once the
// head is out.
#include "proxy/platform/client/http1_connection.hpp"

#include "proxy/platform/client/connector.hpp"
#include "proxy/platform/client/http1_response.hpp"
#include "proxy/platform/runtime/no_throw.hpp"
#include "proxy/platform/runtime/write_all.hpp"

#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

namespace proxy::platform {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using tcp = net::ip::tcp;
using failure_kind = outbound_failure::kind;

constexpr std::size_t max_response_head = 10u << 20;
constexpr std::size_t small_read = 4u << 10;

std::string request_head(const outbound_request& request) {
  std::string head;
  head.reserve(128 + request.path.size() + request.host.size());
  head.append(request.method).append(" ").append(request.path).append(" HTTP/1.1\r\n");
  append_wire_field(head, "Host", request.host);
  switch (request.body) {
  case body_framing::none:
    // A method that carries a body says it has none.
    if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH")
      head.append("Content-Length: 0\r\n");
    break;
  case body_framing::sized:
    head.append("Content-Length: ").append(std::to_string(request.body_size)).append("\r\n");
    break;
  case body_framing::chunked:
    head.append("Transfer-Encoding: chunked\r\n");
    break;
  }
  for (const auto& f : request.fields.fields())
    append_wire_field(head, f.name, f.value);
  head.append("\r\n");
  return head;
}

class http1_stream final : public codec_stream {
public:
  http1_stream(std::shared_ptr<http1_connection> c, const outbound_request& request,
               connection_return give_back)
      : conn_(std::move(c)), give_back_(std::move(give_back)), peer_(peer::of(request)),
        chunked_(request.body == body_framing::chunked), head_(request_head(request)),
        whole_body_(request.whole_body ? std::optional<std::string_view>(*request.whole_body)
                                       : std::nullopt),
        decoder_(max_response_head, max_body_piece) {}

  ~http1_stream() override {
    if (done_) return;
    // A connection nothing was written on serves the next request as it is.
    if (write_started_) conn_->close();
    hand_back();
  }

  // Both build what goes out and hand it to one coroutine: one frame per write.
  task<std::optional<outbound_failure>> write(std::string_view bytes) override {
    std::vector<net::const_buffer> out;
    if (!head_sent_) out.push_back(net::buffer(head_));
    if (chunked_ && !bytes.empty()) {
      const int n = std::snprintf(size_line_.data(), size_line_.size(), "%zx\r\n", bytes.size());
      out.push_back(net::buffer(size_line_.data(), static_cast<std::size_t>(n)));
    }
    out.push_back(net::buffer(bytes));
    if (chunked_ && !bytes.empty()) out.push_back(net::buffer("\r\n", 2));
    return write_out(std::move(out), false);
  }

  task<std::optional<outbound_failure>> finish() override {
    static constexpr std::string_view last_chunk = "0\r\n\r\n";
    std::vector<net::const_buffer> out;
    if (!head_sent_) out.push_back(net::buffer(head_));
    if (whole_body_) out.push_back(net::buffer(*whole_body_));
    if (chunked_) out.push_back(net::buffer(last_chunk));
    return write_out(std::move(out), true);
  }

  [[nodiscard]] bool head_sent() const override { return head_sent_; }
  [[nodiscard]] bool reused() const override { return conn_->reused; }

  task<frame> read() override {
    for (;;) {
      if (done_) co_return outbound_failure{failure_kind::transfer, "the stream was reset"};
      std::string_view input = unread();
      const response_decoder::step step = decoder_.next(input);
      begin_ = end_ - input.size();
      switch (step) {
      case response_decoder::step::need_more: {
        const bool filled = co_await fill();
        if (!filled) co_return at_connection_end();
        break;
      }
      case response_decoder::step::head:
        co_return head_frame{decoder_.status(), std::move(decoder_.headers())};
      case response_decoder::step::data:
        co_return data_frame{decoder_.data()};
      case response_decoder::step::end:
        co_return answer_complete();
      case response_decoder::step::failed:
        co_return failure(failure_kind::protocol, decoder_.error());
      }
    }
  }

  [[nodiscard]] bool buffered() const override { return begin_ != end_; }

  void reset() override {
    if (done_) return;
    done_ = true;
    release_buffer();
    // A connection nothing was written on serves the next request as it is.
    if (write_started_) conn_->close();
    hand_back();
  }

  void release() override {
    if (done_) return;
    if (request_done_ && !writing_ && rest_ends_here()) {
      done_ = true;
      release_buffer();
      return hand_back();
    }
    reset();
  }

private:
  task<std::optional<outbound_failure>> write_out(std::vector<net::const_buffer> out,
                                                  bool ends_request) {
    if (out.empty()) {
      request_done_ = ends_request;
      co_return std::nullopt;
    }
    write_started_ = true;
    writing_ = true;
    const auto [ec, n] = co_await conn_->write(out);
    writing_ = false;
    if (!ec) {
      if (!head_sent_) std::string().swap(head_);
      head_sent_ = true;
      whole_body_.reset();
      request_done_ = ends_request;
      co_return std::nullopt;
    }
    // Of a head that did not go, not one byte: the request may be written anew elsewhere.
    const auto kind =
        !head_sent_ && n == 0 ? failure_kind::nothing_written : failure_kind::transfer;
    conn_->close();
    co_return describe(kind, socket_op::write, peer_, ec);
  }

  std::string_view unread() const {
    return buffer_ ? std::string_view(buffer_.get() + begin_, end_ - begin_) : std::string_view();
  }

  // Only the peer's clean close can end a body; a read that failed ends none, whatever the
  // framing. Either, before any byte of the answer, is a connection the peer had closed.
  frame at_connection_end() {
    const auto kind =
        decoder_.started() ? failure_kind::transfer : failure_kind::closed_before_answer;
    if (read_error_) return failure(kind, std::move(read_error_->text));
    if (decoder_.at_eof() == response_decoder::step::failed)
      return failure(decoder_.started() ? failure_kind::protocol : kind, decoder_.error());
    return answer_complete();
  }

  frame failure(failure_kind kind, std::string text) {
    reset();
    return outbound_failure{kind, std::move(text)};
  }

  frame answer_complete() {
    done_ = true;
    const bool reusable = decoder_.keep_alive() && request_done_ && !writing_ && begin_ == end_;
    release_buffer();
    if (!reusable) conn_->close();
    hand_back();
    return end_frame{std::move(decoder_.trailers())};
  }

  // Once, open or closed: the lender counts what it has out.
  void hand_back() {
    if (give_back_) std::exchange(give_back_, nullptr)(conn_);
  }

  // Reads on through what is buffered, dropping it, without waiting for more: whether the
  // answer's end is among it.
  bool rest_ends_here() {
    for (;;) {
      std::string_view input = unread();
      const response_decoder::step step = decoder_.next(input);
      begin_ = end_ - input.size();
      if (step == response_decoder::step::end) return decoder_.keep_alive() && begin_ == end_;
      if (step != response_decoder::step::data) return false;
    }
  }

  // Reads more bytes after the unused ones. false at the connection's end or on a failure.
  task<bool> fill() {
    if (begin_ == end_) {
      begin_ = end_ = 0;
      // A small buffer that reads fill is traded for a whole piece's worth.
      if (buffer_ && reads_fill_ && capacity_ < max_body_piece) release_buffer();
    }
    make_room();
    if (conn_->tls) co_return co_await fill_from_tls();
    if (done_) co_return false;
    // A read that did not fill its room most likely took all there was: the next one goes
    // straight to the wait, whose first attempt is itself a read.
    if (!drained_) {
      error_code ec;
      const std::size_t room = capacity_ - end_;
      const std::size_t n = conn_->plain.read_some(net::buffer(buffer_.get() + end_, room), ec);
      if (!ec) {
        drained_ = n < room;
        co_return took(n);
      }
      if (ec == net::error::eof) co_return false;
      if (ec != net::error::would_block && ec != net::error::try_again) co_return read_failed(ec);
    }
    // Nothing unread is kept while the connection is waited on. The wait is a read of the
    // first few bytes into the stream itself: a wait for readability would re-arm the socket
    // in the kernel, and with it a writability that wakes the loop for nothing.
    if (begin_ == end_) release_buffer();
    // Bytes still unread keep their buffer: the wait reads into the room behind them.
    const bool into_buffer = static_cast<bool>(buffer_);
    const net::mutable_buffer into = into_buffer
                                         ? net::buffer(buffer_.get() + end_, capacity_ - end_)
                                         : net::buffer(first_bytes_);
    const auto [ec, n] = co_await conn_->plain.async_read_some(into, no_throw);
    if (ec == net::error::eof) co_return false;
    if (ec) co_return read_failed(ec);
    if (done_) co_return false;
    drained_ = n < into.size();
    if (into_buffer) co_return took(n);
    make_room();
    std::memcpy(buffer_.get() + end_, first_bytes_.data(), n);
    co_return took(n);
  }

  // TLS may hold decrypted bytes the socket no longer shows, so its reads are never tried ahead.
  task<bool> fill_from_tls() {
    const auto [ec, n] = co_await conn_->tls->async_read_some(
        net::buffer(buffer_.get() + end_, capacity_ - end_), no_throw);
    if (!ec) co_return took(n);
    // A peer that closes without a closing alert ends the stream as a plain close would.
    if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) co_return false;
    co_return read_failed(ec);
  }

  bool took(std::size_t n) {
    reads_fill_ = end_ + n == capacity_;
    end_ += n;
    return true;
  }

  bool read_failed(const error_code& ec) {
    if (!done_) read_error_ = describe(failure_kind::transfer, socket_op::read, peer_, ec);
    return false;
  }

  // Room after the unused bytes. A head may take up to the limit; a body needs no more than a
  // piece and what is left. A fresh buffer starts small unless the last read filled one: a
  // stream of small pieces then holds little while each piece waits for the caller.
  void make_room() {
    if (buffer_ && begin_ > 0 && end_ == capacity_) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buffer_ && end_ < capacity_) return;
    const std::size_t first = reads_fill_ ? max_body_piece : small_read;
    const std::size_t wanted = std::min(buffer_ ? std::max(max_body_piece, capacity_ * 2) : first,
                                        max_response_head + max_body_piece);
    auto grown = std::make_unique<char[]>(wanted);
    if (buffer_) std::memcpy(grown.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    capacity_ = wanted;
    buffer_ = std::move(grown);
  }

  void release_buffer() {
    buffer_.reset();
    capacity_ = begin_ = end_ = 0;
  }

  std::shared_ptr<http1_connection> conn_;
  connection_return give_back_;
  peer peer_;
  bool chunked_;
  std::string head_;
  // A body at hand in full goes out with the head. A view: the request outlives the stream's
  // writes, as its exchange keeps it until the answer's head.
  std::optional<std::string_view> whole_body_;
  bool head_sent_ = false;
  // A chunk's size line, while its write is out: one write at a time.
  std::array<char, 20> size_line_{};
  bool write_started_ = false;
  bool writing_ = false;
  bool request_done_ = false;
  // The answer was read to its end, or the stream was reset: the connection is no longer ours.
  bool done_ = false;

  // Bytes [begin_, end_) of `buffer_` are not used yet.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool reads_fill_ = false; // the last read filled its buffer: more is likely waiting
  bool drained_ = false;    // the last read took less than it had room for
  // Where a wait on the connection puts what first arrives; the buffer is made for the rest.
  std::array<char, 64> first_bytes_{};
  std::optional<outbound_failure> read_error_;
  response_decoder decoder_;
};

} // namespace

http1_connection::http1_connection(tcp::socket s) : plain(std::move(s)) {}

http1_connection::http1_connection(std::unique_ptr<tls_stream> t)
    : plain(t->get_executor()), tls(std::move(t)) {}

void http1_connection::close() {
  error_code ignored;
  socket().close(ignored);
}

void http1_connection::discard() {
  error_code ignored;
  socket().set_option(net::socket_base::linger(true, 0), ignored);
  socket().close(ignored);
}

task<std::tuple<error_code, std::size_t>>
http1_connection::write(const std::vector<net::const_buffer>& buffers) {
  if (tls) co_return co_await net::async_write(*tls, buffers, no_throw);
  co_return co_await write_all(plain, buffers);
}

std::unique_ptr<codec_stream> open_http1_stream(std::shared_ptr<http1_connection> connection,
                                                const outbound_request& request,
                                                connection_return give_back) {
  return std::make_unique<http1_stream>(std::move(connection), request, std::move(give_back));
}

} // namespace proxy::platform
