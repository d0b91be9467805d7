/*
 * Answers get, set and remove from an ordered map, all under one mutex. Each of the three counts
 * its call before it looks at the state, so refused calls count too, and a failing set or remove
 * leaves the entries as they were.
 */
#include "platform/fake/memory_secret_store.h"

namespace talvick::platform::fake {

namespace {

core::Error failure() {
  return core::Error(core::ErrorKind::Timeout, std::string(MemorySecretStore::kFailureText))
      .with_retryable();
}

}  // namespace

core::Result<std::optional<std::string>> MemorySecretStore::get(std::string_view name) {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (state_ == Keychain::Failing) return core::fail(failure());
  auto it = entries_.find(name);
  // A missing name is a success holding an empty optional, which callers can tell from the error
  // above.
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

core::Status MemorySecretStore::set(std::string_view name, std::string_view value) {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (state_ == Keychain::Failing) return core::fail(failure());
  entries_.insert_or_assign(std::string(name), std::string(value));
  return {};
}

core::Status MemorySecretStore::remove(std::string_view name) {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (state_ == Keychain::Failing) return core::fail(failure());
  // Removing a name that isn't there succeeds as well.
  if (auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
  return {};
}

void MemorySecretStore::set_state(Keychain state) {
  std::lock_guard lock(mutex_);
  state_ = state;
}

std::map<std::string, std::string> MemorySecretStore::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

int MemorySecretStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace talvick::platform::fake
