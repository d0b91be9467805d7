// The X25519MLKEM768 hybrid key exchange of TLS 1.3 (codepoint 0x11EC): ML-KEM-768 and X25519
// side by side, ML-KEM's part first in every share and in the secret.
//   client share: ML-KEM-768 encapsulation key (1184 bytes) then X25519 public key (32)
//   server share: ML-KEM-768 ciphertext (1088 bytes) then X25519 public key (32)
//   shared secret: ML-KEM-768 shared secret (32) then X25519 shared secret (32)
// The peer's share is outside input: its length must be exact, an encapsulation key must decode
// to coefficients below q (FIPS 203's input check), and an X25519 result of all zeros (a
// low-order point) is refused. Secrets are wiped when a key goes away.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace talvick::core::pq {

inline constexpr const char* kHybridGroupName = "X25519MLKEM768";
inline constexpr unsigned kHybridGroupId = 0x11EC;

inline constexpr std::size_t kMlKemEncapsKeyBytes = 1184;
inline constexpr std::size_t kMlKemDecapsKeyBytes = 2400;
inline constexpr std::size_t kMlKemCiphertextBytes = 1088;
inline constexpr std::size_t kX25519Bytes = 32;
inline constexpr std::size_t kClientShareBytes = kMlKemEncapsKeyBytes + kX25519Bytes;   // 1216
inline constexpr std::size_t kServerShareBytes = kMlKemCiphertextBytes + kX25519Bytes;  // 1120
inline constexpr std::size_t kSharedSecretBytes = 64;

// One side's key: a generated pair (the client's) or a peer's public share (the server's view
// of the client).
struct HybridKey {
  std::array<std::uint8_t, kMlKemEncapsKeyBytes> encaps_key{};
  std::array<std::uint8_t, kMlKemDecapsKeyBytes> decaps_key{};
  std::array<std::uint8_t, kX25519Bytes> x25519_public{};
  std::array<std::uint8_t, kX25519Bytes> x25519_private{};
  bool has_public = false;
  bool has_private = false;

  HybridKey() = default;
  HybridKey(const HybridKey&) = default;
  HybridKey& operator=(const HybridKey&) = default;
  ~HybridKey() { wipe(); }
  void wipe();
};

// A fresh key pair from OpenSSL's generator; false when it fails.
[[nodiscard]] bool generate(HybridKey& key);

// The key's public share (the client share), kClientShareBytes long.
void public_share(const HybridKey& key, std::span<std::uint8_t, kClientShareBytes> out);

// Takes a client share from the peer; false (and `key` without a public part) when it is
// malformed.
[[nodiscard]] bool set_client_share(HybridKey& key, std::span<const std::uint8_t> share);

// Server side: encapsulates to the peer's share, writing the server share and the secret.
[[nodiscard]] bool encapsulate(const HybridKey& peer,
                               std::span<std::uint8_t, kServerShareBytes> server_share,
                               std::span<std::uint8_t, kSharedSecretBytes> secret);

// Client side: the secret from the server's share; false when the share is malformed.
[[nodiscard]] bool decapsulate(const HybridKey& own, std::span<const std::uint8_t> server_share,
                               std::span<std::uint8_t, kSharedSecretBytes> secret);

// FIPS 203's check of an encapsulation key: every 12-bit coefficient below q = 3329.
[[nodiscard]] bool encaps_key_in_range(std::span<const std::uint8_t, kMlKemEncapsKeyBytes> key);

}  // namespace talvick::core::pq
