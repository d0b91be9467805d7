// A certificate authority made for one test run: an EC P-256 key and a self-signed CA
// certificate, which issues server certificates for loopback test servers. The client under test
// trusts it through the endpoints table's extra CA; nothing of it outlives the process.
#pragma once

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvick::test {

struct IssuedCertificate {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  TestCa() : key_(make_key()), cert_(X509_new()) {
    X509_set_version(cert_.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_.get()), 86400);
    X509_set_pubkey(cert_.get(), key_.get());
    X509_NAME* name = X509_get_subject_name(cert_.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Talvick test CA"), -1, -1, 0);
    X509_set_issuer_name(cert_.get(), name);
    add_extension(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
    X509_sign(cert_.get(), key_.get(), EVP_sha256());
  }

  // The CA certificate, for the client's trust.
  [[nodiscard]] std::string ca_pem() const { return cert_to_pem(cert_.get()); }

  // A server certificate for 127.0.0.1, ::1, localhost and the given host names.
  [[nodiscard]] IssuedCertificate issue(const std::vector<std::string>& hosts = {}) {
    Key key = make_key();
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial_);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_.get()));
    std::string names = "IP:127.0.0.1,IP:::1,DNS:localhost";
    // A host written as an IP address is named as one (a server on another loopback address).
    for (const auto& host : hosts) {
      unsigned char bytes[16];
      const bool ip = inet_pton(AF_INET, host.c_str(), bytes) == 1 || inet_pton(AF_INET6, host.c_str(), bytes) == 1;
      names += (ip ? ",IP:" : ",DNS:") + host;
    }
    add_extension(cert_.get(), cert.get(), NID_subject_alt_name, names.c_str());
    add_extension(cert_.get(), cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert_.get(), cert.get(), NID_ext_key_usage, "serverAuth");
    // The issuer's key id: with several run CAs of one name trusted, the chain finds this one.
    add_extension(cert_.get(), cert.get(), NID_authority_key_identifier, "keyid:always");
    X509_sign(cert.get(), key_.get(), EVP_sha256());
    return {cert_to_pem(cert.get()), key_to_pem(key.get())};
  }

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
  };
  using Cert = std::unique_ptr<X509, CertFree>;

  static Key make_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("test CA: no EC key");
    return Key(key, EVP_PKEY_free);
  }

  static void add_extension(X509* issuer, X509* subject, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("test CA: bad extension");
    X509_add_ext(subject, ext, -1);
    X509_EXTENSION_free(ext);
  }

  static std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return out;
  }
  static std::string cert_to_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    return bio_text(bio);
  }
  static std::string key_to_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return bio_text(bio);
  }

  Key key_;
  Cert cert_;
  long serial_ = 1;
};

}  // namespace talvick::test
