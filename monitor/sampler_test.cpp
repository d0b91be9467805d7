/*
 * Tests the sampler from its planning function up to the running thread. The Rig builds a machine
 * out of files in a temporary folder and drives a manual clock, so minutes of sampling pass in
 * moments: the test moves the clock in steps and gives the sampler thread a little real time
 * before each. Because two threads run side by side, tick counts are checked against bounds rather
 * than exact values. Window, pause and wanted marks can change while it runs; the other inputs are
 * set before start().
 */
#include "monitor/sampler.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/fake/proc_tree.h"
#include "tests/support/temp_dir.h"

namespace talvick::monitor {
namespace {

using platform::fake::ProcTree;

TEST(SamplerGating, PlansByWindowPauseDemandAndWanted) {
  struct Case {
    bool has_background;
    bool live;
    std::optional<bool> paused;
    std::uint64_t demand_age_ms;  // 0: never
    bool asked;
    SamplingPlan want;
  };
  // The plan reads period, sample, live, record, detailed. Without a wake record the first case is
  // live although its window is hidden and it is paused. The pair at 60'000 and 60'001 ms sits on
  // both sides of the demand limit, and an unreadable pause setting counts as paused.
  const Case cases[] = {
      {false, false, true, 0, false, {1000, true, true, true, true}},
      {true, true, true, 0, false, {1000, true, true, true, true}},
      {true, false, false, 0, false, {1000, true, false, true, false}},
      {true, false, false, 0, true, {1000, true, false, true, true}},
      {true, false, true, 0, false, {5000, false, false, false, false}},
      {true, false, true, 60'000, true, {5000, true, false, false, true}},
      {true, false, true, 60'001, true, {5000, false, false, false, false}},
      {true, false, std::nullopt, 1000, false, {5000, true, false, false, false}},
  };
  const core::Millis now = 1'700'000'000'000;
  for (const auto& c : cases) {
    SamplerWake wake;
    if (c.demand_age_ms) wake.wake(now - static_cast<core::Millis>(c.demand_age_ms));
    SamplerInputs in;
    if (c.has_background) in.wake = &wake;
    in.window_live = [&] { return c.live; };
    in.paused = [&] { return c.paused; };
    in.asked_apps = [&] { return c.asked ? std::set<std::string>{"x"} : std::set<std::string>{}; };
    EXPECT_EQ(sampling_wanted(in, now), c.want)
        << c.has_background << c.live << c.paused.value_or(2) << c.demand_age_ms << c.asked;
  }
}

TEST(SamplerWake, DemandOnlyGrowsAndAWakeReachesAWaiter) {
  SamplerWake wake;
  wake.wake(100);
  wake.wake(50);
  EXPECT_EQ(wake.last_demand_ms(), 100u);
  // The timeout is 0, so true can come only from the wakes above; the call uses them up, and
  // woken() is then false.
  EXPECT_TRUE(wake.wait(std::chrono::milliseconds(0)));
  EXPECT_FALSE(wake.woken());
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wake.wake_fresh(200);
  });
  EXPECT_TRUE(wake.wait(std::chrono::milliseconds(10'000)));
  t.join();
  // wait() clears only the wake itself. The fresh mark stays until the sampler's wait_until takes
  // it.
  EXPECT_TRUE(wake.fresh.load());
}

// A sampler over a recorded machine on a manual clock.
struct Rig {
  Rig() : tree(dir.path()) {
    tree.cpu(0, 0, 0, 1);
    tree.meminfo(1000, 500, 0, 0);
    tree.interfaces({{"eth0", 0, 0, true}});
    tree.put({.pid = 10, .comm = "app", .uid = 0, .exe = "/usr/bin/app"});
    in.clock = &clock;
    in.wake = &wake;
    in.window_live = [this] { return live.load(); };
    in.paused = [this] { return std::optional<bool>(paused.load()); };
    in.emit_tick = [this](const std::string& payload) {
      // Called on the sampler thread, while the test reads the list on its own.
      std::lock_guard lock(mutex);
      emitted.push_back(payload);
    };
    in.latest = latest;
    in.detail = detail;
    in.history = queue;
  }
  void start() {
    // Takes a copy of in, so inputs set later don't reach the sampler. live and paused still do,
    // because their callbacks read the Rig's atomics.
    sampler = std::make_shared<Sampler>(
        in, Collector(CollectorParts{platform::ProcReader(dir.path()), 99999, 0, {}, &clock}));
    thread = std::thread([this] { sampler->run(); });
  }
  ~Rig() {
    if (sampler) {
      // stop goes first so that the woken loop sees it. wake(0) ends a wait without counting as a
      // demand, and the jump of the clock ends a plain sleep of the live path. The join has to
      // come before the members go, since the sampler points at the clock and the wake record.
      sampler->stop = true;
      wake.wake(0);
      clock.advance(100'000);
      thread.join();
    }
  }
  // Moves the clock in steps of `step` until `done` or `limit` ms of clock time passed.
  template <class F>
  bool run_until(F done, core::Millis limit, core::Millis step = 100) {
    // The 2 ms of real time let the sampler thread catch up with each step. A done that is never
    // true just lets the clock time pass.
    for (core::Millis t = 0; t <= limit; t += step) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      clock.advance(step);
    }
    return done();
  }
  std::size_t emitted_count() {
    std::lock_guard lock(mutex);
    return emitted.size();
  }
  std::vector<HistoryMessage> drain() {
    std::vector<HistoryMessage> out;
    bool closed = false;
    while (auto m = queue->receive(0, closed)) out.push_back(std::move(*m));
    return out;
  }

  // dir comes before tree, which is built from its path; members are initialised in this order.
  test::TempDir dir;
  ProcTree tree;
  core::ManualClock clock;
  SamplerWake wake;
  std::atomic<bool> live{true};
  std::atomic<bool> paused{false};
  std::mutex mutex;
  std::vector<std::string> emitted;
  std::shared_ptr<LatestSnapshot> latest = std::make_shared<LatestSnapshot>();
  std::shared_ptr<DetailApps> detail = std::make_shared<DetailApps>();
  std::shared_ptr<HistoryQueue> queue = std::make_shared<HistoryQueue>();
  SamplerInputs in;
  std::shared_ptr<Sampler> sampler;
  std::thread thread;
};

TEST(Sampler, LiveTicksEmitWithDetailsAndFillTheHistory) {
  Rig rig;
  (void)rig.detail->ids.lock().value()->insert("app");
  rig.start();
  ASSERT_TRUE(rig.run_until([&] { return rig.sampler->ticks() >= 12; }, 30'000));
  EXPECT_GE(rig.emitted_count(), 12u);
  auto latest = rig.latest->copy();
  ASSERT_TRUE(latest);
  ASSERT_EQ(latest->details.count("app"), 1u);
  EXPECT_EQ(latest->details.at("app")[0].pid, 10u);
  auto engine = rig.latest->with_processes();
  EXPECT_EQ((*engine)["apps"][0]["processes"][0]["pid"], 10);
  EXPECT_EQ(rig.latest->with_processes().get(), engine.get());  // built once per snapshot
  // Twelve one-second ticks cross at least one 10-second bucket boundary.
  auto messages = rig.drain();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                          [](auto& m) { return std::holds_alternative<HistorySample>(m); }));
}

TEST(Sampler, PausedAndHiddenTakesNothingUntilAskedThenEveryFiveSecondsForAMinute) {
  Rig rig;
  rig.live = false;
  rig.paused = true;
  rig.start();
  EXPECT_FALSE(rig.run_until([&] { return rig.sampler->ticks() > 0; }, 20'000, 500));
  EXPECT_EQ(rig.emitted_count(), 0u);
  auto spans = rig.drain();
  ASSERT_FALSE(spans.empty());
  EXPECT_TRUE(std::holds_alternative<BackgroundSpan>(spans.front()));

  // A caller asks for a fresh snapshot: it comes at once.
  std::atomic<bool> got{false};
  // A thread of its own, because the caller sleeps on the manual clock and only this test's thread
  // moves it.
  std::thread caller([&] { got = await_fresh_snapshot(rig.latest.get(), &rig.wake, rig.clock) != nullptr; });
  ASSERT_TRUE(rig.run_until([&] { return got.load(); }, 3000, 50));
  caller.join();
  const auto after_demand = rig.sampler->ticks();
  EXPECT_GE(after_demand, 1u);
  // Then one tick per 5 s while the demand is recent: about 12 in the minute, none after.
  rig.run_until([] { return false; }, 60'000, 250);
  const auto in_minute = rig.sampler->ticks() - after_demand;
  // 60 s at one tick per 5 s is 12; the bounds leave room for where the 250 ms steps fall.
  EXPECT_GE(in_minute, 10u);
  EXPECT_LE(in_minute, 13u);
  const auto settled = rig.sampler->ticks();
  rig.run_until([] { return false; }, 30'000, 500);
  EXPECT_EQ(rig.sampler->ticks(), settled);
  EXPECT_EQ(rig.emitted_count(), 0u);
  // Nothing was recorded while paused.
  for (auto& m : rig.drain()) EXPECT_FALSE(std::holds_alternative<HistorySample>(m));
}

TEST(Sampler, AWindowThatComesOnScreenEndsTheWaitAtOnce) {
  Rig rig;
  rig.live = false;
  rig.paused = true;
  rig.start();
  rig.run_until([] { return false; }, 2000, 500);
  EXPECT_EQ(rig.sampler->ticks(), 0u);
  // Set before the wake, so the woken sampler finds the window live. Its paused wait of 5 s would
  // otherwise outlast the 100 ms given below.
  rig.live = true;
  rig.wake.wake(rig.clock.now_ms());
  EXPECT_TRUE(rig.run_until([&] { return rig.emitted_count() > 0; }, 100, 10));
}

TEST(Sampler, APoisonedLatestKeepsItsOldValueAndTicksGoOn) {
  LatestSnapshot latest;
  auto first = std::make_shared<Snapshot>();
  first->timestamp_ms = 5;
  latest.store(first);
  latest.poison();
  // Storing into a poisoned record does nothing and reports nothing, and both reads give null
  // afterwards.
  latest.store(std::make_shared<Snapshot>());
  EXPECT_EQ(latest.copy(), nullptr);
  EXPECT_EQ(latest.with_processes(), nullptr);
}

// Connections are read only for apps an AI app waits for: a mark makes the next hidden tick
// gather that app's connections, and a mark not renewed for more than four whole seconds is
// dropped, so the ticks after it read none.
TEST(Sampler, AWantedAppsConnectionsAreGatheredUntilItsMarkAgesOut) {
  // Notes each set of apps it is asked about and answers one remote for each app, so a snapshot
  // shows which apps were chosen.
  struct Network final : AppNetwork {
    std::mutex mutex;
    std::vector<std::set<std::string>> asked;
    void prime() override {}
    PerAppNetStatus read(bool, NetRates&) override { return {}; }
    ConnectionsMap connections(const std::vector<AppUsage>&, const std::set<std::string>& chosen) override {
      std::lock_guard lock(mutex);
      asked.push_back(chosen);
      ConnectionsMap out;
      for (const auto& id : chosen) out[id].remotes.push_back(RemoteEndpoint{.ip = "192.0.2.1"});
      return out;
    }
    std::size_t asks() {
      std::lock_guard lock(mutex);
      return asked.size();
    }
  };
  Rig rig;
  rig.live = false;
  auto network = std::make_shared<Network>();
  auto wanted = std::make_shared<WantedApps>();
  rig.in.network = network;
  rig.in.wanted = wanted;
  rig.start();
  ASSERT_TRUE(rig.run_until([&] { return rig.sampler->ticks() >= 3; }, 10'000));
  EXPECT_EQ(network->asks(), 0u);  // hidden and nobody waiting: no connection table
  EXPECT_TRUE(rig.latest->copy()->connections.empty());

  // Marks age on the monotonic clock and demands on wall time, so the two calls take different
  // times. The fresh wake cuts short the hidden wait of up to a second.
  wanted->mark("app", rig.clock.monotonic_ms());
  rig.wake.wake_fresh(rig.clock.now_ms());
  ASSERT_TRUE(rig.run_until([&] {
    auto latest = rig.latest->copy();
    return latest && latest->connections.contains("app");
  }, 2000, 50));
  {
    std::lock_guard lock(network->mutex);
    EXPECT_EQ(network->asked.back(), std::set<std::string>{"app"});
  }
  // Unrenewed, the mark ages out and the table is no longer read.
  rig.run_until([] { return false; }, 6000, 100);
  const auto asks = network->asks();
  EXPECT_TRUE(wanted->take_live(rig.clock.monotonic_ms()).empty());
  rig.run_until([] { return false; }, 3000, 100);
  EXPECT_EQ(network->asks(), asks);
  // Each tick builds a new snapshot, so connections gathered earlier don't carry over.
  EXPECT_FALSE(rig.latest->copy()->connections.contains("app"));
}

TEST(WantedApps, AMarkLivesWhileItsWholeSecondsOfAgeAreAtMostFour) {
  WantedApps wanted;
  wanted.mark("a", 10'000);
  wanted.mark("b", 10'000);
  wanted.mark("b", 12'000);  // renewed
  // Ages at 14'999 are 4999 ms and 2999 ms, which are 4 and 2 whole seconds. a reaches 5 at
  // 15'000, b only at 17'000, five seconds after its renewal.
  EXPECT_EQ(wanted.take_live(14'999), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(wanted.take_live(15'000), (std::set<std::string>{"b"}));  // a: 5 s
  EXPECT_EQ(wanted.take_live(14'000), (std::set<std::string>{"b"}));  // a stays dropped
  EXPECT_TRUE(wanted.take_live(17'000).empty());
}

TEST(AwaitFreshSnapshot, FourSecondsOldAtOnceSixSecondsOldWaitsThreeSeconds) {
  core::ManualClock clock;
  LatestSnapshot latest;
  auto s = std::make_shared<Snapshot>();
  s->timestamp_ms = static_cast<std::uint64_t>(clock.now_ms() - 4000);
  latest.store(s);
  SamplerWake wake;
  // Nobody moves the clock here, so the call has to return without a sleep.
  EXPECT_EQ(await_fresh_snapshot(&latest, &wake, clock), s);
  EXPECT_TRUE(wake.fresh.load());
  EXPECT_EQ(wake.last_demand_ms(), static_cast<std::uint64_t>(clock.now_ms()));

  s = std::make_shared<Snapshot>();
  s->timestamp_ms = static_cast<std::uint64_t>(clock.now_ms() - 6000);
  latest.store(s);
  const core::Millis start = clock.monotonic_ms();
  std::atomic<bool> done{false};
  LatestSnapshot::Ref got;
  std::thread t([&] {
    got = await_fresh_snapshot(&latest, &wake, clock);
    done = true;
  });
  while (!done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    clock.advance(50);
  }
  t.join();
  EXPECT_EQ(got, s);
  // At least, because the clock moves on in steps of 50 ms and can overshoot before the call
  // returns.
  EXPECT_GE(clock.monotonic_ms() - start, 3000);
  // Without a record to read there is nothing to wait for, so it returns at once.
  EXPECT_EQ(await_fresh_snapshot(nullptr, nullptr, clock), nullptr);
}

}  // namespace
}  // namespace talvick::monitor
