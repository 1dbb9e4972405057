// The deployment record: one entry of the list a model application returns for a user.
#pragma once

#include <optional>
#include <string>

namespace proxy {

/// One entry of the deployment list, as decoded from the model application's JSON answer.
/// Strings absent from the JSON are empty; the two flags keep three states (absent, true, false).
struct deployment {
  std::string ID;                    // "id"
  std::string Status;                // "status"
  std::string APIURL;                // "apiUrl"
  std::string APIKey;                // "apiKey"
  std::optional<bool> Accessible;    // "accessible"
  std::optional<bool> APIAccessible; // "apiAccessible"

  friend bool operator==(const deployment&, const deployment&) = default;
};

} // namespace proxy
