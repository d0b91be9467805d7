/*
 * Answers a request for a service's option list from a shared cache or, failing that, from the
 * loader registered for the service. load_cloud_options checks the request first, then looks in
 * the cache, and asks the loader only on a miss or a refresh; only a successful load is put back.
 * Each cache method takes the mutex for its own duration, so no lock is held while a loader runs.
 */
#include "pipelines/registry/choices.h"

#include <array>
#include <functional>

#include "core/text.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::registry {

core::OrderedJson cloud_options_json(std::span<const CloudOption> options) {
  core::OrderedJson out = core::OrderedJson::array();
  for (const CloudOption& o : options) {
    core::OrderedJson entry = core::OrderedJson::object();
    entry["id"] = o.id;
    entry["name"] = o.name;
    if (o.detail) entry["detail"] = *o.detail;
    out.push_back(std::move(entry));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Cache

namespace {

void mix(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// A clock that was set back gives age 0 and not a negative age: fetched at 1000 and asked at 400
// counts as just fetched.
core::Millis age(core::Millis fetched_at, core::Millis now) {
  return now > fetched_at ? now - fetched_at : 0;
}

}  // namespace

std::size_t OptionListCache::KeyHash::operator()(const Key& key) const {
  std::hash<std::string> h;
  std::size_t seed = 0;
  mix(seed, h(key.source));
  mix(seed, h(key.what));
  // A missing account mixes in a fixed number, and the next line mixes in whether there was one,
  // so that missing and empty accounts tend to hash apart. Key's == makes the final distinction.
  mix(seed, key.account_id ? h(*key.account_id) : 0x51ed270b);
  mix(seed, key.account_id.has_value());
  // std::map iterates in key order, so equal parents hash equally however they were filled.
  for (const auto& [k, v] : key.parent) {
    mix(seed, h(k));
    mix(seed, h(v));
  }
  return seed;
}

std::optional<std::vector<CloudOption>> OptionListCache::find(const Key& key, core::Millis now_ms) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // An expired entry is only passed over here; it stays in the map until an insert sweeps it or
  // its account is forgotten.
  if (it == entries_.end() || age(it->second.fetched_at, now_ms) >= kOptionListLifetimeMs)
    return std::nullopt;
  return it->second.options;
}

void OptionListCache::insert(Key key, std::vector<CloudOption> options, core::Millis fetched_at_ms,
                             core::Millis now_ms) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) {
    return age(entry.second.fetched_at, now_ms) >= kOptionListLifetimeMs;
  });
  entries_.insert_or_assign(std::move(key), Cached{fetched_at_ms, std::move(options)});
}

void OptionListCache::forget_account(std::string_view account_id) {
  std::lock_guard lock(mutex_);
  // Every entry is looked at because the account is only one part of the key. Lists loaded without
  // an account never match, not even for an empty `account_id`.
  std::erase_if(entries_, [&](const auto& entry) { return entry.first.account_id == account_id; });
}

std::size_t OptionListCache::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// ---------------------------------------------------------------------------------------------
// Loading

bool is_known_list_name(std::string_view what) {
  static constexpr std::array<std::string_view, 21> kLists = {
      "tags",         "lists",         "teams",         "images",     "boards",     "fields",
      "regions",      "options",       "sprints",       "projects",   "services",   "sections",
      "statuses",     "resources",     "logGroups",     "workspaces", "registries", "properties",
      "repositories", "subscriptions", "resourceGroups"};
  for (std::string_view l : kLists)
    if (l == what) return true;
  return false;
}

core::Result<std::vector<CloudOption>> load_cloud_options(const OptionListRequest& request,
                                                          std::span<const OptionSource> loaders,
                                                          OptionListCache& cache,
                                                          const core::Clock& clock) {
  // Read once, before loading, so the time a slow load takes counts towards the list's age.
  const core::Millis now = clock.now_ms();
  if (!is_known_list_name(request.what))
    return core::fail(core::ErrorKind::InvalidInput,
                      "Talvick can't list " + core::curly_quoted(request.what) + ".");
  if (request.parent.size() > kMaxParentEntries)
    return core::fail(core::ErrorKind::InvalidInput, "Those earlier choices are too long.");
  for (const auto& [k, v] : request.parent)
    if (k.size() > kMaxParentTextBytes || v.size() > kMaxParentTextBytes)
      return core::fail(core::ErrorKind::InvalidInput, "Those earlier choices are too long.");
  // A loop of its own, after the size checks: a text that is too long is reported even when a
  // blank value comes earlier in the map.
  for (const auto& [k, v] : request.parent)
    if (store::trim_unicode_space(v).empty())
      return core::fail(core::ErrorKind::InvalidInput, "Choose the " + k + " first.");

  // `refresh` is not part of the key, so a refreshed list replaces the one that ordinary requests
  // find.
  OptionListCache::Key key{request.source, request.what, request.account_id, request.parent};
  if (request.refresh == Refresh::No)
    if (auto kept = cache.find(key, now)) return std::move(*kept);

  const OptionSource* row = nullptr;
  for (const OptionSource& s : loaders)
    if (s.source == request.source) {
      row = &s;
      break;
    }
  // A row with an empty function counts as no loader, since calling it would throw.
  if (row == nullptr || !row->load)
    return core::fail(
        core::ErrorKind::Unsupported,
        "Talvick can't list choices from " + core::curly_quoted(request.source) + " yet.");

  // Two requests for the same key can both get here at the same time; each asks the service, and
  // the later insert wins.
  auto loaded = row->load(request);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  // The list is copied because it is also returned; the key is not used again and can be moved.
  cache.insert(std::move(key), *loaded, now, now);
  return loaded;
}

}  // namespace talvick::pipelines::registry
