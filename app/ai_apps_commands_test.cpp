// The AI apps' proposals through the gate and the panel's commands, with the catalog the program
// carries and a real pipelines store file: a proposed pipeline opened as a draft and added; a
// change read with get_pipeline, opened, accepted (saved switched off) and undone; a change whose
// pipeline was saved in between refused as stale.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "actions/actions.h"
#include "app/ai_apps_tools.h"
#include "mcp_server/registry.h"
#include "monitor/sampler.h"
#include "monitor/wanted.h"
#include "mcp_server/server/dispatch.h"
#include "mcp_server/suggestions.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/store/store.h"
#include "tests/support/pipelines_commands.h"

namespace talvick::test {
namespace {

using core::Json;
namespace server = mcp_server::server;
namespace asio = core::asio;

Json step(std::string id, std::string type) {
  return Json{{"id", std::move(id)}, {"typeId", std::move(type)}, {"config", Json::object()}};
}

Json draft(std::string name) {
  return Json{{"name", std::move(name)},
              {"nodes", Json::array({step("every", "local.schedule.every"), step("tell", "local.notify.desktop")})},
              {"edges", Json::array({Json{{"fromNode", "every"}, {"fromPort", "out"}, {"toNode", "tell"}, {"toPort", "in"}}})}};
}

// The notification step's title in a pipeline as shared or saved.
void set_title(Json& pipeline, const std::string& title) {
  for (auto& node : pipeline["nodes"])
    if (node["typeId"] == "local.notify.desktop") node["config"]["title"] = title;
}
std::string title_of(const Json& pipeline) {
  for (const auto& node : pipeline["nodes"])
    if (node["typeId"] == "local.notify.desktop" && node["config"].contains("title")) return node["config"]["title"];
  return {};
}

struct AiApps : ::testing::Test {
  PipelinesCommands c;
  std::shared_ptr<mcp_server::AiAppsRegistry> registry =
      mcp_server::load_ai_apps_registry(std::nullopt, nullptr, core::system_clock(), {});

  void SetUp() override {
    c.states.manage(registry);
    server::set_tool_bodies(app::ai_app_tool_bodies(c.states, core::system_clock(), c.runtime));
    ASSERT_TRUE(mcp_server::add_grant(*registry->store, "Agent", "/usr/bin/agent"));
  }
  void TearDown() override { server::set_tool_bodies(nullptr); }

  std::future<server::ToolResult> start(std::string tool, Json args, std::string client = "Agent") {
    server::CallContext call{std::move(tool), std::move(args), std::move(client), "/usr/bin/agent", registry->context};
    return asio::co_spawn(c.runtime.io(), server::mcp_tools_dispatch(std::move(call)), asio::use_future);
  }
  Json answer(std::string tool, Json args) {
    auto r = start(std::move(tool), std::move(args)).get();
    EXPECT_FALSE(r.is_error) << r.text;
    auto parsed = core::parse_json<Json>(r.text);
    return parsed ? *parsed : Json(r.text);
  }
  std::string refusal(std::string tool, Json args) {
    auto r = start(std::move(tool), std::move(args)).get();
    EXPECT_TRUE(r.is_error) << r.text;
    return r.text;
  }
  // get_pipeline, allowed by the user in the panel.
  Json read_pipeline(const std::string& name) {
    auto call = start("get_pipeline", {{"name", name}});
    std::vector<mcp_server::gate::PendingRequest> w;
    for (int i = 0; i < 400 && w.empty(); ++i) {
      w = registry->pending->waiting();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(w.size(), 1u);
    if (w.empty()) return Json();
    c.ok("ai_apps_decide", {{"id", w[0].id}, {"allow", true}});
    auto r = call.get();
    EXPECT_FALSE(r.is_error) << r.text;
    return Json::parse(r.text);
  }
  Json status() { return c.ok("ai_apps_status"); }

  // A pipeline the app proposed and the user added: its list item.
  Json add_pipeline(const std::string& name) {
    Json proposed = answer("propose_pipeline", {{"pipeline", draft(name)}});
    Json view = c.ok("ai_apps_open_proposal", {{"id", proposed["id"]}});
    auto finished = c.call("pipelines_draft_finish", {{"draftId", view["id"]}, {"bindings", Json::object()}});
    EXPECT_TRUE(finished.ok) << finished.error;
    return finished.value;
  }
  // The canvas saves the pipeline with another notification title.
  void save_title(Json w, const std::string& title) {
    for (auto key : {"problems", "missingAccess", "nodeAccounts"}) w.erase(key);
    set_title(w, title);
    auto saved = c.call("pipelines_save", {{"workflow", w}});
    ASSERT_TRUE(saved.ok) << saved.error;
  }
  Json listed(const std::string& id) {
    for (const auto& w : c.ok("pipelines_list"))
      if (w["id"] == id) return w;
    return Json();
  }
  std::size_t logged(const std::string& outcome) {
    std::size_t n = 0;
    for (const auto& e : c.ok("ai_apps_log")) n += e["outcome"] == outcome;
    return n;
  }
};

TEST_F(AiApps, AProposedPipelineWaitsOpensAsADraftAndIsAdded) {
  // A draft with errors answers the check and queues nothing.
  Json bad = answer("propose_pipeline", {{"pipeline", Json{{"name", "x"}}}});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(status()["proposals"].size(), 0u);

  Json proposed = answer("propose_pipeline", {{"pipeline", draft("Remind me")}});
  ASSERT_EQ(proposed["status"], "waiting_for_user") << proposed.dump();
  const std::string id = proposed["id"];
  EXPECT_EQ(proposed["name"], "Remind me");
  EXPECT_EQ(proposed["steps"].size(), 2u);
  EXPECT_EQ(refusal("propose_pipeline", {{"pipeline", draft("Again")}}),
            "A suggestion from this app is already waiting for the user in Talvick. Check it with pipeline_status; "
            "suggest another once it's answered or expired.");
  Json cards = status()["proposals"];
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["id"], id);
  EXPECT_EQ(cards[0]["client"], "Agent");
  EXPECT_FALSE(cards[0].contains("change"));
  EXPECT_EQ(answer("pipeline_status", {{"id", id}})["status"], "waiting_for_user");

  // Opened and discarded: the card waits again; opened again, it is added.
  Json first_view = c.ok("ai_apps_open_proposal", {{"id", id}});
  EXPECT_EQ(status()["proposals"][0]["opened"], true);
  ASSERT_TRUE(c.call("pipelines_draft_discard", {{"draftId", first_view["id"]}}).ok);
  EXPECT_EQ(status()["proposals"][0]["opened"], false);
  Json view = c.ok("ai_apps_open_proposal", {{"id", id}});
  ASSERT_TRUE(view.contains("id")) << view.dump();
  auto finished = c.call("pipelines_draft_finish", {{"draftId", view["id"]}, {"bindings", Json::object()}});
  ASSERT_TRUE(finished.ok) << finished.error;
  Json added = answer("pipeline_status", {{"id", id}});
  EXPECT_EQ(added["status"], "added");
  EXPECT_EQ(added["pipeline"], "Remind me");
  EXPECT_EQ(status()["proposals"].size(), 0u);
  EXPECT_EQ(c.refused("ai_apps_open_proposal", {{"id", id}}), "This suggestion isn't waiting any more.");
  EXPECT_EQ(refusal("run_flow", {{"name", "Nope"}}), "No pipeline is called \u201cNope\u201d. list_flows shows the names.");
  EXPECT_EQ(refusal("get_pipeline", {{"name", "  "}}), "\u201cname\u201d is missing.");
  // Another app never sees this one's suggestion.
  server::CallContext other{"pipeline_status", {{"id", id}}, "Other", "/usr/bin/agent", registry->context};
  ASSERT_TRUE(mcp_server::add_grant(*registry->store, "Other", "/usr/bin/agent"));
  auto r = asio::co_spawn(c.runtime.io(), server::mcp_tools_dispatch(std::move(other)), asio::use_future).get();
  EXPECT_EQ(r.text, "No pipeline proposed by this app has that id.");
}

TEST_F(AiApps, AChangeIsOpenedAcceptedSwitchedOffAndUndone) {
  Json proposed = answer("propose_pipeline", {{"pipeline", draft("Stretch")}});
  Json view = c.ok("ai_apps_open_proposal", {{"id", proposed["id"]}});
  ASSERT_TRUE(c.call("pipelines_draft_finish", {{"draftId", view["id"]}, {"bindings", Json::object()}}).ok);

  Json read = read_pipeline("Stretch");
  ASSERT_TRUE(read.contains("pipeline")) << read.dump();
  Json shown = read;
  set_title(shown, "Stand up");
  Json changed = answer("propose_change", {{"pipeline", read["pipeline"]}, {"change", shown}});
  ASSERT_EQ(changed["status"], "waiting_for_user") << changed.dump();
  EXPECT_EQ(changed["pipeline"], "Stretch");
  EXPECT_EQ(changed["changes"], Json::array({"Changes Desktop notification: Title"}));
  const std::string id = changed["id"];
  Json card = status()["proposals"][0];
  EXPECT_EQ(card["change"]["pipeline"], "Stretch");

  Json change_view = c.ok("ai_apps_open_change", {{"id", id}});
  EXPECT_EQ(change_view["id"], id);
  EXPECT_EQ(change_view["pipeline"], "Stretch");
  std::vector<std::string> states;
  for (const auto& n : change_view["nodes"]) states.push_back(n["state"]);
  EXPECT_EQ(std::ranges::count(states, "changed"), 1) << change_view.dump();
  for (const auto& n : change_view["nodes"])
    if (n["state"] == "changed") {
      EXPECT_EQ(n["details"].size(), 1u) << n.dump();
    }
  EXPECT_EQ(change_view["lines"], Json::array({"Changes Desktop notification: Title"})) << change_view.dump();
  Json item = c.ok("ai_apps_accept_change", {{"id", id}});
  EXPECT_EQ(title_of(item), "Stand up") << item.dump();
  EXPECT_EQ(item["enabled"], false);
  EXPECT_EQ(answer("pipeline_status", {{"id", id}})["status"], "accepted");
  Json back = c.ok("ai_apps_undo_change", {{"id", id}});
  EXPECT_NE(title_of(back), "Stand up");
  EXPECT_EQ(answer("pipeline_status", {{"id", id}})["status"], "undone");
  EXPECT_EQ(c.refused("ai_apps_undo_change", {{"id", id}}), "There's nothing to undo for this change any more.");
}

// A pipeline that was on before the change stays off after the undo, as after the acceptance;
// an undo after the user's own edit is refused and keeps the edit.
TEST_F(AiApps, UndoLeavesThePipelineSwitchedOff) {
  const std::string w = add_pipeline("Stretch")["id"];
  // Switched on as the review does it: with the keys of the lines the user saw.
  Json reviewed = Json::array();
  for (const auto& line : c.ok("pipelines_permissions", {{"id", w}}))
    for (const auto& key : line["keys"]) reviewed.push_back(key);
  Json on = c.ok("pipelines_set_enabled", {{"id", w}, {"enabled", true}, {"accept", true}, {"reviewed", reviewed}});
  ASSERT_EQ(listed(w)["enabled"], true) << on.dump();
  const std::string title = title_of(listed(w));
  for (const bool edit_first : {false, true}) {
    SCOPED_TRACE(edit_first ? "edited after the acceptance" : "undone at once");
    Json read = read_pipeline("Stretch");
    Json shown = read;
    set_title(shown, edit_first ? "Sit down" : "Walk around");
    const std::string id = answer("propose_change", {{"pipeline", read["pipeline"]}, {"change", shown}})["id"];
    Json item = c.ok("ai_apps_accept_change", {{"id", id}});
    EXPECT_EQ(item["enabled"], false);
    if (edit_first) {
      save_title(listed(w), "The user's own");
      EXPECT_EQ(c.refused("ai_apps_undo_change", {{"id", id}}),
                "The pipeline was edited after the change was accepted; undo those edits first.");
      EXPECT_EQ(title_of(listed(w)), "The user's own");
      EXPECT_EQ(answer("pipeline_status", {{"id", id}})["status"], "accepted");
      continue;
    }
    Json back = c.ok("ai_apps_undo_change", {{"id", id}});
    EXPECT_EQ(back["enabled"], false);
    EXPECT_EQ(listed(w)["enabled"], false);
    EXPECT_EQ(title_of(listed(w)), title);
  }
}

// get_pipeline finds a name whatever its case and the white space around it; its handle serves
// only the app it was given to, and propose_change refuses in its own order: the handle, the
// pipeline gone or edited since the read, the check (its report, the change's rules first), a
// change that changes nothing.
TEST_F(AiApps, ProposeChangeChecksTheHandleThePipelineAndTheChange) {
  const Json added = add_pipeline("Stretch");
  Json read = read_pipeline("  sTRETCH \u3000");
  ASSERT_TRUE(read.contains("pipeline")) << read.dump();
  const std::string handle = read["pipeline"];
  EXPECT_TRUE(handle.starts_with("h") && handle.find('-') != std::string::npos) << handle;
  Json shown = read;
  set_title(shown, "Walk around");
  constexpr std::string_view kBadHandle =
      "That handle isn't valid (it's from another app, too old, or made up). Call get_pipeline again.";
  ASSERT_TRUE(mcp_server::add_grant(*registry->store, "Other", "/usr/bin/agent"));
  auto other = start("propose_change", {{"pipeline", handle}, {"change", shown}}, "Other").get();
  EXPECT_EQ(other.text, kBadHandle);
  EXPECT_EQ(refusal("propose_change", {{"pipeline", handle + "0"}, {"change", shown}}), kBadHandle);
  EXPECT_EQ(refusal("propose_change", {{"pipeline", " "}, {"change", shown}}), "\u201cpipeline\u201d is missing.");

  EXPECT_EQ(refusal("propose_change", {{"pipeline", handle}, {"change", read}}),
            "That's the pipeline as it is: nothing would change.");
  Json renamed = shown;
  renamed["name"] = "Stretch more";
  renamed["nodes"].push_back(Json{{"id", "broken"}, {"typeId", "no.such.type"}, {"config", Json::object()}});
  Json report = answer("propose_change", {{"pipeline", handle}, {"change", renamed}});
  EXPECT_EQ(report["ok"], false) << report.dump();
  ASSERT_GE(report["errors"].size(), 2u) << report.dump();
  EXPECT_EQ(report["errors"][0], "\u201cname\u201d must stay \u201cStretch\u201d: a change can't rename the pipeline.");
  EXPECT_TRUE(report["next"].is_string());
  EXPECT_EQ(status()["proposals"].size(), 0u);

  save_title(added, "Edited on the canvas");
  EXPECT_EQ(refusal("propose_change", {{"pipeline", handle}, {"change", shown}}),
            "The pipeline changed in Talvick since you read it. Call get_pipeline again and make the change on what it "
            "shows now.");
  ASSERT_TRUE(c.call("pipelines_delete", {{"id", added["id"]}}).ok);
  EXPECT_EQ(refusal("propose_change", {{"pipeline", handle}, {"change", shown}}),
            "That pipeline no longer exists in Talvick.");
}

// Only a change that passed its check counts towards the 20 suggestions an hour.
TEST_F(AiApps, RefusedChangesDoNotCountTowardsTheHourlyQuota) {
  add_pipeline("Stretch");
  Json read = read_pipeline("Stretch");
  Json renamed = read;
  renamed["name"] = "Another name";
  for (int i = 0; i < 20; ++i) EXPECT_EQ(answer("propose_change", {{"pipeline", read["pipeline"]}, {"change", renamed}})["ok"], false);
  Json shown = read;
  set_title(shown, "Walk around");
  Json queued = answer("propose_change", {{"pipeline", read["pipeline"]}, {"change", shown}});
  EXPECT_EQ(queued["status"], "waiting_for_user") << queued.dump();
}

// The panel's status sweeps waiting changes first: the pipeline edited on the canvas makes its
// change an out-of-date notice, logged once; a step only moved leaves it waiting.
TEST_F(AiApps, StatusTurnsAChangeWhosePipelineWasEditedIntoANotice) {
  Json added = add_pipeline("Stretch");
  Json read = read_pipeline("Stretch");
  Json shown = read;
  set_title(shown, "Walk around");
  const std::string id = answer("propose_change", {{"pipeline", read["pipeline"]}, {"change", shown}})["id"];
  Json moved = listed(added["id"]);
  for (auto key : {"problems", "missingAccess", "nodeAccounts"}) moved.erase(key);
  moved["nodes"][0]["position"] = Json{{"x", 900}, {"y", 500}};
  ASSERT_TRUE(c.call("pipelines_save", {{"workflow", moved}}).ok);
  EXPECT_FALSE(status()["proposals"][0].contains("outOfDate"));

  save_title(listed(added["id"]), "Edited on the canvas");
  Json card = status()["proposals"][0];
  EXPECT_EQ(card["id"], id);
  EXPECT_EQ(card["outOfDate"], true);
  EXPECT_EQ(logged("stale"), 1u);
  (void)status();
  EXPECT_EQ(logged("stale"), 1u);
  EXPECT_EQ(answer("pipeline_status", {{"id", id}})["status"], "stale");
  EXPECT_EQ(logged("stale"), 1u);
  // Dismissing the notice takes the card away and logs nothing.
  c.ok("ai_apps_dismiss_proposal", {{"id", id}});
  EXPECT_EQ(status()["proposals"].size(), 0u);
  EXPECT_EQ(logged("dismissed"), 0u);
}

// Accepting fails when the save does (the store refuses writes): the change stays waiting, not
// stale, and is accepted once the store writes again.
TEST_F(AiApps, AFailedSaveLeavesTheChangeWaiting) {
  const std::string w = add_pipeline("Stretch")["id"];
  Json read = read_pipeline("Stretch");
  Json shown = read;
  set_title(shown, "Walk around");
  const std::string id = answer("propose_change", {{"pipeline", read["pipeline"]}, {"change", shown}})["id"];
  auto p = c.states.get<pipelines::engine::Pipelines>();
  const auto query_only = [&](bool on) {
    auto locked = pipelines::store::lock_open_store(*p->store);
    ASSERT_TRUE(locked);
    ASSERT_TRUE((*locked)->db->exec(on ? "PRAGMA query_only = 1" : "PRAGMA query_only = 0"));
  };
  query_only(true);
  EXPECT_FALSE(c.call("ai_apps_accept_change", {{"id", id}}).ok);
  query_only(false);
  EXPECT_EQ(answer("pipeline_status", {{"id", id}})["status"], "waiting_for_user");
  EXPECT_FALSE(status()["proposals"][0].contains("outOfDate"));
  EXPECT_EQ(logged("stale"), 0u);
  EXPECT_EQ(title_of(c.ok("ai_apps_accept_change", {{"id", id}})), "Walk around");
  EXPECT_EQ(title_of(listed(w)), "Walk around");
}

TEST_F(AiApps, AChangeToAPipelineSavedInBetweenIsStale) {
  Json proposed = answer("propose_pipeline", {{"pipeline", draft("Water")}});
  Json view = c.ok("ai_apps_open_proposal", {{"id", proposed["id"]}});
  auto finished = c.call("pipelines_draft_finish", {{"draftId", view["id"]}, {"bindings", Json::object()}});
  ASSERT_TRUE(finished.ok);
  Json read = read_pipeline("Water");
  Json shown = read;
  set_title(shown, "Water twice");
  const std::string id = answer("propose_change", {{"pipeline", read["pipeline"]}, {"change", shown}})["id"];

  // The canvas saves the pipeline before the user accepts.
  Json w = finished.value;
  for (auto key : {"problems", "missingAccess", "nodeAccounts"}) w.erase(key);
  for (auto& node : w["nodes"])
    if (node["typeId"] == "local.notify.desktop") node["config"]["title"] = "Drink water";
  auto saved = c.call("pipelines_save", {{"workflow", w}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_FALSE(c.call("ai_apps_accept_change", {{"id", id}}).ok);
  EXPECT_EQ(answer("pipeline_status", {{"id", id}})["status"], "stale");
  EXPECT_EQ(status()["proposals"][0]["outOfDate"], true);
}

// app_connections marks the app as wanted and waits for the sampler: a stand-in sampler thread
// gathers the marked app's connections into a new snapshot, the way the real one does on its next
// tick. A snapshot from before the ask, even one holding the app, is never the answer; without a
// new one the call fails after its four seconds and the user is not asked.
TEST_F(AiApps, AppConnectionsWaitForASnapshotTakenAfterTheAsk) {
  c.states.manage(std::make_shared<monitor::LatestSnapshot>());
  c.states.manage(std::make_shared<monitor::WantedApps>());
  auto latest = c.states.get<monitor::LatestSnapshot>();
  auto wanted = c.states.get<monitor::WantedApps>();
  auto snapshot_with = [](std::string ip) {
    auto s = std::make_shared<monitor::Snapshot>();
    s->timestamp_ms = static_cast<std::uint64_t>(core::now_ms());
    s->apps.push_back(monitor::AppUsage{.id = "editor", .name = "Editor"});
    s->connections["editor"].remotes.push_back(monitor::RemoteEndpoint{.ip = std::move(ip)});
    return s;
  };
  latest->store(snapshot_with("192.0.2.1"));  // before the ask
  std::atomic<bool> answering{true}, done{false};
  std::thread sampler([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (answering && wanted->take_live(core::system_clock().monotonic_ms()).contains("editor"))
        latest->store(snapshot_with("198.51.100.7"));
    }
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& t;
    ~Join() { done = true; t.join(); }
  } join{done, sampler};

  auto call = start("app_connections", {{"app", "Editor"}});
  std::vector<mcp_server::gate::PendingRequest> w;
  for (int i = 0; i < 800 && w.empty(); ++i) {
    w = registry->pending->waiting();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(w.size(), 1u);
  const auto& question = std::get<mcp_server::gate::CallQuestion>(w[0].kind);
  EXPECT_EQ(question.title, "Who Editor is talking to");
  EXPECT_NE(question.preview.find("198.51.100.7"), std::string::npos) << question.preview;
  EXPECT_EQ(question.preview.find("192.0.2.1"), std::string::npos) << question.preview;
  c.ok("ai_apps_decide", {{"id", w[0].id}, {"allow", true}});
  auto allowed = call.get();
  EXPECT_FALSE(allowed.is_error) << allowed.text;
  EXPECT_EQ(allowed.text, question.preview);  // what the user saw, byte for byte

  // The app's connections can't be had any more (it exited): about four seconds, then the failure.
  answering = false;
  latest->store(snapshot_with("192.0.2.1"));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(refusal("app_connections", {{"app", "Editor"}}), "Talvick couldn't read that app's connections in time.");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(3900));
  EXPECT_TRUE(registry->pending->waiting().empty());
}

TEST_F(AiApps, ProposedActionsAreCheckedBeforeACardIsMade) {
  c.states.manage(std::make_shared<actions::Actions>());
  EXPECT_EQ(refusal("propose_action", {{"kind", "kill_process"}, {"target", "x"}, {"reason", "r"}}),
            "\u201ckind\u201d must be quit_app, turn_off_startup_item or clear_cache.");
  EXPECT_EQ(refusal("propose_action", {{"kind", "  "}, {"target", "x"}, {"reason", "r"}}), "\u201ckind\u201d is missing.");
  EXPECT_EQ(refusal("propose_action", {{"kind", "quit_app"}, {"reason", "r"}}), "\u201ctarget\u201d is missing.");
  EXPECT_EQ(answer("action_status", {{"id", "never-made"}})["status"], "unknown_or_expired");
}

}  // namespace
}  // namespace talvick::test
