// The deploy watcher with a scripted platform: baselines, new, partial, failed and rolled-back
// deployments, unsettled services, slow-down holds, caps, the image filter, the memory and
// "Run now".
#include "pipelines/deploys/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "pipelines/engine/host.h"

namespace talvick::pipelines::deploys {
namespace {

using ::testing::ElementsAre;

// Queued answers are used up first, one per fetch; after that each fetch gives a copy of current.
// calls counts the fetches, which shows when the watcher didn't ask at all.
struct Script {
  std::deque<FetchResult> answers;
  RevisionFetch current;
  int calls = 0;
};

// The functions hold a reference to script, so it has to outlive the source, and a test can change
// the answers between two checks.
DeploySource scripted(Script& script) {
  return DeploySource{
      "ecs", "Amazon ECS", "aws",
      [&script](engine::PipelineHost&, const std::string&, const Json&, std::uint64_t, Json& scratch) -> FetchResult {
        ++script.calls;
        // A different value on each fetch, so a test can tell from the stored position which
        // call's scratch was saved.
        scratch = Json{{"calls", script.calls}};
        if (!script.answers.empty()) {
          auto next = std::move(script.answers.front());
          script.answers.pop_front();
          return next;
        }
        return script.current;
      },
      [](const Json& s) { return s.value("resource", std::string()); },
      [](const Json& s) { return s.value("resource", std::string()); },
      [](const Json&) { return std::string("cluster prod, eu-central-1"); }};
}

// The container is named "app" throughout, so the watcher can pair the old and the new one by
// name. Without a traffic argument the revision counts as taking everything.
Rev rev(std::string id, std::string image, std::optional<std::uint32_t> traffic = std::nullopt,
        std::optional<std::string> started = std::nullopt, std::optional<std::string> digest = std::nullopt) {
  Rev r;
  r.id = id;
  r.name = "rev-" + id;
  r.containers = {Ctr{"app", std::move(image), std::move(digest)}};
  r.traffic = traffic;
  r.started_at = std::move(started);
  return r;
}

// A fixed clock; the hold tests work with offsets from it.
constexpr std::uint64_t kNow = 1'797'681'600'000;

class DeployWatchTest : public ::testing::Test {
 protected:
  // A failed poll is recorded as a test failure but gives an empty list, so the test goes on
  // without touching a missing value.
  std::vector<Json> check(DeployWatch& watch, std::uint64_t at = kNow) {
    auto items = watch.poll(at);
    EXPECT_TRUE(items) << (items ? "" : items.error().message);
    return items ? *items : std::vector<Json>{};
  }
  // Reads the position back through the host, so it checks what was really stored and not the
  // state of the watch object.
  DeployPos memory(const DeployWatch& watch) {
    auto pos = read_deploy_pos(host_->read_cursor(watch.memory_key()).value_or(""));
    EXPECT_TRUE(pos);
    return pos.value_or(DeployPos{});
  }
  // Each call gives a new watch with the same node key on the same host. With the same account
  // they share one memory, as if the trigger had been restarted.
  DeployWatch watch(Json settings, std::optional<std::string> account = std::string("acct")) {
    return DeployWatch(source_, std::move(settings), "wf/n", std::move(account), host_);
  }
  // Declared before source_, whose initializer captures it by reference. The watches in turn refer
  // to source_, which lives as long as the fixture.
  Script script_;
  DeploySource source_ = scripted(script_);
  std::shared_ptr<engine::TestHost> host_ = std::make_shared<engine::TestHost>();
};

TEST_F(DeployWatchTest, DeployedBackToEarlierAndRefreshed) {
  script_.current.revisions = {rev("1", "registry.test/team/app:1.3", std::nullopt, std::nullopt, "sha256:aaaaaaaaaaaaaaaa")};
  // Already there at the first check: its id is noted but gives no item, although the failures
  // switch is on.
  script_.current.failures = {{"f0", "old", rev("0", "app:0"), DeployOutcome::Failed}};
  auto w = watch(Json{{"resource", "prod/api"}, {"failures", true}, {"partial", true}});
  EXPECT_EQ(w.memory_key(), "deploys/wf/n/acct");
  EXPECT_TRUE(check(w).empty());
  EXPECT_TRUE(memory(w).started);
  EXPECT_THAT(memory(w).failed, ElementsAre("f0"));
  // The same answer again: the serving id equals the stored one and "f0" is remembered, so nothing
  // is new.
  EXPECT_TRUE(check(w).empty());

  // Revision 1 stays listed with a share of 0 and is passed over, which leaves 2 as the serving
  // one.
  script_.current.revisions = {rev("1", "registry.test/team/app:1.3", 0, std::nullopt, "sha256:aaaaaaaaaaaaaaaa"),
                               rev("2", "registry.test/team/app:1.4", 100, "2026-12-19T12:00:00Z", "sha256:bbbbbbbbbbbbbbbb")};
  auto deployed = check(w);
  ASSERT_EQ(deployed.size(), 1u);
  EXPECT_EQ(deployed[0]["outcome"], "deployed");
  // The part after "was" comes from the stored position, with both digests cut to 12 characters
  // after the colon.
  EXPECT_EQ(deployed[0]["text"], "prod/api on Amazon ECS: now app:1.4 (bbbbbbbbbbbb) (was app:1.3 (aaaaaaaaaaaa))");
  EXPECT_EQ(deployed[0]["previousRevision"], "rev-1");
  EXPECT_EQ(deployed[0]["previousShort"], "aaaaaaaaaaaa");
  EXPECT_EQ(deployed[0]["repository"], "registry.test/team/app");
  EXPECT_EQ(deployed[0]["tag"], "1.4");
  EXPECT_EQ(deployed[0]["where"], "cluster prod, eu-central-1");
  EXPECT_EQ(deployed[0]["earlierVersion"], false);
  EXPECT_THAT(memory(w).past, ElementsAre("1"));

  // Revision 1 serves again while its id is still in past, which is what marks the event as an
  // earlier version. Afterwards 1 leaves past and 2 takes its place.
  script_.current.revisions = {rev("1", "registry.test/team/app:1.3", 100), rev("2", "registry.test/team/app:1.4", 0)};
  auto back = check(w);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]["earlierVersion"], true);
  EXPECT_TRUE(back[0]["text"].get<std::string>().ends_with(", back to an earlier version"));
  EXPECT_THAT(memory(w).past, ElementsAre("2"));

  // The same revision with other figures: no item, the stored one refreshed.
  script_.current.revisions[0].link = "https://console.example/rev-1";
  // Only the id decides whether something was deployed; the new name just replaces the stored one.
  script_.current.revisions[0].name = "renamed";
  EXPECT_TRUE(check(w).empty());
  EXPECT_EQ(memory(w).current->name, "renamed");
  // Nothing serving: no event, the current one stays.
  script_.current.revisions = {rev("3", "app:9", 0)};
  EXPECT_TRUE(check(w).empty());
  EXPECT_EQ(memory(w).current->id, "1");
}

TEST_F(DeployWatchTest, PartialAndFailuresFollowTheirSwitches) {
  script_.current.revisions = {rev("1", "app:1", 100)};
  auto quiet = watch(Json{{"resource", "s"}});
  ASSERT_TRUE(check(quiet).empty());
  // Revision 1 keeps serving with the larger share of 90, so 2 with its 10 can only be a partial
  // deployment.
  script_.current.revisions = {rev("1", "app:1", 90), rev("2", "app:2", 10)};
  script_.current.failures = {{"f1", "Essential container exited", rev("3", "app:3"), DeployOutcome::Failed}};
  EXPECT_TRUE(check(quiet).empty());  // both switches off, both noted

  // Its own script and host, so that the second watch starts from an empty memory despite the same
  // node key.
  Script s2;
  DeploySource source2 = scripted(s2);
  auto host2 = std::make_shared<engine::TestHost>();
  DeployWatch loud(source2, Json{{"resource", "s"}, {"partial", true}, {"failures", true}}, "wf/n", "a", host2);
  s2.current.revisions = {rev("1", "app:1", 100)};
  ASSERT_TRUE(loud.poll(kNow));
  s2.current.revisions = {rev("1", "app:1", 90), rev("2", "app:2", 10)};
  s2.current.failures = {{"f1", "Essential container exited", rev("3", "app:3"), DeployOutcome::Failed},
                         {"f2", "", rev("4", "app:4"), DeployOutcome::RolledBack}};
  auto items = loud.poll(kNow + 1);
  ASSERT_TRUE(items);
  // Partial deployments come before failures, and failures keep the order the platform gave them.
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0]["text"], "s on Amazon ECS: app:2 gets 10% of the traffic");
  EXPECT_EQ((*items)[1]["text"], "s on Amazon ECS: deploying app:3 failed: Essential container exited");
  // The reason of "f2" is empty and becomes no reason, so the text ends without a colon.
  EXPECT_EQ((*items)[2]["text"], "s on Amazon ECS: deploying app:4 failed and was rolled back");
  EXPECT_EQ((*items)[2]["outcome"], "rolledBack");
  // The lists haven't changed, but 2 is now in shared and "f1" and "f2" are in failed, so there is
  // nothing left to report.
  auto again = loud.poll(kNow + 2);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  // The canary takes over: deployed, though it was noted as partial.
  s2.current.revisions = {rev("1", "app:1", 0), rev("2", "app:2", 100)};
  auto took = loud.poll(kNow + 3);
  ASSERT_TRUE(took);
  // The check for a new serving revision looks at current and past, not at shared, so having been
  // noted as partial doesn't silence it.
  ASSERT_EQ(took->size(), 1u);
  EXPECT_EQ((*took)[0]["outcome"], "deployed");
}

TEST_F(DeployWatchTest, HoldsUnsettledNoAccountAndOtherServices) {
  auto none = watch(Json{{"resource", "s"}}, std::nullopt);
  auto refused = none.poll(kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Connect this trigger to an account for Amazon ECS.");
  // The missing account is found before the fetch, so the platform was never asked.
  EXPECT_EQ(script_.calls, 0);

  // asked is the wait the platform states, held the one the watcher keeps: 300 ms is raised to the
  // one-second floor, no stated wait gives a minute, and two days are cut to one.
  struct Case {
    std::optional<std::uint64_t> asked;
    std::uint64_t held;
  } cases[] = {{300, 1'000}, {std::nullopt, 60'000}, {2 * 86'400'000ull, 86'400'000}};
  for (const auto& c : cases) {
    // A new watch for each case, because the hold lives in the object and would otherwise refuse
    // the next case.
    auto w = watch(Json{{"resource", "s"}});
    engine::ApiError e = engine::ApiError::plain("Rate exceeded", 429);
    if (c.asked) {
      e.kind = engine::ApiErrorKind::Wait;
      e.wait_ms = *c.asked;
    }
    script_.answers.push_back(e);
    const int before = script_.calls;
    auto held = w.poll(kNow);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message, "Amazon ECS asked Talvick to slow down: Rate exceeded");
    EXPECT_EQ(w.retry_at(), kNow + c.held);
    // One millisecond before the end the hold still refuses, and the call count below shows that
    // it did so without a fetch.
    EXPECT_FALSE(w.poll(kNow + c.held - 1));
    EXPECT_EQ(script_.calls, before + 1);
    EXPECT_EQ(memory(w).scratch, Json({{"calls", script_.calls}}));  // stored with the source's scratch
  }
  host_->save_trigger_position("deploys/wf/n/acct", std::nullopt);
  auto w = watch(Json{{"resource", "s"}});
  script_.answers.push_back(Unsettled{});
  EXPECT_TRUE(check(w).empty());
  EXPECT_FALSE(memory(w).started);  // an unsettled answer is no baseline
  script_.current.revisions = {rev("1", "app:1")};
  EXPECT_TRUE(check(w).empty());
  EXPECT_TRUE(memory(w).started);
  // Another service is another memory: a new baseline.
  script_.current.revisions = {rev("2", "app:2")};
  // The node key and account are the same, so it reads the position stored for "ecs|s". The watch
  // text doesn't match, and the old one is dropped instead of reporting 2 as a deployment.
  auto other = watch(Json{{"resource", "t"}});
  EXPECT_TRUE(check(other).empty());
  EXPECT_EQ(memory(other).watch, "ecs|t");
  // Only status 429 starts a hold. This error goes out with its own message, and retry_at stays
  // empty.
  script_.answers.push_back(engine::ApiError::plain("AccessDeniedException: no", 400));
  auto failed = other.poll(kNow);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "AccessDeniedException: no");
  EXPECT_EQ(other.retry_at(), std::nullopt);
}

TEST_F(DeployWatchTest, TwelveEventsGiveTheLastTenAndTheFilterDropsItems) {
  // The tag filter has to pass as well as the switch; revision 1 serves throughout, so only
  // failures give events.
  auto w = watch(Json{{"resource", "s"}, {"failures", true}, {"tags", "release-*"}});
  script_.current.revisions = {rev("1", "app:release-1", 100)};
  ASSERT_TRUE(check(w).empty());
  for (int i = 0; i < 12; ++i) {
    script_.current.failures.push_back(
        {"f" + std::to_string(i), "", rev("x" + std::to_string(i), "app:release-" + std::to_string(i)), DeployOutcome::Failed});
  }
  // Has no tag, so the tag filter refuses it. It is the last of 13 events, which makes the order
  // of filter and cap visible.
  script_.current.failures.push_back({"digest-only", "", rev("d", "app@sha256:abc"), DeployOutcome::Failed});
  auto items = check(w);
  // Filtering first leaves 12 items, of which the last 10 run from x2 to x11. Capping first would
  // keep x3 to x11 and then lose the digest-only one, giving 9.
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items.front()["revision"], "rev-x2");
  EXPECT_EQ(items.back()["revision"], "rev-x11");
  // No containers: no item in a check.
  Rev empty;
  empty.id = "e";
  empty.name = "bare";
  empty.traffic = 100;
  // A new id that takes all the traffic does raise an event, but without containers none can pass
  // the filter. The failures still listed are remembered by now.
  script_.current.revisions = {empty};
  EXPECT_TRUE(check(w).empty());
}

TEST(DeployParts, ServingRevisionImagesLabelsAndFilter) {
  // In order: the later start wins at equal shares, a start beats none, and without starts the
  // later entry wins. A missing share counts as 100 and beats 90, while shares of 0 or an empty
  // list give no serving revision.
  struct Pick {
    std::vector<Rev> revisions;
    std::optional<std::string> serving;
  } picks[] = {
      {{rev("a", "x", 50, "2026-01-01"), rev("b", "x", 50, "2026-02-01")}, "b"},
      {{rev("a", "x", 50, "2026-02-01"), rev("b", "x", 50)}, "a"},
      {{rev("a", "x", 50), rev("b", "x", 50)}, "b"},
      {{rev("a", "x"), rev("b", "x", 90)}, "a"},
      {{rev("a", "x", 0), rev("b", "x", 0)}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& p : picks) {
    const Rev* serving = pick_serving_revision(p.revisions);
    EXPECT_EQ(serving ? std::optional<std::string>(serving->id) : std::nullopt, p.serving);
  }

  // The port cases show that a colon before the last slash is no tag. The last two show that a
  // bare "@" or ":" gives an empty value, not an absent one.
  struct Split {
    const char* text;
    ImageRef ref;
  } splits[] = {
      {"nginx", {"nginx", std::nullopt, std::nullopt}},
      {" nginx:1.27 ", {"nginx", "1.27", std::nullopt}},
      {"host:5000/team/app", {"host:5000/team/app", std::nullopt, std::nullopt}},
      {"host:5000/team/app:v1@sha256:ab", {"host:5000/team/app", "v1", "sha256:ab"}},
      {"app@", {"app", std::nullopt, ""}},
      {"app:", {"app", "", std::nullopt}},
  };
  for (const auto& s : splits) EXPECT_EQ(split_image_ref(s.text), s.ref) << s.text;

  EXPECT_EQ(container_label({"c", "reg.io/team/app:1.4", "sha256:0123456789abcdef"}), "app:1.4 (0123456789ab)");
  EXPECT_EQ(container_label({"c", "reg.io/team/app:1.4", std::nullopt}), "app:1.4");
  // A reported digest shows up after "@" when there is no tag. In the next line the same digest
  // stands only in the image text, and the label leaves it out.
  EXPECT_EQ(container_label({"c", "app@sha256:ff", "sha256:ff"}), "app@ff");
  EXPECT_EQ(container_label({"c", "app@sha256:ff", std::nullopt}), "app");

  // The nginx cases cover the forms tried: as written, without "library/", and without host and
  // "library/". "team" is no host, so "team/nginx" fails. A blank tag filter and settings that are
  // no object let everything pass.
  struct Filter {
    Json settings;
    const char* image;
    bool passes;
  } filters[] = {
      {{{"repository", "nginx"}}, "nginx:1.27", true},
      {{{"repository", "nginx"}}, "library/nginx:1.27", true},
      {{{"repository", "nginx"}}, "docker.io/library/nginx:1.27", true},
      {{{"repository", "nginx"}}, "team/nginx:1.27", false},
      {{{"repository", "Team/*"}}, "localhost/team/api:1", true},
      {{{"tags", "release-*"}}, "app:release-7", true},
      {{{"tags", "release-*"}}, "app@sha256:ab", false},
      {{{"tags", " "}}, "app@sha256:ab", true},
      {Json::array(), "anything", true},
  };
  for (const auto& f : filters) EXPECT_EQ(deploy_image_matches(f.settings, f.image), f.passes) << f.settings << " " << f.image;

  std::vector<std::string> ids;
  // The 201st id pushes out "0", so the list starts with "1" and stays at 200.
  for (int i = 0; i < 201; ++i) remember_id(ids, std::to_string(i));
  ASSERT_EQ(ids.size(), kMostRememberedIds);
  EXPECT_EQ(ids.front(), "1");
  // An id already in the list moves to the end instead of being added twice, so the size doesn't
  // change.
  remember_id(ids, "5");
  EXPECT_EQ(ids.back(), "5");
  EXPECT_EQ(ids.size(), kMostRememberedIds);
}

TEST(DeployParts, MemoryAndRevisionsReadAndWrite) {
  DeployPos pos;
  pos.watch = "ecs|s";
  pos.started = true;
  pos.current = rev("1", "app:1", 100, "2026-01-01T00:00:00Z", "sha256:a");
  pos.past = {"0"};
  pos.scratch = Json{{"k", 1}};
  const std::string text = deploy_pos_text(pos);
  // Pins the exact text, including the order of members, which is what the ordered JSON type is
  // there for.
  EXPECT_EQ(text,
            R"({"watch":"ecs|s","started":true,"current":{"id":"1","name":"rev-1","containers":[{"name":"app",)"
            R"("image":"app:1","digest":"sha256:a"}],"startedAt":"2026-01-01T00:00:00Z","link":"","traffic":100},)"
            R"("past":["0"],"shared":[],"failed":[],"scratch":{"k":1}})");
  EXPECT_EQ(read_deploy_pos(text), pos);
  // In order: a member given twice, a number for a boolean, a number in an id list, a negative
  // share, a share one above the 32-bit limit, and text after the object. Each voids the whole
  // position.
  for (const char* bad : {R"({"watch":"a","watch":"b"})", R"({"started":1})", R"({"past":[1]})",
                          R"({"current":{"traffic":-1}})", R"({"current":{"traffic":4294967296}})", "{} x"}) {
    EXPECT_FALSE(read_deploy_pos(bad)) << bad;
  }
  // An unknown member is ignored, a null start reads as absent, and the members left out keep
  // their defaults.
  auto sparse = rev_from_json(Json{{"id", "r"}, {"other", 1}, {"startedAt", nullptr}});
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->id, "r");
  EXPECT_FALSE(sparse->started_at);
  EXPECT_FALSE(rev_from_json(Json{{"containers", {{{"name", 5}}}}}));
  // Writing and reading give an equal revision, with the traffic figure and the digest intact.
  EXPECT_EQ(rev_from_json(rev_to_json(*pos.current)).value(), *pos.current);
}

TEST(DeployCheckNow, PassesInputOnElseWhatServes) {
  Script script;
  DeploySource source = scripted(script);
  engine::TestHost host;
  std::vector<std::string> hidden;
  registry::RunInfo run;
  // Both contexts share the host and differ only in the account, so the failure of the second can
  // only come from that.
  registry::StepContext with{std::string("acct"), host, "n", 0, run, hidden};
  registry::StepContext without{std::nullopt, host, "n", 0, run, hidden};
  EXPECT_EQ(std::get<registry::StepOutput>(deploy_check_now(with, Json::object(), Json{{"x", 1}}, source)).value,
            Json({{"x", 1}}));
  // A null input is what makes the check ask for an account at all.
  EXPECT_EQ(std::get<registry::StepFailed>(deploy_check_now(without, Json::object(), Json(), source)).error.message,
            "Connect this trigger to an account for Amazon ECS.");
  script.answers.push_back(Unsettled{});
  EXPECT_EQ(std::get<registry::StepFailed>(deploy_check_now(with, Json::object(), Json(), source)).error.message,
            "Amazon ECS is in the middle of a change. Try again in a minute.");
  // The queue is empty again, so the fetch gives script.current, which lists no revisions yet.
  EXPECT_EQ(std::get<registry::StepFailed>(deploy_check_now(with, Json::object(), Json(), source)).error.message,
            "Nothing is getting traffic here yet.");
  // Whether a step may be retried follows the API status: 429, 0 and 503 may, 403 may not. An
  // unsettled service, by contrast, is reported as not retryable by deploy_check_now itself.
  for (auto [status, retryable] : {std::pair{429, true}, {0, true}, {503, true}, {403, false}}) {
    script.answers.push_back(engine::ApiError::plain("no", static_cast<std::uint16_t>(status)));
    EXPECT_EQ(std::get<registry::StepFailed>(deploy_check_now(with, Json::object(), Json(), source)).error.retryable,
              retryable);
  }
  // No traffic figure, so it counts as serving, and no containers, so the text falls back to its
  // name and the image is null. poll would drop this event; the manual check still gives an item.
  Rev bare;
  bare.id = "b";
  bare.name = "bare-rev";
  script.current.revisions = {bare};
  const Json item = std::get<registry::StepOutput>(deploy_check_now(with, Json{{"resource", "s"}}, Json(), source)).value;
  EXPECT_TRUE(item["image"].is_null());
  EXPECT_EQ(item["repository"], "");
  EXPECT_EQ(item["text"], "s on Amazon ECS: now bare-rev");
}

}  // namespace
}  // namespace talvick::pipelines::deploys
