// Drive's file-change trigger: the account's changes feed read from the stored page token, kept
// to the picked files, each file reported once with its latest change.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/google/google_files.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::google {

inline constexpr int kMostChangePages = 10;

[[nodiscard]] core::Json file_change_item(const ChosenFile& file, const core::Json& change);

// Owns a copy of the settings and a share of the host, so neither has to be kept alive by whoever
// created the checker.
class FileChangeChecker final : public engine::TriggerState {
 public:
  FileChangeChecker(const core::Json& settings, std::string_view trigger_key, std::optional<std::string> account,
                    std::shared_ptr<engine::PipelineHost> host);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override;
  // Offers no retry time of its own: the answer is nullopt whatever the last check ran into.
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override { return std::nullopt; }
  // Unlike poll it takes no time, and it gives errors as plain text, which has to be wrapped in an
  // error object before it fits TriggerItems.
  [[nodiscard]] std::expected<std::vector<core::Json>, std::string> check();

 private:
  std::string key_;
  // May be empty, since the constructor accepts a trigger with no account; test it before using it
  // in a Drive call.
  std::optional<std::string> account_;
  core::Json settings_;
  std::shared_ptr<engine::PipelineHost> host_;
};

[[nodiscard]] std::unique_ptr<engine::TriggerState> new_file_change_checker(const engine::TriggerStart& start);
[[nodiscard]] registry::StepOutcome file_change_trigger_run(const registry::StepContext& context,
                                                            const core::Json& settings, const core::Json& input);
[[nodiscard]] registry::NodeType file_change_definition();

}  // namespace talvick::pipelines::nodes::google
