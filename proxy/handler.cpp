// The request pipeline: admission, deployment lookup, selection, forwarding.
#include "proxy/handler.hpp"

#include "proxy/failure.hpp"
#include "proxy/route.hpp"

namespace proxy {
namespace {

bool only_spaces(std::string_view s) { return s.find_first_not_of(' ') == std::string_view::npos; }

} // namespace

inferenceProxy::inferenceProxy(url_builder metadata_url) : metadataURL(std::move(metadata_url)) {}

platform::task<> inferenceProxy::ServeHTTP(platform::response& w, platform::request& r) const {
  // Admission: the route, POST only, and the user the gateway authenticated.
  const auto match = match_inference_path(r.path());
  if (!match || r.method() != "POST") co_return co_await failure(w, refusals::unknown_endpoint);
  const std::string_view uid = r.headers().get("X-QV-User-ID");
  if (only_spaces(uid)) co_return co_await failure(w, refusals::not_logged_in);

  co_await failure(w, refusals::lookup_failed);
}

} // namespace proxy
