// The certificates the HTTP client's connections verify against.
#pragma once

#include <string>

struct x509_store_st;

namespace talvick::core {

// The system's certificates (the hashed folder libcurl names, read a certificate at a time as a
// chain asks for one; without it, libcurl's bundle), with the test CA's certificates (PEM) when
// one is named. One store is kept, for the test CA named last. A new reference for the caller
// (X509_STORE_free); none when OpenSSL has no memory.
[[nodiscard]] x509_store_st* http_trust_store(const std::string& test_ca_pem);

}  // namespace talvick::core
