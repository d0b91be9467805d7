// The computer's port: the newest sample of the computer, the connections of an app, and which
// apps the connection triggers watch.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "pipelines/engine/port_basics.h"

namespace talvick::pipelines::engine {

// The newest sample of the computer, in its JSON form (the "stats_tick" payload).
using Snapshot = Json;
using SnapshotRef = std::shared_ptr<const Snapshot>;

using SnapshotSource = std::function<SnapshotRef()>;

using ConnectionsSource = std::function<core::Result<std::vector<Json>>(const std::string& app)>;

// Which apps the connection triggers watch: a key chosen by the trigger ("conn/…") to an app
// name, trimmed and lower-cased. Shared with the pipelines service.
class ConnectionWatch {
 public:
  // Replaces an earlier name under the key.
  void watch(std::string_view key, std::string_view app_name);
  void unwatch(std::string_view key);
  [[nodiscard]] std::optional<std::string> app_for(std::string_view key) const;
  [[nodiscard]] std::map<std::string, std::string> entries() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> apps_;
};

}  // namespace talvick::pipelines::engine
