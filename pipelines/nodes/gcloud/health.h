// The Google Cloud health trigger ("Crashed or unhealthy (Google Cloud)"): each check compares the
// watched resources' health with the last check's and reads the crash lines of Cloud Run and GKE
// from the logs. Also the base the alert trigger's state shares with it: the account check, the
// slow-down hold and the failure line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/cloud_logs/cloud_logs.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::gcloud {

// A polled Google Cloud trigger: the memory key "{prefix}/{trigger key}/{account}", a copy of the
// settings, and a hold after a 429 that answers every check with the same text until it ends.
class GcloudWatch : public engine::TriggerState {
 public:
  GcloudWatch(std::string_view prefix, std::string_view service, std::string_view what, core::Json settings,
              const std::string& trigger_key, std::optional<std::string> account,
              std::shared_ptr<engine::PipelineHost> host);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) final;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() final { return std::nullopt; }
  [[nodiscard]] const std::string& memory_key() const { return memory_key_; }

 protected:
  virtual std::expected<std::vector<core::Json>, engine::ApiError> check(std::int64_t now) = 0;
  core::Json settings_;
  std::string memory_key_;
  std::optional<std::string> account_;
  std::shared_ptr<engine::PipelineHost> host_;

 private:
  std::string service_;  // who asked to slow down, in the hold's text
  std::string what_;     // "health", "alert": the failure line's word
  cloud_logs::SlowDown hold_;
};

class GcloudHealthWatch final : public GcloudWatch {
 public:
  GcloudHealthWatch(core::Json settings, const std::string& trigger_key, std::optional<std::string> account,
                    std::shared_ptr<engine::PipelineHost> host);

 private:
  std::expected<std::vector<core::Json>, engine::ApiError> check(std::int64_t now) override;
};

// The Logging filter of the crash lines the "service" setting covers (empty: none are read).
[[nodiscard]] std::string crash_log_filter(const core::Json& settings, std::string_view project);

// The lines of one resource and one reason: the first and how many.
struct CrashGroup {
  core::Json first;
  std::size_t count = 0;
};
// Groups lines by resource text and "jsonPayload"."reason", in order of each group's first line.
[[nodiscard]] std::vector<CrashGroup> group_crash_lines(const std::vector<core::Json>& lines);
// The crash items of the first 10 groups.
[[nodiscard]] std::vector<core::Json> crash_items(const std::vector<CrashGroup>& groups, std::string_view project);

[[nodiscard]] registry::StepOutcome gcloud_health_run(const registry::StepContext& context,
                                                      const core::Json& settings, const core::Json& input);
[[nodiscard]] std::vector<std::string> gcloud_health_scopes(const core::Json& settings);

}  // namespace talvick::pipelines::nodes::gcloud
