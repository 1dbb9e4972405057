// The trust anchors of every outbound TLS connection, read once from the environment's or the
// distribution's locations and parsed only when a chain asks for a subject.
#include "proxy/platform/client/trust_store.hpp"
#include "proxy/platform/formats/text.hpp"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

namespace proxy::platform {
namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return std::move(content).str();
}

/// A symbolic link to another entry of the same directory: the distribution's hashed names
/// point at certificates that are read under their own names anyway.
bool is_same_directory_link(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return false;
  char target[4096];
  const ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n > 0 &&
         std::string_view(target, static_cast<std::size_t>(n)).find('/') == std::string_view::npos;
}

} // namespace

namespace {

unsigned long subject_hash(const X509_NAME* name) {
  int ok = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  return ok ? hash : 0;
}

// The store asks this lookup for the certificates of a subject it has not met yet: those are
// parsed now and added to the store, which keeps them from then on.
int certificates_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                            X509_OBJECT* found) {
  if (type != X509_LU_X509) return 0;
  auto* certificates =
      static_cast<std::vector<trust_store::certificate>*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  const unsigned long hash = subject_hash(name);
  for (trust_store::certificate& c : *certificates) {
    if (c.subject_hash != hash || c.loaded) continue;
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.der.data());
    X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(c.der.size()));
    if (!cert) continue;
    if (X509_NAME_cmp(X509_get_subject_name(cert), name) == 0) {
      c.loaded = true;
      X509_STORE_add_cert(store, cert);
    }
    X509_free(cert);
  }
  ERR_clear_error();
  X509_OBJECT* held =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  if (!held) return 0;
  X509* cert = X509_OBJECT_get0_X509(held);
  if (!X509_OBJECT_set1_X509(found, cert)) return 0;
  // The caller takes a reference of its own and never releases `found` (OpenSSL's own lookups
  // hand out what the store holds), so the reference taken just now is given back.
  X509_free(cert);
  return 1;
}

} // namespace

trust_store::trust_store() : store_(X509_STORE_new()) {
  if (!store_) std::abort();
  auto* method = X509_LOOKUP_meth_new("trust store");
  if (!method || !X509_LOOKUP_meth_set_get_by_subject(method, &certificates_by_subject))
    std::abort();
  method_ = method;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(static_cast<X509_STORE*>(store_), method);
  if (!lookup || !X509_LOOKUP_set_method_data(lookup, &certificates_)) std::abort();
}

trust_store::~trust_store() {
  X509_STORE_free(static_cast<X509_STORE*>(store_));
  X509_LOOKUP_meth_free(static_cast<X509_LOOKUP_METHOD*>(method_));
}

/// Keeps every CERTIFICATE block of `pem` that parses, once.
void trust_store::add_pem(std::string_view pem) {
  static constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view end = "-----END CERTIFICATE-----";
  for (std::size_t at = pem.find(begin); at != std::string_view::npos; at = pem.find(begin, at)) {
    const std::size_t stop = pem.find(end, at);
    if (stop == std::string_view::npos) break;
    const std::string_view block = pem.substr(at, stop + end.size() - at);
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    if (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      certificate c;
      c.subject_hash = subject_hash(X509_get_subject_name(cert));
      unsigned char* der = nullptr;
      const int length = i2d_X509(cert, &der);
      if (length > 0) {
        c.der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
        OPENSSL_free(der);
        const bool known =
            std::any_of(certificates_.begin(), certificates_.end(), [&](const certificate& k) {
              return k.subject_hash == c.subject_hash && k.der == c.der;
            });
        if (!known) certificates_.push_back(std::move(c));
      }
      X509_free(cert);
    }
    ERR_clear_error();
    BIO_free(bio);
    at = stop + end.size();
  }
}

std::shared_ptr<const trust_store> trust_store::from_environment() {
  std::shared_ptr<trust_store> trust(new trust_store());

  std::vector<std::string> files = {"/etc/ssl/certs/ca-certificates.crt",
                                    "/etc/pki/tls/certs/ca-bundle.crt",
                                    "/etc/ssl/ca-bundle.pem",
                                    "/etc/pki/tls/cacert.pem",
                                    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                                    "/etc/ssl/cert.pem"};
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) files = {file};
  for (const std::string& file : files) {
    if (const auto content = read_file(file)) {
      trust->add_pem(*content);
      break; // the first bundle that can be read is the bundle
    }
  }

  std::vector<std::string> dirs = {"/etc/ssl/certs", "/etc/pki/tls/certs",
                                   "/system/etc/security/cacerts"};
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
    const std::vector<std::string_view> parts = split(dir, ':');
    dirs.assign(parts.begin(), parts.end());
  }
  for (const std::string& dir : dirs) {
    DIR* listing = opendir(dir.c_str());
    if (!listing) continue;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(listing);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string path = dir;
      path.append("/").append(name);
      if (is_same_directory_link(path)) continue;
      if (const auto content = read_file(path)) trust->add_pem(*content);
    }
  }
  trust->certificates_.shrink_to_fit();
  return trust;
}

} // namespace proxy::platform
