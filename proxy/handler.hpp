// The request pipeline: admission, deployment lookup, selection, forwarding.
#pragma once

#include "proxy/deployment.hpp"
#include "proxy/platform/client/outbound.hpp"
#include "proxy/platform/client/proxy_rules.hpp"
#include "proxy/platform/runtime/log.hpp"
#include "proxy/platform/server/server.hpp"
#include "proxy/route.hpp"
#include "proxy/selection.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace proxy {

/// The one handler of the service, shared by every request. It keeps nothing between requests
/// but the proxy settings, read once at the first request.
class inferenceProxy {
public:
  using url_builder = std::function<std::string(std::string_view model)>;

  /// `log` takes the one line a request can write: a body copy that failed.
  inferenceProxy(platform::transport& lookup_client, url_builder metadata_url,
                 platform::transport& forwarding_transport, platform::log_writer& log);

  /// Serves one request from admission to the end of the forwarded answer; every refusal is
  /// answered once through `failure`.
  platform::task<> ServeHTTP(platform::response& w, platform::request& r);

private:
  struct lookup_outcome;

  platform::task<lookup_outcome> lookup(platform::request& r, const route_match& match,
                                        std::string_view uid);
  platform::task<> forward(platform::response& w, platform::request& r, const deployment& selected,
                           const upstream_target& target);
  /// Relays the model API's answer to the caller; once it is over, stops an upload that is
  /// still running (`upload_finished` is null when there is none).
  platform::task<> relay_answer(platform::response& w, platform::request& r, platform::exchange& ex,
                                const upstream_target& target, const bool* upload_finished);
  const platform::proxy_rules& proxy_settings();

  platform::transport& client;
  url_builder metadataURL;
  platform::transport& transport;
  platform::log_writer& log_;
  std::optional<platform::proxy_rules> proxies_;
};

/// The request a deployment list is fetched with: the caller's first Cookie value (an empty
/// Cookie line when it sent none) and the user id, in that order, then the gzip offer.
/// nullopt when a value could change the request's framing.
[[nodiscard]] std::optional<platform::outbound_request>
lookup_request(std::string_view url, std::string_view cookie, std::string_view uid);

/// The request the caller's body is forwarded with: only the body framing the caller declared,
/// the deployment's key and the content type; nothing the caller sent, trailers included.
/// nullopt when the key could change the framing or the port cannot be dialed.
[[nodiscard]] std::optional<platform::outbound_request>
forward_request(const upstream_target& target, std::string_view api_key,
                std::optional<std::uint64_t> content_length);

/// Whether the caller asked for a protocol upgrade whose Upgrade value holds a byte outside
/// printable ASCII.
[[nodiscard]] bool bad_upgrade_request(const platform::header_map& headers);

/// The headers of an upstream answer as the caller gets them: connection-level headers removed
/// and the declared trailers announced.
void copy_response_headers(const platform::header_map& upstream, platform::header_map& out,
                           std::vector<std::string>& declared_trailers);

/// Puts the upstream's trailers where the server sends them after the body: under their own
/// names when every one was announced, else each under "Trailer:" + its name.
void copy_trailers(const platform::header_map& trailers,
                   const std::vector<std::string>& declared_trailers, platform::header_map& out);

} // namespace proxy
