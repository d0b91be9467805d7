/*
 * Tests the hybrid key exchange twice: by calling its functions directly, and through OpenSSL's
 * EVP interface with the provider loaded. The direct tests use Exchange, which plays a full client
 * and server round, and then damage one share at a time to see which step refuses it. Refusals are
 * checked together with what they leave behind: flags not set, secrets wiped. set_coefficient
 * packs chosen values into a share, so the range check can be tried exactly at its limit.
 */
#include "core/pq/hybrid_kem.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/pq/hybrid_provider.h"
#include "tests/support/hybrid_keys.h"

namespace talvick::core::pq {
namespace {

using Bytes = std::vector<std::uint8_t>;
using SecretBytes = std::array<std::uint8_t, kSharedSecretBytes>;

Bytes share_of(const HybridKey& key) {
  Bytes out(kClientShareBytes);
  public_share(key, std::span<std::uint8_t, kClientShareBytes>(out.data(), out.size()));
  return out;
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// One exchange: the server takes the client's share and answers; the client decapsulates.
struct Exchange {
  HybridKey client;
  Bytes server_share = Bytes(kServerShareBytes);
  SecretBytes server_secret{};
  // EXPECT is used because GoogleTest's ASSERT macros return from the function, which a
  // constructor doesn't allow.
  Exchange() {
    EXPECT_TRUE(generate(client));
    // Holds only what travelled in the share, as on a real server; the client's private halves
    // never reach it.
    HybridKey seen;
    EXPECT_TRUE(set_client_share(seen, share_of(client)));
    EXPECT_TRUE(encapsulate(
        seen, std::span<std::uint8_t, kServerShareBytes>(server_share.data(), kServerShareBytes),
        server_secret));
  }
};

TEST(HybridKem, BothSidesReachTheSameSecret) {
  Exchange x;
  SecretBytes secret{};
  ASSERT_TRUE(decapsulate(x.client, x.server_share, secret));
  EXPECT_EQ(secret, x.server_secret);
  // ML-KEM's half and X25519's half are both there.
  EXPECT_FALSE(all_zero(std::span(secret).first(32)));
  EXPECT_FALSE(all_zero(std::span(secret).last(32)));
  // A second exchange gives other keys and another secret.
  Exchange y;
  EXPECT_NE(share_of(x.client), share_of(y.client));
  EXPECT_NE(x.server_secret, y.server_secret);
}

// Coefficient i (0..767) of an encapsulation key set to v.
void set_coefficient(Bytes& share, std::size_t i, unsigned v) {
  // Each pair of coefficients takes three bytes. For i = 301 the pair starts at byte 450; being
  // odd, it uses the high half of byte 451 and all of byte 452, so 3329 = 0xD01 puts 1 in the
  // first and 0xD0 in the second.
  std::size_t at = i / 2 * 3;
  if (i % 2 == 0) {
    share[at] = v & 0xFF;
    // The mask keeps the half of the shared byte that belongs to the neighbouring coefficient. `v`
    // must fit in 12 bits, or it would spill into that half.
    share[at + 1] = static_cast<std::uint8_t>((share[at + 1] & 0xF0) | (v >> 8));
  } else {
    share[at + 1] = static_cast<std::uint8_t>((share[at + 1] & 0x0F) | ((v & 0x0F) << 4));
    share[at + 2] = static_cast<std::uint8_t>(v >> 4);
  }
}

TEST(HybridKem, MalformedClientSharesAreRefused) {
  HybridKey client;
  ASSERT_TRUE(generate(client));
  const Bytes good = share_of(client);
  struct Case {
    const char* name;
    Bytes share;
    bool accepted;
  };
  // Changes a fresh copy of the good share, so each case differs from it in one way and the cases
  // don't build on each other.
  auto with = [&](auto change) {
    Bytes s = good;
    change(s);
    return s;
  };
  // The range cases sit at both ends and in the middle, so a loop that stops early would show.
  // 4095 is the largest value 12 bits can hold; bytes 1152 to 1183 are the seed, which has no
  // range to keep.
  const Case cases[] = {
      {"empty", {}, false},
      {"one byte short", Bytes(good.begin(), good.end() - 1), false},
      {"one byte more", with([](Bytes& s) { s.push_back(0); }), false},
      {"the X25519 key alone", Bytes(good.end() - 32, good.end()), false},
      {"the ML-KEM key alone", Bytes(good.begin(), good.begin() + 1184), false},
      {"first coefficient q", with([](Bytes& s) { set_coefficient(s, 0, 3329); }), false},
      {"last coefficient 4095", with([](Bytes& s) { set_coefficient(s, 767, 4095); }), false},
      {"a middle coefficient q", with([](Bytes& s) { set_coefficient(s, 301, 3329); }), false},
      {"coefficients q - 1", with([](Bytes& s) {
         // 3328 is the largest value allowed, so this case and the ones with 3329 pin the limit
         // from both sides.
         set_coefficient(s, 0, 3328);
         set_coefficient(s, 767, 3328);
       }),
       true},
      {"the seed's bytes all set",
       with([](Bytes& s) { std::fill(s.begin() + 1152, s.begin() + 1184, 0xFF); }), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HybridKey seen;
    EXPECT_EQ(set_client_share(seen, c.share), c.accepted);
    EXPECT_EQ(seen.has_public, c.accepted);
    EXPECT_FALSE(seen.has_private);
  }
}

TEST(HybridKem, LowOrderX25519KeysGiveNoSecret) {
  // u = 0 and u = 1 are of low order: X25519 with them is all zeros.
  for (std::uint8_t u : {0, 1}) {
    SCOPED_TRACE(int(u));
    HybridKey client;
    ASSERT_TRUE(generate(client));
    Bytes share = share_of(client);
    std::fill(share.end() - 32, share.end(), 0);
    // X25519 keys are little-endian, so the value goes into the first of the last 32 bytes.
    share[share.size() - 32] = u;
    HybridKey seen;
    // The share is accepted at this point: set_client_share checks the length and the ML-KEM
    // coefficients, and a low-order X25519 key shows only once the secret is derived.
    ASSERT_TRUE(set_client_share(seen, share));
    Bytes server_share(kServerShareBytes);
    SecretBytes secret{};
    // Filled with a non-zero pattern, so that the zeros found afterwards must come from the wipe
    // and not from the initial value.
    secret.fill(0xAA);
    EXPECT_FALSE(encapsulate(
        seen, std::span<std::uint8_t, kServerShareBytes>(server_share.data(), kServerShareBytes),
        secret));
    EXPECT_TRUE(all_zero(secret)) << "a refused secret is wiped";

    // The same on the client's side. The ciphertext is left intact, so ML-KEM's half is written
    // before X25519 fails and has to be wiped too.
    Exchange x;
    std::fill(x.server_share.end() - 32, x.server_share.end(), 0);
    x.server_share[x.server_share.size() - 32] = u;
    secret.fill(0xAA);
    EXPECT_FALSE(decapsulate(x.client, x.server_share, secret));
    EXPECT_TRUE(all_zero(secret));
  }
}

TEST(HybridKem, MalformedServerSharesAreRefused) {
  Exchange x;
  const Bytes& good = x.server_share;
  // Lengths on both sides of the right one. The last case is 1216 bytes, the client share's size,
  // where 1120 are due, so the two kinds of share can't be taken for each other.
  const std::pair<const char*, Bytes> wrong_lengths[] = {
      {"empty", {}},
      {"one byte short", Bytes(good.begin(), good.end() - 1)},
      {"one byte more",
       [&] {
         Bytes s = good;
         s.push_back(0);
         return s;
       }()},
      {"twice",
       [&] {
         Bytes s = good;
         s.insert(s.end(), good.begin(), good.end());
         return s;
       }()},
      {"a client share's length", Bytes(kClientShareBytes, 1)},
  };
  for (const auto& [name, share] : wrong_lengths) {
    SCOPED_TRACE(name);
    SecretBytes secret{};
    EXPECT_FALSE(decapsulate(x.client, share, secret));
  }
  // A changed ciphertext decapsulates (ML-KEM's implicit rejection) to a secret the server
  // doesn't have, so the handshake fails at its Finished messages.
  Bytes forged = good;
  // Byte 100 lies in the ciphertext, the first 1088 bytes, so the X25519 key behind it is
  // unchanged. That is why the last 32 bytes of the secret still match below while the whole does
  // not.
  forged[100] ^= 0x01;
  SecretBytes secret{};
  ASSERT_TRUE(decapsulate(x.client, forged, secret));
  EXPECT_NE(secret, x.server_secret);
  EXPECT_TRUE(std::equal(secret.begin() + 32, secret.end(), x.server_secret.begin() + 32));
}

TEST(HybridKem, AKeyWithoutItsPartsDoesNothing) {
  HybridKey empty;
  Bytes server_share(kServerShareBytes);
  SecretBytes secret{};
  // Refused by has_public alone; the zero-filled key arrays are never used.
  EXPECT_FALSE(encapsulate(
      empty, std::span<std::uint8_t, kServerShareBytes>(server_share.data(), kServerShareBytes),
      secret));
  // A peer's share has no private part to decapsulate with.
  Exchange x;
  HybridKey seen;
  ASSERT_TRUE(set_client_share(seen, share_of(x.client)));
  EXPECT_FALSE(decapsulate(seen, x.server_share, secret));
  // Wiping leaves no secret behind.
  HybridKey key;
  ASSERT_TRUE(generate(key));
  // Called directly because the arrays can't be looked at once the destructor has run.
  key.wipe();
  EXPECT_FALSE(key.has_private);
  EXPECT_TRUE(all_zero(key.decaps_key));
  EXPECT_TRUE(all_zero(key.x25519_private));
}

// The provider, through OpenSSL's own interface, as the TLS layer drives it.
using test::HybridParts;

TEST(HybridProvider, ServesTheKemThroughOpenSsl) {
  // Loading twice must succeed both times, so callers need not know whether it was done before.
  ASSERT_TRUE(load_hybrid_provider());
  ASSERT_TRUE(load_hybrid_provider());
  // OpenSSL's own algorithms are still there beside it.
  EXPECT_TRUE(Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")));

  Pkey client = test::make_hybrid_key(HybridParts::Pair);
  ASSERT_TRUE(client);
  unsigned char* share = nullptr;
  // OpenSSL allocates this buffer and the caller must free it, hence the copy into client_share
  // followed by OPENSSL_free. It returns 0 on failure, which the size check catches.
  std::size_t share_size = EVP_PKEY_get1_encoded_public_key(client.get(), &share);
  ASSERT_EQ(share_size, kClientShareBytes);
  Bytes client_share(share, share + share_size);
  OPENSSL_free(share);

  Pkey seen = test::make_hybrid_key(HybridParts::Empty);
  ASSERT_TRUE(seen);
  EXPECT_EQ(
      EVP_PKEY_set1_encoded_public_key(seen.get(), client_share.data(), client_share.size() - 1),
      0);
  Bytes bad = client_share;
  // Coefficient 5 becomes 4000, above the limit of 3328, so the length is right and only the range
  // check can refuse it.
  set_coefficient(bad, 5, 4000);
  EXPECT_EQ(EVP_PKEY_set1_encoded_public_key(seen.get(), bad.data(), bad.size()), 0);
  // The same key object takes the good share after two refusals, so a failed attempt doesn't spoil
  // it.
  ASSERT_EQ(EVP_PKEY_set1_encoded_public_key(seen.get(), client_share.data(), client_share.size()),
            1);

  PkeyCtx enc(EVP_PKEY_CTX_new_from_pkey(nullptr, seen.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_encapsulate_init(enc.get(), nullptr), 1);
  std::size_t ct_size = 0, secret_size = 0;
  // With null output buffers the call only reports the sizes needed; the second call does the
  // work, and reads the same size variables as the room available.
  ASSERT_EQ(EVP_PKEY_encapsulate(enc.get(), nullptr, &ct_size, nullptr, &secret_size), 1);
  ASSERT_EQ(ct_size, kServerShareBytes);
  ASSERT_EQ(secret_size, kSharedSecretBytes);
  Bytes ct(ct_size), server_secret(secret_size);
  ASSERT_EQ(
      EVP_PKEY_encapsulate(enc.get(), ct.data(), &ct_size, server_secret.data(), &secret_size), 1);

  PkeyCtx dec(EVP_PKEY_CTX_new_from_pkey(nullptr, client.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_decapsulate_init(dec.get(), nullptr), 1);
  std::size_t size = 0;
  ASSERT_EQ(EVP_PKEY_decapsulate(dec.get(), nullptr, &size, ct.data(), ct.size()), 1);
  ASSERT_EQ(size, kSharedSecretBytes);
  Bytes secret(size);
  ASSERT_EQ(EVP_PKEY_decapsulate(dec.get(), secret.data(), &size, ct.data(), ct.size()), 1);
  EXPECT_EQ(secret, server_secret);
  // Set back to the full buffer size, so the refusal below can only be due to the ciphertext being
  // one byte short.
  size = secret.size();
  EXPECT_NE(EVP_PKEY_decapsulate(dec.get(), secret.data(), &size, ct.data(), ct.size() - 1), 1);
  // The peer's share has no private part: it can't decapsulate.
  PkeyCtx wrong(EVP_PKEY_CTX_new_from_pkey(nullptr, seen.get(), nullptr));
  EXPECT_NE(EVP_PKEY_decapsulate_init(wrong.get(), nullptr), 1);
  // The refusals expected above may leave entries in OpenSSL's per-thread error queue; clearing it
  // keeps them from showing up in later tests.
  ERR_clear_error();
}

}  // namespace
}  // namespace talvick::core::pq
