// The service's one setting, the box domain, and what is built from it.
#pragma once

#include <string>
#include <string_view>

namespace proxy {

/// The platform's parent domain, fixed when the service is built.
inline constexpr std::string_view parent_domain = BOX_PARENT_DOMAIN;

/// Whether `box` is one label of lower-case letters, digits and hyphens followed by "." and the
/// parent domain, with nothing before or after (no trimming, no case folding).
[[nodiscard]] bool is_valid_box_domain(std::string_view box);

/// "https://" + model + "." + box + "/api/v1/deployments": a plain concatenation; the route
/// already limits the model name to lower-case letters, digits and hyphens.
[[nodiscard]] std::string metadata_url_for(std::string_view box, std::string_view model);

} // namespace proxy
