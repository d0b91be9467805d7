/*
 * Checks the parts of a step test one at a time with tables of cases, then runs whole tests
 * through the engine. The first tests need only a workflow, a step log or a list of output fields.
 * The later ones share a fixture whose small catalog of step types writes what each recording step
 * was given into a Seen, so that a test can compare both the log and what reached the step. Local
 * dates decide how far examples move, so tests that read dates pin the zone to UTC and take their
 * clock from the two constants for the examples' day and the day after.
 */
#include "pipelines/engine/test_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "core/local_time.h"
#include "pipelines/engine/examples.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/registry/gate.h"
#include "pipelines/store/document.h"
#include "pipelines/store/template.h"
#include "pipelines/store/test_support.h"
#include "tests/support/scoped_env.h"

namespace talvick::pipelines::engine {
namespace {

using core::Json;
using store::NodeKind;
using store::testing::make_node;
using Path = std::vector<std::string>;
using Answer = std::variant<Path, std::string>;

// Builds a workflow from nodes and from-to pairs. Edges are appended in the order of the pairs, as
// e1, e2 and so on, and that order matters: check_test_input takes the first usable wire into a
// step, so swapping two pairs can change the expected path.
store::Workflow pipeline(std::vector<store::Node> nodes,
                         std::vector<std::pair<std::string, std::string>> wires) {
  store::Workflow w;
  w.nodes = std::move(nodes);
  int n = 0;
  for (auto& [from, to] : wires)
    w.edges.push_back({"e" + std::to_string(++n), from, "out", to, "in"});
  return w;
}

// The answer is a variant, so one table covers both paths and refusals. Which refusal comes back
// depends on where the walk up stops: at the asked node itself it is kTestNeedsTrigger, at a step
// further up it is kTestBranchWithoutTrigger.
TEST(TestNode, CheckTestInput) {
  const auto trigger = [](std::string id) { return make_node(id, "t.trigger", NodeKind::Trigger); };
  const auto step = [](std::string id) { return make_node(id, "t.step", NodeKind::Action); };
  struct Case {
    const char* what;
    store::Workflow workflow;
    std::string node;
    Answer answer;
  };
  // In the last case the walk starts at b and reaches a. The first wire into a comes from b, which
  // is already on the path, so it is passed over and the wire from t is taken, giving t, a, b. In
  // the case before it the walk goes c, b, a, and the only wire into a leads back to b, so nothing
  // is left to follow and the branch counts as having no trigger.
  const std::vector<Case> cases = {
      {"branch from a trigger",
       pipeline({trigger("t"), step("a"), step("b")}, {{"t", "a"}, {"a", "b"}}), "b",
       Path{"t", "a", "b"}},
      {"the trigger itself", pipeline({trigger("t")}, {}), "t", Path{"t"}},
      {"first wire in edge order",
       pipeline({trigger("t"), trigger("u"), step("a")}, {{"u", "a"}, {"t", "a"}}), "a",
       Path{"u", "a"}},
      {"missing node", pipeline({step("a")}, {}), "gone", std::string(kTestNodeGone)},
      {"wire from a node that is gone", pipeline({step("a")}, {{"x", "a"}}), "a",
       std::string(kTestNodeGone)},
      {"no incoming wire", pipeline({step("a")}, {}), "a", std::string(kTestNeedsTrigger)},
      {"two below a step without inputs",
       pipeline({step("s"), step("a"), step("b")}, {{"s", "a"}, {"a", "b"}}), "b",
       std::string(kTestBranchWithoutTrigger)},
      {"cycle above the node",
       pipeline({step("a"), step("b"), step("c")}, {{"a", "b"}, {"b", "a"}, {"b", "c"}}), "c",
       std::string(kTestBranchWithoutTrigger)},
      {"cycle passed over to a trigger",
       pipeline({trigger("t"), step("a"), step("b")}, {{"b", "a"}, {"a", "b"}, {"t", "a"}}), "b",
       Path{"t", "a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(check_test_input(c.workflow, c.node), c.answer) << c.what;
}

// A note counts only as the sole member of an object and only when it is a text. With a second
// member the output is real data that happens to have a note, and treating it as a message would
// hide that data.
TEST(TestNode, NoteOfItem) {
  struct Case {
    const char* what;
    std::optional<std::string> error;
    Json output;
    std::optional<std::string> note;
  };
  const std::vector<Case> cases = {
      {"error first", "It broke", Json{{"note", "ignored"}}, "It broke"},
      {"note alone", std::nullopt, Json{{"note", "Nothing new"}}, "Nothing new"},
      {"note with more members", std::nullopt, Json{{"note", "x"}, {"more", 1}}, std::nullopt},
      {"note not a text", std::nullopt, Json{{"note", 3}}, std::nullopt},
      {"no output", std::nullopt, nullptr, std::nullopt},
      {"a list", std::nullopt, Json::array({"note"}), std::nullopt},
  };
  for (const auto& c : cases) {
    store::StepLog step;
    step.error = c.error;
    // Error and output are both set, so the first case shows that the error wins over a note that
    // would otherwise be taken.
    step.output = c.output;
    EXPECT_EQ(note_of_item(step), c.note) << c.what;
  }
}

// Negative zero compares equal to zero, so "neg" is filled like "count". The false flag and the
// empty list stay although the source has values for them, because either may be a real answer.
TEST(TestNode, MergeObjectValuesFillsOnlyBlankMembers) {
  Json target = {
      {"text", ""},      {"count", 0},    {"neg", -0.0}, {"flag", false}, {"list", Json::array()},
      {"none", nullptr}, {"kept", "mine"}};
  const Json source = {
      {"text", "filled"},         {"count", 7},  {"neg", 2},         {"flag", true},
      {"list", Json::array({1})}, {"none", "x"}, {"kept", "theirs"}, {"new", 1}};
  merge_object_values(target, source);
  EXPECT_EQ(target, (Json{{"text", "filled"},
                          {"count", 7},
                          {"neg", 2},
                          {"flag", false},
                          {"list", Json::array()},
                          {"none", "x"},
                          {"kept", "mine"},
                          {"new", 1}}));

  // A list on either side leaves the target alone: first the target is a list, then the source is,
  // and the blank "a" isn't filled.
  Json list = Json::array({1});
  merge_object_values(list, source);
  EXPECT_EQ(list, Json::array({1}));
  Json object = {{"a", ""}};
  merge_object_values(object, Json::array());
  EXPECT_EQ(object, (Json{{"a", ""}}));
}

// ---------------------------------------------------------------------------------------------
// Sample items

using test::ScopedZone;

using registry::FieldKind;
using registry::OutputField;

// Leaves out the raw JSON sample and the derivation, so the value comes from the example text by
// its kind. Tests that need either one set it on the result.
OutputField field(std::string_view name, FieldKind kind, std::string_view example) {
  OutputField f;
  f.name = name;
  f.kind = kind;
  f.example = example;
  return f;
}

// A moment on the day the examples are written for. With this clock the move is zero days, so
// dates in examples keep their day.
const std::int64_t kExampleNoon = *core::parse_timestamp_ms("2026-10-27T12:00:00Z");
// Exactly one day later, so an expected date is the example's plus one day: 86,400,000 for
// milliseconds, 86,400 for seconds.
const std::int64_t kNextDay = kExampleNoon + 86'400'000;

// The zone is pinned because the move is counted in local dates: in a zone twelve or more hours
// ahead of UTC, noon UTC already falls on the next date, and each expected date would be a day
// off.
TEST(SampleItem, ValuesByKind) {
  ScopedZone utc("UTC");
  struct Case {
    const char* what;
    // The kind decides how the text is read, so the same characters give different values: a date
    // inside a text or a time moves with the clock, while a link keeps even the spaces around it.
    FieldKind kind;
    std::string_view example;
    std::int64_t now;
    // Numbers that don't read give 0, but infinite ones and NaN give null. A list in plain text is
    // split at commas, its pieces trimmed and empty ones dropped, so "a, b, , c" gives three. In
    // pairs, a piece without a colon belongs to the value before it ("late, again"), a repeated
    // name takes its last value, and "0123" stays a text because of its leading zero.
    Json value;
  };
  // A mail date moves only when a comma follows the weekday and something follows the year;
  // otherwise the text stays as written. The weekday is worked out from the moved date, not
  // copied: Sat, 31 Oct becomes Sun, 1 Nov, and a wrong "Mon, 27 Oct 2026" turns into Tue even
  // when the move is zero days. Whole numbers of the time kind are moved in their own unit, and
  // dates inside a list written as JSON aren't moved.
  const std::vector<Case> cases = {
      {"mail date on the examples' day", FieldKind::Text, "Tue, 27 Oct 2026 14:30:00 +0300",
       kExampleNoon, "Tue, 27 Oct 2026 14:30:00 +0300"},
      {"mail date a day later", FieldKind::Text, "Tue, 27 Oct 2026 14:30:00 +0300", kNextDay,
       "Wed, 28 Oct 2026 14:30:00 +0300"},
      {"mail date past the month's end", FieldKind::Text, "Sat, 31 Oct 2026 08:00 GMT", kNextDay,
       "Sun, 1 Nov 2026 08:00 GMT"},
      {"the weekday is written anew", FieldKind::Text, "Mon, 27 Oct 2026 14:30", kExampleNoon,
       "Tue, 27 Oct 2026 14:30"},
      {"no comma after the weekday", FieldKind::Text, "Tue 27 Oct, 14:30", kNextDay,
       "Tue 27 Oct, 14:30"},
      {"no remainder", FieldKind::Text, "Tue, 27 Oct 2026", kNextDay, "Tue, 27 Oct 2026"},
      {"plain text untrimmed", FieldKind::Text, " hello ", kNextDay, " hello "},
      {"milliseconds", FieldKind::Time, "1793100600000", kNextDay, 1793100600000 + 86'400'000},
      {"seconds", FieldKind::Time, "1793100600", kNextDay, 1793100600 + 86'400},
      {"a date text", FieldKind::Date, " 2026-10-27 ", kNextDay, "2026-10-28"},
      {"a date-time text", FieldKind::Time, "2026-10-27T09:00:00Z", kNextDay,
       "2026-10-28T09:00:00Z"},
      {"a time that is no date", FieldKind::Time, " soon ", kNextDay, "soon"},
      {"a whole number", FieldKind::Number, "48211", kNextDay, 48211},
      {"a negative number", FieldKind::Number, "-7", kNextDay, -7},
      {"a fraction", FieldKind::Number, "1.5", kNextDay, 1.5},
      {"no number", FieldKind::Number, "many", kNextDay, 0},
      {"an empty number", FieldKind::Number, "", kNextDay, 0},
      {"an infinite number", FieldKind::Number, "1e999", kNextDay, nullptr},
      {"not a number at all", FieldKind::Number, "NaN", kNextDay, nullptr},
      {"a plus and a fraction", FieldKind::Number, "+.5", kNextDay, 0.5},
      {"a sign after a plus", FieldKind::Number, "+-5", kNextDay, 0},
      {"hexadecimal is no number", FieldKind::Number, "0x10", kNextDay, 0},
      {"yes", FieldKind::YesNo, "true", kNextDay, true},
      {"True is no", FieldKind::YesNo, "True", kNextDay, false},
      {"a list of pieces", FieldKind::List, "a, b, , c", kNextDay, Json::array({"a", "b", "c"})},
      {"a JSON list", FieldKind::List, "[1, \"2026-10-27\"]", kNextDay,
       Json::array({1, "2026-10-27"})},
      {"an empty list", FieldKind::List, "", kNextDay, Json::array()},
      {"pairs", FieldKind::Object, "name: Zir, age: 31, note: late, again", kNextDay,
       Json{{"age", 31}, {"name", "Zir"}, {"note", "late, again"}}},
      {"pair values by kind", FieldKind::Object, "a: true, b: 0123, c: -0, d: , a: false",
       kNextDay, Json{{"a", false}, {"b", "0123"}, {"c", 0}, {"d", ""}}},
      {"a JSON object", FieldKind::Object, R"({"x": 1})", kNextDay, Json{{"x", 1}}},
      {"a link as written", FieldKind::Link, " https://example.com ", kNextDay,
       " https://example.com "},
  };
  for (const auto& c : cases) {
    // One field per item keeps the cases apart; the whole object is compared, so an extra member
    // would fail the case too.
    const std::vector<OutputField> fields = {field("v", c.kind, c.example)};
    const Json item = sample_item_from_fields(fields, c.now);
    EXPECT_EQ(item, (Json{{"v", c.value}})) << c.what << ": " << item.dump();
  }
}

// Covers how names become places in the item. "items.0.title" and "items.+1" address list
// elements, so no "items" member appears at all, while "-1" isn't an index and becomes an ordinary
// key under "odd". "plain" is first a text and then, because of "plain.inner", an object that
// replaces it, so the order of the fields matters.
TEST(SampleItem, PathsSampleValuesAndDerivedFields) {
  ScopedZone utc("UTC");
  std::vector<OutputField> fields = {
      field("from.name", FieldKind::Text, "Zir"),
      field("from.email", FieldKind::Email, "zir@example.com"),
      field("items.0.title", FieldKind::Text, "First"),
      field("items.+1", FieldKind::Text, "Second"),
      field("odd.-1", FieldKind::Text, "kept"),
      field("plain", FieldKind::Text, "x"),
      field("plain.inner", FieldKind::Text, "y"),
      field("receivedAt", FieldKind::Time, "1793100600000"),
      field("window", FieldKind::Object, "ignored"),
  };
  // The JSON sample takes precedence over the example text, and dates nested inside it move as
  // well, even the one in the list. This must come before the next field is pushed, since back()
  // has to be "window" here.
  fields.back().sample = R"({"start": "2026-10-27", "end": ["2026-10-28T10:00:00Z"]})";
  // The example written here never shows up in the result. The value is computed from "receivedAt"
  // after its move: 1793100600000 plus 86,400,000 is 1793187000000, which reads as "Wed 28 Oct,
  // 11:30" in UTC.
  OutputField when = field("when", FieldKind::Text, "Tue 27 Oct, 14:30");
  when.derived = registry::Derivation{"receivedAt", registry::DerivedText::Readable};
  fields.push_back(when);

  const Json item = sample_item_from_fields(fields, kNextDay);
  EXPECT_EQ(item, Json::parse(R"({
      "from": {"email": "zir@example.com", "name": "Zir"},
      "odd": {"-1": "kept"},
      "plain": {"inner": "y"},
      "receivedAt": 1793187000000,
      "when": "Wed 28 Oct, 11:30",
      "window": {"end": ["2026-10-29T10:00:00Z"], "start": "2026-10-28"}})"))
      << item.dump();
  // No fields give an empty object, not null, so callers can add members to the result.
  EXPECT_EQ(sample_item_from_fields({}, kNextDay), Json::object());
}

// Calls fill_derived_fields directly on step outputs, without a sample item in between, so nothing
// is moved and the expected dates are those of the source itself.
TEST(SampleItem, FillDerivedFields) {
  ScopedZone utc("UTC");
  // Each derived field reads "at"; only the range rule is also given the name of an end field.
  const auto derived = [](std::string_view name, registry::DerivedText rule,
                          std::string_view end = {}) {
    OutputField f = field(name, FieldKind::Text, "");
    f.derived = registry::Derivation{"at", rule, end};
    return f;
  };
  using registry::DerivedText;
  const std::vector<OutputField> fields = {
      field("at", FieldKind::Time, ""),
      derived("when", DerivedText::Readable),
      derived("date", DerivedText::Day),
      derived("time", DerivedText::TimeOfDay),
      derived("span", DerivedText::ReadableRange, "to"),
  };
  struct Case {
    Json output;
    Json filled;
  };
  // Builds the expected output. A null first argument means that the output had no "at", and then
  // none is expected afterwards either: filling adds the derived fields but never their source.
  const auto all = [](Json at, std::string when, std::string date, std::string time,
                      std::string span) {
    Json out = Json::object();
    if (!at.is_null()) out["at"] = std::move(at);
    out["when"] = std::move(when);
    out["date"] = std::move(date);
    out["time"] = std::move(time);
    out["span"] = std::move(span);
    return out;
  };
  // None of these outputs has "to", so the range reads like the single moment. A text with an
  // offset is shown in local time: 14:30 at +02:00 is 12:30 in UTC. A text without one is taken as
  // local already and keeps its 14:30.
  const std::vector<Case> cases = {
      // Seconds below 1e11, milliseconds from it on: the same moment.
      {Json{{"at", 1793100600}},
       all(1793100600, "Tue 27 Oct, 11:30", "2026-10-27", "11:30", "Tue 27 Oct, 11:30")},
      {Json{{"at", 1793100600000}},
       all(1793100600000, "Tue 27 Oct, 11:30", "2026-10-27", "11:30", "Tue 27 Oct, 11:30")},
      {Json{{"at", "1793100600"}},
       all("1793100600", "Tue 27 Oct, 11:30", "2026-10-27", "11:30", "Tue 27 Oct, 11:30")},
      // A calendar date has no time of day.
      {Json{{"at", "2026-10-27"}}, all("2026-10-27", "Tue 27 Oct", "2026-10-27", "", "Tue 27 Oct")},
      {Json{{"at", "2026-10-27T14:30:00+02:00"}},
       all("2026-10-27T14:30:00+02:00", "Tue 27 Oct, 12:30", "2026-10-27", "12:30",
           "Tue 27 Oct, 12:30")},
      {Json{{"at", "2026-10-27 14:30"}},
       all("2026-10-27 14:30", "Tue 27 Oct, 14:30", "2026-10-27", "14:30", "Tue 27 Oct, 14:30")},
      // Not a moment, or no source at all: the fields are still there, empty.
      {Json{{"at", "soon"}}, all("soon", "", "", "", "")},
      {Json{{"at", "  "}}, all("  ", "", "", "", "")},
      {Json{{"at", true}}, all(true, "", "", "", "")},
      {Json::object(), all(nullptr, "", "", "", "")},
  };
  for (const auto& c : cases) {
    Json out = c.output;
    fill_derived_fields(fields, out);
    EXPECT_EQ(out, c.filled) << c.output.dump();
  }

  // What the run function set is kept; the range reads its end field.
  Json own = {{"at", "2026-10-27 14:30"}, {"to", "2026-10-27 15:00"}, {"when", "mine"}};
  // "when" is already set and must survive, while "span" is absent and is computed from both ends.
  // Both ends fall on the same day, so the end shows only its time.
  fill_derived_fields(fields, own);
  EXPECT_EQ(own["when"], "mine");
  EXPECT_EQ(own["span"], "Tue 27 Oct, 14:30\u201315:00");
  // Outputs that are no object get nothing.
  for (Json other : {Json::array({1}), Json("text"), Json()}) {
    // Filling works in place, so the value from before has to be copied to compare against.
    const Json before = other;
    fill_derived_fields(fields, other);
    EXPECT_EQ(other, before);
  }
}

// The input shares "text" with the sample and has "extra" of its own. "extra" therefore shows
// whether the input was passed on, and "text" shows that the sample is written over it rather than
// the other way round.
TEST(SampleOutput, ByKind) {
  ScopedZone utc("UTC");
  const Json input = {{"text", "hi"}, {"extra", 1}};
  const auto of_kind = [](NodeKind kind, bool passes_on = false) {
    auto t = registry::new_node_type("t.x", "X", kind);
    t.output_fields = {field("text", FieldKind::Text, "Sample text")};
    t.passes_on = passes_on;
    return t;
  };
  // A trigger starts a pipeline, so nothing of the input reaches its sample; the "sample" mark is
  // added instead.
  EXPECT_EQ(sample_output(of_kind(NodeKind::Trigger), input, kNextDay),
            (Json{{"sample", true}, {"text", "Sample text"}}));
  for (auto kind : {NodeKind::Ai, NodeKind::Logic, NodeKind::Approval})
    EXPECT_EQ(sample_output(of_kind(kind), input, kNextDay),
              (Json{{"extra", 1}, {"text", "Sample text"}}));
  // An action passes its input on only when its type says so. The next check is the same action
  // without that flag, and "extra" is gone.
  EXPECT_EQ(sample_output(of_kind(NodeKind::Action, true), input, kNextDay),
            (Json{{"extra", 1}, {"text", "Sample text"}}));
  EXPECT_EQ(sample_output(of_kind(NodeKind::Action), input, kNextDay),
            (Json{{"text", "Sample text"}}));
  // A plain text has no members to write over, so the sample stands alone even for a kind that
  // otherwise keeps its input.
  EXPECT_EQ(sample_output(of_kind(NodeKind::Ai), Json("plain"), kNextDay),
            (Json{{"text", "Sample text"}}));
}

// An MCP step's sample names the server and tool its settings chose, not the catalog's examples.
TEST(SampleOutput, AnMcpStepsSampleNamesItsOwnServerAndTool) {
  ScopedZone utc("UTC");
  auto t = registry::new_node_type("mcp.tool", "MCP tool", NodeKind::Action);
  // The example values differ from those in the settings below, so a catalog value that slips
  // through is easy to tell from a chosen one.
  t.output_fields = {field("text", FieldKind::LongText, "3 open pull requests: …"),
                     field("server", FieldKind::Text, "github"),
                     field("tool", FieldKind::Text, "list_pull_requests")};
  struct Case {
    Json settings;
    Json sample;
  };
  // The server's display name is preferred, and a blank one falls back to the server's id, "s1".
  // The tool's name also goes into the text, because the catalog's example answer would describe a
  // different tool.
  const Case cases[] = {
      {Json{{"server", "s1"}, {"serverName", "Files"}, {"tool", "read_file"}},
       Json{{"server", "Files"}, {"text", "The answer of read_file …"}, {"tool", "read_file"}}},
      {Json{{"server", "s1"}, {"serverName", ""}, {"tool", "read_file"}},
       Json{{"server", "s1"}, {"text", "The answer of read_file …"}, {"tool", "read_file"}}},
      // Nothing chosen yet: the catalog's examples stay.
      {Json::object(), Json{{"server", "github"}, {"text", "3 open pull requests: …"},
                            {"tool", "list_pull_requests"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(node_sample_output(t, c.settings, Json::object(), kNextDay), c.sample)
        << c.settings.dump();
  // Other types are sampled as the catalog says, whatever their settings.
  auto other = t;
  // Only the type id changes, which shows that the special treatment hangs on the id and not on
  // fields or settings that look like those of an MCP step.
  other.type_id = "t.other";
  EXPECT_EQ(node_sample_output(other, cases[0].settings, Json::object(), kNextDay),
            sample_output(other, Json::object(), kNextDay));
}

// ---------------------------------------------------------------------------------------------
// The test of one step

using registry::StepContext;
using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;
using store::StepLog;
using store::StepStatus;

// The text is the only part that differs between failures in this catalog. It comes out as the
// log's error or as the reason for example data, so the tests below compare it word for word.
StepOutcome fail_with(std::string text) {
  return StepFailed{{core::ErrorKind::Other, std::move(text), false, {}}};
}

// Everything the step functions of the test catalog saw.
struct Seen {
  std::atomic<int> paid_reads{0};
  std::atomic<int> sent{0};
  // This list and the four after it grow together, one entry per recorded run, so entries at the
  // same index belong to the same run and back() is the latest one.
  std::vector<Json> settings;
  std::vector<Json> inputs;
  std::vector<std::uint8_t> marks;
  std::vector<std::optional<std::string>> accounts;
  std::vector<registry::DryRun> testing;
};

// The step functions keep a reference to the given Seen, so it has to outlive the registry and
// every run made with it.
registry::Registry test_catalog(Seen& seen) {
  using registry::NodeType;
  registry::Registry r;
  // Steps capture this by value, but the copy still holds the reference, so all of them write into
  // the same Seen.
  const auto record = [&seen](const StepContext& c, const Json& settings, const Json& input) {
    seen.settings.push_back(settings);
    seen.inputs.push_back(input);
    seen.marks.push_back(c.marks);
    seen.accounts.push_back(c.account);
    seen.testing.push_back(c.testing);
  };

  // A trigger whose check finds nothing without an event.
  NodeType quiet = registry::new_node_type("t.trigger.quiet", "Quiet trigger", NodeKind::Trigger);
  quiet.output_fields = {field("subject", FieldKind::Text, "Sample subject"),
                         field("size", FieldKind::Number, "12")};
  // The null input stands for "no event yet". The answer is then a lone note, which the test of
  // the step turns into the reason for showing the sample; with any other input the step hands the
  // event back unchanged.
  quiet.run_fn = [](const StepContext&, const Json&, const Json& input) -> StepOutcome {
    if (input.is_null()) return StepOutput{Json{{"note", "Nothing new in the inbox"}}, {}};
    return StepOutput{input, {}};
  };
  r.types.push_back(quiet);

  // A trigger that gives a sample of its own with gaps.
  NodeType past = registry::new_node_type("t.trigger.past", "Past trigger", NodeKind::Trigger);
  past.output_fields = quiet.output_fields;
  // Marks its own answer as a sample and leaves "size" at 0, which counts as blank. The test can
  // then show that gaps are filled from the field examples while "Real subject" stays.
  past.run_fn = [](const StepContext&, const Json&, const Json&) -> StepOutcome {
    return StepOutput{Json{{"sample", true}, {"subject", "Real subject"}, {"size", 0}}, {}};
  };
  r.types.push_back(past);

  // A trigger that reads its event for real, with settings that read a trigger's output.
  NodeType event = registry::new_node_type("t.trigger.event", "Event trigger", NodeKind::Trigger);
  // Renders its own setting with no item at all, so a value in "echo" could only have come from a
  // trigger output that is current while it runs.
  event.run_fn = [](const StepContext&, const Json& settings, const Json&) -> StepOutcome {
    const std::string text = settings.is_object() ? settings.value("text", "") : "";
    return StepOutput{
        Json{{"subject", "From the trigger"}, {"echo", store::render_template(text, nullptr)}},
        {}};
  };
  r.types.push_back(event);

  // A billed read.
  NodeType paid = registry::new_node_type("t.trigger.paid", "Paid trigger", NodeKind::Trigger);
  paid.cost = registry::Cost{{{"a read", "$0.01"}}, "Acme Data", "Each read is billed."};
  // The example, 3.5, differs from the 9 of the real read, so the output alone tells which of the
  // two was shown.
  paid.output_fields = {field("price", FieldKind::Number, "3.5")};
  paid.run_fn = [&seen](const StepContext&, const Json&, const Json&) -> StepOutcome {
    ++seen.paid_reads;
    return StepOutput{Json{{"price", 9}}, {}};
  };
  r.types.push_back(paid);

  // A sending step that asks first, through the confirm-or-practice gate.
  NodeType send = registry::new_node_type("t.action.send", "Send mail", NodeKind::Action);
  send.provider = "gmail";
  send.sends_out = true;
  send.config_schema = Json::parse(R"({"type":"object","properties":{
      "to":{"type":"string","title":"To"},"confirm":{"type":"boolean"}}})");
  // Records before the gate and counts after it. A dry run ends at the gate, so it leaves an entry
  // in the lists while "sent" stays at 0; moving either line would make the checks on sending
  // meaningless.
  send.run_fn = [&seen, record](const StepContext& c, const Json& settings,
                                const Json& input) -> StepOutcome {
    record(c, settings, input);
    registry::GateContext gate{pipeline_host(c), c.run, c.node_id, c.testing, {}};
    registry::GateAsk ask;
    ask.title = "Send this?";
    ask.data = Json{{"to", settings.value("to", "")}};
    auto passed = registry::confirm_or_practice(gate, settings, std::move(ask));
    // The gate has already settled the step in this case, and its outcome is the step's answer.
    // Going on past it would count as a send.
    if (auto* finished = std::get_if<registry::Finished>(&passed)) return finished->outcome;
    ++seen.sent;
    return StepOutput{Json{{"sent", true}}, {}};
  };
  r.types.push_back(send);

  // A step that reads from its provider's account.
  NodeType lookup = registry::new_node_type("t.action.lookup", "Look up", NodeKind::Action);
  lookup.provider = "crm";
  // "list" carries x-choices, which makes it a choice offered at run time. A test reports it as
  // "(not chosen)" under its title when it is blank.
  lookup.config_schema = Json::parse(R"({"type":"object","order":["who"],"properties":{
      "who":{"type":"string","title":"Who"},"list":{"type":"string","title":"List",
      "x-choices":{}}}})");
  lookup.output_fields = {field("found", FieldKind::YesNo, "true")};
  lookup.run_fn = [record](const StepContext& c, const Json& settings,
                           const Json& input) -> StepOutcome {
    record(c, settings, input);
    // Goes through the host, so a test can count the calls or script the answer. A failed call
    // becomes a failed step with the same message, which the test of the step may then turn into a
    // description.
    auto answer = pipeline_host(c).account_call(c.account.value_or(""), ApiRequest{});
    if (!answer) return fail_with(answer.error().message);
    return StepOutput{answer->body, {}};
  };
  r.types.push_back(lookup);
  // The same step apart from its id and its Live mark. The pair shows that without an account a
  // live step gives its sample output, while the plain one describes what it would do.
  NodeType lookup_live = lookup;
  lookup_live.type_id = "t.action.lookup_live";
  lookup_live.testable = {registry::Testable::Kind::Live, {}};
  r.types.push_back(lookup_live);

  // A step that reads a file it is given.
  NodeType read = registry::new_node_type("t.action.read", "Read file", NodeKind::Action);
  read.testable = {registry::Testable::Kind::Live, {}};
  read.output_fields = {field("text", FieldKind::LongText, "File text")};
  // Fails for every input, with the path in the message, so the tests can tell the general text
  // about the example file from this step's own reason.
  read.run_fn = [](const StepContext&, const Json&, const Json& input) -> StepOutcome {
    return fail_with("Can't open " + input.value("path", std::string()) + ": not found");
  };
  r.types.push_back(read);

  // A step that can't be tested.
  NodeType never = registry::new_node_type("t.action.never", "Never", NodeKind::Action);
  // The reason given here differs from the error below, so the log shows whether the step was run
  // or refused up front.
  never.testable = {registry::Testable::Kind::No, "It only runs in a run."};
  never.run_fn = [](const StepContext&, const Json&, const Json&) -> StepOutcome {
    return fail_with("It broke");
  };
  r.types.push_back(never);

  // A step that hands on what it got, with the settings it got.
  NodeType echo = registry::new_node_type("t.action.echo", "Echo", NodeKind::Action);
  echo.testable = {registry::Testable::Kind::Live, {}};
  // "text" and "title" share an example group, so at most one of them is filled, and neither if
  // the user set one. "note" has no title and isn't in the order list, so it is reported by its
  // key and comes last.
  echo.config_schema = Json::parse(R"({"type":"object","order":["when","text","title"],
      "properties":{"when":{"type":"string","title":"When","x-example":"2026-10-27T09:00:00Z"},
      "text":{"type":"string","title":"Text","x-example":"Hello","x-exampleGroup":"message"},
      "title":{"type":"string","title":"Title","x-example":"Hi","x-exampleGroup":"message"},
      "note":{"type":"string","x-example":"A note"}}})");
  // This text ends up in the log's test_note, apart from the output.
  echo.sample_fn = [](const Json&, const Json&) -> std::optional<std::string> {
    return "Only a test";
  };
  echo.run_fn = [record](const StepContext& c, const Json& settings,
                         const Json& input) -> StepOutcome {
    record(c, settings, input);
    // The input is returned as it arrived, so the output shows what the engine handed over after
    // filling placeholders. The text is rendered here and not before, so it also shows which
    // trigger output was current.
    Json out = {{"input", input}};
    if (settings.is_object() && settings.contains("text"))
      out["text"] = store::render_template(settings["text"].get<std::string>(), input);
    // The second value is the port the step leaves by, and the log must report it.
    return StepOutput{out, std::string("done")};
  };
  r.types.push_back(echo);

  // Copied from echo, so it records and answers the same way; what is under test is the shape of
  // the input that a merging step gets.
  NodeType merge = echo;
  merge.type_id = "t.logic.merge";
  merge.kind = NodeKind::Logic;
  merge.merges_inputs = true;
  merge.sample_fn = nullptr;
  r.types.push_back(merge);

  NodeType script = echo;
  script.type_id = "custom.script";
  // The schema has no properties, so no example settings can be filled in and the used examples in
  // the log come from the declared inputs alone.
  script.config_schema = Json{{"type", "object"}, {"properties", Json::object()}};
  script.sample_fn = nullptr;
  r.types.push_back(script);

  // A source of restricted data, unless its mode says otherwise.
  NodeType clipboard =
      registry::new_node_type("t.trigger.clip", "Clipboard", NodeKind::Trigger);
  // The mark applies unless "mode" is "safe", so an empty configuration is restricted as well.
  clipboard.restricted = {
      registry::Restriction{registry::RestrictedMark::Clipboard,
                            std::pair<std::string_view, std::string_view>{"mode", "safe"},
                            std::nullopt}};
  r.types.push_back(clipboard);

  // AI steps: one that only says what it would send, one whose model doesn't answer.
  NodeType cloud = registry::new_node_type("t.ai.cloud", "Cloud AI", NodeKind::Ai);
  cloud.sends_out = true;
  // Already answers with a description and its reason. The test must lift "why" into the log's
  // example member instead of making up a reason.
  cloud.run_fn = [](const StepContext&, const Json&, const Json&) -> StepOutcome {
    return StepOutput{Json{{"wouldSend", {{"why", "A test doesn't send to the cloud."}}}}, {}};
  };
  r.types.push_back(cloud);
  NodeType local = registry::new_node_type("t.ai.local", "Local AI", NodeKind::Ai);
  local.output_fields = {field("summary", FieldKind::Text, "A short summary")};
  // The message begins with the text of kLocalAiNoAnswer, which is what separates a silent model
  // from other failures. With another beginning no example answer would be offered.
  local.run_fn = [](const StepContext&, const Json&, const Json&) -> StepOutcome {
    return fail_with("The local AI couldn't answer: the model isn't installed");
  };
  r.types.push_back(local);
  return r;
}

// Declaration order matters here. The catalog's functions refer to "seen", the host points at the
// clock, and the context refers to both catalog and clock, so each must be built before its users
// and destroyed after them. GoogleTest makes a new fixture for each test, so counters and lists
// start empty.
class TestNodeRun : public ::testing::Test {
 protected:
  ScopedZone zone_{"UTC"};
  Seen seen;
  registry::Registry catalog = test_catalog(seen);
  core::ManualClock clock{kNextDay};
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>(&clock);
  TestContext context{catalog, host, clock};

  // The defaults are a test with no input and neither permission given, so each call names only
  // what it changes.
  StepLog test(const store::Workflow& w, std::string_view id, Json input = nullptr,
               ReadForReal real = ReadForReal::No, ExampleAnswer answer = ExampleAnswer::No) {
    return engine::test_node(context, w, id, input, real, answer);
  }
};

store::Node node_with(std::string id, std::string type, NodeKind kind, Json config = nullptr) {
  auto n = make_node(std::move(id), std::move(type), kind);
  n.config = std::move(config);
  return n;
}

// One node has a type the catalog doesn't know, the other id isn't in the workflow. Both give a
// complete log with the same error, both times from the clock and an empty name; only the type id
// differs, since it can be read from a node that exists.
TEST_F(TestNodeRun, AStepThatCantBeFound) {
  auto w = pipeline({make_node("x", "gone.type", NodeKind::Action)}, {});
  for (const char* id : {"x", "missing"}) {
    StepLog log = test(w, id);
    EXPECT_EQ(log.status, StepStatus::Failed) << id;
    EXPECT_EQ(log.error, std::string(kCantBeTested));
    EXPECT_EQ(log.attempts, 1u);
    EXPECT_EQ(log.name, "");
    EXPECT_EQ(log.output, nullptr);
    EXPECT_EQ(log.started_at, static_cast<std::uint64_t>(kNextDay));
    EXPECT_EQ(log.finished_at, static_cast<std::uint64_t>(kNextDay));
  }
  EXPECT_EQ(test(w, "x").type_id, "gone.type");
  EXPECT_EQ(test(w, "missing").type_id, "");
}

// The settings ask for confirmation, yet no approval is requested: under the dry-run mark the gate
// ends with a description before it asks anyone.
TEST_F(TestNodeRun, ASendingStepOnlyDescribes) {
  auto send = node_with("s", "t.action.send", NodeKind::Action,
                        Json{{"to", "zir@example.com"}, {"confirm", true}});
  send.account_ref = "acct-1";
  // Makes the account known to the host, so that the step gets the id "acct-1" and the description
  // has no "account" member.
  host->accounts["acct-1"] = AccountSummary{"acct-1", "me@example.com", {}, "", true, false};
  StepLog log = test(pipeline({send}, {}), "s", Json::object());
  EXPECT_EQ(log.status, StepStatus::Succeeded);
  EXPECT_EQ(log.output, Json::parse(R"({"dryRun":true,"wouldDo":{"to":"zir@example.com"}})"));
  EXPECT_EQ(log.example, std::nullopt);
  EXPECT_EQ(seen.sent, 0);
  EXPECT_EQ(host->calls("notify_approval"), 0);
  EXPECT_EQ(seen.accounts, (std::vector<std::optional<std::string>>{"acct-1"}));
  EXPECT_EQ(seen.testing, std::vector<registry::DryRun>{registry::DryRun::Yes});
  EXPECT_EQ(log.name, "Send mail");
  EXPECT_EQ(log.attempts, 1u);

  // Without an account the description says so.
  StepLog none = test(pipeline({node_with("s", "t.action.send", NodeKind::Action,
                                          Json{{"to", "zir@example.com"}})},
                               {}),
                      "s", Json::object());
  EXPECT_EQ(none.output, Json::parse(R"j({"account":"(account not chosen)","dryRun":true,
                                         "wouldDo":{"to":"zir@example.com"}})j"));
  // The step still runs without an account and gets this text in its place, so its function has a
  // value to work with and the description can say what is lacking.
  EXPECT_EQ(seen.accounts.back(), std::string(kAccountNotChosen));
}

TEST_F(TestNodeRun, ABilledReadIsNotMadeUnlessAskedFor) {
  auto w = pipeline({make_node("p", "t.trigger.paid", NodeKind::Trigger)}, {});
  StepLog log = test(w, "p");
  EXPECT_EQ(seen.paid_reads, 0);
  EXPECT_EQ(log.status, StepStatus::Succeeded);
  // No attempt is counted, because the read was never made; the output is built from the catalog
  // alone.
  EXPECT_EQ(log.attempts, 0u);
  EXPECT_EQ(log.output, (Json{{"price", 3.5}, {"sample", true}}));
  EXPECT_EQ(log.example, (store::Example{"A real read is billed by Acme Data.", true, false}));
  // The JSON form leaves out the last flag because it is false, so a reader has to take an absent
  // member as no.
  EXPECT_EQ(store::step_log_json(log)["example"].dump(),
            R"({"why":"A real read is billed by Acme Data.","billed":true})");

  // Once the user agrees, the step runs once and the log is an ordinary one, without an example
  // reason or the "sample" mark.
  StepLog real = test(w, "p", nullptr, ReadForReal::Yes);
  EXPECT_EQ(seen.paid_reads, 1);
  EXPECT_EQ(real.output, (Json{{"price", 9}}));
  EXPECT_EQ(real.example, std::nullopt);
}

// There are two ways to end up with example data: a trigger that answers with only a note, whose
// note becomes the reason, and one that marks its own answer as a sample, for which the reason is
// kNoPastEvent. In the second, "size" goes from 0 to 12 while the trigger's subject is kept.
TEST_F(TestNodeRun, ATriggerWithoutAPastEventShowsItsSample) {
  StepLog quiet = test(pipeline({make_node("q", "t.trigger.quiet", NodeKind::Trigger)}, {}), "q");
  EXPECT_EQ(quiet.status, StepStatus::Succeeded);
  EXPECT_EQ(quiet.output, (Json{{"sample", true}, {"size", 12}, {"subject", "Sample subject"}}));
  EXPECT_EQ(quiet.example, (store::Example{"Nothing new in the inbox", false, false}));
  EXPECT_EQ(quiet.error, std::nullopt);

  StepLog past = test(pipeline({make_node("p", "t.trigger.past", NodeKind::Trigger)}, {}), "p");
  EXPECT_EQ(past.output, (Json{{"sample", true}, {"size", 12}, {"subject", "Real subject"}}));
  EXPECT_EQ(past.example, (store::Example{std::string(kNoPastEvent), false, false}));

  // With an event to read, the trigger's answer stands.
  StepLog given = test(pipeline({make_node("q", "t.trigger.quiet", NodeKind::Trigger)}, {}), "q",
                       Json{{"subject", "typed"}});
  EXPECT_EQ(given.output, (Json{{"subject", "typed"}}));
  EXPECT_EQ(given.example, std::nullopt);
}

// Each declared input that is absent gets a value by its declared kind, and one without a kind is
// treated as text. "count" was given, so it stays 5 and isn't listed among the used examples.
TEST_F(TestNodeRun, CustomScriptInputsGetPlaceholders) {
  auto script = node_with("c", "custom.script", NodeKind::Action,
                          Json{{"inputs", "count: number, tags: list, any_one, note: text"}});
  auto w = pipeline({script}, {});
  StepLog log = test(w, "c", Json{{"count", 5}});
  const Json expected = {{"count", 5},
                         {"tags", Json::array({"first", "second"})},
                         {"any_one", "Hello from a Talvick test."},
                         {"note", "Hello from a Talvick test."}};
  // The log and the step must agree on the filled input; otherwise the user would see something
  // other than what the script was run with.
  EXPECT_EQ(log.input, expected);
  EXPECT_EQ(log.output["input"], expected);
  EXPECT_EQ(log.used_examples, (std::vector<std::string>{"{{tags}}", "{{any_one}}", "{{note}}"}));

  // Null becomes an object; other inputs stay; inputs that don't read give no placeholders.
  EXPECT_EQ(test(w, "c").input.size(), 4u);
  // A text can't take members, so it passes through as it is.
  EXPECT_EQ(test(w, "c", Json("text")).input, Json("text"));
  // A name that starts with a digit doesn't read as a declaration. The null input still becomes an
  // object, just without placeholders, and the test goes on.
  auto broken = node_with("c", "custom.script", NodeKind::Action, Json{{"inputs", "9lives"}});
  EXPECT_EQ(test(pipeline({broken}, {}), "c").input, Json::object());
}

// Testing a step whose settings read the trigger needs the trigger's output first, so the trigger
// upstream is tested too and its answer is current while the step runs.
TEST_F(TestNodeRun, TriggerPlaceholdersReadTheTriggersTest) {
  auto w = pipeline({make_node("t", "t.trigger.event", NodeKind::Trigger),
                     node_with("e", "t.action.echo", NodeKind::Action,
                               Json{{"text", "Re: {{trigger.subject}}"},
                                    {"title", "x"},
                                    {"when", "now"},
                                    {"note", "n"}})},
                    {{"t", "e"}});
  // Stands for a trigger output the calling thread already had. It must not leak into the tested
  // step, and it must be back once the test returns.
  store::ScopedTriggerContext outer(Json{{"subject", "outer"}});
  StepLog log = test(w, "e", Json::object());
  EXPECT_EQ(log.output["text"], "Re: From the trigger");
  // The trigger itself sees no trigger output, and the caller's is back afterwards.
  auto trigger = node_with("t", "t.trigger.event", NodeKind::Trigger,
                           Json{{"text", "{{trigger.subject}}"}});
  // Here the trigger is the step under test, so there is no output to read yet. The placeholder
  // renders as empty rather than as "outer".
  StepLog own = test(pipeline({trigger}, {}), "t");
  EXPECT_EQ(own.output["echo"], "");
  EXPECT_EQ(store::lookup_placeholder(nullptr, "trigger.subject"), Json("outer"));
}

// Blank is judged on the rendered value but the setting is passed on unrendered. "{{name}}" gives
// "Zir" and stays as typed, "{{gone}}" gives nothing and is replaced by the example, and a lone
// space counts as blank too.
TEST_F(TestNodeRun, ExampleSettingsStandInForBlankOnes) {
  auto echo = [](Json config) { return node_with("e", "t.action.echo", NodeKind::Action, config); };
  struct Case {
    const char* what;
    Json config;
    Json input;
    Json ran_with;
    std::vector<std::string> used;
  };
  // In the first case both members of the "message" group are blank, and only "text", which comes
  // first in the schema's order, is filled. In the second the user's "title" already serves the
  // group, so "text" stays absent. The date example moves from the 27th to the 28th because the
  // clock is a day past the examples' day.
  const std::vector<Case> cases = {
      {"all blank: one of the group, dates moved", Json::object(), Json::object(),
       Json{{"when", "2026-10-28T09:00:00Z"}, {"text", "Hello"}, {"note", "A note"}},
       {"When", "Text", "note"}},
      {"the group filled by its other member", Json{{"title", "Mine"}, {"when", " "}},
       Json::object(),
       Json{{"when", "2026-10-28T09:00:00Z"}, {"title", "Mine"}, {"note", "A note"}},
       {"When", "note"}},
      {"a setting filled from the input", Json{{"text", "{{name}}"}, {"when", "{{gone}}"}},
       Json{{"name", "Zir"}},
       Json{{"when", "2026-10-28T09:00:00Z"}, {"text", "{{name}}"}, {"note", "A note"}},
       {"When", "note"}},
  };
  for (const auto& c : cases) {
    StepLog log = test(pipeline({echo(c.config)}, {}), "e", c.input);
    // Stops the test here if nothing was recorded, since back() on an empty vector is undefined.
    ASSERT_FALSE(seen.settings.empty());
    EXPECT_EQ(seen.settings.back(), c.ran_with) << c.what;
    EXPECT_EQ(log.used_examples, c.used) << c.what;
    EXPECT_EQ(log.test_note, "Only a test");
    EXPECT_EQ(log.port, "done");
  }
}

// With no account chosen, the step's place is taken before it reaches its provider. What is shown
// depends on the type: a description of the settings, with placeholders rendered from the input,
// or the sample output for a live step.
TEST_F(TestNodeRun, AnActionWithoutItsAccount) {
  // A describing step shows what it would do, with the run-time choice not chosen.
  auto w = pipeline({node_with("l", "t.action.lookup", NodeKind::Action, Json{{"who", "{{name}}"}})},
                    {});
  StepLog log = test(w, "l", Json{{"name", "Zir"}});
  EXPECT_EQ(log.status, StepStatus::Succeeded);
  EXPECT_EQ(log.example, (store::Example{"No account is chosen for this step yet.", false, true}));
  EXPECT_EQ(log.output, Json::parse(R"j({"account":"(account not chosen)","dryRun":true,
      "wouldDo":{"List":"(not chosen)","Who":"Zir"}})j"));
  // The description comes from settings alone, so the provider must not have been called.
  EXPECT_EQ(host->calls("account_call"), 0);

  // A live step shows its sample output instead.
  auto live = pipeline({make_node("l", "t.action.lookup_live", NodeKind::Action)}, {});
  StepLog shown = test(live, "l", Json::object());
  EXPECT_EQ(shown.output, (Json{{"found", true}}));
  EXPECT_EQ(shown.example, (store::Example{"No account is chosen for this step yet.", false, false}));
}

// The account is there this time, so the step does run, and it fails because a run-time choice is
// still open. That failure is turned into a description whose reason names the setting by its
// title.
TEST_F(TestNodeRun, RunTimeChoicesNotChosen) {
  auto w = pipeline({node_with("l", "t.action.lookup", NodeKind::Action, Json{{"who", "x"}})}, {});
  w.nodes[0].account_ref = "acct-1";
  host->on_account_call = [](const std::string&, ApiRequest) -> ApiResult {
    return std::unexpected(ApiError::plain("List is required"));
  };
  StepLog log = test(w, "l", Json::object());
  EXPECT_EQ(log.example, (store::Example{"List not chosen yet.", false, true}));
  EXPECT_EQ(log.output, Json::parse(R"j({"dryRun":true,"wouldDo":{"List":"(not chosen)","Who":"x"}})j"));
}

// The reason depends on the input's "sample" mark. A marked input names a file the user never
// picked, so the general text is given; an unmarked one is the user's own, and the step's message
// with its path says more.
TEST_F(TestNodeRun, AMissingExampleFile) {
  auto w = pipeline({make_node("r", "t.action.read", NodeKind::Action)}, {});
  StepLog log = test(w, "r", Json{{"sample", true}, {"path", "/nowhere/report.pdf"}});
  EXPECT_EQ(log.status, StepStatus::Succeeded);
  EXPECT_EQ(log.example, (store::Example{std::string(kExampleFileMissing), false, false}));
  EXPECT_EQ(log.output, (Json{{"text", "File text"}}));

  // A real input keeps the note as the reason.
  StepLog real = test(w, "r", Json{{"path", "/nowhere/report.pdf"}});
  EXPECT_EQ(real.example->why, "Can't open /nowhere/report.pdf: not found");
}

// The step is run and its own error is kept. No example data covers the failure, unlike the live
// step above that couldn't open its file.
TEST_F(TestNodeRun, AStepThatCantBeTestedKeepsItsFailure) {
  StepLog log = test(pipeline({make_node("n", "t.action.never", NodeKind::Action)}, {}), "n",
                     Json::object());
  EXPECT_EQ(log.status, StepStatus::Failed);
  EXPECT_EQ(log.error, "It broke");
  EXPECT_EQ(log.example, std::nullopt);
  EXPECT_EQ(log.attempts, 1u);
}

// A cloud step describes what it would send and succeeds. A silent local model is a failure at
// first, with only an offer of an example, so that the user doesn't take made-up text for the
// model's answer.
TEST_F(TestNodeRun, AiSteps) {
  StepLog cloud = test(pipeline({make_node("c", "t.ai.cloud", NodeKind::Ai)}, {}), "c",
                       Json::object());
  EXPECT_EQ(cloud.example, (store::Example{"A test doesn't send to the cloud.", false, true}));

  auto w = pipeline({make_node("l", "t.ai.local", NodeKind::Ai)}, {});
  StepLog offered = test(w, "l", Json{{"text", "hi"}});
  EXPECT_EQ(offered.status, StepStatus::Failed);
  EXPECT_TRUE(offered.offer_example);
  EXPECT_EQ(offered.example, std::nullopt);

  StepLog answered = test(w, "l", Json{{"text", "hi"}}, ReadForReal::No, ExampleAnswer::Yes);
  EXPECT_EQ(answered.status, StepStatus::Succeeded);
  // The sample summary is written over the input, as for other AI steps, so "text" stays available
  // to the steps that follow. The model's error moves from the error member to the example's
  // reason.
  EXPECT_EQ(answered.output, (Json{{"summary", "A short summary"}, {"text", "hi"}}));
  EXPECT_EQ(answered.error, std::nullopt);
  EXPECT_EQ(answered.example->why, "The local AI couldn't answer: the model isn't installed");
  EXPECT_FALSE(answered.offer_example);
}

TEST_F(TestNodeRun, RestrictedMarksOfTheStepsBefore) {
  // Tests the echo step below the clipboard trigger and returns the marks it ran with. They come
  // from the settings of the step before it, so only the trigger's mode varies.
  const auto marks_with = [&](Json mode) {
    auto w = pipeline({node_with("c", "t.trigger.clip", NodeKind::Trigger, mode),
                       node_with("e", "t.action.echo", NodeKind::Action, Json{{"text", "x"}})},
                      {{"c", "e"}});
    (void)test(w, "e", Json::object());
    return seen.marks.back();
  };
  const auto clipboard =
      static_cast<std::uint8_t>(1u << static_cast<int>(registry::RestrictedMark::Clipboard));
  EXPECT_EQ(marks_with(Json::object()), clipboard);
  EXPECT_EQ(marks_with(Json{{"mode", "open"}}), clipboard);
  EXPECT_EQ(marks_with(Json{{"mode", "safe"}}), 0);
}

// A merging step expects a list with an item per branch. A single input is wrapped for it, and one
// that is already a list is handed over as it is, so [1, 2] doesn't become [[1, 2]].
TEST_F(TestNodeRun, MergingStepsGetAList) {
  auto w = pipeline({node_with("m", "t.logic.merge", NodeKind::Logic, Json{{"text", "x"}})}, {});
  StepLog log = test(w, "m", Json{{"a", 1}});
  EXPECT_EQ(seen.inputs.back(), Json::array({Json{{"a", 1}}}));
  // The log keeps the input as the user gave it; the wrapping is only for the step.
  EXPECT_EQ(log.input, (Json{{"a", 1}}));
  (void)test(w, "m", Json::array({1, 2}));
  EXPECT_EQ(seen.inputs.back(), Json::array({1, 2}));
}

// Unknown fields come back as no value rather than as an empty list, both for a node whose type
// isn't in the catalog and for an id that isn't in the pipeline. Callers can thus tell "not known"
// from "has none".
TEST_F(TestNodeRun, FieldsFromStep) {
  auto w = pipeline({make_node("q", "t.trigger.quiet", NodeKind::Trigger),
                     make_node("x", "gone.type", NodeKind::Action)},
                    {});
  auto flow = registry::build_field_flow(catalog, w);
  auto fields = fields_from_step(flow, "q");
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->size(), 2u);
  EXPECT_EQ(fields_from_step(flow, "x"), std::nullopt);
  EXPECT_EQ(fields_from_step(flow, "missing"), std::nullopt);
}

}  // namespace
}  // namespace talvick::pipelines::engine
