// The Cloud Monitoring alert trigger ("Alert fired or resolved (Google Cloud)"): the alert
// listing (newest openings first), the settings' filters, the item an alert hands on, and the
// check that remembers open alerts and handled closings (`AlertPos`) so that each opening and each
// resolution starts at most one run and the first check starts none.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/nodes/gcloud/health.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::gcloud {

struct AlertsPage {
  std::vector<core::Json> alerts;
  std::optional<std::string> next_token;
};
// One page of the project's alerts, 100 of them, newest openings first.
[[nodiscard]] std::expected<AlertsPage, engine::ApiError> list_alerts_page(engine::PipelineHost& host,
                                                                          const std::string& account_id,
                                                                          const std::string& project,
                                                                          const std::optional<std::string>& token);
// The alerts opened at or after `since` (ms), at most 5 pages; the first older one ends the listing.
[[nodiscard]] std::expected<std::vector<core::Json>, engine::ApiError> list_recent_alerts(
    engine::PipelineHost& host, const std::string& account_id, const std::string& project, std::int64_t since);

[[nodiscard]] bool alert_matches_settings(const core::Json& settings, const core::Json& alert);
[[nodiscard]] core::Json alert_item(std::string_view project, const core::Json& alert);
// A name the check may follow up at /v3/{name}: projects/{project}/alerts/{id} with a plain
// project segment and id, so that a name from the answer can't lead the request elsewhere.
[[nodiscard]] bool is_alert_name(std::string_view name);

class GcloudAlertWatch final : public GcloudWatch {
 public:
  GcloudAlertWatch(core::Json settings, const std::string& trigger_key, std::optional<std::string> account,
                   std::shared_ptr<engine::PipelineHost> host);

 private:
  std::expected<std::vector<core::Json>, engine::ApiError> check(std::int64_t now) override;
};

[[nodiscard]] registry::StepOutcome gcloud_alert_run(const registry::StepContext& context,
                                                     const core::Json& settings, const core::Json& input);
[[nodiscard]] std::vector<std::string> gcloud_alert_check(const core::Json& settings);

}  // namespace talvick::pipelines::nodes::gcloud
