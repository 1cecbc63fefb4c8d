/*
 * Makes a P-256 key and a self-signed root when constructed, then signs a server certificate with
 * that root at each issue() call, leaving PEM files in the directory given. Both kinds come from
 * build(), where a null issuer means the certificate signs itself. The directory has to exist
 * beforehand, as nothing here creates it. Failures to make a key, sign or write throw
 * std::runtime_error.
 */
#pragma once
// A certificate authority made for one test, with OpenSSL: a CA certificate,
// and server certificates it signs for given names, addresses and validity.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace vexo::testsupport {

class TestCa {
 public:
  /// A CA named `name`, its certificate written to `dir`/`name`.pem.
  TestCa(const std::filesystem::path& dir, const std::string& name) : dir_(dir) {
    key_ = newKey();
    cert_ = build(name, key_, nullptr, -3600, 86400,
                  {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"},
                   {NID_subject_key_identifier, "hash"}});
    certPath_ = dir / (name + ".pem");
    writeCert(cert_, certPath_);
  }
  ~TestCa() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::filesystem::path& certPath() const { return certPath_; }

  struct Issued {
    std::filesystem::path cert, key;
  };
  /// A server certificate for `altNames` ("DNS:localhost,IP:127.0.0.1"),
  /// valid from `fromSeconds` to `toSeconds` relative to now.
  Issued issue(const std::string& file, const std::string& altNames, long fromSeconds = -3600,
               long toSeconds = 86400) {
    // The new key belongs to this call: it is written beside the certificate and freed, so the
    // caller gets paths and no OpenSSL objects.
    EVP_PKEY* key = newKey();
    X509* cert = build("server", key, this, fromSeconds, toSeconds,
                       {{NID_subject_alt_name, altNames}, {NID_authority_key_identifier, "keyid"},
                        {NID_ext_key_usage, "serverAuth"}});
    Issued out{dir_ / (file + ".pem"), dir_ / (file + ".key")};
    writeCert(cert, out.cert);
    FILE* f = ::fopen(out.key.c_str(), "w");
    if (!f || PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
      throw std::runtime_error("cannot write a test key");
    ::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
  }

 private:
  static EVP_PKEY* newKey() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (!k) throw std::runtime_error("cannot make a test key");
    return k;
  }
  static void writeCert(X509* cert, const std::filesystem::path& path) {
    FILE* f = ::fopen(path.c_str(), "w");
    if (!f || PEM_write_X509(f, cert) != 1) throw std::runtime_error("cannot write a test certificate");
    ::fclose(f);
  }
  // The caller owns the certificate returned. Serial numbers count up per CA object: the root
  // takes 1, the first issued certificate 2.
  X509* build(const std::string& cn, EVP_PKEY* key, TestCa* issuer, long from, long to,
              std::initializer_list<std::pair<int, std::string>> extensions) {
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial_);
    X509_gmtime_adj(X509_getm_notBefore(x), from);
    X509_gmtime_adj(X509_getm_notAfter(x), to);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // For the root the signer is x itself, so its subject name must be set before it is copied as
    // the issuer name.
    X509* signer = issuer ? issuer->cert_ : x;
    X509_set_issuer_name(x, X509_get_subject_name(signer));
    X509V3_CTX ctx;
    // The context tells the extensions where to look: "hash" is computed from the public key
    // already set on x, and "keyid" is copied from the signer's subject key identifier.
    X509V3_set_ctx(&ctx, signer, x, nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
      if (!ext) throw std::runtime_error("bad test certificate extension " + value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the names, validity, key and extensions set
    // above.
    if (X509_sign(x, issuer ? issuer->key_ : key, EVP_sha256()) == 0)
      throw std::runtime_error("cannot sign a test certificate");
    return x;
  }

  std::filesystem::path dir_, certPath_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  long serial_ = 0;
};

}  // namespace vexo::testsupport
