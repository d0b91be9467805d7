/*
 * Table-driven checks of the permission rules: each table pairs an input with its expected result,
 * and the loop below it prints the failing input. Settings are written as JSON text and parsed by
 * the json helper, so wrong types and values that are not objects are easy to include. The tables
 * lean towards malformed input, since these functions report no errors and must settle on a
 * default. The home folder test changes the process environment and puts it back at the end.
 */
#include "pipelines/store/permissions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace talvick::pipelines::store {
namespace {

// A table entry that does not parse is reported with its text and replaced by a default value, so
// the loop goes on. ASSERT_TRUE cannot be used here because it returns without a value.
core::Json json(std::string_view text) {
  auto value = core::parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : core::Json();
}

TEST(PermissionClassName, NamesEveryClassInOrder) {
  // The index doubles as the enumerator value, so this relies on the classes running from 0 to 5
  // without gaps. A new class needs a name here and a higher kPermissionClassCount, or the loop
  // will not reach it.
  const char* names[] = {"sendsOut", "sensitive", "online", "code", "localWrite", "localRead"};
  for (int i = 0; i < kPermissionClassCount; ++i)
    EXPECT_EQ(permission_class_name(static_cast<PermissionClass>(i)), names[i]);
}

TEST(PermissionMap, KeepsEachKeyOnceInTheOrderAdded) {
  PermissionMap map;
  add_permission_key(map, PermissionClass::Code, "Runs your code", "custom:b");
  add_permission_key(map, PermissionClass::Code, "Runs your code", "custom:a");
  // Adding "custom:b" again neither duplicates it nor moves it: it keeps its first place, ahead of
  // "custom:a", which shows that the list is not sorted.
  add_permission_key(map, PermissionClass::Code, "Runs your code", "custom:b");
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->second, (std::vector<std::string>{"custom:b", "custom:a"}));
}

TEST(PermissionMap, OrdersEntriesByClassThenTextBytes) {
  PermissionMap map;
  // Added out of order on purpose, so the expected order can only come from the map's comparison.
  add_permission_key(map, PermissionClass::LocalRead, "Reads b", "k1");
  add_permission_key(map, PermissionClass::LocalRead, "Reads", "k2");
  add_permission_key(map, PermissionClass::LocalRead, "Reads B", "k3");
  add_permission_key(map, PermissionClass::LocalRead, "Reads \u00e9", "k4");
  add_permission_key(map, PermissionClass::SendsOut, "Sends mail", "k5");
  add_permission_key(map, PermissionClass::Code, "Reads b", "k1");
  std::vector<std::pair<PermissionClass, std::string>> order;
  for (const auto& [entry, keys] : map) order.emplace_back(entry.permission_class, entry.text);
  // Class decides first: SendsOut is 0, Code 3 and LocalRead 5. Within LocalRead the bytes decide,
  // so "B" (0x42) precedes "b" (0x62), and the accented letter, which starts with 0xC3 in UTF-8,
  // follows both.
  const std::vector<std::pair<PermissionClass, std::string>> expected = {
      {PermissionClass::SendsOut, "Sends mail"},    {PermissionClass::Code, "Reads b"},
      {PermissionClass::LocalRead, "Reads"},  // a prefix comes first
      {PermissionClass::LocalRead, "Reads B"},      {PermissionClass::LocalRead, "Reads b"},
      {PermissionClass::LocalRead, "Reads \u00e9"},  // bytes above ASCII come last
  };
  EXPECT_EQ(order, expected);
  // The same key under another class is a second entry with its own list.
  EXPECT_EQ(map.at({PermissionClass::Code, "Reads b"}), std::vector<std::string>{"k1"});
  EXPECT_EQ(map.at({PermissionClass::LocalRead, "Reads b"}), std::vector<std::string>{"k1"});
}

TEST(PermissionAcceptedKeys, ReadsTheColumn) {
  struct Row {
    std::string_view column;
    AcceptedKeys expected;
  };
  // Covers spacing and duplicates, which are accepted, then an empty column, broken JSON, and
  // valid JSON that is not a list. The mixed lists show that a single number or null empties the
  // whole result, even though "a" came before it.
  const Row rows[] = {
      {R"(["a","b"])", {"a", "b"}},
      {R"([ "b", "a", "b" ])", {"a", "b"}},
      {"[]", {}},
      {"", {}},
      {"not json", {}},
      {R"(["a",)", {}},
      {R"("a")", {}},
      {R"({"a": 1})", {}},
      {R"(["a", 1])", {}},
      {R"(["a", null])", {}},
      {R"(["custom:\u00e9", "machine:chrome"])", {"custom:\u00e9", "machine:chrome"}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(accepted_keys_from_column(row.column), row.expected) << row.column;
}

TEST(PermissionAcceptedKeys, WritesACompactSortedList) {
  EXPECT_EQ(accepted_keys_column({}), "[]");
  // Given unsorted, written in byte order: "Z" (0x5A) comes before the lower-case keys.
  EXPECT_EQ(accepted_keys_column({"machine:x", "custom:1", "Z"}),
            R"(["Z","custom:1","machine:x"])");
  // The key contains a backslash and double quotes, which must be escaped for the column to stay
  // readable JSON.
  EXPECT_EQ(accepted_keys_column({"folder.watch:C:\\a \"b\""}), R"(["folder.watch:C:\\a \"b\""])");
  AcceptedKeys keys = {"a", "folder.watch:~/x", "\u00e9"};
  // Writing and reading back must lose nothing, including text outside ASCII; otherwise an
  // accepted key would show as new again.
  EXPECT_EQ(accepted_keys_from_column(accepted_keys_column(keys)), keys);
}

TEST(PermissionAcceptedKeys, AnEntryIsNewWhileOneKeyIsNotAccepted) {
  const AcceptedKeys accepted = {"a", "b"};
  struct Row {
    std::vector<std::string> keys;
    // A reference, so the sets it names must outlive the rows; both are declared before the table.
    const AcceptedKeys& accepted;
    bool expected;
  };
  const AcceptedKeys none;
  // Entries without keys are not new even when nothing was accepted. For "a" and "c" against
  // accepted "a" and "b", the one missing key is enough.
  const Row rows[] = {
      {{}, accepted, false},        {{}, none, false},
      {{"a"}, accepted, false},     {{"a", "b"}, accepted, false},
      {{"a", "c"}, accepted, true}, {{"c"}, accepted, true},
      {{"a"}, none, true},          {{"A"}, accepted, true},  // keys match byte for byte
  };
  for (const auto& row : rows)
    EXPECT_EQ(is_new_permission(row.keys, row.accepted), row.expected)
        << testing::PrintToString(row.keys);
}

TEST(PermissionFriendlyFolder, ShortensTheHomeFolder) {
  struct Row {
    std::string_view folder;
    std::optional<std::string_view> home;
    std::string_view expected;
  };
  // Trimming comes first and includes the no-break space. "/home/zir/" minus "/home/zir" leaves
  // "/", so the closing separator survives as "~/". A separator at the end of the home folder is
  // dropped before comparing, so "/home/zir/" as home still turns "/home/zir/x" into "~/x". A
  // folder typed with "~" is only trimmed, and a different letter case does not match.
  const Row rows[] = {
      {"   ", "/home/zir", "a folder"},
      {"", std::nullopt, "a folder"},
      {"\t\u00a0\n", "/home/zir", "a folder"},
      {"/home/zir", "/home/zir", "~"},
      {"/home/zir/Documents", "/home/zir", "~/Documents"},
      {"  /home/zir/Documents/Reports \t", "/home/zir", "~/Documents/Reports"},
      {"/HOME/Zir/Documents", "/home/zir", "/HOME/Zir/Documents"},
      {"/srv/share", "/home/zir", "/srv/share"},
      {"/home/zir/Documents", std::nullopt, "/home/zir/Documents"},
      {"/home/zir/Documents", "", "/home/zir/Documents"},
      {" ~/x ", "/home/zir", "~/x"},
      // Only a whole folder name counts: a sibling that shares the home's first letters stays.
      {"/home/zira/x", "/home/zir", "/home/zira/x"},
      {"/home/zir2", "/home/zir", "/home/zir2"},
      {"/home/zir/", "/home/zir", "~/"},
      {"/home/zir/x", "/home/zir/", "~/x"},
      {"/", "/", "~"},
      {"/x", "/", "~/x"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(friendly_folder(row.folder, row.home), row.expected) << row.folder;
}

TEST(PermissionFriendlyFolder, ReadsTheHomeFolderFromTheEnvironment) {
  const char* saved = std::getenv("HOME");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
  // the variable.
  std::string before = saved ? saved : "";
  ::setenv("HOME", "/home/zir", 1);
  EXPECT_EQ(friendly_folder(" /home/zir/Music "), "~/Music");
  ::setenv("HOME", "", 1);
  // An empty HOME behaves like a missing one: the folder shows as typed.
  EXPECT_EQ(friendly_folder("/home/zir/Music"), "/home/zir/Music");
  ::unsetenv("HOME");
  EXPECT_EQ(friendly_folder("/home/zir/Music"), "/home/zir/Music");
  // The empty folder is answered before the home folder is looked at, so this holds without HOME.
  EXPECT_EQ(friendly_folder(""), "a folder");
  // The checks above are EXPECT, not ASSERT, so a failed one still reaches this line. If HOME was
  // not set at the start, it simply stays unset.
  if (saved) ::setenv("HOME", before.c_str(), 1);
}

TEST(PermissionFolderSetting, TrimsATextFolder) {
  struct Row {
    std::string_view settings;
    std::string_view expected;
  };
  // A number, null or list gives the empty text, just like a missing member. Names are
  // case-sensitive, so "Folder" is not found, and a bare text or null at the top has no members to
  // look up.
  const Row rows[] = {
      {R"({"folder": "  /home/zir/In \n"})", "/home/zir/In"},
      {R"({"folder": "/a"})", "/a"},
      {R"({"folder": "   "})", ""},
      {R"({"folder": 5})", ""},
      {R"({"folder": null})", ""},
      {R"({"folder": ["/a"]})", ""},
      {R"({"Folder": "/a"})", ""},
      {R"({})", ""},
      {R"("/a")", ""},
      {"null", ""},
  };
  for (const auto& row : rows)
    EXPECT_EQ(folder_setting(json(row.settings)), row.expected) << row.settings;
}

TEST(PermissionAsksFirst, FollowsTheStepThenTheTypeDefault) {
  struct Row {
    std::string_view type_id;
    std::string_view defaults;
    std::string_view settings;
    std::optional<bool> expected;
  };
  // Only a JSON boolean counts on either side. "yes" among the defaults means the type has no such
  // setting, so even a step's true gives none, while "no" or null in the step leaves the type's
  // default in force.
  const Row rows[] = {
      // No ask-first setting in the type: none, whatever the step says.
      {"gmail.action.send", R"({"to": ""})", R"({"confirm": true})", std::nullopt},
      {"gmail.action.send", R"({"confirm": "yes"})", R"({"confirm": true})", std::nullopt},
      {"gmail.action.send", "null", R"({"confirm": true})", std::nullopt},
      // The type's default when the step says nothing usable.
      {"gmail.action.send", R"({"confirm": true})", R"({})", true},
      {"gmail.action.send", R"({"confirm": false})", R"({})", false},
      {"gmail.action.send", R"({"confirm": true})", R"({"confirm": "no"})", true},
      {"gmail.action.send", R"({"confirm": true})", R"({"confirm": null})", true},
      {"gmail.action.send", R"({"confirm": true})", "null", true},
      // The step's own yes/no wins.
      {"gmail.action.send", R"({"confirm": true})", R"({"confirm": false})", false},
      {"gmail.action.send", R"({"confirm": false})", R"({"confirm": true})", true},
      // Two types whose default of yes counts as no.
      {"todoist.action.comment", R"({"confirm": true})", R"({})", false},
      {"todoist.action.comment", R"({"confirm": true})", R"({"confirm": true})", true},
      {"notion.action.append_text", R"({"confirm": true})", R"({})", false},
      {"notion.action.append_text", R"({"confirm": false})", R"({})", false},
      {"notion.action.append_text", R"({"confirm": true})", R"({"confirm": true})", true},
  };
  for (const auto& row : rows)
    EXPECT_EQ(asks_first(row.type_id, json(row.defaults), json(row.settings)), row.expected)
        << row.type_id << " " << row.defaults << " " << row.settings;
}

TEST(PermissionWatchedApp, OnlyAppWatchingTriggersNameAnApp) {
  struct Row {
    std::string_view type_id;
    std::string_view settings;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"local.app.opened", R"({"app": " Chrome.EXE "})", "chrome.exe"},
      {"local.cpu.high", R"({"app": "Firefox"})", "firefox"},
      {"local.connections.new", R"({"app": "\u00a0Steam\t"})", "steam"},
      {"local.machine.use", R"({"app": "Code", "metric": "memory"})", "code"},
      {"local.machine.use", R"({"app": "Code"})", "code"},
      {"local.machine.use", R"({"app": "Code", "metric": "memory_free"})", std::nullopt},
      {"local.app.opened", R"({"app": ""})", std::nullopt},
      {"local.app.opened", R"({"app": "   "})", std::nullopt},
      {"local.app.opened", R"({"app": 5})", std::nullopt},
      {"local.app.opened", R"({})", std::nullopt},
      {"local.app.opened", "null", std::nullopt},
      {"local.app.closed", R"({"app": "Chrome"})", std::nullopt},
      {"gmail.trigger.new", R"({"app": "Chrome"})", std::nullopt},
      // Full Unicode lower-casing, not just ASCII.
      {"local.app.opened", R"({"app": "\u00c9DITEUR"})", "\u00e9diteur"},
      {"local.app.opened", R"({"app": "\u0130NDIR"})", "i\u0307ndir"},
      {"local.app.opened", R"({"app": "\u039f\u0394\u039f\u03a3"})", "\u03bf\u03b4\u03bf\u03c2"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(watched_app_of_trigger(row.type_id, json(row.settings)), row.expected)
        << row.type_id << " " << row.settings;
}

TEST(PermissionCustomCodeHash, HashesSourceAndReadFiles) {
  struct Row {
    std::string_view settings;
    std::string_view expected;
  };
  // The rows sharing the first hash show that a source that is not a text reads as empty, and that
  // "yes" and 1 do not switch file reading on. The last two rows have the same source and differ
  // only in the mark, yet their hashes differ. The j delimiter is needed because the source itself
  // contains a parenthesis followed by a quote.
  const Row rows[] = {
      // SHA-256 of the two bytes 0x00 0x00.
      {R"({})", "96a296d224f285c6"},
      {"null", "96a296d224f285c6"},
      {R"({"source": 5, "readFiles": "yes"})", "96a296d224f285c6"},
      {R"({"source": "", "readFiles": false})", "96a296d224f285c6"},
      {R"({"readFiles": 1})", "96a296d224f285c6"},
      // 0x00 0x01.
      {R"({"readFiles": true})", "b413f47d13ee2fe6"},
      {R"j({"source": "print(\"h\u00e9llo\")"})j", "0d535f79f56580b8"},
      {R"j({"source": "print(\"h\u00e9llo\")", "readFiles": true})j", "2db90f1651c44fbb"},
  };
  // The values are fixed on purpose: the hash is part of the permission key, so a changed byte
  // layout would make code the user already accepted show as new.
  for (const auto& row : rows)
    EXPECT_EQ(custom_code_hash(json(row.settings)), row.expected) << row.settings;
}

}  // namespace
}  // namespace talvick::pipelines::store
