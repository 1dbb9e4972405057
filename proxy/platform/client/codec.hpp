// What a codec offers the one exchange above it: a request's stream on a connection the codec
// speaks on, written piece by piece and read frame by frame. Codecs know nothing of gzip,
// interim rules, timers or retries: the exchange does those once, for both protocols.
#pragma once

#include "proxy/platform/client/outbound.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

namespace proxy::platform {

/// The largest body piece a codec hands out, and gzip makes.
inline constexpr std::size_t max_body_piece = 32u << 10;

/// A response head as it came, interim ones included.
struct head_frame {
  unsigned status = 0;
  header_map fields;
};
/// Body bytes as they came, at most max_body_piece; valid until the next read.
struct data_frame {
  std::string_view bytes;
};
/// The answer is complete.
struct end_frame {
  header_map trailers;
};
using frame = std::variant<head_frame, data_frame, end_frame, outbound_failure>;

/// One request's stream. Writes and reads may run side by side, but at most one of each at a
/// time; reads begin only once the head is out. Destroying a stream before its answer ended
/// resets it, unless nothing was written on it yet.
class codec_stream {
public:
  codec_stream() = default;
  virtual ~codec_stream() = default;
  codec_stream(const codec_stream&) = delete;
  codec_stream& operator=(const codec_stream&) = delete;

  /// Hands body bytes over, the head with them if it has not gone yet (empty bytes send the
  /// head alone), and completes once they were taken.
  virtual task<std::optional<outbound_failure>> write(std::string_view bytes) = 0;
  /// The body is complete; completes once the request is wholly out.
  virtual task<std::optional<outbound_failure>> finish() = 0;
  /// Whether the head is out already, with nothing written: the reads may begin.
  [[nodiscard]] virtual bool head_sent() const = 0;
  /// Whether the connection carried an exchange before this one.
  [[nodiscard]] virtual bool reused() const = 0;

  virtual task<frame> read() = 0;
  /// Whether body bytes are here: the next read completes without waiting.
  [[nodiscard]] virtual bool buffered() const = 0;

  /// Ends the stream now; reads and writes in progress complete.
  virtual void reset() = 0;
  /// The rest of the answer is not wanted: the connection carries on if that rest is already
  /// here, else the stream is reset.
  virtual void release() = 0;
};

/// Where an exchange gets its stream: a connection to the request's peer, found or made.
class stream_source {
public:
  stream_source() = default;
  virtual ~stream_source() = default;
  stream_source(const stream_source&) = delete;
  stream_source& operator=(const stream_source&) = delete;

  virtual task<std::variant<std::unique_ptr<codec_stream>, outbound_failure>>
  open_stream(const outbound_request& request) = 0;
  /// A stream at once, when one can be had without waiting (a connection with room for it is
  /// at hand); else null.
  virtual std::unique_ptr<codec_stream> open_stream_now(const outbound_request& request) = 0;
};

} // namespace proxy::platform
