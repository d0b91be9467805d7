/*
 * Exercises the pure Notion helpers: page to item, property lines to typed values, text to chunks
 * and blocks, date starts to dues, and the choice of page id or link from a step's input. Most
 * tests run a table of cases through one function and compare whole Json values, so an extra,
 * missing or renamed member fails as surely as a wrong one. Property text takes two stages,
 * parse_property_lines and then build_property_values, and each has its own test. The due test
 * depends on the TZ environment variable, which it sets and removes itself.
 */
#include "pipelines/nodes/notion/values.h"
#include "pipelines/nodes/notion/pages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/local_time.h"

namespace talvick::pipelines::nodes::notion {
namespace {

// Builds rich text in the form a page is read in, with the text under "plain_text". Written chunks
// carry it under text.content instead, as the later tests show.
Json rt(std::initializer_list<const char*> parts) {
  Json a = Json::array();
  for (const char* p : parts) a.push_back(Json{{"type", "text"}, {"plain_text", p}});
  return a;
}

// One page holds a property for each flattening rule, so the expected item below works as the
// table of rules. Split titles are joined, "Plan " and "Q3" giving "Plan Q3". An element that
// isn't an object, the 1 in Notes, is passed over.
TEST(NotionPageItem, FlattensEveryPropertyByItsType) {
  const Json page = {
      {"id", "p1"},
      {"url", "https://www.notion.so/Plan-p1"},
      {"created_time", "2026-10-01T10:00:00.000Z"},
      {"last_edited_time", "2026-10-02T10:00:00.000Z"},
      {"properties",
       {{"Name", {{"id", "title"}, {"type", "title"}, {"title", rt({"Plan ", "Q3"})}}},
        {"Notes", {{"type", "rich_text"}, {"rich_text", Json::array({1, Json{{"plain_text", "a"}}})}}},
        {"Status", {{"type", "status"}, {"status", nullptr}}},
        {"Stage", {{"type", "select"}, {"select", {{"name", "In progress"}}}}},
        {"Tags", {{"type", "multi_select"}, {"multi_select", Json::array({{{"name", "a"}}, {{"name", "b"}}})}}},
        {"Empty tags", {{"type", "multi_select"}, {"multi_select", Json::array()}}},
        {"Owner", {{"type", "people"}, {"people", Json::array({{{"id", "u1"}}, {{"id", "u2"}}})}}},
        {"Due", {{"type", "date"}, {"date", {{"start", "2026-10-20"}, {"end", "2026-10-22"}}}}},
        {"Links", {{"type", "relation"}, {"relation", Json::array({{{"id", "a"}}, {{"id", "b"}}, {{"id", "c"}}})}}},
        {"Key", {{"type", "unique_id"}, {"unique_id", {{"prefix", "TASK"}, {"number", 7}}}}},
        {"Bare key", {{"type", "unique_id"}, {"unique_id", {{"prefix", nullptr}, {"number", 7}}}}},
        {"Score", {{"type", "formula"}, {"formula", {{"type", "number"}, {"number", 42}}}}},
        {"Files", {{"type", "files"}, {"files", Json::array()}}},
        {"Done", {{"type", "checkbox"}, {"checkbox", true}}},
        {"Untyped", {{"number", 3}}}}}};
  const Json item = notion_page_item(page, "new");
  // A null status, a files property and one without a type all flatten to null, while an empty
  // multi_select stays an empty list. A relation becomes its count, here 3, and a date keeps its
  // start and drops its end. A unique_id joins prefix and number as "TASK-7", or gives the string
  // "7" when the prefix is null.
  const Json want = {{"id", "p1"},
                     {"title", "Plan Q3"},
                     {"name", "Plan Q3"},
                     {"url", "https://www.notion.so/Plan-p1"},
                     {"link", "https://www.notion.so/Plan-p1"},
                     {"created", "2026-10-01T10:00:00.000Z"},
                     {"edited", "2026-10-02T10:00:00.000Z"},
                     {"change", "new"},
                     {"service", "notion"},
                     {"properties",
                      {{"Name", "Plan Q3"},
                       {"Notes", "a"},
                       {"Status", nullptr},
                       {"Stage", "In progress"},
                       {"Tags", Json::array({"a", "b"})},
                       {"Empty tags", Json::array()},
                       {"Owner", Json::array()},
                       {"Due", "2026-10-20"},
                       {"Links", 3},
                       {"Key", "TASK-7"},
                       {"Bare key", "7"},
                       {"Score", 42},
                       {"Files", nullptr},
                       {"Done", true},
                       {"Untyped", nullptr}}}};
  EXPECT_EQ(item, want) << item.dump(1);

  // Setting "change" back must give the same item, which proves that the argument affects that one
  // member.
  Json edited = notion_page_item(page, "edited");
  EXPECT_EQ(edited["change"], "edited");
  edited["change"] = "new";
  EXPECT_EQ(edited, item);

  // A page that isn't an object still yields every member of the item, with null, "" or {} in
  // place of values, so steps further on meet one shape.
  const Json none = notion_page_item(Json("page"), "new");
  EXPECT_EQ(none, (Json{{"id", nullptr}, {"title", ""}, {"name", ""}, {"url", nullptr}, {"link", nullptr},
                        {"properties", Json::object()}, {"created", nullptr}, {"edited", nullptr},
                        {"change", "new"}, {"service", "notion"}}));

  // The item above has an empty Owner, since these people carry ids but no names. The person check
  // therefore has to read the page itself and not the flattened item.
  EXPECT_TRUE(page_has_person(page, "u2"));
  EXPECT_FALSE(page_has_person(page, "U2"));
  EXPECT_FALSE(page_has_person(Json::object(), "u2"));
}

TEST(NotionPropertyLines, ReadsPairsAndContinuations) {
  struct Case {
    std::string text;
    std::vector<PropertyPair> want;
  };
  // In the third case the continuation loses its indent and the blank line adds only a line break,
  // giving "first\nsecond\n". In the fourth, the opening line has no pair before it to continue
  // and is dropped. Repeated names stay as two pairs here; build_property_values settles which one
  // counts.
  const std::vector<Case> cases = {
      {"Status: Done\nDue: 2026-10-20", {{"Status", "Done"}, {"Due", "2026-10-20"}}},
      {"Status: Done\r\nDue: 2026-10-20\r\n", {{"Status", "Done"}, {"Due", "2026-10-20"}}},
      {"Notes: first\n  second\n\nPriority: High", {{"Notes", "first\nsecond\n"}, {"Priority", "High"}}},
      {"no colon here\nLink: https://example.com/a\nhttps://example.com/b",
       {{"Link", "https://example.com/a\nhttps://example.com/b"}}},
      {"A: 1\n: empty name", {{"A", "1\n: empty name"}}},
      {"", {}},
      {"\n\n", {}},
      {"A: 1\nA: 2", {{"A", "1"}, {"A", "2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_property_lines(c.text), c.want) << c.text;
  // The preview is a list of two-element lists and not an object, which keeps the order of the
  // pairs and would keep repeated names. An empty value stays in as "".
  EXPECT_EQ(pairs_preview({}), Json::array());
  EXPECT_EQ(pairs_preview({{"A", "1"}, {"B", ""}}), Json::parse(R"([["A","1"],["B",""]])"));
}

TEST(NotionPropertyValues, WritesEachTypeOrSaysWhy) {
  // "Odd" has no type but still enters the schema with an empty one. A line for it is therefore
  // refused as a property that can't be filled, not as one the database doesn't have.
  const std::vector<SchemaProperty> schema = schema_properties(Json::parse(R"({
    "Name": {"type": "title"}, "Notes": {"type": "rich_text"}, "Points": {"type": "number"},
    "Stage": {"type": "select"}, "Status": {"type": "status"}, "Tags": {"type": "multi_select"},
    "Due": {"type": "date"}, "Mail": {"type": "email"}, "Site": {"type": "url"},
    "Phone": {"type": "phone_number"}, "Done": {"type": "checkbox"}, "Owner": {"type": "people"},
    "Links": {"type": "relation"}, "Made": {"type": "created_time"}, "Odd": {}})"));
  struct Case {
    std::vector<PropertyPair> pairs;
    Json want;  // the object, or the message as a string
  };
  const Json r = Json::parse(R"({"Name":{"title":[{"type":"text","text":{"content":"Plan"}}]}})");
  // Names match whatever their case, and the result uses the schema's spelling: "name" is written
  // as "Name". When two lines name the same property the later wins, so "To do" followed by "Done"
  // leaves "Done". One bad line refuses the whole set: the last case has a good Status and still
  // gives only the message about "Nope".
  const std::vector<Case> cases = {
      {{}, Json::object()},
      {{{"name", "Plan"}}, r},
      {{{"status", "done"}}, Json::parse(R"({"Status":{"status":{"name":"done"}}})")},
      {{{"Status", "To do"}, {"status", "Done"}}, Json::parse(R"({"Status":{"status":{"name":"Done"}}})")},
      {{{"Stage", ""}}, Json::parse(R"({"Stage":{"select":{"name":""}}})")},
      {{{"Points", "1e3"}}, Json::parse(R"({"Points":{"number":1000}})")},
      {{{"Points", "-2.5"}}, Json::parse(R"({"Points":{"number":-2.5}})")},
      {{{"Points", "NaN"}}, Json::parse(R"({"Points":{"number":null}})")},
      {{{"Points", "-Infinity"}}, Json::parse(R"({"Points":{"number":null}})")},
      {{{"Points", "1e999"}}, Json::parse(R"({"Points":{"number":null}})")},
      {{{"Points", "1,5"}}, "Points needs a number, not “1,5”."},
      {{{"Points", "0x10"}}, "Points needs a number, not “0x10”."},
      {{{"Points", ""}}, "Points needs a number, not “”."},
      {{{"Points", "1e"}}, "Points needs a number, not “1e”."},
      {{{"Tags", "a, b,, c "}}, Json::parse(R"({"Tags":{"multi_select":[{"name":"a"},{"name":"b"},{"name":"c"}]}})")},
      {{{"Tags", ""}}, Json::parse(R"({"Tags":{"multi_select":[]}})")},
      {{{"Due", "2026-10-20"}}, Json::parse(R"({"Due":{"date":{"start":"2026-10-20"}}})")},
      {{{"Due", "2026-10-20 09:30"}}, Json::parse(R"({"Due":{"date":{"start":"2026-10-20T09:30"}}})")},
      {{{"Due", "2026-10-20t09:30+02:00"}}, Json::parse(R"({"Due":{"date":{"start":"2026-10-20t09:30+02:00"}}})")},
      {{{"Due", "next Friday"}}, "Due needs a date such as 2026-10-20, not “next Friday”."},
      {{{"Mail", "a@b.c"}, {"Site", ""}, {"Phone", "+1 555"}},
       Json::parse(R"({"Mail":{"email":"a@b.c"},"Site":{"url":""},"Phone":{"phone_number":"+1 555"}})")},
      {{{"Owner", "me"}}, "Talvick can't fill Owner (a people property) yet."},
      {{{"Links", "x"}}, "Talvick can't fill Links (a relation property) yet."},
      {{{"Made", "x"}}, "Talvick can't fill Made (a created time property) yet."},
      {{{"Odd", "x"}}, "Talvick can't fill Odd (a  property) yet."},
      {{{"Status", "Done"}, {"Nope", "x"}}, "This database has no property called “Nope”."},
  };
  // A string in want stands for the error sentence, anything else for the finished object. The
  // ASSERT lines leave the test before error() or the value is read from a result of the other
  // kind, which std::expected doesn't allow.
  for (const auto& c : cases) {
    auto got = build_property_values(c.pairs, schema);
    if (c.want.is_string()) {
      ASSERT_FALSE(got) << c.want;
      EXPECT_EQ(got.error(), c.want.get<std::string>());
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want) << got->dump();
    }
  }
  // With an empty schema no name can match, so even a well-formed line is an error.
  EXPECT_FALSE(build_property_values({{"Status", "Done"}}, {}));

  // These words tick the box after trimming and without regard to case, so " on " and "DONE" both
  // count.
  for (const char* yes : {"Yes", "X", "DONE", "1", " on ", "true"})
    EXPECT_EQ(build_property_values({{"Done", yes}}, schema)->at("Done"), Json({{"checkbox", true}})) << yes;
  // Other text unticks the box and is no error: "ticked" and an empty value both give false. That
  // differs from numbers and dates, where unreadable text is refused.
  for (const char* no : {"No", "false", "ticked", "", "0"})
    EXPECT_EQ(build_property_values({{"Done", no}}, schema)->at("Done"), Json({{"checkbox", false}})) << no;
}

std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts
  // characters. "ä" is the bytes C3 A4: C3 counts, A4 doesn't, and the sum is 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(NotionRichText, CutsIntoTwoThousandCharacterChunksAndHundredBlocks) {
  // 4500 characters cut at 2000 and 4000 leave 500. The letter changes exactly at 4000, so the
  // third chunk is all "b" only if both cuts fall in the right place.
  const std::string long_text = std::string(4000, 'a') + std::string(500, 'b');
  const Json chunks = rich_text_chunks(long_text);
  // ASSERT and not EXPECT, because the lines below index into the array and would read past its
  // end if chunks were missing.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0]["text"]["content"].get<std::string>().size(), 2000u);
  EXPECT_EQ(chunks[2]["text"]["content"], std::string(500, 'b'));
  EXPECT_EQ(chunks[0]["type"], "text");
  EXPECT_EQ(rich_text_chunks(""), Json::array());
  // Characters, not bytes: 2001 two-byte letters make a chunk of 2000 and one of 1, uncut.
  std::string umlauts;
  for (int i = 0; i < 2001; ++i) umlauts += "ä";
  const Json u = rich_text_chunks(umlauts);
  ASSERT_EQ(u.size(), 2u);
  // The first chunk is 2000 characters but 4000 bytes, so a limit counted in bytes would fail
  // here.
  EXPECT_EQ(code_points(u[0]["text"]["content"].get<std::string>()), 2000u);
  EXPECT_EQ(u[1]["text"]["content"], "ä");
  // Line breaks stay inside the content.
  EXPECT_EQ(rich_text_chunks("a\nb")[0]["text"]["content"], "a\nb");

  std::string lines;
  for (int i = 0; i < 150; ++i) lines += "line " + std::to_string(i) + "\n";
  const Json blocks = paragraph_blocks(lines);
  ASSERT_EQ(blocks.size(), 100u);
  EXPECT_EQ(blocks[99]["paragraph"]["rich_text"][0]["text"]["content"], "line 99");
  // An empty line becomes a paragraph with an empty rich_text list, which keeps the gap between
  // "a" and "c".
  EXPECT_EQ(paragraph_blocks("a\n\nc"),
            Json::parse(R"([{"object":"block","type":"paragraph","paragraph":{"rich_text":[{"type":"text","text":{"content":"a"}}]}},
              {"object":"block","type":"paragraph","paragraph":{"rich_text":[]}},
              {"object":"block","type":"paragraph","paragraph":{"rich_text":[{"type":"text","text":{"content":"c"}}]}}])"));
}

TEST(NotionDue, FloatingTimesTakeTheZonesOffsetOnThatDate) {
  // The expected moments below hold only for this zone: Berlin is two hours ahead of UTC in July
  // and one hour ahead in December.
  setenv("TZ", "Europe/Berlin", 1);
  // A date alone stays text and isn't turned into midnight, which would tie it to a zone.
  EXPECT_EQ(notion_due(Json("2026-10-20")), trackers::ItemDue(std::string("2026-10-20")));
  // The written offset decides here, not the computer's zone: 09:30 at +02:00 is 07:30 UTC.
  EXPECT_EQ(notion_due(Json("2026-10-20T09:30:00.000+02:00")),
            trackers::ItemDue(*core::parse_timestamp_ms("2026-10-20T07:30:00Z")));
  // Summer time on a summer date, winter time on a winter date, whatever today's offset is.
  EXPECT_EQ(notion_due(Json("2026-07-01T12:00:00")),
            trackers::ItemDue(*core::parse_timestamp_ms("2026-07-01T10:00:00Z")));
  EXPECT_EQ(notion_due(Json("2026-12-01T12:00:00")),
            trackers::ItemDue(*core::parse_timestamp_ms("2026-12-01T11:00:00Z")));
  // Null and unreadable text both give the empty due, not an error.
  EXPECT_EQ(notion_due(Json(nullptr)), trackers::ItemDue());
  EXPECT_EQ(notion_due(Json("soon")), trackers::ItemDue());
  // The variable belongs to the whole process, so leaving it set would carry Berlin time into
  // tests that run after this one.
  unsetenv("TZ");
}

TEST(NotionPageFromInput, SettingFirstThenTheNotionItemBefore) {
  const std::string id = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  const Json notion_item = {{"service", "notion"}, {"id", id}, {"link", "https://www.notion.so/Plan-1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d"}};
  // Has no "service", and its link holds only the short piece 1a2b. It counts as a Notion item
  // just where the caller allows a Notion link, and the answer then comes from its id, with the
  // hyphens put in.
  const Json linked_item = {{"id", "1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d"}, {"link", "https://www.notion.so/Plan-1a2b"}};
  const std::string no_page =
      "There's no Notion page here. Paste its address in the settings, or connect this after a Notion step.";
  struct Case {
    Json settings;
    Json input;
    LinkedItems linked;
    std::string want;  // the id, or the message
  };
  // The setting is rendered as a template first, so "{{link}}" reads the item's link. A blank
  // setting falls through to the input item, but a filled one that names no page is an error, even
  // with a good item at hand, so a typing mistake can't redirect the step to another page. The
  // message quotes at most 80 characters and then an ellipsis, hence 200 letters shrinking to 80.
  const std::vector<Case> cases = {
      {{{"page", "https://www.notion.so/Plan-1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d?pvs=4"}}, Json::object(),
       LinkedItems::ServiceOnly, id},
      {{{"page", "{{link}}"}}, notion_item, LinkedItems::ServiceOnly, id},
      {{{"page", " "}}, notion_item, LinkedItems::ServiceOnly, id},
      {Json::object(), notion_item, LinkedItems::ServiceOnly, id},
      {Json::object(), {{"service", "github"}, {"id", id}}, LinkedItems::ServiceOnly, no_page},
      {Json::object(), linked_item, LinkedItems::ServiceOnly, no_page},
      {Json::object(), linked_item, LinkedItems::ServiceOrNotionLink, id},
      {Json::object(), {{"service", "notion"}, {"id", "  "}}, LinkedItems::ServiceOnly, no_page},
      // An input id is only ever an id: path pieces and query parts are no page.
      {Json::object(), {{"service", "notion"}, {"id", "x/../../databases/1"}}, LinkedItems::ServiceOnly, no_page},
      {Json::object(), {{"service", "notion"}, {"id", "1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d?x=1"}},
       LinkedItems::ServiceOnly, no_page},
      {Json::object(), {{"service", "notion"}, {"id", "../1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d"}},
       LinkedItems::ServiceOnly, no_page},
      {{{"page", "nope"}}, notion_item, LinkedItems::ServiceOnly, "“nope” isn't a Notion page address or id."},
      {{{"page", std::string(200, 'z')}}, Json::object(), LinkedItems::ServiceOnly,
       "“" + std::string(80, 'z') + "…” isn't a Notion page address or id."},
  };
  for (const auto& c : cases) {
    auto got = notion_page_from_input(c.settings, "page", c.input, c.linked);
    EXPECT_EQ(got ? *got : got.error().message, c.want) << c.settings.dump() << " " << c.input.dump();
  }
}

TEST(NotionLinkForId, FirstNotionLinkNamingThePage) {
  const std::string id = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  // The empty string, the other host and the other page's id are passed over. The id matches
  // without hyphens and in capitals, and the link comes back exactly as it was written.
  EXPECT_EQ(notion_link_for_id(id, {"", "https://example.com/Plan-1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d",
                                    "https://www.notion.so/Other-ffffffffffffffffffffffffffffffff",
                                    "https://notion.so/Plan-1A2B3C4D5E6F4A7B8C9D0E1F2A3B4C5D"}),
            "https://notion.so/Plan-1A2B3C4D5E6F4A7B8C9D0E1F2A3B4C5D");
  // The right page on the right host is still refused over plain http.
  EXPECT_EQ(notion_link_for_id(id, {"http://www.notion.so/Plan-1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d"}), std::nullopt);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::notion
