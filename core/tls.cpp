#include "core/tls.h"

#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "core/diag.h"
#include "core/pq/hybrid_provider.h"

namespace talvick::core {

namespace {

// The "system_default" section of OpenSSL's ssl_conf module is applied by SSL_CTX_new to every
// new context. Loading our own section replaces the one from the system's openssl.cnf; it keeps
// the system's security level 2 (no keys below 2048-bit RSA or 224-bit ECC).
std::string config_text() {
  return std::string("talvick_conf = talvick_init\n"
                     "[talvick_init]\n"
                     "ssl_conf = talvick_ssl\n"
                     "[talvick_ssl]\n"
                     "system_default = talvick_tls\n"
                     "[talvick_tls]\n"
                     "MinProtocol = TLSv1.2\n") +
         "CipherString = " + kTls12CipherList + ":@SECLEVEL=2\n" +
         "Ciphersuites = " + kTls13CipherSuites + "\n" + "Groups = " + tls_groups() + "\n" +
         "SignatureAlgorithms = " + kTlsSignatureSchemes + "\n";
}

void install_once() {
  // The system configuration first: loaded later, it would replace ours.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  // The group list loads the hybrid's provider, before any context is made: a context learns
  // the providers' groups when it is created.
  auto text = config_text();
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  CONF* conf = NCONF_new(nullptr);
  long bad_line = 0;
  bool ok = bio && conf && NCONF_load_bio(conf, bio, &bad_line) > 0 &&
            CONF_modules_load(conf, "talvick_conf", 0) > 0;
  NCONF_free(conf);
  BIO_free(bio);
  // Built from constants, so this only fails when OpenSSL itself is broken.
  if (!ok) diag("talvick: ", "couldn't install the TLS configuration");
  ERR_clear_error();
}

}  // namespace

const char* tls_groups() {
  static const bool hybrid = [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    bool loaded = pq::load_hybrid_provider();
    if (!loaded)
      diag("tls: ",
           "couldn't load the X25519MLKEM768 provider; offering the classical groups only");
    ERR_clear_error();
    return loaded;
  }();
  return hybrid ? kTlsGroups : kTlsClassicalGroups;
}

void install_default_tls_config() {
  static std::once_flag once;
  std::call_once(once, install_once);
}

Status apply_tls_config(SSL_CTX* ctx) {
  const char* groups = tls_groups();
  if (SSL_CTX_set1_groups_list(ctx, groups) != 1) groups = kTlsClassicalGroups;
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_cipher_list(ctx, kTls12CipherList) == 1 &&
            SSL_CTX_set_ciphersuites(ctx, kTls13CipherSuites) == 1 &&
            SSL_CTX_set1_groups_list(ctx, groups) == 1 &&
            SSL_CTX_set1_sigalgs_list(ctx, kTlsSignatureSchemes) == 1;
  ERR_clear_error();
  if (!ok) return fail(ErrorKind::Other, "The TLS configuration couldn't be set.");
  return {};
}

X509_STORE* KeptTrustRoots::get(const std::string& extra_pem) {
  std::lock_guard guard(mutex_);
  if (!kept_ || extra_ != extra_pem) {
    X509_STORE* store = base_();
    if (!store) return nullptr;
    if (!extra_pem.empty()) {
      if (BIO* bio = BIO_new_mem_buf(extra_pem.data(), static_cast<int>(extra_pem.size()))) {
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
          X509_STORE_add_cert(store, cert);  // a certificate already present is not an error here
          X509_free(cert);
        }
        BIO_free(bio);
      }
      ERR_clear_error();
    }
    X509_STORE_free(kept_);
    kept_ = store;
    extra_ = extra_pem;
  }
  X509_STORE_up_ref(kept_);
  return kept_;
}

X509_STORE* shared_trust_roots(const std::string& extra_pem) {
  static KeptTrustRoots kept([]() -> X509_STORE* {
    X509_STORE* store = X509_STORE_new();
    if (!store || X509_STORE_set_default_paths(store) != 1) {
      X509_STORE_free(store);
      return nullptr;
    }
    return store;
  });
  return kept.get(extra_pem);
}

}  // namespace talvick::core
