/*
 * Reads minisign keys and signatures, hashes the update and decides whether the signature belongs
 * to it. Both parsers undo two layers of base64, the whole file's and then that of single lines,
 * and check only the shape; verify_update_signature does the judging. FileHasher takes the file in
 * pieces, and its finish supplies the hash that verification needs. The version in the trusted
 * comment is read only after the global signature over that comment holds.
 */
#include "app/update_signature.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/crypto.h"
#include "core/text.h"

namespace talvick::app {

namespace {

// state_ is a plain byte array, so the header can do without sodium.h; the build stops here if
// libsodium's state outgrows it.
static_assert(sizeof(crypto_generichash_state) <= 384);

// The views point into text, which has to outlive them. A final newline adds no empty line:
// "a\r\nb\n" gives a and b, while a blank line in the middle stays and counts.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<std::string> decode_line(std::string_view line) {
  return core::base64_decode(core::trim(line));
}

bool sodium_ready() {
  // sodium_init gives 0 at first, 1 when already set up and -1 on failure; the static runs it
  // once, even with several threads.
  static const bool ready = ::sodium_init() >= 0;
  return ready;
}

}  // namespace

core::Result<MinisignKey> parse_minisign_key(std::string_view base64_file) {
  const auto bad = [] {
    return core::fail(core::ErrorKind::InvalidInput,
                      "the update key of this build isn't a minisign public key");
  };
  auto file = core::base64_decode(core::trim(base64_file));
  if (!file) return bad();
  auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) return bad();
  auto raw = decode_line(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42, which the fixed offsets below rely
  // on.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return bad();
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

bool is_placeholder_key(const MinisignKey& key) {
  const auto zero = [](unsigned char c) { return c == 0; };
  return std::all_of(key.key_id.begin(), key.key_id.end(), zero) &&
         std::all_of(key.key.begin(), key.key.end(), zero);
}

core::Result<MinisignSignature> parse_minisign_signature(std::string_view base64_file) {
  const auto bad = [] {
    return core::fail(core::ErrorKind::InvalidInput, "the signature isn't a minisign signature");
  };
  auto file = core::base64_decode(core::trim(base64_file));
  if (!file) return bad();
  auto lines = lines_of(*file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrusted))
    return bad();
  auto raw = decode_line(lines[1]);
  auto global = decode_line(lines[3]);
  // 2 + 8 + 64 = 74 bytes, and 64 for the global signature. The algorithm is copied unchecked,
  // since verify_update_signature tells a legacy signature from a malformed one.
  if (!raw || raw->size() != 74 || !global || global->size() != 64) return bad();
  MinisignSignature sig;
  sig.algorithm = raw->substr(0, 2);
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

FileHasher::FileHasher() {
  (void)sodium_ready();
  // The length 64 given here must equal the one finish passes, hash.size().
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0, 64);
}

void FileHasher::update(std::string_view bytes) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_),
                            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Ends the state: call it once, with no update after it.
FileHash FileHasher::finish() {
  FileHash hash{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), hash.data(),
                           hash.size());
  return hash;
}

core::Status verify_update_signature(const MinisignKey& key, const MinisignSignature& signature,
                                     const FileHash& file_hash, std::string_view version) {
  if (!sodium_ready()) return core::fail("the signature checker couldn't start");
  if (signature.algorithm == "Ed")
    return core::fail(core::ErrorKind::InvalidInput,
                      "the update has a legacy signature, which isn't accepted");
  if (signature.algorithm != "ED")
    return core::fail(core::ErrorKind::InvalidInput, "the signature isn't a minisign signature");
  // The id only gives a wrong key a clear message early; the proof lies in the two signature
  // checks.
  if (signature.key_id != key.key_id)
    return core::fail(core::ErrorKind::InvalidInput,
                      "the update was signed with another key than this build's");

  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix, so the order here and the stripping in the parser matter.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), 64);
  global_message += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key.key.data()) != 0)
    return core::fail(core::ErrorKind::InvalidInput,
                      "the signature's trusted comment doesn't match its signature");

  // The trusted comment's fields are separated by blanks or tabs.
  std::optional<std::string_view> signed_version;
  std::string_view rest = signature.trusted_comment;
  while (!rest.empty()) {
    auto end = rest.find_first_of(" \t");
    std::string_view field = rest.substr(0, end);
    // The first version field counts. "timestamp:5 version:1.2.0" gives 1.2.0; doubled blanks only
    // make empty fields, which match nothing.
    if (field.starts_with("version:") && !signed_version) signed_version = field.substr(8);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!signed_version)
    return core::fail(core::ErrorKind::InvalidInput, "the signature names no version");
  // Compared as text, so v1.2.0 and 1.2.0 differ.
  if (*signed_version != version)
    return core::fail(core::ErrorKind::InvalidInput,
                      fmt::format("the signature is for version {}, not {}", *signed_version,
                                  version));

  if (crypto_sign_verify_detached(signature.signature.data(), file_hash.data(), file_hash.size(),
                                  key.key.data()) != 0)
    return core::fail(core::ErrorKind::InvalidInput, "the signature doesn't match the download");
  return {};
}

}  // namespace talvick::app
