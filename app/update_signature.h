// Minisign signatures of updates, checked with libsodium. Only prehashed signatures ("ED": an
// Ed25519 signature of the file's BLAKE2b-512 hash) are accepted; the trusted comment, covered
// by the global signature, must name the release's version as "version:{v}".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace talvick::app {

using KeyId = std::array<unsigned char, 8>;
using FileHash = std::array<unsigned char, 64>;  // BLAKE2b-512

struct MinisignKey {
  KeyId key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  std::string algorithm;  // "ED" (prehashed) or "Ed" (legacy)
  KeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // without "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// The public key from the base64 text of a minisign public-key file.
[[nodiscard]] core::Result<MinisignKey> parse_minisign_key(std::string_view base64_file);
// A key of zero bytes only: the placeholder of a build that has no key of its own.
[[nodiscard]] bool is_placeholder_key(const MinisignKey& key);

// A signature from the base64 text of a minisign signature file.
[[nodiscard]] core::Result<MinisignSignature> parse_minisign_signature(
    std::string_view base64_file);

// Incremental BLAKE2b-512 of the file as it is written.
class FileHasher {
 public:
  FileHasher();
  void update(std::string_view bytes);
  [[nodiscard]] FileHash finish();

 private:
  alignas(64) unsigned char state_[384];
};

// Checks, in this order: the prehashed kind, the key id, the global signature over the
// signature and the trusted comment, the version the trusted comment names, and the file's
// signature. Fails with a sentence saying which.
[[nodiscard]] core::Status verify_update_signature(const MinisignKey& key,
                                                   const MinisignSignature& signature,
                                                   const FileHash& file_hash,
                                                   std::string_view version);

}  // namespace talvick::app
