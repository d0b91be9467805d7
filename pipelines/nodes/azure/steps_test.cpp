/*
 * Exercises the Azure access layer, the log, health and alert triggers, the settings form's option
 * lists and the Container Apps reader against a scripted peer and a clock moved by hand. A test
 * sets the peer's state under its mutex or queues one-off replies for a path, calls the code
 * through the fixture's host, then checks the result together with the requests the peer recorded.
 * Trigger tests poll once to lay down the memory, advance the clock, change the peer and poll
 * again, since a first check just notes what is there. What carries over between polls sits in the
 * host's cursors under the watch's memory key; the Container Apps tests hand a scratch object from
 * call to call instead.
 */
#include <gtest/gtest.h>

#include "core/unicode.h"
#include "pipelines/nodes/azure/azure_fixture.h"
#include "pipelines/nodes/azure/aca.h"
#include "pipelines/nodes/azure/options.h"
#include "pipelines/nodes/azure/steps.h"

namespace talvick::pipelines::nodes::azure {
namespace {

using core::Json;
using testing::AzureFixture;
using testing::kApp;
using testing::kDir;
using testing::kSub;
using testing::kVm;
using testing::kWorkspace;
using test::AzurePeer;
using test::HttpReply;

// The two hosts by which recorded requests are told apart: peer.to(host, part) narrows the record
// to one host and, if given, to a part of the address, so a test can count how often Azure was
// asked.
const std::string kArmHost = AzurePeer::kArm;
const std::string kLogHost = AzurePeer::kLogs;

// A failed step adds its message to the test's failures and the caller gets a null Json. The test
// goes on, so the comparisons that follow fail as well, but the step's own message is already in
// the log.
Json output_of(const registry::StepOutcome& outcome) {
  if (const auto* out = std::get_if<registry::StepOutput>(&outcome)) return out->value;
  if (const auto* f = std::get_if<registry::StepFailed>(&outcome)) ADD_FAILURE() << f->error.message;
  return Json();
}
// The mirror of output_of: an outcome other than a failure is itself recorded as a test failure,
// and the empty error returned then keeps the caller's comparisons from passing by accident.
registry::StepError error_of(const registry::StepOutcome& outcome) {
  if (const auto* f = std::get_if<registry::StepFailed>(&outcome)) return f->error;
  ADD_FAILURE() << "the step succeeded";
  return {};
}

using AzureAccessTest = AzureFixture;

// Advice replaces Azure's own message when three things agree: the status is 403, the code is
// spelled exactly as expected, and the address family decides which of the two texts is used. The
// lower-case code and the 401 show that missing one of these leaves Azure's message as it came.
TEST_F(AzureAccessTest, RefusalsForRightsBecomeAdviceOfTheirAddressFamily) {
  struct Case {
    unsigned status;
    std::string code;
    bool log_analytics;
    std::string want;
  };
  const std::string reader =
      "Your account can't read this in Azure. Give it the Reader role on the subscription or resource group (Access "
      "control (IAM) in the Azure portal).";
  const std::string log_reader =
      "Your account can't read this workspace's logs. In Azure, give it the Log Analytics Reader role on the "
      "workspace (or Reader on its resource group).";
  const std::vector<Case> cases = {
      {403, "AuthorizationFailed", false, reader},
      {403, "AuthorizationFailed", true, log_reader},
      {403, "InsufficientAccessError", true, log_reader},
      {403, "authorizationfailed", false, "The client does not have authorization."},
      {401, "AuthorizationFailed", false, "The client does not have authorization."},
  };
  for (const auto& c : cases) {
    // The peer's queue is keyed by the path alone, so the same string serves for the queued reply
    // and, behind the endpoint's base address, for the request.
    const std::string path = c.log_analytics ? "/v1/workspaces/cid-0001/query" : "/subscriptions/" + std::string(kSub) + "/resourcegroups";
    // A 401 is asked again once with a fresh token.
    for (unsigned i = 0; i < (c.status == 401 ? 2u : 1u); ++i)
      peer.queue(path, HttpReply{c.status, Json{{"error", {{"code", c.code}, {"message", "The client does not have authorization."}}}}.dump()});
    // The request is built by hand because azure_call is tested directly here, without one of the
    // listing functions in between. Log Analytics is asked by POST with a query body, Resource
    // Manager by GET.
    engine::ApiRequest r;
    r.path = (c.log_analytics ? core::endpoints()->azure_log_analytics : core::endpoints()->azure_management) + path;
    r.method = c.log_analytics ? "POST" : "GET";
    if (c.log_analytics) r.body = engine::JsonBody{Json{{"query", "x"}}};
    with_directory(r, kDir);
    auto got = azure_call(*host, "m1", std::move(r));
    // Reading got->dump() in the message is sound because the message is evaluated when the
    // assertion fails, which is exactly when got holds a value.
    ASSERT_FALSE(got) << c.code << c.status << got->dump();
    EXPECT_EQ(got.error().message, c.want) << c.code << " " << c.status;
    EXPECT_EQ(got.error().status, c.status);
  }
  // A 403 without a body keeps what the accounts layer said.
  for (int i = 0; i < 2; ++i) peer.queue("/subscriptions/" + std::string(kSub) + "/resourcegroups", HttpReply{403, ""});
  // The cases above already sent requests to this address, so the count is taken first and the
  // difference is compared. Two replies are queued but one request is expected: a 403 isn't asked
  // again, unlike the 401 above.
  const auto before_bare = peer.to(kArmHost, "/resourcegroups").size();
  auto bare = list_azure_resource_groups(*host, "m1", kDir, kSub);
  EXPECT_EQ(peer.to(kArmHost, "/resourcegroups").size() - before_bare, 1u);
  ASSERT_FALSE(bare);
  EXPECT_NE(bare.error().message, reader);
}

// Paging is driven by the peer's page size. With ten groups and one group to a page, a limit of 5
// ends the listing after five requests with groups left over, which is what sets cut.
TEST_F(AzureAccessTest, ListsFollowPagesUnderResourceManagerOnly) {
  {
    std::lock_guard g(peer.mutex);
    for (int i = 0; i < 10; ++i) peer.groups[kSub].push_back({{"name", "g" + std::to_string(i)}});
    peer.page_size = 1;
  }
  ApiRequest r;
  r.path = arm_url(std::string("subscriptions/") + kSub + "/resourcegroups");
  r.query = {{"api-version", "2021-04-01"}};
  // One flag is shared by the first two listings on purpose: it is true after the first, so
  // finding it false after the second shows that arm_list_all also clears it and doesn't merely
  // set it.
  bool cut = false;
  auto five = arm_list_all(*host, "m1", kDir, r, 5, &cut);
  ASSERT_TRUE(five) << five.error().message;
  EXPECT_EQ(five->size(), 5u);
  EXPECT_TRUE(cut);
  EXPECT_EQ(peer.to(kArmHost, "/resourcegroups").size(), 5u);
  {
    std::lock_guard g(peer.mutex);
    peer.groups[kSub].resize(2);
    // Makes the peer hand out a next link that leads away from Resource Manager. Two groups at one
    // to a page cost two requests, so the count goes from 5 to 7, and the listing ends as complete
    // without going after that link.
    peer.foreign_next_link = true;
  }
  auto two = arm_list_all(*host, "m1", kDir, r, 5, &cut);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  EXPECT_FALSE(cut);
  EXPECT_EQ(peer.to(kArmHost, "/resourcegroups").size(), 7u);
  // A plain subscription id asks for the "organizations" token: the peer refuses it for this
  // subscription's directory.
  auto plain = arm_list_all(*host, "m1", "", r, 5);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(peer.take_problems().empty());
}

using AzureLogsTest = AzureFixture;

// A lookup costs one request for the workspace and one for each table of the service. The answers
// are kept for different times, so the test counts requests to Resource Manager while it moves the
// clock.
TEST_F(AzureLogsTest, WorkspaceLookupsAreRememberedAndTablesOnOtherPlansLeftOut) {
  {
    std::lock_guard g(peer.mutex);
    // Of the service's four tables one is on a plan that is left out, one is usable and two are
    // absent. The three outcomes differ in the result and in how long they are remembered.
    peer.workspaces[0].tables = {{"AppTraces", "Basic"}, {"AppExceptions", "Analytics"}};
  }
  auto ws = resolve_log_workspace(access(), log_settings(), now());
  ASSERT_TRUE(ws) << ws.error().message;
  EXPECT_EQ(ws->customer_id, "cid-0001");
  EXPECT_EQ(ws->tables, std::vector<std::string>{"AppExceptions"});
  EXPECT_EQ(ws->left_out, std::vector<std::string>{"AppTraces"});
  const auto asked = peer.to(kArmHost).size();
  EXPECT_EQ(asked, 5u);  // the workspace and the service's four tables
  // Mixed case shares the cache; within 6 hours nothing is asked again.
  Json upper = log_settings();
  std::string shouted = kWorkspace;
  // Replacing the first 15 characters cuts off "/subscriptions/", and replace returns the string
  // itself, so the loop upper-cases the remaining id in place. The prefix is put back in its usual
  // spelling on the next line.
  for (auto& c : shouted.replace(0, 15, "")) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["workspace"] = "/subscriptions/" + shouted;
  advance(600'000);
  ASSERT_TRUE(resolve_log_workspace(access(), upper, now()));
  EXPECT_EQ(peer.to(kArmHost).size(), asked);
  // The absent tables are asked again after a quarter hour, the others after 6 hours.
  advance(900'000);
  ASSERT_TRUE(resolve_log_workspace(access(), log_settings(), now()));
  EXPECT_EQ(peer.to(kArmHost).size(), asked + 2);
  advance(21'600'000);
  ASSERT_TRUE(resolve_log_workspace(access(), log_settings(), now()));
  // Now 6 hours 25 minutes after the first lookup, and 6 hours after the absent tables were last
  // asked for. The total rises from asked + 2 to asked + 6, so this round costs four requests
  // where the first cost five: not everything the first lookup learned is asked for again.
  EXPECT_EQ(peer.to(kArmHost).size(), asked + 6);

  struct Case {
    std::map<std::string, std::string> tables;
    std::string service;
    std::string want;
  };
  // The three ways a lookup ends without a table to read: none of them exists, the one that exists
  // is on a billed plan, and the service has no tables at all. The plan name is compared with its
  // case, since "Analytics" was accepted above and "analytics" is left out here.
  const std::vector<Case> cases = {
      {{}, "web", "The workspace prod-logs has none of the tables Talvick reads for this (AppServiceConsoleLogs, "
                  "FunctionAppLogs, AppExceptions, AppTraces). Is the app sending its logs there?"},
      {{{"Syslog", "analytics"}}, "vm", "The workspace prod-logs has none of the tables Talvick reads for this (Syslog, "
                                        "Event). Syslog are on a plan Azure bills per GB searched, so Talvick leaves "
                                        "them out."},
      {{}, "sql", "Talvick doesn't read logs for this service yet. Choose Everything."},
  };
  for (const auto& c : cases) {
    // All cases use the same workspace, so without this the tables remembered from the previous
    // case would answer and the new table list would not be looked at.
    forget_workspace_caches();
    {
      std::lock_guard g(peer.mutex);
      peer.workspaces[0].tables = c.tables;
    }
    Json settings = log_settings();
    settings["service"] = c.service;
    auto failed = resolve_log_workspace(access(), settings, now());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.want);
  }
}

TEST_F(AzureLogsTest, ReadRecentLogsKeepsTheNewestOldestFirst) {
  for (int i = 0; i < 60; ++i) add_row("id" + std::to_string(100 + i), "line " + std::to_string(i), "INFO", "AppTraces", (60 - i) * 1000);
  add_row("old", "too old", "INFO", "AppTraces", 7'200'000);
  add_row("vm", "other resource", "INFO", "Syslog", 1000, 0, kVm);
  struct Case {
    Json max;
    std::size_t count;
    bool truncated;
  };
  // A limit of 0 is raised to 1, while a fraction, a negative number and a missing value fall back
  // to 50. With 500 all 60 matching lines fit, so truncated is false; the two-hour-old line and
  // the VM's line are not among them.
  const std::vector<Case> cases = {{Json(50), 50, true}, {Json(0), 1, true}, {Json(500), 60, false},
                                   {Json(20.5), 50, true}, {Json(-3), 50, true}, {Json(), 50, true}};
  for (const auto& c : cases) {
    Json settings = log_settings();
    settings["severity"] = "DEBUG";
    settings["minutes"] = "60";
    if (!c.max.is_null()) settings["max"] = c.max;
    Json out = output_of(azure_read_logs_run(step()->context, settings, Json()));
    EXPECT_EQ(out["count"], c.count) << c.max.dump();
    EXPECT_EQ(out["truncated"], c.truncated) << c.max.dump();
    ASSERT_FALSE(out["entries"].empty());
    EXPECT_EQ(out["entries"].back()["text"], "line 59");
    EXPECT_EQ(out["resource"], "all apps");
    EXPECT_EQ(out["link"], core::endpoints()->azure_portal + "/#@" + kDir + "/resource" + kWorkspace + "/logs");
  }
  // "minutes" that isn't a whole number reads the last hour: the line logged 2 h ago stays out.
  for (const Json& minutes : {Json("1440"), Json("+-5"), Json(" 60"), Json("ten"), Json(""), Json(1440)}) {
    // The limit of 200 lies above the 61 lines that could match, so the count depends on the
    // minutes alone. Just the text "1440" widens the window to a day and takes in the two-hour-old
    // line; the number 1440 isn't text and falls back to an hour like the malformed ones.
    Json s = log_settings();
    s["severity"] = "DEBUG";
    s["max"] = 200;
    s["minutes"] = minutes;
    Json got = output_of(azure_read_logs_run(step()->context, s, Json()));
    EXPECT_EQ(got["count"], minutes == Json("1440") ? 61 : 60) << minutes.dump();
  }
  Json settings = log_settings();
  settings["severity"] = "warning";  // not a level name: every line
  settings["max"] = 1;
  Json out = output_of(azure_read_logs_run(step()->context, settings, Json()));
  // With a single entry the text is one line made of the time, the level, the resource's name and
  // the logged text, which pins down the format.
  EXPECT_EQ(out["text"], out["entries"][0]["time"].get<std::string>() + " INFO orders-api: line 59");
  EXPECT_EQ(out["entries"][0]["link"], core::endpoints()->azure_portal + "/#@" + kDir + "/resource" + kApp);
  // The query in the step's output has to be the one really sent, so that a user can run the same
  // query in the portal.
  EXPECT_EQ(peer.queries().back(), out["query"]);
  EXPECT_EQ(error_of(azure_read_logs_run(step(std::nullopt)->context, settings, Json())).message,
            "Connect this step to a Microsoft account's Azure node.");
  // The id is well formed but names a web app, not a workspace. That is a mistake in the settings,
  // so asking again can't help and the error must not be marked for a retry.
  Json broken = log_settings();
  broken["workspace"] = "/subscriptions/x/providers/Microsoft.Web/sites/a";
  auto e = error_of(azure_read_logs_run(step()->context, broken, Json()));
  EXPECT_EQ(e.message, "Choose a Log Analytics workspace in this step's settings.");
  EXPECT_FALSE(e.retryable);
}

// The trigger's first check sets its mark and reports nothing, so a line logged before the
// pipeline was switched on starts no run. Later checks fold new lines into one item for each kind.
TEST_F(AzureLogsTest, LogTriggerNotesFirstThenGroupsNewLinesByKind) {
  add_row("before", "TypeError: x is undefined", "ERROR", "AppTraces", 60'000, 60'000);
  AzureLogWatch watch(LogMode::Lines, log_settings(), "p1/n1", "m1", host);
  EXPECT_EQ(watch.memory_key(), "azure-logs/p1/n1/m1");
  auto first = watch.poll(at());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->empty());

  advance(60'000);
  // The three texts differ in their digits alone and become one kind with a count of 3. The eleven
  // that follow differ by a letter, a to k, because digits would have folded them together too.
  for (int i = 0; i < 3; ++i) add_row("a" + std::to_string(i), "Timeout after " + std::to_string(100 + i) + " ms");
  for (int k = 0; k < 11; ++k) add_row("k" + std::to_string(k), "Failure kind " + std::string(1, static_cast<char>('a' + k)));
  add_row("info", "all good", "INFO");
  auto second = watch.poll(at());
  ASSERT_TRUE(second) << second.error().message;
  ASSERT_EQ(second->size(), 10u);
  EXPECT_EQ((*second)[0]["count"], 3);
  EXPECT_EQ((*second)[0]["cloud"], "azure");
  // Twelve kinds arrived, one of timeouts and eleven of failures, and ten items is the cap. The
  // last item carries the number left out, 12 - 10 = 2. The INFO line is below the trigger's level
  // and doesn't count as a kind.
  EXPECT_EQ((*second)[9]["moreKinds"], 2);
  for (const auto& item : *second) EXPECT_NE(item["text"], "TypeError: x is undefined");

  advance(60'000);
  auto third = watch.poll(at());
  ASSERT_TRUE(third);
  // Nothing new has arrived, so lines that lie in a stretch read twice must be recognised as seen
  // and not reported again.
  EXPECT_TRUE(third->empty());

  // Another workspace starts over: its first check reports nothing.
  Json other = log_settings();
  // The pipeline, node and account are the same, so this watch finds the memory of the first one
  // under the same key. The changed resource group is what makes that memory count as another
  // watch's: it is replaced, and the line added below falls under a first check.
  other["resourceGroup"] = "prod-rg";
  AzureLogWatch edited(LogMode::Lines, other, "p1/n1", "m1", host);
  add_row("late", "Timeout after 5 ms");
  auto after_edit = edited.poll(at());
  ASSERT_TRUE(after_edit);
  EXPECT_TRUE(after_edit->empty());
}

// In this mode a line counts when its kind hasn't been seen for 30 days. Kinds are remembered with
// the time they were last seen, so the test ages two of them by writing the memory itself.
TEST_F(AzureLogsTest, NewKindsCountOnlyAfterThirtyDays) {
  const std::int64_t day = 86'400'000;
  AzureLogWatch watch(LogMode::Kinds, log_settings(), "p1/n2", "m1", host);
  add_row("recent", "Known problem 1", "ERROR", "AppTraces", 3'600'000, 3'600'000);
  // A first check reports nothing but does learn: the line from an hour ago leaves one kind in the
  // memory, which is what keeps "Known problem 2" quiet further down.
  ASSERT_TRUE(watch.poll(at()));
  // Kinds remembered 29 and 31 days back.
  auto memory = cloud_logs::read_log_pos(host->cursors().at(watch.memory_key()));
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->kinds.size(), 1u);
  add_row("k1", "Old problem alpha", "ERROR", "AppTraces", 0, 0);
  add_row("k2", "Old problem beta", "ERROR", "AppTraces", 0, 0);
  // The rows carry just the two columns that log_kind_key needs here, so the keys written into the
  // memory are made the same way as those the watch makes for the lines k1 and k2.
  Json r29{{"TkTable", "AppTraces"}, {"TkText", "Old problem alpha"}};
  Json r31{{"TkTable", "AppTraces"}, {"TkText", "Old problem beta"}};
  memory->kinds[log_kind_key(r29)] = now() - 29 * day;
  memory->kinds[log_kind_key(r31)] = now() - 31 * day;
  // The watch reads its memory from the host at each check, so a position saved behind its back
  // takes effect at the next poll.
  host->save_trigger_position(watch.memory_key(), cloud_logs::write_log_pos(*memory));
  advance(1000);
  add_row("k3", "Brand new 7", "ERROR");
  add_row("k4", "Brand new 8", "ERROR");
  add_row("k5", "Known problem 2", "ERROR");
  add_row("k6", "whatever text", "ERROR", "AppExceptions", 0, 0, kApp, "problem-42");
  auto items = watch.poll(at());
  ASSERT_TRUE(items) << items.error().message;
  std::vector<std::string> texts;
  for (const auto& i : *items) texts.push_back(i["text"]);
  // Alpha was seen 29 days ago and stays quiet, beta 31 days ago and is new again. "Brand new 7"
  // and "Brand new 8" share a kind, shown with the first one's text and a count of 2. "Known
  // problem 2" has the kind learned at the first check.
  EXPECT_EQ(texts, (std::vector<std::string>{"Old problem beta", "Brand new 7", "whatever text"}));
  EXPECT_EQ((*items)[1]["count"], 2);
  // A row that brings its own problem id is keyed by that id behind "p:", so its text plays no
  // part in telling kinds apart.
  EXPECT_EQ((*items)[2]["kind"], "p:problem-42");
}

// Covers two ways a check can get stuck: more lines of one arrival time than a page holds, and a
// service that asks for a pause.
TEST_F(AzureLogsTest, FullPagesOfOneArrivalMoveTheMarkAndSlowDownsHoldChecks) {
  AzureLogWatch watch(LogMode::Lines, log_settings(), "p1/n3", "m1", host);
  ASSERT_TRUE(watch.poll(at()));
  advance(1000);
  // A thousand lines with the same arrival time fill a whole page, so the watch can't know whether
  // more follow. It marks the memory as partial and leaves the mark where the next read meets the
  // same page again.
  for (int i = 0; i < 1000; ++i) add_row("same" + std::to_string(1000 + i), "Same arrival", "ERROR");
  auto seen = watch.poll(at());
  ASSERT_TRUE(seen);
  auto memory = cloud_logs::read_log_pos(host->cursors().at(watch.memory_key()));
  ASSERT_TRUE(memory);
  EXPECT_TRUE(memory->partial);
  const std::int64_t mark = memory->hw;
  ASSERT_TRUE(watch.poll(at()));  // all seen: the mark moves on by one
  // The second read brings back a full page of lines already seen. If the mark stayed, the same
  // page would come back at each check and nothing later would be reached, so it is pushed past
  // that moment by one.
  EXPECT_EQ(cloud_logs::read_log_pos(host->cursors().at(watch.memory_key()))->hw, mark + 1);

  peer.queue("/v1/workspaces/cid-0001/query",
             HttpReply{429, R"({"error":{"code":"ThrottledError","message":"Too many requests"}})"});
  auto held = watch.poll(at());
  ASSERT_FALSE(held);
  const std::string message = held.error().message;
  EXPECT_TRUE(message.starts_with("Azure Log Analytics asked Talvick to slow down: ")) << message;
  // The number of requests at the moment of the refusal. While the hold lasts a poll must repeat
  // the same message without asking Azure, so this number may not grow.
  const auto asked = peer.to(kLogHost).size();
  advance(30'000);
  auto still = watch.poll(at());
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().message, message);
  EXPECT_EQ(peer.to(kLogHost).size(), asked);
  // 30 s plus 31 s make 61 s since the refusal. The check at 30 s was still held and this one goes
  // through, so the hold ends in between, without the watch being made anew.
  advance(31'000);
  EXPECT_TRUE(watch.poll(at()));
}

// A manual run has no memory to compare with, so it takes the newest matching line of the last 24
// hours as a sample. When the run already carries an input, that input is passed on unchanged and
// stands for what the trigger found.
TEST_F(AzureLogsTest, LogTriggerTestReadsTheNewestLine) {
  add_row("x1", "older", "ERROR", "AppTraces", 5000);
  add_row("x2", "newer", "ERROR", "AppTraces", 1000);
  Json out = output_of(azure_log_trigger_run(step()->context, log_settings(), Json()));
  EXPECT_EQ(out["text"], "newer");
  EXPECT_EQ(out["count"], 1);
  Json input{{"already", true}};
  EXPECT_EQ(output_of(azure_log_trigger_run(step()->context, log_settings(), input)), input);
  Json none = log_settings();
  none["contains"] = "nothing like this";
  EXPECT_EQ(error_of(azure_log_trigger_run(step()->context, none, Json())).message,
            "No log line in the last 24 hours matches these settings.");
}

using AzureHealthTest = AzureFixture;

// Watches the whole subscription: "*" stands for any group and any resource. The subscription is
// written as directory/subscription, the form the option list produces, and the three switches
// turn on failed operations, skipping of the account's own stops, and recoveries.
Json health_settings() {
  return Json{{"subscription", std::string(kDir) + "/" + kSub}, {"resourceGroup", "*"}, {"service", "everything"},
              {"resource", "*"}, {"operations", true}, {"skipOwn", true}, {"recovered", true}, {"every", "2"}};
}

// Goes through four checks of one watch: a quiet first one, one with two state changes and two
// kinds of failed operation, one without news, and one in which the activity log can't be read.
TEST_F(AzureHealthTest, StateChangesAndFailedOperations) {
  // States are stored under the lower-case id. The resource itself is added to the peer's listing
  // the first time an id is used, so calling this again changes the state without listing the
  // resource twice.
  const auto set_health = [&](const std::string& id, const std::string& state, const std::string& reason = "") {
    std::lock_guard g(peer.mutex);
    peer.health[ascii_lower(id)] = {{"availabilityState", state}, {"reasonType", reason}, {"summary", "It stopped."}};
    if (std::none_of(peer.resources.begin(), peer.resources.end(), [&](const Json& r) { return r["id"] == id; }))
      peer.resources.push_back({{"id", id}, {"name", last_path_segment(id)}, {"type", "x"}});
  };
  set_health(kApp, "Unavailable");
  // A stop the customer asked for is passed over because skipOwn is on, so the VM doesn't count as
  // unhealthy yet. Without that it would be unhealthy in both checks, and the platform's stop
  // below would be no change to report.
  set_health(kVm, "Unavailable", "Customer Initiated");
  AzureHealthWatch watch(health_settings(), "p1/h", "m1", host);
  EXPECT_EQ(watch.memory_key(), "azure-health/p1/h/m1");
  auto first = watch.poll(at());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->empty());

  advance(120'000);
  set_health(kApp, "Available");
  set_health(kVm, "Unavailable", "PlatformInitiated");
  {
    std::lock_guard g(peer.mutex);
    // Twelve distinct events with two operation names, eight restarts and four writes, which
    // should fold into two items.
    for (int i = 0; i < 12; ++i)
      peer.activity.push_back({{"eventTimestamp", core::format_utc_ms(now() - 1000)},
                               {"eventDataId", "ev" + std::to_string(i)},
                               {"status", {{"value", "Failed"}}},
                               {"level", "Error"},
                               {"resourceId", kApp},
                               {"resourceGroupName", "prod-rg"},
                               {"operationName", {{"value", i < 8 ? "Microsoft.Web/sites/restart/action" : "Microsoft.Web/sites/write"}}},
                               {"properties", {{"statusMessage", R"({"error":{"message":"Quota exceeded"}})"}}}});
    // Failed like the others but at level Warning, which isn't reported. If it were, the items
    // would be more than four or the counts would add up to more than 12.
    peer.activity.push_back({{"eventTimestamp", core::format_utc_ms(now() - 1000)}, {"eventDataId", "warn"},
                             {"status", {{"value", "Failed"}}}, {"level", "Warning"}, {"resourceId", kApp}});
  }
  auto second = watch.poll(at());
  ASSERT_TRUE(second) << second.error().message;
  ASSERT_EQ(second->size(), 4u);  // in the listing's order, then the operations
  EXPECT_EQ((*second)[0]["state"], "firing");
  EXPECT_EQ((*second)[0]["summary"], "VM build-1 is unavailable: It stopped.");
  EXPECT_EQ((*second)[1]["state"], "resolved");
  EXPECT_EQ((*second)[1]["summary"], "app orders-api is available again");
  EXPECT_EQ((*second)[2]["kind"], "operation");
  // The two counts are added so that the test doesn't depend on which operation comes first; 8 + 4
  // makes 12.
  EXPECT_EQ((*second)[2]["count"].get<int>() + (*second)[3]["count"].get<int>(), 12);
  // Azure sends statusMessage as JSON inside a string, so the text has to be parsed once more to
  // get the message out.
  EXPECT_EQ((*second)[2]["summary"], "Quota exceeded");
  EXPECT_EQ((*second)[0]["link"], core::endpoints()->azure_portal + "/#@" + kDir + "/resource" + kVm);

  // The same events in the next read's overlap are not reported again; a failed activity-log
  // read still reports the state change and keeps the activity position.
  advance(120'000);
  auto third = watch.poll(at());
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->empty());
  advance(120'000);
  set_health(kApp, "Degraded");
  // Queued for the activity log alone, so the health listing in the same check still succeeds. One
  // half failing must not lose the other half's news, hence a single item for the app.
  peer.queue("/subscriptions/" + std::string(kSub) + "/providers/Microsoft.Insights/eventtypes/management/values",
             HttpReply{500, R"({"error":{"code":"InternalServerError","message":"Try again."}})"});
  auto fourth = watch.poll(at());
  ASSERT_TRUE(fourth) << fourth.error().message;
  ASSERT_EQ(fourth->size(), 1u);
  EXPECT_EQ((*fourth)[0]["status"], "degraded");
}

// The filter takes the narrowest choice: a resource id wins over the resource group, a group is
// used when no single resource is chosen, and with "*" for both the time range stands alone.
TEST_F(AzureHealthTest, ActivityFilterAndOneResource) {
  // Both a resource and a group are set, and just the resource shows up in the filter. The quote
  // in the id is doubled, which is how OData writes a quote inside a string; a single one would
  // end the string early.
  const Json both{{"resource", "/subscriptions/s/o'brien"}, {"resourceGroup", "g"}};
  EXPECT_EQ(activity_filter(both, 0, 1000),
            "eventTimestamp ge '1970-01-01T00:00:00.000Z' and eventTimestamp le '1970-01-01T00:00:01.000Z' and "
            "resourceUri eq '/subscriptions/s/o''brien'");
  // "everything" isn't a resource id, so the filter falls back to the resource group.
  EXPECT_TRUE(activity_filter({{"resource", "everything"}, {"resourceGroup", "prod-rg"}}, 0, 0)
                  .ends_with(" and resourceGroupName eq 'prod-rg'"));
  EXPECT_TRUE(activity_filter({{"resource", "*"}, {"resourceGroup", "*"}}, 0, 0).ends_with("00.000Z'"));

  {
    std::lock_guard g(peer.mutex);
    peer.health[ascii_lower(kVm)] = {{"availabilityState", "Unavailable"}};
    peer.health[ascii_lower(kApp)] = {{"availabilityState", "Available"}};
  }
  Json one = health_settings();
  one["resource"] = kVm;
  one["service"] = "web";  // a chosen resource isn't filtered by the service
  Json out = output_of(azure_health_run(step()->context, one, Json()));
  EXPECT_EQ(out["state"], "firing");
  EXPECT_EQ(out["name"], "VM build-1 is unhealthy");
  // The same subscription seen through the "web" service: the VM's bad state is left out and the
  // app, which is available, supplies the sample, hence "resolved".
  Json vms = health_settings();
  vms["service"] = "web";
  out = output_of(azure_health_run(step()->context, vms, Json()));
  EXPECT_EQ(out["state"], "resolved");
  // A value that isn't a resource id is refused as a settings mistake, and since the settings
  // won't change by themselves the error isn't marked for a retry.
  one["resource"] = "not an id";
  auto e = error_of(azure_health_run(step()->context, one, Json()));
  EXPECT_EQ(e.message, "Choose the resource again in this step's settings.");
  EXPECT_FALSE(e.retryable);
}

using AzureAlertTest = AzureFixture;

// Builds an alert in the shape the peer lists. It starts one second before its last change, and
// the resolved time is present just for the "Resolved" condition, as the item's closedAt depends
// on it.
Json alert(const std::string& id, const std::string& condition, std::int64_t changed, std::string severity = "Sev2",
           std::string name = "High error rate") {
  Json essentials{{"severity", severity},
                  {"monitorCondition", condition},
                  {"startDateTime", core::format_utc_ms(changed - 1000)},
                  {"lastModifiedDateTime", core::format_utc_ms(changed)},
                  {"targetResourceName", "checkout"},
                  {"targetResourceGroup", "prod-rg"},
                  {"monitorService", "Platform"}};
  if (condition == "Resolved") essentials["monitorConditionResolvedDateTime"] = core::format_utc_ms(changed);
  return Json{{"id", "/subscriptions/" + std::string(kSub) + "/providers/Microsoft.AlertsManagement/alerts/" + id},
              {"name", name},
              {"properties", {{"essentials", essentials}}}};
}

Json alert_settings(std::string when = "both") {
  return Json{{"subscription", std::string(kDir) + "/" + kSub}, {"resourceGroup", "*"}, {"when", when},
              {"minSeverity", ""}, {"ruleContains", ""}, {"every", "2"}, {"subscriptionName", "acme-prod"}};
}

// An alert can be new, already open, or resolved between two checks, and the setting "when"
// decides which of these start a run. Both settings go through the same events and differ in what
// is reported.
TEST_F(AzureAlertTest, FiringsAndResolutionsEachStartOneRun) {
  for (const std::string when : {"both", "firing"}) {
    {
      std::lock_guard g(peer.mutex);
      peer.alerts = {alert("a1", "Fired", now() - 5000), alert("a2", "Resolved", now() - 3'600'000)};
    }
    // The key contains the value of "when", so the second round finds no memory and starts with a
    // first check of its own.
    AzureAlertWatch watch(alert_settings(when), "p1/" + when, "m1", host);
    ASSERT_TRUE(watch.poll(at()));
    auto memory = read_alert_pos(host->cursors().at(watch.memory_key()));
    ASSERT_TRUE(memory);
    // The first check remembers a1 as open, so that its end can be noticed later. The alert a2 had
    // ended an hour before and leaves no trace in either list.
    EXPECT_EQ(memory->open.size(), 1u);
    EXPECT_TRUE(memory->closed.empty());

    advance(120'000);
    {
      std::lock_guard g(peer.mutex);
      peer.alerts.push_back(alert("a3", "Resolved", now() - 1000));  // fired and resolved between checks
      // a1 was seen firing at the first check, so this is a plain resolution. a3 above has never
      // been seen open, which is the harder case.
      peer.alerts[0] = alert("a1", "Resolved", now() - 500);
    }
    auto items = watch.poll(at());
    ASSERT_TRUE(items) << items.error().message;
    if (when == "both") {
      // One item for the end of a1 and one for a3: an alert that came and went between checks
      // gives a single run, not one for its start and another for its end.
      ASSERT_EQ(items->size(), 2u);
      EXPECT_EQ((*items)[0]["name"], "High error rate");
      EXPECT_EQ((*items)[0]["state"], "resolved");
      EXPECT_FALSE((*items)[0]["closedAt"].is_null());
    } else {
      ASSERT_EQ(items->size(), 1u);  // only the one never seen firing, as firing
      EXPECT_EQ((*items)[0]["state"], "firing");
      // Looking up a key that isn't there gives null here, so this says that the item carries no
      // "id".
      EXPECT_EQ((*items)[0]["id"], Json());
    }
    advance(120'000);
    // The peer still lists the same resolved alerts, so staying quiet depends on the memory of
    // what has been reported.
    auto again = watch.poll(at());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty()) << when;
  }
}

TEST_F(AzureAlertTest, FiltersItemsAndTheCapOfTwenty) {
  AzureAlertWatch watch(alert_settings(), "p1/cap", "m1", host);
  ASSERT_TRUE(watch.poll(at()));
  advance(120'000);
  {
    std::lock_guard g(peer.mutex);
    peer.alerts.clear();
    // The alerts are one millisecond apart, which fixes their order: n0 changed first and must be
    // the first item. A page size of 10 spreads the 25 over several pages, so the cap applies to
    // the whole listing.
    for (int i = 0; i < 25; ++i) peer.alerts.push_back(alert("n" + std::to_string(i), "Fired", now() - 60'000 + i));
    peer.page_size = 10;
  }
  auto items = watch.poll(at());
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 20u);
  EXPECT_EQ((*items)[0]["link"].get<std::string>(),
            core::endpoints()->azure_portal + "/#@" + kDir + "/resource/subscriptions/" + kSub +
                "/providers/Microsoft.AlertsManagement/alerts/n0");
  EXPECT_EQ((*items)[0]["where"], "acme-prod");
  // The cap limits the runs and not the memory: all 25 are noted as open, including the five
  // beyond the cap.
  EXPECT_EQ(read_alert_pos(host->cursors().at(watch.memory_key()))->open.size(), 25u);

  // An edit of what the trigger watches (its resource group) starts over: no runs for it.
  Json edited_settings = alert_settings();
  edited_settings["resourceGroup"] = "prod-rg";
  // Same key as the first watch but another resource group. The stored memory names what it was
  // made for, the subscription and the group joined by "|", and as that no longer matches, this
  // poll counts as a first check and "late" is just noted.
  AzureAlertWatch edited(edited_settings, "p1/cap", "m1", host);
  advance(60'000);
  {
    std::lock_guard g(peer.mutex);
    peer.alerts.push_back(alert("late", "Fired", now() - 1000));
  }
  auto after_edit = edited.poll(at());
  ASSERT_TRUE(after_edit) << after_edit.error().message;
  EXPECT_TRUE(after_edit->empty());
  EXPECT_EQ(read_alert_pos(host->cursors().at(edited.memory_key()))->watch, alert_settings()["subscription"].get<std::string>() + "|prod-rg");

  // A lower number is more severe, so a minimum of Sev2 lets Sev0 to Sev2 pass and stops Sev3 and
  // Sev4. "Sev+1" passes too, since its number is read as 1.
  Json sev2{{"minSeverity", "Sev2"}};
  for (const auto& [severity, passes] : std::vector<std::pair<std::string, bool>>{
           {"Sev0", true}, {"Sev2", true}, {"Sev3", false}, {"Sev4", false}, {"", false}, {"Sev+1", true}})
    EXPECT_EQ(alert_passes_filters(sev2, alert("x", "Fired", 0, severity)), passes) << severity;
  // The spaces around the filter are dropped and case is ignored, so " CPU " finds "High cpu on
  // web".
  Json cpu{{"ruleContains", " CPU "}};
  EXPECT_TRUE(alert_passes_filters(cpu, alert("x", "Fired", 0, "Sev1", "High cpu on web")));
  EXPECT_FALSE(alert_passes_filters(cpu, alert("x", "Fired", 0, "Sev1", "Memory")));
  // An alert without a name, target or severity still has to give a usable item. The subscription
  // has no directory in front, so the portal link has no "@" part either.
  Json bare = Json{{"id", "/subscriptions/s/a"}, {"properties", {{"essentials", Json::object()}}}};
  EXPECT_EQ(azure_alert_item({{"subscription", kSub}}, bare)["summary"], "Alert");
  EXPECT_EQ(azure_alert_item({{"subscription", kSub}}, bare)["link"],
            core::endpoints()->azure_portal + "/#resource/subscriptions/s/a");
  EXPECT_EQ(azure_alert_item({}, alert("x", "Fired", 0))["summary"], "High error rate on checkout");

  const auto query = AzurePeer::query_of(azure_alerts_request({{"resourceGroup", "prod-rg"}}, "", kSub, "7d").path);
  // An empty directory adds no header to the request. The resource group goes last in the query,
  // and with "*" it is left out altogether, which leaves the five fixed parameters.
  auto r = azure_alerts_request({{"resourceGroup", "prod-rg"}}, "", kSub, "7d");
  EXPECT_EQ(r.query.back(), (std::pair<std::string, std::string>{"targetResourceGroup", "prod-rg"}));
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(azure_alerts_request({{"resourceGroup", "*"}}, kDir, kSub, "7d").query.size(), 5u);
}

// The hold after a 429 works for alerts as it does for logs, with the service named differently in
// the message. The rest covers the manual run and a trigger without an account.
TEST_F(AzureAlertTest, SlowDownsAndTests) {
  AzureAlertWatch watch(alert_settings(), "p1/slow", "m1", host);
  const std::string path = "/subscriptions/" + std::string(kSub) + "/providers/Microsoft.AlertsManagement/alerts";
  peer.queue(path, HttpReply{429, R"({"error":{"code":"TooManyRequests","message":"Slow down"}})"});
  auto held = watch.poll(at());
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().message.starts_with("Azure Monitor asked Talvick to slow down: ")) << held.error().message;
  // A refused check must not write a memory. Otherwise the next one would no longer count as the
  // first and would report alerts that were there from the start.
  EXPECT_FALSE(host->cursors().contains(watch.memory_key()));
  // 59 s after the refusal the poll still fails and the number of requests stays at one. The 2 s
  // added next bring it to 61 s, and the check is made.
  advance(59'000);
  EXPECT_FALSE(watch.poll(at()));
  EXPECT_EQ(peer.to(kArmHost, "/alerts").size(), 1u);
  advance(2'000);
  EXPECT_TRUE(watch.poll(at()));

  EXPECT_EQ(error_of(azure_alert_run(step()->context, alert_settings(), Json())).message,
            "No alert in the last 7 days matches these settings.");
  {
    std::lock_guard g(peer.mutex);
    peer.alerts = {alert("t1", "Fired", now())};
  }
  EXPECT_EQ(output_of(azure_alert_run(step()->context, alert_settings(), Json()))["state"], "firing");
  EXPECT_EQ(error_of(azure_alert_run(step(std::nullopt)->context, alert_settings(), Json())).message,
            "Connect this step to a Microsoft account's Azure node.");
  // Without an account the key ends in a bare slash. Making the watch works all the same, and the
  // missing account is reported when it is polled.
  AzureAlertWatch nobody(alert_settings(), "p1/x", std::nullopt, host);
  EXPECT_EQ(nobody.memory_key(), "azure-alerts/p1/x/");
  EXPECT_EQ(nobody.poll(at()).error().message, "No Microsoft account is connected to this trigger.");
}

using AzureOptionsTest = AzureFixture;

// A request for one list: what names the list, parent holds the choices already made in the form's
// earlier fields. Passing std::nullopt as the account gives the form before an account is
// connected.
registry::OptionListRequest options(std::string what, std::map<std::string, std::string> parent = {},
                                    std::optional<std::string> account = std::string("m1")) {
  return registry::OptionListRequest{"azure", std::move(what), std::move(account), std::move(parent)};
}

TEST_F(AzureOptionsTest, SubscriptionsInEveryDirectory) {
  auto one = load_azure_options(*host, options("subscriptions"));
  ASSERT_TRUE(one) << one.error().message;
  // With one directory there is nothing to tell apart, so the option has no detail. Its id joins
  // directory and subscription, which later requests need together.
  EXPECT_EQ(*one, (std::vector<registry::CloudOption>{{std::string(kDir) + "/" + kSub, "acme-prod", std::nullopt}}));
  {
    std::lock_guard g(peer.mutex);
    peer.tenants.push_back({{"tenantId", "fabrikam.example"}, {"defaultDomain", "fabrikam.example"}});
    peer.subscriptions.push_back({"fabrikam.example", "f-1", "Beta", "Warned"});
    peer.subscriptions.push_back({"fabrikam.example", "f-2", "Gone", "Deleted"});
  }
  auto two = load_azure_options(*host, options("subscriptions"));
  ASSERT_TRUE(two) << two.error().message;
  // Now that there are two directories each option names its own. A state such as "Warned" is
  // added behind it, and the deleted subscription is left out.
  EXPECT_EQ(*two, (std::vector<registry::CloudOption>{{std::string(kDir) + "/" + kSub, "acme-prod", "Contoso"},
                                                      {"fabrikam.example/f-1", "Beta", "fabrikam.example · Warned"}}));
  // Twelve directories: the first ten are searched; a failing one doesn't hide the others.
  {
    std::lock_guard g(peer.mutex);
    for (int i = 0; i < 10; ++i) {
      const std::string d = "d" + std::to_string(i) + ".example";
      peer.tenants.push_back({{"tenantId", d}});
      peer.subscriptions.push_back({d, "s-" + std::to_string(i), "Sub " + std::to_string(i)});
    }
    // One of the ten directories searched fails. Its subscription drops out of the list while the
    // others stay.
    peer.failing_directories = {"fabrikam.example"};
  }
  auto twelve = load_azure_options(*host, options("subscriptions"));
  ASSERT_TRUE(twelve) << twelve.error().message;
  // Twelve directories are known, and the search takes contoso, fabrikam and d0 to d7. With
  // fabrikam failing that leaves 1 + 8 = 9 subscriptions.
  EXPECT_EQ(twelve->size(), 9u);  // contoso and d0..d7
  EXPECT_TRUE(std::none_of(twelve->begin(), twelve->end(), [](const auto& o) { return o.id.starts_with("d9"); }));
  {
    std::lock_guard g(peer.mutex);
    peer.tenants.resize(2);
    // With both remaining directories failing there is nothing to show, so the error comes
    // through. An empty list would look like an account without subscriptions.
    peer.failing_directories = {"fabrikam.example", kDir};
  }
  auto failing = load_azure_options(*host, options("subscriptions"));
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message, "Try again later.");
}

TEST_F(AzureOptionsTest, GroupsResourcesWorkspacesAndTheirFailures) {
  {
    std::lock_guard g(peer.mutex);
    // Given in an order other than alphabetical, so the expected result below shows that the list
    // is sorted by name.
    peer.groups[kSub] = {{{"name", "prod-rg"}, {"location", "westeurope"}}, {{"name", "Alpha"}}};
    peer.resources = {{{"id", kApp}, {"name", "orders-api"}, {"type", "Microsoft.Web/sites"}, {"location", "westeurope"}},
                      {{"id", kVm}, {"name", "build-1"}, {"type", "Microsoft.Compute/virtualMachines"}}};
    // A second subscription in the same directory with a workspace of its own, because apps may
    // send their logs to a workspace outside the subscription they live in.
    peer.subscriptions.push_back({kDir, "other-sub", "Shared"});
    test::AzurePeer::Workspace shared;
    shared.id = "/subscriptions/other-sub/resourceGroups/s/providers/Microsoft.OperationalInsights/workspaces/shared";
    shared.name = "shared";
    shared.location = "northeurope";
    peer.workspaces.push_back(shared);
  }
  const std::string sub = std::string(kDir) + "/" + kSub;
  auto groups = load_azure_options(*host, options("resourceGroups", {{"subscription", sub}}));
  ASSERT_TRUE(groups) << groups.error().message;
  EXPECT_EQ(*groups, (std::vector<registry::CloudOption>{{"Alpha", "Alpha", std::nullopt},
                                                         {"prod-rg", "prod-rg", "westeurope"}}));
  auto apps = load_azure_options(*host, options("resources", {{"subscription", sub}, {"resourceGroup", "*"}, {"service", "web"}}));
  ASSERT_TRUE(apps) << apps.error().message;
  // With all groups listed the detail says which group an app is in. Once a group is chosen that
  // would be the same for each entry, so the location is shown instead.
  EXPECT_EQ(*apps, (std::vector<registry::CloudOption>{{kApp, "orders-api", "prod-rg"}}));
  auto in_group = load_azure_options(*host, options("resources", {{"subscription", sub}, {"resourceGroup", "prod-rg"}, {"service", "web"}}));
  ASSERT_TRUE(in_group);
  EXPECT_EQ((*in_group)[0].detail, "westeurope");
  auto workspaces = load_azure_options(*host, options("workspaces", {{"subscription", sub}}));
  ASSERT_TRUE(workspaces) << workspaces.error().message;
  ASSERT_EQ(workspaces->size(), 2u);
  EXPECT_EQ((*workspaces)[0].detail, "westeurope");
  // The chosen subscription's workspace comes first with its location alone; one from elsewhere
  // also names its subscription.
  EXPECT_EQ((*workspaces)[1].detail, "Shared · northeurope");

  // Choosing "everything" leaves a single option, which is known without asking Azure, so the
  // number of requests must not change.
  const auto before = peer.requests().size();
  auto everything = load_azure_options(*host, options("resources", {{"subscription", sub}, {"resourceGroup", "*"}, {"service", "everything"}}));
  ASSERT_TRUE(everything);
  EXPECT_EQ(everything->size(), 1u);
  EXPECT_EQ(peer.requests().size(), before);
  // The services are a fixed list, so it is available before an account is connected.
  EXPECT_EQ(load_azure_options(*host, options("services", {}, std::nullopt))->size(), 6u);
  {
    std::lock_guard g(peer.mutex);
    peer.resources.push_back({{"id", std::string("/subscriptions/") + kSub + "/resourceGroups/rg1/providers/Microsoft.App/containerApps/shop"},
                              {"name", "shop"}, {"type", "Microsoft.App/containerApps"}});
  }
  auto apps_of_aca = load_aca_options(*host, options("resources", {{"subscription", sub}}));
  ASSERT_TRUE(apps_of_aca) << apps_of_aca.error().message;
  ASSERT_EQ(apps_of_aca->size(), 1u);
  EXPECT_EQ((*apps_of_aca)[0].detail, "rg1");
  EXPECT_EQ(load_aca_options(*host, options("images", {{"subscription", sub}})).error().message,
            "Container Apps has no images to choose.");

  // Each request lacks or spoils one choice, and the message names the field to go back to. The
  // choices are checked in the form's order: the subscription first, then the resource group, then
  // the service.
  const std::vector<std::pair<registry::OptionListRequest, std::string>> failures = {
      {options("subscriptions", {}, std::nullopt), "Connect this step to a Microsoft account first."},
      {options("resourceGroups", {{"subscription", "bad dir/x"}}), "Choose the subscription first."},
      {options("resources", {{"subscription", sub}}), "Choose the resource group first."},
      {options("resources", {{"subscription", sub}, {"resourceGroup", "a/b"}}),
       "That resource group name isn't one Azure uses."},
      {options("resources", {{"subscription", sub}, {"resourceGroup", "*"}, {"service", "functions"}}),
       "Talvick can't list functions resources."},
      {options("resources", {{"subscription", sub}, {"resourceGroup", "*"}}), "Choose the service first."},
      {options("regions", {{"subscription", sub}}), "Azure has no regions to choose."},
  };
  for (const auto& [request, want] : failures) {
    auto got = load_azure_options(*host, request);
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().message, want);
  }
}

}  // namespace
}  // namespace talvick::pipelines::nodes::azure

namespace talvick::pipelines::nodes::azure {
namespace {

using AzureContainerAppsTest = testing::AzureFixture;

// Follows one scratch object through a series of checks. It holds what was read about revisions,
// so that later checks ask just for the app itself, and it has to stay as it was while a
// deployment is still under way.
TEST_F(AzureContainerAppsTest, ServingRevisionsAreReadOnceAndFailuresReported) {
  const std::string app = std::string("/subscriptions/") + testing::kSub +
                          "/resourceGroups/rg1/providers/Microsoft.App/containerApps/shop";
  const Json settings{{"subscription", std::string(testing::kDir) + "/" + testing::kSub},
                      {"resource", app},
                      {"subscriptionName", "Prod"}};
  // The traffic list mixes good and bad entries. r1 appears twice and its weights add up to 50,
  // the latestRevision entry stands for the latest ready revision r2, and two are dropped: a name
  // with capitals and a weight of 50.5, which isn't a whole number.
  const auto app_answer = [&](const std::string& state, const std::string& latest) {
    return test::HttpReply{200, Json{{"properties",
                                      {{"provisioningState", state},
                                       {"latestReadyRevisionName", "shop--r2"},
                                       {"latestRevisionName", latest},
                                       {"configuration",
                                        {{"ingress",
                                          {{"traffic", Json::array({{{"revisionName", "shop--r1"}, {"weight", 30}},
                                                                    {{"revisionName", "shop--r1"}, {"weight", 20}},
                                                                    {{"latestRevision", true}, {"weight", 50}},
                                                                    {{"revisionName", "Shop--Bad"}, {"weight", 5}},
                                                                    {{"revisionName", "shop--r4"}, {"weight", 50.5}}})}}}}}}}}
                                    .dump()};
  };
  // The image has spaces around it and a digest behind the "@", so the reader has to trim it
  // before splitting off the digest. The state and the error are left out of the answer when not
  // given.
  const auto revision = [](const std::string& name, const std::string& state, const std::string& error = "") {
    Json props{{"createdTime", "2026-10-27T11:00:00Z"},
               {"template", {{"containers", Json::array({{{"name", "web"}, {"image", " acr.io/shop@sha256:abc "}}})}}}};
    if (!state.empty()) props["provisioningState"] = state;
    if (!error.empty()) props["provisioningError"] = error;
    return test::HttpReply{200, Json{{"name", name}, {"properties", props}}.dump()};
  };
  const std::string base = app;
  peer.queue(base, app_answer("Succeeded", "shop--r3"));
  peer.queue(base + "/revisions/shop--r1", revision("shop--r1", "Provisioned"));
  peer.queue(base + "/revisions/shop--r2", revision("shop--r2", "Provisioned"));
  // r3 gets no traffic but is the newest revision, so it is read as well, and its failure is
  // reported next to the two that serve.
  peer.queue(base + "/revisions/shop--r3", revision("shop--r3", "Failed", "Image pull failed"));
  Json scratch;
  auto first = aca_fetch_state(*host, "m1", settings, scratch);
  ASSERT_TRUE(first) << first.error().message;
  const auto& answer = std::get<RevisionFetch>(*first);
  ASSERT_EQ(answer.revisions.size(), 2u);
  EXPECT_EQ(answer.revisions[0].name, "shop--r1");
  EXPECT_EQ(answer.revisions[0].traffic, 50u);
  EXPECT_EQ(answer.revisions[1].name, "shop--r2");
  EXPECT_EQ(answer.revisions[0].containers[0].digest, "sha256:abc");
  EXPECT_EQ(answer.revisions[0].link, core::endpoints()->azure_portal + "/#@" + testing::kDir + "/resource" + app);
  ASSERT_EQ(answer.failures.size(), 1u);
  EXPECT_EQ(answer.failures[0].reason, "Image pull failed");
  // Just the newest revision's final state is noted. It is what lets the next check skip reading
  // r3 again.
  EXPECT_EQ(scratch["settled"], (Json{{"shop--r3", "Failed"}}));
  EXPECT_EQ(peer.to(AzurePeer::kArm, "Shop--Bad").size(), 0u);

  // The next check reads only the app: the revisions come from the memory.
  peer.queue(base, app_answer("Succeeded", "shop--r3"));
  auto second = aca_fetch_state(*host, "m1", settings, scratch);
  ASSERT_TRUE(second) << second.error().message;
  // The failure is still reported from the memory, although the three revisions have not been read
  // a second time.
  EXPECT_EQ(std::get<RevisionFetch>(*second).failures.size(), 1u);
  EXPECT_EQ(peer.to(AzurePeer::kArm, "/revisions/").size(), 3u);

  // A latest revision without a provisioning state is read again at the next check.
  peer.queue(base, app_answer("Succeeded", "shop--r5"));
  // Without a provisioning state the outcome is still open, so it must not be noted as settled;
  // otherwise the "Provisioned" of the next check would be missed.
  peer.queue(base + "/revisions/shop--r5", revision("shop--r5", ""));
  ASSERT_TRUE(aca_fetch_state(*host, "m1", settings, scratch));
  peer.queue(base, app_answer("Succeeded", "shop--r5"));
  peer.queue(base + "/revisions/shop--r5", revision("shop--r5", "Provisioned"));
  ASSERT_TRUE(aca_fetch_state(*host, "m1", settings, scratch));
  EXPECT_EQ(peer.to(AzurePeer::kArm, "/revisions/shop--r5").size(), 2u);
  // The entry for r3 is gone: the note is about the newest revision, so it is replaced and doesn't
  // grow with each deployment.
  EXPECT_EQ(scratch["settled"], (Json{{"shop--r5", "Provisioned"}}));

  // While the app is being changed its answer is a mix of old and new, so the check reports
  // Unsettled and must leave the memory exactly as it was. Comparing with a copy catches a partial
  // write.
  const Json kept = scratch;
  peer.queue(base, app_answer("InProgress", "shop--r6"));
  auto busy = aca_fetch_state(*host, "m1", settings, scratch);
  ASSERT_TRUE(busy);
  EXPECT_TRUE(std::holds_alternative<Unsettled>(*busy));
  EXPECT_EQ(scratch, kept);

  peer.queue(base, test::HttpReply{404, R"({"error":{"code":"ResourceNotFound","message":"gone"}})"});
  auto gone = aca_fetch_state(*host, "m1", settings, scratch);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "Azure has no container app shop any more.");
  auto wrong = aca_fetch_state(*host, "m1", Json{{"resource", testing::kApp}}, scratch);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().status, 400);
  EXPECT_EQ(aca_place_text(settings), "group rg1, Prod");
  EXPECT_EQ(aca_display_name(settings), "shop");
  EXPECT_TRUE(is_container_app_id(app));
  EXPECT_FALSE(is_container_app_id(testing::kApp));

  // Fixes the stored text of a revision: the order of its fields and null for values that are
  // missing. Reading it back gives an equal value, and a link that isn't text makes the reader
  // refuse the entry.
  Rev rev{"r", "r", {{"web", "img", std::nullopt}}, std::nullopt, "l", 40};
  EXPECT_EQ(deploys::rev_text(rev),
            R"({"id":"r","name":"r","containers":[{"name":"web","image":"img","digest":null}],"startedAt":null,"link":"l","traffic":40})");
  EXPECT_EQ(deploys::rev_from_json(*core::parse_json(deploys::rev_text(rev))), rev);
  EXPECT_FALSE(deploys::rev_from_json(Json{{"id", "r"}, {"name", "r"}, {"link", 5}}));
}

}  // namespace
}  // namespace talvick::pipelines::nodes::azure

namespace talvick::pipelines::nodes::azure {
namespace {

using AzureListingCutsTest = testing::AzureFixture;

// A long activity log is read for three pages at most. The test checks that a cut read is
// continued by the next one without losing or repeating an event.
TEST_F(AzureListingCutsTest, ActivityListingCutAtThreePagesKeepsItsMarkAtTheNewestRead) {
  {
    std::lock_guard g(peer.mutex);
    for (int i = 0; i < 5; ++i)
      peer.activity.push_back({{"eventTimestamp", core::format_utc_ms(now() - 10'000 - i * 10'000)},
                               {"eventDataId", "cut" + std::to_string(i)},
                               {"status", {{"value", "Failed"}}},
                               {"level", "Critical"},
                               {"resourceId", testing::kApp}});
    peer.page_size = 1;
  }
  const Json settings{{"subscription", std::string(testing::kDir) + "/" + testing::kSub}, {"service", "web"}};
  cloud_logs::LogPos pos;
  // The mark lies a minute back, before all five events, which are 10 to 50 seconds old with the
  // newest first.
  pos.hw = now() - 60'000;
  pos.since = now() - 3'600'000;
  auto cut = read_activity_failures(*host, "m1", settings, pos, now());
  ASSERT_TRUE(cut) << cut.error().message;
  // One event to a page and three pages give the events 10, 20 and 30 seconds old. The mark goes
  // to the newest of them and not to now, and partial records that older ones are still waiting.
  EXPECT_EQ(cut->size(), 3u);
  EXPECT_TRUE(pos.partial);
  EXPECT_EQ(pos.hw, now() - 10'000);
  EXPECT_EQ(peer.to(AzurePeer::kArm, "/eventtypes/management/values").size(), 3u);
  {
    std::lock_guard g(peer.mutex);
    peer.page_size = 1000;
  }
  auto whole = read_activity_failures(*host, "m1", settings, pos, now());
  ASSERT_TRUE(whole);
  // The remaining two, 40 and 50 seconds old, lie before the mark, so this read has to reach back
  // behind it. The three already reported come along and are dropped because the memory knows
  // them; with the listing complete the mark moves up to now.
  EXPECT_EQ(whole->size(), 2u);  // the ones the cut left, the others already seen
  EXPECT_FALSE(pos.partial);
  EXPECT_EQ(pos.hw, now());
}

// The memory holds 25 revisions and is cut to 20. Revisions named in the traffic list stay
// whatever their age, and the oldest of the others go first.
TEST_F(AzureListingCutsTest, RevisionMemoryIsTrimmedToTwentyKeepingWhatServes) {
  const std::string app = std::string("/subscriptions/") + testing::kSub +
                          "/resourceGroups/rg1/providers/Microsoft.App/containerApps/shop";
  Json revs = Json::object();
  for (int i = 0; i < 25; ++i) {
    char name[16];
    // Two digits with a leading zero keep the names in the order of their numbers when sorted as
    // text, so r02 comes before r10.
    std::snprintf(name, sizeof name, "r%02d", i);
    Rev rev{name, name, {}, std::nullopt, "l", std::nullopt};
    // Each revision starts a second after the one before. r07 has no start time, so it shows where
    // a revision without one ranks when the oldest are dropped.
    if (i != 7) rev.started_at = core::format_utc_ms(1'800'000'000'000 + i * 1000);
    revs[name] = deploys::rev_to_json(rev);
  }
  Json scratch{{"revs", revs}};
  // r00 and r01 serve half the traffic each. r02 is listed with a weight of 0, so it isn't among
  // the revisions returned but still belongs to what the app names and is kept.
  Json traffic = Json::array({{{"revisionName", "r00"}, {"weight", 50}}, {{"revisionName", "r01"}, {"weight", 50}},
                              {{"revisionName", "r02"}, {"weight", 0}}});
  peer.queue(app, test::HttpReply{200, Json{{"properties",
                                             {{"provisioningState", "Succeeded"},
                                              {"latestReadyRevisionName", "r01"},
                                              {"latestRevisionName", "r01"},
                                              {"configuration", {{"ingress", {{"traffic", traffic}}}}}}}}
                                           .dump()});
  auto got = aca_fetch_state(*host, "m1", Json{{"subscription", testing::kSub}, {"resource", app}}, scratch);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(std::get<RevisionFetch>(*got).revisions.size(), 2u);
  // Both serving revisions are in the memory already, so no revision is read; the peer has a reply
  // queued for the app alone.
  EXPECT_EQ(peer.to(AzurePeer::kArm, "/revisions/").size(), 0u);
  EXPECT_EQ(std::get<RevisionFetch>(*got).revisions[0].link, "l");  // from the memory
  std::vector<std::string> kept;
  for (auto it = scratch["revs"].begin(); it != scratch["revs"].end(); ++it) kept.push_back(it.key());
  ASSERT_EQ(kept.size(), 20u);
  // Five have to go. r00 to r02 are protected by the traffic list, so the next oldest, r03 to r06,
  // are dropped along with r07, which counts as old for want of a start time. r08 is the oldest
  // one left outside the traffic list.
  for (const char* gone : {"r03", "r04", "r05", "r06", "r07"})
    EXPECT_EQ(std::count(kept.begin(), kept.end(), gone), 0) << gone;
  for (const char* stays : {"r00", "r01", "r02", "r08"})
    EXPECT_EQ(std::count(kept.begin(), kept.end(), stays), 1) << stays;
}

}  // namespace
}  // namespace talvick::pipelines::nodes::azure
