// Deployment selection and the upstream target: which deployment a request names, whether it is
// ready, and the exact private-network address its request may be sent to.
#pragma once

#include "proxy/deployment.hpp"
#include "proxy/refusal.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace proxy {

/// Where a request is forwarded to, already checked to be a private IP address.
struct upstream_target {
  bool https = false;
  /// The checked IP in canonical text, no brackets; an IPv6 zone follows a '%' as it was named.
  std::string address;
  /// The apiUrl's port digits as written; empty for the scheme's own port.
  std::string port;
  /// The request target: the path with the endpoint, escaped.
  std::string path;
  /// The Host header: the apiUrl's host and port as written (an empty port kept), zone removed.
  std::string host_header;

  friend bool operator==(const upstream_target&, const upstream_target&) = default;
};

/// The target as one URL: scheme "://" address [":" port] path, the address written as a URL
/// host (IPv6 in brackets, a zone escaped), so that no parser can read another host out of it.
[[nodiscard]] std::string target_url(const upstream_target& target);

/// Keeps, of the deployments shown to it in list order, the first whose `ID` equals `id` byte
/// for byte; the rest of a list, however long, costs nothing to hold.
class deployment_finder {
public:
  explicit deployment_finder(std::string id) : id_(std::move(id)) {}
  void offer(const deployment& d) {
    if (!found_ && d.ID == id_) found_ = d;
  }
  /// The deployment found, or null.
  [[nodiscard]] const deployment* found() const { return found_ ? &*found_ : nullptr; }
  /// Hands the deployment found over; the finder holds none afterwards.
  [[nodiscard]] std::optional<deployment> take() {
    std::optional<deployment> out = std::move(found_);
    found_.reset();
    return out;
  }

private:
  std::string id_;
  std::optional<deployment> found_;
};

/// Checks the deployment the route names (null when the list had none): it must be ready, with
/// status "succeeded" and neither flag false. Refuses with `deployment_gone` or `not_ready`.
[[nodiscard]] std::variant<const deployment*, refusal> select_deployment(const deployment* named);

/// Builds the upstream target of `selected` for `endpoint`, the route's endpoint name
/// ("translate" or "v1/chat/completions"). The `APIURL` must parse (else `api_url_invalid`) and
/// be an http or https URL without user information whose host is a private IP literal (else
/// `api_url_not_lan`). Its path gets the endpoint appended unless it already ends with it; its
/// query and fragment are dropped.
[[nodiscard]] std::variant<upstream_target, refusal> build_target(const deployment& selected,
                                                                  std::string_view endpoint);

} // namespace proxy
