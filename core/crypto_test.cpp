/*
 * Checks the helpers of core/crypto.h in two ways: against fixed published answers, and by round
 * trips that must fail once something is altered. The fixed answers pin the exact output bytes,
 * which a round trip alone can't do, since an encoder and decoder wrong in the same way would
 * still agree. HMAC-SHA256 has no case here.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "core/random.h"
#include "core/text.h"

namespace talvick::core {
namespace {

// Reads two hex digits per byte, so "0d18" gives the bytes 0x0d and 0x18. An odd last digit is
// dropped, and std::stoi throws on a pair that doesn't start with a hex digit.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(Aes256Gcm, MatchesAKnownAnswer) {
  // NIST GCM test vector (gcmEncryptExtIV256, Count 0 of PTlen 128, AADlen 0).
  auto key = from_hex("31bdadd96698c204aa9ce1448ea94ae1fb4a9a0b3c9d773b51bb1822666b8f22");
  auto iv = from_hex("0d18e06c7c725ac9e362e1ce");
  auto pt = from_hex("2db5168e932556f8089a0622981d017d");
  auto sealed = aes256gcm_encrypt(key, iv, pt);
  ASSERT_TRUE(sealed) << sealed.error().message;
  EXPECT_EQ(to_hex(*sealed),
            "fa4362189661d163fcd6a56d8bf0405a"    // ciphertext
            "d636ac1bbedd5cc3ee727dc2ab4a9489");  // tag
  EXPECT_EQ(aes256gcm_decrypt(key, iv, *sealed), pt);
}

TEST(Aes256Gcm, SealOpensAndRefusesChanges) {
  auto key = random_bytes(32);
  // The empty text is a case of its own: its sealed form is just nonce and tag, 28 bytes.
  for (std::string text : {std::string(), std::string("hello"), std::string(100000, 'x')}) {
    auto sealed = aes256gcm_seal(key, text);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), 12 + text.size() + 16);
    EXPECT_EQ(aes256gcm_open(key, *sealed), text);
    auto changed = *sealed;
    // The last byte belongs to the tag, so this flips one tag bit and leaves the nonce and
    // ciphertext as they were.
    changed.back() ^= 1;
    EXPECT_EQ(aes256gcm_open(key, changed), std::nullopt);
    EXPECT_EQ(aes256gcm_open(random_bytes(32), *sealed), std::nullopt);
  }
  auto a = aes256gcm_seal(key, "same");
  auto b = aes256gcm_seal(key, "same");
  EXPECT_NE(*a, *b);  // a fresh nonce each time
  // One byte less than the 28 that nonce and tag need together.
  EXPECT_EQ(aes256gcm_open(key, std::string(27, 'a')), std::nullopt);
  auto with_aad = aes256gcm_seal(key, "t", "context");
  EXPECT_EQ(aes256gcm_open(key, *with_aad, "context"), "t");
  EXPECT_EQ(aes256gcm_open(key, *with_aad), std::nullopt);
}

TEST(Aes256Gcm, RefusesBadKeyAndNonceSizes) {
  EXPECT_FALSE(aes256gcm_encrypt(std::string(31, 'k'), std::string(12, 'n'), "x"));
  EXPECT_FALSE(aes256gcm_encrypt(std::string(32, 'k'), std::string(11, 'n'), "x"));
  // 16 bytes would be a valid AES-128 key, but only 32 are accepted.
  EXPECT_EQ(aes256gcm_encrypt(std::string(16, 'k'), std::string(12, 'n'), "x").error().message,
            "encryption failed");
  EXPECT_EQ(aes256gcm_decrypt(std::string(32, 'k'), std::string(12, 'n'), "short"), std::nullopt);
}

TEST(Base64, EncodesAndDecodesRfc4648Vectors) {
  struct Case {
    std::string plain, encoded;
  };
  for (const auto& c :
       {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
        Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"},
        Case{"\xff\xfe\xfd", "//79"}, Case{"\xfb\xff", "+/8="}}) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    EXPECT_EQ(base64_decode(c.encoded), c.plain) << c.encoded;
  }
}

TEST(Base64, RefusesWhatTheEncoderNeverWrites) {
  // "Zh==" differs from the valid "Zg==" only in unused bits: h is 33 (100001), and its low four
  // bits must be zero. In "Zm9=", 9 is 61 (111101), whose low two bits must be.
  for (std::string_view bad : {"Zg", "Zg=", "Zm9", "Zh==", "Zm9=", "Z===", "====", "Zg==Zg==",
                               "Zm9v\n", " Zm9v", "Zm-v", "Zm_v", "Zm9v=", "Z=9v"}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}

TEST(Sha256, MatchesKnownDigests) {
  EXPECT_EQ(to_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace talvick::core
