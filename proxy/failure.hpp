// Error responses: the one way the service refuses a request.
#pragma once

#include "proxy/platform/server/server.hpp"
#include "proxy/refusal.hpp"

#include <string>
#include <string_view>

namespace proxy {

/// The error body for `message`: {"error":"..."} and one line feed, compact, with the string
/// escaped so that it is safe inside HTML too (< > & as \u003c \u003e \u0026), every invalid
/// UTF-8 byte as \ufffd, U+2028 and U+2029 escaped, everything else raw UTF-8.
std::string error_body(std::string_view message);

/// Answers the request with `status` and the error body for `message`, in a single write.
/// Precondition: nothing has been written to `w` yet. A caller that has gone is not reported.
platform::task<> failure(platform::response& w, unsigned status, std::string_view message);

inline platform::task<> failure(platform::response& w, const refusal& r) {
  return failure(w, r.status, r.message);
}

} // namespace proxy
