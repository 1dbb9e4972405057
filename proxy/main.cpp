// Start-up: validate the box domain, build the process-lifetime objects, listen and serve.
#include "proxy/config.hpp"
#include "proxy/handler.hpp"
#include "proxy/platform/client/client_transport.hpp"
#include "proxy/platform/runtime/log.hpp"
#include "proxy/platform/runtime/process.hpp"
#include "proxy/platform/server/server.hpp"
#include "proxy/route.hpp"

#include <csignal>
#include <cstdlib>
#include <exception>

namespace {

int serve() {
  // A caller that vanishes mid-write must cost its connection, never the process.
  std::signal(SIGPIPE, SIG_IGN);
  proxy::platform::raise_open_file_limit();
  proxy::compile_routes();

  const char* env = std::getenv("TARNIVO_BOX_DOMAIN");
  const std::string box = env ? env : "";
  if (!proxy::is_valid_box_domain(box)) {
    proxy::platform::log_line("TARNIVO_BOX_DOMAIN is required");
    return 1;
  }

  proxy::platform::event_loop io(1);
  // From here on nothing may block the loop, writing to standard error included.
  proxy::platform::log_writer log(io);
  const auto trust = proxy::platform::trust_store::from_environment();
  // The lookup client and the forwarding transport keep separate pools and share nothing.
  proxy::platform::client_options lookups;
  lookups.connect.tls = std::make_shared<proxy::platform::tls_client>(
      trust, std::vector<std::string>{"h2", "http/1.1"});
  lookups.user_agent = "translation-proxy/1";
  lookups.total_timeout = std::chrono::seconds(10);
  proxy::platform::client_transport client(io, lookups);
  // Forwarding: the default client transport with a response-header limit and no proxy.
  constexpr std::chrono::seconds forward_header_timeout(120);
  proxy::platform::client_options forwarding;
  forwarding.connect.tls = std::make_shared<proxy::platform::tls_client>(
      trust, std::vector<std::string>{"h2", "http/1.1"});
  forwarding.response_header_timeout = forward_header_timeout;
  proxy::platform::client_transport transport(io, forwarding);
  proxy::inferenceProxy handler(
      client, [box](std::string_view model) { return proxy::metadata_url_for(box, model); },
      transport, log);
  proxy::platform::server server(
      io,
      [&handler](proxy::platform::request& r, proxy::platform::response& w) {
        return handler.ServeHTTP(w, r);
      },
      log);
  if (const auto error = server.listen(8080)) {
    proxy::platform::log_line(*error);
    return 1;
  }
  server.start();
  const proxy::platform::leak_check_on_signal leak_checks(io, log);
  io.run();
  return 1;
}

} // namespace

// Whatever fails, at start-up or later, ends the process with one line and status 1.
int main() {
  try {
    return serve();
  } catch (const std::exception& e) {
    proxy::platform::log_line(e.what());
  } catch (...) {
    proxy::platform::log_line("unknown failure");
  }
  return 1;
}
