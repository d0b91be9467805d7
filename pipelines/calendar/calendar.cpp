/*
 * Holds the calendar logic that needs no network: turning setting texts into a PlannedEvent,
 * finding free times between busy spans, and describing the settings and outputs of the calendar
 * nodes. Event times stay calendar fields with their kind, while the search for free times works
 * in UTC milliseconds and goes back to the local clock for day limits and labels. Bad input comes
 * back as a message, an empty optional or a default. The functions share no changing state, but
 * several pairs must agree on key names, such as free_time_output and free_time_output_fields.
 */
#include "pipelines/calendar/calendar.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::calendar {

namespace {

constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kDayMinutes = 1440;
constexpr std::int64_t kQuarterMs = 900'000;
// Upper limit on the days find_free_slots walks, skipped weekends included. The longest look-ahead
// the settings allow is 30 days, well below it.
constexpr int kMaxDays = 62;

// Gives an empty string when the settings aren't an object, the key is missing or the value isn't
// a string. Callers therefore can't tell a missing setting from an empty one, and a JSON number
// counts as empty.
std::string setting_text(const Json& texts, std::string_view name) {
  if (!texts.is_object()) return {};
  auto it = texts.find(std::string(name));
  if (it == texts.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Makes its own string within the same expression, because the text that gets trimmed is a
// temporary that is gone once the statement ends.
std::string trimmed(const Json& texts, std::string_view name) {
  return std::string(store::trim_unicode_space(setting_text(texts, name)));
}

std::string not_a_date(std::string_view text) {
  return fmt::format(
      "{} isn't a date and time Talvick understands. Use 2026-10-20 14:30, 2026-10-20 for a "
      "whole day, or a full time such as 2026-10-20T14:30:00+02:00.",
      core::curly_quoted(text));
}

// Empty text is an error here, so a caller with an optional time has to test for empty first, as
// read_event_settings does for the end.
std::expected<EventTime, std::string> read_time(std::string_view text) {
  auto parts = core::parse_datetime_parts(text);
  if (text.empty() || !parts) return std::unexpected(not_a_date(text));
  return *parts;
}

// C++ division drops the fraction towards zero, which is wrong for times before midnight: -20 /
// 1440 gives 0, while the day before needs -1. The quotient is lowered by one when there is a
// remainder and the signs differ. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The fields moved by whole minutes, by calendar arithmetic (no zone involved).
core::LocalDateTime add_minutes(const core::LocalDateTime& at, std::int64_t minutes) {
  // Counts minutes from midnight and turns the overflow into days. 23:45 plus 30 gives 1455, so
  // carry is 1 and rest 15: 00:15 the next day. 00:10 minus 30 gives -20, so carry is -1 and rest
  // 1420: 23:40 the day before.
  const std::int64_t in_day = static_cast<std::int64_t>(at.hour) * 60 + at.minute + minutes;
  const std::int64_t carry = floor_div(in_day, kDayMinutes);
  const std::int64_t rest = in_day - carry * kDayMinutes;
  // Going through a day number lets month and year ends come out right. The hour and minute are
  // then set from rest, and the seconds are copied because whole minutes can't change them.
  core::LocalDateTime out = core::civil_from_days(core::days_from_civil(at.year, at.month, at.day) + carry);
  out.hour = static_cast<std::uint32_t>(rest / 60);
  out.minute = static_cast<std::uint32_t>(rest % 60);
  out.second = at.second;
  return out;
}

// Also refuses U+FFFD, the Unicode replacement character that decoders commonly give for broken
// bytes, so damaged text doesn't pass as part of an address.
bool is_space_or_control(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c)) || u_iscntrl(static_cast<UChar32>(c)) ||
         c == 0xFFFD;
}

bool is_guest_address(std::string_view guest) {
  for (std::size_t i = 0; i < guest.size();) {
    auto [c, len] = core::decode_utf8(guest, i);
    if (is_space_or_control(c)) return false;
    i += len;
  }
  const std::size_t at = guest.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  if (guest.find('@', at + 1) != std::string_view::npos) return false;
  return guest.substr(at + 1).find('.') != std::string_view::npos;
}

std::expected<std::vector<std::string>, std::string> read_guests(std::string_view text) {
  std::vector<std::string> guests;
  std::size_t begin = 0;
  // The test is <= so that a last piece ending at the end of the text is still looked at. That
  // piece sets begin to size + 1, which ends the loop.
  while (begin <= text.size()) {
    std::size_t end = text.find_first_of(",;\n", begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view guest = store::trim_unicode_space(text.substr(begin, end - begin));
    if (!guest.empty()) {
      if (!is_guest_address(guest)) {
        return std::unexpected(
            fmt::format("{} isn't an email address.", core::curly_quoted(guest)));
      }
      guests.emplace_back(guest);
    }
    begin = end + 1;
  }
  // Tested after the whole text is read, so a bad address is reported ahead of too many guests.
  // Duplicates count towards the limit.
  if (guests.size() > kMaxGuests) {
    return std::unexpected(fmt::format("At most {} guests at once.", kMaxGuests));
  }
  return guests;
}

// Rounds up to the next quarter hour counted from the epoch (also before it).
std::int64_t round_up_quarter(std::int64_t ms) {
  // The remainder of a negative number is negative in C++, so it is shifted into 0 to 899,999
  // first. 1,000,000 leaves 100,000 and goes up to 1,800,000; -1 becomes 899,999 and goes up to 0.
  // A value already on a quarter stays as it is.
  std::int64_t r = ms % kQuarterMs;
  if (r < 0) r += kQuarterMs;
  return r == 0 ? ms : ms + (kQuarterMs - r);
}

// The UTC moment of `minutes` after local midnight of `days`, with that day's own offset; 1440
// is the next day's midnight (which may have another offset).
std::int64_t local_day_minute(std::int64_t days, std::uint32_t minutes) {
  // A clock time of 24:00 has no hour field of its own, so it is asked for as the start of the
  // next day. Larger values end up at that same midnight.
  if (minutes >= kDayMinutes) {
    return core::local_to_utc_ms(core::civil_from_days(days + 1));
  }
  // The time is set as local fields and then converted, not added to midnight as milliseconds.
  // That keeps 09:00 at 09:00 on a day when the clocks change.
  core::LocalDateTime at = core::civil_from_days(days);
  at.hour = minutes / 60;
  at.minute = minutes % 60;
  return core::local_to_utc_ms(at);
}

std::string hour_minute(const core::LocalDateTime& at) {
  return fmt::format("{:02}:{:02}", at.hour, at.minute);
}

// Input that isn't an object becomes an empty one, because setting a key with [] on, say, a JSON
// array or string would throw.
Json copy_object(const Json& input) { return input.is_object() ? input : Json::object(); }

}  // namespace

// Reads the settings in a fixed order (title, start, end, guests) and returns the first problem as
// a message for the user. length_minutes matters when the end is empty and is ignored otherwise.
std::expected<PlannedEvent, std::string> read_event_settings(const Json& texts,
                                                             std::int64_t length_minutes) {
  PlannedEvent event;
  event.title = trimmed(texts, "title");
  if (event.title.empty()) return std::unexpected(std::string("The event needs a title."));

  auto start = read_time(trimmed(texts, "start"));
  if (!start) return std::unexpected(start.error());
  event.start = *start;
  // A fraction of a second was already dropped by the reader; a whole day has no time.
  if (event.start.kind == core::DateTimeKind::Date) {
    event.start.fields.hour = event.start.fields.minute = event.start.fields.second = 0;
  }

  const std::string end_text = trimmed(texts, "end");
  if (end_text.empty()) {
    // Copying the start first gives the end the same kind and everything else that belongs to it;
    // the branches below then replace just the date and time fields.
    event.end = event.start;
    if (event.start.kind == core::DateTimeKind::Date) {
      // Whole days are rounded down, with at least one: 30 minutes gives 1 day and 4000 minutes
      // gives 2. The end is the day after the last one, so a one-day event on 2026-10-27 ends on
      // 2026-10-28.
      const std::int64_t days = std::max(length_minutes, kDayMinutes) / kDayMinutes;
      event.end.fields = core::civil_from_days(
          core::days_from_civil(event.start.fields.year, event.start.fields.month,
                                event.start.fields.day) +
          days);
    } else {
      event.end.fields = add_minutes(event.start.fields, length_minutes);
    }
  } else {
    auto end = read_time(end_text);
    if (!end) return std::unexpected(end.error());
    event.end = *end;
    // Compares whether each side is a whole day, not the exact kinds, so two timed values of
    // different kinds still go together.
    if ((event.end.kind == core::DateTimeKind::Date) !=
        (event.start.kind == core::DateTimeKind::Date)) {
      return std::unexpected(
          std::string("Start and end must both be whole days, or both have a time."));
    }
    if (event.end.kind == core::DateTimeKind::Date) {
      event.end.fields.hour = event.end.fields.minute = event.end.fields.second = 0;
    }
  }

  event.location = trimmed(texts, "location");
  // Kept untrimmed, unlike the title and location, so leading blanks and line breaks in the notes
  // survive.
  event.description = setting_text(texts, "description");
  auto guests = read_guests(store::trim_unicode_space(setting_text(texts, "guests")));
  if (!guests) return std::unexpected(guests.error());
  event.guests = std::move(*guests);
  return event;
}

// Adds the local dates that templates can use as today.date and tomorrow.date, replacing input
// keys named today or tomorrow. Tomorrow is the next day number, not 24 hours later, so 2026-10-31
// leads to 2026-11-01 and clock changes don't matter.
Json event_template_item(const Json& input, std::int64_t now_ms) {
  Json out = copy_object(input);
  const core::LocalDateTime today = core::local_datetime_from_ms(now_ms).fields;
  const core::LocalDateTime tomorrow =
      core::civil_from_days(core::days_from_civil(today.year, today.month, today.day) + 1);
  out["today"] = Json{{"date", core::format_iso_date(today)}};
  out["tomorrow"] = Json{{"date", core::format_iso_date(tomorrow)}};
  return out;
}

Json event_preview(const PlannedEvent& event, std::string_view calendar_id, bool invite) {
  std::string guests;
  for (const std::string& guest : event.guests) {
    if (!guests.empty()) guests += ", ";
    guests += guest;
  }
  return Json{{"calendar", std::string(calendar_id)},
              {"title", event.title},
              {"start", core::format_when(event.start)},
              {"end", core::format_when(event.end)},
              {"location", event.location},
              {"description", event.description},
              {"guests", guests},
              {"invite", invite}};
}

// Looks for missing text and lists both problems at once. Whether the start can be read as a time
// is settled later, by read_event_settings.
std::vector<std::string> check_event_settings(const Json& settings) {
  std::vector<std::string> problems;
  if (trimmed(settings, "title").empty()) problems.emplace_back("Title is empty");
  if (trimmed(settings, "start").empty()) problems.emplace_back("Starts is empty");
  return problems;
}

// Minutes after midnight, from 0 to 1440: 09:30 gives 570. 24:00 is accepted as the end of the
// day, but 24:01 gives 1441 and is refused, as is text that can't be read.
std::optional<std::uint32_t> workday_minutes(const Json& settings, std::string_view name) {
  auto time = core::parse_time_of_day(trimmed(settings, name));
  if (!time || time->hour > 24 || time->minute > 59) return std::nullopt;
  const std::uint32_t minutes = time->hour * 60 + time->minute;
  if (minutes > kDayMinutes) return std::nullopt;
  return minutes;
}

// Finds the filter anywhere in the title after lowering both. An empty or blank filter matches
// every title.
bool title_filter_matches(const Json& settings, std::string_view title) {
  const std::string filter = core::to_lower(trimmed(settings, "titleContains"));
  if (filter.empty()) return true;
  return core::to_lower(title).find(filter) != std::string::npos;
}

// Reads a whole number with an optional sign and keeps it within 1 to 1440: "+15" gives 15, "-5"
// gives 1 and "5000" gives 1440. Anything unreadable gives 10, including " 15", because the text
// isn't trimmed.
std::int64_t starting_soon_lead_minutes(const Json& settings) {
  const std::string text = setting_text(settings, "minutes");
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // A lone sign leaves no digits and stops here too. Past this line the text has at least one
  // character, which the front() below depends on.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 10;
  // Read with its sign (a "+" dropped), so that the signed 64-bit range is the limit.
  const std::string signed_text = (text.front() == '-' ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  auto [end, error] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // Digits too many for 64 bits fall back to 10 instead of being cut to the upper limit.
  if (error != std::errc() || end != signed_text.data() + signed_text.size()) return 10;
  return std::clamp<std::int64_t>(value, 1, 1440);
}

// Reads the form that fired_events_json writes, such as [["abc",1000]]. One bad entry makes the
// whole result empty, so a caller never gets half a list; a valid empty list gives an empty vector
// instead.
std::optional<std::vector<FiredEvent>> read_fired_events(std::string_view text) {
  // With exceptions turned off, broken text gives a discarded value, which the array test below
  // refuses.
  const Json read = Json::parse(text, nullptr, false);
  if (!read.is_array()) return std::nullopt;
  std::vector<FiredEvent> out;
  for (const Json& e : read) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_string()) return std::nullopt;
    // The JSON library calls unsigned numbers integers as well, and its parser stores values from
    // 0 up as unsigned. So -1000 takes this branch, while 1000 takes the next, where values above
    // the signed limit are refused. Fractions reach neither.
    if (e[1].is_number_integer() && !e[1].is_number_unsigned()) {
      out.push_back({e[0].get<std::string>(), e[1].get<std::int64_t>()});
    } else if (e[1].is_number_unsigned() &&
               e[1].get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
      out.push_back({e[0].get<std::string>(), static_cast<std::int64_t>(e[1].get<std::uint64_t>())});
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Each entry must stay a pair of key and start, in that order, or read_fired_events will refuse
// the list.
Json fired_events_json(std::span<const FiredEvent> fired) {
  Json out = Json::array();
  for (const FiredEvent& f : fired) out.push_back(Json::array({f.key, f.start_ms}));
  return out;
}

std::vector<registry::OutputField> event_output_fields() {
  using registry::Derivation;
  using registry::DerivedText;
  using registry::FieldKind;
  std::vector<registry::OutputField> f = {
      {"id", "The event's ID in the calendar", "4f1c2a9e8b7d", FieldKind::Text, false},
      {"calendar", "The calendar it's in", "primary", FieldKind::Text, false},
      {"change", "What happened: new, changed, cancelled", "new", FieldKind::Text, false},
      {"title", "The event's title", "Team sync", FieldKind::Text, true},
      {"description", "The event's notes", "Agenda: launch plan", FieldKind::LongText, true},
      {"location", "Where it is", "Room 4B", FieldKind::Text, true},
      {"start", "When it starts (ISO; a day for all-day events)", "2026-10-27T14:30:00+03:00",
       FieldKind::Time, false},
      {"end", "When it ends (ISO; the day after for all-day)", "2026-10-27T15:00:00+03:00",
       FieldKind::Time, false},
      {"when", "When it is, easy to read", "Tue 27 Oct, 14:30\u201315:00", FieldKind::Text, true},
      {"date", "The day it starts", "2026-10-27", FieldKind::Date, true},
      {"time", "The time it starts (empty for all-day)", "14:30", FieldKind::Text, true},
      {"allDay", "A whole-day event", "false", FieldKind::YesNo, false},
      {"status", "confirmed, tentative or cancelled", "confirmed", FieldKind::Text, false},
      {"link", "Opens the event in the calendar",
       "https://www.google.com/calendar/event?eid=NGYxYzJhOWU4Yjdk", FieldKind::Link, false},
      {"meetLink", "Its video meeting link", "https://meet.google.com/abc-defg-hij",
       FieldKind::Link, true},
      {"organizer", "The organizer's address", "ann@example.com", FieldKind::Email, false},
      {"createdByMe", "You created it", "true", FieldKind::YesNo, false},
      {"attendees", "Guests: email, name, response", "bo@example.com (accepted)", FieldKind::List,
       true},
      {"created", "When it was created", "2026-10-20T09:12:00Z", FieldKind::Time, false},
      {"updated", "When it was last changed", "2026-10-26T17:40:00Z", FieldKind::Time, false},
  };
  // These numbers are positions in the list above: 8 is when, 9 date, 10 time and 17 attendees. A
  // field added or moved ahead of them shifts the positions, and the wrong field would get the
  // derivation or sample.
  f[8].derived = Derivation{"start", DerivedText::ReadableRange, "end"};
  f[9].derived = Derivation{"start", DerivedText::Day};
  f[10].derived = Derivation{"start", DerivedText::TimeOfDay};
  f[17].sample = R"([{"email":"bo@example.com","name":"Bo","response":"accepted","me":false}])";
  return f;
}

// Adds what create-event nodes have in common to a type whose settings come from the caller,
// "duration" among them. The caller also passes the event fields, which create_event_output_fields
// adapts.
void finish_create_event_type(registry::NodeType& t, std::vector<registry::OutputField> event_fields) {
  using registry::FieldKind;
  // Replaces the whole list, so names the caller had put there are lost.
  t.config_schema["required"] = Json::array({"duration"});
  registry::add_confirm_practice_settings(t.config_schema, t.default_config,
                                          "Ask me before creating it (recommended)",
                                          "Practice mode: log the event, create nothing");
  registry::add_retries_setting(t.config_schema, t.default_config, 0);
  t.output_fields = create_event_output_fields(std::move(event_fields));
  // These names must match the keys event_template_item adds.
  t.own_fields = {{"today.date", "Today's date", "2026-10-27", FieldKind::Date, false},
                  {"tomorrow.date", "Tomorrow's date", "2026-10-28", FieldKind::Date, false}};
  t.link_field = "link";
  t.check_fn = check_event_settings;
}

// The two settings work as a pair: the empty default of "end" sends read_event_settings to the
// length. The maximum of 10080 minutes is 7 times 1440, a full week.
void add_length_and_end_settings(registry::SchemaParts& p) {
  registry::add_setting(
      p, "duration",
      Json{{"type", "integer"},
           {"title", "Length (minutes)"},
           {"description",
            "Used only when Ends is empty: the event ends this many minutes after it starts (5 "
            "minutes to 7 days). A whole-day event is rounded down to whole days, at least one."},
           {"minimum", 5},
           {"maximum", 10080}},
      30);
  registry::add_setting(
      p, "end",
      Json{{"type", "string"},
           {"title", "Ends"},
           {"description",
            "Same formats as Starts; when set, Length is ignored. Both must be whole days, or both "
            "have a time, and it must be after the start."},
           {"maxLength", 100},
           {"x-fields", Json::array({"time"})}},
      "");
}

namespace {

void add_free_time_settings(registry::SchemaParts& p) {
  registry::add_setting(
      p, "duration",
      Json{{"type", "integer"}, {"title", "Length (minutes)"},
           {"description", "How long each free time must be. Times start on the quarter hour."},
           {"minimum", 5}, {"maximum", 1440}},
      30);
  registry::add_setting(p, "days",
                        Json{{"type", "integer"}, {"title", "Look ahead (days)"},
                             {"description", "How many days from now to search, 1 to 30."},
                             {"minimum", 1}, {"maximum", 30}},
                        7);
  registry::add_setting(p, "from",
                        Json{{"type", "string"}, {"title", "Workday starts"}, {"maxLength", 5},
                             {"description",
                              "Like 09:00, on this computer's clock. Free times are only offered "
                              "between the start and end of the workday."}},
                        "09:00");
  registry::add_setting(p, "to",
                        Json{{"type", "string"}, {"title", "Workday ends"}, {"maxLength", 5},
                             {"description", "Like 17:00; a free time must end by then."}},
                        "17:00");
  registry::add_setting(p, "weekdaysOnly", Json{{"type", "boolean"}, {"title", "Weekdays only"}},
                        true);
  registry::add_setting(p, "count",
                        Json{{"type", "integer"}, {"title", "How many times to offer"},
                             {"description",
                              "At most this many free times, earliest first (1 to 10). "
                              "{{first.start}} is the earliest."},
                             {"minimum", 1}, {"maximum", 10}},
                        3);
}

}  // namespace

// Settings already in p come ahead of the shared ones. p is handed over before the schema is
// edited, so nothing can be added to it afterwards.
void finish_free_time_type(registry::NodeType& t, registry::SchemaParts p) {
  add_free_time_settings(p);
  registry::set_settings(t, std::move(p));
  t.config_schema["required"] = Json::array({"duration", "days", "from", "to", "count"});
  registry::add_retries_setting(t.config_schema, t.default_config, 1);
  t.output_fields = free_time_output_fields();
  t.passes_on = true;
  t.check_fn = check_workday_settings;
  t.testable = registry::Testable{registry::Testable::Kind::Live};
}

std::vector<registry::OutputField> free_time_output_fields() {
  using registry::FieldKind;
  std::vector<registry::OutputField> f = {
      {"slots", "The free times found: start, end, label", "Tue 27 Oct, 14:00\u201314:30",
       FieldKind::List, false},
      {"first", "The first free time: start, end, label", "start: 2026-10-27T14:00:00+03:00",
       FieldKind::Object, false},
      {"first.start", "When the first free time starts", "2026-10-27T14:00:00+03:00",
       FieldKind::Time, true},
      {"first.end", "When it ends", "2026-10-27T14:30:00+03:00", FieldKind::Time, true},
      {"first.label", "It, easy to read", "Tue 27 Oct, 14:00\u201314:30", FieldKind::Text, true},
      {"found", "How many were found", "3", FieldKind::Number, false},
      {"text", "Every free time, one a line", "Tue 27 Oct, 14:00\u201314:30\n\u2026",
       FieldKind::LongText, false},
  };
  // Position 0 is slots, so that field has to stay first. The sample has the same three keys as
  // the entries free_time_output makes.
  f[0].sample =
      R"([{"start":"2026-10-27T14:00:00+03:00","end":"2026-10-27T14:30:00+03:00","label":"Tue 27 Oct, 14:00–14:30"}])";
  return f;
}

Json title_filter_property() {
  return Json{{"type", "string"},
              {"title", "Title contains"},
              {"description",
               "Only events whose title has this text, in any case. Empty for every event."},
              {"maxLength", 200}};
}

// Built from the same registry lists as other polling triggers' choices; value and label belong
// together by index.
Json check_every_property() {
  Json values = Json::array();
  Json labels = Json::array();
  for (std::string_view v : registry::poll_interval_values()) values.push_back(v);
  for (std::string_view l : registry::poll_interval_labels()) labels.push_back(l);
  return Json{{"type", "string"}, {"title", "Check every"}, {"enum", values}, {"enumLabels", labels}};
}

// The minutes are texts because starting_soon_lead_minutes reads a string and would take a JSON
// number as unreadable. Its fallback of 10 equals the default here, so change the two together.
void add_starting_soon_settings(registry::SchemaParts& p) {
  registry::add_setting(
      p, "minutes",
      Json{{"type", "string"},
           {"title", "How long before"},
           {"description",
            "It runs this long before each timed event starts, once per event (again if the "
            "event moves). All-day events are left out."},
           {"enum", {"5", "10", "15", "30", "60"}},
           {"enumLabels", {"5 minutes", "10 minutes", "15 minutes", "30 minutes", "1 hour"}}},
      "10");
  registry::add_setting(p, "titleContains", title_filter_property(), "");
  registry::add_setting(p, "skipDeclined",
                        Json{{"type", "boolean"}, {"title", "Skip events I declined"}}, true);
  registry::add_setting(p, "every", check_every_property(), "5");
}

// Both times are tested before they are compared, since either may be empty. Equal times are
// refused, and so is a workday past midnight: 22:00 to 06:00 compares 1320 with 360.
std::vector<std::string> check_workday_settings(const Json& settings) {
  auto from = workday_minutes(settings, "from");
  auto to = workday_minutes(settings, "to");
  if (!from || !to) return {"Workday times must look like 09:00"};
  if (*from >= *to) return {"The workday must end after it starts"};
  return {};
}

// For a newly made event, "created" tells whether it was made, not when. The field is found by
// name and replaced whole, so it keeps its place in the list but none of its old details.
std::vector<registry::OutputField> create_event_output_fields(
    std::vector<registry::OutputField> fields) {
  for (registry::OutputField& field : fields) {
    if (field.name != "created") continue;
    field = registry::OutputField{.name = "created",
                                  .about = "The event was made",
                                  .example = "true",
                                  .kind = registry::FieldKind::YesNo};
  }
  return fields;
}

// Walks the local days from the start of the window and takes the earliest slots that fit. The
// busy spans may be unsorted or overlap, because each candidate is tested against the list from
// its beginning. Slots come out in time order.
std::vector<Span> find_free_slots(std::span<const Span> busy, const FreeTimeAsk& ask) {
  std::vector<Span> slots;
  // A slot of no length would never move the walk on.
  if (ask.length_ms <= 0 || ask.max_count == 0) return slots;
  const core::LocalDateTime first = core::local_datetime_from_ms(ask.window_start).fields;
  std::int64_t days = core::days_from_civil(first.year, first.month, first.day);
  for (int walked = 0; walked < kMaxDays && slots.size() < ask.max_count; ++walked, ++days) {
    // Days go forward, so once a midnight reaches the end of the window no later day can fit.
    if (local_day_minute(days, 0) >= ask.window_end) break;
    const std::uint32_t weekday = core::weekday_from_days(days);
    if (ask.weekdays_only && (weekday == 0 || weekday == 6)) continue;
    // A slot may end exactly at the limit, which is the end of the workday or of the window,
    // whichever comes first. On the first day the window may also start late: from 10:07 the
    // search begins at 10:15.
    const std::int64_t limit = std::min(ask.window_end, local_day_minute(days, ask.workday_to));
    std::int64_t s =
        round_up_quarter(std::max(local_day_minute(days, ask.workday_from), ask.window_start));
    std::int64_t e = s + ask.length_ms;
    while (e <= limit && slots.size() < ask.max_count) {
      // Spans that merely touch the slot don't clash. With 30 minutes from 09:00 and a busy span
      // from 09:10 to 09:50, the next try is at 10:00. A clash ends after s, so every jump moves
      // forward and the loop can't stall.
      auto clash = std::find_if(busy.begin(), busy.end(),
                                [&](const Span& b) { return b.start < e && b.end > s; });
      if (clash != busy.end()) {
        s = round_up_quarter(clash->end);
      } else {
        slots.push_back({s, e});
        s = e;
      }
      e = s + ask.length_ms;
    }
  }
  return slots;
}

// Adds the results to a copy of the input, replacing keys of the same names. Start and end each
// carry their own offset, which may differ when the clocks change in between.
Json free_time_output(const Json& input, std::span<const Span> slots) {
  Json out = copy_object(input);
  Json list = Json::array();
  std::string text;
  for (const Span& slot : slots) {
    const core::ZonedFields start = core::local_datetime_from_ms(slot.start);
    const core::ZonedFields end = core::local_datetime_from_ms(slot.end);
    std::string label = fmt::format("{}\u2013{}", core::format_short_datetime(start.fields),
                                    hour_minute(end.fields));
    if (!text.empty()) text += '\n';
    // The text takes the label before it is moved into the list entry below; the other way round
    // it would add an empty line.
    text += label;
    list.push_back(Json{{"start", core::format_datetime_with_offset(start.fields,
                                                                    start.offset_minutes)},
                        {"end", core::format_datetime_with_offset(end.fields, end.offset_minutes)},
                        {"label", std::move(label)}});
  }
  // first copies the front entry, so it has to be set before the list is moved into slots. With
  // nothing found it is null, found is 0 and text is empty.
  out["first"] = list.empty() ? Json(nullptr) : list.front();
  out["found"] = slots.size();
  out["slots"] = std::move(list);
  out["text"] = std::move(text);
  return out;
}

}  // namespace talvick::pipelines::calendar
