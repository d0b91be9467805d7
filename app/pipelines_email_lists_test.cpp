// The email-list commands through the dispatcher, called as the main window calls them.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/pipelines_commands.h"

namespace talvick::app {
namespace {

using core::Json;
using test::PipelinesCommands;
namespace store = pipelines::store;

// Builds the "list" argument; with no note the key is left out rather than sent as null.
Json list(std::string name, std::string text, std::optional<std::string> note = std::nullopt) {
  Json l{{"name", std::move(name)}, {"text", std::move(text)}};
  if (note) l["note"] = *note;
  return l;
}

TEST(EmailListCommands, SaveListEditDelete) {
  PipelinesCommands c;
  // A null id asks for a new list, and the spaces around the name and note must be gone from the
  // answer.
  auto saved = c.ok("pipelines_save_email_list",
                    {{"id", nullptr}, {"list", list("  Release ", "Ann <ann@example.com>\nbob@example.com", "  hi ")}});
  std::string id = saved["id"];
  // The id is the 5 characters of "list-" and 32 more.
  EXPECT_EQ(id.size(), 37u);
  EXPECT_TRUE(id.starts_with("list-"));
  EXPECT_EQ(saved["name"], "Release");
  EXPECT_EQ(saved["note"], "hi");
  EXPECT_EQ(saved["addresses"], (Json::array({{{"email", "ann@example.com"}, {"name", "Ann"}},
                                              {{"email", "bob@example.com"}}})));
  EXPECT_FALSE(saved.contains("usedBy"));

  store::Workflow w;
  w.id = "w1";
  w.name = "Weekly news";
  store::Node n;
  n.id = "n1";
  n.config = Json{{"sendTo", "list"}, {"list", id}};
  // The same node goes in twice, so the workflow uses the list twice but must appear once in
  // usedBy.
  w.nodes = {n, n};
  c.store_workflow(w);

  auto lists = c.ok("pipelines_email_lists");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0]["usedBy"], Json::array({"Weekly news"}));

  // The times are in milliseconds, so without a pause both saves could get the same updatedAt and
  // the strict comparison below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The new name differs from the list's own in case alone, so the check for taken names must skip
  // the list being edited.
  auto edited = c.ok("pipelines_save_email_list", {{"id", id}, {"list", list("release", "carl@example.com")}});
  EXPECT_EQ(edited["id"], id);
  EXPECT_EQ(edited["createdAt"], saved["createdAt"]);
  EXPECT_GT(edited["updatedAt"].get<std::uint64_t>(), saved["updatedAt"].get<std::uint64_t>());

  EXPECT_TRUE(c.ok("pipelines_delete_email_list", {{"id", id}}).is_null());
  // Deleting an id that was never there succeeds too.
  EXPECT_TRUE(c.ok("pipelines_delete_email_list", {{"id", "list-none"}}).is_null());
  EXPECT_TRUE(c.ok("pipelines_email_lists").empty());
  // Saving under a deleted id is refused and must not bring the list back, which the empty listing
  // after it confirms.
  EXPECT_EQ(c.refused("pipelines_save_email_list", {{"id", id}, {"list", list("X", "a@example.com")}}),
            "That list was deleted.");
  EXPECT_TRUE(c.ok("pipelines_email_lists").empty());
}

// The rows share one store and run in order, so a list saved by an earlier row, or by the first
// call here, can clash with a later name.
TEST(EmailListCommands, WhatASaveRefuses) {
  PipelinesCommands c;
  c.ok("pipelines_save_email_list", {{"list", list("Release", "a@example.com")}});
  std::string many;
  // The addresses are distinct, so it's their number that gets them refused and not a duplicate.
  for (int i = 0; i < 501; ++i) many += "p" + std::to_string(i) + "@example.com\n";
  std::string five_hundred;
  for (int i = 0; i < 500; ++i) five_hundred += "q" + std::to_string(i) + "@example.com\n";
  std::string eighty;
  // One é takes two bytes: 80 characters but 160 bytes, which shows that the name limit counts
  // characters.
  for (int i = 0; i < 80; ++i) eighty += "\xC3\xA9";
  struct Row {
    Json list;
    std::string answer;  // empty: saved
  };
  // Names clash regardless of ASCII case, yet É and é are saved side by side. “Bad one” also
  // repeats an address, but the bad entry is reported first. A repeated address is quoted in its
  // second spelling. The size limit is 1,048,576 bytes: “Big” is one over, while “Exactly big” is
  // 1,048,560 spaces, 13 characters of address and 3 spaces, which just meets it.
  const std::vector<Row> rows = {
      {list("RELEASE", "b@example.com"), "There's already a list called “RELEASE”."},
      {list("\xC3\x89", "b@example.com"), ""},
      {list("\xC3\xA9", "b@example.com"), ""},
      {list("   ", "b@example.com"), "Give the list a name, such as Release."},
      {list(eighty, "b@example.com"), ""},
      {list(eighty + "x", "b@example.com"), "A list's name is one line of at most 80 characters."},
      {list("Tab\there", "b@example.com"), "A list's name is one line of at most 80 characters."},
      {list("Bad one", "nope\nb@example.com\nb@example.com"), "“nope” isn't an email address."},
      {list("Bad two", "nope, nada, b@example.com, c@example.com"),
       "2 entries aren't email addresses, such as “nope”."},
      {list("Twice", "b@example.com\nB@example.com"), "B@example.com is in the list more than once."},
      {list("Nobody", "\n\n"), "Add at least one address."},
      {list("Many", many),
       "A list can have at most 500 addresses (it has 501): that's what one Gmail message can be sent to."},
      {list("Five hundred", five_hundred), ""},
      {list("Big", std::string(1'048'577, ' ')), "That's too much text for a list (over 1 MB)."},
      {list("Exactly big", std::string(1'048'560, ' ') + "z@example.com   "), ""},
  };
  for (const auto& row : rows) {
    auto answer = c.call("pipelines_save_email_list", {{"list", row.list}});
    if (row.answer.empty()) {
      EXPECT_TRUE(answer.ok) << row.list["name"] << ": " << answer.error;
    } else {
      EXPECT_FALSE(answer.ok) << row.list["name"];
      EXPECT_EQ(answer.error, row.answer);
    }
  }
  // A long note is cut to 500 characters, where a long name is refused.
  auto noted = c.ok("pipelines_save_email_list", {{"list", list("Noted", "n@example.com", std::string(600, 'x'))}});
  EXPECT_EQ(noted["note"].get<std::string>().size(), 500u);
  // A "list" without its text fails in the dispatcher.
  auto missing = c.refused("pipelines_save_email_list", {{"list", {{"name", "X"}}}});
  EXPECT_NE(missing.find("missing field `text`"), std::string::npos) << missing;
}

TEST(EmailListCommands, ParsingAndImportingAddresses) {
  PipelinesCommands c;
  // Addresses are compared without regard to case: the first spelling is kept with its name, the
  // second goes to duplicates and not to bad.
  auto parsed = c.ok("pipelines_parse_email_addresses", {{"text", "Ann <a@example.com>, bad, a@EXAMPLE.com"}});
  EXPECT_EQ(parsed, (Json{{"addresses", Json::array({{{"email", "a@example.com"}, {"name", "Ann"}}})},
                          {"bad", Json::array({"bad"})},
                          {"badCount", 1},
                          {"duplicates", Json::array({"a@EXAMPLE.com"})}}));
  EXPECT_EQ(c.refused("pipelines_parse_email_addresses", {{"text", std::string(1'048'577, 'a')}}),
            "That's too much text for a list (over 1 MB).");

  auto file = c.dir() / "people.csv";
  std::ofstream(file) << "First Name,Last Name,E-mail Address\nAnn,Lee,ann@example.com\n";
  // The command waits for the dialog, so it's started asynchronously; a plain call would leave
  // nobody to answer it.
  auto pending = c.app().call_async("main", "pipelines_import_email_addresses", Json::object());
  ASSERT_TRUE(test::eventually([&] { return c.app().open_dialogs() == 1; }));
  auto dialog = c.app().oldest_open_dialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->title, "Import email addresses");
  ASSERT_EQ(dialog->filters.size(), 1u);
  EXPECT_EQ(dialog->filters[0].name, "Addresses");
  EXPECT_EQ(dialog->filters[0].patterns, (std::vector<std::string>{"*.csv", "*.txt", "*.tsv"}));
  EXPECT_TRUE(c.app().answer_open_dialog(file));
  auto imported = pending.get();
  ASSERT_TRUE(imported.ok) << imported.error;
  EXPECT_EQ(imported.value["addresses"], (Json::array({{{"email", "ann@example.com"}, {"name", "Ann Lee"}}})));

  auto cancelled = c.app().call_async("main", "pipelines_import_email_addresses", Json::object());
  ASSERT_TRUE(test::eventually([&] { return c.app().open_dialogs() == 1; }));
  // No path stands for a cancelled dialog, which answers null as a success.
  EXPECT_TRUE(c.app().answer_open_dialog(std::nullopt));
  auto none = cancelled.get();
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(none.value.is_null());
}

TEST(EmailListCommands, TheHostFindsAListById) {
  PipelinesCommands c;
  auto saved = c.ok("pipelines_save_email_list", {{"list", list("Release", "a@example.com")}});
  auto found = c.p().host->email_list(saved["id"]);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "Release");
  EXPECT_FALSE(c.p().host->email_list("list-none"));
}

}  // namespace
}  // namespace talvick::app
