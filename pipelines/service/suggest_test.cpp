/*
 * Checks the episode counting, the on/off switch and the suggestions built from them. Store
 * supplies a real database in a temporary directory or a store without one, and FakeSources stands
 * in for the history and connections readers while recording what it was asked. Times are passed
 * in, so cache expiry is tested by shifting the `now` argument instead of waiting. Most of the
 * suggestion tests compare either the whole JSON text or the list of ids, which also fixes the
 * order.
 */
#include "pipelines/service/suggest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipelines/store/test_support.h"

namespace talvick::pipelines::service {
namespace {

using core::Json;
using store::NodeKind;
using store::Workflow;

// Far larger than the 7-day look-back, so the lower limit of 0 only matters in the call that
// passes 1000 as the time.
constexpr core::Millis kNow = 1'800'000'000'000;

// Starts of `count` buckets in a row from `first`, 10 s apart.
std::vector<std::int64_t> run_of_buckets(std::int64_t first, int count) {
  std::vector<std::int64_t> out;
  for (int i = 0; i < count; ++i) out.push_back(first + 10'000 * i);
  return out;
}

// Appends the runs as given without sorting, so callers list them in ascending order, which
// count_busy_episodes needs.
std::vector<std::int64_t> joined(std::vector<std::vector<std::int64_t>> runs) {
  std::vector<std::int64_t> out;
  for (auto& r : runs) out.insert(out.end(), r.begin(), r.end());
  return out;
}

TEST(BusyEpisodes, TenMinutesOfBucketsAllowingOneMissing) {
  // Takes the vector by value, so removing a start leaves the caller's run whole and calls can be
  // nested.
  auto without = [](std::vector<std::int64_t> v, std::int64_t ts) {
    std::erase(v, ts);
    return v;
  };
  // With 300000 and 310000 both removed from 62 buckets, two pieces of 300000 ms remain and
  // neither is long enough. In the first joined case one run ends at 590000 and the next starts at
  // 620000; the gap of 30000 splits them into two full episodes. The case with four runs has
  // lengths of 600, 100, 900 and 600 seconds, so three count.
  const std::pair<std::vector<std::int64_t>, std::uint32_t> cases[] = {
      {{}, 0},
      {run_of_buckets(0, 60), 1},                    // 0 … 590000: exactly 600000 ms
      {run_of_buckets(0, 59), 0},                    // the last bucket (590000) missing
      {without(run_of_buckets(0, 61), 300'000), 1},  // a 20000 ms gap continues it
      {without(without(run_of_buckets(0, 62), 300'000), 310'000), 0},  // a 30000 ms gap ends it
      {joined({run_of_buckets(0, 60), run_of_buckets(620'000, 60)}), 2},
      {joined({run_of_buckets(0, 30), run_of_buckets(320'000, 30)}), 0},
      {joined({run_of_buckets(0, 60), run_of_buckets(1'000'000, 10), run_of_buckets(2'000'000, 90),
               run_of_buckets(9'000'000, 60)}),
       3},
      {{5'000}, 0},
  };
  for (const auto& [starts, episodes] : cases)
    EXPECT_EQ(count_busy_episodes(starts), episodes) << starts.size() << " buckets";
}

// A pipelines state around a real database (or none).
struct Store {
  explicit Store(bool open = true) {
    if (open) {
      // EXPECT is used here because the ASSERT macros return from the function, which a
      // constructor does not allow.
      auto opened = store::open_pipelines_database(dir.db_file());
      EXPECT_TRUE(opened) << opened.error().message;
      p.store = store::make_shared_store(store::PipelinesStore::open(std::move(*opened), {}));
    } else {
      p.store = store::make_shared_store(store::PipelinesStore::unavailable(""));
    }
  }
  // A fatal failure here leaves only this helper; the calling test goes on.
  void save(const Workflow& w) {
    auto locked = store::lock_open_store(*p.store);
    ASSERT_TRUE(locked);
    ASSERT_TRUE(store::save_workflow(*(*locked)->db, w));
  }
  std::optional<std::string> off_row() {
    // The function returns a value, so the ASSERT macros cannot be used in it.
    auto locked = store::lock_open_store(*p.store);
    EXPECT_TRUE(locked);
    auto row = store::read_cursor(*(*locked)->db, "suggestions/off");
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }
  // Declared before p, so it is destroyed after it: the store that uses the database file goes
  // away before the directory does.
  store::testing::TempDir dir;
  engine::Pipelines p;
};

TEST(SuggestionsSwitch, TheOffRowDecides) {
  Store s;
  EXPECT_TRUE(suggestions_on(s.p));
  ASSERT_TRUE(set_suggestions(s.p, false, kNow));
  EXPECT_FALSE(suggestions_on(s.p));
  EXPECT_EQ(s.off_row(), "1");
  // Repeating the state it is already in has to succeed both ways, here for off and further down
  // for on.
  ASSERT_TRUE(set_suggestions(s.p, false, kNow + 1));
  EXPECT_FALSE(suggestions_on(s.p));
  ASSERT_TRUE(set_suggestions(s.p, true, kNow + 2));
  EXPECT_TRUE(suggestions_on(s.p));
  EXPECT_EQ(s.off_row(), std::nullopt);
  ASSERT_TRUE(set_suggestions(s.p, true, kNow + 3));
  EXPECT_TRUE(suggestions_on(s.p));

  // Off, then the store poisoned: every failure reads as on, and nothing can be switched.
  ASSERT_TRUE(set_suggestions(s.p, false, kNow));
  // The off row is still in the database, but the lock fails before it can be read, so the answer
  // turns to on.
  s.p.store->poison();
  EXPECT_TRUE(suggestions_on(s.p));
  auto set = set_suggestions(s.p, true, kNow);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "pipelines store poisoned");

  // This store object exists but holds no database, a different failure from the poisoned one,
  // with its own message.
  Store closed(false);
  EXPECT_TRUE(suggestions_on(closed.p));
  set = set_suggestions(closed.p, false, kNow);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "Pipelines are unavailable: no database");
}

// Sources that answer from fixed data and count what they were asked.
struct FakeSources {
  std::vector<std::int64_t> buckets;
  bool history_fails = false;
  std::optional<std::string> country;
  int history_reads = 0;
  int country_reads = 0;
  std::vector<std::string> asked;          // of the history
  std::vector<std::string> country_asked;  // of the connections memory
  // Starting at -1 tells "never asked" apart from a real 0, which an early time does produce.
  std::int64_t since = -1;
  std::int64_t min_cpu = -1;

  // The functions hold a pointer to this object, so it must outlive them. They read the fields
  // when called, so a test can change the buckets or the failure flag between calls.
  SuggestionSources sources() {
    SuggestionSources s;
    s.busy_bucket_starts = [this](const std::string& app, std::int64_t since_ms,
                                  std::int64_t cpu) -> core::Result<std::vector<std::int64_t>> {
      // Counted before the failure check, so failed reads show up in history_reads too.
      ++history_reads;
      asked.push_back(app);
      since = since_ms;
      min_cpu = cpu;
      if (history_fails) return core::fail("history database isn't open");
      return buckets;
    };
    s.new_country = [this](const std::string& app) -> std::optional<std::string> {
      ++country_reads;
      country_asked.push_back(app);
      return country;
    };
    return s;
  }
};

// Runs of 60 buckets, each exactly ten minutes long, starting a day before kNow. Starts lie
// 1000000 ms apart, which leaves 410000 ms between the last bucket of one run and the first of the
// next, so they never merge and the count equals the argument.
std::vector<std::int64_t> episodes(int count) {
  std::vector<std::vector<std::int64_t>> runs;
  for (int i = 0; i < count; ++i)
    runs.push_back(run_of_buckets(kNow - 86'400'000 + i * 1'000'000, 60));
  return joined(runs);
}

store::Node step(std::string id, std::string type_id, Json config) {
  auto n = store::testing::make_node(std::move(id), std::move(type_id), NodeKind::Trigger);
  n.config = std::move(config);
  return n;
}

Workflow pipeline(std::string id, bool enabled, std::vector<store::Node> nodes) {
  Workflow w;
  w.id = std::move(id);
  w.name = "Pipeline";
  w.enabled = enabled;
  w.nodes = std::move(nodes);
  return w;
}

// Returns the exact text, so member order is checked as well. The error message is only read when
// the check fails, since a streamed message is not evaluated otherwise.
std::string suggest_text(Store& s, BusyCountCache& cache, FakeSources& f, std::string_view app,
                         core::Millis now = kNow) {
  auto got = machine_suggestions(s.p, cache, f.sources(), app, now);
  EXPECT_TRUE(got) << got.error().message;
  return got ? core::to_json_text(suggestions_json(*got)) : std::string();
}

TEST(Suggestions, OffReadsNothingElse) {
  Store s;
  ASSERT_TRUE(set_suggestions(s.p, false, kNow));
  BusyCountCache cache("test cache");
  FakeSources f;
  // Both readers have enough for a suggestion, so the empty list can only come from the switch.
  f.buckets = episodes(3);
  f.country = "Germany";
  EXPECT_EQ(suggest_text(s, cache, f, "Slack"), R"({"on":false,"list":[]})");
  EXPECT_EQ(f.history_reads, 0);
  EXPECT_EQ(f.country_reads, 0);
  EXPECT_TRUE((*cache.lock())->empty());
}

TEST(Suggestions, BusyFromThreeEpisodes) {
  Store s;
  FakeSources f;
  {
    // This cache ends with the block. If it were kept, its stored 2 would be served again at the
    // same time and the three episodes would not be read.
    BusyCountCache cache("test cache");
    f.buckets = episodes(2);
    EXPECT_EQ(suggest_text(s, cache, f, "Slack"), R"({"on":true,"list":[]})");
  }
  BusyCountCache cache("test cache");
  f.buckets = episodes(3);
  EXPECT_EQ(suggest_text(s, cache, f, "  Slack "),
            R"({"on":true,"list":[{"id":"busy","seen":"Slack stayed over 80% CPU for at least )"
            R"(10 minutes, 3 times in the last 7 days.","name":"When Slack is busy","target":)"
            R"({"kind":"app","app":"Slack","amount":80.0,"minutes":10}}]})");
  // The history is asked for the exact trimmed name, 7 days back, at 80.00 % of the machine.
  EXPECT_EQ(f.asked.back(), "Slack");
  EXPECT_EQ(f.since, kNow - 604'800'000);
  EXPECT_EQ(f.min_cpu, 8000);
  // Early times do not look back before 0.
  BusyCountCache early("test cache");
  (void)suggest_text(s, early, f, "Slack", 1000);
  // The new cache matters here: in the old one the time 1000 would read as age 0, and the stored
  // count would be served without asking the history.
  EXPECT_EQ(f.since, 0);
}

TEST(Suggestions, NewCountryAndBothInOrder) {
  Store s;
  BusyCountCache cache("test cache");
  FakeSources f;
  f.country = "Germany";
  // No buckets are set, so the busy count is 0 and only the country is offered.
  EXPECT_EQ(suggest_text(s, cache, f, " Zoom "),
            R"({"on":true,"list":[{"id":"newCountry","seen":"Zoom started talking to Germany )"
            R"(while you watched it.","name":"When Zoom talks to a new country","target":)"
            R"({"kind":"newPlace","app":"Zoom","what":"country"}}]})");
  EXPECT_EQ(f.country_asked.back(), "Zoom");

  // The first cache already holds 0 for "zoom", which would hide the four episodes.
  BusyCountCache other("test cache");
  f.buckets = episodes(4);
  auto got = machine_suggestions(s.p, other, f.sources(), "Zoom", kNow);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->list.size(), 2u);
  EXPECT_EQ(got->list[0].id, "busy");
  EXPECT_EQ(got->list[1].id, "newCountry");
}

TEST(Suggestions, PipelinesThatWatchTheAppAlreadyStopThem) {
  struct Case {
    std::vector<store::Node> nodes;
    bool busy;
    bool new_country;
  };
  // The two flags say which suggestions must remain for Google Chrome. The step's app is trimmed
  // and lower-cased, then looked for inside "google chrome": "google" is found, but "Google Chrome
  // Beta" is longer than the name and is not. A step on memory_free does not watch the CPU, an
  // empty app watches nothing, and local.app.opened is in neither list of types.
  const Case cases[] = {
      {{}, true, true},
      // Switched off or not, a High CPU step on chrome watches Google Chrome.
      {{step("1", "local.cpu.high", {{"app", "chrome"}})}, false, true},
      {{step("1", "local.machine.use", {{"metric", "cpu"}, {"app", " CHROME "}})}, false, true},
      {{step("1", "local.machine.use", {{"metric", "memory_free"}, {"app", "chrome"}})},
       true,
       true},
      {{step("1", "local.cpu.high", {{"app", "firefox"}})}, true, true},
      {{step("1", "local.cpu.high", {{"app", ""}})}, true, true},
      {{step("1", "local.app.opened", {{"app", "chrome"}})}, true, true},
      {{step("1", "local.connections.new", {{"app", "google"}})}, true, false},
      {{step("1", "local.connections.new", {{"app", "Google Chrome Beta"}})}, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new store and cache for each case keep the pipeline and count of one from reaching the
    // next.
    Store s;
    // Every pipeline is saved switched off, so these cases also show that the enabled flag plays
    // no part.
    s.save(pipeline("w", false, c.nodes));
    BusyCountCache cache("test cache");
    FakeSources f;
    f.buckets = episodes(3);
    f.country = "Japan";
    auto got = machine_suggestions(s.p, cache, f.sources(), "Google Chrome", kNow);
    ASSERT_TRUE(got);
    std::vector<std::string> ids;
    for (const auto& one : got->list) ids.push_back(one.id);
    std::vector<std::string> expected;
    if (c.busy) expected.push_back("busy");
    if (c.new_country) expected.push_back("newCountry");
    EXPECT_EQ(ids, expected) << "case " << n;
    ++n;
  }
}

TEST(Suggestions, CountsServeForTenMinutesUnderTheLowerCasedName) {
  Store s;
  BusyCountCache cache("test cache");
  FakeSources f;
  f.history_fails = true;  // the history not open: the count is 0, and that 0 is kept too
  (void)suggest_text(s, cache, f, "Slack");
  EXPECT_EQ(f.history_reads, 1);
  EXPECT_EQ((*cache.lock())->at("slack").count, 0u);
  f.history_fails = false;
  f.buckets = episodes(3);
  // The history now has three episodes, but the 0 from the failed read is 599999 ms old and still
  // serves; " SLACK" leads to the same key.
  EXPECT_EQ(suggest_text(s, cache, f, " SLACK", kNow + 599'999), R"({"on":true,"list":[]})");
  EXPECT_EQ(f.history_reads, 1);
  // A time before the count's own reads as no time at all.
  (void)suggest_text(s, cache, f, "slack", kNow - 50);
  EXPECT_EQ(f.history_reads, 1);
  // Ten minutes on it is counted again, under the exact trimmed name.
  auto got = machine_suggestions(s.p, cache, f.sources(), "Slack ", kNow + 600'000);
  ASSERT_TRUE(got);
  EXPECT_EQ(f.history_reads, 2);
  // Only the first and last calls reached the history; the spellings " SLACK" and "slack" were
  // answered from the cache.
  EXPECT_EQ(f.asked, (std::vector<std::string>{"Slack", "Slack"}));
  ASSERT_EQ(got->list.size(), 1u);
  EXPECT_EQ((*cache.lock())->at("slack").count, 3u);
  // The recount also renews the time, so the next ten minutes run from here.
  EXPECT_EQ((*cache.lock())->at("slack").counted_at, kNow + 600'000);
}

TEST(Suggestions, AFullCacheIsEmptiedAndAPoisonedOneIsSkipped) {
  Store s;
  FakeSources f;
  BusyCountCache cache("test cache");
  {
    // The block ends the hold on the table before suggest_text locks the same cache.
    auto table = cache.lock();
    // Counting from 0 through 500 makes 501 entries, one above the limit, so the next store
    // empties the table and leaves just "slack".
    for (int i = 0; i <= 500; ++i) (**table)["app " + std::to_string(i)] = {1, kNow};
  }
  (void)suggest_text(s, cache, f, "Slack");
  EXPECT_EQ((*cache.lock())->size(), 1u);
  EXPECT_TRUE((*cache.lock())->contains("slack"));

  // 500 entries are not more than 500: the new one joins them.
  BusyCountCache five_hundred("test cache");
  {
    auto table = five_hundred.lock();
    for (int i = 0; i < 500; ++i) (**table)["app " + std::to_string(i)] = {1, kNow};
  }
  (void)suggest_text(s, five_hundred, f, "Slack");
  EXPECT_EQ((*five_hundred.lock())->size(), 501u);

  BusyCountCache poisoned("test cache");
  poisoned.poison();
  // The calls above were counted too, so the counter starts over.
  f.history_reads = 0;
  f.buckets = episodes(3);
  for (int i = 0; i < 3; ++i) {
    auto got = machine_suggestions(s.p, poisoned, f.sources(), "Slack", kNow);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->list.size(), 1u);
  }
  // Nothing can be looked up or kept in a poisoned cache, so each of the three calls reads the
  // history and still gives its suggestion.
  EXPECT_EQ(f.history_reads, 3);
}

TEST(Suggestions, OnlyStoreFailuresFailTheCall) {
  FakeSources f;
  {
    Store closed(false);
    BusyCountCache cache("test cache");
    auto got = machine_suggestions(closed.p, cache, f.sources(), "Slack", kNow);
    // The switch reads as on for a store without a database, so the call goes on and fails only
    // when it loads the workflows.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "Pipelines are unavailable: no database");
  }
  {
    Store s;
    s.p.store->poison();
    BusyCountCache cache("test cache");
    auto got = machine_suggestions(s.p, cache, f.sources(), "Slack", kNow);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "pipelines store poisoned");
  }
  {
    // Sources missing altogether take their suggestions away.
    Store s;
    BusyCountCache cache("test cache");
    // Both functions are empty: the count is taken as 0 and the country as none, without a call.
    auto got = machine_suggestions(s.p, cache, SuggestionSources{}, "Slack", kNow);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->on);
    EXPECT_TRUE(got->list.empty());
  }
}

}  // namespace
}  // namespace talvick::pipelines::service
