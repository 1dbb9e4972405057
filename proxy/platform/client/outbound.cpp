// Outbound HTTP, as the service sees it.
#include "proxy/platform/client/outbound.hpp"

#include "proxy/platform/formats/url.hpp"

#include <algorithm>

namespace proxy::platform {

// Stateless helpers that build an outbound request's URL by appending its parts in order and scan
// header values byte by byte.
std::string request_url(const outbound_request& request) {
  std::string url = request.https ? "https://" : "http://";
  url += host_literal(request.address);
  // Https on port 80 keeps ":80"; on 443 it is dropped.
  if (request.port != (request.https ? 443 : 80)) url += ":" + std::to_string(request.port);
  return url + request.path;
}

bool safe_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as control bytes
    // without the cast.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

} // namespace proxy::platform
