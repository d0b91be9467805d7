/*
 * Tests a single step of a workflow and reports the result as a step log, substituting examples
 * where the step has nothing real to work with. The given input and a copy of the node are filled
 * in first (script placeholders, example settings, a placeholder account), then the copy goes
 * through run_single_node once as a dry run. What comes back is mapped to a status, and a failure
 * or bare note may then be replaced by a sample built from the type's output fields, with the
 * reason kept as the log's example. Order matters: the later stages read the lists of missing
 * choices and the no-account flag that the earlier ones set. Example dates are moved by one day
 * shift taken from the clock, so that they stay in step with each other.
 */
#include "pipelines/engine/test_node.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <cmath>
#include <limits>
#include <utility>

#include "core/local_time.h"
#include "core/text.h"
#include "pipelines/engine/examples.h"
#include "pipelines/engine/executor.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/engine/run_data.h"
#include "pipelines/registry/schema.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::engine {
namespace {

using core::Json;
using registry::FieldKind;
using registry::NodeType;
using registry::OutputField;
using store::NodeKind;
using store::StepLog;
using store::StepStatus;

// Scripts get placeholders for the declared inputs they lack, and are left out of the replacement
// of failed actions by samples.
constexpr std::string_view kCustomScript = "custom.script";
// The sample output of this type also names the server and tool from the node's settings.
constexpr std::string_view kMcpTool = "mcp.tool";

// The test's own placeholders for a custom script's declared inputs the input lacks.
constexpr std::string_view kPlaceholderText = "Hello from a Talvick test.";

// Mon = 0 … Sun = 6, as the mail-date form writes them.
constexpr std::array<std::string_view, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu",
                                                       "Fri", "Sat", "Sun"};
// The position is zero-based, so the month number is the index plus one, and the index is the
// number minus one when writing.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A clock before zero is held at 0, because casting a negative value to unsigned would give a huge
// time.
std::uint64_t clock_ms(core::Clock& clock) {
  return static_cast<std::uint64_t>(std::max<core::Millis>(clock.now_ms(), 0));
}

// Empty text is not a number here, which is what makes the readers below refuse "" and a lone
// sign.
bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits after at most one "+", read into T; none when they don't fit.
template <class T>
std::optional<T> unsigned_number(std::string_view text) {
  // std::from_chars doesn't take a leading "+", so it is removed here. Just one goes: "++5" leaves
  // "+5", which the digit check refuses.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With nothing but digits left, the failure still possible is a value too large for T.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// An optional "+" or "-" and decimal digits, within the signed 64-bit range.
std::optional<std::int64_t> signed_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (!all_digits(text)) return std::nullopt;
  // The minus sign goes back on before parsing because the lowest value, -9223372036854775808, has
  // a magnitude that doesn't fit the signed type on its own.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A decimal number as the whole text ("1.5", "-2e3", "+.5", "inf"); none for anything else.
std::optional<double> decimal_number(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // Catches a lone "+" as well as "++1".
  if (text.empty() || text.front() == '+') return std::nullopt;
  // Refuses "+-1", a lone "-", "--1" and "-+1", so that one sign at most gets through.
  if (text.front() == '-' && (plus || text.size() < 2 || text[1] == '-' || text[1] == '+'))
    return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // This comes before the range check so that "1e999x" is refused for its tail and not read as
  // infinity.
  if (ptr != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small zero, as a decimal reader rounds.
    const bool tiny = text.find_first_of("eE") != std::string_view::npos &&
                      text.find("e-") != std::string_view::npos;
    const bool negative = text.front() == '-';
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// Gives at least one piece: "" yields one empty piece and "a,,b" by "," yields "a", "" and "b".
// The pieces are views into the text, which must outlive them. The separator must not be empty, or
// the search would never move forward.
std::vector<std::string_view> split(std::string_view text, std::string_view by) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(by, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + by.size();
  }
}

// A name addresses a list element when one of its dotted segments is a whole number.
bool addresses_list_element(std::string_view name) {
  // "items.0.name" counts because of its middle segment; "v2.name" doesn't, as "v2" is not all
  // digits.
  for (auto segment : split(name, "."))
    if (unsigned_number<std::uint64_t>(segment)) return true;
  return false;
}

// Sets the value at the dotted path, making (or replacing with) objects on the way.
void put_at_path(Json& item, std::string_view path, Json value) {
  const auto segments = split(path, ".");
  Json* at = &item;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    // Indexing a missing key inserts null, which the next line turns into an object. A plain value
    // already there is lost: after "from" was set to text, setting "from.name" replaces that text
    // with an object.
    Json& next = (*at)[std::string(segments[i])];
    if (!next.is_object()) next = Json::object();
    at = &next;
  }
  (*at)[std::string(segments.back())] = std::move(value);
}

// "Tue, 27 Oct 2026 14:30:00 +0300" moved by `days`, the weekday written anew and the time and
// zone kept; none when the text is not in that form.
std::optional<std::string> shift_mail_date(std::string_view text, std::int64_t days) {
  const auto comma = text.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view weekday = text.substr(0, comma);
  if (weekday.size() != 3 ||
      std::find(kWeekdays.begin(), kWeekdays.end(), weekday) == kWeekdays.end())
    return std::nullopt;
  std::string_view rest = text.substr(comma + 2);
  std::array<std::string_view, 3> pieces;
  // Takes day, month and year off the front. What remains in `rest` ("14:30:00 +0300") is never
  // parsed and goes back out unchanged, so the time and zone can't shift.
  for (auto& piece : pieces) {
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    piece = rest.substr(0, space);
    rest = rest.substr(space + 1);
  }
  const auto day = unsigned_number<std::uint32_t>(pieces[0]);
  // The day is not checked against the month's length; the day count below carries it over.
  if (!day || pieces[1].size() != 3) return std::nullopt;
  const auto month = std::find(kMonths.begin(), kMonths.end(), pieces[1]);
  if (month == kMonths.end()) return std::nullopt;
  const auto year = signed_number(pieces[2]);
  if (!year) return std::nullopt;
  const auto month_number = static_cast<std::uint32_t>(month - kMonths.begin() + 1);
  // The day carries over past the month's end, as the calendar count does.
  const std::int64_t number =
      days_from_civil(*year, month_number, 1) + static_cast<std::int64_t>(*day) - 1 + days;
  const core::LocalDateTime moved = civil_from_days(number);
  // Day 0 of the count is 1 January 1970, a Thursday, which has index 3 in a week starting on
  // Monday.
  std::int64_t weekday_index = (number + 3) % 7;
  // The remainder keeps the sign of a negative number: day -5 gives -2, which becomes 5, a
  // Saturday.
  if (weekday_index < 0) weekday_index += 7;
  // The day is written without a leading zero, so "07" comes back as "7" when it lands on the same
  // day number.
  return fmt::format("{}, {} {} {:04} {}", kWeekdays[static_cast<std::size_t>(weekday_index)],
                     moved.day, kMonths[moved.month - 1], moved.year, rest);
}

// "name: Zir, age: 31" as an object; a piece without ": " joins the value before it.
Json pairs_object(std::string_view text) {
  // Values stay raw text until all the pieces are joined, since a later piece may still belong to
  // one. "name: Zir, the second, age: 31" gives "Zir, the second" for name and the number 31 for
  // age. A piece without a key before the first pair is dropped.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto piece : split(text, ", ")) {
    const auto colon = piece.find(": ");
    const std::string_view key =
        colon == std::string_view::npos ? std::string_view() : store::trim_unicode_space(piece.substr(0, colon));
    if (colon != std::string_view::npos && !key.empty()) {
      pairs.emplace_back(std::string(key), std::string(piece.substr(colon + 2)));
    } else if (!pairs.empty()) {
      pairs.back().second += ", ";
      pairs.back().second += piece;
    }
  }
  Json out = Json::object();
  // When a key comes twice, the later value replaces the earlier one.
  for (const auto& [key, raw] : pairs) {
    const std::string_view value = store::trim_unicode_space(raw);
    if (value == "true" || value == "false") {
      out[key] = value == "true";
      continue;
    }
    std::string_view digits = value;
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    // Fifteen digits are sure to fit the signed 64-bit type, so the reading below can't come back
    // empty. Numbers with a leading zero, such as "007", stay text and keep their zeros.
    const bool whole = all_digits(digits) && digits.size() <= 15 &&
                       (digits.size() == 1 || digits.front() != '0');
    if (whole) {
      out[key] = *signed_number(value);
    } else {
      out[key] = std::string(value);
    }
  }
  return out;
}

// A field's JSON sample wins over its example text, and a sample that doesn't parse falls through
// to the example. The example is then read according to the field's kind, so that the value has
// the JSON type that later steps would meet.
Json sample_value(const OutputField& field, std::int64_t shift) {
  if (field.sample) {
    if (auto parsed = core::parse_json(*field.sample)) {
      shift_example_dates(*parsed, shift);
      return std::move(*parsed);
    }
  }
  const std::string_view example = field.example;
  const std::string_view t = store::trim_unicode_space(example);
  switch (field.kind) {
    case FieldKind::Text:
      if (auto moved = shift_mail_date(t, shift)) return *moved;
      return std::string(example);
    case FieldKind::Time:
    case FieldKind::Date:
      if (auto number = signed_number(t)) {
        // Numbers beyond eleven digits are taken as milliseconds, shorter ones as seconds. With a
        // shift of 2, 1700000000 becomes 1700172800 and 1700000000000 becomes 1700172800000.
        const bool millis = *number > 99'999'999'999 || *number < -99'999'999'999;
        return *number + shift * (millis ? 86'400'000 : 86'400);
      }
      if (auto moved = shift_date_text(t, shift)) return *moved;
      return std::string(t);
    case FieldKind::Number:
      // Whole numbers are tried first so that "42" stays an integer in the JSON and doesn't turn
      // into 42.0.
      if (auto whole = signed_number(t)) return *whole;
      if (auto number = decimal_number(t)) {
        // JSON has no form for infinity or not-a-number, so such an example gives null.
        if (!std::isfinite(*number)) return nullptr;
        return *number;
      }
      return 0;
    case FieldKind::YesNo:
      return t == "true";
    case FieldKind::List: {
      // Examples may be written as a JSON array or as plain text. "a, b" gives two entries, while
      // "a,b" without the space stays one, because the separator is a comma and a space.
      if (auto parsed = core::parse_json(t); parsed && parsed->is_array()) return *parsed;
      Json list = Json::array();
      if (t.empty()) return list;
      for (auto piece : split(t, ", ")) {
        const auto trimmed = store::trim_unicode_space(piece);
        if (!trimmed.empty()) list.push_back(std::string(trimmed));
      }
      return list;
    }
    case FieldKind::Object:
      // Text that isn't a JSON object is read as "key: value" pairs instead.
      if (auto parsed = core::parse_json(t); parsed && parsed->is_object()) return *parsed;
      return pairs_object(t);
    case FieldKind::LongText:
    case FieldKind::Link:
    case FieldKind::Email:
      break;
  }
  return std::string(example);
}


// ---------------------------------------------------------------------------------------------
// Custom script inputs

std::string lower_ascii(std::string_view text) {
  // Touches ASCII capitals only, so the bytes of multi-byte UTF-8 characters stay intact.
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

enum class ScriptType { Text, Number, YesNo, List, Object, Any };

// The script's declared inputs ("text: text, amount: number"); none at all when the setting
// doesn't read, so that the script's own check reports it.
std::vector<std::pair<std::string, ScriptType>> declared_script_inputs(const Json& settings) {
  std::vector<std::pair<std::string, ScriptType>> out;
  if (!settings.is_object()) return out;
  auto inputs = settings.find("inputs");
  if (inputs == settings.end() || !inputs->is_string()) return out;
  std::string text = inputs->get<std::string>();
  // Entries may be separated by commas or by line breaks; after this the two are read the same
  // way.
  std::replace(text.begin(), text.end(), '\n', ',');
  for (auto raw : split(text, ",")) {
    const auto piece = core::trim(raw);
    if (piece.empty()) continue;
    const auto colon = piece.find(':');
    // Without a colon the position is npos and the whole piece is the name: "amount" alone
    // declares an input of type Any.
    const auto name = core::trim(piece.substr(0, colon));
    const std::string type =
        colon == std::string_view::npos ? std::string() : lower_ascii(core::trim(piece.substr(colon + 1)));
    // The casts to unsigned char are required, since passing a negative char to std::isalpha or
    // std::isalnum is undefined.
    const bool name_ok =
        !name.empty() && name.size() <= 60 &&
        (std::isalpha(static_cast<unsigned char>(name.front())) || name.front() == '_') &&
        std::all_of(name.begin(), name.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
        });
    // One bad entry empties the whole result, as do an unknown type and a repeated name below.
    // "text: text, amount: money" therefore gives no inputs, not just the first one.
    if (!name_ok) return {};
    ScriptType kind;
    if (type == "text" || type == "string") {
      kind = ScriptType::Text;
    } else if (type == "number") {
      kind = ScriptType::Number;
    } else if (type == "bool" || type == "boolean" || type == "yes/no") {
      kind = ScriptType::YesNo;
    } else if (type == "list" || type == "array") {
      kind = ScriptType::List;
    } else if (type == "object") {
      kind = ScriptType::Object;
    } else if (type.empty() || type == "any") {
      kind = ScriptType::Any;
    } else {
      return {};
    }
    const bool twice = std::any_of(out.begin(), out.end(),
                                   [&](const auto& entry) { return entry.first == name; });
    if (twice) return {};
    out.emplace_back(std::string(name), kind);
  }
  return out;
}

// The value has the declared type, so that a script doing sums gets a number and one looping gets
// a list. Text and Any share the plain text at the end.
Json script_placeholder(ScriptType type) {
  switch (type) {
    case ScriptType::Number:
      return 42;
    case ScriptType::YesNo:
      return true;
    case ScriptType::List:
      return Json::array({"first", "second"});
    case ScriptType::Object:
      return Json{{"example", true}};
    case ScriptType::Text:
    case ScriptType::Any:
      break;
  }
  return kPlaceholderText;
}

// ---------------------------------------------------------------------------------------------
// Settings of the test

std::string property_title(const std::string& key, const Json& property) {
  if (property.is_object()) {
    auto title = property.find("title");
    if (title != property.end() && title->is_string()) return title->get<std::string>();
  }
  return key;
}

// A run-time choice counts as not chosen while its setting holds nothing.
bool blank_choice(const Json& settings, const std::string& key) {
  // Settings that aren't an object, or an empty object, hold no choice at all. The lookup below
  // needs an object.
  if (!settings.is_object() || settings.empty()) return true;
  auto it = settings.find(key);
  if (it == settings.end() || it->is_null()) return true;
  if (it->is_string()) return store::trim_unicode_space(it->get_ref<const std::string&>()).empty();
  if (it->is_array()) return it->empty();
  // A number, a yes/no value or an object counts as chosen, even 0 or false.
  return false;
}

// The setting is rendered against the input before it is judged, so a template that comes out as
// blank counts as unfilled. So does a value that isn't text.
bool filled_text(const Json& settings, const std::string& key, const Json& input) {
  if (!settings.is_object()) return false;
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_string()) return false;
  return !store::trim_unicode_space(store::render_template(it->get_ref<const std::string&>(), input))
              .empty();
}

// Present but empty text comes back as "" and not as none; callers that want a fallback for empty
// text must check for it themselves.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// What the settings form's examples fill in, for AI and action steps: settings whose examples
// stand in (their titles in `used`) and the run-time choices still blank (titles in
// `not_chosen`). The copy of the node that runs is changed, never the pipeline.
void fill_example_settings(const NodeType& type, store::Node& node, const Json& input,
                           std::int64_t shift, std::vector<std::string>& used,
                           std::vector<std::string>& not_chosen) {
  const Json& schema = type.config_schema;
  if (!schema.is_object()) return;
  auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object()) return;
  const auto ordered = order_schema_fields(schema, *properties);
  // Run-time choices are judged on the settings as the user left them. The node's own copy changes
  // in the loop, and an example written there would make a missing choice look chosen.
  const Json original = node.config;
  for (const auto& [key, property] : ordered) {
    const std::string title = property_title(key, property);
    // This comes before the example is considered, so a blank choice that has an example is listed
    // in both `not_chosen` and `used`.
    if (registry::has_remote_choices(property) && blank_choice(original, key))
      not_chosen.push_back(title);
    const auto example = text_member(property, "x-example");
    if (!example) continue;
    // A group of settings of which one is enough: once one holds text, none takes an example.
    bool filled = filled_text(node.config, key, input);
    if (!filled) {
      // The group is checked against the copy being filled, examples included. If three empty
      // settings share a group, the first in schema order takes its example and the other two then
      // find the group filled.
      if (auto group = text_member(property, "x-exampleGroup")) {
        for (const auto& [other, other_property] : ordered)
          if (text_member(other_property, "x-exampleGroup") == group &&
              filled_text(node.config, other, input))
            filled = true;
      }
    }
    if (filled) continue;
    if (!node.config.is_object()) node.config = Json::object();
    // An example that reads as a date is moved by the shift; other text is used as it stands.
    node.config[key] = shift_date_text(*example, shift).value_or(*example);
    used.push_back(title);
  }
}

// The restricted data of everything before the step, as the marks the input holds.
std::uint8_t upstream_marks(const registry::Registry& registry, const store::Workflow& workflow,
                            std::string_view node_id) {
  // Each kind of mark is one bit at the position of its enum value, so the values must stay below
  // 8 to fit. Nodes that are gone or whose type isn't registered add nothing.
  std::uint8_t marks = 0;
  for (const auto& id : store::upstream_nodes(workflow.edges, node_id)) {
    const store::Node* node = find_node(workflow, id);
    const NodeType* type = node ? registry::find_type(registry, node->type_id) : nullptr;
    if (!type) continue;
    for (const auto& restriction : type->restricted) {
      bool lifted = false;
      if (restriction.unless_setting) {
        const auto& [setting, value] = *restriction.unless_setting;
        // The restriction falls away only when the setting holds exactly the given text; a missing
        // setting leaves the mark in force.
        lifted = text_member(node->config, setting) == std::string(value);
      }
      if (!lifted) marks |= static_cast<std::uint8_t>(1u << static_cast<int>(restriction.mark));
    }
  }
  return marks;
}

// Either sign is enough: a named provider, or scopes to be granted.
bool needs_account(const NodeType& type) {
  return type.provider.has_value() || !type.scopes.empty();
}

// Turns whatever the log held into a success. The old error and port are cleared, so a caller that
// wants to show the error must take it out first.
void succeed_with(StepLog& log, Json output, store::Example example) {
  log.status = StepStatus::Succeeded;
  log.output = std::move(output);
  log.error.reset();
  log.port.reset();
  log.example = std::move(example);
}

}  // namespace

// Gives the ids from the trigger down to the step, in the order they would run, or else the
// message to show. It walks the wires backwards from the step and reverses the path at the end. A
// trigger asked about itself gives a path of one.
std::variant<std::vector<std::string>, std::string> check_test_input(
    const store::Workflow& workflow, std::string_view node_id) {
  std::vector<std::string> path{std::string(node_id)};
  // Nodes already on the path are not visited again. This ends the walk on a workflow with a loop,
  // as the path gains a new node each time round.
  const auto on_path = [&](const std::string& id) {
    return std::find(path.begin(), path.end(), id) != path.end();
  };
  while (true) {
    const store::Node* node = find_node(workflow, path.back());
    if (!node) return std::string(kTestNodeGone);
    if (node->kind == store::NodeKind::Trigger) {
      std::reverse(path.begin(), path.end());
      return path;
    }
    // The first fitting wire in stored order decides; the walk doesn't come back to try another
    // input of the same step.
    const auto edge = std::find_if(
        workflow.edges.begin(), workflow.edges.end(),
        [&](const auto& e) { return e.to_node == path.back() && !on_path(e.from_node); });
    // A path of one means the tested step itself has nothing usable before it; a longer path means
    // the branch ended further up.
    if (edge == workflow.edges.end())
      return std::string(path.size() == 1 ? kTestNeedsTrigger : kTestBranchWithoutTrigger);
    path.push_back(edge->from_node);
  }
}

// An error comes first. Otherwise the output must be an object with "note" as its single member; a
// note beside other data is part of a real result and gives none.
std::optional<std::string> note_of_item(const store::StepLog& step) {
  if (step.error) return step.error;
  const auto& out = step.output;
  if (out.is_object() && out.size() == 1 && out.contains("note") && out["note"].is_string())
    return out["note"].get<std::string>();
  return std::nullopt;
}

// Fills gaps without overwriting real values: missing keys, null, "" and 0 take the source's
// value, while false and empty lists stay. {"n":0,"ok":false} merged with {"n":5,"ok":true,"x":1}
// gives {"n":5,"ok":false,"x":1}.
void merge_object_values(core::Json& target, const core::Json& source) {
  if (!target.is_object() || !source.is_object()) return;
  const auto blank = [](const core::Json& v) {
    return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
           (v.is_number() && v.get<double>() == 0.0);
  };
  for (const auto& [key, value] : source.items()) {
    auto it = target.find(key);
    if (it == target.end() || blank(*it)) target[key] = value;
  }
}


// ---------------------------------------------------------------------------------------------
// Sample data

Json sample_item_from_fields(std::span<const OutputField> fields, std::int64_t now_ms) {
  Json item = Json::object();
  const std::int64_t shift = example_day_shift(now_ms);
  for (const auto& field : fields) {
    // A name such as "items.0.name" is skipped because put_at_path makes objects only and would
    // store a key "0" where a list belongs.
    if (field.derived || addresses_list_element(field.name)) continue;
    put_at_path(item, field.name, sample_value(field, shift));
  }
  // Has to follow the loop, so that the item already holds the plain fields when the derived ones
  // are filled in.
  fill_derived_fields(fields, item);
  return item;
}

Json sample_output(const NodeType& type, const Json& input, std::int64_t now_ms) {
  Json item = sample_item_from_fields(type.output_fields, now_ms);
  if (type.kind == NodeKind::Trigger) {
    // test_node looks for this mark, both on a trigger's output and on the input of an action, to
    // tell sample data from a real event.
    item["sample"] = true;
    return item;
  }
  const bool passes_input = type.kind == NodeKind::Ai || type.kind == NodeKind::Logic ||
                            type.kind == NodeKind::Approval || type.passes_on;
  if (passes_input && input.is_object() && item.is_object()) {
    // The input is the base and the step's own fields go on top, so a name in both keeps the
    // step's value.
    Json out = input;
    for (const auto& [key, value] : item.items()) out[key] = value;
    return out;
  }
  return item;
}

Json node_sample_output(const NodeType& type, const Json& settings, const Json& input,
                        std::int64_t now_ms) {
  Json out = sample_output(type, input, now_ms);
  if (type.type_id != kMcpTool || !out.is_object()) return out;
  // An empty "serverName" is treated like a missing one, and "server" is tried next. If both are
  // empty, the sample keeps what its fields gave.
  std::string server = text_member(settings, "serverName").value_or("");
  if (server.empty()) server = text_member(settings, "server").value_or("");
  const std::string tool = text_member(settings, "tool").value_or("");
  if (!server.empty()) out["server"] = server;
  if (!tool.empty()) {
    out["tool"] = tool;
    out["text"] = "The answer of " + tool + " …";
  }
  return out;
}

std::optional<std::vector<OutputField>> fields_from_step(registry::FieldFlow& flow,
                                                         std::string_view node_id) {
  auto set = registry::fields_of(flow, node_id);
  // None is passed on as none, so callers can tell it from an empty list of fields.
  if (!set) return std::nullopt;
  return std::move(set->fields);
}

// ---------------------------------------------------------------------------------------------
// The test

StepLog test_node(const TestContext& context, const store::Workflow& workflow,
                  std::string_view node_id, const Json& given_input, ReadForReal read_for_real,
                  ExampleAnswer example_answer) {
  StepLog log;
  log.node_id = std::string(node_id);
  log.started_at = clock_ms(context.clock);
  const store::Node* found = find_node(workflow, node_id);
  const NodeType* type = found ? registry::find_type(context.registry, found->type_id) : nullptr;
  if (found) log.type_id = found->type_id;
  // Neither the input nor a name is logged here, since without a registered type there is nothing
  // to run or to build a sample from.
  if (!found || !type) {
    log.status = StepStatus::Failed;
    log.error = std::string(kCantBeTested);
    log.attempts = 1;
    log.output = nullptr;
    log.finished_at = clock_ms(context.clock);
    return log;
  }
  log.name = std::string(type->name);
  store::Node node = *found;
  Json input = given_input;
  // Read once, so the sample outputs and the shift for the example settings rest on the same
  // moment.
  const std::int64_t now = context.clock.now_ms();
  const std::int64_t shift = example_day_shift(now);

  if (type->sample_fn) log.test_note = type->sample_fn(node.config, input);

  std::vector<std::string> script_examples;
  if (type->type_id == kCustomScript) {
    // A missing input becomes an empty object so that placeholders have somewhere to go. Other
    // inputs that aren't objects are left alone and get none.
    if (input.is_null()) input = Json::object();
    if (input.is_object()) {
      for (const auto& [name, declared] : declared_script_inputs(node.config)) {
        // A key that is present keeps its value, even null; placeholders are for absent names
        // only.
        if (input.contains(name)) continue;
        input[name] = script_placeholder(declared);
        script_examples.push_back("{{" + name + "}}");
      }
    }
  }
  // Logged with the placeholders in it but before the wrapping in a list below, so the log shows
  // the item itself.
  log.input = input;

  const bool is_trigger = type->kind == NodeKind::Trigger;
  const bool without_event = is_trigger && input.is_null();
  const bool is_action = type->kind == NodeKind::Action;
  // Moves the script's examples out, so it can serve only one return. Script inputs are listed
  // before settings, and the finish time is taken last.
  const auto finish = [&](std::vector<std::string> settings_examples) {
    log.used_examples = std::move(script_examples);
    for (auto& title : settings_examples) log.used_examples.push_back(std::move(title));
    log.finished_at = clock_ms(context.clock);
    return log;
  };

  // A billed read is not made unless the user asked for it.
  if (type->testable.kind == registry::Testable::Kind::Live && type->cost &&
      read_for_real == ReadForReal::No && (without_event || is_action)) {
    log.status = StepStatus::Succeeded;
    // Zero attempts, because the step's code was never called.
    log.attempts = 0;
    log.output = node_sample_output(*type, node.config, input, now);
    log.example = store::Example{
        fmt::format("A real read is billed by {}.", type->cost->billed_by), true, false};
    return finish({});
  }

  Json run_input = input;
  // A step that merges its inputs expects a list, so a single item is handed over as a list of
  // one. An input that is already a list is taken as it is.
  if (type->merges_inputs && !run_input.is_array()) run_input = Json::array({std::move(run_input)});

  // The account, as a run finds it; an action that needs one and has none runs against the
  // example host, which refuses the placeholder account.
  std::optional<std::string> account = step_account(context.registry, workflow, node.id);
  // Remembered apart from `account`, which then holds the placeholder text and no longer shows
  // that nothing was chosen.
  bool no_account = false;
  std::shared_ptr<PipelineHost> host = context.host;
  if (is_action && !account && needs_account(*type)) {
    account = std::string(kAccountNotChosen);
    no_account = true;
    host = std::make_shared<ExampleHost>(context.host);
  } else if (account) {
    account = choose_step_account(*context.host, *type, node.config, account);
  }

  // "{{trigger.…}}" placeholders read what the branch's trigger gives in its own test.
  std::optional<Json> trigger_out;
  if (settings_read_trigger(node.config)) {
    auto path = check_test_input(workflow, node.id);
    // A trigger is the front of its own path. Leaving that case out keeps a trigger with such a
    // placeholder in its settings from testing itself without end.
    if (auto* ids = std::get_if<std::vector<std::string>>(&path);
        ids && !ids->empty() && ids->front() != node.id) {
      // Null input and ReadForReal::No make this a test without an event that doesn't make a
      // billed read. If it doesn't succeed, the step runs without a trigger output.
      StepLog trigger = test_node(context, workflow, ids->front(), nullptr, ReadForReal::No,
                                  ExampleAnswer::No);
      if (trigger.status == StepStatus::Succeeded) trigger_out = std::move(trigger.output);
    }
  }

  std::vector<std::string> settings_examples;
  std::vector<std::string> not_chosen;
  if (type->kind == NodeKind::Ai || is_action)
    fill_example_settings(*type, node, input, shift, settings_examples, not_chosen);

  // Worked out from the wires and settings, because the steps before this one don't run in its
  // test.
  const std::uint8_t marks = upstream_marks(context.registry, workflow, node.id);

  registry::RunInfo info{"test", workflow.id, workflow.name, {}};
  std::vector<std::string> hidden;
  StepInputs inputs{info, hidden, account, registry::DryRun::Yes, marks};
  StepRun run{registry::StepFailed{}, 1};
  {
    // The trigger's output is in place only inside this block and is gone before the result is
    // judged.
    store::ScopedTriggerContext current(std::move(trigger_out));
    try {
      // The changed copy of the node is passed beside the workflow, which still holds the user's
      // settings; the filled-in examples reach the step through that copy.
      run = run_single_node(*host, context.clock, workflow, *type, node, run_input, inputs, {});
    } catch (...) {
      // A node's code let an exception out: the test reports a failure instead.
      run = {registry::StepFailed{{core::ErrorKind::Other, "The step stopped unexpectedly", false,
                                   {}}},
             1};
    }
  }

  log.attempts = run.attempts;
  // Stays null for failed, rejected and expired outcomes, so the checks further down can test for
  // an object without looking at the status.
  log.output = nullptr;
  if (auto* failed = std::get_if<registry::StepFailed>(&run.outcome)) {
    log.status = StepStatus::Failed;
    log.error = failed->error.message;
  } else if (auto* output = std::get_if<registry::StepOutput>(&run.outcome)) {
    log.status = StepStatus::Succeeded;
    log.output = output->value;
    log.port = output->port;
  } else if (auto* rejected = std::get_if<registry::StepRejected>(&run.outcome)) {
    log.status = StepStatus::Rejected;
    log.error = rejected->text;
  } else if (auto* expired = std::get_if<registry::StepExpired>(&run.outcome)) {
    log.status = StepStatus::Expired;
    log.error = expired->text;
  }

  // A trigger tested without an event shows its sample item where it had nothing to read.
  if (without_event && !log.example) {
    Json sample = sample_output(*type, nullptr, now);
    const Json& out = log.output;
    // The trigger's own code may answer with a sample. Its values are then kept and just the gaps
    // are filled. A real event doesn't carry the mark and passes through untouched.
    const bool sample_out = log.status == StepStatus::Succeeded && out.is_object() &&
                            out.contains("sample") && out["sample"] == true;
    if (sample_out) {
      merge_object_values(log.output, sample);
      log.example = store::Example{std::string(kNoPastEvent), false, false};
    } else if (auto note = note_of_item(log)) {
      // An error or a bare note means there was nothing to show: the sample takes its place and
      // the note survives as the explanation.
      succeed_with(log, std::move(sample), store::Example{*note, false, false});
    }
  }

  // An AI step that only says what it would send, or whose local model didn't answer.
  if (type->kind == NodeKind::Ai && !log.example) {
    std::optional<std::string> why;
    if (log.output.is_object()) {
      auto would_send = log.output.find("wouldSend");
      if (would_send != log.output.end() && would_send->is_object())
        why = text_member(*would_send, "why");
    }
    if (why) {
      // The output stays as the step gave it; only the reason is added, since the text it would
      // send is the useful result.
      log.example = store::Example{*why, false, true};
    } else if (log.error && log.error->starts_with(kLocalAiNoAnswer)) {
      if (example_answer == ExampleAnswer::Yes) {
        std::string error = *log.error;
        succeed_with(log, node_sample_output(*type, node.config, input, now),
                     store::Example{error, false, false});
      } else {
        // The failure stands, and the log says that an example answer can be had. A second test
        // with ExampleAnswer::Yes then takes the branch above.
        log.offer_example = true;
      }
    }
  }

  // A script's failure is shown as it is, because the user's own code is what the test is about.
  if (is_action && type->type_id != kCustomScript && !log.example) {
    if (auto note = note_of_item(log)) {
      std::string reason;
      bool example_reason = true;
      // The path is of interest only for sample input: a note that mentions it means the example's
      // file doesn't exist, which isn't the user's mistake.
      const auto sample_path = input.is_object() && input.contains("sample") &&
                                       input["sample"] == true
                                   ? text_member(input, "path")
                                   : std::nullopt;
      // The first reason that fits wins: no account, then choices still blank, then the example's
      // file. Only if none applies is the step's own note used.
      if (no_account && note->find(kNoAccountChosen) != std::string::npos) {
        reason = std::string(kNoAccountChosen) + ".";
      } else if (!not_chosen.empty()) {
        // The titles "Folder" and "Label" give "Folder, Label not chosen yet."
        for (const auto& title : not_chosen) reason += (reason.empty() ? "" : ", ") + title;
        reason += " not chosen yet.";
      } else if (sample_path && !sample_path->empty() &&
                 note->find(*sample_path) != std::string::npos) {
        reason = std::string(kExampleFileMissing);
      } else {
        reason = *note;
        example_reason = false;
      }
      switch (type->testable.kind) {
        case registry::Testable::Kind::Live:
        case registry::Testable::Kind::Example:
          succeed_with(log, node_sample_output(*type, node.config, input, now),
                       store::Example{std::move(reason), false, false});
          break;
        case registry::Testable::Kind::Describes:
          // The description replaces the result only when an example or a missing choice was to
          // blame. A genuine error stays visible as a failure.
          if (example_reason) {
            succeed_with(log,
                         describe_would_do(*type, node.config, not_chosen, input,
                                           no_account ? AccountChosen::No : AccountChosen::Yes),
                         store::Example{std::move(reason), false, true});
          }
          break;
        case registry::Testable::Kind::No:
          break;
      }
    } else if (no_account && log.output.is_object() && log.output.contains("dryRun")) {
      // The step ran against the placeholder account and got as far as a dry-run answer, so the
      // answer is made to say that no account was chosen.
      log.output["account"] = kAccountNotChosen;
    }
  }

  return finish(std::move(settings_examples));
}

}  // namespace talvick::pipelines::engine
