// A copied text is hidden in run history, and so is every form the This-computer steps make of
// it: trimmed, joined into a path, cut into a name or a stem, numbered. A canary copied to the
// clipboard goes through every local step's success and failure paths in real runs on a real
// store; no trace of it may reach the stored run, its steps' error column or its summary.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "pipelines/engine/executor.h"
#include "pipelines/engine/run_data.h"
#include "pipelines/engine/run_queue.h"
#include "pipelines/nodes/local/local.h"
#include "pipelines/store/test_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace talvick::pipelines::nodes::local {
namespace {

namespace fs = std::filesystem;
using store::RunRecord;
using store::StepStatus;

// The copied text: a file name with the line break a copied line brings along.
constexpr std::string_view kCanary = "SECRET-E.txt\n";
constexpr std::string_view kTrace = "SECRET";

class CopiedTextRedaction : public ::testing::Test {
 protected:
  void SetUp() override {
    home = root.path() / "home";
    fs::create_directories(home / "docs");
    fs::create_directories(home / "in");
    test::use_home(env, home);
    auto opened = store::open_pipelines_database(root.path() / "pipelines.sqlite3");
    ASSERT_TRUE(opened) << opened.error().message;
    shared = store::make_shared_store(
        store::PipelinesStore::open(std::move(*opened), store::HistoryKey::generate()));
    runs = std::make_shared<store::AppRunStore>(shared, nullptr);
  }

  // The clipboard trigger, then one step with these settings; the trigger item carries the
  // copied text (and `extra` members).
  RunRecord run(const std::string& type, const core::Json& settings,
                core::Json extra = core::Json::object()) {
    auto w = store::testing::make_workflow("wf-" + std::to_string(++count));
    auto clip = store::testing::make_node("clip", "local.clipboard.changed",
                                          registry::NodeKind::Trigger);
    clip.config = registry::find_type(registry, "local.clipboard.changed")->default_config;
    auto step = store::testing::make_node("step", type, registry::find_type(registry, type)->kind);
    step.config = registry::find_type(registry, type)->default_config;
    step.config.update(settings);
    w.nodes = {clip, step};
    w.edges = {{"e1", "clip", "out", "step", "in"}};
    core::Json item = {{"text", std::string(kCanary)}, {"length", kCanary.size()},
                       {"changedAt", 1}};
    if (extra.is_object()) item.update(extra);
    engine::RunSecrets secrets;
    engine::RunContext ctx{registry, host, *runs, core::system_clock(), &secrets};
    auto state = engine::new_run_state(registry, w, "clip", engine::new_random_id(),
                                       static_cast<std::uint64_t>(core::now_ms()));
    runs->record_run(state.run);
    return engine::execute_run(ctx, std::move(state), item);
  }

  // Everything a run leaves behind that a person or another program can read: the run summary's
  // problem and the console's lines are made from the steps' errors.
  std::string traces(const RunRecord& r) {
    std::string out;
    for (const auto& s : r.steps)
      out += s.input.dump() + "\n" + s.output.dump() + "\n" + s.error.value_or("") + "\n";
    auto locked = store::try_lock_open_store(*shared);
    out += store::testing::query_text(
        *(**locked).db, "SELECT coalesce(group_concat(coalesce(error, ''), '|'), '') FROM steps "
                        "WHERE run_id = '" + r.id + "'");
    return out;
  }

  const store::StepLog& step(const RunRecord& r) {
    for (const auto& s : r.steps)
      if (s.node_id == "step") return s;
    ADD_FAILURE() << "the step did not run";
    return r.steps.front();
  }

  test::TempDir root{"talvick-redaction-"};
  test::ScopedEnv env;
  fs::path home;
  registry::Registry registry{{}, local_catalog()};
  engine::TestHost host;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<store::AppRunStore> runs;
  int count = 0;
};

TEST_F(CopiedTextRedaction, NoFormOfTheCopiedTextIsKeptInTheClear) {
  std::ofstream(home / "in" / "a.txt") << "a";
  std::ofstream(home / "in" / "b.txt") << "b";
  std::ofstream(home / "in" / "c.txt") << "c";
  const std::string in_a = (home / "in" / "a.txt").string();
  const std::string in_b = (home / "in" / "b.txt").string();
  const std::string in_c = (home / "in" / "c.txt").string();
  struct Case {
    std::string what;
    std::string type;
    core::Json settings;
    core::Json extra;
    StepStatus status;
    std::function<void()> before;
  };
  const std::vector<Case> cases = {
      {"read: missing file", "local.file.read", {{"path", "~/docs/{{text}}"}}, {},
       StepStatus::Failed, {}},
      {"read: the file", "local.file.read", {{"path", "~/docs/{{text}}"}}, {},
       StepStatus::Succeeded, [&] { std::ofstream(home / "docs" / "SECRET-E.txt") << "x"; }},
      {"read: a hidden folder", "local.file.read", {{"path", "~/.{{text}}"}}, {},
       StepStatus::Failed, {}},
      {"write: named after it", "local.file.write",
       {{"folder", "~/out"}, {"name", "{{text}}"}, {"text", "t"}}, {}, StepStatus::Succeeded, {}},
      {"write: numbered", "local.file.write",
       {{"folder", "~/out"}, {"name", "{{text}}"}, {"text", "t"}}, {}, StepStatus::Succeeded, {}},
      {"write: into a folder named after it", "local.file.write",
       {{"folder", "~/{{text}}"}, {"name", "n"}, {"text", "t"}}, {}, StepStatus::Succeeded, {}},
      {"write: no such folder", "local.file.write",
       {{"folder", "~/{{text}}/deeper"}, {"createFolder", false}, {"name", "n"}}, {},
       StepStatus::Failed, {}},
      {"write: not a file name", "local.file.write",
       {{"folder", "~/out"}, {"name", ".{{text}}"}}, {}, StepStatus::Failed, {}},
      {"write: not a full path", "local.file.write", {{"folder", "{{text}}"}}, {},
       StepStatus::Failed, {}},
      {"move: renamed after it", "local.file.move", {{"name", "{{text}}"}}, {{"path", in_a}},
       StepStatus::Succeeded, {}},
      {"move: the name is taken", "local.file.move", {{"name", "{{text}}"}, {"ifExists", "fail"}},
       {{"path", in_b}}, StepStatus::Failed, {}},
      {"move: numbered", "local.file.move", {{"name", "{{text}}"}}, {{"path", in_b}},
       StepStatus::Succeeded, {}},
      {"move: into a folder named after it", "local.file.move",
       {{"folder", "~/{{text}}"}, {"prefix", "x-"}}, {{"path", in_c}},
       StepStatus::Succeeded, {}},
      {"move: the file has gone", "local.file.move", {{"name", "x"}},
       {{"path", (home / "docs" / "gone-SECRET-E.txt").string()}}, StepStatus::Failed, {}},
      {"set the clipboard", "local.clipboard.set", {{"text", "{{text}}"}}, {},
       StepStatus::Succeeded, {}},
      {"desktop notification", "local.notify.desktop",
       {{"title", "{{text}}"}, {"body", "~/docs/{{text}}"}}, {}, StepStatus::Succeeded, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) c.before();
    RunRecord r = run(c.type, c.settings, c.extra);
    EXPECT_EQ(step(r).status, c.status) << step(r).error.value_or("");
    const std::string seen = traces(r);
    EXPECT_EQ(seen.find(kTrace), std::string::npos) << seen;
  }
  // The steps did their work under the copied name all the same.
  EXPECT_TRUE(fs::exists(home / "out" / "SECRET-E.txt"));
  EXPECT_TRUE(fs::exists(home / "out" / "SECRET-E 2.txt"));
  EXPECT_TRUE(fs::exists(home / "SECRET-E.txt" / "n.txt"));
  EXPECT_TRUE(fs::exists(home / "Documents" / "SECRET-E.txt"));
  EXPECT_TRUE(fs::exists(home / "Documents" / "SECRET-E 2.txt"));
  EXPECT_TRUE(fs::exists(home / "SECRET-E.txt" / "x-c.txt"));
}

// The trimmed form of a hidden text is hidden wherever it occurs; the rule for short texts holds
// for it as for the whole.
TEST(RedactText, TrimmedFormsOfHiddenTexts) {
  const std::vector<std::string> hidden = {"SECRET-E.txt\n", " abc \t"};
  EXPECT_EQ(engine::redact_text("/home/x/SECRET-E.txt isn't there.", hidden),
            "/home/x/‹hidden› isn't there.");
  EXPECT_EQ(engine::redact_text("SECRET-E.txt\n!", hidden), "‹hidden›!");
  EXPECT_EQ(engine::redact_text("abc", hidden), "‹hidden›");
  EXPECT_EQ(engine::redact_text("abcd", hidden), "abcd");
  EXPECT_EQ(engine::redact_text("   ", {"   "}), "‹hidden›");
  EXPECT_EQ(engine::redact_text("x", {"   "}), "x");
}

}  // namespace
}  // namespace talvick::pipelines::nodes::local
