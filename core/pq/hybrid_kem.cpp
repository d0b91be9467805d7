/*
 * Joins ML-KEM-768 from PQClean and X25519 from OpenSSL into one key exchange. The client calls
 * generate, sends its public_share and later runs decapsulate on the answer; the server puts the
 * received share through set_client_share and hands that key to encapsulate. The flags in
 * HybridKey enforce this order: encapsulate needs the public part, decapsulate the private one.
 * The two shared secrets are placed side by side, and if the X25519 step fails the whole secret is
 * wiped.
 */
#include "core/pq/hybrid_kem.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "core/pq/openssl_ptr.h"

extern "C" {
#include "api.h"
// These forms take their random coins as an argument, so the coins can come from OpenSSL's private
// generator and its failure can be noticed before any key is made.
int PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand(uint8_t* pk, uint8_t* sk,
                                                     const uint8_t* coins);
int PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand(uint8_t* ct, uint8_t* ss, const uint8_t* pk,
                                                 const uint8_t* coins);
}

// The PQClean functions take bare pointers without lengths, so a size that differs from the
// header's constants would make them overrun the arrays. These checks stop the build instead.
static_assert(PQCLEAN_MLKEM768_CLEAN_CRYPTO_PUBLICKEYBYTES ==
              talvick::core::pq::kMlKemEncapsKeyBytes);
static_assert(PQCLEAN_MLKEM768_CLEAN_CRYPTO_SECRETKEYBYTES ==
              talvick::core::pq::kMlKemDecapsKeyBytes);
static_assert(PQCLEAN_MLKEM768_CLEAN_CRYPTO_CIPHERTEXTBYTES ==
              talvick::core::pq::kMlKemCiphertextBytes);
static_assert(PQCLEAN_MLKEM768_CLEAN_CRYPTO_BYTES == 32);

namespace talvick::core::pq {

namespace {

// Wipes a buffer of secrets when it goes out of scope.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};
  // OPENSSL_cleanse is used because a plain memset just before the buffer dies may be optimised
  // away.
  ~Secret() { OPENSSL_cleanse(bytes.data(), N); }
  std::uint8_t* data() { return bytes.data(); }
};

// `priv` is filled before the later steps can fail, so on false it may already hold a key; the
// callers wipe it.
bool x25519_keypair(std::uint8_t* priv, std::uint8_t* pub) {
  if (RAND_priv_bytes(priv, kX25519Bytes) != 1) return false;
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, kX25519Bytes));
  std::size_t n = kX25519Bytes;
  return key && EVP_PKEY_get_raw_public_key(key.get(), pub, &n) == 1 && n == kX25519Bytes;
}

// X25519(priv, peer) into out; false for a result of all zeros.
bool x25519(std::uint8_t* out, const std::uint8_t* priv, const std::uint8_t* peer) {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, kX25519Bytes));
  Pkey other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, kX25519Bytes));
  if (!own || !other) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  std::size_t n = kX25519Bytes;
  // The 0 given to set_peer_ex skips OpenSSL's check of the peer key; a low-order key is caught by
  // its all-zero result below. `n` goes in as the room in `out` and comes back as the length
  // written.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), other.get(), 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), out, &n) != 1 || n != kX25519Bytes) {
    OPENSSL_cleanse(out, kX25519Bytes);
    return false;
  }
  // OpenSSL refuses this too; checked here without relying on it, in constant time.
  std::uint8_t any = 0;
  for (std::size_t i = 0; i < kX25519Bytes; ++i) any |= out[i];
  return any != 0;
}

}  // namespace

// Only the private halves go. The public halves and has_public stay, so callers that replace the
// key clear that flag themselves.
void HybridKey::wipe() {
  OPENSSL_cleanse(decaps_key.data(), decaps_key.size());
  OPENSSL_cleanse(x25519_private.data(), x25519_private.size());
  has_private = false;
}

bool generate(HybridKey& key) {
  // Both flags are cleared first and set only once both halves exist, so a failure never leaves an
  // old or half-made key marked as usable.
  key.wipe();
  key.has_public = false;
  Secret<64> coins;
  if (RAND_priv_bytes(coins.data(), 64) != 1) return false;
  PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand(key.encaps_key.data(), key.decaps_key.data(),
                                                   coins.data());
  if (!x25519_keypair(key.x25519_private.data(), key.x25519_public.data())) {
    key.wipe();
    return false;
  }
  key.has_public = key.has_private = true;
  return true;
}

// has_public is not checked here: the caller must pass a key that has its public part.
void public_share(const HybridKey& key, std::span<std::uint8_t, kClientShareBytes> out) {
  std::copy(key.encaps_key.begin(), key.encaps_key.end(), out.begin());
  std::copy(key.x25519_public.begin(), key.x25519_public.end(), out.begin() + kMlKemEncapsKeyBytes);
}

bool encaps_key_in_range(std::span<const std::uint8_t, kMlKemEncapsKeyBytes> key) {
  // 3 x 256 coefficients, two in every three bytes; the last 32 bytes are the seed rho.
  for (std::size_t i = 0; i + 3 <= kMlKemEncapsKeyBytes - 32; i += 3) {
    // Two 12-bit values share three bytes, low bits first. Bytes 01 2D 00 give a = 0xD01 = 3329,
    // which is refused, and b = 0x002 = 2.
    unsigned a = key[i] | (unsigned(key[i + 1] & 0x0F) << 8);
    unsigned b = (key[i + 1] >> 4) | (unsigned(key[i + 2]) << 4);
    if (a >= 3329 || b >= 3329) return false;
  }
  return true;
}

bool set_client_share(HybridKey& key, std::span<const std::uint8_t> share) {
  // Cleared before the checks, so a refused share can't leave an earlier peer's key in use.
  key.wipe();
  key.has_public = false;
  if (share.size() != kClientShareBytes) return false;
  // The exact length has to be checked before this, because first<> on a shorter span is
  // undefined.
  if (!encaps_key_in_range(share.first<kMlKemEncapsKeyBytes>())) return false;
  std::copy_n(share.begin(), kMlKemEncapsKeyBytes, key.encaps_key.begin());
  std::copy_n(share.begin() + kMlKemEncapsKeyBytes, kX25519Bytes, key.x25519_public.begin());
  key.has_public = true;
  return true;
}

bool encapsulate(const HybridKey& peer, std::span<std::uint8_t, kServerShareBytes> server_share,
                 std::span<std::uint8_t, kSharedSecretBytes> secret) {
  if (!peer.has_public) return false;
  Secret<32> coins;
  Secret<kX25519Bytes> ephemeral;
  bool ok = RAND_priv_bytes(coins.data(), 32) == 1;
  if (ok) {
    PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand(server_share.data(), secret.data(),
                                                 peer.encaps_key.data(), coins.data());
    // The key pair must come first, as it fills `ephemeral` and the last 32 bytes of the server
    // share; && skips the derivation when it fails.
    ok = x25519_keypair(ephemeral.data(), server_share.data() + kMlKemCiphertextBytes) &&
         x25519(secret.data() + 32, ephemeral.data(), peer.x25519_public.data());
  }
  // By now the ML-KEM half may already be in place, so the whole secret is wiped. The server share
  // is not, and must not be used after false.
  if (!ok) OPENSSL_cleanse(secret.data(), secret.size());
  return ok;
}

bool decapsulate(const HybridKey& own, std::span<const std::uint8_t> server_share,
                 std::span<std::uint8_t, kSharedSecretBytes> secret) {
  // The length must be checked here because the calls below read fixed amounts through bare
  // pointers.
  if (!own.has_private || server_share.size() != kServerShareBytes) return false;
  // A ciphertext of the right length always decapsulates: a forged one gives a secret the
  // server can't know (implicit rejection), and the handshake then fails at Finished.
  PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(secret.data(), server_share.data(), own.decaps_key.data());
  if (!x25519(secret.data() + 32, own.x25519_private.data(),
              server_share.data() + kMlKemCiphertextBytes)) {
    OPENSSL_cleanse(secret.data(), secret.size());
    return false;
  }
  return true;
}

}  // namespace talvick::core::pq
