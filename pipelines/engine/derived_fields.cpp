/*
 * Turns a date or time already in a step's output into the texts of the fields declared as derived
 * from it. `fill_derived_fields` asks `next_derived_field` about each catalog field, which passes
 * over those already present and lets `derived_text` choose the format. All texts are gathered
 * before the first is written, so one derived field never becomes the source of another.
 */
#include "pipelines/engine/derived_fields.h"

#include <fmt/format.h>

#include <variant>
#include <vector>

#include "pipelines/store/template.h"

namespace talvick::pipelines::engine {
namespace {

using registry::DerivedText;

std::optional<core::Moment> member_moment(const core::Json& output, std::string_view name) {
  auto it = output.find(name);
  if (it == output.end()) return std::nullopt;
  return store::parse_time_value(*it);
}

// The result refers into `moment`, which must outlive it.
const core::LocalDateTime& date_of(const core::Moment& moment) {
  if (const auto* day = std::get_if<core::AllDay>(&moment)) return day->date;
  return std::get<core::LocalDateTime>(moment);
}

std::string derived_text(const registry::Derivation& rule, const core::Json& output) {
  const auto moment = member_moment(output, rule.from);
  if (!moment) return {};
  switch (rule.rule) {
    case DerivedText::Day:
      return core::format_iso_date(date_of(*moment));
    case DerivedText::TimeOfDay:
      if (const auto* at = std::get_if<core::LocalDateTime>(&*moment))
        return fmt::format("{:02}:{:02}", at->hour, at->minute);
      // An all-day date has no time of day, so the field is added with an empty text.
      return {};
    case DerivedText::Readable:
      return core::format_moment_span(*moment, std::nullopt);
    case DerivedText::ReadableRange:
      // A missing or unreadable end gives none, and the text is then the same as for `Readable`.
      return core::format_moment_span(*moment, member_moment(output, rule.end));
  }
  return {};
}

}  // namespace

std::optional<std::pair<std::string, std::string>> next_derived_field(
    const registry::OutputField& field, const core::Json& output) {
  if (!field.derived || !output.is_object()) return std::nullopt;
  if (output.contains(field.name)) return std::nullopt;
  return std::pair{std::string(field.name), derived_text(*field.derived, output)};
}

void fill_derived_fields(std::span<const registry::OutputField> fields, core::Json& output) {
  if (!output.is_object()) return;
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& field : fields) {
    if (auto next = next_derived_field(field, output)) texts.push_back(std::move(*next));
  }
  for (auto& [name, text] : texts) {
    // Checked again because two catalog fields may share a name: the first one's text stays.
    if (!output.contains(name)) output[name] = std::move(text);
  }
}

}  // namespace talvick::pipelines::engine
