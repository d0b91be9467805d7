/*
 * Describes what a step would do without doing it, and moves example dates to the present.
 * `describe_would_do` takes the settings in the order given by `order_schema_fields` and renders
 * the text ones against an input item. `shift_example_dates` walks a value down to its texts and
 * hands each to `shift_date_text`, which goes through a day count and back; `example_day_shift`
 * gives the distance for a point in time.
 */
#include "pipelines/engine/examples.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "pipelines/engine/host.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::engine {
namespace {

using core::Json;

// A signed decimal number as a whole text (an optional sign, then digits).
template <class T>
std::optional<T> whole_number(std::string_view text) {
  // `from_chars` accepts no plus sign, so one is taken off first: "+05" reads as 5, while "++5"
  // gives none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  T value{};
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Refuses a number too large for the type, and one followed by other characters, such as "5 1".
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// In UTF-8 every byte of a character after its first has the form 10xxxxxx.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::vector<std::pair<std::string, Json>> order_schema_fields(const Json& schema,
                                                              const Json& properties) {
  std::vector<std::pair<std::string, Json>> out;
  if (!properties.is_object()) return out;
  // Names already placed by "order", so that a repeated name counts once and the key-order pass
  // below leaves them out.
  std::set<std::string, std::less<>> taken;
  if (schema.is_object()) {
    auto order = schema.find("order");
    if (order != schema.end() && order->is_array()) {
      for (const auto& name : *order) {
        if (!name.is_string()) continue;
        const auto& key = name.get_ref<const std::string&>();
        auto property = properties.find(key);
        if (property == properties.end() || taken.contains(key)) continue;
        taken.insert(key);
        out.emplace_back(key, *property);
      }
    }
  }
  // Json objects iterate in key order.
  for (const auto& [key, property] : properties.items())
    if (!taken.contains(key)) out.emplace_back(key, property);
  return out;
}

Json describe_would_do(const registry::NodeType& type, const Json& settings,
                       const std::vector<std::string>& not_chosen, const Json& input,
                       AccountChosen account) {
  Json would_do = Json::object();
  const Json& schema = type.config_schema;
  const auto properties = schema.is_object() ? schema.find("properties") : schema.end();
  if (schema.is_object() && properties != schema.end() && properties->is_object()) {
    // The result object sorts its labels itself, so this order matters only when two properties
    // share a label: the later one overwrites the earlier.
    for (const auto& [key, property] : order_schema_fields(schema, *properties)) {
      std::string label = key;
      if (property.is_object()) {
        auto title = property.find("title");
        if (title != property.end() && title->is_string()) label = title->get<std::string>();
      }
      // Compares the label, not the key, and comes before any look at the settings, so an unchosen
      // setting shows even when they are empty.
      if (std::find(not_chosen.begin(), not_chosen.end(), label) != not_chosen.end()) {
        would_do[label] = kNotChosen;
        continue;
      }
      if (!settings.is_object() || settings.empty()) continue;
      auto setting = settings.find(key);
      if (setting == settings.end() || !setting->is_string()) continue;
      if (property.is_object()) {
        auto format = property.find("format");
        if (format != property.end() && format->is_string() && *format == "hidden") continue;
        if (property.contains("enum")) continue;
      }
      std::string rendered =
          store::render_template(setting->get_ref<const std::string&>(), input);
      // Trimming only decides whether there is anything to show; the text goes in with its own
      // spaces.
      if (store::trim_unicode_space(rendered).empty()) continue;
      would_do[label] = std::move(rendered);
    }
  }
  Json out = {{"dryRun", true}, {"wouldDo", std::move(would_do)}};
  if (account == AccountChosen::No) out["account"] = kAccountNotChosen;
  return out;
}

std::optional<std::string> shift_date_text(std::string_view text, std::int64_t days) {
  if (!core::parse_datetime_parts(text)) return std::nullopt;
  if (text.size() < 10) return std::nullopt;
  // The cut after ten bytes must not fall inside a character.
  if (text.size() > 10 && is_continuation_byte(text[10])) return std::nullopt;
  const std::string_view head = text.substr(0, 10);
  const auto first = head.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = head.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto year = whole_number<std::int64_t>(head.substr(0, first));
  const auto month = whole_number<std::uint32_t>(head.substr(first + 1, second - first - 1));
  // In "2026-1-5 10:00" the first ten characters end in "5 1", which is no whole number, so an
  // unpadded date is refused here at the latest.
  const auto day = whole_number<std::uint32_t>(head.substr(second + 1));
  // Unsigned pieces take no minus sign (from_chars refuses it for unsigned types).
  if (!year || !month || !day) return std::nullopt;
  // The day count carries over months and years: 2026-10-27 is day 20753, and 5 days on, day 20758
  // is 2026-11-01.
  const core::LocalDateTime moved = civil_from_days(days_from_civil(*year, *month, *day) + days);
  return fmt::format("{:04}-{:02}-{:02}", moved.year, moved.month, moved.day) +
         std::string(text.substr(10));
}

void shift_example_dates(Json& value, std::int64_t days) {
  if (value.is_string()) {
    if (auto moved = shift_date_text(value.get_ref<const std::string&>(), days))
      value = std::move(*moved);
  } else if (value.is_array() || value.is_object()) {
    for (auto& item : value) shift_example_dates(item, days);
  }
}

std::int64_t example_day_shift(std::int64_t now_ms) {
  // The local date, not the UTC one, so the shift changes at the user's midnight. On 30 October
  // 2026 it is 20756 - 20753 = 3.
  const core::LocalDateTime today = core::local_datetime_from_ms(now_ms).fields;
  return days_from_civil(today.year, today.month, today.day) - kExampleDay;
}

}  // namespace talvick::pipelines::engine
