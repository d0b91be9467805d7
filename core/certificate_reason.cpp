/*
 * Turns an OpenSSL verification result into a user's phrase: expiry, an untrusted issuer and a
 * wrong server name each have one, and other codes get OpenSSL's text.
 */
#include "core/certificate_reason.h"

#include <openssl/x509_vfy.h>

namespace talvick::core {

std::string certificate_reason(long verify_result) {
  switch (verify_result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "it has expired";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "it isn't signed by an authority this computer trusts";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "it's for a different server name";
    default:
      // X509_V_OK has no case either, so 0 gives "ok".
      return X509_verify_cert_error_string(verify_result);
  }
}

}  // namespace talvick::core
