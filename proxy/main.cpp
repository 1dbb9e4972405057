// Start-up: validate the box domain, build the process-lifetime objects, listen and serve.
#include "proxy/config.hpp"
#include "proxy/handler.hpp"
#include "proxy/platform/log.hpp"
#include "proxy/platform/server.hpp"
#include "proxy/route.hpp"

#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdlib>

int main() {
  // A caller that vanishes mid-write must cost its connection, never the process.
  std::signal(SIGPIPE, SIG_IGN);
  proxy::compile_routes();

  const char* env = std::getenv("TARNIVO_BOX_DOMAIN");
  const std::string box = env ? env : "";
  if (!proxy::is_valid_box_domain(box)) {
    proxy::platform::log_line("TARNIVO_BOX_DOMAIN is required");
    return 1;
  }

  boost::asio::io_context io(1);
  const proxy::inferenceProxy handler(
      [box](std::string_view model) { return proxy::metadata_url_for(box, model); });
  proxy::platform::server server(io, [&handler](proxy::platform::request& r,
                                                proxy::platform::response& w) {
    return handler.ServeHTTP(w, r);
  });
  if (const auto error = server.listen(8080)) {
    proxy::platform::log_line(*error);
    return 1;
  }
  server.start();
  io.run();
  return 1;
}
