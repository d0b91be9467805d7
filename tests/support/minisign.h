// Minisign keys and signatures made with libsodium, for tests of signed updates: the files the
// minisign program writes, as base64 texts of the whole files.
#pragma once

#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

#include "core/crypto.h"

namespace talvick::test {

// Draws a fresh key pair and a random 8-byte key id per instance, and both texts it makes carry
// that id, so a verifier can pair a signature with its key. Signing uses the secret key twice:
// first over the file or its hash, then over that signature joined with the trusted comment. The
// finished text, whose key and signature lines are already base64, is encoded once more as a
// whole.
class MinisignSigner {
 public:
  MinisignSigner() {
    // sodium_init() returns 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
  }

  // base64 of the public-key file.
  [[nodiscard]] std::string public_key_file() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    raw.append(reinterpret_cast<const char*>(public_key_.data()), public_key_.size());
    return core::base64_encode("untrusted comment: minisign public key\n" +
                               core::base64_encode(raw) + "\n");
  }

  // base64 of the signature file of `file`: "ED" signs the file's BLAKE2b-512 hash, "Ed" (the
  // legacy kind) the file itself.
  [[nodiscard]] std::string sign(std::string_view file, std::string_view trusted_comment,
                                 std::string_view algorithm = "ED") const {
    std::array<unsigned char, 64> sig{};
    if (algorithm == "ED") {
      unsigned char hash[64];
      crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(file.data()),
                         file.size(), nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, hash, sizeof hash, secret_key_.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr,
                           reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                           secret_key_.data());
    }
    // The second signature covers the 64 signature bytes and the bare comment text, without its
    // "trusted comment: " label or line break.
    std::string global_message(reinterpret_cast<const char*>(sig.data()), sig.size());
    global_message += trusted_comment;
    std::array<unsigned char, 64> global{};
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), secret_key_.data());
    // The tag is written as passed; with a two-letter one the line decodes to 74 bytes: 2 + 8 +
    // 64.
    std::string raw(algorithm);
    raw.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    raw.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    std::string text = "untrusted comment: signature from minisign secret key\n" +
                       core::base64_encode(raw) + "\ntrusted comment: " +
                       std::string(trusted_comment) + "\n" +
                       core::base64_encode(std::string_view(
                           reinterpret_cast<const char*>(global.data()), global.size())) +
                       "\n";
    return core::base64_encode(text);
  }

 private:
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
  std::array<unsigned char, 8> key_id_{};
};

}  // namespace talvick::test
