/*
 * Pins down how a described program is keyed, stored, aged, shown to the model and read back,
 * mostly by comparing exact text. The tests run from subject to answer: key, record and cache,
 * then the facts and web query that go into the user message, and last the reading of the model's
 * reply. Time is passed in as a number rather than taken from a clock, so age limits can be
 * checked to the millisecond. Only the cache test touches a database, in a temporary folder of its
 * own, and no test sends a request.
 */
#include "ai/describe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/text.h"
#include "tests/support/temp_dir.h"

namespace talvick::ai {
namespace {

using core::Json;
using monitor::ProcessInfo;

// A missing program path (`nullopt`) and an empty one are different inputs here; tests that need
// the empty one must pass "" themselves.
ProcessInfo proc(std::uint32_t pid, std::string name, std::optional<std::string> exe = std::nullopt,
                 std::uint64_t memory = 0) {
  ProcessInfo p;
  p.pid = pid;
  p.name = std::move(name);
  p.exe = std::move(exe);
  p.memory_bytes = memory;
  return p;
}

TEST(DescriptionKey, ByKindAndFirstProgramPath) {
  const std::vector<ProcessInfo> with_exe{proc(1, "a", "/usr/bin/a"), proc(2, "b", "/usr/bin/b")};
  // The path is present but empty, which must count as having no path: the expected key is
  // "proc:chrome/a", not "exe:".
  const std::vector<ProcessInfo> empty_exe{proc(1, "a", "")};
  const std::vector<ProcessInfo> no_exe{proc(1, "a")};
  // Group keys differ by label, app keys ignore it, and a path key ignores the app id, so "chrome"
  // and "other" share "exe:/usr/bin/a". An unlisted kind such as "thread" takes the same branch as
  // "process". A null `selected` stands for an empty process list.
  const struct {
    Subject subject;
    const std::vector<ProcessInfo>* selected;
    std::string key;
  } cases[] = {
      {{"group", "chrome", "Renderer", {}}, &with_exe, "group:chrome/Renderer"},
      {{"group", "chrome", "GPU", {}}, &with_exe, "group:chrome/GPU"},
      {{"app", "chrome", "Google Chrome", {}}, &with_exe, "app:chrome"},
      {{"process", "chrome", "a", {1}}, &with_exe, "exe:/usr/bin/a"},
      {{"process", "other", "x", {1}}, &with_exe, "exe:/usr/bin/a"},
      {{"process", "chrome", "a", {1}}, &empty_exe, "proc:chrome/a"},
      {{"process", "chrome", "a", {1}}, &no_exe, "proc:chrome/a"},
      {{"thread", "chrome", "a", {1}}, &with_exe, "exe:/usr/bin/a"},
      {{"process", "chrome", "a", {}}, nullptr, "proc:chrome/a"},
  };
  const std::vector<ProcessInfo> none;
  for (const auto& c : cases)
    EXPECT_EQ(description_key(c.subject, c.selected ? *c.selected : none), c.key) << c.key;
}

TEST(DescriptionRecord, WritesInFieldOrderAndReadsBack) {
  Description d{"app:x", "S", "A", true, std::nullopt, "q", {{"T", "https://t"}}, "m", 42};
  // Compared as text because field order is part of what is checked, as is an absent publisher
  // being written as null rather than left out.
  EXPECT_EQ(core::to_json_text(description_json(d)),
            R"({"key":"app:x","summary":"S","activity":"A","known":true,"publisher":null,"webQuery":"q","sources":[{"title":"T","url":"https://t"}],"model":"m","createdMs":42})");
  EXPECT_EQ(parse_description(core::to_json_text(description_json(d))), d);
  // publisher and webQuery may be absent; model and sources may not.
  auto read = parse_description(std::string(R"({"key":"k","summary":"s","activity":"a","known":false,"sources":[],"model":"m","createdMs":1})"));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->publisher);
  EXPECT_FALSE(read->web_query);
  // In order: no model, no sources, a source without its url, and text that isn't JSON. One bad
  // source rejects the whole record.
  for (const char* bad : {R"({"key":"k","summary":"s","activity":"a","known":false,"sources":[],"createdMs":1})",
                          R"({"key":"k","summary":"s","activity":"a","known":false,"model":"m","createdMs":1})",
                          R"({"key":"k","summary":"s","activity":"a","known":false,"sources":[{"title":"t"}],"model":"m","createdMs":1})",
                          "not json"})
    EXPECT_FALSE(parse_description(std::string(bad))) << bad;
  EXPECT_FALSE(parse_description(std::nullopt));
  EXPECT_EQ(description_to_json(d), Json({{"recognised", true}, {"summary", "S"}, {"publisher", nullptr}}));
}

TEST(DescriptionCache, ThirtyDaysReplaceAndClosedDatabase) {
  test::TempDir dir;
  auto db = monitor::open_history_db(dir.path() / "history.sqlite3");
  ASSERT_TRUE(db);
  monitor::History history(std::move(*db));
  Description d{"exe:/x", "S", "A", false, "p", std::nullopt, {}, "m", 1};
  // Larger than the cache age, so subtracting 30 days leaves 2,408,000,000 instead of wrapping
  // below zero. It also differs from the record's own `created_ms` of 1: the age counts from the
  // time given to `store_description`.
  const std::uint64_t written = 5'000'000'000;
  store_description(history, d, written);
  // The limit is inclusive: the row is still found at 7,592,000,000 and gone one millisecond
  // later.
  EXPECT_TRUE(cached_description(history, "exe:/x", written + kDescriptionCacheAgeMs));
  EXPECT_FALSE(cached_description(history, "exe:/x", written + kDescriptionCacheAgeMs + 1));
  EXPECT_EQ(unknown_description_keys(history, written), std::vector<std::string>{"exe:/x"});
  EXPECT_TRUE(unknown_description_keys(history, written + kDescriptionCacheAgeMs + 1).empty());
  // Describing again replaces the row, its time and its known value.
  d.known = true;
  // Same key, now with known true. If the first row survived beside this one, the key would still
  // be listed as unknown.
  store_description(history, d, written + 10);
  EXPECT_TRUE(unknown_description_keys(history, written).empty());
  EXPECT_EQ(parse_description(cached_description(history, "exe:/x", written + 10))->known, true);
  // A row that doesn't read counts as no entry.
  {
    // The guard must end with this block, because the lookup after it takes the same lock.
    auto locked = history.db.lock();
    ASSERT_TRUE(locked);
    // "{}" is valid JSON without the required fields, so it is the record's shape that fails, not
    // the JSON syntax.
    ASSERT_TRUE((**locked)->execute("UPDATE descriptions SET result = '{}'"));
  }
  EXPECT_FALSE(parse_description(cached_description(history, "exe:/x", written)));

  // No database was ever opened here. `store_description` returns nothing to check, so the test is
  // that it comes back quietly and the lookups stay empty.
  monitor::History closed;
  store_description(closed, d, written);
  EXPECT_FALSE(cached_description(closed, "exe:/x", written));
  EXPECT_TRUE(unknown_description_keys(closed, written).empty());
}

TEST(DescribeFacts, NamesMainProcessParentUsageAndPath) {
  monitor::AppUsage shell;
  shell.id = "bash";
  shell.processes = {proc(1, "bash")};
  std::vector<ProcessInfo> selected{proc(10, "b.exe", "/home/user1/.local/x", 100), proc(11, "a.exe", "/opt/a", 300),
                                    proc(12, "b.exe", "/opt/b", 300)};
  selected[1].parent_pid = 99;  // not in the snapshot
  selected[2].parent_pid = 1;   // in another app
  selected[2].signature = monitor::Signature{monitor::Signature::Status::Verified, "Debian"};
  selected[0].cpu_percent = 3.0f;
  selected[1].cpu_percent = 0.25f;
  selected[2].disk_read_bps = 1024 * 1024;
  const std::vector<monitor::AppUsage> apps{shell};
  const Subject subject{"group", "x", "Group", {}};
  Json f = describe_facts(apps, subject, "X", selected, std::string("/home/user1"));
  // Three processes but two names: duplicates are dropped and the rest sorted.
  EXPECT_EQ(f["process_names"], Json::array({"a.exe", "b.exe"}));
  // No name matches: the last of the largest is the main process.
  EXPECT_EQ(f["executable"], "/opt/b");
  // Pid 12 is the main process, and its parent, pid 1, is found although it belongs to another
  // app.
  EXPECT_EQ(f["parent_process"], "bash");
  EXPECT_EQ(f["code_signature"], "verified by the OS: signed by Debian");
  // CPU is summed over the selection: 3.0 + 0.25 = 3.25, rounded to 3.3. The 700 bytes of memory
  // round to 0.0 MB but still count as readable, unlike a total of exactly zero.
  EXPECT_EQ(core::to_json_text(f["usage_now"]),
            R"({"cpu_pct_of_machine":3.3,"disk_kb_s":1024.0,"memory_mb":0.0,"network_kb_s":0.0})");
  EXPECT_EQ(f["os"], "linux");
  EXPECT_EQ(f["system_critical"], false);
  // A name match wins over memory; the home folder becomes "~"; another user's is kept.
  f = describe_facts(apps, {"process", "x", "b.exe", {}}, "X", selected, std::string("/home/user1"));
  // Both pid 10 (100 bytes) and pid 12 (300 bytes) are called b.exe; the earlier one is taken, not
  // the larger.
  EXPECT_EQ(f["executable"], "~/.local/x");
  f = describe_facts(apps, {"process", "x", "b.exe", {}}, "X", selected, std::string("/home/User1"));
  // Folder names are compared with case, so "User1" doesn't match "user1".
  EXPECT_EQ(f["executable"], "/home/user1/.local/x");
  // A home folder whose name begins another folder's name is not that folder.
  const std::vector<ProcessInfo> alice{proc(20, "x", "/home/alice/bin/x", 100)};
  f = describe_facts(apps, {"process", "x", "x", {}}, "X", alice, std::string("/home/al"));
  EXPECT_EQ(f["executable"], "/home/alice/bin/x");
  f = describe_facts(apps, {"process", "x", "x", {}}, "X", alice, std::string("/home/alice/"));
  // The trailing slash of the home folder is not swallowed: the result is "~/bin/x", not "~bin/x".
  EXPECT_EQ(f["executable"], "~/bin/x");
  // Twelve names keep the first eight; no memory at all is the administrator text.
  std::vector<ProcessInfo> many;
  // Added from l down to a, so getting a to h shows that names are sorted before the list is cut
  // to eight. The process count is still the full 12.
  for (char c = 'l'; c >= 'a'; --c) many.push_back(proc(1, std::string(1, c)));
  f = describe_facts({}, {"app", "x", "X", {}}, "X", many, std::nullopt);
  EXPECT_EQ(f["process_names"], Json::array({"a", "b", "c", "d", "e", "f", "g", "h"}));
  EXPECT_EQ(f["usage_now"], "not readable without administrator rights (a system process); don't call it idle");
  EXPECT_EQ(f["code_signature"], "not checked");
  EXPECT_TRUE(f["parent_process"].is_null());
  EXPECT_EQ(f["process_count"], 12);
  // 12 % is 12.0 and 1,572,864 bytes are 2.0 MB.
  std::vector<ProcessInfo> one{proc(1, "x", std::nullopt, 1'572'864)};
  one[0].cpu_percent = 12.0f;
  one[0].critical = true;
  f = describe_facts({}, {"process", "x", "x", {}}, "X", one, std::nullopt);
  EXPECT_EQ(core::to_json_text(f["usage_now"]),
            R"({"cpu_pct_of_machine":12.0,"disk_kb_s":0.0,"memory_mb":2.0,"network_kb_s":0.0})");
  EXPECT_TRUE(f["executable"].is_null());
  EXPECT_EQ(f["system_critical"], true);
}

TEST(DescribeFacts, HomePrefixMatch) {
  // Extra slashes after the home folder are ignored, and the sub-folder has to follow directly. An
  // empty sub-folder, as in the later cases, asks only for a path below home.
  EXPECT_TRUE(home_prefix_match("c:/users/user1/desktop/x.exe", "c:/users/user1///", "desktop"));
  EXPECT_FALSE(home_prefix_match("c:/users/user12/desktop/x.exe", "c:/users/user1///", "desktop"));
  EXPECT_TRUE(home_prefix_match("/home/u/x", "/home/u", ""));
  EXPECT_FALSE(home_prefix_match("/home/uu/x", "/home/u", ""));
}

TEST(DescribeWebQuery, CleansLabelsAndLeavesTheAppOutWhereItRepeats) {
  // Dropped characters leave no gap: "my/app" becomes "myapp", and the tab vanishes instead of
  // turning into a space. The spaces on both sides of the emoji then collapse into one.
  EXPECT_EQ(query_words("  \"my/app\": v2.0 🚀  (beta)\t_x-y  "), "myapp v2.0 (beta)_x-y");
  EXPECT_EQ(query_words("Ünïcödé 日本 ١٢"), "Ünïcödé 日本 ١٢");
  // The app name is left out when the label already contains it, and also when cleaning leaves
  // nothing of it, as with "!!!".
  const struct {
    Subject subject;
    std::string app;
    std::string query;
  } cases[] = {
      {{"app", "c", "Google Chrome", {}}, "Google Chrome", "\"Google Chrome\" Linux process"},
      {{"group", "c", "Google Chrome Helper", {}}, "Google Chrome", "\"Google Chrome Helper\" Linux process"},
      {{"group", "c", "Renderer", {}}, "Google Chrome", "\"Renderer\" Google Chrome Linux process"},
      {{"process", "c", "x", {}}, "!!!", "\"x\" Linux process"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_web_query(c.subject, c.app), c.query);
  // 40 three-byte characters: cut at a character boundary within 120 bytes.
  std::string label;
  for (int i = 0; i < 40; ++i) label += "中";
  const std::string q = describe_web_query({"process", "c", label, {}}, "");
  EXPECT_LE(q.size(), 120u);
  // The opening quote and 39 characters take 1 + 117 = 118 bytes; a fortieth would make 121. The
  // cut therefore also loses the closing quote and the words "Linux process".
  EXPECT_EQ(q, "\"" + label.substr(0, 117));
  EXPECT_TRUE(core::is_valid_utf8(q));
}

TEST(DescribeAnswer, ReadsTheModelsRecord) {
  DescribeJob job;
  job.key = "app:x";
  job.model = "m";
  // A publisher of nothing but spaces becomes none, and the newline after the object is tolerated.
  auto d = read_model_answer(job, "{\"known\":true,\"summary\":\"S\",\"activity\":\"A\",\"publisher\":\"   \"}\n", 7);
  ASSERT_TRUE(d) << d.error();
  EXPECT_FALSE(d->publisher);
  EXPECT_EQ(d->created_ms, 7u);
  // An array is accepted too, read as summary, activity, known, publisher. The spaces around
  // "Acme" stay: blankness is tested, but the value isn't trimmed.
  d = read_model_answer(job, R"(["S","A",false," Acme "])", 7);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->publisher, " Acme ");
  d = read_model_answer(job, R"({"known":true,"summary":"S","activity":"A"})", 7);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->publisher);
  EXPECT_THAT(read_model_answer(job, R"({"summary":"S","activity":"A"})", 7).error(),
              testing::StartsWith("the model's answer wasn't usable: missing field `known`"));
}

TEST(DescribeAnswer, UserMessageWithAndWithoutSearch) {
  const Json facts = {{"b", 1}, {"a", "x"}};
  EXPECT_EQ(describe_user_message(facts, std::nullopt), "Facts (JSON):\n{\"a\":\"x\",\"b\":1}");
  // The first content is longer than the 600 characters kept. The second is only white space, so
  // its line stays with nothing after the colon.
  WebSearch search{"q", {{"T", "https://u", std::string(700, 'x')}, {"E", "https://e", " \n "}}};
  EXPECT_EQ(describe_user_message(facts, search),
            "Facts (JSON):\n{\"a\":\"x\",\"b\":1}\n\nWeb search results for q:\n- T (https://u): " +
                std::string(600, 'x') + "\n- E (https://e): \nUse the results only if they are clearly about this program.");
  // A search that found nothing still writes its heading and closing hint, unlike no search at
  // all.
  EXPECT_EQ(describe_user_message(facts, WebSearch{"q", {}}),
            "Facts (JSON):\n{\"a\":\"x\",\"b\":1}\n\nWeb search results for q:\nUse the results only if they are clearly about this program.");
  // Object keys come out alphabetically, but `required` is an array and keeps its given order.
  EXPECT_EQ(core::to_json_text(describe_answer_schema()),
            R"({"properties":{"activity":{"type":"string"},"known":{"type":"boolean"},"publisher":{"type":["string","null"]},"summary":{"type":"string"}},"required":["summary","activity","known","publisher"],"type":"object"})");
}

}  // namespace
}  // namespace talvick::ai
