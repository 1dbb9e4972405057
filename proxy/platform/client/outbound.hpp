// Outbound HTTP, as the service sees it: a transport opens an exchange for a request and the
// exchange yields what came back, event by event. Nothing here names the client underneath.
#pragma once

#include "proxy/platform/formats/headers.hpp"
#include "proxy/platform/runtime/task.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proxy::platform {

enum class body_framing { none, sized, chunked };

struct outbound_request {
  std::string method = "GET";
  bool https = false;
  /// A host name, or an IP address without brackets; an IPv6 zone follows a '%' unescaped.
  std::string address;
  std::uint16_t port = 80;
  /// The Host line's value.
  std::string host;
  /// The request target: an absolute path, already escaped.
  std::string path = "/";
  /// Header fields in the order they go out, after Host and the body framing. Names and values
  /// are written exactly; a value may be empty.
  header_map fields;
  body_framing body = body_framing::none;
  std::uint64_t body_size = 0;
  /// The proxy URL to go through; nullopt connects directly (no proxy variable is read).
  std::optional<std::string> proxy;
  /// A sized body that is already at hand in full: the exchange sends it itself and wants no
  /// send() calls.
  std::optional<std::string> whole_body;
};

/// The request's URL, for clients that take one: scheme "://" host [":" port] path, an IPv6
/// address in brackets with its zone escaped, the port left out when it is the scheme's own.
[[nodiscard]] std::string request_url(const outbound_request& request);

/// Whether a header value can go out without changing the request's framing: no control byte
/// but the tab.
[[nodiscard]] bool safe_header_value(std::string_view value);

/// One request and its answer. Opened, started, then driven by next() until end or failed;
/// destroying it ends the transfer at once (its connection is closed unless it was complete).
class exchange {
public:
  enum class event { interim, head, data, end, failed };

  exchange() = default;
  virtual ~exchange() = default;
  exchange(const exchange&) = delete;
  exchange& operator=(const exchange&) = delete;

  virtual void start() = 0;

  /// Request body: hands `bytes` to the transfer and completes once all have been taken (so the
  /// caller's buffer is free again), or false when the exchange has ended.
  virtual task<bool> send(std::string_view bytes) = 0;
  /// Completes once the transfer is ready for request body bytes (its connection is up), or
  /// false when the exchange ended first.
  virtual task<bool> body_wanted() = 0;
  /// The request body is complete. A chunked one ends with no trailers: nothing of the
  /// caller's own goes upstream, after the body no more than before it.
  virtual void finish_upload() = 0;
  /// The caller's body broke off: the exchange fails, and the peer never sees a whole body.
  virtual void fail_upload() = 0;

  /// Hands body bytes (gzip already decoded) to `sink` as they arrive instead of through next();
  /// `sink` returns false once it wants no more, and the rest of the body is then dropped. Set
  /// before start(); next() then gives interim and head events, and end once the sink is
  /// satisfied or the body is complete. `sink` must not call into the exchange.
  virtual void set_body_sink(std::function<bool(std::string_view)> sink) = 0;

  /// Whether body bytes are already here, after the head: next() will give them without waiting.
  [[nodiscard]] virtual bool body_ready() const = 0;

  /// Waits for the next thing that happened: interim responses, the final head, body pieces
  /// (gzip already decoded, at most 32 KiB each), then end or failed. data() is valid until the
  /// next call.
  virtual task<event> next() = 0;

  [[nodiscard]] virtual unsigned status() const = 0;
  [[nodiscard]] virtual const header_map& headers() const = 0;
  [[nodiscard]] virtual unsigned interim_status() const = 0;
  [[nodiscard]] virtual const header_map& interim_headers() const = 0;
  [[nodiscard]] virtual std::string_view data() const = 0;
  [[nodiscard]] virtual const header_map& trailers() const = 0;
  /// Whether the transfer is over (complete or failed) and holds no connection any more.
  [[nodiscard]] virtual bool finished() const = 0;
  /// The failure's text, for the log.
  [[nodiscard]] virtual std::string error_text() const = 0;

  /// Ends the exchange now (the caller went away, or the answer is no longer wanted).
  virtual void abort() = 0;
};

/// A connection pool and the client that speaks over it.
class transport {
public:
  transport() = default;
  virtual ~transport() = default;
  transport(const transport&) = delete;
  transport& operator=(const transport&) = delete;

  [[nodiscard]] virtual std::unique_ptr<exchange> open(outbound_request request) = 0;
};

/// Sends plain-HTTP requests through one transport and TLS ones through another.
class scheme_router final : public transport {
public:
  scheme_router(transport& http, transport& https) : http_(http), https_(https) {}
  std::unique_ptr<exchange> open(outbound_request request) override {
    return (request.https ? https_ : http_).open(std::move(request));
  }

private:
  transport& http_;
  transport& https_;
};

} // namespace proxy::platform
