// Certificates for tests, made with OpenSSL's own builders.
#include "tests/support/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace proxy::testing {
namespace {

// Makes a self-signed certificate authority in memory, issues server certificates signed by its
// key, and hands both out as PEM text. The authority's constructor and issue() follow the same
// path: new key, bare certificate, issuer name, extensions, signature, PEM. The signature has to
// come last because it covers everything set before it. Owning pointers free the OpenSSL objects,
// and a failed check() throws. trusting() turns an authority into a trust store by way of a
// temporary file and two environment variables.
struct key_free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct x509_free {
  void operator()(X509* c) const { X509_free(c); }
};
using key_ptr = std::unique_ptr<EVP_PKEY, key_free>;
using x509_ptr = std::unique_ptr<X509, x509_free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test_pki: ") + what);
}

key_ptr new_key() {
  key_ptr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names issuer and subject because some values are computed from them: "hash" from
  // the subject's public key, "keyid" from the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// Leaves the certificate without issuer, extensions or signature; the caller adds those in that
// order.
x509_ptr new_certificate(EVP_PKEY* key, const std::string& common_name, long serial) {
  x509_ptr cert(X509_new());
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 86400);
  // The certificate takes its own reference to the key; the caller keeps its own.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

template <class Write> std::string pem_text(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO and has no terminating zero, so it is copied by length before the
  // BIO is freed.
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string to_pem(X509* cert) {
  return pem_text([cert](BIO* bio) { PEM_write_bio_X509(bio, cert); });
}

std::string to_pem(EVP_PKEY* key) {
  return pem_text([key](BIO* bio) {
    // No cipher and no passphrase: the key is written unencrypted.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

} // namespace

struct test_ca::keys {
  key_ptr key;
  x509_ptr certificate;
};

test_ca::test_ca(const std::string& common_name) : keys_(std::make_unique<keys>()) {
  keys_->key = new_key();
  keys_->certificate = new_certificate(keys_->key.get(), common_name, 1);
  X509* cert = keys_->certificate.get();
  // Issuer and subject are the same name, which makes this a root.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // issue() depends on this identifier: its "keyid" extension is read from it.
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, keys_->key.get(), EVP_sha256()) > 0, "CA signature");
  certificate_pem_ = to_pem(cert);
}

// Defined here because destroying keys_ needs the complete keys type, which the header only
// declares.
test_ca::~test_ca() = default;

issued_certificate test_ca::issue(const std::vector<std::string>& dns_names,
                                  const std::vector<std::string>& ip_addresses,
                                  const std::string& common_name) const {
  const key_ptr key = new_key();
  // The authority holds serial 1 and last_serial_ starts there, so the first issued certificate
  // gets 2.
  const x509_ptr cert = new_certificate(key.get(), common_name, ++last_serial_);
  X509* ca = keys_->certificate.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca));
  add_extension(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca, NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), ca, NID_authority_key_identifier, "keyid");
  std::string names;
  for (const auto& n : dns_names)
    names += (names.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& ip : ip_addresses)
    names += (names.empty() ? "IP:" : ",IP:") + ip;
  if (!names.empty()) add_extension(cert.get(), ca, NID_subject_alt_name, names);
  // Signed with the authority's key, not with the new key the certificate carries.
  check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "signature");
  return {to_pem(cert.get()), to_pem(key.get())};
}

std::shared_ptr<const platform::trust_store> trusting(const test_ca& ca) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("trusting-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "empty");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // store is read.
  std::ofstream(dir / "ca.pem") << ca.certificate_pem();
  setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  // Pointing the directory variable at an empty directory keeps the system's own certificates out.
  // Both variables are process-wide, so no other thread should use the environment meanwhile.
  setenv("SSL_CERT_DIR", (dir / "empty").c_str(), 1);
  auto store = platform::trust_store::from_environment();
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  std::filesystem::remove_all(dir);
  return store;
}

} // namespace proxy::testing
