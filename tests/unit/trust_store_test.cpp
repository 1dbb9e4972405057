// The trust store: certificates kept encoded and parsed when a chain asks for their subject.
#include "proxy/platform/client/trust_store.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using proxy::platform::trust_store;

// A test CA, a leaf it signed, and an unrelated CA (all valid until 2126).
constexpr const char* ca_a = R"(-----BEGIN CERTIFICATE-----
MIIBkjCCATegAwIBAgIUZaZQF0iJCo8ivlL/GNKUaasIs8gwCgYIKoZIzj0EAwIw
HTEbMBkGA1UEAwwSdHJ1c3Qgc3RvcmUgdGVzdCBBMCAXDTI2MTIxNjA2NTQyMloY
DzIxMjYxMTIyMDY1NDIyWjAdMRswGQYDVQQDDBJ0cnVzdCBzdG9yZSB0ZXN0IEEw
WTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAAQAoqzWMXB8x//FTVUNqodr8X47l91S
eUe+B2CdVlRX49M3wAAawS+K1m9YCgaFoZ+XPYMSpP2N53iDLtw6V0Jso1MwUTAd
BgNVHQ4EFgQUCNyphIl2bo3kVGd5yQ9haU3jni8wHwYDVR0jBBgwFoAUCNyphIl2
bo3kVGd5yQ9haU3jni8wDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNJADBG
AiEA9/iZwud8xcMDKQkfU8G70aPUK9YMWPuu61J8zjFYsFsCIQCiG2d/xMoZEXw2
s5eGpKKjPc1amV5WjVgfpCOuhjP20g==
-----END CERTIFICATE-----
)";
// The certificate each test asks about; whether it verifies depends on `ca_a` being in the store.
constexpr const char* leaf_of_a = R"(-----BEGIN CERTIFICATE-----
MIIBcjCCARigAwIBAgIBBzAKBggqhkjOPQQDAjAdMRswGQYDVQQDDBJ0cnVzdCBz
dG9yZSB0ZXN0IEEwIBcNMjYxMjE2MDY1NDM5WhgPMjEyNjExMjIwNjU0MzlaMBcx
FTATBgNVBAMMDGxlYWYuZXhhbXBsZTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IA
BDY5Ke0BhdN+UKwlhJfnz9I68fAGR4mZy4wJ2bYNsOY3QJTtpdgU1ZNYykSp1wN+
HGamMsiStKaRVUFw1uGduz+jTTBLMAkGA1UdEwQCMAAwHQYDVR0OBBYEFJ3/CyLs
JLJPi91GpH8NnpfBj1+DMB8GA1UdIwQYMBaAFAjcqYSJdm6N5FRneckPYWlN454v
MAoGCCqGSM49BAMCA0gAMEUCIQDdxgODJP5y0g0NMFZWgswAYfYqYAaMJ2JSHwN1
slJUxQIgX0PN75XgJeGoBvFNE3tllJvsfLOybD9M9Nlars/wTEI=
-----END CERTIFICATE-----
)";
constexpr const char* ca_b = R"(-----BEGIN CERTIFICATE-----
MIIBkTCCATegAwIBAgIUAptOLzECOpy6GqrYnEC8wM57qvMwCgYIKoZIzj0EAwIw
HTEbMBkGA1UEAwwSdHJ1c3Qgc3RvcmUgdGVzdCBCMCAXDTI2MTIxNjA2NTQyMloY
DzIxMjYxMTIyMDY1NDIyWjAdMRswGQYDVQQDDBJ0cnVzdCBzdG9yZSB0ZXN0IEIw
WTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAATpuyVYGwunYrvPGKXLftWqvs8yjKXz
ugS2iY2eK792L0iDOA4ExTguof2dtarRDDubyFqD3EptIMIPtQT4GZdfo1MwUTAd
BgNVHQ4EFgQUO3oaVcVSSa5CInk0l25uHyeq8aQwHwYDVR0jBBgwFoAUO3oaVcVS
Sa5CInk0l25uHyeq8aQwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBF
AiEA/9C24NO8OyvZrQeUKvQSxVsuyP1v9w1mROn1PXhBJkkCIBUypiCiyfq2C+Nq
9Z5/8TVBIXz8IdkGuvBL05cafGLS
-----END CERTIFICATE-----
)";

class TrustStore : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ =
        std::filesystem::temp_directory_path() / ("trust-store-test-" + std::to_string(::getpid()));
    // Creates the parent as well; write() needs both to exist, because an ofstream does not make
    // directories.
    std::filesystem::create_directories(dir_ / "certs");
  }
  void TearDown() override {
    // The environment belongs to the whole process, so paths into the directory removed below must
    // not stay behind for later tests.
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    std::filesystem::remove_all(dir_);
  }

  std::string write(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(path) << content;
    return path.string();
  }

  // Sets both variables every time, overwriting whatever the environment or an earlier call left,
  // so the store is read from the paths given here.
  static std::shared_ptr<const trust_store> load(const std::string& file, const std::string& dir) {
    setenv("SSL_CERT_FILE", file.c_str(), 1);
    setenv("SSL_CERT_DIR", dir.c_str(), 1);
    return trust_store::from_environment();
  }

  // Parses `pem` and builds a chain for it from `trust`. Only a result of 1 counts as verified;
  // zero and the negative error results both give false.
  static bool verifies(const trust_store& trust, const char* pem) {
    BIO* bio = BIO_new_mem_buf(pem, -1);
    X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EXPECT_NE(leaf, nullptr);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    // The last argument passes no intermediate certificates, so the issuer has to come from the
    // store. The context only borrows the store and the leaf, which is why the leaf is freed
    // separately below.
    X509_STORE_CTX_init(ctx, static_cast<X509_STORE*>(trust.native()), leaf, nullptr);
    const bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_free(leaf);
    return ok;
  }

  std::filesystem::path dir_;
};

TEST_F(TrustStore, ABundleCountsEachCertificateOnceAndSkipsWhatDoesNotParse) {
  const std::string garbage =
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
  // Four blocks give a size of 2: the garbage is skipped and the second `ca_a` is a duplicate.
  // With `ca_b` last, the count also shows that reading goes on past both. The directory "none" is
  // never created, so the bundle is the only source.
  const auto trust = load(write("bundle.pem", std::string(ca_a) + garbage + ca_a + ca_b),
                          (dir_ / "none").string());
  EXPECT_EQ(trust->size(), 2u);
  EXPECT_TRUE(verifies(*trust, leaf_of_a));
  // The store finds the issuer again for a second chain, now among what it has parsed.
  EXPECT_TRUE(verifies(*trust, leaf_of_a));
}

TEST_F(TrustStore, ACertificateInADirectoryIsFoundByItsSubject) {
  // Neither file name is derived from the certificate's subject, so the lookup cannot depend on
  // OpenSSL's hashed file names.
  write("certs/b.pem", ca_b);
  write("certs/a-under-any-name.crt", ca_a);
  // The bundle path does not exist, which leaves the directory as the only source.
  const auto trust = load((dir_ / "missing.pem").string(), (dir_ / "certs").string());
  EXPECT_EQ(trust->size(), 2u);
  EXPECT_TRUE(verifies(*trust, leaf_of_a));
}

TEST_F(TrustStore, ALeafWhoseIssuerIsNotTrustedFails) {
  const auto trust = load(write("b-only.pem", ca_b), (dir_ / "none").string());
  // A size of 1 shows that the file was loaded, so the failure below comes from the missing issuer
  // and not from an empty store.
  EXPECT_EQ(trust->size(), 1u);
  EXPECT_FALSE(verifies(*trust, leaf_of_a));
  // An empty bundle still yields a store that can be used; it just verifies nothing.
  const auto empty = load(write("empty.pem", ""), (dir_ / "none").string());
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_FALSE(verifies(*empty, leaf_of_a));
}

} // namespace
