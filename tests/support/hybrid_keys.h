// X25519MLKEM768 keys made through OpenSSL's interface, as the TLS layer makes them: a client's
// key pair, or the empty key a server sets the client's share on.
#pragma once

#include "core/pq/hybrid_kem.h"
#include "core/pq/openssl_ptr.h"

namespace talvick::test {

enum class HybridParts { Pair, Empty };

// Null when the provider isn't loaded or refuses.
inline core::pq::Pkey make_hybrid_key(HybridParts parts) {
  using core::pq::kHybridGroupName;
  const bool pair = parts == HybridParts::Pair;
  core::pq::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, kHybridGroupName, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || (pair ? EVP_PKEY_keygen_init(ctx.get()) : EVP_PKEY_paramgen_init(ctx.get())) != 1 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), kHybridGroupName) != 1 ||
      (pair ? EVP_PKEY_keygen(ctx.get(), &key) : EVP_PKEY_paramgen(ctx.get(), &key)) != 1)
    return nullptr;
  return core::pq::Pkey(key);
}

}  // namespace talvick::test
