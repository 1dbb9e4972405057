// HTTP/2 on nghttp2's session, driven by our own reads and writes on a TLS stream: one
// connection carries many exchanges, each a stream with its own flow-control window, opened only
// as far as its consumer has taken what came.
#pragma once

#include "proxy/platform/client/codec.hpp"
#include "proxy/platform/client/tls.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace proxy::platform {

struct http2_options {
  /// How much of one stream's body the peer may send ahead of what its consumer took.
  std::uint32_t stream_window = 4u << 20;
  /// The same for all streams of the connection together.
  std::uint32_t connection_window = 1u << 30;
  /// The most a response's header or trailer section may take, counted as HPACK does.
  std::size_t max_head = 10u << 20;
};

class http2_connection {
public:
  /// Speaks HTTP/2 on `stream`, whose peer chose "h2" in its handshake.
  http2_connection(tls_stream stream, http2_options options);
  /// Ends every stream still open and the connection.
  ~http2_connection();
  http2_connection(const http2_connection&) = delete;
  http2_connection& operator=(const http2_connection&) = delete;

  /// A new stream for `request`, its head sent at once (and a whole body with it). Request header
  /// names go out in lower case, Host as ":authority", connection-specific fields left out, and
  /// the cookie split at its semicolons with empty parts (an empty cookie among them) left out.
  [[nodiscard]] std::unique_ptr<codec_stream> open_stream(const outbound_request& request);

  /// Whether a new stream may be opened now: the connection is up, the peer has not said
  /// GOAWAY, and fewer streams are open than the peer allows.
  [[nodiscard]] bool can_open() const;
  /// Whether the connection can carry no stream any more, now or later.
  [[nodiscard]] bool closed() const;
  [[nodiscard]] std::size_t open_streams() const;

  struct session;

private:
  std::shared_ptr<session> session_;
};

} // namespace proxy::platform
