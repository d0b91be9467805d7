// Notion through the step's account: a database's data source, its status property with the
// options in group order, the account's own user, the status mover of "Set status (Notion)"
// and the poll of "New database item (Notion)". Every request goes through the accounts service
// (which adds the token and the API version) and runs on the calling step's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/step.h"
#include "pipelines/trackers/status.h"

namespace talvick::pipelines::nodes::notion {

using core::Json;
using engine::ApiError;
using engine::PipelineHost;
using trackers::ApiOr;
using trackers::TrackerStatus;

struct PropertyRef {
  std::string id;
  std::string name;
  std::string type;
  friend bool operator==(const PropertyRef&, const PropertyRef&) = default;
};
struct NotionStatusProperty {
  std::string data_source_id;
  PropertyRef property;
  std::vector<TrackerStatus> options;
};

// One path piece of a value Notion sent (a data source id): percent-encoded, and never "." or "..".
[[nodiscard]] std::string path_piece(std::string_view text);

[[nodiscard]] PropertyRef property_ref(std::string_view key, const Json& value);
// Status options in their order: group level × 1000 + place in the group (To-do 0, In progress
// 1, Complete 2, any other group its own place); Select options and options in no group have
// none. Options without a text id are left out.
[[nodiscard]] std::vector<TrackerStatus> status_choices(const Json& options, std::string_view type,
                                                        const Json& groups);
// The page's value of the property: by id (first in name order), else by name, else null.
[[nodiscard]] Json page_property_value(const PropertyRef& ref, const Json& page);
// The first property of the data source's "properties", in name order, whose id or name is
// `wanted`.
[[nodiscard]] std::optional<PropertyRef> find_property(const Json& properties, std::string_view wanted);

[[nodiscard]] ApiOr<Json> notion_get(PipelineHost& host, const std::string& account, std::string path);
// The database's first data source, or the pasted id itself when it names a data source.
[[nodiscard]] ApiOr<std::string> notion_data_source_id(PipelineHost& host, const std::string& account,
                                                       std::string_view text);
[[nodiscard]] ApiOr<NotionStatusProperty> notion_status_property(PipelineHost& host,
                                                                 const std::string& account,
                                                                 const Json& settings);
// The person behind the token: the user itself, or a bot's owner.
[[nodiscard]] ApiOr<std::string> notion_own_user_id(PipelineHost& host, const std::string& account);

class NotionStatusMover final : public trackers::StatusMover {
 public:
  [[nodiscard]] std::string_view service_key() const override { return "notion"; }
  [[nodiscard]] std::string_view item_noun() const override { return "page"; }
  [[nodiscard]] ApiOr<std::vector<TrackerStatus>> list_statuses(PipelineHost& host, const std::string& account,
                                                                const Json& settings) const override;
  [[nodiscard]] ApiOr<TrackerStatus> fetch_state(PipelineHost& host, const std::string& account,
                                                 const std::string& item, const Json& settings) const override;
  [[nodiscard]] ApiOr<std::monostate> move_item(PipelineHost& host, const std::string& account,
                                                const std::string& item, const Json& settings,
                                                const TrackerStatus& target) const override;
  [[nodiscard]] std::expected<std::string, registry::StepError> item_ref_from_input(
      const Json& settings, const Json& input) const override;
  [[nodiscard]] ApiOr<trackers::Verdict> scope_check(PipelineHost& host, const std::string& account,
                                                     const std::string& item, const Json& settings,
                                                     const TrackerStatus& current,
                                                     const TrackerStatus& target) const override;
  [[nodiscard]] ApiOr<trackers::ItemStatus> fetch_item(PipelineHost& host, const std::string& account,
                                                       const std::string& item,
                                                       const Json& settings) const override;
  [[nodiscard]] std::optional<std::string> item_url(const std::string& item, const Json& settings,
                                                    const Json& input) const override;
  [[nodiscard]] std::optional<Json> extra_setting() const override;
};

// What a check asks of Notion at most: three pages of 100, and 25 runs.
inline constexpr int kMostQueriesPerCheck = 3;
inline constexpr std::size_t kMostItemsPerCheck = 25;
// How far back each check looks past the previous one, for pages Notion indexes late.
inline constexpr std::int64_t kOverlapMs = 120'000;

// The poll of "New database item (Notion)": pages created (or edited) since the previous check,
// less the ones already passed on; the first check only marks the place.
class NotionItemPoll final : public engine::TriggerState {
 public:
  NotionItemPoll(Json settings, const std::string& trigger_key, std::optional<std::string> account,
                 std::shared_ptr<PipelineHost> host);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override;

 private:
  engine::TriggerItems fail(const ApiError& error, std::int64_t now);
  Json settings_;
  std::string memory_key_;
  std::optional<std::string> account_;
  std::shared_ptr<PipelineHost> host_;
  std::optional<std::string> data_source_;
  std::optional<std::optional<std::string>> own_user_;
  bool waiting_ = false;
  std::int64_t wait_until_ = 0;
  std::string wait_text_;
};

// The trigger's run: the item it was given, else (a test) the newest item of the database.
[[nodiscard]] registry::StepOutcome notion_new_item_run(const registry::StepContext& context,
                                                        const Json& settings, const Json& input);
// "Database isn't a Notion address or id" when the setting holds no id.
[[nodiscard]] std::vector<std::string> notion_database_problems(const Json& settings);

}  // namespace talvick::pipelines::nodes::notion
