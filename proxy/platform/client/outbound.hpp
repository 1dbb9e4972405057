// Outbound HTTP, as the service sees it: a transport opens an exchange for a request and the
// exchange yields what came back, event by event. Nothing here names the client underneath.
#pragma once

#include "proxy/platform/formats/headers.hpp"
#include "proxy/platform/runtime/task.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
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

/// Why an exchange failed, as a kind the client decides by and a text for the log.
struct outbound_failure {
  enum class kind {
    dial,                 // no connection to the peer (or to its proxy) could be opened
    proxy,                // the proxy would not, or could not, open the way to the peer
    tls,                  // the TLS handshake, or the peer's certificate, failed
    nothing_written,      // a reused connection took not one byte of the request
    closed_before_answer, // a reused connection ended before any byte of the answer
    refused_stream,       // the peer never processed the stream
    header_timeout,       // no head within the time allowed after the request
    total_timeout,        // the whole exchange ran past its limit
    cancelled,            // the caller let the exchange go
    transfer,             // a read or write failed once the exchange was under way
    upload,               // the caller's own body broke off, or came short
    protocol,             // the peer's answer broke HTTP's rules, or ours
  };
  kind what = kind::protocol;
  std::string text;
};

/// What an exchange yields, each with its payload.
struct interim_response {
  unsigned status = 0;
  header_map fields;
};
struct final_response {
  unsigned status = 0;
  header_map fields;
};
/// Body bytes, gzip already decoded, at most 32 KiB; valid until the next call to next().
struct body_piece {
  std::string_view bytes;
};
struct answer_end {
  header_map trailers;
};
using exchange_event =
    std::variant<interim_response, final_response, body_piece, answer_end, outbound_failure>;

/// One request and its answer. Opened, started, then driven by next() until answer_end or a
/// failure; destroying it ends the transfer at once (its connection is closed unless the answer
/// was complete, or its rest is already here).
class exchange {
public:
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

  /// Waits for the next thing that happened: interim responses, the final head, body pieces,
  /// then the end with its trailers, or a failure.
  virtual task<exchange_event> next() = 0;
  /// Whether body bytes are already here, after the head: next() will give them without waiting.
  [[nodiscard]] virtual bool next_ready() const = 0;
  /// Whether the transfer is over (complete or failed) and holds no connection any more.
  [[nodiscard]] virtual bool finished() const = 0;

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

} // namespace proxy::platform
