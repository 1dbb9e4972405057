// How an answer's head frames its body, decided once from the handler's header set and what it
// has written, before the head goes out. No I/O here: the server writes what this decides.
#pragma once

#include "proxy/platform/formats/headers.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace proxy::platform {

/// What the server knows of an answer when its head is about to go out.
struct framing_facts {
  unsigned status = 200;
  bool head_method = false;
  bool http11 = true;
  /// The handler has returned: everything it wrote is in `buffered`.
  bool handler_done = false;
  /// Body bytes written and not yet sent.
  std::size_t buffered = 0;
};

struct response_framing {
  /// The Content-Length the head carries, as it goes out.
  std::optional<std::string> content_length;
  /// No more body than this may go out: what follows would be read as the next answer.
  std::optional<std::uint64_t> bound;
  bool chunked = false;
  /// The caller reads the body to the connection's end, so the connection closes after it.
  bool close = false;
  /// A 304 describes a body it does not carry: its Content-Type goes.
  bool drop_content_type = false;
  /// The trailer names the Trailer fields declare, canonical, in their order.
  std::vector<std::string> trailers;
};

/// A length the handler set is kept when it reads as a count; else, a handler that is done gets
/// the length of what it wrote (unless trailers were declared or the method is HEAD); else the
/// body goes chunked to an HTTP/1.1 caller and to the connection's end to an HTTP/1.0 one. An
/// answer that has no body (1xx, 204, 304) gets no framing at all.
[[nodiscard]] response_framing decide_framing(const header_map& headers,
                                              const framing_facts& facts);

/// Whether an answer with this status may carry a body.
[[nodiscard]] bool body_allowed_for_status(unsigned code);

} // namespace proxy::platform
