/*
 * Encrypts and decrypts with AES-256-GCM, converts base64 both ways and computes SHA-256 and
 * HMAC-SHA-256 through OpenSSL. Sealing draws a nonce, encrypts and puts the nonce in front, so
 * the sealed form is nonce, ciphertext, tag; opening cuts that apart and decrypts. Encryption
 * reports failures as an error, while decryption and base64 decoding return nothing. Calls share
 * one cipher pointer across threads and one hashing context per thread.
 */
#include "core/crypto.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "core/random.h"

namespace talvick::core {

namespace {

// GCM's limit for one message: 2^39 - 256 bits.
constexpr std::uint64_t kGcmMaxPlaintext = (std::uint64_t{1} << 36) - 32;
// EVP's update calls take an int length; longer texts go in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

// Lets Ctx free the OpenSSL context on each early return below.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A null output pointer tells EVP that the bytes are additional data: authenticated but not
// encrypted. This has to come after the key and nonce are set and before the text. Empty data
// makes no call and counts as success.
bool feed_aad(EVP_CIPHER_CTX* ctx, std::string_view aad, bool encrypt) {
  for (std::size_t off = 0; off < aad.size(); off += kChunk) {
    int len = 0;
    auto part = aad.substr(off, kChunk);
    int ok = encrypt
                 ? EVP_EncryptUpdate(ctx, nullptr, &len, u8(part), static_cast<int>(part.size()))
                 : EVP_DecryptUpdate(ctx, nullptr, &len, u8(part), static_cast<int>(part.size()));
    if (ok != 1) return false;
  }
  return true;
}

// The cipher, looked up once: naming it to every init makes OpenSSL look it up again each time.
const EVP_CIPHER* aes256gcm() {
  // The static's initialiser runs once even when threads race here. The fetched cipher is kept for
  // the life of the process, and the built-in one stands in if the fetch fails.
  static const EVP_CIPHER* const fetched = [] {
    const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return c ? c : EVP_aes_256_gcm();
  }();
  return fetched;
}

}  // namespace

Result<std::string> aes256gcm_encrypt(std::string_view key, std::string_view nonce,
                                      std::string_view plaintext, std::string_view aad) {
  // The init call takes key and nonce as bare pointers without lengths, so a short one would be
  // read past its end.
  if (key.size() != kAes256KeyBytes || nonce.size() != kGcmNonceBytes) {
    return fail(ErrorKind::InvalidInput, "encryption failed");
  }
  if (plaintext.size() > kGcmMaxPlaintext)
    return fail(ErrorKind::InvalidInput, "encryption failed");
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), aes256gcm(), nullptr, u8(key), u8(nonce)) != 1 ||
      !feed_aad(ctx.get(), aad, true)) {
    return fail("encryption failed");
  }
  // The tag goes straight behind the ciphertext, which in GCM is as long as the plaintext, so one
  // buffer of the final size holds both.
  std::string out(plaintext.size() + kGcmTagBytes, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  std::size_t written = 0;
  for (std::size_t off = 0; off < plaintext.size(); off += kChunk) {
    auto part = plaintext.substr(off, kChunk);
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), dst + written, &len, u8(part),
                          static_cast<int>(part.size())) != 1) {
      return fail("encryption failed");
    }
    written += static_cast<std::size_t>(len);
  }
  int len = 0;
  // GCM has no padding, so this adds no bytes, but it completes the tag, which can't be read
  // before it.
  if (EVP_EncryptFinal_ex(ctx.get(), dst + written, &len) != 1) return fail("encryption failed");
  written += static_cast<std::size_t>(len);
  // The tag is written at `written`; only when that equals the plaintext's length does it fill the
  // buffer's last bytes exactly.
  if (written != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagBytes),
                          dst + written) != 1) {
    return fail("encryption failed");
  }
  return out;
}

// A wrong size, a wrong key, other additional data and an altered text all give the same empty
// result, so the caller can't tell them apart.
std::optional<std::string> aes256gcm_decrypt(std::string_view key, std::string_view nonce,
                                             std::string_view ciphertext_and_tag,
                                             std::string_view aad) {
  if (key.size() != kAes256KeyBytes || nonce.size() != kGcmNonceBytes ||
      ciphertext_and_tag.size() < kGcmTagBytes) {
    return std::nullopt;
  }
  auto ciphertext = ciphertext_and_tag.substr(0, ciphertext_and_tag.size() - kGcmTagBytes);
  // Copied because the control call that sets the tag takes a non-const pointer.
  std::string tag(ciphertext_and_tag.substr(ciphertext.size()));
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), aes256gcm(), nullptr, u8(key), u8(nonce)) != 1 ||
      !feed_aad(ctx.get(), aad, false)) {
    return std::nullopt;
  }
  std::string out(ciphertext.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  std::size_t written = 0;
  for (std::size_t off = 0; off < ciphertext.size(); off += kChunk) {
    auto part = ciphertext.substr(off, kChunk);
    int len = 0;
    // What is decrypted here isn't authenticated yet. It stays in `out` and is dropped unless the
    // final call accepts the tag.
    if (EVP_DecryptUpdate(ctx.get(), dst + written, &len, u8(part),
                          static_cast<int>(part.size())) != 1) {
      return std::nullopt;
    }
    written += static_cast<std::size_t>(len);
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagBytes),
                          tag.data()) != 1) {
    return std::nullopt;
  }
  int len = 0;
  // The tag is compared here, so it must be set before this call. An empty ciphertext is checked
  // too, since its tag still covers the additional data.
  if (EVP_DecryptFinal_ex(ctx.get(), dst + written, &len) != 1) return std::nullopt;
  written += static_cast<std::size_t>(len);
  out.resize(written);
  return out;
}

Result<std::string> aes256gcm_seal(std::string_view key, std::string_view plaintext,
                                   std::string_view aad) {
  // GCM must never see the same nonce twice under one key, so each call draws a new one and the
  // caller has none to manage.
  std::string nonce = random_bytes(kGcmNonceBytes);
  auto body = aes256gcm_encrypt(key, nonce, plaintext, aad);
  if (!body) return std::unexpected(body.error());
  return nonce + *body;
}

std::optional<std::string> aes256gcm_open(std::string_view key, std::string_view sealed,
                                          std::string_view aad) {
  // Checked before cutting, since `substr` throws when it starts past the end. The shortest
  // accepted input is a nonce and a tag: a sealed empty text.
  if (sealed.size() < kGcmNonceBytes + kGcmTagBytes) return std::nullopt;
  return aes256gcm_decrypt(key, sealed.substr(0, kGcmNonceBytes), sealed.substr(kGcmNonceBytes),
                           aad);
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character to its 6-bit value, "A" to 0 and "/" to 63, and others to -1. The loop stops at
// 64 so that the alphabet's closing NUL stays invalid.
constexpr std::array<std::int8_t, 256> make_reverse() {
  std::array<std::int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i)
    r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return r;
}
constexpr auto kReverse = make_reverse();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One byte left fills two characters, the second padded with four zero bits: "M" (0x4D) becomes
  // "TQ==".
  if (rest == 1) {
    std::uint32_t v = b(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict: line breaks, spaces and missing padding are refused. Empty text decodes to an empty
// string, not to nothing.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Only the last group may be padded, by at most two "="; a third, as in "A===", fails the
    // table lookup below.
    if (last) {
      if (text[i + 3] == '=') ++pad;
      if (pad == 1 && text[i + 2] == '=') ++pad;
    }
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      // Padding shifts in zeros, so the group still fills 24 bits and the bytes are taken from the
      // same places.
      if (k >= 4 - pad) {
        v <<= 6;
        continue;
      }
      auto d = kReverse[static_cast<unsigned char>(text[i + k])];
      if (d < 0) return std::nullopt;  // also "=" anywhere but the end
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    // Canonical form: the bits that padding leaves over must be zero.
    if (pad == 1 && (v & 0xff) != 0) return std::nullopt;
    // "TQ==" gives 0x4D0000 and passes; "TR==" gives 0x4D1000 and is refused, though both would
    // yield "M".
    if (pad == 2 && (v & 0xffff) != 0) return std::nullopt;
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

namespace {

// SHA-256 on a digest fetched once and a context kept per thread: OpenSSL 3's one-shot calls
// look the algorithm up on every call, which costs more than hashing a short text.
class Sha256 {
 public:
  Sha256() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {}
  ~Sha256() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Hashes the parts as if they were joined, without building the joined text. The init call
  // starts the context afresh, so nothing carries over from the last digest.
  std::string digest(std::initializer_list<std::string_view> parts) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestInit_ex(ctx_, md_, nullptr);
    for (auto part : parts) EVP_DigestUpdate(ctx_, part.data(), part.size());
    EVP_DigestFinal_ex(ctx_, out, &length);
    return std::string(reinterpret_cast<const char*>(out), length);
  }

 private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

// A context holds one running hash, so each thread has its own and no lock is needed. It is freed
// when the thread ends.
Sha256& thread_sha256() {
  thread_local Sha256 sha;
  return sha;
}

}  // namespace

std::string sha256(std::string_view bytes) { return thread_sha256().digest({bytes}); }

std::string hmac_sha256(std::string_view key, std::string_view bytes) {
  // RFC 2104 over the one digest: a key longer than the block is hashed first.
  Sha256& sha = thread_sha256();
  // Declared outside the `if` because `key` is a view that points into it for the rest of the
  // function.
  std::string hashed_key;
  if (key.size() > 64) key = hashed_key = sha.digest({key});
  char inner_pad[64], outer_pad[64];
  for (std::size_t i = 0; i < 64; ++i) {
    // Shorter keys are filled with zeros: a 3-byte key leaves 61 bytes of plain 0x36 and 0x5c in
    // the pads. A key of exactly 64 bytes is used as it is.
    const char k = i < key.size() ? key[i] : '\0';
    inner_pad[i] = static_cast<char>(k ^ 0x36);
    outer_pad[i] = static_cast<char>(k ^ 0x5c);
  }
  // Both hashes use the same context, so the inner one has to be finished and copied out before
  // the outer one starts.
  const std::string inner = sha.digest({std::string_view(inner_pad, 64), bytes});
  return sha.digest({std::string_view(outer_pad, 64), inner});
}

}  // namespace talvick::core
