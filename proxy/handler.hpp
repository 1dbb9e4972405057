// The request pipeline: admission, deployment lookup, selection, forwarding.
#pragma once

#include "proxy/deployment.hpp"
#include "proxy/platform/server.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace proxy {

/// The one handler of the service, shared read-only by every request.
class inferenceProxy {
public:
  using url_builder = std::function<std::string(std::string_view model)>;

  explicit inferenceProxy(url_builder metadata_url);

  /// Serves one request from admission to the end of the forwarded answer; every refusal is
  /// answered once through `failure`.
  platform::task<> ServeHTTP(platform::response& w, platform::request& r) const;

private:
  url_builder metadataURL;
};

} // namespace proxy
