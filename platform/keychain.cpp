#include "platform/keychain.h"

#include <limits>
#include <utility>
#include <vector>

namespace talvick::platform {

namespace {

std::string part_name(std::string_view name, std::uint64_t number) {
  return std::string(name) + "#part" + std::to_string(number);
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

std::optional<std::uint64_t> parts_marker_count(std::string_view stored) {
  if (!stored.starts_with(kPartsMarker)) return std::nullopt;
  std::string_view digits = stored.substr(kPartsMarker.size());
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
  return n;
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
  if (!stored) return stored;
  auto parts = parts_marker_count(*stored);
  if (!parts) return stored;
  std::string joined;
  for (std::uint64_t n = 1; n <= *parts; ++n) {
    auto part = TRY(store.get(part_name(name, n)));
    // A part that is gone makes the whole secret gone.
    if (!part) return std::optional<std::string>();
    joined += *part;
  }
  return std::optional<std::string>(std::move(joined));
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
  std::uint64_t old_parts = 0;
  if (auto raw = current_->get(name); raw && *raw)
    old_parts = parts_marker_count(**raw).value_or(0);
  const auto drop_parts = [&](std::uint64_t from) {
    for (std::uint64_t n = from; n <= old_parts; ++n) (void)current_->remove(part_name(name, n));
  };
  if (!value) {
    TRY(current_->remove(name));
    drop_parts(1);
    return {};
  }
  if (utf16_units(*value) <= kKeychainPartUnits) {
    TRY(current_->set(name, *value));
    drop_parts(1);
    return {};
  }
  const auto slices = split_secret(*value, kKeychainPartUnits);
  for (std::size_t i = 0; i < slices.size(); ++i)
    TRY(current_->set(part_name(name, i + 1), slices[i]));
  TRY(current_->set(name, std::string(kPartsMarker) + std::to_string(slices.size())));
  drop_parts(slices.size() + 1);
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
