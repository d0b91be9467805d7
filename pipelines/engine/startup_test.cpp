#include "pipelines/engine/startup.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "platform/fake/memory_secret_store.h"
#include "platform/fake/notifications.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/store/document.h"
#include "pipelines/store/test_support.h"

namespace talvick::pipelines::engine {
namespace {

using core::Json;
using registry::StepContext;
using registry::StepOutcome;
using registry::StepOutput;
using store::NodeKind;
using store::RunStatus;

template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

struct World {
  registry::Registry registry;
  std::shared_ptr<platform::SecretStore> keychain =
      std::make_shared<platform::fake::MemorySecretStore>();
  NotificationSettings notifications{std::make_shared<platform::fake::RecordingNotifications>()};
  std::atomic<int> sends{0};
  std::atomic<bool> stop_after_send{false};
  std::atomic<bool> stopped{false};

  World() {
    auto trigger = registry::new_node_type("test.trigger.item", "Item trigger", NodeKind::Trigger);
    trigger.run_fn = [](const StepContext&, const Json&, const Json& input) {
      return StepOutcome{StepOutput{input, {}}};
    };
    // Asks the user, then sends: a sending step behind the confirm gate.
    auto send = registry::new_node_type("test.action.send", "Send", NodeKind::Action);
    send.sends_out = true;
    send.run_fn = [this](const StepContext& ctx, const Json&, const Json& input) {
      registry::ApprovalRequest ask;
      ask.run_id = ctx.run.run_id;
      ask.workflow_id = ctx.run.workflow_id;
      ask.node_id = ctx.node_id;
      ask.title = "Send it?";
      ask.message = "A test send";
      ask.wait_limit = std::chrono::hours(24);
      ask.data = input;
      ask.notify = registry::DesktopNotice::Skip;
      auto decision = pipeline_host(ctx).notify_approval(std::move(ask));
      if (decision.kind != registry::ApprovalDecision::Kind::Approved)
        return StepOutcome{registry::StepRejected{"You said no"}};
      ++sends;
      // The program "stops" right after the send: the step never returns while the test runs.
      while (stop_after_send.load()) {
        stopped = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return StepOutcome{StepOutput{Json{{"sent", true}}, {}}};
    };
    registry.types = {trigger, send};
  }

  StartupParts parts(const std::filesystem::path& dir) {
    StartupParts p;
    p.data_dir = dir;
    p.keychain = keychain;
    p.registry = &registry;
    p.notifications = &notifications;
    p.watchdog = ConsoleWatchdog::Skip;
    return p;
  }
};

// Start-up, then the end of the key's first reading (which resumes the parked runs).
std::shared_ptr<Pipelines> start_and_read_key(StartupParts parts) {
  auto p = start_pipelines(std::move(parts));
  if (p->key_reading) p->key_reading->wait_settled();
  return p;
}

std::string query(Pipelines& p, const std::string& sql) {
  auto locked = store::try_lock_open_store(*p.store);
  return store::testing::query_text(*(**locked).db, sql);
}

store::Workflow send_pipeline() {
  auto wf = store::testing::make_workflow("wf", static_cast<std::uint64_t>(core::now_ms()));
  wf.nodes = {store::testing::make_node("t", "test.trigger.item", NodeKind::Trigger),
              store::testing::make_node("send", "test.action.send", NodeKind::Action)};
  wf.edges = {store::Edge{"e1", "t", "out", "send", "in"}};
  return wf;
}

// A copy of the database as it stands, as if the program had stopped right now.
void copy_db(Pipelines& p, const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to);
  auto locked = store::try_lock_open_store(*p.store);
  ASSERT_TRUE(locked);
  ASSERT_TRUE(store::checkpoint_wal(*(**locked).db));
  std::filesystem::copy_file(from / store::kDatabaseFileName, to / store::kDatabaseFileName);
}

// A first program whose send run waits on its card, and a copy of its database in `second`, as
// if the program had stopped while the card waited.
std::shared_ptr<Pipelines> park_a_send(World& world, const std::filesystem::path& first_dir,
                                       const std::filesystem::path& second_dir) {
  auto first = start_and_read_key(world.parts(first_dir));
  {
    auto locked = store::try_lock_open_store(*first->store);
    EXPECT_TRUE(store::save_workflow(*(**locked).db, send_pipeline()));
  }
  first->runs->start_run(send_pipeline(), "t", Json{{"text", "hello"}});
  EXPECT_TRUE(eventually([&] { return pending_approvals(*first->approvals_state).size() == 1; }));
  EXPECT_TRUE(eventually([&] {
    return query(*first, "SELECT count(*) FROM parked_runs WHERE approval IS NOT NULL") == "1";
  }));
  copy_db(*first, first_dir, second_dir);
  return first;
}

// The resumed run's card comes back in `second`; approving it sends once and ends the run. The
// first program's card is still waiting; refusing it lets its run end without a second send.
void approve_the_resumed_send(World& world, Pipelines& first, Pipelines& second) {
  ASSERT_TRUE(eventually([&] { return pending_approvals(*second.approvals_state).size() == 1; }));
  auto card = pending_approvals(*second.approvals_state).front();
  ASSERT_TRUE(decide_approval(*second.approvals_state, card.info.id,
                              ApprovalDecision::approved(card.info.data)));
  second.runs->wait_idle();
  EXPECT_EQ(query(second, "SELECT status FROM runs"), "succeeded");
  EXPECT_EQ(query(second, "SELECT count(*) FROM parked_runs"), "0");
  EXPECT_EQ(world.sends, 1);
  auto stale = pending_approvals(*first.approvals_state).front();
  ASSERT_TRUE(decide_approval(*first.approvals_state, stale.info.id,
                              ApprovalDecision::rejected()));
  first.runs->wait_idle();
  EXPECT_EQ(world.sends, 1);
}

TEST(Startup, RunsLeftRunningAreMarkedInterrupted) {
  store::testing::TempDir dir;
  World world;
  {
    auto opened = store::open_pipelines_database(dir.path() / store::kDatabaseFileName);
    ASSERT_TRUE(opened);
    auto run = store::testing::make_run("r1", "wf", static_cast<std::uint64_t>(core::now_ms()));
    run.status = RunStatus::Running;
    run.finished_at.reset();
    ASSERT_TRUE(store::save_run(opened->db, nullptr, run));
  }
  auto p = start_and_read_key(world.parts(dir.path()));
  EXPECT_FALSE(p->unavailable);
  EXPECT_EQ(query(*p, "SELECT status FROM runs WHERE id = 'r1'"), "interrupted");
  EXPECT_NE(query(*p, "SELECT finished_ms FROM runs WHERE id = 'r1'"), "");
  EXPECT_EQ(world.keychain->get(store::kHistoryKeyEntry).value()->size(), 44u);
}

TEST(Startup, ARunParkedOnAnApprovalSurvivesARestartAndResumes) {
  store::testing::TempDir first_dir;
  store::testing::TempDir second_dir;
  World world;
  auto first = park_a_send(world, first_dir.path(), second_dir.path());
  auto second = start_and_read_key(world.parts(second_dir.path()));
  approve_the_resumed_send(world, *first, *second);
}

TEST(Startup, AResumedSendWhoseApprovalWasDecidedIsNotSentAgain) {
  store::testing::TempDir first_dir;
  store::testing::TempDir second_dir;
  World world;
  auto first = start_and_read_key(world.parts(first_dir.path()));
  {
    auto locked = store::try_lock_open_store(*first->store);
    ASSERT_TRUE(store::save_workflow(*(**locked).db, send_pipeline()));
  }
  world.stop_after_send = true;
  first->runs->start_run(send_pipeline(), "t", Json{{"text", "hello"}});
  ASSERT_TRUE(eventually([&] { return pending_approvals(*first->approvals_state).size() == 1; }));
  auto card = pending_approvals(*first->approvals_state).front();
  ASSERT_TRUE(decide_approval(*first->approvals_state, card.info.id,
                              ApprovalDecision::approved(card.info.data)));
  ASSERT_TRUE(eventually([&] { return world.stopped.load(); }));
  ASSERT_TRUE(eventually([&] {
    return query(*first, "SELECT count(*) FROM parked_runs WHERE approval IS NULL") == "1";
  }));
  copy_db(*first, first_dir.path(), second_dir.path());

  auto second = start_and_read_key(world.parts(second_dir.path()));
  second->runs->wait_idle();
  EXPECT_EQ(world.sends, 1);
  EXPECT_TRUE(pending_approvals(*second->approvals_state).empty());
  EXPECT_EQ(query(*second, "SELECT status FROM runs"), "failed");
  EXPECT_EQ(query(*second, "SELECT error FROM steps WHERE node_id = 'send'"), kNotSentTwice);
  EXPECT_EQ(query(*second, "SELECT count(*) FROM parked_runs"), "0");

  world.stop_after_send = false;
  first->runs->wait_idle();
}

// A keychain that doesn't answer until it is let go, as a locked one waiting for an unlock
// prompt does.
class HeldKeychain final : public platform::SecretStore {
 public:
  explicit HeldKeychain(std::shared_ptr<platform::SecretStore> inner) : inner_(std::move(inner)) {}
  core::Result<std::optional<std::string>> get(std::string_view name) override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return released_; });
    return inner_->get(name);
  }
  core::Status set(std::string_view name, std::string_view value) override {
    return inner_->set(name, value);
  }
  core::Status remove(std::string_view name) override { return inner_->remove(name); }
  void release() {
    {
      std::lock_guard guard(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::shared_ptr<platform::SecretStore> inner_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST(Startup, ALockedKeychainKeepsParkedRunsAndTheyResumeOnceItCanBeRead) {
  store::testing::TempDir first_dir;
  store::testing::TempDir second_dir;
  World world;
  auto first = park_a_send(world, first_dir.path(), second_dir.path());

  // The keychain answers "locked" at start; start-up asks again until it can read the key.
  auto memory = std::static_pointer_cast<platform::fake::MemorySecretStore>(world.keychain);
  memory->set_state(platform::fake::Keychain::Failing);
  auto parts = world.parts(second_dir.path());
  parts.key_retry = std::chrono::milliseconds(20);
  ::testing::internal::CaptureStderr();
  auto second = start_and_read_key(std::move(parts));
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("pipelines: run history key unavailable (The keyring didn't answer in "
                      "time.); step data won't be saved; 1 paused run is kept until the keyring "
                      "can be read\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(query(*second, "SELECT count(*) FROM parked_runs WHERE approval IS NOT NULL"), "1");
  EXPECT_EQ(query(*second, "SELECT status FROM runs"), "waiting");
  EXPECT_TRUE(pending_approvals(*second->approvals_state).empty());

  memory->set_state(platform::fake::Keychain::Working);
  approve_the_resumed_send(world, *first, *second);
}

// The trigger alone: its step's output is what the run was started with.
store::Workflow trigger_only_pipeline() {
  auto wf = store::testing::make_workflow("solo", static_cast<std::uint64_t>(core::now_ms()));
  wf.nodes = {store::testing::make_node("t", "test.trigger.item", NodeKind::Trigger)};
  return wf;
}

// Runs the trigger-only pipeline to its end and gives its step's stored output, as it lies in
// the database.
std::string stored_output_of_a_run(Pipelines& p) {
  (void)query(p, "DELETE FROM runs");
  p.runs->start_run(trigger_only_pipeline(), "t", Json{{"text", "hello"}});
  p.runs->wait_idle();
  p.store->flush_history();
  return query(p, "SELECT output FROM steps");
}

// A run stored while the first reading still waits for the keychain waits for its key.
TEST(Startup, AKeychainThatDoesNotAnswerDoesNotHoldStartUp) {
  store::testing::TempDir dir;
  World world;
  auto held = std::make_shared<HeldKeychain>(world.keychain);
  auto parts = world.parts(dir.path());
  parts.keychain = held;
  // start_pipelines returns while the keychain still holds its answer.
  auto p = start_pipelines(std::move(parts));
  EXPECT_FALSE(p->unavailable);
  ASSERT_TRUE(p->key_reading);
  p->runs->start_run(trigger_only_pipeline(), "t", Json{{"text", "hello"}});
  held->release();
  p->key_reading->wait_settled();
  EXPECT_EQ(world.keychain->get(store::kHistoryKeyEntry).value()->size(), 44u);
  p->runs->wait_idle();
  p->store->flush_history();
  EXPECT_TRUE(query(*p, "SELECT output FROM steps").starts_with(store::kSealedPrefix));
}


// A keychain that could not be read at start (a keyring waiting for its new password, say) is
// asked again before a run's step data is stored, at most once a minute on the pipelines' clock,
// and the key it then gives seals that run's data.
TEST(Startup, AKeychainThatCouldNotBeReadIsAskedAgainBeforeARunIsStored) {
  store::testing::TempDir dir;
  World world;
  core::ManualClock clock;
  auto memory = std::static_pointer_cast<platform::fake::MemorySecretStore>(world.keychain);
  memory->set_state(platform::fake::Keychain::Failing);
  auto parts = world.parts(dir.path());
  parts.clock = &clock;
  ::testing::internal::CaptureStderr();
  auto p = start_and_read_key(std::move(parts));
  EXPECT_EQ(stored_output_of_a_run(*p), store::kKeptOutNote);
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "pipelines: run history key unavailable (The keyring didn't answer in time.); "
                  "step data won't be saved\n");

  // It answers again, but the last reading began less than a minute ago.
  memory->set_state(platform::fake::Keychain::Working);
  clock.advance(59'000);
  const int calls = memory->calls();
  EXPECT_EQ(stored_output_of_a_run(*p), store::kKeptOutNote);
  EXPECT_EQ(memory->calls(), calls);
  EXPECT_FALSE(memory->entries().contains(std::string(store::kHistoryKeyEntry)));

  clock.advance(1'000);
  const std::string sealed = stored_output_of_a_run(*p);
  ASSERT_TRUE(sealed.starts_with(store::kSealedPrefix)) << sealed;
  const std::string entry = memory->entries()[std::string(store::kHistoryKeyEntry)];
  auto key = store::HistoryKey::from_bytes(core::base64_decode(entry).value());
  ASSERT_TRUE(key);
  EXPECT_EQ(Json::parse(store::decrypt_history_value(*key, sealed).value()),
            (Json{{"text", "hello"}}));

  // Once the key came the keychain isn't asked for it again.
  clock.advance(120'000);
  const int with_key = memory->calls();
  EXPECT_TRUE(stored_output_of_a_run(*p).starts_with(store::kSealedPrefix));
  EXPECT_EQ(memory->calls(), with_key);
}

// A damaged entry stays a lasting absence: it is never read again in the process, nor replaced.
TEST(Startup, ADamagedKeyIsNotAskedForAgainNorReplaced) {
  store::testing::TempDir dir;
  World world;
  core::ManualClock clock;
  const std::string damaged = core::base64_encode(std::string(31, 'd'));
  ASSERT_TRUE(world.keychain->set(store::kHistoryKeyEntry, damaged));
  auto memory = std::static_pointer_cast<platform::fake::MemorySecretStore>(world.keychain);
  auto parts = world.parts(dir.path());
  parts.clock = &clock;
  ::testing::internal::CaptureStderr();
  auto p = start_and_read_key(std::move(parts));
  (void)::testing::internal::GetCapturedStderr();
  const int calls = memory->calls();
  clock.advance(120'000);
  EXPECT_EQ(stored_output_of_a_run(*p), store::kKeptOutNote);
  EXPECT_EQ(memory->calls(), calls);
  EXPECT_EQ(memory->entries()[std::string(store::kHistoryKeyEntry)], damaged);
}

// A file from before schema 10 gets the "sends as" wires of its stored pipelines once, at the
// start that opens it; a file at 10 or later is left as it is.
TEST(Startup, OlderFilesGetTheSendsAsWiresOfTheirPipelines) {
  World world;
  auto account = registry::new_node_type("test.account", "Account", NodeKind::Account);
  account.provider = "acme";
  account.outputs = {{"account", "Account", registry::DataKind::Account}};
  auto sender = registry::new_node_type("test.sender", "Sender", NodeKind::Service);
  sender.provider = "acme";
  sender.inputs = {{"account", "Account", registry::DataKind::Account}};
  sender.outputs = {{"sender", "Sender", registry::DataKind::Account}};
  auto post = registry::new_node_type("test.action.post", "Post", NodeKind::Action);
  post.provider = "acme";
  post.links_from = "test.sender";
  post.inputs = {{"in", "In", registry::DataKind::Any}, {"via", "Sends as", registry::DataKind::Account}};
  world.registry.types.insert(world.registry.types.end(), {account, sender, post});

  // One account box and a step that sends as it; a second pipeline with two boxes to choose
  // from, which gets nothing.
  auto box = store::testing::make_node("a", "test.account", NodeKind::Account);
  box.position = {100, 50};
  auto step = store::testing::make_node("p", "test.action.post", NodeKind::Action);
  step.position = {400, 300};
  store::Workflow one = store::testing::make_workflow("one");
  one.nodes = {box, step};
  one.edges.clear();
  store::Workflow two = store::testing::make_workflow("two");
  auto other = box;
  other.id = "b";
  two.nodes = {box, other, step};
  two.edges.clear();

  for (int version : {9, 0, 10, 15}) {
    SCOPED_TRACE(version);
    store::testing::TempDir dir;
    {
      auto db = core::Database::open(dir.path() / store::kDatabaseFileName);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->exec(
          "CREATE TABLE workflows (id TEXT PRIMARY KEY, name TEXT NOT NULL, enabled INTEGER NOT "
          "NULL, graph TEXT NOT NULL, created_ms INTEGER NOT NULL, updated_ms INTEGER NOT NULL);"
          "PRAGMA user_version = " + std::to_string(version)));
      for (const auto& w : {one, two})
        ASSERT_TRUE(db->execute("INSERT INTO workflows VALUES (?1, ?2, 0, ?3, 1, 2)", w.id, w.name,
                                store::graph_text(w.nodes, w.edges)));
    }
    auto p = start_and_read_key(world.parts(dir.path()));
    ASSERT_FALSE(p->unavailable);
    auto locked = store::try_lock_open_store(*p->store);
    ASSERT_TRUE(locked);
    auto stored_one = *store::load_workflow(*(**locked).db, "one").value();
    auto stored_two = *store::load_workflow(*(**locked).db, "two").value();
    EXPECT_EQ(stored_two.nodes, two.nodes);
    EXPECT_TRUE(stored_two.edges.empty());
    if (version >= 10) {
      EXPECT_EQ(stored_one.nodes, one.nodes);
      EXPECT_TRUE(stored_one.edges.empty());
      continue;
    }
    // A sender box under the account box, wired from it and into the step's "via".
    ASSERT_EQ(stored_one.nodes.size(), 3u);
    const store::Node& made = stored_one.nodes[2];
    EXPECT_EQ(made.type_id, "test.sender");
    EXPECT_EQ(made.kind, NodeKind::Service);
    EXPECT_EQ(made.position, (store::Position{100, 190}));
    EXPECT_FALSE(made.account_ref);
    ASSERT_EQ(stored_one.edges.size(), 2u);
    EXPECT_EQ(stored_one.edges[0].from_node, "a");
    EXPECT_EQ(stored_one.edges[0].from_port, "account");
    EXPECT_EQ(stored_one.edges[0].to_node, made.id);
    EXPECT_EQ(stored_one.edges[0].to_port, "account");
    EXPECT_EQ(stored_one.edges[1].from_node, made.id);
    EXPECT_EQ(stored_one.edges[1].from_port, "sender");
    EXPECT_EQ(stored_one.edges[1].to_node, "p");
    EXPECT_EQ(stored_one.edges[1].to_port, "via");
    EXPECT_EQ(stored_one.updated_at, 2u);
  }
}

}  // namespace
}  // namespace talvick::pipelines::engine
