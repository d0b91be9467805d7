// The keychain as the program uses it, over the raw keychain of one service:
// - a process-wide read cache (each entry is read from the system once per run unless written);
// - long secrets split into numbered parts under a marker entry, as one keychain entry holds at
//   most 1200 UTF-16 code units here: the marker "talvick-parts:{n}" names the parts
//   "{name}#part1", …, and "talvick-parts:{n}:b" names "{name}#b-part1", …; a new value goes to
//   the set not in use before the marker switches, so a failed write keeps the old value whole;
// - a one-way move from the earlier product's keychain service: an entry found only there is
//   copied to the current service on first read and the earlier copy deleted.
//
// Reading keeps three outcomes apart: a value, no entry, and a keychain that could not be read.
// An unreadable keychain is never cached and never taken for a missing entry.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret_store.h"

namespace talvick::platform {

// The keychain service of the product's earlier name; only read and cleaned.
inline constexpr std::string_view kEarlierSecretService = "com.orvane.app";
// The most UTF-16 code units one entry holds before the secret is split.
inline constexpr std::size_t kKeychainPartUnits = 1200;
inline constexpr std::string_view kPartsMarker = "talvick-parts:";

class Keychain final : public SecretStore {
 public:
  // `current` is the program's service; `earlier` the earlier product's (none: no move).
  Keychain(std::shared_ptr<SecretStore> current, std::shared_ptr<SecretStore> earlier);

  core::Result<std::optional<std::string>> get(std::string_view name) override;
  core::Status set(std::string_view name, std::string_view value) override;
  core::Status remove(std::string_view name) override;

 private:
  core::Result<std::optional<std::string>> read_joined(SecretStore& store, std::string_view name);
  core::Status write_parts(std::string_view name, std::optional<std::string_view> value);
  core::Status store_value(std::string_view name, std::optional<std::string_view> value);
  void forget_earlier_entry(std::string_view name);

  std::shared_ptr<SecretStore> current_;
  std::shared_ptr<SecretStore> earlier_;
  std::mutex cache_mutex_;
  std::map<std::string, std::optional<std::string>, std::less<>> cache_;
  std::mutex cleaned_mutex_;
  std::set<std::string, std::less<>> cleaned_;
};

// Which of the two sets of part names a marker names.
enum class PartSet { First, Second };
struct PartsMarker {
  std::uint64_t count = 0;
  PartSet set = PartSet::First;
};
// The parts a stored text announces, when it is a marker.
[[nodiscard]] std::optional<PartsMarker> read_parts_marker(std::string_view stored);
// The number of parts a stored text announces, when it is a marker.
[[nodiscard]] std::optional<std::uint64_t> parts_marker_count(std::string_view stored);

// The slices of a secret, each at most `units` UTF-16 code units, cut between characters.
[[nodiscard]] std::vector<std::string> split_secret(std::string_view secret, std::size_t units);

// The system keychain with the cache, the parts and the move from the earlier service.
[[nodiscard]] std::shared_ptr<SecretStore> make_system_keychain(SystemSecretStoreOptions options = {});

}  // namespace talvick::platform
