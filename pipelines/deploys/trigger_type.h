// The deployment triggers' node types: what each platform brings (its account, the two settings
// that pick the watched service, its texts and its DeploySource) and the shape the three share
// (the image, tag, traffic and failure settings, the check period, the 23 output fields).
#pragma once

#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "pipelines/deploys/watcher.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::deploys {

struct DeployTriggerDefinition {
  std::vector<std::string_view> scopes;
  // (key, schema member, default), in the form's order.
  std::vector<std::tuple<std::string_view, Json, Json>> platform_settings;
  std::vector<std::string_view> extra_keywords;
  std::optional<registry::Cost> cost;
  registry::Port account_port;
  std::string_view type_id;
  std::string_view title;
  std::string_view description;
  std::string_view provider;
  std::function<std::vector<std::string>(const Json& settings)> settings_check;
  const DeploySource* source = nullptr;
  std::string_view summary;
  bool partial = false;
};

[[nodiscard]] registry::NodeType deploy_trigger_type(const DeployTriggerDefinition& definition);

// The 23 fields every deployment trigger's item holds.
[[nodiscard]] std::vector<registry::OutputField> deploy_output_fields();

// How the scheduler makes a deployment trigger's state for the platform.
void add_deploy_watcher(engine::TriggerWatchers& watchers, std::string_view type_id, const DeploySource& source);

}  // namespace talvick::pipelines::deploys
