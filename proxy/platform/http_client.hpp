// The outbound HTTP client: libcurl's multi-socket interface driven by the service's event loop.
// One transport is one connection pool; an exchange is one request and its answer, consumed by
// a coroutine event by event.
#pragma once

#include "proxy/platform/headers.hpp"
#include "proxy/platform/task.hpp"
#include "proxy/platform/trust_store.hpp"

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proxy::platform {

struct transport_options {
  /// Limit on a whole exchange, body included (the lookup client's 10 s).
  std::optional<std::chrono::milliseconds> total_timeout;
  /// Limit from the end of the request body to the response head (forwarding's 120 s).
  std::optional<std::chrono::milliseconds> response_header_timeout;
  /// A User-Agent line of the client's own.
  std::optional<std::string> user_agent;
};

/// One connection pool: a curl multi handle whose sockets and timer run on the io_context.
class http_transport {
public:
  http_transport(boost::asio::io_context& io, transport_options options,
                 std::shared_ptr<const trust_store> trust);
  ~http_transport();
  http_transport(const http_transport&) = delete;
  http_transport& operator=(const http_transport&) = delete;

  struct impl;
  impl& internals() { return *impl_; }

private:
  std::unique_ptr<impl> impl_;
};

struct outbound_request {
  enum class body_kind { none, sized, chunked };

  /// Only ever a URL the service built and checked itself.
  std::string url;
  bool post = false;
  body_kind body = body_kind::none;
  std::uint64_t body_size = 0;
  /// Replaces the Host line the client would write (e.g. to keep a port the URL names).
  std::optional<std::string> host;
  /// Header lines in the order they go out, after Host, the User-Agent and the body framing.
  /// A value is written exactly; "Name;" writes an empty "Name:" line.
  std::vector<std::string> header_lines;
  /// The proxy URL to go through; nullopt connects directly (no proxy variable is read).
  std::optional<std::string> proxy;
  /// A sized body that is already at hand in full: the exchange sends it itself and wants no
  /// send() calls.
  std::optional<std::string> whole_body;
};

/// The status code of a response's status line, read as Go's client reads it: after the
/// version and a space, spaces skipped, exactly three digits up to the next space or the end.
/// nullopt for anything else, and for codes below 100, which no response can carry.
[[nodiscard]] std::optional<unsigned> parse_status_code(std::string_view line);

/// One request and its answer. Created, started, then driven by next() until end or failed;
/// destroying it ends the transfer at once (its connection is closed unless it was complete).
class exchange {
public:
  enum class event { interim, head, data, end, failed };

  exchange(http_transport& transport, outbound_request request);
  ~exchange();
  exchange(const exchange&) = delete;
  exchange& operator=(const exchange&) = delete;

  /// Whether a header value can go out without changing the request's framing.
  static bool safe_header_value(std::string_view value);

  void start();

  /// Request body: hands `bytes` to the transfer and completes once all have been taken (so the
  /// caller's buffer is free again), or false when the exchange has ended.
  task<bool> send(std::string_view bytes);
  /// Completes once the transfer first asks for request body bytes (its connection is up and
  /// the head is out), or false when the exchange ended first.
  task<bool> body_wanted();
  /// The request body is complete.
  void finish_upload();
  /// The caller's body broke off: the exchange fails.
  void fail_upload();

  /// Hands body bytes (gzip already decoded) to `sink` inside libcurl's own callback instead of
  /// through next(), so that the transfer is never paused; `sink` returns false once it wants
  /// no more, and the rest of the body is then dropped. Set before start(); next() then gives
  /// interim and head events, and end once the sink is satisfied or the body is complete.
  /// `sink` must not call into the exchange.
  void set_body_sink(std::function<bool(std::string_view)> sink);

  /// Whether body bytes are already here, after the head: next() will give them without waiting.
  [[nodiscard]] bool body_ready() const;

  /// Waits for the next thing that happened: interim responses, the final head, body pieces
  /// (gzip already decoded, at most 32 KiB each), then end or failed. data() is valid until the
  /// next call.
  task<event> next();

  [[nodiscard]] unsigned status() const;
  [[nodiscard]] const header_map& headers() const;
  [[nodiscard]] unsigned interim_status() const;
  [[nodiscard]] const header_map& interim_headers() const;
  [[nodiscard]] std::string_view data() const;
  [[nodiscard]] const header_map& trailers() const;
  [[nodiscard]] bool head_received() const;
  /// Whether the transfer is over (complete or failed) and holds no connection any more.
  [[nodiscard]] bool finished() const;
  /// The failure's text, for the log.
  [[nodiscard]] std::string error_text() const;

  /// Ends the exchange now (the caller went away, or the answer is no longer wanted).
  void abort();

  struct state;

private:
  std::unique_ptr<state> state_;
};

} // namespace proxy::platform
