// The TLS configuration every connection of the process uses: TLS 1.2 and 1.3 only, AEAD suites
// with ECDHE key exchange only (no CBC, no RSA key exchange), elliptic-curve groups only (no
// finite-field groups), and a fixed list of signature schemes, each in order of preference.
//
// OpenSSL 3.0 has no ML-KEM: the X25519MLKEM768 hybrid post-quantum group, last after the three
// classical groups, comes from a provider of our own (core/pq) that is loaded with the
// configuration; should it fail to load, the classical groups are offered alone. The
// ML-DSA-44/65/87 signature schemes are left out: OpenSSL 3.0 can't verify them (they would come
// last).
#pragma once

#include <openssl/types.h>

#include <mutex>
#include <string>

#include "core/result.h"

namespace talvick::core {

// TLS 1.3 suites, in order (libcurl: CURLOPT_TLS13_CIPHERS).
inline constexpr const char* kTls13CipherSuites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";

// TLS 1.2 suites, in order (libcurl: CURLOPT_SSL_CIPHER_LIST).
inline constexpr const char* kTls12CipherList =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";

// Key-exchange groups, in order (libcurl: CURLOPT_SSL_EC_CURVES): the hybrid last, and the list
// without it for when its provider couldn't be loaded.
inline constexpr const char* kTlsGroups = "X25519:P-256:P-384:X25519MLKEM768";
inline constexpr const char* kTlsClassicalGroups = "X25519:P-256:P-384";

// The groups this process offers: kTlsGroups once the hybrid's provider is loaded (this loads it,
// once, and says on stderr when it can't), else kTlsClassicalGroups.
[[nodiscard]] const char* tls_groups();

// Signature schemes accepted from the peer, in order. libcurl 7.88 has no option for these;
// its connections get them from the process-wide default.
inline constexpr const char* kTlsSignatureSchemes =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ecdsa_secp521r1_sha512:ed25519:"
    "rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:"
    "rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";

// Makes the configuration OpenSSL's default for every SSL_CTX created afterwards in the process
// (libcurl's, Asio's and our own). Call it first thing in main, before any TLS is used. Safe to
// call more than once; it reports nothing, as it is built from constants.
void install_default_tls_config();

// Sets the configuration on one context (for contexts made before the default was installed,
// or to be sure of it). A context made before the hybrid's provider was loaded gets the classical
// groups.
[[nodiscard]] Status apply_tls_config(SSL_CTX* ctx);

// The system's roots and the extra PEM certificates, read once and shared by every connection
// that verifies with them (reading the system's bundle costs more than a whole exchange on
// loopback). The caller owns one reference; null when the roots can't be read.
[[nodiscard]] X509_STORE* shared_trust_roots(const std::string& extra_pem);

// A store of trust roots kept for the extra PEM certificates named last: `base` makes the
// system's part (null when it can't), and the extra certificates are added to it. A store is made
// again only when other certificates are named, so none is trusted once it no longer is. `get`
// gives the caller one reference; null when no store could be made.
class KeptTrustRoots {
 public:
  using Base = X509_STORE* (*)();
  explicit KeptTrustRoots(Base base) : base_(base) {}
  [[nodiscard]] X509_STORE* get(const std::string& extra_pem);

 private:
  Base base_;
  std::mutex mutex_;
  std::string extra_;
  X509_STORE* kept_ = nullptr;
};

}  // namespace talvick::core
