// ML-KEM-768 against its known answer: PQClean's key generation, encapsulation and decapsulation
// driven by the NIST test generator, written out as NIST's KAT response file, whose SHA-256 is
// the one PQClean publishes for this scheme.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <string>

extern "C" {
#include "api.h"
void nist_kat_seed(const uint8_t seed[48]);
int PQCLEAN_randombytes(uint8_t* output, size_t n);
}

namespace {

std::string hex_line(const char* label, const uint8_t* p, size_t n) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out = label;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out + "\n";
}

std::string sha256_hex(const std::string& text) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), d.data());
  std::string out;
  for (auto b : d) {
    static constexpr char digits[] = "0123456789abcdef";
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

TEST(MlKem768, MatchesTheNistKnownAnswer) {
  std::array<uint8_t, 48> entropy{};
  for (size_t i = 0; i < entropy.size(); ++i) entropy[i] = static_cast<uint8_t>(i);
  nist_kat_seed(entropy.data());
  std::array<uint8_t, 48> seed{};
  PQCLEAN_randombytes(seed.data(), seed.size());
  nist_kat_seed(seed.data());

  std::array<uint8_t, PQCLEAN_MLKEM768_CLEAN_CRYPTO_PUBLICKEYBYTES> pk{};
  std::array<uint8_t, PQCLEAN_MLKEM768_CLEAN_CRYPTO_SECRETKEYBYTES> sk{};
  std::array<uint8_t, PQCLEAN_MLKEM768_CLEAN_CRYPTO_CIPHERTEXTBYTES> ct{};
  std::array<uint8_t, PQCLEAN_MLKEM768_CLEAN_CRYPTO_BYTES> ss{}, ss_dec{}, ss_bad{};
  ASSERT_EQ(PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair(pk.data(), sk.data()), 0);
  ASSERT_EQ(PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc(ct.data(), ss.data(), pk.data()), 0);
  ASSERT_EQ(PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(ss_dec.data(), ct.data(), sk.data()), 0);
  EXPECT_EQ(ss_dec, ss);

  std::string rsp =
      "count = 0\n" + hex_line("seed = ", seed.data(), seed.size()) +
      hex_line("pk = ", pk.data(), pk.size()) + hex_line("sk = ", sk.data(), sk.size()) +
      hex_line("ct = ", ct.data(), ct.size()) + hex_line("ss = ", ss.data(), ss.size());
  EXPECT_EQ(sha256_hex(rsp), "5352539586b6c3df58be6158a6250aeff402bd73060b0a3de68850ac074c17c3");

  // A changed ciphertext is refused implicitly: another secret comes out, the same one each time.
  ct[0] ^= 1;
  ASSERT_EQ(PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(ss_bad.data(), ct.data(), sk.data()), 0);
  EXPECT_NE(ss_bad, ss);
  ASSERT_EQ(PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(ss_dec.data(), ct.data(), sk.data()), 0);
  EXPECT_EQ(ss_dec, ss_bad);
}

}  // namespace
