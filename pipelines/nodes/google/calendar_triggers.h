// The Google Calendar triggers: new, changed or cancelled events (the Calendar API's incremental
// sync from a stored token) and events starting soon (upcoming events within the lead, each
// handed on once per start time).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::google {

inline constexpr std::size_t kMostCalendarChanges = 25;
inline constexpr int kMostCalendarPages = 20;

// The events' fields the calendar triggers ask for: exactly what the event record reads.
inline constexpr std::string_view kEventListFields =
    "nextPageToken,nextSyncToken,items(id,status,summary,description,location,start,end,htmlLink,"
    "hangoutLink,created,updated,creator(email,self),organizer(email,displayName,self),"
    "attendees(email,displayName,self,responseStatus))";

// Single events ordered by start from `from_ms` (to `to_ms` when given), one page of at most
// `max_count`.
[[nodiscard]] std::expected<std::vector<core::Json>, engine::ApiError> list_upcoming_events(
    engine::PipelineHost& host, const std::string& account, const std::string& calendar_id,
    std::int64_t from_ms, std::optional<std::int64_t> to_ms, int max_count);

// The "titleContains" filter: trimmed and lower-cased, contained in the lower-cased summary.
[[nodiscard]] bool event_title_matches(const core::Json& settings, const core::Json& event);

// The lead of the starting-soon trigger in minutes: 1 to 1440, 10 when unreadable.
[[nodiscard]] std::int64_t starting_soon_lead_minutes(const core::Json& settings);

struct CalendarChanges {
  std::vector<core::Json> events;
  std::optional<std::string> next_sync_token;
};
// Every page of changes since `sync_token` (or, without one, from `now_ms`), at most 20 pages.
[[nodiscard]] std::expected<CalendarChanges, engine::ApiError> list_calendar_changes(
    engine::PipelineHost& host, const std::string& account, const std::string& calendar_id,
    const std::optional<std::string>& sync_token, std::int64_t now_ms);

// The new-or-changed trigger between its checks; the position {"at", "token"} is stored under
// "calendar-sync/{workflow}/{node}/{account}".
class CalendarSyncPoll final : public engine::TriggerState {
 public:
  CalendarSyncPoll(const core::Json& settings, std::string_view trigger_key,
                   std::optional<std::string> account, std::shared_ptr<engine::PipelineHost> host);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override { return std::nullopt; }
  [[nodiscard]] const std::string& state_key() const { return state_key_; }

  // The records to start runs with, in Google's order, or the failure's text.
  [[nodiscard]] std::expected<std::vector<core::Json>, std::string> check(std::int64_t now_ms);

 private:
  std::expected<std::vector<core::Json>, std::string> restart(const std::string& calendar_id,
                                                              std::int64_t now_ms);
  void save_position(const std::string& token, std::int64_t now_ms);

  std::string state_key_;
  std::optional<std::string> account_;
  core::Json settings_;
  std::shared_ptr<engine::PipelineHost> host_;
};

// The starting-soon trigger between its checks; the events already handed on, as
// [["{id}@{start ms}", start ms], ...], are stored under "calendar-soon/{workflow}/{node}/{account}".
class StartingSoonPoll final : public engine::TriggerState {
 public:
  StartingSoonPoll(const core::Json& settings, std::string_view trigger_key,
                   std::optional<std::string> account, std::shared_ptr<engine::PipelineHost> host);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override { return std::nullopt; }
  [[nodiscard]] const std::string& state_key() const { return state_key_; }

  [[nodiscard]] std::expected<std::vector<core::Json>, std::string> check(std::int64_t now_ms);

 private:
  std::string state_key_;
  std::optional<std::string> account_;
  core::Json settings_;
  std::shared_ptr<engine::PipelineHost> host_;
};

[[nodiscard]] std::unique_ptr<engine::TriggerState> new_calendar_sync_poll(const engine::TriggerStart& start);
[[nodiscard]] std::unique_ptr<engine::TriggerState> new_starting_soon_poll(const engine::TriggerStart& start);

[[nodiscard]] registry::StepOutcome calendar_event_changed_run(const registry::StepContext& context,
                                                               const core::Json& settings,
                                                               const core::Json& input);
[[nodiscard]] registry::StepOutcome starting_soon_run(const registry::StepContext& context,
                                                      const core::Json& settings, const core::Json& input);

[[nodiscard]] registry::NodeType calendar_event_changed_definition();
[[nodiscard]] registry::NodeType starting_soon_definition();

}  // namespace talvick::pipelines::nodes::google
