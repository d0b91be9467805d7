#include "pipelines/nodes/google/calendar_steps.h"

#include <fmt/format.h>

#include "core/endpoints.h"
#include "core/shared_text.h"
#include "core/text.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/google/gmail.h"
#include "pipelines/registry/schema.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::google {

namespace {

using core::Json;
using registry::FieldKind;

constexpr std::int64_t kQuarterMs = 900'000;

registry::StepOutcome plain_failure(std::string message) {
  return registry::StepFailed{registry::StepError{core::ErrorKind::Other, std::move(message), false}};
}

// A non-negative whole number setting, else the fallback.
std::int64_t whole_setting(const Json& settings, const char* name, std::int64_t fallback) {
  if (!settings.is_object() || !settings.contains(name)) return fallback;
  const Json& v = settings[name];
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), 1u << 30));
  if (v.is_number_integer()) return v.get<std::int64_t>() >= 0 ? v.get<std::int64_t>() : fallback;
  return fallback;
}

std::optional<std::uint32_t> workday_minutes(const Json& settings, const char* name) {
  std::string text;
  if (settings.is_object() && settings.contains(name) && settings[name].is_string()) text = settings[name].get<std::string>();
  auto time = core::parse_time_of_day(store::trim_unicode_space(text));
  if (!time || time->hour > 24 || time->minute > 59) return std::nullopt;
  const std::uint32_t minutes = time->hour * 60 + time->minute;
  if (minutes > 1440) return std::nullopt;
  return minutes;
}

}  // namespace

std::string calendar_address(std::string_view path) {
  return core::endpoints()->google_apis + "/calendar/v3" + std::string(path);
}

std::string calendar_setting(const Json& settings) {
  std::string text;
  if (settings.is_object() && settings.contains("calendar") && settings["calendar"].is_string())
    text = std::string(store::trim_unicode_space(settings["calendar"].get_ref<const std::string&>()));
  return text.empty() ? std::string("primary") : text;
}

std::vector<calendar::Span> busy_periods(const Json& busy) {
  std::vector<calendar::Span> out;
  if (!busy.is_array()) return out;
  for (const Json& b : busy) {
    if (!b.is_object() || !b.contains("start") || !b.contains("end") || !b["start"].is_string() ||
        !b["end"].is_string())
      continue;
    auto start = core::parse_timestamp_ms(b["start"].get_ref<const std::string&>());
    auto end = core::parse_timestamp_ms(b["end"].get_ref<const std::string&>());
    if (start && end) out.push_back({*start, *end});
  }
  return out;
}

registry::StepOutcome run_find_free_time(const registry::StepContext& context, const Json& settings,
                                         const Json& input) {
  if (!context.account) return plain_failure(std::string(kNoCalendarAccount));
  const std::string calendar_id = calendar_setting(settings);
  const std::int64_t length = whole_setting(settings, "duration", 30);
  const std::int64_t days = std::clamp<std::int64_t>(whole_setting(settings, "days", 7), 1, 30);
  const std::int64_t count = std::clamp<std::int64_t>(whole_setting(settings, "count", 3), 1, 10);
  auto from = workday_minutes(settings, "from");
  auto to = workday_minutes(settings, "to");
  if (!from || !to) return plain_failure("Workday times must look like 09:00.");

  std::int64_t start = context.now_ms;
  if (std::int64_t r = ((start % kQuarterMs) + kQuarterMs) % kQuarterMs; r != 0) start += kQuarterMs - r;
  const std::int64_t end = start + days * 86'400'000;

  ApiRequest request;
  request.method = "POST";
  request.path = calendar_address("/freeBusy");
  request.body = engine::JsonBody{Json{{"timeMin", core::format_utc_ms(start)},
                                       {"timeMax", core::format_utc_ms(end)},
                                       {"items", Json::array({Json{{"id", calendar_id}}})}}};
  auto answer = engine::call_service_json(engine::pipeline_host(context), *context.account, std::move(request));
  if (!answer) return registry::StepFailed{engine::step_error_from_api(std::move(answer.error()))};

  std::vector<calendar::Span> busy;
  if (answer->is_object() && answer->contains("calendars") && (*answer)["calendars"].is_object() &&
      !(*answer)["calendars"].empty()) {
    const Json& entry = (*answer)["calendars"].begin().value();
    if (entry.is_object() && entry.contains("errors") && entry["errors"].is_array() && !entry["errors"].empty()) {
      const Json& first = entry["errors"][0];
      const std::string reason = first.is_object() && first.contains("reason") && first["reason"].is_string()
                                     ? first["reason"].get<std::string>() : std::string("error");
      return plain_failure(fmt::format("Google Calendar couldn't read {}'s busy times ({}).", calendar_id, reason));
    }
    if (entry.is_object() && entry.contains("busy")) busy = busy_periods(entry["busy"]);
  }
  const bool weekdays_only = !(settings.is_object() && settings.contains("weekdaysOnly") &&
                               settings["weekdaysOnly"].is_boolean()) || settings["weekdaysOnly"].get<bool>();
  const calendar::FreeTimeAsk ask{start, end, length * 60'000, *from, *to, weekdays_only,
                                  static_cast<std::size_t>(count)};
  const auto slots = calendar::find_free_slots(busy, ask);
  return registry::StepOutput{calendar::free_time_output(input, slots), std::nullopt};
}

registry::NodeType find_free_time_definition() {
  registry::NodeType t = registry::new_node_type("calendar.action.find_free_time", "Find free time (Calendar)",
                                                 registry::NodeKind::Action);
  t.description =
      "Finds free times in your calendar in the next few days, in this computer's time zone. Adds "
      "{{slots}}, {{first.start}} for Create event, and {{text}} (the times as a list) for an email or "
      "notification. Only reads your calendar.";
  t.category = "google";
  t.icon = "calendar";
  t.summary = "{duration} minutes";
  t.inputs = {{"in", "Data", registry::DataKind::Any}};
  t.outputs = {{"out", "Free times", registry::DataKind::Json}};
  t.suggest_next = {"calendar.action.create_event", "local.notify.desktop", "gmail.action.reply"};
  t.keywords = {"calendar", "free", "available", "availability", "slot", "meeting", "schedule"};
  t.scopes = {"https://www.googleapis.com/auth/calendar.freebusy"};
  t.testable.kind = registry::Testable::Kind::Live;  // it only reads
  registry::SchemaParts p;
  registry::add_setting(p, "calendar",
                        Json{{"type", "string"}, {"title", "Calendar"}, {"maxLength", 300},
                             {"description", "\u201cprimary\u201d is your main calendar. For another calendar you own, "
                                             "paste its ID from Google Calendar \u2192 Settings \u2192 the calendar "
                                             "\u2192 Integrate calendar."}},
                        "primary");
  registry::add_setting(p, "duration",
                        Json{{"type", "integer"}, {"title", "Length (minutes)"},
                             {"description", "How long each free time must be. Times start on the quarter hour."},
                             {"minimum", 5}, {"maximum", 1440}},
                        30);
  registry::add_setting(p, "days",
                        Json{{"type", "integer"}, {"title", "Look ahead (days)"},
                             {"description", "How many days from now to search, 1 to 30."}, {"minimum", 1}, {"maximum", 30}},
                        7);
  registry::add_setting(p, "from",
                        Json{{"type", "string"}, {"title", "Workday starts"}, {"maxLength", 5},
                             {"description", "Like 09:00, on this computer's clock. Free times are only offered "
                                             "between the start and end of the workday."}},
                        "09:00");
  registry::add_setting(p, "to",
                        Json{{"type", "string"}, {"title", "Workday ends"}, {"maxLength", 5},
                             {"description", "Like 17:00; a free time must end by then."}},
                        "17:00");
  registry::add_setting(p, "weekdaysOnly", Json{{"type", "boolean"}, {"title", "Weekdays only"}}, true);
  registry::add_setting(p, "count",
                        Json{{"type", "integer"}, {"title", "How many times to offer"},
                             {"description", "At most this many free times, earliest first (1 to 10). "
                                             "{{first.start}} is the earliest."},
                             {"minimum", 1}, {"maximum", 10}},
                        3);
  registry::set_settings(t, std::move(p));
  t.config_schema["required"] = Json::array({"duration", "days", "from", "to", "count"});
  registry::add_retries_setting(t.config_schema, t.default_config, 1);
  t.output_fields = {
      {"slots", "The free times found: start, end, label", "Tue 27 Oct, 14:00\u201314:30", FieldKind::List, false},
      {"first", "The first free time: start, end, label", "start: 2026-10-27T14:00:00+03:00", FieldKind::Object, false},
      {"first.start", "When the first free time starts", "2026-10-27T14:00:00+03:00", FieldKind::Time, true},
      {"first.end", "When it ends", "2026-10-27T14:30:00+03:00", FieldKind::Time, true},
      {"first.label", "It, easy to read", "Tue 27 Oct, 14:00\u201314:30", FieldKind::Text, true},
      {"found", "How many were found", "3", FieldKind::Number, false},
      {"text", "Every free time, one a line", "Tue 27 Oct, 14:00\u201314:30\n\u2026", FieldKind::LongText, false},
  };
  t.output_fields[0].sample =
      R"([{"start":"2026-10-27T14:00:00+03:00","end":"2026-10-27T14:30:00+03:00","label":"Tue 27 Oct, 14:00–14:30"}])";
  t.passes_on = true;
  t.check_fn = calendar::check_workday_settings;
  t.run_fn = run_find_free_time;
  return t;
}

}  // namespace talvick::pipelines::nodes::google
