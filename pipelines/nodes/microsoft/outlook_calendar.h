// The Outlook calendar steps on the account's main calendar over Microsoft Graph: the events of a
// window (calendarView), the event record every calendar step hands on, the new-event body, the
// new-or-changed trigger (a delta reading of a moving window), the starting-soon trigger, and
// the create-event and find-free-time steps on the shared calendar part.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/calendar/calendar.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::microsoft {

// The event properties every read asks for: exactly what the record and the steps read.
inline constexpr std::string_view kEventSelect =
    "id,subject,bodyPreview,location,start,end,isAllDay,isCancelled,webLink,onlineMeeting,"
    "organizer,isOrganizer,attendees,responseStatus,showAs,createdDateTime,lastModifiedDateTime";
// Times in UTC, so that every start and end reads as a moment.
inline constexpr std::string_view kUtcPrefer = "outlook.timezone=\"UTC\"";
inline constexpr std::string_view kCalendarDeltaPrefer =
    "odata.maxpagesize=50, outlook.timezone=\"UTC\"";
inline constexpr std::string_view kNoCalendarTriggerAccount =
    "Connect this trigger to a Microsoft account's Calendar.";
inline constexpr std::string_view kNoUpcomingEvent = "No upcoming event matches these settings.";
inline constexpr std::size_t kMostCalendarRequests = 5;
inline constexpr std::size_t kMostCalendarDeltaPages = 20;
inline constexpr std::size_t kMostEventChanges = 25;
inline constexpr std::size_t kMostSeenChanges = 200;

// The events of [from_ms, to_ms) in start order, at most `limit`, in at most five requests; the
// pages' links are followed only under the Graph base.
[[nodiscard]] std::expected<std::vector<core::Json>, engine::ApiError> fetch_calendar_events(
    engine::PipelineHost& host, const std::string& account, std::int64_t from_ms,
    std::int64_t to_ms, std::size_t limit);

// The calendar event record of a Graph event; never fails (missing members read empty or null).
[[nodiscard]] core::Json outlook_event_record(const core::Json& event, std::string_view change);
// {"dateTime": "YYYY-MM-DDTHH:MM:SS", "timeZone": "UTC"} of one end; a time without zone is on
// this computer's clock with that day's offset.
[[nodiscard]] core::Json graph_event_time(const calendar::EventTime& time);
// The new event's body, or "The event ends before it starts." when the end is not after the start.
[[nodiscard]] std::expected<core::Json, std::string> outlook_event_body(
    const calendar::PlannedEvent& event);
[[nodiscard]] bool outlook_title_matches(const core::Json& settings, const core::Json& event);

// The first reading of a window of `days` days from `start_ms`.
[[nodiscard]] std::string calendar_delta_link(std::int64_t start_ms, std::int64_t days);
// The trigger's "days": 1 to 90, 30 for anything but a whole number that is not negative.
[[nodiscard]] std::int64_t calendar_window_days(const core::Json& settings);

// The busy times of the events: cancelled ones, ones shown as free or working elsewhere, and ones
// whose times don't read as UTC are left out.
[[nodiscard]] std::vector<calendar::Span> busy_intervals(const std::vector<core::Json>& events);

// What both calendar triggers keep between their checks: the memory's key, the account, the
// settings and the host; a check gives the items to start runs with, or its failure's text.
class OutlookCalendarChecker : public engine::TriggerState {
 public:
  OutlookCalendarChecker(std::string_view prefix, const core::Json& settings, std::string_view trigger_key,
                         std::optional<std::string> account, std::shared_ptr<engine::PipelineHost> host);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) final;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() final { return std::nullopt; }
  [[nodiscard]] const std::string& cursor_key() const { return key_; }
  [[nodiscard]] virtual std::expected<std::vector<core::Json>, std::string> check(std::int64_t now_ms) = 0;

 protected:
  std::string key_;
  std::optional<std::string> account_;
  core::Json settings_;
  std::shared_ptr<engine::PipelineHost> host_;
};

// The new-or-changed trigger; its watch record {"link", "at", "window", "stock", "seen"} is
// stored under "outlook-calendar/{workflow}/{node}/{account}".
class OutlookEventChangedChecker final : public OutlookCalendarChecker {
 public:
  OutlookEventChangedChecker(const core::Json& settings, std::string_view trigger_key,
                             std::optional<std::string> account, std::shared_ptr<engine::PipelineHost> host)
      : OutlookCalendarChecker("outlook-calendar", settings, trigger_key, std::move(account), std::move(host)) {}
  [[nodiscard]] std::expected<std::vector<core::Json>, std::string> check(std::int64_t now_ms) override;
};

// The starting-soon trigger; the events handed on are stored under
// "outlook-soon/{workflow}/{node}/{account}".
class OutlookStartingSoonChecker final : public OutlookCalendarChecker {
 public:
  OutlookStartingSoonChecker(const core::Json& settings, std::string_view trigger_key,
                             std::optional<std::string> account, std::shared_ptr<engine::PipelineHost> host)
      : OutlookCalendarChecker("outlook-soon", settings, trigger_key, std::move(account), std::move(host)) {}
  [[nodiscard]] std::expected<std::vector<core::Json>, std::string> check(std::int64_t now_ms) override;
};

[[nodiscard]] std::unique_ptr<engine::TriggerState> new_outlook_event_changed_check(
    const engine::TriggerStart& start);
[[nodiscard]] std::unique_ptr<engine::TriggerState> new_outlook_starting_soon_check(
    const engine::TriggerStart& start);

[[nodiscard]] registry::StepOutcome outlook_event_changed_run(const registry::StepContext& context,
                                                              const core::Json& settings,
                                                              const core::Json& input);
[[nodiscard]] registry::StepOutcome outlook_starting_soon_run(const registry::StepContext& context,
                                                              const core::Json& settings,
                                                              const core::Json& input);
[[nodiscard]] registry::StepOutcome outlook_create_event_run(const registry::StepContext& context,
                                                             const core::Json& settings,
                                                             const core::Json& input);
[[nodiscard]] registry::StepOutcome outlook_find_free_time_run(
    const registry::StepContext& context, const core::Json& settings, const core::Json& input);

// The calendar entries of the Microsoft group: the new-or-changed trigger, the starting-soon
// trigger, create event and find free time.
[[nodiscard]] std::vector<registry::NodeType> outlook_calendar_catalog();

}  // namespace talvick::pipelines::nodes::microsoft
