// Option lists that step settings load from connected services: a setting whose schema has
// "x-choices" asks for its list by service ("source") and list name ("what"), with the values of
// the earlier settings it depends on ("parent"). This is the part every service shares: the
// checks of a request, the five-minute cache of lists, and the hand-over to the one loader of the
// service.
//
// Loaders come from the node families as a table of `OptionSource` rows. A loader reaches its
// service only through the engine host's account requests, which it holds itself (the row is
// made where the host is known), and reads only the answer's JSON body; it never retries and
// never writes to a service. The user-interface command around `load_cloud_options` checks that
// the account still exists and runs the load on a blocking task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"

namespace talvick::pipelines::registry {

// One entry of an option list: the value the setting stores, what the list shows, and an optional
// second line or group label.
struct CloudOption {
  std::string id;
  std::string name;
  std::optional<std::string> detail;
  friend bool operator==(const CloudOption&, const CloudOption&) = default;
};

// The list as the settings form reads it: [{"id", "name", "detail" only when present}, …], in the
// loader's order.
[[nodiscard]] core::OrderedJson cloud_options_json(std::span<const CloudOption> options);

enum class Refresh { No, Yes };

// What a loader receives.
struct OptionListRequest {
  std::string source;  // the service key, compared exactly
  std::string what;    // which list, compared exactly
  std::optional<std::string> account_id;
  std::map<std::string, std::string> parent;  // earlier settings' values by setting name
  Refresh refresh = Refresh::No;              // the user asked to reload the list
};

// A loader gives the list, or fails with the one sentence the form shows.
using OptionLoader =
    std::function<core::Result<std::vector<CloudOption>>(const OptionListRequest& request)>;

struct OptionSource {
  std::string source;
  OptionLoader load;
};

// Lists loaded in the last five minutes, by source, list, account and the whole parent map. One
// per process, shared by every call; its lock is held only for a lookup or for the sweep and
// insertion after a load, never while a service is asked.
class OptionListCache {
 public:
  struct Key {
    std::string source;
    std::string what;
    std::optional<std::string> account_id;
    std::map<std::string, std::string> parent;
    friend bool operator==(const Key&, const Key&) = default;
  };

  // The list kept for the key when it was fetched at most 299,999 ms before `now_ms` (a fetch time
  // after now counts as age 0).
  [[nodiscard]] std::optional<std::vector<CloudOption>> find(const Key& key, core::Millis now_ms);
  // Sweeps entries 300,000 ms old or older, then keeps the list under the key, replacing any.
  void insert(Key key, std::vector<CloudOption> options, core::Millis fetched_at_ms,
              core::Millis now_ms);
  // Drops every list loaded for that account (a removed account's lists are never shown again).
  void forget_account(std::string_view account_id);
  [[nodiscard]] std::size_t size();

 private:
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };
  struct Cached {
    core::Millis fetched_at = 0;
    std::vector<CloudOption> options;
  };
  std::mutex mutex_;
  std::unordered_map<Key, Cached, KeyHash> entries_;
};

// How long a loaded list is used again.
inline constexpr core::Millis kOptionListLifetimeMs = 300'000;
// Limits of "parent": entries, and bytes of every key and value.
inline constexpr std::size_t kMaxParentEntries = 8;
inline constexpr std::size_t kMaxParentTextBytes = 512;

// The 21 list names any loader may offer.
[[nodiscard]] bool is_known_list_name(std::string_view what);

// Loads a list, in this order: an unknown list name fails with "Talvick can't list “{what}”.";
// more than 8 parent entries, or a key or value over 512 bytes, with "Those earlier choices are
// too long."; the first parent entry (by key) whose value is blank with "Choose the {key}
// first."; unless `refresh`, a list kept in the cache is returned without asking the service; a
// source without a loader fails with "Talvick can't list choices from “{source}” yet."; a
// loader's failure is returned unchanged and never kept; a loaded list is kept with the time read
// before the load started.
[[nodiscard]] core::Result<std::vector<CloudOption>> load_cloud_options(
    const OptionListRequest& request, std::span<const OptionSource> loaders, OptionListCache& cache,
    const core::Clock& clock);

}  // namespace talvick::pipelines::registry
