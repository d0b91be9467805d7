/*
 * Translates between Notion's JSON and the plain values that steps work with. Reading turns a page
 * into a flat item whose properties are simple values, and missing or oddly shaped parts become
 * null or empty rather than errors. Writing goes from text to requests: parse_property_lines
 * splits the text into pairs, schema_properties lists what the database has, and
 * build_property_values joins the two, stopping at the first pair that doesn't fit. Text content
 * is cut into pieces by rich_text_chunks, for properties and paragraph blocks alike.
 */
#include "pipelines/nodes/notion/values.h"

#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/local_time.h"
#include "core/text.h"

namespace talvick::pipelines::nodes::notion {

namespace {

// Returns a reference into the object, or to one shared null when the key is missing or this is no
// object. Lookups can therefore be chained without checks, but the object passed in must outlive
// the result.
const Json& member(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(std::string(key));
  return it != object.end() ? *it : null_value;
}
std::string text_of(const Json& object, std::string_view key) {
  const Json& v = member(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string joined_plain_text(const Json& parts) {
  std::string out;
  if (!parts.is_array()) return out;
  for (const auto& p : parts) {
    const Json& t = member(p, "plain_text");
    if (t.is_string()) out += t.get<std::string>();
  }
  return out;
}

Json names_of(const Json& list) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    const Json& n = member(e, "name");
    if (n.is_string()) out.push_back(n);
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

Json multi_select_options(std::string_view value) {
  Json out = Json::array();
  std::size_t at = 0;
  // The last piece sets at to one past the size, which ends the loop. Blank pieces are dropped, so
  // “a, ,b,” gives a and b, and empty text gives an empty list.
  while (at <= value.size()) {
    std::size_t comma = value.find(',', at);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view piece = core::trim(value.substr(at, comma - at));
    if (!piece.empty()) out.push_back(Json{{"name", std::string(piece)}});
    at = comma + 1;
  }
  return out;
}

}  // namespace

Json plain_property_value(const Json& property) {
  const std::string type = text_of(property, "type");
  // Notion puts the value under a key named after the type, so a property of type number has its
  // value under “number”.
  const Json& v = member(property, type);
  if (type == "title" || type == "rich_text") return joined_plain_text(v);
  if (type == "number" || type == "checkbox" || type == "url" || type == "email" ||
      type == "phone_number" || type == "created_time" || type == "last_edited_time")
    return v;
  if (type == "select" || type == "status") return v.is_object() ? member(v, "name") : Json();
  if (type == "multi_select" || type == "people") return names_of(v);
  if (type == "date") return member(v, "start");
  // A formula's result is wrapped once more in the same way: type number with number 7 gives 7.
  if (type == "formula") return v.is_object() ? member(v, text_of(v, "type")) : Json();
  // A relation is reduced to how many pages it lists, not their ids.
  if (type == "relation") return v.is_array() ? v.size() : 0;
  if (type == "unique_id") {
    if (!v.is_object()) return nullptr;
    const Json& number = member(v, "number");
    // The result is text with or without a prefix: prefix TASK and number 12 give “TASK-12”, and
    // number 12 alone gives “12”.
    std::string n = core::to_json_text(number);
    const Json& prefix = member(v, "prefix");
    return prefix.is_string() ? prefix.get<std::string>() + "-" + n : n;
  }
  return nullptr;
}

Json notion_page_item(const Json& page, std::string_view change) {
  Json properties = Json::object();
  std::string title;
  const Json& props = member(page, "properties");
  if (props.is_object()) {
    for (const auto& [name, property] : props.items()) {
      // The title property is found by its type because each database can name it differently. A
      // page without one gets an empty title.
      if (text_of(property, "type") == "title") title = joined_plain_text(member(property, "title"));
      properties[name] = plain_property_value(property);
    }
  }
  Json item = Json::object();
  item["id"] = member(page, "id");
  item["title"] = title;
  item["name"] = title;
  item["url"] = member(page, "url");
  item["link"] = member(page, "url");
  item["properties"] = std::move(properties);
  item["created"] = member(page, "created_time");
  item["edited"] = member(page, "last_edited_time");
  item["change"] = std::string(change);
  // notion_page_from_input recognises a Notion item by this service value and then reads its id,
  // so a later step can act on the page without a setting.
  item["service"] = "notion";
  return item;
}

// Looks through each people property, whatever its name, so a match in one of several is enough.
// The id is compared exactly, including case.
bool page_has_person(const Json& page, std::string_view user_id) {
  const Json& props = member(page, "properties");
  if (!props.is_object()) return false;
  for (const auto& [name, property] : props.items()) {
    if (text_of(property, "type") != "people") continue;
    const Json& people = member(property, "people");
    if (!people.is_array()) continue;
    for (const auto& p : people) {
      const Json& id = member(p, "id");
      if (id.is_string() && id.get<std::string>() == user_id) return true;
    }
  }
  return false;
}

// A newline ends a line rather than starting another, so “a\n\nb\n” gives a, an empty line and b,
// and empty text gives no lines. A carriage return is removed only when a newline follows it.
std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(at, end - at);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return lines;
}

// The first colon splits name from value, so “Due: 10:30” gives Due and 10:30. A line with no
// colon or no name continues the value above it, and is dropped if no pair has started. Repeated
// names stay as separate pairs.
std::vector<PropertyPair> parse_property_lines(std::string_view text) {
  std::vector<PropertyPair> pairs;
  for (const std::string& line : text_lines(text)) {
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string_view name = core::trim(std::string_view(line).substr(0, colon));
      const bool web_address = line.compare(colon + 1, 2, "//") == 0;
      if (!name.empty() && !web_address) {
        pairs.push_back({std::string(name), std::string(core::trim(std::string_view(line).substr(colon + 1)))});
        continue;
      }
    }
    if (!pairs.empty()) {
      pairs.back().value += '\n';
      pairs.back().value += core::trim(line);
    }
  }
  return pairs;
}

std::vector<SchemaProperty> schema_properties(const Json& properties) {
  std::vector<SchemaProperty> out;
  if (!properties.is_object()) return out;
  for (const auto& [name, p] : properties.items()) out.push_back({name, text_of(p, "type")});
  return out;
}

// Checks the whole text by hand before converting, so trailing text such as “5 kg” is refused
// while “5.” and “.5” pass. For “-1.5e3” the sign is taken off, 1.5e3 reads as 1500, and the sign
// is put back at the end.
std::optional<double> read_number(std::string_view text) {
  std::string_view t = core::trim(text);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    // std::from_chars doesn't accept a leading plus, so the sign is removed here. A second sign
    // then fails the digit scan.
    t.remove_prefix(1);
  }
  const std::string word = ascii_lower(t);
  if (word == "inf" || word == "infinity")
    return negative ? -HUGE_VAL : HUGE_VAL;
  if (word == "nan") return std::nan("");
  std::size_t i = 0, digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // std::from_chars leaves value unchanged when the result is out of range, so it has to be set
  // here: 1e999 becomes HUGE_VAL and 1e-999 becomes 0.
  if (ec == std::errc::result_out_of_range) {
    // Past double's range: too large is infinite (written as null), too small is zero.
    const std::size_t e = t.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && t.substr(e + 1).starts_with('-');
    value = tiny ? 0.0 : HUGE_VAL;
  } else if (ec != std::errc() || end != t.data() + t.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Names match without regard to ASCII case and the first match in the schema wins. The result is
// keyed by the schema's spelling, so when two pairs name the same property the later value
// replaces the earlier one.
std::expected<Json, std::string> build_property_values(const std::vector<PropertyPair>& pairs,
                                                       const std::vector<SchemaProperty>& schema) {
  Json out = Json::object();
  for (const PropertyPair& pair : pairs) {
    const SchemaProperty* found = nullptr;
    for (const auto& p : schema)
      if (core::iequals_ascii(p.name, pair.name)) {
        found = &p;
        break;
      }
    if (!found)
      return std::unexpected(fmt::format("This database has no property called “{}”.", pair.name));
    const std::string& type = found->type;
    const std::string trimmed(core::trim(pair.value));
    Json value;
    if (type == "title" || type == "rich_text") {
      // The untrimmed value is used here, so line breaks gathered by parse_property_lines survive.
      value = Json{{type, rich_text_chunks(pair.value)}};
    } else if (type == "number") {
      auto n = read_number(pair.value);
      if (!n) return std::unexpected(fmt::format("{} needs a number, not “{}”.", found->name, pair.value));
      // JSON has no infinity or NaN, so these are sent as null.
      value = Json{{"number", std::isfinite(*n) ? Json(*n) : Json()}};
    } else if (type == "select" || type == "status") {
      value = Json{{type, Json{{"name", trimmed}}}};
    } else if (type == "multi_select") {
      value = Json{{"multi_select", multi_select_options(pair.value)}};
    } else if (type == "date") {
      if (!core::parse_datetime_parts(trimmed))
        return std::unexpected(
            fmt::format("{} needs a date such as 2026-10-20, not “{}”.", found->name, trimmed));
      std::string start = trimmed;
      // Only the first space changes, the one between date and time: 2026-10-20 09:30 goes out as
      // 2026-10-20T09:30.
      if (auto space = start.find(' '); space != std::string::npos) start[space] = 'T';
      value = Json{{"date", Json{{"start", start}}}};
    } else if (type == "email" || type == "url" || type == "phone_number") {
      value = Json{{type, trimmed}};
    } else if (type == "checkbox") {
      const std::string w = ascii_lower(trimmed);
      // Other text, blank included, means unchecked and is never an error.
      const bool on = w == "1" || w == "x" || w == "on" || w == "yes" || w == "true" || w == "done";
      value = Json{{"checkbox", on}};
    } else {
      std::string spoken = type;
      for (char& c : spoken)
        if (c == '_') c = ' ';
      return std::unexpected(
          fmt::format("Talvick can't fill {} (a {} property) yet.", found->name, spoken));
    }
    out[found->name] = std::move(value);
  }
  return out;
}

Json rich_text_chunks(std::string_view text) {
  // Content goes out as JSON text, so broken UTF-8 is mended first.
  const std::string valid = core::valid_utf8(text);
  Json out = Json::array();
  std::size_t at = 0;
  while (at < valid.size()) {
    std::size_t end = at;
    // Counts whole characters but moves end by their length in bytes, so a cut never falls inside
    // a character. One character more than kRichTextChars gives two pieces, the second holding a
    // single character. Empty text gives an empty list.
    for (std::size_t n = 0; n < kRichTextChars && end < valid.size(); ++n)
      end += core::decode_utf8(valid, end).second;
    out.push_back(Json{{"type", "text"}, {"text", Json{{"content", valid.substr(at, end - at)}}}});
    at = end;
  }
  return out;
}

Json paragraph_blocks(std::string_view text) {
  Json out = Json::array();
  for (const std::string& line : text_lines(text)) {
    // Lines past kMostBlocks are left out without an error. An empty line still makes a paragraph
    // with no text, which keeps the gap, and it counts towards the limit.
    if (out.size() == kMostBlocks) break;
    out.push_back(Json{{"object", "block"},
                       {"type", "paragraph"},
                       {"paragraph", Json{{"rich_text", rich_text_chunks(line)}}}});
  }
  return out;
}

Json pairs_preview(const std::vector<PropertyPair>& pairs) {
  Json out = Json::array();
  // Keeps order and repeated names, which an object keyed by name would lose.
  for (const auto& p : pairs) out.push_back(Json::array({p.name, p.value}));
  return out;
}

// The result's type tells the kinds of due apart: a plain date stays a date text with no time, a
// date with a time becomes UTC milliseconds, and std::monostate means no due that could be read.
trackers::ItemDue notion_due(const Json& start) {
  if (!start.is_string()) return std::monostate{};
  const std::string text = start.get<std::string>();
  auto parts = core::parse_datetime_parts(text);
  if (!parts) return std::monostate{};
  switch (parts->kind) {
    case core::DateTimeKind::Date:
      return core::format_iso_date(parts->fields);
    case core::DateTimeKind::ZonedDateTime:
      if (auto ms = core::parse_timestamp_ms(text)) return *ms;
      return std::monostate{};
    case core::DateTimeKind::LocalDateTime:
      // With no offset in the text, the time is taken as local time before it is turned into UTC.
      return core::local_to_utc_ms(parts->fields);
  }
  return std::monostate{};
}

}  // namespace talvick::pipelines::nodes::notion
