// The Azure steps: "Read recent logs (Azure)", the two log triggers (new error lines, new kinds
// of error), the health trigger with the activity log's failed operations, and the Azure
// Monitor alert trigger with its memory (`AlertPos`). Each trigger keeps its memory in the
// trigger positions under a key that names the pipeline, the node and the account, records
// what it watches, and holds off after Azure asked it to slow down.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/azure/log_analytics.h"
#include "pipelines/nodes/cloud_logs/cloud_logs.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::azure {

// ---- logs

enum class LogMode { Lines, Kinds };

[[nodiscard]] std::string log_kind_key(const Json& row);
// The rows that arrived since the memory's mark, oldest arrival first; moves the memory on.
[[nodiscard]] std::expected<std::vector<Json>, ApiError> fetch_new_log_rows(const AzureAccess& access,
                                                                           const LogWorkspace& workspace,
                                                                           const Json& settings,
                                                                           cloud_logs::LogPos& pos, std::int64_t now);


// What the four triggers' watchers share: the memory key, the settings and account they were
// made with, and the check that holds off while Azure asked to slow down and writes every failure
// to standard error.
class AzureWatch : public engine::TriggerState {
 public:
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) final;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() final { return std::nullopt; }
  [[nodiscard]] const std::string& memory_key() const { return memory_key_; }

 protected:
  // `service` names Azure in the slow-down text, `what` the check in the failure line.
  AzureWatch(std::string memory_key, Json settings, std::optional<std::string> account,
             std::shared_ptr<engine::PipelineHost> host, std::string_view service, std::string_view what);
  virtual std::expected<std::vector<Json>, ApiError> check(std::int64_t now) = 0;
  Json settings_;
  std::string memory_key_;
  std::optional<std::string> account_;
  std::shared_ptr<engine::PipelineHost> host_;

 private:
  std::string_view service_;
  std::string_view what_;
  cloud_logs::SlowDown hold_;
};

class AzureLogWatch final : public AzureWatch {
 public:
  AzureLogWatch(LogMode mode, Json settings, const std::string& trigger_key, std::optional<std::string> account,
                std::shared_ptr<engine::PipelineHost> host);

 private:
  std::expected<std::vector<Json>, ApiError> check(std::int64_t now) override;
  LogMode mode_;
};

[[nodiscard]] registry::StepOutcome azure_read_logs_run(const registry::StepContext& context, const Json& settings,
                                                        const Json& input);
[[nodiscard]] registry::StepOutcome azure_log_trigger_run(const registry::StepContext& context, const Json& settings,
                                                          const Json& input);

// ---- health

struct ResourceHealth {
  std::string key;  // the id in ASCII lower case
  std::string id;
  std::string name;
  std::string location;
  std::string status;
  std::string detail;
  std::string noun;
  bool healthy = true;
};

[[nodiscard]] std::optional<ResourceHealth> read_availability_status(const Json& status, const AzureService* service,
                                                                     bool skip_own);
[[nodiscard]] std::expected<std::vector<ResourceHealth>, ApiError> list_resource_health(
    engine::PipelineHost& host, const std::string& account_id, const Json& settings);
[[nodiscard]] Json health_item(const Json& settings, const ResourceHealth& resource, std::int64_t now);
// The failed operations of the activity log since the memory's mark, each once.
[[nodiscard]] std::expected<std::vector<Json>, ApiError> read_activity_failures(engine::PipelineHost& host,
                                                                               const std::string& account_id,
                                                                               const Json& settings,
                                                                               cloud_logs::LogPos& pos,
                                                                               std::int64_t now);
// The activity-log listing's filter between the two moments.
[[nodiscard]] std::string activity_filter(const Json& settings, std::int64_t from, std::int64_t to);


class AzureHealthWatch final : public AzureWatch {
 public:
  AzureHealthWatch(Json settings, const std::string& trigger_key, std::optional<std::string> account,
                   std::shared_ptr<engine::PipelineHost> host);

 private:
  std::expected<std::vector<Json>, ApiError> check(std::int64_t now) override;
};

[[nodiscard]] registry::StepOutcome azure_health_run(const registry::StepContext& context, const Json& settings,
                                                     const Json& input);

// ---- alerts

using cloud_logs::AlertPos;
using cloud_logs::read_alert_pos;
using cloud_logs::write_alert_pos;

[[nodiscard]] ApiRequest azure_alerts_request(const Json& settings, std::string_view directory,
                                              std::string_view subscription, std::string_view time_range);
[[nodiscard]] std::expected<std::vector<Json>, ApiError> list_changed_alerts(
    engine::PipelineHost& host, const std::string& account_id, const Json& settings, std::string_view directory,
    std::string_view subscription, std::int64_t since);
[[nodiscard]] bool alert_passes_filters(const Json& settings, const Json& alert);
[[nodiscard]] Json azure_alert_item(const Json& settings, const Json& alert);


class AzureAlertWatch final : public AzureWatch {
 public:
  AzureAlertWatch(Json settings, const std::string& trigger_key, std::optional<std::string> account,
                  std::shared_ptr<engine::PipelineHost> host);

 private:
  std::expected<std::vector<Json>, ApiError> check(std::int64_t now) override;
};

[[nodiscard]] registry::StepOutcome azure_alert_run(const registry::StepContext& context, const Json& settings,
                                                    const Json& input);

// ---- settings checks

[[nodiscard]] std::vector<std::string> azure_resource_check(const Json& settings);
[[nodiscard]] std::vector<std::string> azure_log_check(const Json& settings);
[[nodiscard]] std::vector<std::string> azure_alert_check(const Json& settings);

// Shared by the triggers: the check's clock as a signed time, and the console line of a dropped
// remainder ("{n} more not reported").
[[nodiscard]] std::int64_t check_time(std::uint64_t at_ms);
[[nodiscard]] std::string watch_identity(const Json& settings, std::initializer_list<std::string_view> keys);

}  // namespace talvick::pipelines::nodes::azure
