// Crashes with real processes: a child program runs file-writing pipelines and one that waits on
// an approval and is killed with SIGKILL at random moments. After each kill the pipelines start
// again on its folder as the application would, and the folder must hold what a user can trust:
// every run complete, waiting on its parked state or marked interrupted; no file step run twice;
// the waiting approval back; a database that passes its integrity check.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <thread>

#include "pipelines/engine/approvals.h"
#include "pipelines/store/test_support.h"
#include "tests/crash/crash_world.h"
#include "tests/support/eventually.h"
#include "tests/support/peer_process.h"

namespace talvick::test::crash {
namespace {

namespace engine = pipelines::engine;
namespace store = pipelines::store;

std::string query(engine::Pipelines& p, const std::string& sql) {
  auto locked = store::try_lock_open_store(*p.store);
  return store::testing::query_text(*(**locked).db, sql);
}

// Every file the runs wrote; a second file of one run's name ("run-x 2.txt") would be a file
// step that ran again.
std::set<std::string> written(const fs::path& out) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(out, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

TEST(Crash, KilledAtRandomMomentsTheHistoryStaysTrue) {
  store::testing::TempDir dir;
  const fs::path data = dir.path();
  CrashWorld world;
  std::mt19937 random(std::random_device{}());
  constexpr int kKills = 24;
  int approvals_back = 0;
  std::uint64_t succeeded_writes = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    {
      Peer child({TALVICK_CRASH_CHILD, data.string()});
      ASSERT_TRUE(child.started());
      // Half the kills come during the child's own start-up, the others while runs go on.
      if (kill % 2 == 1) {
        ASSERT_EQ(child.read_line(), "ready");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 120));
    }  // SIGKILL

    auto p = engine::start_pipelines(world.parts(data));
    ASSERT_FALSE(p->unavailable);
    ASSERT_TRUE(p->key_reading);
    p->key_reading->wait_settled();
    EXPECT_EQ(query(*p, "PRAGMA integrity_check"), "ok");
    // Nothing is left running: a run is over, or waits on a parked state it resumes from.
    EXPECT_EQ(query(*p,
                    "SELECT COUNT(*) FROM runs r WHERE status IN ('running', 'waiting') AND NOT "
                    "EXISTS (SELECT 1 FROM parked_runs p WHERE p.run_id = r.id)"),
              "0");
    EXPECT_EQ(query(*p,
                    "SELECT COUNT(*) FROM steps s WHERE status IN ('running', 'waiting') AND NOT "
                    "EXISTS (SELECT 1 FROM parked_runs p WHERE p.run_id = s.run_id)"),
              "0");
    // A parked state belongs to a run that is not over (the unpark goes with the finishing
    // record); it may still read "running" when the kill came right after the parking.
    EXPECT_EQ(query(*p, "SELECT COUNT(*) FROM parked_runs p WHERE NOT EXISTS (SELECT 1 FROM runs "
                        "r WHERE r.id = p.run_id AND r.status IN ('running', 'waiting'))"),
              "0");
    // The approval a run was parked on comes back, and is answered: yes and no in turn.
    const int parked = std::stoi(query(*p, "SELECT COUNT(*) FROM parked_runs"));
    ASSERT_TRUE(eventually(
        [&] { return static_cast<int>(engine::pending_approvals(*p->approvals_state).size()) == parked; }));
    for (const auto& card : engine::pending_approvals(*p->approvals_state)) {
      ++approvals_back;
      auto decision = kill % 4 < 2 ? engine::ApprovalDecision::approved(card.info.data)
                                   : engine::ApprovalDecision::rejected();
      EXPECT_TRUE(engine::decide_approval(*p->approvals_state, card.info.id, decision));
    }
    p->runs->wait_idle();

    const auto names = written(out_folder(data));
    for (const auto& name : names) EXPECT_EQ(name.find(" 2."), std::string::npos) << name;
    succeeded_writes = static_cast<std::uint64_t>(std::stoll(
        query(*p, "SELECT COUNT(*) FROM steps WHERE node_id = 'write' AND status = 'succeeded'")));
    // A write whose step finished left its file; a file without a finished step is a run that
    // the kill interrupted, which is never run again.
    EXPECT_GE(names.size(), succeeded_writes);
  }
  std::printf("%d kills: %llu finished file steps, %d parked approvals came back\n", kKills,
              static_cast<unsigned long long>(succeeded_writes), approvals_back);
  EXPECT_GT(succeeded_writes, 0u);
  EXPECT_GT(approvals_back, 0);
}

}  // namespace
}  // namespace talvick::test::crash
