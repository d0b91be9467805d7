// The NIST known-answer generator's random source: AES-256 CTR_DRBG without a derivation
// function (SP 800-90A), seeded with 48 bytes, as NIST's test programs for the post-quantum
// submissions define it. Test use only: it replaces PQClean's random source in the KAT program.
#include <openssl/evp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "randombytes.h"

void nist_kat_seed(const uint8_t seed[48]);

static uint8_t drbg_key[32];
static uint8_t drbg_v[16];

static void increment_v(void) {
  for (int j = 15; j >= 0; j--) {
    if (++drbg_v[j] != 0) break;
  }
}

static void aes256_block(const uint8_t key[32], const uint8_t in[16], uint8_t out[16]) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), NULL, key, NULL) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 || EVP_EncryptUpdate(ctx, out, &n, in, 16) != 1 ||
      n != 16)
    abort();
  EVP_CIPHER_CTX_free(ctx);
}

static void drbg_update(const uint8_t* provided) {
  uint8_t temp[48];
  for (int i = 0; i < 3; i++) {
    increment_v();
    aes256_block(drbg_key, drbg_v, temp + 16 * i);
  }
  if (provided)
    for (int i = 0; i < 48; i++) temp[i] ^= provided[i];
  memcpy(drbg_key, temp, 32);
  memcpy(drbg_v, temp + 32, 16);
}

void nist_kat_seed(const uint8_t seed[48]) {
  memset(drbg_key, 0, sizeof drbg_key);
  memset(drbg_v, 0, sizeof drbg_v);
  drbg_update(seed);
}

int randombytes(uint8_t* out, size_t n) {
  uint8_t block[16];
  while (n > 0) {
    increment_v();
    aes256_block(drbg_key, drbg_v, block);
    size_t take = n < 16 ? n : 16;
    memcpy(out, block, take);
    out += take;
    n -= take;
  }
  drbg_update(NULL);
  return 0;
}
