// The certificate a local mail bridge exports (cert.pem): found in the file, shown by its
// fingerprint, and kept as the account's pinned certificate (Base64 of its DER bytes).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace talvick::pipelines::auth {

inline constexpr std::size_t kCertificateFileMax = 65'536;

// The DER bytes of the file's first CERTIFICATE block; other blocks are skipped.
[[nodiscard]] core::Result<std::string> first_pem_certificate(std::string_view bytes);
// SHA-256 of the DER bytes as 32 upper-case hexadecimal pairs joined by ":".
[[nodiscard]] std::string certificate_fingerprint(std::string_view der);

struct PickedCertificate {
  std::string fingerprint;
  std::string path;  // as text, unshowable bytes replaced by U+FFFD
};
// The chosen file checked for the pick command (nothing kept).
[[nodiscard]] core::Result<PickedCertificate> check_picked_certificate(const std::filesystem::path& path);
// The pinned-certificate text of the file the account-adding command was given.
[[nodiscard]] core::Result<std::string> read_bridge_certificate(const std::filesystem::path& path);

}  // namespace talvick::pipelines::auth
