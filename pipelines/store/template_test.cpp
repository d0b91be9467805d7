/*
 * Checks template rendering, path lookup, the per-thread trigger output, upstream walks,
 * white-space trimming and time parsing. Rendering runs mostly from data files: read_cases turns
 * one file into a list of cases, and the parameterised test renders each case under its own
 * trigger output and compares the text. The other tests hold their inputs in the source, several
 * as tables of rows. The trigger output is state that outlives a single test on the same thread,
 * so the tests that set it leave it cleared at their end.
 */
#include "pipelines/store/template.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tests/support/scoped_env.h"

namespace talvick::pipelines::store {
namespace {

namespace fs = std::filesystem;

// Built from the source directory given at compile time, so the cases are found whatever directory
// the test is started in.
const fs::path kCaseDir = fs::path(TALVICK_SOURCE_DIR) / "pipelines/store/testdata/template";

// One case of a data file. The files hold lines of the form
//   case <name>
//   template <JSON string>
//   input <JSON value>
//   trigger <JSON value>          (optional: the trigger output current while rendering)
//   names <JSON list of strings>  (optional: what find_placeholders lists for the template)
//   expect <JSON string>
// Texts are JSON strings so that tabs, line breaks, no-break spaces and trailing blanks are
// visible and survive editors. Lines starting with "#" and blank lines are ignored.
struct Case {
  std::string where;  // file:line of the "case" line
  std::string name;
  // Optional so that a case without the line can be told from one whose text is the empty string;
  // read_cases rejects only the former.
  std::optional<std::string> templ;
  std::optional<core::Json> input;
  // A "trigger null" line gives a trigger output that is current and null, which is different from
  // no line at all: "trigger." names then no longer fall back to the input.
  std::optional<core::Json> trigger;
  std::optional<std::vector<std::string>> names;
  std::optional<std::string> expect;
};

// Reads the file line by line, each line after a "case" line filling a field of the latest case.
// Failure is told only through `error`, with an empty list returned; on success `error` is not
// touched, so the caller must pass it in empty.
std::vector<Case> read_cases(const fs::path& file, std::string& error) {
  std::ifstream in(file);
  if (!in) {
    error = "cannot open " + file.string();
    return {};
  }
  std::vector<Case> cases;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Skipped lines are counted first, so the numbers in messages match the file. Only a truly
    // empty line counts as blank: one made of spaces goes on and ends in an error.
    if (line.empty() || line.front() == '#') continue;
    auto where = file.filename().string() + ":" + std::to_string(number);
    auto space = line.find(' ');
    auto word = line.substr(0, space);
    // Without the check, a line with no space would add 1 to npos, wrap round to 0 and give the
    // whole line as its own value.
    auto rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (word == "case") {
      // The name is kept as raw text, so it has to be handled before the rest of a line is parsed
      // as JSON.
      cases.push_back(Case{where, rest});
      continue;
    }
    // Guards the cases.back() below, which is undefined on an empty list.
    if (cases.empty()) {
      error = where + ": \"" + word + "\" before the first case";
      return {};
    }
    // Read as the system reads step data, so numbers keep the kind their text gives.
    auto parsed = core::parse_json(rest);
    if (!parsed) {
      error = where + ": not JSON: " + parsed.error().message;
      return {};
    }
    core::Json value = std::move(*parsed);
    auto& c = cases.back();
    // The type is part of each condition, so a known word with the wrong kind of value, such as
    // "template 5", falls through to the error at the end. A repeated line replaces the earlier
    // value.
    if (word == "template" && value.is_string()) {
      c.templ = value.get<std::string>();
    } else if (word == "expect" && value.is_string()) {
      c.expect = value.get<std::string>();
    } else if (word == "input") {
      c.input = std::move(value);
    } else if (word == "trigger") {
      c.trigger = std::move(value);
    } else if (word == "names" && value.is_array()) {
      c.names = value.get<std::vector<std::string>>();
    } else {
      error = where + ": unknown or malformed line \"" + word + "\"";
      return {};
    }
  }
  // Completeness can only be judged once every line is read, since the lines of a case may come in
  // any order. "trigger" and "names" may be missing.
  for (const auto& c : cases) {
    if (!c.templ || !c.input || !c.expect) {
      error = c.where + ": case \"" + c.name + "\" needs template, input and expect";
      return {};
    }
  }
  return cases;
}

// A value from JSON text in a test's source; the text is known to be well formed.
core::Json json(std::string_view text) {
  // A non-fatal expectation, because the fatal kind needs a function that returns nothing;
  // malformed text is reported and the test carries on with null.
  auto value = core::parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : core::Json();
}

// Each entry is both the stem of a data file and the suffix of a test name, so it must stay within
// the characters GoogleTest allows there.
const std::vector<std::string> kGroups = {"syntax", "paths", "values", "trigger"};

class TemplateCases : public testing::TestWithParam<std::string> {};

TEST_P(TemplateCases, RenderAsExpected) {
  std::string error;
  auto cases = read_cases(kCaseDir / (GetParam() + ".txt"), error);
  ASSERT_TRUE(error.empty()) << error;
  // Without this, a file that holds no cases would pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where + " " + c.name);
    // Without a trigger line no trigger output is current, as on a thread outside a run.
    ScopedTriggerContext scope(c.trigger);
    EXPECT_EQ(render_template(*c.templ, *c.input), *c.expect);
    if (c.names) {
      EXPECT_EQ(find_placeholders(*c.templ), *c.names);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Template, TemplateCases, testing::ValuesIn(kGroups),
                         [](const auto& info) { return info.param; });

// Comparing whole sets catches both mistakes: a data file added without its group, which would
// never run, and a group whose file is gone.
TEST(TemplateCaseFiles, EveryFileIsAGroupThatRuns) {
  std::set<std::string> found;
  for (const auto& entry : fs::directory_iterator(kCaseDir))
    if (entry.path().extension() == ".txt") found.insert(entry.path().stem().string());
  EXPECT_EQ(found, std::set<std::string>(kGroups.begin(), kGroups.end()));
}

// Compares addresses rather than contents, which proves that the result points into the caller's
// value and is not a copy. The misses are an index past the end (the list has 0 and 1), a step
// into the number 10, and a key in the wrong case.
TEST(TemplateLookupPath, LeadsIntoTheValueItself) {
  auto value = json(R"({"a": {"b": [10, {"c": "x"}]}})");
  EXPECT_EQ(lookup_path(value, ""), &value);
  EXPECT_EQ(lookup_path(value, " \t"), &value);
  EXPECT_EQ(lookup_path(value, "a.b.1.c"), &value["a"]["b"][1]["c"]);
  EXPECT_EQ(lookup_path(value, "\u00a0a.b\n"), &value["a"]["b"]);
  EXPECT_EQ(lookup_path(value, "a.b.2"), nullptr);
  EXPECT_EQ(lookup_path(value, "a.b.0.c"), nullptr);
  EXPECT_EQ(lookup_path(value, "a.B"), nullptr);
}

// Null and missing both render as nothing, so the difference shows only in the lookup's result.
// "n.0" finds nothing because a number has no parts to step into.
TEST(TemplateLookupPlaceholder, TellsNullFromNothing) {
  auto item = json(R"({"a": null, "n": 3})");
  auto null_value = lookup_placeholder(item, "a");
  ASSERT_TRUE(null_value.has_value());
  EXPECT_TRUE(null_value->is_null());
  EXPECT_FALSE(lookup_placeholder(item, "missing").has_value());
  EXPECT_FALSE(lookup_placeholder(item, "n.0").has_value());
}

TEST(TemplateLookupPlaceholder, GivesAnIndependentCopy) {
  auto item = json(R"({"o": {"k": "before"}})");
  auto copy = lookup_placeholder(item, "o");
  ASSERT_TRUE(copy.has_value());
  item["o"]["k"] = "after";
  EXPECT_EQ((*copy)["k"], "before");
}

TEST(TemplateRender, KeepsBytesThatAreNotUtf8) {
  // A template is copied byte for byte around its placeholders.
  std::string text = "\xff{{a}}\xfe";
  EXPECT_EQ(render_template(text, json(R"({"a": "ok"})")), "\xffok\xfe");
  // A text value stands as it is; inside a list it becomes JSON, where a stray byte is written
  // as the replacement character rather than failing the render.
  core::Json item = {{"s", "\xff"}, {"l", {"\xff"}}};
  EXPECT_EQ(render_template("{{s}}", item), "\xff");
  EXPECT_EQ(render_template("{{l}}", item), "[\"\xEF\xBF\xBD\"]");
}

TEST(TemplateRender, TextOfAnEmptyTemplateIsEmpty) {
  EXPECT_EQ(render_template("", json(R"({"a": 1})")), "");
  EXPECT_TRUE(find_placeholders("").empty());
}

// Cutting the prefix off "trigger." leaves an empty path, which leads to the whole trigger output.
// With none current, the name is looked up in the null item passed here, where no step succeeds,
// so the result is none.
std::optional<core::Json> current_trigger() {
  // The current trigger output is observable through the lookup of "trigger.".
  return lookup_placeholder(core::Json(), "trigger.");
}

TEST(TemplateTriggerContext, ScopeRestoresTheOuterTrigger) {
  set_trigger_context(json(R"({"subject": "outer"})"));
  {
    ScopedTriggerContext step(json(R"({"subject": "inner"})"));
    EXPECT_EQ(render_template("{{trigger.subject}}", core::Json::object()), "inner");
  }
  EXPECT_EQ(render_template("{{trigger.subject}}", core::Json::object()), "outer");
  // The trigger output belongs to the thread, not to the test, and would otherwise still be
  // current in later tests.
  set_trigger_context(std::nullopt);
}

TEST(TemplateTriggerContext, ScopeWithNoneBeforeLeavesNone) {
  set_trigger_context(std::nullopt);
  {
    ScopedTriggerContext step(json(R"({"subject": "inner"})"));
    ASSERT_TRUE(current_trigger().has_value());
  }
  EXPECT_FALSE(current_trigger().has_value());
  // With no trigger output current, "trigger.subject" is an ordinary path, so a member of the item
  // named "trigger" answers it.
  auto item = json(R"({"trigger": {"subject": "item"}})");
  EXPECT_EQ(render_template("{{trigger.subject}}", item), "item");
}

TEST(TemplateTriggerContext, ScopeOfNoTriggerHidesTheOuterOne) {
  set_trigger_context(json(R"({"subject": "outer"})"));
  {
    ScopedTriggerContext step(std::nullopt);
    EXPECT_FALSE(current_trigger().has_value());
  }
  EXPECT_EQ((*current_trigger())["subject"], "outer");
  set_trigger_context(std::nullopt);
}

// Leaving the try block by the exception destroys the scope before the handler runs, so the outer
// value is back by the time it is checked.
TEST(TemplateTriggerContext, ScopeRestoresWhenTheStepThrows) {
  set_trigger_context(core::Json("outer"));
  try {
    ScopedTriggerContext step(core::Json("inner"));
    throw std::runtime_error("step failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(current_trigger(), core::Json("outer"));
  set_trigger_context(std::nullopt);
}

// Each swap returns what the one before it put in place: none, then 1, then 2, with the last swap
// also clearing the thread's value.
TEST(TemplateTriggerContext, SwapHandsBackThePreviousOne) {
  set_trigger_context(std::nullopt);
  EXPECT_FALSE(swap_trigger_context(core::Json(1)).has_value());
  EXPECT_EQ(swap_trigger_context(core::Json(2)), core::Json(1));
  EXPECT_EQ(swap_trigger_context(std::nullopt), core::Json(2));
  EXPECT_FALSE(current_trigger().has_value());
}

// The new thread starts with no trigger output although the main thread has one, so its first
// render reads the item. Its own setting then changes neither the main thread's value nor needs
// clearing, as it ends with the thread.
TEST(TemplateTriggerContext, EachThreadHasItsOwn) {
  set_trigger_context(json(R"({"subject": "main"})"));
  std::string seen_before, seen_after;
  std::thread other([&] {
    auto item = json(R"({"trigger": {"subject": "item"}})");
    seen_before = render_template("{{trigger.subject}}", item);
    set_trigger_context(json(R"({"subject": "other"})"));
    seen_after = render_template("{{trigger.subject}}", item);
  });
  // The join must come before the strings are read, since the other thread writes them.
  other.join();
  EXPECT_EQ(seen_before, "item");
  EXPECT_EQ(seen_after, "other");
  EXPECT_EQ(render_template("{{trigger.subject}}", core::Json::object()), "main");
  set_trigger_context(std::nullopt);
}

// The text counts as unchanged only when the input is an object holding an equal text under the
// same name; an input that is itself the text "Hello" does not match. An empty text is still an
// outcome, distinct from none.
TEST(TemplateChangedTextField, OnlyANewTextCounts) {
  struct Row {
    const char* output;
    const char* input;
    std::optional<std::string_view> field;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {R"({"text": "Hello"})", R"({"text": "Hello"})", "text", std::nullopt},
      {R"({"text": "Hello"})", R"({"text": "Hi"})", "text", "Hello"},
      {R"({"text": "Hello"})", R"("Hello")", "text", "Hello"},
      {R"({"text": "Hello"})", R"({})", "text", "Hello"},
      {R"({"text": "Hello"})", R"({"text": ["Hello"]})", "text", "Hello"},
      {R"({"text": 5})", R"({})", "text", std::nullopt},
      {R"({"text": null})", R"({})", "text", std::nullopt},
      {R"({"text": "Hello"})", R"({})", std::nullopt, std::nullopt},
      {R"({"text": "Hello"})", R"({})", "other", std::nullopt},
      {R"({"text": ""})", R"({})", "text", ""},
      {R"(["Hello"])", R"({})", "text", std::nullopt},
      {R"("Hello")", R"("Hello")", "text", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.output) + " / " + row.input);
    EXPECT_EQ(changed_text_field(json(row.output), json(row.input), row.field), row.expected);
  }
}

// The walk reads only from_node and to_node, so the fixed "out" and "in" have no effect on the
// results.
Edge link(std::string from, std::string to) { return Edge{from + "-" + to, from, "out", to, "in"}; }

TEST(TemplateUpstreamNodes, WalksBackwardsOverTheLinks) {
  using Ids = std::set<std::string>;
  const std::vector<Edge> chain = {link("a", "b"), link("b", "c")};
  EXPECT_EQ(upstream_nodes(chain, "c"), (Ids{"a", "b"}));
  EXPECT_EQ(upstream_nodes(chain, "b"), (Ids{"a"}));
  EXPECT_EQ(upstream_nodes(chain, "a"), Ids{});
  EXPECT_EQ(upstream_nodes(chain, "unknown"), Ids{});
  EXPECT_EQ(upstream_nodes({}, "a"), Ids{});

  // From "a" the walk finds "b", and from "b" it finds "a" again. An id is queued only when first
  // found, which is what ends the walk on a cycle.
  const std::vector<Edge> cycle = {link("a", "b"), link("b", "a")};
  EXPECT_EQ(upstream_nodes(cycle, "a"), (Ids{"a", "b"}));

  const std::vector<Edge> self = {link("a", "a")};
  EXPECT_EQ(upstream_nodes(self, "a"), (Ids{"a"}));

  // Two branches that meet, one of them reached twice.
  const std::vector<Edge> diamond = {link("t", "x"), link("t", "y"),   link("x", "z"),
                                     link("y", "z"), link("z", "out"), link("out", "later")};
  // Both "x" and "y" lead back to "t", which is queued once. "later" lies downstream of "out" and
  // so stays out of the set.
  EXPECT_EQ(upstream_nodes(diamond, "out"), (Ids{"t", "x", "y", "z"}));
  EXPECT_EQ(upstream_nodes(diamond, "z"), (Ids{"t", "x", "y"}));
}

// The raw byte a0 is not a no-break space, which in UTF-8 is the pair c2 a0, so it survives after
// ff. A lone c2 is an unfinished sequence and is kept too.
TEST(TemplateTrimUnicodeSpace, TrimsEveryKindOfWhiteSpace) {
  struct Row {
    std::string_view text;
    std::string_view expected;
  };
  const Row rows[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"\u00a0a b\u00a0", "a b"},
      {"\u3000\u2003\u2028x\u2029\u202f\u205f\u1680\u0085", "x"},
      // Zero-width space and the byte-order mark are not white space.
      {"\u200bx\ufeff", "\u200bx\ufeff"},
      // Four-byte characters and stray bytes at the ends are kept.
      {"\U0001F600 ", "\U0001F600"},
      {" \xff\xa0 ", "\xff\xa0"},
      {"\xc2", "\xc2"},
  };
  for (const auto& row : rows) EXPECT_EQ(trim_unicode_space(row.text), row.expected);
}

}  // namespace
}  // namespace talvick::pipelines::store

namespace talvick::pipelines::store {
namespace {

TEST(TemplateParseTimeValue, NumbersTextsAndNothing) {
  // Results are in local time, so the zone is fixed to make the expected fields hold on any
  // machine. In UTC, 13:30 at +02:00 reads as 11:30.
  test::ScopedZone utc("UTC");
  using core::AllDay;
  using core::LocalDateTime;
  const LocalDateTime at{2026, 10, 27, 11, 30, 0};
  struct Row {
    const char* value;
    std::optional<core::Moment> expected;
  };
  // Compares kind before content, so a calendar date never equals a date and time, and the
  // std::get calls below cannot meet the wrong alternative. For calendar dates only year, month
  // and day count.
  const auto same = [](const std::optional<core::Moment>& a, const std::optional<core::Moment>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->index() != b->index()) return false;
    if (const auto* day = std::get_if<AllDay>(&*a)) {
      const auto& other = std::get<AllDay>(*b).date;
      return day->date.year == other.year && day->date.month == other.month &&
             day->date.day == other.day;
    }
    return std::get<LocalDateTime>(*a) == std::get<LocalDateTime>(*b);
  };
  // 1793100600 is below 100,000,000,000 and is multiplied by 1000, giving the same moment as
  // 1793100600000. The limit applies to the magnitude, so the negative number is read as
  // milliseconds as well. 1e300 does not fit in 64 bits and is held at the largest value.
  const std::vector<Row> rows = {
      {"1793100600000", at},  // 1e11 or more: milliseconds
      {"1793100600", at},     // below: seconds
      {"1793100600.0", at},
      {"-1793100600000", LocalDateTime{1913, 3, 7, 12, 30, 0}},
      {R"("1793100600")", at},
      {R"("  1793100600 ")", at},
      {R"("2026-10-27")", AllDay{LocalDateTime{2026, 10, 27, 0, 0, 0}}},
      {R"("2026-10-27 11:30")", at},
      {R"("2026-10-27T13:30:00+02:00")", at},
      {R"("2026-10-27T11:30:00Z")", at},
      {"1e300", LocalDateTime(core::local_datetime_from_ms(INT64_MAX).fields)},
      {R"("")", std::nullopt},
      {R"("  ")", std::nullopt},
      {R"("soon")", std::nullopt},
      {R"("nan")", std::nullopt},
      {R"("inf")", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1793100600]", std::nullopt},
      {R"({"at": 1})", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_TRUE(same(parse_time_value(core::Json::parse(row.value)), row.expected));
  }
}

}  // namespace
}  // namespace talvick::pipelines::store
