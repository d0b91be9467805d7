/*
 * Checks how ticks are folded into buckets, which apps a bucket keeps, and which spans a pause
 * sends. Two helpers build snapshots in memory and every time is passed in, so no test waits or
 * reads the real machine. Finished buckets come either from fold(), once a tick of another bucket
 * arrives, or directly from finish().
 */
#include "monitor/buckets.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace talvick::monitor {
namespace {

Snapshot tick(std::uint64_t ts, std::vector<AppUsage> apps = {}) {
  Snapshot s;
  s.timestamp_ms = ts;
  s.cpu.usage_percent = 40;
  s.memory.used_bytes = 100;
  s.memory.total_bytes = 1000;
  s.apps = std::move(apps);
  return s;
}

AppUsage app(std::string id, float cpu, std::uint64_t mem = 0, bool self = false) {
  AppUsage a;
  a.id = id;
  a.name = id;
  a.cpu_percent = cpu;
  a.memory_bytes = mem;
  a.process_count = 1;
  a.is_self = self;
  return a;
}

TEST(HistoryBuckets, TenTicksAveragedWhenTheNextBucketBegins) {
  HistoryBucket b;
  // A multiple of the bucket length, so ticks at 0 to 9 seconds share one bucket.
  const std::uint64_t start = 1'700'000'000ull * 10'000;
  for (int i = 0; i < 10; ++i) {
    std::vector<AppUsage> apps;
    if (i < 3) apps.push_back(app("part", 50));  // in 3 of 10 ticks
    Snapshot t = tick(start + static_cast<std::uint64_t>(i) * 1000, apps);
    // The values add up to 1045, so the mean of 104.5 tests the halfway case of the rounding.
    t.memory.used_bytes = 100 + static_cast<std::uint64_t>(i);
    EXPECT_FALSE(b.fold(t));
  }
  auto done = b.fold(tick(start + 10'000));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->snapshot.timestamp_ms, 17'000'000'000'000ull);
  EXPECT_FLOAT_EQ(done->snapshot.cpu.usage_percent, 40);
  EXPECT_EQ(done->snapshot.memory.used_bytes, 105u);  // 104.5 away from zero
  ASSERT_EQ(done->snapshot.apps.size(), 1u);
  EXPECT_FLOAT_EQ(done->snapshot.apps[0].cpu_percent, 15);
  // A clock set back finishes the open bucket at once.
  auto back = b.fold(tick(start - 3'600'000));
  ASSERT_TRUE(back);
  // The tick that closed the first bucket had already opened this one.
  EXPECT_EQ(back->snapshot.timestamp_ms, start + 10'000);
}

TEST(HistoryBuckets, TwentyAppsOrTwentyOneWithTheProgramsOwnAndTheRest) {
  struct Case {
    bool with_self;
    std::size_t kept;
    std::uint64_t rest;
  };
  for (const Case c : {Case{true, 21, 4}, Case{false, 20, 5}}) {
    std::vector<AppUsage> apps;
    // Without the program's own app, each memory share is 10 / 250 = 0.04, so apps with up to 13
    // of the 325 CPU points tie on memory and only the heavier ones rank by CPU.
    for (int i = 0; i < 25; ++i) apps.push_back(app(fmt::format("app{:02}", i), 1.0f + i, 10));
    if (c.with_self) apps[0] = app("talvick", 0.5f, 1, true);  // the smallest share
    HistoryBucket b;
    (void)b.fold(tick(0, apps));
    HistorySample s = b.finish();
    EXPECT_EQ(s.snapshot.apps.size(), c.kept);
    EXPECT_EQ(s.rest.app_count, c.rest);
    // Each app has one process, so both rest counts agree.
    EXPECT_EQ(s.rest.process_count, c.rest);
    const bool self_kept = std::any_of(s.snapshot.apps.begin(), s.snapshot.apps.end(),
                                       [](const AppUsage& a) { return a.is_self; });
    EXPECT_EQ(self_kept, c.with_self);
    EXPECT_EQ(s.snapshot.apps.front().id, "app24");
    if (c.with_self) EXPECT_EQ(s.snapshot.apps.back().id, "talvick");  // placed by its CPU
  }
}

TEST(HistoryBuckets, EqualSharesKeepTheSmallerId) {
  std::vector<AppUsage> apps;
  // Ids go in from a20 down to a00, so the tie must be settled by id, not by input order.
  for (int i = 0; i < 21; ++i) apps.push_back(app(fmt::format("a{:02}", 20 - i), 1, 1));
  HistoryBucket b;
  (void)b.fold(tick(0, apps));
  HistorySample s = b.finish();
  EXPECT_EQ(s.rest.app_count, 1u);
  for (const auto& a : s.snapshot.apps) EXPECT_NE(a.id, "a20");
}

TEST(BackgroundSpans, APauseOf150SecondsAndTheResume) {
  BackgroundSpans spans;
  const std::uint64_t t = 1'000'000;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;
  // Passes run from 0 to 145 seconds; only those at 0, 60 and 120 send a span.
  for (std::uint64_t now = t; now <= t + 149'000; now += 5000) {
    auto step = spans.pass(false, now);
    if (step.send) sent.push_back(*step.send);
  }
  auto resume = spans.pass(true, t + 150'000);
  ASSERT_TRUE(resume.send);
  EXPECT_TRUE(resume.drop_bucket);
  sent.push_back(*resume.send);
  EXPECT_EQ(sent, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                      {t, t}, {t, t + 60'000}, {t, t + 120'000}, {t, t + 150'000}}));
  // The pause has already been closed, so a further recording pass has nothing to send.
  EXPECT_FALSE(spans.pass(true, t + 151'000).send);
}

}  // namespace
}  // namespace talvick::monitor
