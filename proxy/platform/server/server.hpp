// The inbound HTTP/1.x server: listener, one coroutine per connection, the request-head limits
// and timeouts, and the request/response objects handed to the service's handler.
#pragma once

#include "proxy/platform/formats/headers.hpp"
#include "proxy/platform/runtime/log.hpp"
#include "proxy/platform/runtime/task.hpp"

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace proxy::platform {

/// Fired once when the caller of a request goes away. One action at a time can be attached: it
/// runs on the event loop when the caller goes, or at once inside on_cancel() when the caller is
/// gone already; once cleared it never runs.
class cancellation {
public:
  [[nodiscard]] bool cancelled() const { return cancelled_; }
  /// Attaches the action run on cancellation (replacing any earlier one); runs it at once when
  /// the caller is already gone.
  void on_cancel(std::function<void()> action);
  void clear() { action_ = nullptr; }
  void fire();

private:
  bool cancelled_ = false;
  std::function<void()> action_;
};

struct body_read {
  enum class result { data, end, failed };
  result status = result::end;
  std::size_t size = 0;
};

/// What the handler sees of a request.
class request {
public:
  virtual ~request() = default;
  [[nodiscard]] virtual std::string_view method() const = 0;
  /// The target's path, percent-decoded (for an absolute-form target, its path only).
  [[nodiscard]] virtual std::string_view path() const = 0;
  [[nodiscard]] virtual const header_map& headers() const = 0;
  /// The trailers that followed a chunked body, once read_body() has returned its end.
  [[nodiscard]] virtual const header_map& trailers() const = 0;
  /// The declared body length; nullopt for a chunked body.
  [[nodiscard]] virtual std::optional<std::uint64_t> content_length() const = 0;
  /// Reads the next body bytes into `into`; on the first read sends the interim 100 when the
  /// caller asked for it.
  virtual task<body_read> read_body(std::span<char> into) = 0;
  /// The whole body when it has a declared length of at most `limit` bytes and has already
  /// arrived in full (with no 100 Continue asked for): taken at once, with no waiting. Else
  /// nullopt, and the body is read with read_body().
  virtual std::optional<std::string> take_arrived_body(std::size_t limit) = 0;
  /// Makes a read_body() that is waiting for the caller return `failed` at once; the rest of
  /// the body is then lost and the connection is closed after the response.
  virtual void cancel_body_read() = 0;
  /// The handler will read the body itself, concurrently with writing the response: the server
  /// then never reads any of it on its own.
  virtual void claim_body() = 0;
  virtual platform::cancellation& cancellation() = 0;
};

/// What the handler writes a response through. Body writes are buffered only until the first
/// flush; the server picks the framing (a length when the handler finished before flushing,
/// else the length the handler set, else chunked).
class response {
public:
  virtual ~response() = default;
  virtual header_map& header() = 0;
  /// Sends an interim (1xx, not 101) response with the current header set, at once.
  virtual task<bool> write_interim(unsigned status) = 0;
  /// Records the status; nothing goes out before the first write or flush.
  virtual void write_header(unsigned status) = 0;
  virtual task<bool> write(std::string_view body) = 0;
  /// Sends the head (when not yet sent) and every buffered byte.
  virtual task<bool> flush() = 0;
  /// Closes the caller's connection at once, leaving the response incomplete.
  virtual void abort() = 0;
};

using handler = std::function<task<void>(request&, response&)>;

struct server_limits {
  std::chrono::milliseconds read_header_timeout{10'000};
  std::size_t max_head_bytes = (1u << 20) + 4096;
};

/// Opens the listener on TCP port `port` of every local address (IPv6 and IPv4 together, or
/// IPv4 alone on a host without IPv6). Returns the listener's error text on failure, in the form
/// "listen tcp :8080: bind: address already in use".
class server {
public:
  /// Accept failures are logged through `log`, which must outlive the server.
  server(boost::asio::io_context& io, handler h, log_writer& log, server_limits limits = {});
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  [[nodiscard]] std::optional<std::string> listen(std::uint16_t port);
  /// The port listened on (the one the system chose when listen() was given 0).
  [[nodiscard]] std::uint16_t local_port() const;
  /// Starts accepting; connections are served on the io_context until the process ends.
  void start();

private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

} // namespace proxy::platform
