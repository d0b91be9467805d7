/*
 * Plugs a hybrid key exchange into OpenSSL through tables of callbacks that the library looks up
 * by number. load_hybrid_provider registers provider_init, whose table leads to query_operation
 * for the key manager and the KEM, and to get_capabilities for the TLS group entry. A client
 * generates a key pair, reads out its encoded public share and decapsulates the server's answer. A
 * server starts from an empty key, sets the client's share on it and encapsulates. OpenSSL holds
 * each HybridKey as an opaque pointer and gives it back to key_free, while KEM contexts only
 * borrow it.
 */
#include "core/pq/hybrid_provider.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/tls1.h>

#include <cstring>
#include <mutex>
#include <new>
#include <span>

#include "core/pq/hybrid_kem.h"

namespace talvick::core::pq {

namespace {

// Keys --------------------------------------------------------------------------------------

void* key_new(void*) { return new (std::nothrow) HybridKey(); }

void key_free(void* keydata) { delete static_cast<HybridKey*>(keydata); }

// Copies the whole key first, then runs wipe() on the copy unless the private key bit is selected;
// the source stays untouched. Returns null when the allocation fails.
void* key_dup(const void* keydata, int selection) {
  auto* copy = new (std::nothrow) HybridKey(*static_cast<const HybridKey*>(keydata));
  if (copy && !(selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY)) copy->wipe();
  return copy;
}

// A selection with neither key bit set is answered with 1 even for an empty key, since there is
// nothing to look for. The null check also serves kem_init, which passes its key on unchecked.
int key_has(const void* keydata, int selection) {
  const auto* key = static_cast<const HybridKey*>(keydata);
  if (!key) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) && !key->has_public) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) && !key->has_private) return 0;
  return 1;
}

// Compares public halves only, whichever half of the pair was selected. Two keys that both lack a
// public half do not match, but a selection without key bits matches any two.
int key_match(const void* a, const void* b, int selection) {
  const auto* x = static_cast<const HybridKey*>(a);
  const auto* y = static_cast<const HybridKey*>(b);
  if (!(selection & OSSL_KEYMGMT_SELECT_KEYPAIR)) return 1;
  return x->has_public && y->has_public && x->encaps_key == y->encaps_key &&
         x->x25519_public == y->x25519_public;
}

int key_get_params(void* keydata, OSSL_PARAM params[]) {
  const auto* key = static_cast<const HybridKey*>(keydata);
  OSSL_PARAM* p;
  // OSSL_PARAM_locate gives null for a parameter the caller did not ask for, so that one is
  // skipped; a requested one that cannot be written fails the call. The size reported here is 384
  // bits.
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) && !OSSL_PARAM_set_int(p, 192 * 2))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) && !OSSL_PARAM_set_int(p, 192))
    return 0;
  // The largest output of an operation with this key is the server share that kem_encapsulate
  // writes, so a buffer of this size also holds the shared secret only if kSharedSecretBytes is no
  // larger.
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) &&
      !OSSL_PARAM_set_int(p, static_cast<int>(kServerShareBytes)))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY))) {
    if (!key->has_public) return 0;
    std::array<std::uint8_t, kClientShareBytes> share{};
    public_share(*key, share);
    // When the caller's parameter has no data buffer, OpenSSL's setter just records the needed
    // size and succeeds; a buffer that is too small makes it fail.
    if (!OSSL_PARAM_set_octet_string(p, share.data(), share.size())) return 0;
  }
  return 1;
}

const OSSL_PARAM* key_gettable_params(void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0), OSSL_PARAM_END};
  return params;
}

// The server side's only way in: the client's share, set on a key without parts.
int key_set_params(void* keydata, const OSSL_PARAM params[]) {
  auto* key = static_cast<HybridKey*>(keydata);
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
  // Parameters other than the encoded share are ignored, and a call without it succeeds and leaves
  // the key as it was.
  if (!p) return 1;
  const void* data = nullptr;
  std::size_t size = 0;
  // This yields a pointer into the caller's parameter, not a copy, so the bytes must only be
  // relied on during this call.
  if (!OSSL_PARAM_get_octet_string_ptr(p, &data, &size)) return 0;
  return set_client_share(*key, {static_cast<const std::uint8_t*>(data), size}) ? 1 : 0;
}

const OSSL_PARAM* key_settable_params(void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0), OSSL_PARAM_END};
  return params;
}

// OpenSSL asks which algorithm name to fetch for an operation on this key. The KEM is registered
// under the group name too, so the operation number does not matter.
const char* key_operation_name(int) { return kHybridGroupName; }

// Carries the selection from gen_init to gen, which needs it to choose between a key pair and an
// empty key.
struct GenContext {
  int selection = 0;
};

int gen_set_params(void*, const OSSL_PARAM params[]) {
  // The TLS layer names the group; it has no other parameters.
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME);
  if (!p) return 1;
  const char* name = nullptr;
  // A name other than this group's is an error, which makes gen_init drop its new context and
  // return null.
  return OSSL_PARAM_get_utf8_string_ptr(p, &name) && std::strcmp(name, kHybridGroupName) == 0;
}

void* gen_init(void*, int selection, const OSSL_PARAM params[]) {
  auto* gen = new (std::nothrow) GenContext{selection};
  if (gen && !gen_set_params(gen, params)) {
    delete gen;
    return nullptr;
  }
  return gen;
}

const OSSL_PARAM* gen_settable_params(void*, void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0), OSSL_PARAM_END};
  return params;
}

// A key pair, or (for the server's "parameters" of the group) an empty key that takes the
// client's share.
void* gen(void* genctx, OSSL_CALLBACK*, void*) {
  const auto* g = static_cast<GenContext*>(genctx);
  auto* key = new (std::nothrow) HybridKey();
  // Either key bit in the selection triggers generation. A failed generation frees the key, so the
  // caller sees null and not a half-made key.
  if (key && (g->selection & OSSL_KEYMGMT_SELECT_KEYPAIR) && !generate(*key)) {
    delete key;
    return nullptr;
  }
  return key;
}

void gen_cleanup(void* genctx) { delete static_cast<GenContext*>(genctx); }

// The casts erase each function's signature, so the compiler cannot check it: every entry must
// match the prototype OpenSSL defines for its number. The zero entry ends the table.
const OSSL_DISPATCH key_functions[] = {
    {OSSL_FUNC_KEYMGMT_NEW, reinterpret_cast<void (*)()>(key_new)},
    {OSSL_FUNC_KEYMGMT_FREE, reinterpret_cast<void (*)()>(key_free)},
    {OSSL_FUNC_KEYMGMT_DUP, reinterpret_cast<void (*)()>(key_dup)},
    {OSSL_FUNC_KEYMGMT_HAS, reinterpret_cast<void (*)()>(key_has)},
    {OSSL_FUNC_KEYMGMT_MATCH, reinterpret_cast<void (*)()>(key_match)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, reinterpret_cast<void (*)()>(key_get_params)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, reinterpret_cast<void (*)()>(key_gettable_params)},
    {OSSL_FUNC_KEYMGMT_SET_PARAMS, reinterpret_cast<void (*)()>(key_set_params)},
    {OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, reinterpret_cast<void (*)()>(key_settable_params)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, reinterpret_cast<void (*)()>(key_operation_name)},
    {OSSL_FUNC_KEYMGMT_GEN_INIT, reinterpret_cast<void (*)()>(gen_init)},
    {OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, reinterpret_cast<void (*)()>(gen_set_params)},
    {OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, reinterpret_cast<void (*)()>(gen_settable_params)},
    {OSSL_FUNC_KEYMGMT_GEN, reinterpret_cast<void (*)()>(gen)},
    {OSSL_FUNC_KEYMGMT_GEN_CLEANUP, reinterpret_cast<void (*)()>(gen_cleanup)},
    {0, nullptr}};

// The KEM ----------------------------------------------------------------------------------

struct KemContext {
  // Borrowed: kem_free leaves the key alone and kem_dup copies just the pointer, so the key must
  // outlive each context that refers to it.
  const HybridKey* key = nullptr;
};

void* kem_new(void*) { return new (std::nothrow) KemContext(); }
void kem_free(void* ctx) { delete static_cast<KemContext*>(ctx); }
void* kem_dup(void* ctx) { return new (std::nothrow) KemContext(*static_cast<KemContext*>(ctx)); }

int kem_init(void* ctx, void* provkey, int selection) {
  const auto* key = static_cast<const HybridKey*>(provkey);
  // Encapsulation needs the public half and decapsulation the private one; refusing here leaves
  // the context's earlier key in place.
  if (!key_has(key, selection)) return 0;
  static_cast<KemContext*>(ctx)->key = key;
  return 1;
}

int encapsulate_init(void* ctx, void* provkey, const OSSL_PARAM[]) {
  return kem_init(ctx, provkey, OSSL_KEYMGMT_SELECT_PUBLIC_KEY);
}

int decapsulate_init(void* ctx, void* provkey, const OSSL_PARAM[]) {
  return kem_init(ctx, provkey, OSSL_KEYMGMT_SELECT_PRIVATE_KEY);
}

// With no buffers, the sizes only.
int kem_encapsulate(void* ctx, unsigned char* out, std::size_t* outlen, unsigned char* secret,
                    std::size_t* secretlen) {
  // One missing buffer is enough to make this a size query, which needs no key. Either length
  // pointer may be null here, though not in a real encapsulation.
  if (!out || !secret) {
    if (outlen) *outlen = kServerShareBytes;
    if (secretlen) *secretlen = kSharedSecretBytes;
    return 1;
  }
  // On entry the lengths hold the buffers' capacities. They must be checked before the fixed-size
  // spans below are built, because a span made from a pointer does not check what lies behind it.
  if (!outlen || !secretlen || *outlen < kServerShareBytes || *secretlen < kSharedSecretBytes)
    return 0;
  // The key is null until an init call has succeeded. The lengths are rewritten with the actual
  // sizes only after encapsulate succeeds.
  const auto* key = static_cast<KemContext*>(ctx)->key;
  if (!key || !encapsulate(*key, std::span<std::uint8_t, kServerShareBytes>(out, kServerShareBytes),
                           std::span<std::uint8_t, kSharedSecretBytes>(secret, kSharedSecretBytes)))
    return 0;
  *outlen = kServerShareBytes;
  *secretlen = kSharedSecretBytes;
  return 1;
}

int kem_decapsulate(void* ctx, unsigned char* out, std::size_t* outlen, const unsigned char* in,
                    std::size_t inlen) {
  if (!outlen) return 0;
  if (!out) {
    *outlen = kSharedSecretBytes;
    return 1;
  }
  if (*outlen < kSharedSecretBytes) return 0;
  const auto* key = static_cast<KemContext*>(ctx)->key;
  // A null input becomes an empty span whatever inlen says, so decapsulate is never given a length
  // without data.
  if (!key || !decapsulate(*key, {in, in ? inlen : 0},
                           std::span<std::uint8_t, kSharedSecretBytes>(out, kSharedSecretBytes)))
    return 0;
  *outlen = kSharedSecretBytes;
  return 1;
}

const OSSL_DISPATCH kem_functions[] = {
    {OSSL_FUNC_KEM_NEWCTX, reinterpret_cast<void (*)()>(kem_new)},
    {OSSL_FUNC_KEM_FREECTX, reinterpret_cast<void (*)()>(kem_free)},
    {OSSL_FUNC_KEM_DUPCTX, reinterpret_cast<void (*)()>(kem_dup)},
    {OSSL_FUNC_KEM_ENCAPSULATE_INIT, reinterpret_cast<void (*)()>(encapsulate_init)},
    {OSSL_FUNC_KEM_ENCAPSULATE, reinterpret_cast<void (*)()>(kem_encapsulate)},
    {OSSL_FUNC_KEM_DECAPSULATE_INIT, reinterpret_cast<void (*)()>(decapsulate_init)},
    {OSSL_FUNC_KEM_DECAPSULATE, reinterpret_cast<void (*)()>(kem_decapsulate)},
    {0, nullptr}};

// The provider -----------------------------------------------------------------------------

const OSSL_ALGORITHM key_managers[] = {
    {kHybridGroupName, "provider=talvick-pq", key_functions, "X25519 with ML-KEM-768"},
    {nullptr, nullptr, nullptr, nullptr}};
const OSSL_ALGORITHM kems[] = {
    {kHybridGroupName, "provider=talvick-pq", kem_functions, "X25519 with ML-KEM-768"},
    {nullptr, nullptr, nullptr, nullptr}};

// Clearing no_cache lets OpenSSL keep the answer, which suits these tables because they are
// constant and live as long as the process. Null means the operation is not offered.
const OSSL_ALGORITHM* query_operation(void*, int operation, int* no_cache) {
  *no_cache = 0;
  switch (operation) {
    case OSSL_OP_KEYMGMT:
      return key_managers;
    case OSSL_OP_KEM:
      return kems;
    default:
      return nullptr;
  }
}

int get_capabilities(void*, const char* capability, OSSL_CALLBACK* cb, void* arg) {
  if (std::strcmp(capability, "TLS-GROUP") != 0) return 0;
  // These values are static because the parameter array stores their addresses, not copies; it is
  // static itself and would otherwise point at dead locals on a later call.
  static unsigned int id = kHybridGroupId;
  static unsigned int security_bits = 192;
  static unsigned int is_kem = 1;
  static int min_tls = TLS1_3_VERSION, max_tls = 0;  // 0: no upper bound
  static int min_dtls = -1, max_dtls = -1;           // not for DTLS
  static const OSSL_PARAM group[] = {
      OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME, const_cast<char*>(kHybridGroupName),
                             std::char_traits<char>::length(kHybridGroupName) + 1),
      OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME_INTERNAL,
                             const_cast<char*>(kHybridGroupName),
                             std::char_traits<char>::length(kHybridGroupName) + 1),
      OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_ALG, const_cast<char*>(kHybridGroupName),
                             std::char_traits<char>::length(kHybridGroupName) + 1),
      OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_ID, &id),
      OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_SECURITY_BITS, &security_bits),
      OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_IS_KEM, &is_kem),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_TLS, &min_tls),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_TLS, &max_tls),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_DTLS, &min_dtls),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_DTLS, &max_dtls),
      OSSL_PARAM_END};
  // The callback runs once because there is one group, and its result is passed on so that a
  // refusal reaches the caller.
  return cb(group, arg);
}

const OSSL_DISPATCH provider_functions[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)()>(query_operation)},
    {OSSL_FUNC_PROVIDER_GET_CAPABILITIES, reinterpret_cast<void (*)()>(get_capabilities)},
    {0, nullptr}};

// There is no state per provider, so the context is null and the callbacks that receive it leave
// that argument unnamed.
int provider_init(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
                  void** provctx) {
  *out = provider_functions;
  *provctx = nullptr;
  return 1;
}

}  // namespace

// The static's initialiser runs once even when several threads make the first call together; the
// others wait for it. A failure is kept as well and not tried again.
bool load_hybrid_provider() {
  // Kept for the process's life: the provider serves every TLS context made after it.
  static OSSL_PROVIDER* provider = [] {
    // Loading a provider by hand turns off the automatic load of the default one; keep it.
    return OSSL_PROVIDER_add_builtin(nullptr, kProviderName, provider_init) == 1
               ? OSSL_PROVIDER_try_load(nullptr, kProviderName, 1)
               : nullptr;
  }();
  return provider != nullptr;
}

}  // namespace talvick::core::pq
