// Cryptographic helpers over OpenSSL: AES-256-GCM sealing and opening, standard base64, SHA-256.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace talvick::core {

inline constexpr std::size_t kAes256KeyBytes = 32;
inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;

// Encrypts `plaintext` with AES-256-GCM under `key` (32 bytes) and `nonce` (12 bytes), with
// `aad` as associated data. Gives ciphertext ‖ tag (16 bytes). Fails on a key or nonce of the
// wrong size, a text longer than one GCM message may be, or a failure inside the cipher.
[[nodiscard]] Result<std::string> aes256gcm_encrypt(std::string_view key, std::string_view nonce,
                                                    std::string_view plaintext,
                                                    std::string_view aad = {});
// The reverse of aes256gcm_encrypt: none when the sizes are wrong or the tag does not check
// (wrong key, changed bytes).
[[nodiscard]] std::optional<std::string> aes256gcm_decrypt(std::string_view key,
                                                           std::string_view nonce,
                                                           std::string_view ciphertext_and_tag,
                                                           std::string_view aad = {});

// Seals with a fresh random nonce: nonce (12) ‖ ciphertext ‖ tag (16).
[[nodiscard]] Result<std::string> aes256gcm_seal(std::string_view key, std::string_view plaintext,
                                                 std::string_view aad = {});
// Opens nonce ‖ ciphertext ‖ tag; none when it is shorter than 28 bytes or does not check.
[[nodiscard]] std::optional<std::string> aes256gcm_open(std::string_view key,
                                                        std::string_view sealed,
                                                        std::string_view aad = {});

// Standard base64 (A–Z a–z 0–9 + /) with "=" padding and no line breaks.
[[nodiscard]] std::string base64_encode(std::string_view bytes);
// Strict reading of the standard alphabet: the length must be a multiple of 4, padding only as
// the encoder writes it, and the unused bits of the last character zero. None otherwise.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

// The 32-byte SHA-256 digest of `bytes`.
[[nodiscard]] std::string sha256(std::string_view bytes);

// The 32-byte HMAC-SHA256 of `bytes` under `key`.
[[nodiscard]] std::string hmac_sha256(std::string_view key, std::string_view bytes);

}  // namespace talvick::core
