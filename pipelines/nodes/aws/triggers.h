// The AWS triggers that read CloudWatch: new error lines and new kinds of error in a log group,
// and alarms changing state. Each keeps its memory in the trigger positions and its own
// slow-down hold; the first check only notes where things are.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/cloud_logs/cloud_logs.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::aws {

enum class LogMode { ErrorLines, NewKinds };

class LogTriggerPoll final : public engine::TriggerState {
 public:
  LogTriggerPoll(LogMode mode, core::Json settings, const std::string& trigger_key, std::optional<std::string> account,
                 std::shared_ptr<engine::PipelineHost> host);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override { return std::nullopt; }
  [[nodiscard]] const std::string& memory_key() const { return memory_key_; }

 private:
  core::Result<std::vector<core::Json>> check(std::int64_t now);
  LogMode mode_;
  core::Json settings_;
  std::string memory_key_;
  std::optional<std::string> account_;
  std::shared_ptr<engine::PipelineHost> host_;
  cloud_logs::SlowDown hold_;
};

class AlarmPoll final : public engine::TriggerState {
 public:
  AlarmPoll(core::Json settings, const std::string& trigger_key, std::optional<std::string> account,
            std::shared_ptr<engine::PipelineHost> host);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override { return std::nullopt; }

 private:
  core::Result<std::vector<core::Json>> check(std::int64_t now);
  core::Json settings_;
  std::string memory_key_;
  std::optional<std::string> account_;
  std::shared_ptr<engine::PipelineHost> host_;
  cloud_logs::SlowDown hold_;
};

// Whether a line passes the minimum level and the "contains" setting.
[[nodiscard]] bool line_matches(const core::Json& settings, std::string_view min_level, std::string_view message);

[[nodiscard]] registry::StepOutcome log_trigger_run(const registry::StepContext& context, const core::Json& settings,
                                                    const core::Json& input);
[[nodiscard]] registry::StepOutcome run_alarm_trigger(const registry::StepContext& context, const core::Json& settings,
                                                      const core::Json& input);
[[nodiscard]] std::vector<std::string> check_alarm_settings(const core::Json& settings);

// An alarm event item; `state` "ALARM" fires, anything else resolves.
[[nodiscard]] core::Json alarm_change_item(std::string_view region, std::string_view name, std::string_view state,
                                           std::optional<std::int64_t> time_ms, std::string_view reason);

}  // namespace talvick::pipelines::nodes::aws
