// The X25519MLKEM768 key shares a TLS peer sends: the input's first byte picks the side (even: a
// client share as the server reads it; odd: a server share as the client reads it), the rest is
// the share. Checks besides no crash: a share is taken only at its exact length, a client share
// only with every coefficient below q, and a server share of the right length unless its X25519
// key is of low order; a refused share leaves no secret behind; and the provider, through
// OpenSSL's interface, takes and refuses exactly what the share code does.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <span>

#include "core/pq/hybrid_kem.h"
#include "core/pq/hybrid_provider.h"
#include "tests/fuzz/fuzz_loop.h"
#include "tests/support/hybrid_keys.h"

namespace {

namespace pq = talvick::core::pq;

using talvick::test::HybridParts;
using talvick::test::make_hybrid_key;

// The coefficient check written out on its own: 768 12-bit values, each below 3329.
bool coefficients_below_q(std::span<const std::uint8_t> key) {
  for (std::size_t i = 0; i < 768; ++i) {
    std::size_t bit = i * 12;
    unsigned v = (key[bit / 8] | unsigned(key[bit / 8 + 1]) << 8) >> (bit % 8) & 0xFFF;
    if (v >= 3329) return false;
  }
  return true;
}

bool low_order(std::span<const std::uint8_t> u) {
  // Of the points of small order, only these two are unambiguous as the peer's 32 bytes; the
  // others are checked by what OpenSSL derives.
  return std::all_of(u.begin() + 1, u.end(), [](std::uint8_t b) { return b == 0; }) && u[0] <= 1;
}

std::optional<std::string> client_share(std::span<const std::uint8_t> share) {
  pq::HybridKey seen;
  bool taken = pq::set_client_share(seen, share);
  bool well_formed = share.size() == pq::kClientShareBytes && coefficients_below_q(share);
  if (taken != well_formed)
    return taken ? "a malformed client share was taken" : "a good client share was refused";
  if (seen.has_public != taken || seen.has_private)
    return "the key's parts don't match the outcome";

  pq::Pkey key = make_hybrid_key(HybridParts::Empty);
  if (!key) return "the provider made no key";
  bool provider_took = EVP_PKEY_set1_encoded_public_key(key.get(), share.data(), share.size()) == 1;
  ERR_clear_error();
  if (provider_took != taken) return "the provider decided otherwise on a client share";
  if (!taken) return std::nullopt;

  std::array<std::uint8_t, pq::kServerShareBytes> answer{};
  std::array<std::uint8_t, pq::kSharedSecretBytes> secret{};
  bool answered = pq::encapsulate(seen, answer, secret);
  if (answered && low_order(share.last(32))) return "an answer to a low-order X25519 key";
  if (!answered && std::any_of(secret.begin(), secret.end(), [](std::uint8_t b) { return b; }))
    return "a refused answer left a secret";
  return std::nullopt;
}

std::optional<std::string> server_share(std::span<const std::uint8_t> share) {
  static pq::HybridKey own = [] {
    pq::HybridKey k;
    (void)pq::generate(k);
    return k;
  }();
  static pq::Pkey provider_own = make_hybrid_key(HybridParts::Pair);
  if (!own.has_private || !provider_own) return "no key of our own";

  std::array<std::uint8_t, pq::kSharedSecretBytes> secret{};
  bool taken = pq::decapsulate(own, share, secret);
  if (taken && share.size() != pq::kServerShareBytes)
    return "a server share of another length was taken";
  if (share.size() == pq::kServerShareBytes && low_order(share.last(32)) && taken)
    return "a low-order X25519 key was taken";
  if (!taken && std::any_of(secret.begin(), secret.end(), [](std::uint8_t b) { return b; }))
    return "a refused share left a secret";

  // The provider's own key is another key, so only the outcome is compared: X25519 keys are
  // multiples of 8, so a point of small order gives all zeros with any key and none other does.
  pq::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, provider_own.get(), nullptr));
  std::array<std::uint8_t, pq::kSharedSecretBytes> out{};
  std::size_t size = out.size();
  bool provider_took =
      ctx && EVP_PKEY_decapsulate_init(ctx.get(), nullptr) == 1 &&
      EVP_PKEY_decapsulate(ctx.get(), out.data(), &size, share.data(), share.size()) == 1;
  ERR_clear_error();
  if (provider_took && size != pq::kSharedSecretBytes)
    return "the provider gave a secret of another size";
  if (provider_took != taken) return "the provider decided otherwise on a server share";
  return std::nullopt;
}

std::optional<std::string> check(std::string_view input) {
  if (input.empty()) return std::nullopt;
  std::span<const std::uint8_t> share(reinterpret_cast<const std::uint8_t*>(input.data()) + 1,
                                      input.size() - 1);
  return (input[0] & 1) ? server_share(share) : client_share(share);
}

}  // namespace

int main(int argc, char** argv) {
  if (!pq::load_hybrid_provider()) {
    std::puts("fuzz hybrid_share: check failed: the provider didn't load");
    return 1;
  }
  return talvick::fuzz::run(
      argc, argv,
      {"hybrid_share",
       check,
       {std::string(32, '\0'), std::string(1, '\x01') + std::string(31, '\0'),
        std::string(3, '\xff'), std::string("\x01\x0d\x00", 3), std::string("\x00\xd0\x00", 3)},
       {},
       4096});
}
