// A throwaway certificate authority for tests: keys and certificates made in memory, valid from
// a day ago for a year.
#pragma once

#include "proxy/platform/client/trust_store.hpp"

#include <memory>
#include <string>
#include <vector>

namespace proxy::testing {

struct issued_certificate {
  std::string certificate_pem;
  std::string key_pem;
};

class test_ca {
public:
  explicit test_ca(const std::string& common_name);
  ~test_ca();
  test_ca(const test_ca&) = delete;
  test_ca& operator=(const test_ca&) = delete;

  [[nodiscard]] const std::string& certificate_pem() const { return certificate_pem_; }

  /// A server certificate with these DNS names and IP addresses as its alternative names
  /// (either list may be empty) and `common_name` as its subject.
  [[nodiscard]] issued_certificate issue(const std::vector<std::string>& dns_names,
                                         const std::vector<std::string>& ip_addresses,
                                         const std::string& common_name = "test server") const;

private:
  struct keys;
  std::unique_ptr<keys> keys_;
  std::string certificate_pem_;
  mutable long last_serial_ = 1;
};

/// A trust store that trusts `ca` and nothing else, read the way the service reads its own.
std::shared_ptr<const platform::trust_store> trusting(const test_ca& ca);

} // namespace proxy::testing
