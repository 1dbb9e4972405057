// The trust anchors of every outbound TLS connection, shared by every client.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace proxy::platform {

/// The certificates every outbound TLS connection is verified against, read once: the file
/// named by SSL_CERT_FILE (else the first distribution bundle that exists) and every file in
/// the directories named by SSL_CERT_DIR (colon-separated; else the distribution's). They are
/// kept in their compact encoded form and parsed only when a chain asks for their subject.
class trust_store {
public:
  static std::shared_ptr<const trust_store> from_environment();
  ~trust_store();
  trust_store(const trust_store&) = delete;
  trust_store& operator=(const trust_store&) = delete;
  /// Distinct certificates read.
  [[nodiscard]] std::size_t size() const { return certificates_.size(); }
  [[nodiscard]] void* native() const { return store_; } // X509_STORE*

  struct certificate {
    unsigned long subject_hash = 0;
    std::string der;
    bool loaded = false;
  };

private:
  trust_store();
  void add_pem(std::string_view pem);
  void* store_ = nullptr;  // X509_STORE*
  void* method_ = nullptr; // X509_LOOKUP_METHOD*
  std::vector<certificate> certificates_;
};

} // namespace proxy::platform
