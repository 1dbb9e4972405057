// Error responses: the one way the service refuses a request.
#include "proxy/failure.hpp"

namespace proxy {

platform::task<> failure(platform::response& w, unsigned status, std::string_view message) {
  const std::string body = error_body(message);
  w.header().set("Content-Type", "application/json");
  w.write_header(status);
  co_await w.write(body);
}

} // namespace proxy
