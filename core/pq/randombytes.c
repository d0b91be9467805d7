// PQClean's random source, from OpenSSL. The provider passes its own coins to the deterministic
// functions and never reaches this; it is here for the functions that draw them themselves, whose
// callers ignore the result, so a failing generator stops the process rather than hand out
// predictable keys.
#include "randombytes.h"

#include <openssl/rand.h>
#include <stdint.h>
#include <stdlib.h>

int randombytes(uint8_t* output, size_t n) {
  while (n > 0) {
    int chunk = n > 1 << 20 ? 1 << 20 : (int)n;
    if (RAND_priv_bytes(output, chunk) != 1) abort();
    output += chunk;
    n -= (size_t)chunk;
  }
  return 0;
}
