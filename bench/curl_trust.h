// For the plain libcurl readers the benchmarks put beside the program's own client: trusting the
// run's test CA, given as PEM text through CURLOPT_SSL_CTX_DATA, and the first request made
// before timing begins.
#pragma once

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

namespace talvick::bench {

inline CURLcode trust_test_ca(CURL*, void* ctx, void* pem) {
  auto* text = static_cast<std::string*>(pem);
  BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ctx)), cert);
  X509_free(cert);
  BIO_free(bio);
  return CURLE_OK;
}

// Sets the handle to reach the run's stand-ins: trusting the test CA in `pem` (which must outlive
// the handle's requests) and with no proxy.
inline void reach_stand_in(CURL* easy, std::string& pem) {
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, trust_test_ca);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &pem);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
}

// One untimed request on the handle as it is set up: the connection, its handshake and the CA
// store are made once, before the timed requests, as the program's side made them in its own
// check before its timing began.
inline bool warm_up(CURL* easy, const std::string& url) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  return curl_easy_perform(easy) == CURLE_OK;
}

}  // namespace talvick::bench
