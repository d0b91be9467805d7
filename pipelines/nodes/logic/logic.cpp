/*
 * Defines four workflow steps: their catalog entries with settings forms, and the functions behind
 * them. logic_catalog() gathers the entries, whose run_fn, check_fn and sample_fn lead to the
 * functions in the second half. A run function takes the settings and the input as JSON and
 * answers with an output, optionally naming the port it leaves by, or with a rejection, an expiry
 * or a failure. The test notes read the settings through the same helpers as the runs, so that
 * both see the same values. Asking for approval and sleeping go through the pipeline host, and no
 * state is kept here between calls.
 */
#include "pipelines/nodes/logic/logic.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::logic {
namespace {

using registry::text_setting;

using registry::DataKind;
using registry::FieldKind;
using registry::NodeKind;
using registry::OutputField;
using registry::SchemaParts;


// A value of the wrong type counts as missing: the text "true" gives the fallback, not true.
bool bool_setting(const Json& settings, std::string_view key, bool fallback) {
  if (!settings.is_object()) return fallback;
  auto it = settings.find(key);
  return it != settings.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// A JSON number that holds a whole number at or above zero.
std::optional<std::uint64_t> whole_number(const Json& settings, std::string_view key) {
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_number()) return std::nullopt;
  // Unsigned comes first because is_number_integer() is true for unsigned numbers as well, and a
  // value above the signed 64-bit maximum would turn negative if read as int64.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    return v >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)) : std::nullopt;
  }
  double d = it->get<double>();
  // 18446744073709551616.0 is 2^64, the first double too large for the result type; casting it or
  // anything above it is undefined behaviour. A whole double passes, so 3.0 gives 3, while 2.5
  // gives none.
  if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d >= 18446744073709551616.0)
    return std::nullopt;
  return static_cast<std::uint64_t>(d);
}

// A decimal number: sign, digits with an optional point, optional exponent; finite only.
std::optional<double> read_number(std::string_view text) {
  text = core::trim(text);
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Counts the digits on both sides of the point together, so "5." and ".5" are numbers but "."
  // and "+" are not.
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // An exponent mark needs at least one digit after it: "1e3" is 1000, "1e" is refused.
    std::size_t exp_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // The scan must have used up the whole text: "12px" stops at index 2 of 4 and is refused.
  // Scanning by hand first also keeps out "inf", "nan" and hexadecimal forms, which strtod would
  // accept.
  if (i != text.size()) return std::nullopt;
  // strtod needs a terminating null, which a string_view doesn't promise, hence the copy.
  double v = std::strtod(std::string(text).c_str(), nullptr);
  // Well-formed text can still be out of range: "1e999" comes back as infinity.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// A field's text for comparing, with emptiness kept apart because the text alone can't tell: an
// empty list has the text "[]", and a string of spaces keeps its spaces yet counts as empty.
struct FieldText {
  std::string text;
  bool empty = true;
};

// Missing and null both become empty text. Strings are taken as they are, without quotes, and
// everything else as its JSON text, so 5.0 becomes "5.0" and doesn't equal "5". Numbers and
// booleans are not empty, even 0 and false.
FieldText field_text(const std::optional<Json>& field) {
  if (!field || field->is_null()) return {"", true};
  if (field->is_string()) {
    std::string s = field->get<std::string>();
    // Has to be worked out before the return, which moves the string away.
    bool empty = core::trim(s).empty();
    return {std::move(s), empty};
  }
  if (field->is_array() || field->is_object()) return {field->dump(), field->empty()};
  return {field->dump(), false};
}

// One operator: the key stored in the settings, the label shown in the form, and the wording
// condition_test_note uses when the check holds or fails. For a negated operator the two wordings
// swap, so a failed "not_equals" reads "is".
struct OpPhrases {
  std::string_view op;
  std::string_view label;
  std::string_view holds;
  std::string_view not_holds;
};
// The rows feed both the form's choices, in this order, and the test note. condition_ops compares
// the keys by itself, so a new operator needs a row here and a branch there; with the row alone it
// could be chosen but would come out as false.
constexpr OpPhrases kOps[] = {
    {"equals", "is", "is", "isn't"},
    {"not_equals", "isn't", "isn't", "is"},
    {"contains", "contains", "contains", "doesn't contain"},
    {"not_contains", "doesn't contain", "doesn't contain", "contains"},
    {"starts_with", "starts with", "starts with", "doesn't start with"},
    {"ends_with", "ends with", "ends with", "doesn't end with"},
    {"matches", "matches (* and ?)", "matches", "doesn't match"},
    {"greater", "is more than", "is more than", "isn't more than"},
    {"less", "is less than", "is less than", "isn't less than"},
    {"empty", "is empty", "is empty", "isn't empty"},
    {"not_empty", "isn't empty", "isn't empty", "is empty"},
};

// Shared by condition_run and condition_test_note, so the note can't disagree with the run about
// the result. The looked-up field is handed back through `found` because the note also shows it;
// letter case is ignored unless matchCase is set to true.
bool evaluate(const Json& settings, const Json& input, std::optional<Json>& found) {
  found = store::lookup_placeholder(input, text_setting(settings, "field"));
  return condition_ops(text_setting(settings, "op"), found, text_setting(settings, "value"),
                       bool_setting(settings, "matchCase", false) ? MatchCase::Yes : MatchCase::No);
}

Json copy_input(const Json& input) { return input; }

NodeType if_type() {
  NodeType t = registry::new_node_type("logic.if", "If / Filter", NodeKind::Logic);
  t.category = "logic";
  t.icon = "branch";
  t.summary = "{field} {op} {value}";
  t.description =
      "Checks the incoming data and sends it out of Yes or No. Leave No unconnected to filter.";
  t.inputs = {{"in", "Input", DataKind::Any}};
  // The keys "true" and "false" are the port names condition_run returns, so the two places must
  // change together; "Yes" and "No" are just labels.
  t.outputs = {{"true", "Yes", DataKind::Any}, {"false", "No", DataKind::Any}};
  t.suggest_next = {"logic.approval", "local.file.move", "local.notify.desktop"};
  t.keywords = {"if", "filter", "condition", "only", "when", "check", "branch"};
  t.testable = {registry::Testable::Kind::Live, {}};
  SchemaParts parts;
  add_setting(parts, "field",
              {{"type", "string"},
               {"title", "Field"},
               {"description",
                "The name of a field from the step before, without braces: name, size, subject, "
                "or trigger.title for the trigger's."},
               {"maxLength", 200}},
              "name");
  // Both lists are filled in one pass, so that each label sits at the same index as its operator
  // key.
  Json values = Json::array(), labels = Json::array();
  for (const OpPhrases& op : kOps) {
    values.push_back(op.op);
    labels.push_back(op.label);
  }
  add_setting(parts, "op",
              {{"type", "string"},
               {"title", "Check"},
               {"description",
                "How the field is compared with the value. is more / less than compares numbers; "
                "matches takes * for any text and ? for one character."},
               {"enum", values},
               {"enumLabels", labels}},
              "ends_with");
  add_setting(parts, "value",
              {{"type", "string"},
               {"title", "Value"},
               {"description", "What to compare it with. Not used by is empty and isn't empty."},
               {"maxLength", 1000}},
              ".pdf");
  add_setting(parts, "matchCase",
              {{"type", "boolean"}, {"title", "Match upper and lower case"}}, false);
  set_settings(t, std::move(parts));
  // "value" stays optional because "empty" and "not_empty" don't use it, and a missing matchCase
  // reads as false.
  t.config_schema["required"] = registry::text_list_value({"field", "op"});
  t.run_fn = condition_run;
  t.sample_fn = [](const Json& s, const Json& in) -> std::optional<std::string> {
    return condition_test_note(s, in);
  };
  return t;
}

// There is one output, for approval; a refusal or a timeout ends in an outcome without output, so
// it needs no port of its own.
NodeType approval_type() {
  NodeType t = registry::new_node_type("logic.approval", "Ask me to approve", NodeKind::Approval);
  t.category = "logic";
  t.icon = "approval";
  t.summary = "{title}";
  t.description = "Pauses the run until you approve, edit or reject it in the Approval inbox.";
  t.inputs = {{"in", "Input", DataKind::Any}};
  t.outputs = {{"out", "Approved", DataKind::Any}};
  t.suggest_next = {"local.file.move", "local.notify.desktop", "local.clipboard.set"};
  t.keywords = {"approve", "confirm", "ask", "review", "human", "check", "permission"};
  SchemaParts parts;
  add_setting(parts, "title",
              {{"type", "string"},
               {"title", "Question"},
               {"description",
                "What Approvals asks you, such as Move this file? Fields are filled in, e.g. "
                "{{name}}."},
               {"maxLength", 200}},
              "Go ahead?");
  add_setting(parts, "message",
              {{"type", "string"},
               {"title", "Details"},
               {"description", "More about it, under the question. Fields are filled in."},
               {"maxLength", 2000},
               {"format", "textarea"}},
              "");
  // The default of 24 is repeated in approval_hours as the fallback, so change both together.
  add_setting(parts, "hours",
              {{"type", "integer"},
               {"title", "Wait for an answer (hours)"},
               {"description",
                "1 to 168 hours. With no answer by then, the run stops there and nothing after it "
                "happens."},
               {"minimum", 1},
               {"maximum", 168}},
              24);
  add_setting(parts, "notify", {{"type", "boolean"}, {"title", "Show a desktop notification"}},
              true);
  set_settings(t, std::move(parts));
  t.config_schema["required"] = registry::text_list_value({"title", "hours"});
  t.run_fn = approval_run;
  t.sample_fn = [](const Json& s, const Json& in) -> std::optional<std::string> {
    return approval_test_note(s, in);
  };
  return t;
}

NodeType delay_type() {
  NodeType t = registry::new_node_type("logic.delay", "Delay", NodeKind::Logic);
  t.category = "logic";
  t.icon = "hourglass";
  t.summary = "Wait {amount} {unit}";
  t.description = "Waits a while, then passes the data on. A wait is lost if Talvick quits.";
  t.inputs = {{"in", "Input", DataKind::Any}};
  t.outputs = {{"out", "After the wait", DataKind::Any}};
  t.suggest_next = {"local.notify.desktop", "local.file.move"};
  t.keywords = {"wait", "delay", "pause", "later", "sleep"};
  SchemaParts parts;
  // The maximum fits minutes, where 1440 is exactly 24 hours, but it is the same for the other
  // units. 25 with "hours" is within it, and is caught by delay_check instead.
  add_setting(parts, "amount",
              {{"type", "integer"},
               {"title", "Wait"},
               {"description", "How long to wait before the next step, at most 24 hours in all."},
               {"minimum", 1},
               {"maximum", 1440}},
              1);
  add_setting(parts, "unit",
              {{"type", "string"},
               {"title", "Unit"},
               {"description", "Seconds, minutes or hours."},
               {"enum", registry::text_list_value({"seconds", "minutes", "hours"})},
               {"enumLabels", registry::text_list_value({"seconds", "minutes", "hours"})}},
              "minutes");
  set_settings(t, std::move(parts));
  t.config_schema["required"] = registry::text_list_value({"amount", "unit"});
  t.run_fn = delay_run;
  // The 24-hour limit depends on two settings together, which the per-setting limits above don't
  // express, hence a check function.
  t.check_fn = delay_check;
  t.sample_fn = [](const Json& s, const Json&) { return delay_test_note(s); };
  return t;
}

NodeType merge_type() {
  NodeType t = registry::new_node_type("logic.merge", "Merge", NodeKind::Logic);
  t.category = "logic";
  t.icon = "merge";
  t.description =
      "Waits for every branch that leads here, then passes their data on together.";
  t.inputs = {{"in", "Branches", DataKind::Any}};
  t.outputs = {{"out", "Together", DataKind::Any}};
  t.suggest_next = {"local.notify.desktop"};
  t.keywords = {"merge", "join", "combine", "wait for all", "together"};
  // Goes with the shape merge_run reads: one array holding an item per branch, rather than a
  // single branch's data.
  t.merges_inputs = true;
  SchemaParts parts;
  add_setting(parts, "mode",
              {{"type", "string"},
               {"title", "Combine as"},
               {"description",
                "One set of fields: every branch's fields together, a later branch's winning a "
                "name both have. A list: {{items}}, one entry per branch."},
               {"enum", registry::text_list_value({"fields", "list"})},
               {"enumLabels", registry::text_list_value(
                                  {"One set of fields (later branches win)", "A list (items)"})}},
              "fields");
  // With a single setting there is nothing to put in order, so the schema goes without its "order"
  // key; a catalog test relies on that.
  set_settings(t, std::move(parts), registry::FormOrder::Omitted);
  t.config_schema["required"] = registry::text_list_value({"mode"});
  // Declared whatever the mode is, although merge_run builds this field in list mode. It may be
  // empty because an input that isn't an array gives an empty list.
  OutputField items;
  items.name = "items";
  items.about = "Every input, in list mode";
  items.example = "[…, …]";
  items.kind = FieldKind::List;
  items.may_be_empty = true;
  items.sample = R"([{"title": "Team sync"}, {"title": "Design review"}])";
  t.output_fields = {items};
  t.run_fn = merge_run;
  t.sample_fn = [](const Json&, const Json&) -> std::optional<std::string> {
    return "A run waits for every branch that leads here; a test merges the input above, one item "
           "per branch.";
  };
  return t;
}

// A missing, zero, negative or fractional number of hours becomes 24. The run and the test note
// both call this, so the note names the same wait as the run uses.
std::uint64_t approval_hours(const Json& settings) {
  auto h = whole_number(settings, "hours");
  return h && *h >= 1 ? *h : 24;
}

}  // namespace

// Positions matter: the tests pick entries by index, such as 2 for the delay.
std::vector<NodeType> logic_catalog() {
  std::vector<NodeType> out;
  out.push_back(if_type());
  out.push_back(approval_type());
  out.push_back(delay_type());
  out.push_back(merge_type());
  return out;
}

// Compares as text, apart from the numeric and emptiness operators. An empty value is found in any
// text, so "contains" holds for it and "not_contains" fails.
bool condition_ops(std::string_view op, const std::optional<Json>& field, std::string_view value,
                   MatchCase match_case) {
  FieldText f = field_text(field);
  std::string a = f.text, b(value);
  // Lowers copies and leaves `f.text` and `value` as they were for the branches below. With
  // "REPORT.PDF" and ".pdf", "ends_with" compares "report.pdf" and holds.
  if (match_case == MatchCase::No) {
    a = core::to_lower(a);
    b = core::to_lower(b);
  }
  if (op == "equals") return a == b;
  if (op == "not_equals") return a != b;
  if (op == "contains") return a.find(b) != std::string::npos;
  if (op == "not_contains") return a.find(b) == std::string::npos;
  if (op == "starts_with") return a.starts_with(b);
  if (op == "ends_with") return a.ends_with(b);
  // Takes the value as typed, which may list several patterns, such as "*.pdf; *.docx".
  if (op == "matches") return registry::matches_any_pattern(value, f.text);
  if (op == "greater" || op == "less") {
    auto x = read_number(f.text);
    auto y = read_number(value);
    // If either side isn't a number, both operators fail, so "less" is not the opposite of
    // "greater": "word" against "10" is neither, and the same goes for two equal numbers.
    if (!x || !y) return false;
    return op == "greater" ? *x > *y : *x < *y;
  }
  // Uses the flag and not `a`, since "   " and "[]" have text but count as empty.
  if (op == "empty") return f.empty;
  if (op == "not_empty") return !f.empty;
  // An unknown operator doesn't hold, which sends the data out of No.
  return false;
}

// The input goes on unchanged, and the check decides just the port. Nothing outside is touched, so
// a test run needs no special case.
StepOutcome condition_run(const StepContext&, const Json& settings, const Json& input) {
  std::optional<Json> found;
  bool holds = evaluate(settings, input, found);
  return registry::StepOutput{copy_input(input), holds ? "true" : "false"};
}

// Builds one sentence from the same evaluation as the run, such as: Goes out of Yes: name
// (“report.pdf”) ends with “.pdf”.
std::string condition_test_note(const Json& settings, const Json& input) {
  std::optional<Json> found;
  bool holds = evaluate(settings, input, found);
  std::string op = text_setting(settings, "op");
  std::string shown;
  // Null is shown like a missing field, in line with field_text, which treats the two alike.
  if (!found || found->is_null()) {
    shown = "(not in the input)";
  } else {
    std::string text = found->is_string() ? found->get<std::string>() : found->dump();
    // Cut at 60 characters (scalar values, not bytes), marked with "…".
    std::size_t chars = 0, cut = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
      // UTF-8 continuation bytes have 10 as their top bits. Skipping them counts a character once,
      // at its first byte, so the cut can't fall inside one.
      if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
      // Tested before counting, so the cut lands on the start of the 61st character; a text of
      // exactly 60 is left whole and gets no "…".
      if (chars == 60) {
        cut = i;
        break;
      }
      ++chars;
    }
    if (cut < text.size()) text = text.substr(0, cut) + "\u2026";
    shown = "(\u201c" + text + "\u201d)";
  }
  // These words remain when the operator has no row in kOps; otherwise the loop replaces them.
  std::string_view phrase = holds ? "passes" : "doesn't pass";
  for (const OpPhrases& p : kOps)
    if (p.op == op) phrase = holds ? p.holds : p.not_holds;
  // Brings its own leading space, so that for "empty" and "not_empty", where it stays blank, the
  // full stop follows the phrase directly.
  std::string expected;
  if (op != "empty" && op != "not_empty")
    expected = " \u201c" + text_setting(settings, "value") + "\u201d";
  return fmt::format("Goes out of {}: {} {} {}{}.", holds ? "Yes" : "No",
                     text_setting(settings, "field"), shown, phrase, expected);
}

// A test returns the input before the host is involved, as if approved. Otherwise the request is
// filled in, handed to the host, and its decision is turned into the step's outcome.
StepOutcome approval_run(const StepContext& context, const Json& settings, const Json& input) {
  if (context.testing == registry::DryRun::Yes) return registry::StepOutput{input, std::nullopt};
  std::uint64_t hours = approval_hours(settings);
  registry::ApprovalRequest ask;
  ask.run_id = context.run.run_id;
  ask.workflow_id = context.run.workflow_id;
  ask.workflow_name = context.run.workflow_name;
  ask.node_id = context.node_id;
  // Placeholders are filled in before the request leaves: "Move {{name}}?" with name "a.pdf" asks
  // "Move a.pdf?".
  ask.title = store::render_template(text_setting(settings, "title"), input);
  ask.message = store::render_template(text_setting(settings, "message"), input);
  ask.wait_limit = std::chrono::hours(hours);
  ask.data = input;
  ask.notify = bool_setting(settings, "notify", true) ? registry::DesktopNotice::Show
                                                       : registry::DesktopNotice::Skip;
  auto decision = engine::pipeline_host(context).notify_approval(std::move(ask));
  switch (decision.kind) {
    case registry::ApprovalDecision::Kind::Approved:
      // Passes on the data from the decision, not `input`, so changes made while approving reach
      // the next step.
      return registry::StepOutput{std::move(decision.data), std::nullopt};
    case registry::ApprovalDecision::Kind::Refused:
      return registry::StepRejected{"Rejected"};
    // Leaves the switch for the return below, whose text names the same hours that were set as the
    // limit.
    case registry::ApprovalDecision::Kind::Expired:
      break;
  }
  return registry::StepExpired{
      fmt::format("No answer within {} hour{}", hours, hours == 1 ? "" : "s")};
}

std::string approval_test_note(const Json& settings, const Json& input) {
  std::uint64_t hours = approval_hours(settings);
  return fmt::format(
      "A run stops here and asks you in Approvals (\u201c{}\u201d), waiting up to {} hour{}; a "
      "test doesn't ask and goes on as if you'd approved.",
      store::render_template(text_setting(settings, "title"), input), hours,
      hours == 1 ? "" : "s");
}

// Units are matched exactly, so "Minutes" gives none. An amount of 0 is a valid wait of 0 ms,
// which is not the same as none.
std::optional<std::uint64_t> delay_duration_ms(const Json& settings) {
  auto amount = whole_number(settings, "amount");
  if (!amount) return std::nullopt;
  std::string unit = text_setting(settings, "unit");
  std::uint64_t factor = unit == "seconds"   ? 1000
                         : unit == "minutes" ? 60000
                         : unit == "hours"   ? 3600000
                                             : 0;
  // Must come before the next line, which divides by the factor. Dividing the maximum tests for
  // overflow without causing it: for hours, amounts up to 5124095576030 still fit.
  if (factor == 0) return std::nullopt;
  if (*amount > std::numeric_limits<std::uint64_t>::max() / factor) return std::nullopt;
  return *amount * factor;
}

// 86400000 ms is 24 hours. The limit itself is allowed: 1440 minutes gives exactly that and no
// message. Settings that make no duration get no message here; delay_run answers them with a
// failure.
std::vector<std::string> delay_check(const Json& settings) {
  auto ms = delay_duration_ms(settings);
  if (ms && *ms > 86400000) return {"wait at most 24 hours"};
  return {};
}

// The duration is worked out before looking at the test flag, so a test also fails on an invalid
// wait, though it skips the sleep.
StepOutcome delay_run(const StepContext& context, const Json& settings, const Json& input) {
  auto ms = delay_duration_ms(settings);
  if (!ms) return registry::StepFailed{{core::ErrorKind::Other, "Invalid wait.", false, {}}};
  if (context.testing == registry::DryRun::No)
    engine::pipeline_host(context).sleep(std::chrono::milliseconds(*ms));
  return registry::StepOutput{input, std::nullopt};
}

std::optional<std::string> delay_test_note(const Json& settings) {
  auto amount = whole_number(settings, "amount");
  if (!amount) return std::nullopt;
  std::string unit = text_setting(settings, "unit");
  while (!unit.empty() && unit.back() == 's') unit.pop_back();
  return fmt::format("A run waits {} {}{} here; a test goes straight on.", *amount, unit,
                     *amount == 1 ? "" : "s");
}

// List mode keeps every item as it is. Any other mode, a missing one included, merges fields:
// items that aren't objects are skipped and later ones overwrite, so {a:1, b:1} then {b:2} gives
// {a:1, b:2}.
StepOutcome merge_run(const StepContext&, const Json& settings, const Json& input) {
  // An input that isn't an array counts as no branches, which gives an empty list or an empty
  // object.
  Json items = input.is_array() ? input : Json::array();
  if (text_setting(settings, "mode") == "list")
    return registry::StepOutput{Json{{"items", items}}, std::nullopt};
  Json merged = Json::object();
  for (const Json& item : items)
    if (item.is_object())
      for (auto it = item.begin(); it != item.end(); ++it) merged[it.key()] = it.value();
  return registry::StepOutput{std::move(merged), std::nullopt};
}

}  // namespace talvick::pipelines::nodes::logic
