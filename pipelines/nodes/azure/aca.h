// The Container Apps source of the deployment trigger: which revisions of a container app get
// traffic (each read once and then kept in the watch's scratch memory) and whether the app's
// latest revision failed to provision. The deploy watcher owns the events; this only reads.
// The revision records follow the deploy watcher's shapes (`Rev`, `Ctr`), written in their fixed
// member order.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pipelines/nodes/azure/arm.h"

namespace talvick::pipelines::nodes::azure {

struct Ctr {
  std::string name;
  std::string image;
  std::optional<std::string> digest;
  friend bool operator==(const Ctr&, const Ctr&) = default;
};

struct Rev {
  std::string id;
  std::string name;
  std::vector<Ctr> containers;
  std::optional<std::string> started_at;
  std::string link;
  std::optional<std::int64_t> traffic;
  friend bool operator==(const Rev&, const Rev&) = default;
};

// {"id","name","containers":[{"name","image","digest"}],"startedAt","link","traffic"}, absent
// values as null, in this order.
[[nodiscard]] std::string write_rev(const Rev& rev);
[[nodiscard]] std::optional<Rev> read_rev(const Json& value);

struct FailedDeploy {
  std::string revision;
  std::string reason;
  Rev rev;
  bool rolled_back = false;
};
struct DeployAnswer {
  std::vector<Rev> serving;
  std::vector<FailedDeploy> failed;
};
// The app is in the middle of a change: ask again later.
struct NoAnswerYet {};
using DeployFetch = std::variant<DeployAnswer, NoAnswerYet>;

[[nodiscard]] bool is_container_app_id(std::string_view text);
[[nodiscard]] bool is_revision_name(std::string_view text);
[[nodiscard]] std::expected<DeployFetch, ApiError> aca_fetch_state(engine::PipelineHost& host,
                                                                  const std::string& account_id,
                                                                  const Json& settings, Json& scratch);
[[nodiscard]] std::string aca_target_key(const Json& settings);
[[nodiscard]] std::string aca_display_name(const Json& settings);
[[nodiscard]] std::string aca_place_text(const Json& settings);

}  // namespace talvick::pipelines::nodes::azure
