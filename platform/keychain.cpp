#include "platform/keychain.h"

#include <limits>
#include <utility>
#include <vector>

namespace talvick::platform {

namespace {

// A split secret's parts live in one of two sets of names, and its marker names the set: a new
// value is written into the set not in use, then the marker switches to it, then the old parts
// go. A write that fails part-way leaves the old value whole, and a reader never joins parts of
// two values.
constexpr std::string_view kSecondSetMark = ":b";

std::string part_name(std::string_view name, PartSet set, std::uint64_t number) {
  return std::string(name) + (set == PartSet::Second ? "#b-part" : "#part") + std::to_string(number);
}

std::string marker_text(PartSet set, std::uint64_t count) {
  return std::string(kPartsMarker) + std::to_string(count) +
         (set == PartSet::Second ? std::string(kSecondSetMark) : std::string());
}

// UTF-16 code units of the character that starts with this byte (4-byte UTF-8 is a pair).
std::size_t units_of(unsigned char lead) { return lead >= 0xF0 ? 2 : 1; }
std::size_t bytes_of(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;  // a stray continuation byte stands alone
}

std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    units += units_of(lead);
    i += bytes_of(lead);
  }
  return units;
}

}  // namespace

std::optional<PartsMarker> read_parts_marker(std::string_view stored) {
  if (!stored.starts_with(kPartsMarker)) return std::nullopt;
  std::string_view digits = stored.substr(kPartsMarker.size());
  PartSet set = PartSet::First;
  if (digits.ends_with(kSecondSetMark)) {
    set = PartSet::Second;
    digits.remove_suffix(kSecondSetMark.size());
  }
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (n == 0) return std::nullopt;
  return PartsMarker{n, set};
}

std::optional<std::uint64_t> parts_marker_count(std::string_view stored) {
  auto marker = read_parts_marker(stored);
  if (!marker) return std::nullopt;
  return marker->count;
}

std::vector<std::string> split_secret(std::string_view secret, std::size_t units) {
  std::vector<std::string> slices;
  std::size_t start = 0, used = 0, i = 0;
  while (i < secret.size()) {
    auto lead = static_cast<unsigned char>(secret[i]);
    const std::size_t u = units_of(lead);
    const std::size_t b = std::min(bytes_of(lead), secret.size() - i);
    if (used + u > units) {
      slices.emplace_back(secret.substr(start, i - start));
      start = i;
      used = 0;
    }
    used += u;
    i += b;
  }
  if (start < secret.size() || slices.empty()) slices.emplace_back(secret.substr(start));
  return slices;
}

Keychain::Keychain(std::shared_ptr<SecretStore> current, std::shared_ptr<SecretStore> earlier)
    : current_(std::move(current)), earlier_(std::move(earlier)) {}

core::Result<std::optional<std::string>> Keychain::read_joined(SecretStore& store,
                                                              std::string_view name) {
  auto stored = TRY(store.get(name));
  // A writer may switch the marker and drop the parts it named while this reads them: a part
  // that is gone under a marker that changed means a newer value, read again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!stored) return stored;
    auto marker = read_parts_marker(*stored);
    if (!marker) return stored;
    std::string joined;
    bool whole = true;
    for (std::uint64_t n = 1; n <= marker->count; ++n) {
      auto part = TRY(store.get(part_name(name, marker->set, n)));
      if (!part) {
        whole = false;
        break;
      }
      joined += *part;
    }
    if (whole) return std::optional<std::string>(std::move(joined));
    auto again = TRY(store.get(name));
    if (again == stored) break;
    stored = std::move(again);
  }
  // A part that is gone makes the whole secret gone.
  return std::optional<std::string>();
}

core::Result<std::optional<std::string>> Keychain::get(std::string_view name) {
  {
    std::lock_guard lock(cache_mutex_);
    if (auto it = cache_.find(name); it != cache_.end()) return it->second;
  }
  auto value = TRY(read_joined(*current_, name));
  if (!value && earlier_) {
    // The earlier service answers only for entries the current one lacks; an unreadable earlier
    // service is an unreadable keychain too.
    auto earlier = TRY(read_joined(*earlier_, name));
    if (earlier) {
      if (write_parts(name, *earlier)) forget_earlier_entry(name);
      value = std::move(earlier);
    }
  }
  std::lock_guard lock(cache_mutex_);
  cache_.insert_or_assign(std::string(name), value);
  return value;
}

core::Status Keychain::write_parts(std::string_view name, std::optional<std::string_view> value) {
  std::optional<PartsMarker> old;
  if (auto raw = current_->get(name); raw && *raw) old = read_parts_marker(**raw);
  const auto drop_old_parts = [&] {
    if (!old) return;
    for (std::uint64_t n = 1; n <= old->count; ++n) (void)current_->remove(part_name(name, old->set, n));
  };
  if (!value) {
    TRY(current_->remove(name));
    drop_old_parts();
    return {};
  }
  // A short secret is stored as it is, unless its text would read as a marker: that one goes
  // to a part of its own like a long one, or it would come back as parts that don't exist.
  if (utf16_units(*value) <= kKeychainPartUnits && !read_parts_marker(*value)) {
    TRY(current_->set(name, *value));
    drop_old_parts();
    return {};
  }
  const PartSet set = old && old->set == PartSet::First ? PartSet::Second : PartSet::First;
  const auto slices = split_secret(*value, kKeychainPartUnits);
  const auto drop_new_parts = [&](std::size_t written) {
    for (std::size_t n = 1; n <= written; ++n) (void)current_->remove(part_name(name, set, n));
  };
  for (std::size_t i = 0; i < slices.size(); ++i) {
    if (auto stored = current_->set(part_name(name, set, i + 1), slices[i]); !stored) {
      drop_new_parts(i + 1);
      return stored;
    }
  }
  if (auto marked = current_->set(name, marker_text(set, slices.size())); !marked) {
    drop_new_parts(slices.size());
    return marked;
  }
  drop_old_parts();
  return {};
}

void Keychain::forget_earlier_entry(std::string_view name) {
  if (!earlier_) return;
  std::lock_guard lock(cleaned_mutex_);
  if (cleaned_.contains(name)) return;
  if (earlier_->remove(name)) cleaned_.emplace(name);
}

core::Status Keychain::store_value(std::string_view name, std::optional<std::string_view> value) {
  auto written = write_parts(name, value);
  if (written) forget_earlier_entry(name);
  std::lock_guard lock(cache_mutex_);
  if (written) {
    cache_.insert_or_assign(std::string(name), value ? std::optional<std::string>(std::string(*value))
                                                     : std::optional<std::string>());
  } else if (auto it = cache_.find(name); it != cache_.end()) {
    cache_.erase(it);
  }
  return written;
}

core::Status Keychain::set(std::string_view name, std::string_view value) {
  return store_value(name, value);
}

core::Status Keychain::remove(std::string_view name) { return store_value(name, std::nullopt); }

std::shared_ptr<SecretStore> make_system_keychain(SystemSecretStoreOptions options) {
  SystemSecretStoreOptions earlier = options;
  earlier.service = std::string(kEarlierSecretService);
  return std::make_shared<Keychain>(make_system_secret_store(std::move(options)),
                                    make_system_secret_store(std::move(earlier)));
}

}  // namespace talvick::platform
