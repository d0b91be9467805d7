/*
 * Checks the MCP tool bodies by handing them small snapshots built here and comparing the answers,
 * in many places as the complete dumped JSON text, so that a renamed key or a changed number
 * format fails. Builder functions fill only the fields a case depends on, and tables of cases pass
 * through one loop that prints the input on a mismatch. Argument readers and tool bodies are
 * chained as a caller would chain them: the reader's result becomes the body's parameter. The
 * history and pipeline tests write to databases in temporary directories first and then read them
 * back through the tool functions, and the quoting test asks a real shell.
 */
#include "mcp_server/tools/tools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include <unistd.h>

#include "pipelines/engine/pipelines_state.h"
#include "pipelines/store/run_store.h"
#include "pipelines/store/test_support.h"

#include <filesystem>

namespace talvick::mcp_server {
namespace {

// Sets what the sorts and rows need and leaves every other field at its default. `memory` is in
// bytes, so callers write 900ull << 20 for 900 MB.
monitor::AppUsage app(std::string id, std::string name, float cpu, std::uint64_t memory = 0) {
  monitor::AppUsage a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.cpu_percent = cpu;
  a.memory_bytes = memory;
  a.process_count = 1;
  return a;
}

monitor::ProcessInfo process(std::uint32_t pid, std::string name, float cpu, std::uint64_t memory) {
  monitor::ProcessInfo p;
  p.pid = pid;
  p.name = std::move(name);
  p.cpu_percent = cpu;
  p.memory_bytes = memory;
  return p;
}

// A computer of five apps, two of them at equal CPU.
std::vector<monitor::AppUsage> fixture_apps() {
  // The positions matter: the lines below set fields by index (0 Firefox, 1 Code, 3 Talvick, 4
  // rsync), so a new app belongs at the end. ListApps also expects exactly five rows.
  std::vector<monitor::AppUsage> apps;
  apps.push_back(app("firefox", "Firefox", 12.5f, 900ull << 20));
  apps.push_back(app("code", "Visual Studio Code", 3.0f, 1200ull << 20));
  apps.push_back(app("slack", "Slack", 3.0f, 400ull << 20));
  apps.push_back(app("talvick", "Talvick", 0.4f, 80ull << 20));
  apps.push_back(app("rsync", "rsync", 1.0f, 10ull << 20));
  apps[0].net_rx_bps = 10'000;
  apps[4].disk_read_bps = 50'000;
  apps[4].disk_write_bps = 50'000;
  // Code only sends and Firefox only receives. The network sort expects Code (20,000) before
  // Firefox (10,000), which a sort by received bytes alone would get wrong.
  apps[1].net_tx_bps = 20'000;
  apps[3].is_self = true;
  apps[0].trust = monitor::Trust::Verified;
  return apps;
}

// Keeps the order of the rows, so index i in the result is the rank the sort gave that app.
std::vector<std::string> names(const Json& answer) {
  std::vector<std::string> out;
  for (const auto& row : answer.at("apps")) out.push_back(row.at("app"));
  return out;
}

TEST(SharedHelpers, RoundingToATenth) {
  struct Case {
    double in;
    // Held as Json rather than double so that a case can expect null.
    Json out;
  } cases[] = {
      {1.25, 1.3},  {-1.25, -1.3}, {0.05, 0.1}, {2.0, 2.0},   {1.5, 1.5},
      {0.04, 0.0},  {std::numeric_limits<double>::quiet_NaN(), nullptr},
      {std::numeric_limits<double>::infinity(), nullptr},
  };
  // The halves show the direction of rounding: 1.25 becomes 12.5, then 13, then 1.3, and −1.25
  // becomes −1.3. Rounding halves to even would give 1.2 for the first.
  for (const auto& c : cases) EXPECT_EQ(rounded_json(c.in), c.out) << c.in;
  // 1,572,864 / 1,048,576 = 1.5; a decimal megabyte would give about 1.57.
  EXPECT_EQ(mb_of(1'572'864), 1.5);
  EXPECT_EQ(kbps_of(1'536), 1.5);
}

TEST(SharedHelpers, OneLineText) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"  plain  ", 10, "plain"},
      {"a\r\nb\tc", 10, "a b c"},
      {"x\x7f" "y", 10, "x y"},
      {"x\xc2\x85y", 10, "x y"},          // U+0085
      {"x\xe2\x80\x83\xe2\x80\x83y", 10, "x y"},  // two em spaces
      {"abcdefghij", 10, "abcdefghij"},
      {"abcdefghijk", 10, "abcdefghi…"},
      {"ééééééé", 5, "éééé…"},
      {"", 5, ""},
      {" \n\t ", 5, ""},
  };
  // The limit counts code points, not bytes: seven "é" take 14 bytes, and at limit 5 four of them
  // stay, followed by "…". Ten letters at limit 10 are untouched, while eleven become nine and
  // "…".
  for (const auto& c : cases) EXPECT_EQ(one_line_text(c.in, c.limit), c.out) << c.in;
  // Byte order of keys in every answer object.
  Json o = Json::object();
  // Inserted out of order on purpose, since the dump must sort by byte value: B is 0x42, a 0x61, b
  // 0x62, and é starts with 0xC3.
  o["b"] = 1;
  o["B"] = 1;
  o["a"] = 1;
  o["\xc3\xa9"] = 1;
  EXPECT_EQ(o.dump(), R"({"B":1,"a":1,"b":1,"é":1})");
}

// What /bin/sh makes of `printf %s <quoted>`: the word it read.
std::string shell_word(const std::string& quoted) {
  // The text goes into the command line exactly as quoted, so only its own quotes hold the word
  // together. If it split, printf would repeat %s for each part and drop the gap: an unquoted
  // "/home/a b/Talvick" would come back as "/home/ab/Talvick".
  FILE* pipe = ::popen(("printf %s " + quoted).c_str(), "r");
  // This text equals none of the tested paths, so a shell that can't be started fails the
  // comparison instead of passing unnoticed.
  if (!pipe) return "<no shell>";
  std::string out;
  char buf[256];
  // Appends exactly the n bytes read, because fread adds no terminator. A count of 0, at the end
  // of the output or on an error, ends the loop.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

TEST(SharedHelpers, PosixSingleQuotedReadsBackAsOneWord) {
  EXPECT_EQ(posix_single_quoted("/usr/bin/talvick"), "'/usr/bin/talvick'");
  // The inner quote is written in three steps: ' closes the word's first part, \' adds a literal
  // quote, and ' opens the next part. The shell joins the touching parts into one word.
  EXPECT_EQ(posix_single_quoted("it's"), R"('it'\''s')");
  // The empty path is a case of its own: it must become '' so that the shell still sees a word, if
  // an empty one.
  for (const std::string path : {"/usr/bin/talvick", "/home/a b/Talvick", "/opt/it's/talvick", "/opt/$HOME/`id`/%x",
                                 "/opt/\\back\"slash\"", "/opt/new\nline", "''", "", "/opt/!x;echo oops"})
    EXPECT_EQ(shell_word(posix_single_quoted(path)), path) << path;
}

TEST(ListApps, ArgumentsAndSorting) {
  const auto apps = fixture_apps();
  struct Case {
    Json args;
    std::string sorted_by;
    // Only the leading names are compared. Apps that tie at zero, such as those without disk
    // traffic, need not be listed.
    std::vector<std::string> first;
    // Five means that the limit cut nothing. Values that aren't non-negative integers (−3, 2.5,
    // "2") fall back to 10, more than the five apps, whereas 0 is a valid integer and is clamped
    // up to 1.
    std::size_t rows;
  } cases[] = {
      {Json::object(), "cpu", {"Firefox", "Visual Studio Code", "Slack"}, 5},
      {{{"sort_by", "Memory"}}, "cpu", {"Firefox"}, 5},
      {{{"sort_by", "memory"}}, "memory", {"Visual Studio Code", "Firefox", "Slack"}, 5},
      {{{"sort_by", "disk"}}, "disk", {"rsync"}, 5},
      {{{"sort_by", "network"}}, "network", {"Visual Studio Code", "Firefox"}, 5},
      {{{"sort_by", 3}}, "cpu", {"Firefox"}, 5},
      {{{"limit", 0}}, "cpu", {"Firefox"}, 1},
      {{{"limit", 2}}, "cpu", {"Firefox", "Visual Studio Code"}, 2},
      {{{"limit", -3}}, "cpu", {"Firefox"}, 5},
      {{{"limit", 2.5}}, "cpu", {"Firefox"}, 5},
      {{{"limit", "2"}}, "cpu", {"Firefox"}, 5},
  };
  for (const auto& c : cases) {
    const Json answer = top_apps_tool(apps, sort_by_arg(c.args), limit_arg(c.args));
    EXPECT_EQ(answer.at("sorted_by"), c.sorted_by) << c.args;
    // Counts the apps before the limit is applied, so it stays 5 even where one row is returned.
    EXPECT_EQ(answer.at("running_apps"), 5u) << c.args;
    const auto got = names(answer);
    // Has to stop the test on a mismatch, because the loop below indexes `got` by the expected
    // names.
    ASSERT_EQ(got.size(), c.rows) << c.args;
    for (std::size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(got[i], c.first[i]) << c.args;
  }
  // Equal CPU keeps the snapshot's order: Code before Slack, in both orders of the input.
  auto swapped = apps;
  // Slack now stands before Code, both at 3.0. A stable sort leaves Slack at rank 1, while a
  // tie-break by name or memory could not satisfy both input orders.
  std::swap(swapped[1], swapped[2]);
  EXPECT_EQ(names(top_apps_tool(swapped, "cpu", 10))[1], "Slack");
}

TEST(ListApps, LimitBounds) {
  std::vector<monitor::AppUsage> many;
  // Forty apps exceed the upper bound of 25, so the sizes below come from the limit and not from
  // running out of apps.
  for (int i = 0; i < 40; ++i) many.push_back(app("a" + std::to_string(i), "A" + std::to_string(i), float(i)));
  EXPECT_EQ(limit_arg({{"limit", 100}}), 25u);
  EXPECT_EQ(top_apps_tool(many, "cpu", limit_arg({{"limit", 100}})).at("apps").size(), 25u);
  // A negative limit is not clamped to 1 but counts as unusable, which gives the default of 10
  // rows.
  EXPECT_EQ(top_apps_tool(many, "cpu", limit_arg({{"limit", -3}})).at("apps").size(), 10u);
  const auto all = fixture_apps();
  const auto three = std::vector<monitor::AppUsage>(all.begin(), all.begin() + 3);
  const Json answer = top_apps_tool(three, "cpu", 10);
  EXPECT_EQ(answer.at("apps").size(), 3u);
  EXPECT_EQ(answer.at("running_apps"), 3u);
  // With no apps, "apps" must still be an empty array, not null or a missing key.
  EXPECT_EQ(top_apps_tool({}, "disk", 10).dump(), R"({"apps":[],"running_apps":0,"sorted_by":"disk"})");
}

TEST(ListApps, AppRowGolden) {
  monitor::AppUsage a = app("x", "Xorg", 1.25f, 1'572'864);
  a.disk_read_bps = 1'536;
  a.disk_write_bps = 1'024;
  a.net_rx_bps = 512;
  a.net_tx_bps = 0;
  a.process_count = 3;
  a.critical = true;
  a.trust = monitor::Trust::Invalid;
  // Rates and sizes are rounded doubles and print with a decimal even when whole (1.0, 0.0), while
  // "processes" stays an integer. Received bytes become "net_down_kbps": 512 / 1024 = 0.5.
  EXPECT_EQ(app_row_json(a).dump(),
            R"({"app":"Xorg","cpu_pct":1.3,"disk_read_kbps":1.5,"disk_write_kbps":1.0,)"
            R"("is_talvick":false,"memory_mb":1.5,"net_down_kbps":0.5,"net_up_kbps":0.0,)"
            R"("processes":3,"system_critical":true,"trust":"invalid"})");
  // An app without a trust verdict keeps the key with a null value, and so does a CPU figure that
  // isn't a number.
  a.trust.reset();
  a.cpu_percent = std::numeric_limits<float>::quiet_NaN();
  const Json row = app_row_json(a);
  EXPECT_TRUE(row.at("trust").is_null());
  EXPECT_TRUE(row.at("cpu_pct").is_null());
}

TEST(AppDetail, FindRunningApp) {
  const auto apps = fixture_apps();
  struct Case {
    Json args;
    std::string found;  // empty: the failure text below
    std::string failure;
  } cases[] = {
      {{{"app", "  visual studio CODE \n"}}, "Visual Studio Code", ""},
      {{{"app", "slack"}}, "Slack", ""},
      {{{"app", "SLACK"}}, "Slack", ""},  // the id matches the lower-cased query
      {{{"app", ""}}, "", "“app” is missing."},
      {{{"app", "   "}}, "", "“app” is missing."},
      {Json::object(), "", "“app” is missing."},
      {{{"app", 5}}, "", "“app” is missing."},
      {Json::array(), "", "“app” is missing."},
      {{{"app", " Nope\nApp "}}, "", "No running app is called “Nope App”. list_apps shows the names."},
      {{{"app", std::string(70, 'z')}},
       "",
       "No running app is called “" + std::string(59, 'z') + "…”. list_apps shows the names."},
  };
  // The query is brought to one line before it is searched for or quoted in the failure, so "
  // Nope\nApp " is reported as “Nope App”. Seventy z are cut to 60 code points, 59 and "…".
  for (const auto& c : cases) {
    auto got = find_running_app(apps, c.args);
    if (c.found.empty()) {
      ASSERT_FALSE(got) << c.args;
      EXPECT_EQ(got.error().message, c.failure);
    } else {
      ASSERT_TRUE(got) << c.args;
      EXPECT_EQ((*got)->name, c.found);
    }
  }
}

TEST(AppDetail, ProcessGroups) {
  // The two "chrome" processes add up to 2.0 + 1.5 = 3.5 and 2 MB. "renderer" at 5.0 still comes
  // first, because groups are ranked by summed CPU and not by count or first appearance.
  monitor::AppUsage a = app("chrome", "Chrome", 9.0f);
  a.processes = {process(1, "chrome", 2.0f, 1 << 20), process(2, "renderer", 5.0f, 3 << 20),
                 process(3, "chrome", 1.5f, 1 << 20)};
  const Json answer = process_groups_tool(a);
  const Json& groups = answer.at("process_groups");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].dump(), R"({"count":1,"cpu_pct":5.0,"memory_mb":3.0,"name":"renderer"})");
  EXPECT_EQ(groups[1].dump(), R"({"count":2,"cpu_pct":3.5,"memory_mb":2.0,"name":"chrome"})");
  EXPECT_EQ(answer.at("app"), "Chrome");
  // Equal CPU: byte order of the names ("B" before "a").
  a.processes = {process(1, "a", 1.0f, 0), process(2, "B", 1.0f, 0), process(3, "c", 2.0f, 0)};
  const Json tie = process_groups_tool(a).at("process_groups");
  EXPECT_EQ(tie[0].at("name"), "c");
  EXPECT_EQ(tie[1].at("name"), "B");
  EXPECT_EQ(tie[2].at("name"), "a");
}

TEST(History, MinutesAndAnswer) {
  struct Case {
    Json args;
    std::uint64_t minutes;
  } cases[] = {{Json::object(), 60}, {{{"minutes", 0}}, 1},   {{{"minutes", 5000}}, 1440},
               {{{"minutes", 5}}, 5}, {{{"minutes", -1}}, 60}, {{{"minutes", "5"}}, 60}};
  // Zero and 5000 are integers out of range and are clamped to 1 and 1440; a negative number or a
  // text gives the default of 60.
  for (const auto& c : cases) EXPECT_EQ(history_minutes_arg(c.args), c.minutes) << c.args;
  EXPECT_EQ(history_tool({}, 5).dump(),
            R"({"minutes":5,"note":"Nothing recorded in that time (history may be off).","points":[]})");
  // In field order: time, peak CPU, memory as a fraction, and peak bytes per second. The answer
  // turns 0.5 into 50.0 percent and 1536 into 1.5.
  monitor::TimelinePoint p{1000, 12.34f, 0.5f, 1536};
  EXPECT_EQ(history_tool(std::vector{p}, 60).dump(),
            R"({"minutes":60,"note":"","points":[{"cpu_pct_peak":12.3,"internet_kbps_peak":1.5,)"
            R"("memory_used_pct":50.0,"ts_ms":1000}]})");
}

TEST(History, FailureTexts) {
  // A default-constructed History has no database, so the query fails with the general text until
  // `error` holds a reason, which then replaces it.
  monitor::History closed;
  auto none = history_tool_points(closed, 10'000'000, 60);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "history unavailable");
  closed.error = "the history file is newer than this Talvick";
  EXPECT_EQ(history_tool_points(closed, 10'000'000, 60).error().message,
            "the history file is newer than this Talvick");
}

TEST(History, RealDatabaseBuckets) {
  // The process id keeps test runs going on at the same time out of each other's database file.
  const auto dir = std::filesystem::temp_directory_path() / ("mcp-tools-history-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto db = monitor::open_history_db(dir / "history.db");
  ASSERT_TRUE(db) << db.error().message;
  monitor::History history(std::move(*db));
  const std::uint64_t now = 100'000'000;
  // An open database with no rows is a success with no points, unlike the closed history above;
  // only the note tells the reader that nothing was recorded.
  auto empty = history_tool_points(history, now, 60);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(history_tool(*empty, 60).at("note"), "Nothing recorded in that time (history may be off).");

  // Three 10-second samples in the last 30-second bucket of the hour, one an hour and a half ago.
  const auto sample = [](std::uint64_t ts, float cpu, std::uint64_t used, std::uint64_t rx) {
    monitor::HistorySample h;
    h.snapshot.timestamp_ms = ts;
    h.snapshot.cpu.usage_percent = cpu;
    h.snapshot.memory.used_bytes = used;
    // With a total of 1000, the used bytes divided by 10 are the percentage: 400 is 40 %.
    h.snapshot.memory.total_bytes = 1000;
    h.snapshot.network.rx_bps = rx;
    // A constant 512 sent bytes shows that both directions are added: 3584 + 512 = 4096, which
    // gives the expected 4.0.
    h.snapshot.network.tx_bps = 512;
    return h;
  };
  {
    // The guard lives only in this block. history_tool_points takes the same lock for its query,
    // so it has to be released before the reads below.
    auto locked = history.db.lock();
    ASSERT_TRUE(locked);
    for (const auto& h : {sample(now - 25'000, 10.0f, 200, 1024), sample(now - 15'000, 42.5f, 400, 3584),
                          sample(now - 5'000, 20.0f, 600, 0), sample(now - 5'400'000, 99.0f, 1000, 0)})
      ASSERT_TRUE(monitor::write_history_sample(***locked, h));
  }
  // Sixty minutes in 120 buckets make 30 seconds each, counted from the start of the window. The
  // last one starts at now − 30,000 = 99,970,000 and takes in all three recent samples; the one
  // from 90 minutes ago lies outside.
  auto points = history_tool_points(history, now, history_minutes_arg(Json::object()));
  ASSERT_TRUE(points) << points.error().message;
  const Json answer = history_tool(*points, 60);
  EXPECT_EQ(answer.at("note"), "");
  ASSERT_EQ(answer.at("points").size(), 1u) << answer.dump();
  // CPU and network are the peaks of the bucket (42.5 and 4.0), but memory is 40.0, the mean of
  // 20, 40 and 60, not the highest value.
  EXPECT_EQ(answer.at("points")[0].dump(),
            R"({"cpu_pct_peak":42.5,"internet_kbps_peak":4.0,"memory_used_pct":40.0,"ts_ms":99970000})");
  // Over five minutes a bucket is 2.5 s wide: one point per sample; 120 minutes reach the old one.
  EXPECT_EQ(history_tool(*history_tool_points(history, now, 5), 5).at("points").size(), 3u);
  // Buckets are now 60 seconds wide, so the three recent samples share one point and the old
  // sample adds the second.
  EXPECT_EQ(history_tool(*history_tool_points(history, now, 120), 120).at("points").size(), 2u);
  std::filesystem::remove_all(dir);
}

TEST(ListFlows, Answer) {
  std::vector<PipelineSummary> s(3);
  s[0] = {"p1", "Never ran", true, std::nullopt};
  s[1] = {"p2", "Ran", false, PipelineSummary::LastRun{"succeeded", 1234}};
  // A run with unknown details is not the same as no run: "last_run" stays an object, with an
  // empty status and a null time, where a pipeline that never ran has null.
  s[2] = {"p3", "Odd run", false, PipelineSummary::LastRun{std::nullopt, std::nullopt}};
  EXPECT_EQ(flows_answer_json(s).dump(),
            R"({"pipelines":[{"last_run":null,"name":"Never ran","switched_on":true},)"
            R"({"last_run":{"at_ms":1234,"status":"succeeded"},"name":"Ran","switched_on":false},)"
            R"({"last_run":{"at_ms":null,"status":""},"name":"Odd run","switched_on":false}]})");
  EXPECT_EQ(flows_answer_json({}).dump(), R"({"pipelines":[]})");
}

TEST(ListFlows, SummariesFromARealStore) {
  namespace store = pipelines::store;
  store::testing::TempDir dir;
  core::Database db = store::testing::open_fresh(dir);
  auto ran = store::testing::make_workflow("ran");
  auto never = store::testing::make_workflow("never");
  never.enabled = false;
  ASSERT_TRUE(store::save_workflow(db, ran));
  ASSERT_TRUE(store::save_workflow(db, never));
  // The older run failed and the newer one succeeded, so picking the wrong run would show in both
  // the status and the time.
  ASSERT_TRUE(store::save_run(db, nullptr, store::testing::make_run("r1", "ran", 5000, store::RunStatus::Failed)));
  ASSERT_TRUE(store::save_run(db, nullptr, store::testing::make_run("r2", "ran", 9000)));
  pipelines::engine::Pipelines p;
  // The database is moved into the store here, so everything the test saves has to be written
  // before this line.
  p.store = store::make_shared_store(store::PipelinesStore::open(store::OpenedDatabase{std::move(db), 0}, std::nullopt));
  auto summaries = pipeline_summaries(p);
  ASSERT_TRUE(summaries) << summaries.error().message;
  ASSERT_EQ(summaries->size(), 2u);
  // Finds a summary without relying on the list order. It works only for exactly two entries,
  // which the assertion above ensures: any id that isn't the first one's yields the second.
  const auto& by_id = [&](std::string_view id) -> const PipelineSummary& {
    return (*summaries)[(*summaries)[0].id == id ? 0 : 1];
  };
  EXPECT_EQ(by_id("ran").last_run, (PipelineSummary::LastRun{"succeeded", 9000}));
  EXPECT_TRUE(by_id("ran").switched_on);
  EXPECT_FALSE(by_id("never").last_run);
  EXPECT_FALSE(by_id("never").switched_on);
  const Json answer = flows_answer_json(*summaries);
  for (const auto& row : answer.at("pipelines"))
    if (row.at("name") == "Pipeline never") {
      EXPECT_TRUE(row.at("last_run").is_null());
    }

  pipelines::engine::Pipelines closed;
  // The reason given for the unavailable store must reach the caller as a failure, not as an empty
  // list of pipelines.
  closed.store = store::make_shared_store(store::PipelinesStore::unavailable("the disk is full"));
  auto failed = pipeline_summaries(closed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Pipelines are unavailable: the disk is full");
}

// The two directions get different values, so swapped fields would show: 1536 and 512 bytes per
// second become 1.5 down and 0.5 up, and the totals 1.5 MB received and 1.0 MB sent.
monitor::RemoteEndpoint remote(std::string ip) {
  monitor::RemoteEndpoint r;
  r.ip = std::move(ip);
  r.endpoints = {"TCP 443"};
  r.rx_bps = 1536;
  r.tx_bps = 512;
  r.bytes_in = 1'572'864;
  r.bytes_out = 1 << 20;
  r.open = true;
  return r;
}

TEST(AppConnections, Rows) {
  monitor::AppConnections c;
  auto named = remote("203.0.113.5");
  named.host = "edge.example.net";
  // Has a country code but no country name, so the answer falls back to "DE". The next remote has
  // both, and there the name "France" wins over "FR".
  auto coded = remote("198.51.100.7");
  coded.country = "DE";
  coded.org = "Example GmbH";
  auto full = remote("192.168.1.2");
  full.local = true;
  full.country = "FR";
  full.country_name = "France";
  full.open = false;
  c.remotes = {named, coded, full};
  c.more = 4;
  const Json answer = app_connections_tool("Firefox", c);
  EXPECT_EQ(answer.at("remotes")[0].dump(),
            R"({"address":"203.0.113.5","country":null,"down_kbps":1.5,"host":"edge.example.net",)"
            R"("network_owner":null,"open":true,"ports":["TCP 443"],"received_mb":1.5,)"
            R"("scope":"internet","sent_mb":1.0,"up_kbps":0.5})");
  EXPECT_EQ(answer.at("remotes")[1].at("country"), "DE");
  EXPECT_EQ(answer.at("remotes")[1].at("network_owner"), "Example GmbH");
  EXPECT_EQ(answer.at("remotes")[2].at("country"), "France");
  EXPECT_EQ(answer.at("remotes")[2].at("scope"), "local");
  EXPECT_EQ(answer.at("more_not_listed"), 4u);
  EXPECT_FALSE(answer.contains("note"));
  EXPECT_EQ(answer.at("available"), true);

  // With TCP only, the four traffic keys are left out altogether rather than written as 0, which
  // would read as a measured absence of traffic.
  c.tcp_only = true;
  const Json tcp = app_connections_tool("Firefox", c);
  // No other system's name: this one tells AI apps what is missing here.
  EXPECT_EQ(tcp.at("note"), "TCP connections only, without byte counts (without the Talvick helper)");
  for (const auto& row : tcp.at("remotes"))
    for (const char* key : {"down_kbps", "up_kbps", "received_mb", "sent_mb"}) EXPECT_FALSE(row.contains(key));

  monitor::AppConnections unsupported;
  // With a reason set, the answer shrinks to three keys; "remotes" and "more_not_listed" are not
  // written at all.
  unsupported.reason = "Connections can't be read for this app.";
  EXPECT_EQ(app_connections_tool("Steam", unsupported).dump(),
            R"({"app":"Steam","available":false,"reason":"Connections can't be read for this app."})");
}

TEST(BrowserSites, SiteKeys) {
  struct Case {
    const char* site;
    const char* key;
  } cases[] = {
      {"example.com.", "example.com"},
      {"WWW.Example.COM", "example.com"},
      {"mail.example.co.uk", "example.co.uk"},
      {"shop.example.co.uk", "example.co.uk"},
      {"maps.example.com", "example.com"},
      {"example.com", "example.com"},
      {"a.b.example.de", "example.de"},
      {"uni.ac.jp", "uni.ac.jp"},
      {"x.gov.au", "x.gov.au"},
      {"co.uk", "co.uk"},
      {"a.example.xyz.uk", "xyz.uk"},
      {"192.168.0.10", "192.168.0.10"},
      {"2001:db8::1", "2001:db8::1"},
      {"::1", "::1"},
      {"localhost", "localhost"},
      {"  \t ", ""},
      {"...", ""},
      {" Mail.Example.Com.. ", "example.com"},
      {"1.2.3.256", "3.256"},
  };
  for (const auto& c : cases) EXPECT_EQ(registrable_domain(c.site), c.key) << c.site;
}

TEST(BrowserSites, Groups) {
  monitor::AppUsage chrome = app("chrome", "Chrome", 10.0f);
  chrome.processes = {process(10, "chrome", 4.0f, 100ull << 20), process(11, "chrome", 1.0f, 50ull << 20),
                      process(12, "chrome", 2.0f, 10ull << 20)};
  std::vector<SiteTab> tabs = {
      {"mail.example.com", {10}, false},
      {"example.com", {10}, true},  // the same renderer: counted twice
      {"news.test.org", {11, 999}, false},
      {"b.test", {}, false},
      {"a.test", {}, false},
  };
  // mail.example.com and example.com share one key, and process 10 counts for both tabs: 4.0 + 4.0
  // = 8.0 and 100 + 100 = 200 MB. One audible tab is enough for "playing_sound".
  const Json answer = browser_sites_tool(chrome, tabs);
  EXPECT_EQ(answer.at("browser"), "Chrome");
  const Json& sites = answer.at("sites");
  ASSERT_EQ(sites.size(), 4u);
  EXPECT_EQ(sites[0].dump(),
            R"({"cpu_pct":8.0,"memory_mb":200.0,"playing_sound":true,"site":"example.com","tabs":2})");
  EXPECT_EQ(sites[1].at("site"), "test.org");
  EXPECT_EQ(sites[1].at("cpu_pct"), 1.0);  // pid 999 is no process of the browser
  EXPECT_EQ(sites[1].at("tabs"), 1u);
  // Tabs without processes still get a row with zero usage. "b.test" was given first, so the order
  // here comes from the names.
  EXPECT_EQ(sites[2].at("site"), "a.test");  // equal CPU: byte order
  EXPECT_EQ(sites[3].at("site"), "b.test");

  monitor::AppTab t;
  t.site = "x.example.org";
  t.pids = {12};
  t.audible = true;
  // The memory of process 12 in the answer shows that the conversion carried the process ids over.
  const auto converted = site_tabs(std::vector{t});
  ASSERT_EQ(converted.size(), 1u);
  EXPECT_EQ(browser_sites_tool(chrome, converted).at("sites")[0].at("memory_mb"), 10.0);
}

// Takes GiB and sets no GPU, physical core count or unified memory; cases that need them add them
// afterwards.
monitor::HardwareInfo machine(std::uint64_t gib) {
  monitor::HardwareInfo hw;
  hw.os = "Debian GNU/Linux 12";
  hw.arch = "x86_64";
  hw.cpu_name = "Test CPU";
  hw.logical_cores = 8;
  hw.memory_bytes = gib << 30;
  return hw;
}

// `memory` is empty when the size is unknown, which the hardware answer writes as null.
monitor::GpuInfo gpu(std::string name, monitor::GpuKind kind, std::optional<std::uint64_t> memory, bool usable) {
  monitor::GpuInfo g;
  g.name = std::move(name);
  g.kind = kind;
  g.memory_bytes = memory;
  g.usable_for_ai = usable;
  return g;
}

TEST(LocalAiFit, Choices) {
  struct Case {
    monitor::HardwareInfo hw;
    std::string tag;
    std::string why;
  };
  auto discrete = machine(32);
  discrete.gpus = {gpu("Big GPU", monitor::GpuKind::Discrete, 12ull << 30, true)};
  auto unusable = machine(16);
  // Far larger than the main memory but not usable for AI, so the choice and the reason must equal
  // those of the plain 16 GB machine.
  unusable.gpus = {gpu("Huge GPU", monitor::GpuKind::Discrete, 48ull << 30, false)};
  auto twins = machine(32);
  // Two GPUs of equal size: the reason names the second, so on a tie the later one counts.
  twins.gpus = {gpu("First", monitor::GpuKind::Discrete, 8ull << 30, true),
                gpu("Second", monitor::GpuKind::Discrete, 8ull << 30, true)};
  auto unified = machine(24);
  unified.unified_memory = true;
  // The GPU reports no memory of its own; the reason quotes the machine's 24 GB as unified memory
  // instead of a GPU name.
  unified.gpus = {gpu("Apple M3", monitor::GpuKind::Unified, std::nullopt, true)};
  Case cases[] = {
      {machine(16), "qwen3:4b", "The largest model that runs well with 16.0 GB of memory and no GPU Ollama can use."},
      {machine(8), "qwen3:4b", "The largest model that runs well with 8.0 GB of memory and no GPU Ollama can use."},
      {machine(4), "qwen3:0.6b", "The largest model that runs well with 4.0 GB of memory and no GPU Ollama can use."},
      {machine(2), "qwen3:0.6b",
       "Nothing runs comfortably with 2.0 GB of memory and no GPU Ollama can use; this is the best that still works."},
      {discrete, "qwen3:30b", "The largest model that runs well with Big GPU with 12.0 GB."},
      {unusable, "qwen3:4b", "The largest model that runs well with 16.0 GB of memory and no GPU Ollama can use."},
      {twins, "qwen3:8b", "The largest model that runs well with Second with 8.0 GB."},
      {unified, "qwen3:14b", "The largest model that runs well with 24.0 GB of unified memory."},
  };
  // A suggestion is returned even when no model runs well: at 2 GB it is the same smallest tag as
  // at 4 GB, and only the reason differs.
  for (const auto& c : cases) {
    const LocalModel& m = suggest_local_model(c.hw);
    EXPECT_EQ(m.tag, c.tag) << c.why;
    EXPECT_EQ(model_fit_reason(c.hw, m), c.why);
  }
  // 16 GiB, no GPU: the 4B model needs 4,026,395,008 bytes.
  const auto fit = ai::estimate_model_fit(machine(16), ai::catalog_fit_input(suggest_local_model(machine(16))));
  EXPECT_EQ(fit.need_bytes, 4'026'395'008u);
  // 4,026,395,008 / 2^30 is just under 3.75, so it rounds to 3.7.
  EXPECT_EQ(fit.reason, "Small enough to answer at a usable pace on the CPU. Needs about 3.7 GB.");
}

TEST(LocalAiFit, ToolAnswerGolden) {
  auto hw = machine(16);
  hw.memory_bytes = 16'700'000'000;
  hw.physical_cores = 4;
  hw.gpus = {gpu("Intel UHD", monitor::GpuKind::Integrated, std::nullopt, false),
             gpu("GeForce", monitor::GpuKind::Discrete, 6'000'000'000, true)};
  const Json answer = local_ai_fit_tool(hw);
  // Sizes divide by 2^30 and not by 10^9: 16,700,000,000 gives 15.55, rounded to 15.6, and the
  // GPU's 6,000,000,000 gives 5.6.
  EXPECT_EQ(answer.at("memory_gb"), 15.6);
  EXPECT_EQ(answer.at("physical_cores"), 4u);
  EXPECT_EQ(answer.at("gpus").dump(),
            R"([{"memory_gb":null,"name":"Intel UHD","usable_for_local_ai":false},)"
            R"({"memory_gb":5.6,"name":"GeForce","usable_for_local_ai":true}])");
  const Json& s = answer.at("suggested_local_model");
  EXPECT_EQ(s.at("ollama_tag"), suggest_local_model(hw).tag);
  EXPECT_EQ(s.at("model"), suggest_local_model(hw).label);
  EXPECT_EQ(s.at("why"), model_fit_reason(hw, suggest_local_model(hw)));
  std::vector<std::string> keys;
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  // Compares the complete key list, so an added or dropped key fails as well as a wrong order.
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "cpu", "gpus", "logical_cores", "memory_gb", "os",
                                            "physical_cores", "suggested_local_model", "unified_memory"}));
  // An unknown count of physical cores keeps its key with null, so the set of keys doesn't depend
  // on the machine.
  hw.physical_cores.reset();
  EXPECT_TRUE(local_ai_fit_tool(hw).at("physical_cores").is_null());
}

}  // namespace
}  // namespace talvick::mcp_server
