// The kill dialog's dismissal and fix commands as the page calls them: a plan prepared for a
// real child process, dismissed, out of date once gone, and never fixed on this desktop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "actions/actions.h"
#include "actions/kill.h"
#include "ai/ai.h"
#include "app/command_table.h"
#include "core/time.h"
#include "monitor/sampler.h"
#include "tests/support/app_commands.h"
#include "tests/support/eventually.h"

namespace talvick::app {
namespace {

using core::Json;

constexpr std::string_view kOutOfDate = "This is out of date. Close it and try again.";

class KillCommandsTest : public ::testing::Test {
 protected:
  KillCommandsTest() {
    child = ::fork();
    if (child == 0) {
      ::execl("/bin/sleep", "sleep", "300", nullptr);
      ::_exit(127);
    }
    // The plan is made from the live table: the child runs as sleep first.
    EXPECT_TRUE(test::eventually([&] {
      std::error_code ec;
      return std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec)
                 .filename() == "sleep";
    }));
    EXPECT_TRUE(commands.states.manage(actions));
    EXPECT_TRUE(commands.states.manage(std::make_shared<ai::Ai>(ai::AiSettings{}, std::nullopt)));
    auto latest = std::make_shared<monitor::LatestSnapshot>();
    auto snapshot = std::make_shared<monitor::Snapshot>();
    monitor::AppUsage sleeper;
    sleeper.id = sleeper.name = "sleeper";
    monitor::ProcessInfo p;
    p.pid = static_cast<std::uint32_t>(child);
    p.name = "sleep";
    p.exe = "/bin/sleep";
    sleeper.processes = {p};
    sleeper.process_count = 1;
    snapshot->apps = {sleeper};
    latest->store(snapshot);
    EXPECT_TRUE(commands.states.manage(latest));
  }
  ~KillCommandsTest() override {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  std::string prepare() {
    const Json plan = commands.ok("kill_prepare", {{"subject", {{"appId", "sleeper"}, {"label", "Sleeper"}}}});
    EXPECT_EQ(plan.value("fixes", Json()), Json::array());
    return plan.value("id", "");
  }
  std::size_t plans() {
    auto lock = actions::lock_kill_plans(*actions);
    return actions->kill_plans().plans.size();
  }

  pid_t child = -1;
  core::ManualClock clock;
  std::shared_ptr<actions::Actions> actions = std::make_shared<actions::Actions>(clock);
  test::AppCommands commands;
};

TEST(KillCommandRows, DismissRunsAtOnceAndFixAsATask) {
  const CommandIndex table = command_table();
  ASSERT_TRUE(table.find("kill_dismiss"));
  EXPECT_EQ(table.find("kill_dismiss")->mode, Mode::AtOnce);
  ASSERT_TRUE(table.find("kill_fix"));
  EXPECT_EQ(table.find("kill_fix")->mode, Mode::Task);
  EXPECT_NE(table.find("kill_fix")->async_handler, nullptr);
}

// A fresh plan has no fix of any id; a fix asked for changes nothing, and the plan stays until
// it is dismissed, twice harmlessly; after that both the fix and the check are out of date.
TEST_F(KillCommandsTest, DismissedPlansAreOutOfDateAndNoFixApplies) {
  const std::string id = prepare();
  ASSERT_FALSE(id.empty());
  for (const char* fix : {"", "launch-agent", "0"})
    EXPECT_EQ(commands.refused("kill_fix", {{"id", id}, {"fixId", fix}}), kOutOfDate) << fix;
  EXPECT_EQ(plans(), 1u);

  EXPECT_EQ(commands.ok("kill_dismiss", {{"id", id}}), Json());
  EXPECT_EQ(plans(), 0u);
  EXPECT_EQ(commands.ok("kill_dismiss", {{"id", id}}), Json());
  EXPECT_EQ(commands.refused("kill_fix", {{"id", id}, {"fixId", "x"}}), kOutOfDate);
  EXPECT_EQ(commands.refused("kill_check", {{"id", id}}), kOutOfDate);
  // Another plan is not touched by a dismissal of the first or of an unknown id.
  const std::string second = prepare();
  EXPECT_EQ(commands.ok("kill_dismiss", {{"id", id}}), Json());
  EXPECT_EQ(commands.ok("kill_dismiss", {{"id", "k-unknown"}}), Json());
  EXPECT_EQ(plans(), 1u);
  EXPECT_EQ(commands.ok("kill_dismiss", {{"id", second}}), Json());
  EXPECT_EQ(plans(), 0u);
}

// Even a plan that offers a fix by that id is not changed by it here.
TEST_F(KillCommandsTest, AFixThePlanOffersChangesNothing) {
  const std::string id = prepare();
  {
    auto lock = actions::lock_kill_plans(*actions);
    actions->kill_plans().plans[id].fixes.push_back({"agent", "Stop it starting again", "", true, {}, {}});
  }
  EXPECT_EQ(commands.refused("kill_fix", {{"id", id}, {"fixId", "Agent"}}), kOutOfDate);
  EXPECT_EQ(commands.refused("kill_fix", {{"id", id}, {"fixId", "agent"}}), kOutOfDate);
  auto lock = actions::lock_kill_plans(*actions);
  ASSERT_EQ(actions->kill_plans().plans.count(id), 1u);
  EXPECT_FALSE(actions->kill_plans().plans[id].ran);
  EXPECT_EQ(actions->kill_plans().plans[id].fixes.size(), 1u);
}

// A plan 30 minutes old is gone for both commands, though nobody dismissed it.
TEST_F(KillCommandsTest, AnExpiredPlanIsGoneForBoth) {
  const std::string id = prepare();
  clock.advance(actions::kKillPlanLifeMs);
  EXPECT_EQ(commands.refused("kill_fix", {{"id", id}, {"fixId", "x"}}), kOutOfDate);
  EXPECT_EQ(plans(), 0u);
  const std::string other = prepare();
  clock.advance(actions::kKillPlanLifeMs);
  EXPECT_EQ(commands.ok("kill_dismiss", {{"id", other}}), Json());
  EXPECT_EQ(commands.refused("kill_fix", {{"id", other}, {"fixId", "x"}}), kOutOfDate);
}

// The arguments are read before the table is touched: a missing or non-text one is the
// argument reader's error.
TEST_F(KillCommandsTest, ArgumentsAreReadFirst) {
  const std::string id = prepare();
  EXPECT_EQ(commands.refused("kill_fix", {{"id", id}}),
            "invalid args `fixId` for command `kill_fix`: command kill_fix missing required key fixId");
  EXPECT_NE(commands.refused("kill_fix", {{"id", 7}, {"fixId", "x"}}).find("invalid args `id`"),
            std::string::npos);
  EXPECT_NE(commands.refused("kill_dismiss", {{"id", true}}).find("invalid args `id`"),
            std::string::npos);
  EXPECT_EQ(plans(), 1u);
}

}  // namespace
}  // namespace talvick::app
