// The step-type and pipeline-check tools over the program's whole node catalog, as AI apps meet
// it: every offered type is listed, described and found, and drafts (good, wrong and hostile)
// come back as the check's answer.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "app/node_families.h"
#include "mcp_server/pipeline_tools/pipeline_tools.h"
#include "mcp_server/tools/tools.h"
#include "pipelines/registry/registry.h"

namespace talvick::mcp_server {
namespace {

// Runs the AI-app tools against the real node registry instead of a made-up one, so a type that
// breaks a listing, a description or a check shows up here by its id. The registry is filled on
// the first call of the accessor and shared read-only by the tests after that, so they can run
// alone or in any order. Small builders put together drafts as JSON; these go through the check,
// whose result holds problems and perhaps a parsed draft, and then through the report, which turns
// that result into the answer an app reads.
const registry::Registry& full_catalog() {
  static const registry::Registry& r = [&]() -> const registry::Registry& {
    app::register_node_families();
    return registry::node_registry();
  }();
  return r;
}

// The id and type are taken as given, so a test can pass empty, repeated or overlong ones.
Json step(std::string id, std::string type, Json config = Json::object(), bool position = true) {
  Json s{{"id", std::move(id)}, {"typeId", std::move(type)}, {"config", std::move(config)}};
  if (position) s["position"] = Json{{"x", 0}, {"y", 0}};
  return s;
}
// The port names are fixed, so a draft built with this only joins steps that have an "out" and an
// "in" port.
Json edge(std::string from, std::string to) {
  return Json{{"fromNode", from}, {"fromPort", "out"}, {"toNode", to}, {"toPort", "in"}};
}
Json doc(Json nodes, Json edges = Json::array()) {
  return Json{{"name", "From an AI app"}, {"nodes", std::move(nodes)}, {"edges", std::move(edges)}};
}

TEST(CatalogTools, EveryOfferedTypeIsListedAndDescribed) {
  const auto& r = full_catalog();
  // Without a floor on the count, an empty registry would let the loops below pass without
  // checking anything.
  ASSERT_GT(r.types.size(), 50u);
  const Json index = list_step_types_tool(r, std::nullopt, std::nullopt);
  std::set<std::string> listed;
  std::string previous;
  for (const auto& c : index.at("categories")) {
    // The comparison is strict and starts from an empty string, so categories must be sorted,
    // named and free of repeats.
    EXPECT_LT(previous, c.at("category").get<std::string>());
    previous = c.at("category");
    EXPECT_FALSE(c.at("steps").empty());
    // In the unfiltered index a step is an array with its type id first; the filtered list used
    // further down gives objects with a "type" member.
    for (const auto& s : c.at("steps")) listed.insert(s.at(0));
  }
  std::size_t offered = 0;
  for (const auto& t : r.types) {
    // A type that isn't offered must be absent from the index, and the rest of the loop doesn't
    // apply to it.
    if (!is_offered_step_type(t)) {
      EXPECT_EQ(listed.count(std::string(t.type_id)), 0u) << t.type_id;
      continue;
    }
    ++offered;
    EXPECT_EQ(listed.count(std::string(t.type_id)), 1u) << t.type_id;
    const Json d = pipeline_drafting_help(t, r.types);
    EXPECT_EQ(d.at("type"), t.type_id);
    EXPECT_TRUE(d.at("test").is_string());
    // The example step's settings are only settings the app fills in itself.
    for (auto it = d.at("example_node").at("config").begin(); it != d.at("example_node").at("config").end(); ++it) {
      // Stays false when the key isn't among the described settings at all, so an example with an
      // unknown setting fails just like one with a "chosen_by" setting.
      bool found = false;
      for (const auto& s : d.at("settings"))
        if (s.at("key") == it.key()) found = !s.contains("chosen_by");
      EXPECT_TRUE(found) << t.type_id << " " << it.key();
    }
    // Account ports show in the description, never in the list.
    const Json summary = list_step_types_tool(r, t.category, std::string(t.type_id)).at("steps");
    // The search text may match other types too, so the type is looked for among the results
    // rather than expected to be the only one.
    bool seen = false;
    for (const auto& s : summary)
      if (s.at("type") == t.type_id) {
        seen = true;
        for (const auto& p : s.at("inputs")) EXPECT_NE(p.at("type"), "account") << t.type_id;
      }
    EXPECT_TRUE(seen) << t.type_id;
  }
  // Each offered type was found above, so equal counts mean the index lists nothing beyond them.
  EXPECT_EQ(listed.size(), offered);
  EXPECT_TRUE(listed.count("mcp.tool") && listed.count("custom.script"));
}

TEST(CatalogTools, GmailSearchAndHiddenTypes) {
  const auto& r = full_catalog();
  const Json a = list_step_types_tool(r, std::nullopt, "Send GMAIL");
  std::vector<std::string> types;
  for (const auto& s : a.at("steps")) types.push_back(s.at("type"));
  EXPECT_NE(std::find(types.begin(), types.end(), "gmail.action.send"), types.end());
  const Json b = list_step_types_tool(r, std::nullopt, "gmail send");
  // Equal answers show that neither letter case nor word order changes what a search finds.
  EXPECT_EQ(a, b);
  // The two types left out are ones the index does list, as the test above requires.
  for (const auto& t : r.types)
    if (t.hidden && t.type_id != "custom.script" && t.type_id != "mcp.tool") {
      const std::vector<std::string> one{std::string(t.type_id)};
      // Asking for a hidden type still gives an answer, not a failure: no steps, and the id back
      // under "unknown", the same as for an id that doesn't exist.
      const Json d = *step_type_detail_tool(r, one);
      EXPECT_TRUE(d.at("steps").empty()) << t.type_id;
      EXPECT_EQ(d.at("unknown"), Json::array({t.type_id}));
    }
  const std::vector<std::string> send{"gmail.action.send"};
  const Json gmail = step_type_detail_tool(r, send)->at("steps").at(0);
  EXPECT_FALSE(gmail.at("account").is_null());
  EXPECT_EQ(gmail.at("account").at("provider"), "google");
}

TEST(CatalogTools, CheckPipelineAnswers) {
  const auto& r = full_catalog();
  const ai::AiSettings settings;
  const Json good = doc(Json::array({step("every", "local.schedule.every"), step("tell", "local.notify.desktop")}),
                        Json::array({edge("every", "tell")}));
  const Json ok = check_pipeline_report(check_pipeline_tool(r, good, settings, true));
  EXPECT_EQ(ok.at("ok"), true) << ok.dump(2);
  // Neither step adds an account box, so the count equals the steps sent; the Gmail draft in the
  // next test counts more than it sent.
  EXPECT_EQ(ok.at("nodes"), 2) << ok.dump(2);
  EXPECT_TRUE(ok.at("still_to_fill").is_array());
  EXPECT_TRUE(ok.at("permissions").is_array());
  EXPECT_EQ(ok.at("laid_out_by_talvick"), false);

  // An array in place of the pipeline object. The whole answer is compared, so a change of wording
  // or of members shows here.
  const Json bad = check_pipeline_report(check_pipeline_tool(r, Json::array(), settings, true));
  EXPECT_EQ(bad.dump(),
            R"({"errors":["The pipeline must be a JSON object with name, nodes and edges."],)"
            R"("next":"Fix these and check again. step_type_detail lists each step's settings and ports.","ok":false})");
}

TEST(CatalogTools, GoogleOwnClientCheck) {
  const auto& r = full_catalog();
  // A Google step with an email-account version, and one without.
  const registry::NodeType* versioned = nullptr;
  const registry::NodeType* plain = nullptr;
  // Keeps the first action of each sort. An email version counts only if the registry really has
  // that type, because the message quotes its name and id.
  for (const auto& t : r.types) {
    if (!t.needs_own_client || !is_offered_step_type(t) || t.kind != pipelines::store::NodeKind::Action) continue;
    const bool has_version = t.email_version && registry::find_type(r, *t.email_version);
    if (has_version && !versioned) versioned = &t;
    if (!has_version && !plain) plain = &t;
  }
  // Must stop the test here, since the next line follows this pointer.
  ASSERT_TRUE(versioned);
  const registry::NodeType* email = registry::find_type(r, *versioned->email_version);
  const std::string vid(versioned->type_id);
  // 72 characters with a line break near the end, so the cut at 64 also drops the break. The 76
  // bytes compared below are 6 for the opening, 64 letters, 3 for "…" in UTF-8 and 3 for the
  // closing.
  const std::string long_id = std::string(70, 'g') + "\nx";
  Json nodes = Json::array({step("every", "local.schedule.every"), step("g1", vid), step("g1", vid), step(long_id, vid)});
  // Added last because messages follow the order of the steps, which puts this one at index 2.
  if (plain) nodes.push_back(step("p", std::string(plain->type_id)));
  const Json document = doc(nodes);
  const ai::AiSettings settings;
  const auto without = check_pipeline_tool(r, document, settings, false);
  EXPECT_FALSE(without.draft);
  // Two distinct ids give two messages, the plain step a third, and the repeated id at least one
  // from the validator: 4, or 3 without a plain step. The indexes read below rely on this.
  ASSERT_GE(without.problems.size(), plain ? 4u : 3u);
  const std::string tail =
      " set up their own client (Pipelines → Accounts → Google, guided setup).";
  EXPECT_EQ(without.problems[0],
            "Node `g1` (" + std::string(versioned->name) +
                "): needs the user's own Google client, which isn't set up in this Talvick, so it can't run. "
                "Use the email-account version, “" + std::string(email->name) + "” (" + std::string(email->type_id) +
                "), or the user can" + tail);
  // The same id twice gives one message; a long id is cut to 64 characters and "…".
  EXPECT_EQ(without.problems[1].substr(0, 76), "Node `" + std::string(64, 'g') + "…` (");
  // Index of the first message after the Google ones: 2, or 3 when there is a plain step.
  std::size_t next = 2;
  if (plain) {
    EXPECT_EQ(without.problems[2], "Node `p` (" + std::string(plain->name) +
                                       "): needs the user's own Google client, which isn't set up in this Talvick, "
                                       "so it can't run. The user can" + tail);
    next = 3;
  }
  // Then the validator's own errors (here: the repeated id).
  EXPECT_EQ(without.problems[next].find("own Google client"), std::string::npos);

  // The same draft with the client set up: the repeated id may still be reported, but no message
  // may mention the client.
  const auto with = check_pipeline_tool(r, document, settings, true);
  for (const auto& p : with.problems) EXPECT_EQ(p.find("own Google client"), std::string::npos) << p;

  // A draft that passes the validator fails on the Google step alone when no client signs in.
  const Json one = doc(Json::array({step("g", "gmail.trigger.new_email")}));
  const auto passes = check_pipeline_tool(r, one, settings, true);
  const auto refused = check_pipeline_tool(r, one, settings, false);
  EXPECT_TRUE(passes.problems.empty()) << passes.problems.front();
  EXPECT_TRUE(passes.draft);
  // The parsed pipeline holds the account boxes the check added, and the answer counts them.
  ASSERT_TRUE(passes.draft);
  EXPECT_EQ(check_pipeline_report(passes).at("nodes"), passes.draft->pipeline.nodes.size());
  EXPECT_GT(passes.draft->pipeline.nodes.size(), 1u);
  // Exactly one message, so the missing client is the only reason for the refusal.
  ASSERT_EQ(refused.problems.size(), 1u);
  EXPECT_EQ(refused.problems[0].substr(0, 10), "Node `g` (");
  EXPECT_FALSE(refused.draft);
  EXPECT_EQ(check_pipeline_report(refused).at("ok"), false);

  // 45 Google steps of one type under distinct ids: the first 40 messages and how many more.
  Json crowd = Json::array();
  // Distinct ids matter, since messages for a repeated id fold into one and the cap would not be
  // reached.
  for (int i = 0; i < 45; ++i) crowd.push_back(step("t" + std::to_string(i), "gmail.trigger.new_email"));
  const auto capped = check_pipeline_tool(r, doc(crowd), settings, false);
  // 40 messages plus the closing line; t0 to t39 are named and 45 - 40 = 5 are only counted.
  ASSERT_EQ(capped.problems.size(), 41u);
  EXPECT_EQ(capped.problems[39].substr(0, 10), "Node `t39`");
  EXPECT_EQ(capped.problems[40], "…and 5 more.");
}

TEST(CatalogTools, CheckPipelineHostileDrafts) {
  const auto& r = full_catalog();
  const ai::AiSettings settings;
  Json deep = Json::array();
  Json* cursor = &deep;
  // Only the innermost array grows, so the pointer into it stays valid while 100 levels are added
  // inside the outer one.
  for (int i = 0; i < 100; ++i) {
    cursor->push_back(Json::array());
    cursor = &cursor->back();
  }
  Json many = Json::array();
  // Each id is different, so the size of the draft is what gets tested and not repeated ids.
  for (int i = 0; i < 10'000; ++i) many.push_back(step("n" + std::to_string(i), "local.notify.desktop"));
  struct Case {
    const char* what;
    Json document;
  } cases[] = {
      {"deep config", doc(Json::array({step("a", "local.schedule.every", Json{{"deep", deep}})}))},
      {"ten thousand nodes", doc(many)},
      {"unknown types", doc(Json::array({step("a", "no.such.type"), step("b", "")}))},
      {"duplicate ids", doc(Json::array({step("a", "local.schedule.every"), step("a", "local.notify.desktop")}))},
      {"edges to nowhere", doc(Json::array({step("a", "local.schedule.every")}), Json::array({edge("a", "zz")}))},
      {"ids of every kind", doc(Json::array({Json{{"id", 5}, {"typeId", nullptr}}, Json("x"), Json(nullptr)}))},
      {"name object", Json{{"name", Json::object()}, {"nodes", Json::array()}, {"edges", Json::array()}}},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const auto check = check_pipeline_tool(r, c.document, settings, false);
    const Json report = check_pipeline_report(check);
    EXPECT_EQ(report.at("ok"), false) << c.what;
    EXPECT_FALSE(report.at("errors").empty()) << c.what;
    // 40 messages and one line for the rest, so even ten thousand bad steps can't make the answer
    // grow without limit.
    EXPECT_LE(report.at("errors").size(), 41u) << c.what;
    // A wide limit, meant to catch a check whose time explodes with size or depth, not to measure
    // speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.what;
  }
}

}  // namespace
}  // namespace talvick::mcp_server
