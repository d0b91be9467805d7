// The keychain's long secrets: the marker entry that names how many parts a secret was split
// into, read from whatever the keychain holds (another program of the user's can write there),
// and the split itself. The input is the stored text of an entry, then its parts, separated by
// NUL bytes. Checks besides no crash: a text that is no marker reads as it is; a marker reads as
// its parts joined, or as no entry when one of them is missing; a secret written reads back the
// same from a fresh keychain over the same store; and a split gives slices that join to the
// secret, each within its size.
#include <memory>

#include "platform/fake/memory_secret_store.h"
#include "platform/keychain.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace platform = talvick::platform;

std::size_t utf16_units(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    units += lead >= 0xF0 ? 2 : 1;
    i += lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return units;
}

std::optional<std::string> check(std::string_view input) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    std::size_t nul = input.find('\0', start);
    pieces.push_back(input.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  auto store = std::make_shared<platform::fake::MemorySecretStore>();
  (void)store->set("entry", pieces[0]);
  for (std::size_t i = 1; i < pieces.size(); ++i)
    (void)store->set("entry#part" + std::to_string(i), pieces[i]);
  platform::Keychain keychain(store, nullptr);
  auto read = keychain.get("entry");
  if (!read) return "a working store read as an unreadable keychain";
  const auto parts = platform::parts_marker_count(pieces[0]);
  if (!parts) {
    if (*read != std::optional<std::string>(std::string(pieces[0]))) return "a plain entry read as something else";
  } else if (*parts >= pieces.size()) {
    if (read->has_value()) return "a secret with a missing part read as a value";
  } else {
    std::string joined;
    for (std::size_t i = 1; i <= *parts; ++i) joined += pieces[i];
    if (*read != std::optional<std::string>(joined)) return "a marker's parts read as something else";
  }

  {
    auto fresh = std::make_shared<platform::fake::MemorySecretStore>();
    if (!platform::Keychain(fresh, nullptr).set("k", input)) return "a secret wasn't written";
    auto back = platform::Keychain(fresh, nullptr).get("k");
    if (!back || *back != std::optional<std::string>(std::string(input)))
      return "a secret written doesn't read back the same";
  }

  for (std::size_t units : {std::size_t{2}, std::size_t{3}, platform::kKeychainPartUnits}) {
    std::string joined;
    for (const auto& slice : platform::split_secret(input, units)) {
      if (slice.empty() && !input.empty()) return "an empty slice";
      if (utf16_units(slice) > units) return "a slice beyond its size";
      joined += slice;
    }
    if (joined != input) return "the slices don't join to the secret";
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(argc, argv,
                            {"keychain_marker", check,
                             {"talvick-parts:", "talvick-parts:1", "talvick-parts:+2", "talvick-parts:0",
                              "talvick-parts:18446744073709551615", "talvick-parts:18446744073709551616",
                              std::string(1, '\0'), "\xf0\x9f\x98\x80", "\xe2\x82\xac", "\xc3\xa9",
                              "\xf0", "\x80", "9", std::string(1199, 'a')},
                             {},
                             16384});
}
