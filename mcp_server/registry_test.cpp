/*
 * Checks the AI-apps registry end to end: its strict file readers and writers, the grants, the
 * activity log and the status texts. Most registry tests build a TempFolder, a ManualClock and a
 * registry loaded from that folder, act through the store, then read the files back or load a
 * second registry to see what a restart would find. Wall time comes from the ManualClock, but the
 * log's write pacing runs on the steady clock, so the test of fast entries really waits. Declare
 * the folder and the clock before the registry: the store keeps a reference to the clock and may
 * still write its log when it is destroyed.
 */
#include "mcp_server/registry.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "mcp_server/status.h"

namespace talvick::mcp_server {
namespace {

namespace fs = std::filesystem;

// The process id and the object's own address make up the name, so test processes running side by
// side, and two folders alive in one test, don't share files.
struct TempFolder {
  fs::path path = fs::temp_directory_path() / ("mcpsrv-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  TempFolder() { fs::create_directories(path); }
  ~TempFolder() { fs::remove_all(path); }
};

// The stream is a temporary, so it is closed, and the bytes are in the file, before the next
// statement loads it. An existing file is replaced; a failed open goes unreported here and shows
// up only in the checks that follow.
void write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

unsigned mode_of(const fs::path& p) {
  // Zeroed first, so a file that isn't there gives mode 0 and fails the comparison with 0600 or
  // 0700.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(OneLineText, CleansAndCuts) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  };
  // The limit counts code points, not bytes: four two-byte letters with limit 3 become two letters
  // and the ellipsis. Text of exactly the limit stays whole, and one more letter costs two, since
  // the ellipsis takes a place: "abcdefg" at 6 keeps five. The NUL case passes its length of 3, or
  // the string would end after "x".
  const Case cases[] = {
      {"  a\tb\r\nc  ", 60, "a b c"},
      {"two\nwords", 60, "two words"},
      {std::string("x\0y", 3), 60, "x y"},
      {"\u00a0\u2003 spaced \u3000", 60, "spaced"},
      {"abc\u0085def", 60, "abc def"},
      {"   \n\t ", 60, ""},
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcde\u2026"},
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line_text(c.in, c.limit), c.out) << c.in;
  // Exactly `limit` code points after a cut.
  EXPECT_EQ(one_line_text(std::string(600, 'w'), 500), std::string(499, 'w') + "\u2026");
}

TEST(SettingsFile, ReadsStrictly) {
  struct Case {
    const char* text;
    bool valid;
    bool enabled;
    std::size_t grants;
  };
  // Unknown keys ("x", "y") are let through, while a repeated key refuses the file at the top
  // level and inside a grant alike. 4294967296 is 2^32, one more than the 32-bit `covers` can
  // hold. For refused rows the last two columns are not looked at.
  const Case cases[] = {
      {R"({"enabled": false})", true, false, 0},
      {R"(  {"grants": []}  )", true, true, 0},
      {R"({"enabled": true, "grants": [{"client": "c", "launcher": "l", "grantedMs": 5, "x": 1}], "y": 2})", true, true, 1},
      {R"({"enabled": true, "enabled": false})", false, true, 0},
      {R"({"grants": [{"client": "c", "client": "d", "launcher": "l", "grantedMs": 5}]})", false, true, 0},
      {R"({"grants": [{"client": "c", "launcher": "l"}]})", false, true, 0},
      {R"({"grants": [{"client": "c", "launcher": "l", "grantedMs": -1}]})", false, true, 0},
      {R"({"grants": [{"client": "c", "launcher": "l", "grantedMs": 1, "covers": 4294967296}]})", false, true, 0},
      {R"({"enabled": "yes"})", false, true, 0},
      {R"([])", false, true, 0},
      {R"({)", false, true, 0},
  };
  for (const auto& c : cases) {
    auto read = read_ai_apps_settings(c.text);
    ASSERT_EQ(read.has_value(), c.valid) << c.text;
    if (!read) continue;
    EXPECT_EQ(read->enabled, c.enabled) << c.text;
    EXPECT_EQ(read->grants.size(), c.grants) << c.text;
  }
  // A grant without the two later keys still reads. Its `covers` becomes 1, below kGrantCovers, so
  // the app has to pair again.
  auto old = read_ai_apps_settings(R"({"grants": [{"client": "c", "launcher": "l", "grantedMs": 5}]})");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->grants[0].last_used_ms, 0u);
  EXPECT_EQ(old->grants[0].covers, 1u);
}

TEST(SettingsFile, WritesPrettyInRecordOrderAndReadsBack) {
  Settings s;
  s.enabled = false;
  EXPECT_EQ(ai_apps_settings_text(s), "{\n  \"enabled\": false,\n  \"grants\": []\n}");
  // The numbers are granted_ms 1, last_used_ms 2 and covers 2. The first two differ so that a swap
  // of those fields would show in the round trip.
  s.grants.push_back({"Claude", "/usr/bin/claude", 1, 2, 2});
  const std::string text = ai_apps_settings_text(s);
  EXPECT_LT(text.find("\"client\""), text.find("\"launcher\""));
  EXPECT_LT(text.find("\"lastUsedMs\""), text.find("\"covers\""));
  auto back = read_ai_apps_settings(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->grants, s.grants);
}

// Each refused text is the valid first one with a single change: an outcome name that doesn't
// exist, `args` left out, or `tsMs` given twice (there with other values too). The reader gives no
// partial list, so one bad entry costs the whole history.
TEST(LogFile, AnInvalidEntryEmptiesTheWholeLog) {
  EXPECT_TRUE(read_ai_apps_log(R"([{"tsMs": 1, "client": "c", "tool": "t", "args": "{}", "outcome": "answered"}])"));
  EXPECT_FALSE(read_ai_apps_log(R"([{"tsMs": 1, "client": "c", "tool": "t", "args": "{}", "outcome": "cancelled"}])"));
  EXPECT_FALSE(read_ai_apps_log(R"([{"tsMs": 1, "client": "c", "tool": "t", "outcome": "answered"}])"));
  EXPECT_FALSE(read_ai_apps_log(R"([{"tsMs": 1, "tsMs": 2, "client": "c", "tool": "t", "args": "", "outcome": "failed"}])"));
  EXPECT_EQ(ai_apps_log_text({}), "[]");
}

TEST(Registry, FreshComputerAndBrokenFilesGiveTheDefaults) {
  TempFolder dir;
  core::ManualClock clock;
  auto fresh = load_ai_apps_registry(dir.path, nullptr, clock, {});
  EXPECT_TRUE(ai_apps_enabled(*fresh->store));
  // Both copies say false, yet the switch must come out on: the file is dropped whole, rather than
  // the last value winning. The valid file further down, with the same false once, shows that the
  // setting is otherwise obeyed.
  write(dir.path / "ai-apps.json", R"({"enabled": false, "enabled": false})");
  write(dir.path / "ai-apps-log.json", R"([{"tsMs": 1, "client": "c", "tool": "t", "args": "", "outcome": "cancelled"}])");
  auto broken = load_ai_apps_registry(dir.path, nullptr, clock, {});
  EXPECT_TRUE(ai_apps_enabled(*broken->store));
  EXPECT_TRUE(broken->store->log.lock().value()->empty());
  write(dir.path / "ai-apps.json", R"({"enabled": false})");
  EXPECT_FALSE(ai_apps_enabled(*load_ai_apps_registry(dir.path, nullptr, clock, {})->store));
}

TEST(Registry, FilesAreTheUsersOnly) {
  TempFolder dir;
  core::ManualClock clock;
  // This folder doesn't exist yet, so its 0700 has to come from the save and not from TempFolder.
  const fs::path data = dir.path / "data";
  auto registry = load_ai_apps_registry(data, nullptr, clock, {});
  ASSERT_TRUE(add_grant(*registry->store, "Claude", "/usr/bin/claude"));
  // No flush is needed before the checks below: the first entry of a new store is written inside
  // the call.
  log_ai_app_activity(*registry->store, "Claude", "list_apps", core::Json::object(), Outcome::Answered);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "ai-apps.json"), 0600u);
  EXPECT_EQ(mode_of(data / "ai-apps-log.json"), 0600u);
  EXPECT_FALSE(fs::exists(data / "ai-apps.json.tmp"));
  // What was saved is what the next start reads.
  auto again = load_ai_apps_registry(data, nullptr, clock, {});
  EXPECT_TRUE(has_current_grant(*again->store, "Claude", "/usr/bin/claude"));
  EXPECT_EQ(again->store->log.lock().value()->size(), 1u);
}

TEST(Registry, GrantsCountOnlyForTheirPairAndCurrentList) {
  TempFolder dir;
  core::ManualClock clock(1'000'000);
  write(dir.path / "ai-apps.json", R"({"grants": [{"client": "Old", "launcher": "l", "grantedMs": 5}]})");
  auto registry = load_ai_apps_registry(dir.path, nullptr, clock, {});
  auto& store = *registry->store;
  EXPECT_FALSE(has_current_grant(store, "Old", "l"));  // covers 1: pair again
  ASSERT_TRUE(add_grant(store, "Old", "l"));
  clock.advance(5);
  // Only the wall clock's value ends up in granted_ms. The second add_grant for the same pair must
  // replace the first, leaving one grant stamped 2,000,000.
  clock.set_wall(2'000'000);
  ASSERT_TRUE(add_grant(store, "Old", "l"));
  // Copies the grants, so the lock is given back at the end of this statement and
  // has_current_grant can take it below.
  auto settings = store.settings.lock().value()->grants;
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].granted_ms, 2'000'000u);
  EXPECT_TRUE(has_current_grant(store, "Old", "l"));
  EXPECT_FALSE(has_current_grant(store, "Old", "other"));
  EXPECT_FALSE(has_current_grant(store, "old", "l"));
}

TEST(Registry, LastUseIsWrittenAtMostOnceAMinute) {
  TempFolder dir;
  core::ManualClock clock(1'000'000);
  auto registry = load_ai_apps_registry(dir.path, nullptr, clock, {});
  auto& store = *registry->store;
  ASSERT_TRUE(add_grant(store, "C", "L"));
  const auto file = dir.path / "ai-apps.json";
  auto stamp = [&] { return core::read_file(file).value(); };
  const std::string first = stamp();
  // 30 s after the grant nothing may be written; at 1,061,000 it is 61 s and the time moves. This
  // also needs add_grant to stamp the last use: left at 0, it would already be 1,030 s old here.
  clock.set_wall(1'030'000);
  refresh_last_used(store, "C", "L");
  EXPECT_EQ(stamp(), first);
  clock.set_wall(1'061'000);
  refresh_last_used(store, "C", "L");
  EXPECT_NE(stamp(), first);
  EXPECT_EQ(store.settings.lock().value()->grants[0].last_used_ms, 1'061'000u);
}

TEST(Registry, TheLogKeepsThreeHundredEntriesNewestFirstWithArgumentsCut) {
  TempFolder dir;
  core::ManualClock clock;
  auto registry = load_ai_apps_registry(dir.path, nullptr, clock, {});
  auto& store = *registry->store;
  // {"a":"…"} is 8 characters around the text.
  log_ai_app_activity(store, "c", "t", core::Json{{"a", std::string(292, 'x')}}, Outcome::Answered);
  // One character more makes 301, so the text is cut to 299 characters plus the ellipsis: 6 before
  // the x's and the 293 x's, with the closing quote and brace lost. Cut arguments are therefore no
  // longer valid JSON.
  log_ai_app_activity(store, "c", "t", core::Json{{"a", std::string(293, 'x')}}, Outcome::Answered);
  {
    // The guard must end with this block, because the calls after it add to the same log.
    auto log = store.log.lock().value();
    EXPECT_EQ((*log)[1].args.size(), 300u);
    EXPECT_EQ((*log)[1].args, "{\"a\":\"" + std::string(292, 'x') + "\"}");
    EXPECT_EQ((*log)[0].args, "{\"a\":\"" + std::string(293, 'x') + "\u2026");
  }
  // With the two entries above that makes 302, so those two, the oldest, fall out and tool0 is the
  // last one kept.
  for (int i = 0; i < 300; ++i)
    log_ai_app_activity(store, "c", "tool" + std::to_string(i), core::Json::object(), Outcome::Failed);
  ASSERT_TRUE(store.flush_log());  // a reader of the file writes what waits first
  auto read = read_ai_apps_log(core::read_file(dir.path / "ai-apps-log.json").value());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 300u);
  EXPECT_EQ(read->front().tool, "tool299");
  EXPECT_EQ(read->back().tool, "tool0");
}

// The log is written at once when calls are rare, and at most about once a second while they
// come fast; what waits reaches the file by itself within the second, and when the store ends.
TEST(Registry, FastLogEntriesShareAWriteAndNoneIsLost) {
  TempFolder dir;
  core::ManualClock clock;
  const fs::path file = dir.path / "ai-apps-log.json";
  // A missing or unreadable file counts as 0 entries, so the polling below can go on instead of
  // failing.
  auto in_file = [&]() -> std::size_t {
    auto bytes = core::read_file(file);
    if (!bytes) return 0;
    auto read = read_ai_apps_log(*bytes);
    return read ? read->size() : 0;
  };
  {
    auto registry = load_ai_apps_registry(dir.path, nullptr, clock, {});
    auto& store = *registry->store;
    log_ai_app_activity(store, "c", "first", core::Json::object(), Outcome::Answered);
    EXPECT_EQ(in_file(), 1u);  // the first is on the disk when the call returns
    for (int i = 0; i < 120; ++i) log_ai_app_activity(store, "c", "t", core::Json::object(), Outcome::Answered);
    // Without a flush: the writer thread writes them all within about a second.
    bool all = false;
    // Waits up to about 3 s in 10 ms steps, well over kLogWriteEvery, and stops as soon as the
    // first entry and the 120 after it are in the file.
    for (int i = 0; i < 300 && !all; ++i) {
      all = in_file() == 121u;
      if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(all) << in_file();
    // Entries right before the end are written by the store's end.
    for (int i = 0; i < 30; ++i) log_ai_app_activity(store, "c", "late", core::Json::object(), Outcome::Answered);
  }
  // The block above dropped the only registry, so the store's destructor has written what was
  // waiting: 1 + 120 + 30 = 151 entries.
  auto again = load_ai_apps_registry(dir.path, nullptr, clock, {});
  auto log = again->store->log.lock().value();
  ASSERT_EQ(log->size(), 151u);
  EXPECT_EQ(log->front().tool, "late");
  EXPECT_EQ(log->back().tool, "first");
}

// Single quotes keep $HOME and backticks literal in the shell. A quote inside the path closes the
// string, adds an escaped quote and opens it again, which is the '\'' in the second case. The JSON
// snippet has its own rule and doubles the backslashes.
TEST(Status, ConfigTextsQuoteThePathForAShell) {
  struct Case {
    const char* path;
    const char* command;
  };
  const Case cases[] = {
      {"/opt/talvick/talvick", "claude mcp add -s user talvick -- '/opt/talvick/talvick' --mcp"},
      {"/home/o'neil/$HOME/`x`/talvick",
       "claude mcp add -s user talvick -- '/home/o'\\''neil/$HOME/`x`/talvick' --mcp"},
  };
  for (const auto& c : cases) EXPECT_EQ(claude_code_command(c.path), c.command);
  const std::string snippet = mcp_config_snippet("C:\\T\\talvick.exe");
  EXPECT_EQ(snippet,
            "{\n  \"mcpServers\": {\n    \"talvick\": {\n      \"args\": [\n        \"--mcp\"\n      ],\n"
            "      \"command\": \"C:\\\\T\\\\talvick.exe\"\n    }\n  }\n}");
}

TEST(Status, EmptyRegistryShowsEmptyLists) {
  core::ManualClock clock;
  auto registry = load_ai_apps_registry(std::nullopt, nullptr, clock, {});
  auto status = build_ai_apps_status(*registry);
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["supported"], true);
  EXPECT_TRUE(status["error"].is_null());
  EXPECT_EQ(status["grants"].dump(), "[]");
  EXPECT_EQ(status["pending"].dump(), "[]");
  EXPECT_EQ(status["proposals"].dump(), "[]");
  // Compares the order as well as the names, so moving a status field fails here just as renaming
  // one does.
  std::vector<std::string> keys;
  for (auto& [k, v] : status.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "supported", "listening", "error", "configSnippet",
                                            "claudeCodeCommand", "grants", "pending", "proposals"}));
}

}  // namespace
}  // namespace talvick::mcp_server
