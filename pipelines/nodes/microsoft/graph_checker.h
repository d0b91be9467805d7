// A polled Graph trigger between its checks: the key of its memory, its account, its settings
// and the host. A check without an account fails at once; one that fails forgets what it looked
// up, so that the next check looks it up again.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/microsoft/json_reading.h"
#include "pipelines/nodes/microsoft/outlook_mail.h"

namespace talvick::pipelines::nodes::microsoft {

class GraphChecker : public engine::TriggerState {
 public:
  // The memory lives under "{prefix}/{workflow}/{node}/{account}"; `what` names the check in
  // its failure line.
  GraphChecker(std::string_view prefix, std::string_view what, const core::Json& settings,
               std::string_view trigger_key, std::optional<std::string> account,
               std::shared_ptr<engine::PipelineHost> host)
      : key_(fmt::format("{}/{}/{}", prefix, trigger_key, account.value_or(""))),
        account_(std::move(account)),
        settings_(settings),
        host_(std::move(host)),
        what_(what) {}
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override {
    return trigger_items(check(static_cast<std::int64_t>(at_ms)));
  }
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override { return std::nullopt; }
  [[nodiscard]] const std::string& cursor_key() const { return key_; }
  [[nodiscard]] std::expected<std::vector<core::Json>, std::string> check(std::int64_t at_ms) {
    if (!account_) return std::unexpected(std::string(kNoMicrosoftAccount));
    auto walked = walk(at_ms);
    if (!walked) forget();
    return check_outcome(what_, std::move(walked));
  }

 protected:
  virtual std::expected<std::vector<core::Json>, engine::ApiError> walk(std::int64_t at_ms) = 0;
  virtual void forget() = 0;

  std::string key_;
  std::optional<std::string> account_;
  core::Json settings_;
  std::shared_ptr<engine::PipelineHost> host_;

 private:
  std::string what_;
};

}  // namespace talvick::pipelines::nodes::microsoft
