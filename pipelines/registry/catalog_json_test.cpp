/*
 * Pins the catalog's JSON text byte for byte: the real registry against a stored file, and
 * hand-built types against literals written out here. Tests that care about structure more than
 * exact text read the result back into an OrderedJson and count its members. The last three tests
 * drive JsonTextWriter and the shared port and field writers directly, each with its own output
 * string. A change to the order, the names or the number of the members therefore shows up in
 * several tests at once.
 */
#include "pipelines/registry/catalog_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pipelines/registry/registry.h"

namespace talvick::pipelines::registry {
namespace {

namespace fs = std::filesystem;
using core::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// TALVICK_SOURCE_DIR must be defined as a string when this is compiled. The path leads into the
// source tree, so an update run rewrites the stored file itself and not a copy.
const fs::path kGolden = fs::path(TALVICK_SOURCE_DIR) / "pipelines/registry/testdata/catalog.json";

// Reads in binary mode so that line breaks reach the comparison untranslated. A file that can't be
// opened gives empty text, which the golden test then reports as a difference at byte 0.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The file holds the answer followed by one line break, so that it reads well in a diff.
TEST(CatalogJson, MatchesTheGoldenFile) {
  const std::string actual = registry_json_text(node_registry()) + "\n";
  // Only a value that begins with '1' rewrites the file; unset, empty or "0" compares as usual.
  // The run ends as skipped, not passed, because nothing was compared.
  if (const char* update = std::getenv("TALVICK_UPDATE_GOLDEN"); update && *update == '1') {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    std::ofstream(kGolden, std::ios::binary | std::ios::trunc) << actual;
    GTEST_SKIP() << "wrote " << kGolden;
  }
  const std::string expected = read_file(kGolden);
  if (actual != expected) {
    // Finds the first differing byte. When one text is the beginning of the other, `at` stops at
    // the shorter length: "abc" against "abcd" gives 3. That is still a valid start for both
    // substr calls, and the shorter text then shows as empty.
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    ADD_FAILURE()
        << "The catalog JSON differs from " << kGolden << " at byte " << at << ": expected …"
        << expected.substr(at, 80) << "… but got …" << actual.substr(at, 80)
        << "…\nIf the change is intended, regenerate the file with\n"
           "  TALVICK_UPDATE_GOLDEN=1 <build>/pipelines/registry/"
           "talvick_pipelines_registry_tests --gtest_filter=CatalogJson.MatchesTheGoldenFile\n"
           "and review its diff before committing it.";
  }
}

TEST(CatalogJson, IsOneCompactObjectThatReadsBack) {
  std::string text = registry_json_text(node_registry());
  // Line breaks inside texts are written as the two characters \n, so a raw one could only come
  // from layout between members.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // OrderedJson keeps members in the order they were read, so begin() is the member that was
  // written first.
  auto back = core::parse_json<core::OrderedJson>(text);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(back->begin().key(), "categories");
  // These counts are fixed on purpose: a new category, or a new member of a type, has to change
  // them along with the golden file. The 34 includes members whose value is null, since those are
  // written and not left out.
  EXPECT_EQ((*back)["categories"].size(), 23u);
  EXPECT_EQ((*back)["types"].size(), node_registry().types.size());
  for (const auto& type : (*back)["types"]) EXPECT_EQ(type.size(), 34u);
}

TEST(CatalogJson, BeginsWithTheCategories) {
  // Also shows that a category without "coming" or "note" still has both members, as null.
  EXPECT_THAT(
      registry_json_text(node_registry()),
      StartsWith(
          R"({"categories":[{"id":"local","label":"This computer","coming":null,"note":null},)"
          R"({"id":"logic","label":"Logic","coming":null,"note":null},)"));
}

TEST(CatalogJson, FirstTypeIsTheEmptyNode) {
  // The searched text starts at "types":[ and so can match only the first type, and its closing
  // comma requires another type after it. It doubles as the picture of a nearly bare type: absent
  // values are null and empty lists are [].
  EXPECT_THAT(
      registry_json_text(node_registry()),
      HasSubstr(
          R"("types":[{"typeId":"core.empty","name":"New node","description":"Pick what this node does.",)"
          R"("kind":"empty","category":"canvas","icon":"plus","inputs":[],"outputs":[],)"
          R"("configSchema":{"properties":{},"type":"object"},"defaultConfig":{},"suggestNext":[],)"
          R"("summary":"","keywords":[],"provider":null,"hidden":true,"mergesInputs":false,"scopes":[],)"
          R"("maybeScopes":[],"portLabelKeys":[],"pollCost":null,"restricted":[],"sendsOut":false,)"
          R"("linksFrom":null,"cost":null,"testable":"live","privateByDefault":false,"runsAgain":false,)"
          R"("standsAlone":false,"outputFields":[],"ownFields":[],"passesOn":false,)"
          R"("needsOwnClient":false,"emailVersion":null,"moreFields":null},)"));
}

TEST(CatalogJson, TwoCallsGiveTheSameBytes) {
  EXPECT_EQ(registry_json_text(node_registry()), registry_json_text(node_registry()));
}

// Every member form, on one type made for the purpose.
TEST(CatalogJson, EveryMemberOfAFullType) {
  // The test sets neither category nor icon; the "local" and "dot" expected below come from
  // new_node_type.
  NodeType t = new_node_type("x.action.send", "Send \"it\"", NodeKind::Action);
  t.description = "Line one\nline two\ttab \x01";
  t.inputs = {Port{"in", "Item", DataKind::CalendarEvent}};
  t.outputs = {Port{"out", "Done", DataKind::Any}};
  // The members are given out of order here and expected sorted: "properties" before "type", "a"
  // before "b". The number 400.0 must keep its fraction and not turn into 400.
  t.config_schema = Json::parse(R"({"type":"object","properties":{"b":{},"a":{"n":400.0}}})");
  t.default_config = Json::parse(R"({"z":1,"a":[true,null]})");
  t.suggest_next = {"b.c", "a.b"};
  t.summary = "{to}";
  t.keywords = {"send"};
  t.provider = "x";
  t.scopes = {"s1"};
  t.maybe_scopes = {"s2"};
  t.port_label_keys = {{"out", "label"}};
  // Filled by position, in the same order as the expected members from "service" to "perMinute".
  // Moving a field of PollCost can still compile and then puts values under the wrong names.
  t.poll_cost = PollCost{"X", "requests", 2, 1, "post", true, 1500, false, true};
  // The first restriction has no exceptions and is written with "mark" alone; the second adds
  // "unlessSetting", a pair written as a two-element array, and "unlessOutput".
  t.restricted = {Restriction{RestrictedMark::Clipboard, {}, {}},
                  Restriction{RestrictedMark::OthersMessages, std::pair{"mode", "mine"}, "own"}};
  t.sends_out = true;
  t.links_from = "x.account";
  // The prices come first in this initializer, but "billedBy" comes first in the JSON.
  t.cost = Cost{{{"Per post", "$0.01"}}, "X", "Billed monthly."};
  // Kind::No is the form that carries a reason, so it becomes an object {"no": reason} where the
  // other kinds are plain strings.
  t.testable = Testable{Testable::Kind::No, "It would post for real."};
  t.output_fields = {
      OutputField{"id", "The \"id\"", "1", FieldKind::Text, false, {}, {}, {}},
      OutputField{"tab", "A tab", "t", FieldKind::Link, true, RestrictedMark::TabTitles, {}, {}}};
  t.passes_on = true;
  t.email_version = "mail.action.send";
  t.more_fields = "More.";
  Registry r;
  // The only category is "x" while the type says "local"; the type's key is written as it stands,
  // without being looked up among the categories.
  r.categories = {{"x", "X", "Soon", "Note"}};
  r.types = {t};
  EXPECT_EQ(
      registry_json_text(r),
      R"({"categories":[{"id":"x","label":"X","coming":"Soon","note":"Note"}],"types":[)"
      R"({"typeId":"x.action.send","name":"Send \"it\"","description":"Line one\nline two\ttab \u0001",)"
      R"("kind":"action","category":"local","icon":"dot",)"
      R"("inputs":[{"id":"in","label":"Item","dataType":"calendarEvent"}],)"
      R"("outputs":[{"id":"out","label":"Done","dataType":"any"}],)"
      R"("configSchema":{"properties":{"a":{"n":400.0},"b":{}},"type":"object"},)"
      R"("defaultConfig":{"a":[true,null],"z":1},"suggestNext":["b.c","a.b"],"summary":"{to}",)"
      R"("keywords":["send"],"provider":"x","hidden":false,"mergesInputs":false,"scopes":["s1"],)"
      R"("maybeScopes":["s2"],"portLabelKeys":[["out","label"]],)"
      R"("pollCost":{"service":"X","unit":"requests","perCheck":2,"perItem":1,"item":"post",)"
      R"("perFile":true,"freePerDay":1500,"estimate":false,"perMinute":true},)"
      R"("restricted":[{"mark":"clipboard"},{"mark":"othersMessages","unlessSetting":["mode","mine"],)"
      R"("unlessOutput":"own"}],"sendsOut":true,"linksFrom":"x.account",)"
      R"("cost":{"billedBy":"X","prices":[["Per post","$0.01"]],"note":"Billed monthly."},)"
      R"("testable":{"no":"It would post for real."},"privateByDefault":false,"runsAgain":false,)"
      R"("standsAlone":false,"outputFields":[{"name":"id","about":"The \"id\"","example":"1",)"
      R"("kind":"text","mayBeEmpty":false},{"name":"tab","about":"A tab","example":"t",)"
      R"("kind":"link","mayBeEmpty":true,"mark":"tabTitles"}],"ownFields":[],"passesOn":true,)"
      R"("needsOwnClient":false,"emailVersion":"mail.action.send","moreFields":"More."}]})");
}

TEST(CatalogJson, TestableForms) {
  for (auto [kind, text] : {std::pair{Testable::Kind::Live, R"("live")"},
                            std::pair{Testable::Kind::Describes, R"("describes")"},
                            std::pair{Testable::Kind::Example, R"("example")"}}) {
    Registry r;
    NodeType t = new_node_type("a.b", "B", NodeKind::Logic);
    t.testable.kind = kind;
    r.types = {t};
    // The trailing comma makes sure that the value ends right after the plain string.
    EXPECT_THAT(registry_json_text(r), HasSubstr(std::string(R"("testable":)") + text + ","));
  }
}

TEST(CatalogJson, PortAndFieldWritersAddOneMemberToAnObject) {
  std::string out;
  JsonTextWriter w(out);
  w.begin_object();
  w.member("first", true);
  // An empty list of ports still writes its member, as []. The commas before and after it come
  // from the writer, not from port_json.
  port_json(w, "inputs", {});
  std::vector<OutputField> fields = {
      OutputField{"n", "Quote \" and\nbreak", "e", FieldKind::Time, false, {}, {}, {}}};
  output_field_json(w, "fields", fields);
  w.end_object();
  EXPECT_EQ(out, R"({"first":true,"inputs":[],"fields":[{"name":"n","about":"Quote \" and\nbreak",)"
                 R"("example":"e","kind":"time","mayBeEmpty":false}]})");
}

TEST(CatalogJson, FieldWithoutMarkHasFiveMembersAndWithOneSix) {
  std::string out;
  JsonTextWriter w(out);
  w.begin_object();
  std::vector<OutputField> fields = {
      OutputField{"a", "A", "1", FieldKind::Number, false, {}, {}, {}},
      OutputField{"b", "B", "2", FieldKind::Text, true, RestrictedMark::TabTitles, {}, {}}};
  output_field_json(w, "outputFields", fields);
  w.end_object();
  auto back = core::parse_json<core::OrderedJson>(out);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["outputFields"][0].size(), 5u);
  EXPECT_EQ((*back)["outputFields"][1].size(), 6u);
  // back() is the value of the last member, so this also fixes that "mark" follows the other five.
  EXPECT_EQ((*back)["outputFields"][1].back(), "tabTitles");
}

TEST(CatalogJson, BrokenUtf8IsWrittenAsTheProgramWritesIt) {
  std::string out;
  JsonTextWriter w(out);
  // The literal is split because a hex escape takes every hex digit after it, and "b" is one:
  // "\xffb" would be a single escape too large for a char.
  w.string(
      "a\xff"
      "b");
  // Compared with core::to_json_text and not with a literal, so the two ways of writing text must
  // agree whatever the replacement looks like.
  EXPECT_EQ(out, core::to_json_text(Json(std::string("a\xff"
                                                     "b"))));
}

}  // namespace
}  // namespace talvick::pipelines::registry
