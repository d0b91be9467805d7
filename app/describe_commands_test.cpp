/*
 * Drives the two description commands through the command layer against a scripted model server,
 * and checks both what the page receives and what goes out over HTTP. The fixture registers the
 * states the commands look up: the AI settings and client, a history database and a stored
 * snapshot of two running apps. A test fills chat_script first, then calls a command, then reads
 * the recorded requests back from the fake. Chat and web search reach the same fake server, so the
 * number of requests tells a cached answer from a fresh one and from one that used a search.
 */
#include "app/describe_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/ai.h"
#include "ai/describe.h"
#include "monitor/history.h"
#include "monitor/sampler.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/app_commands.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_endpoints.h"

namespace talvick::app {
namespace {

using core::Json;
using test::FakeOllama;

// These four keys are the model's own part. The webQuery, sources, model and createdMs of a
// finished description are added by the command.
constexpr const char* kKnown =
    R"({"summary":"Firefox is a web browser made by Mozilla.","activity":"It shows web pages.","known":true,"publisher":"Mozilla"})";
// With known false the command suggests a web query, or runs it at once when always_allow_web is
// on, so this reply is what starts the search path.
constexpr const char* kUnknown =
    R"({"summary":"I don't recognise this program.","activity":"It uses a little memory.","known":false,"publisher":null})";

// Memory is given in bytes, so callers write 300u << 20 for 300 units of 2^20. Parent and CPU load
// are fixed because no test here checks them.
monitor::ProcessInfo process(std::uint32_t pid, std::string name, std::optional<std::string> exe,
                             std::uint64_t memory) {
  monitor::ProcessInfo p;
  p.pid = pid;
  p.parent_pid = 1;
  p.name = std::move(name);
  p.exe = std::move(exe);
  p.memory_bytes = memory;
  p.cpu_percent = 3.25f;
  return p;
}

// Members are built in the order they are declared, and the constructor body then joins them. The
// endpoints need the fake's address, and the HTTP client needs the runtime inside commands, so
// both must stay declared ahead of their use.
class DescribeCommandsTest : public ::testing::Test {
 protected:
  DescribeCommandsTest() {
    FakeOllama::Model m;
    m.name = "qwen3:8b";
    m.size = 5'225'000'000;
    fake.add_model(m);
    ai::AiSettings s;
    s.ollama_url = fake.base();
    ai_state = std::make_shared<ai::Ai>(s, dir.path() / "settings.json");
    // The client runs on the same runtime as the commands, so a command that awaits a chat reply
    // is resumed by the loop that carries the request.
    ai_state->ollama_client = std::make_shared<core::HttpClient>(commands.runtime);
    ai_state->keychain = keychain;
    commands.states.manage(ai_state);
    // The holder is registered, not the snapshot in it, so a test can later store another
    // snapshot, or null, and the commands see the change.
    commands.states.manage(latest);
    auto db = monitor::open_history_db(dir.path() / "history.sqlite3");
    EXPECT_TRUE(db) << db.error().message;
    history = std::make_shared<monitor::History>(std::move(*db));
    commands.states.manage(history);

    auto snap = std::make_shared<monitor::Snapshot>();
    snap->timestamp_ms = 1'000;
    monitor::AppUsage firefox;
    firefox.id = "firefox";
    firefox.name = "Firefox";
    // Two processes share one executable and add up to (300 + 100) << 20 bytes. The first test
    // relies on that sum and on the two differing names.
    firefox.processes = {process(10, "firefox", "/usr/lib/firefox/firefox", 300u << 20),
                         process(11, "Web Content", "/usr/lib/firefox/firefox", 100u << 20)};
    monitor::AppUsage tool;
    tool.id = "mystery";
    tool.name = "mystery";
    tool.processes = {process(20, "mystery", "/opt/mystery/mystery", 1u << 20)};
    snap->apps = {firefox, tool};
    latest->store(snap);
  }

  // An app subject is found by its appId and leaves pids empty; process and group subjects pass
  // the pids they cover.
  static Json subject(std::string kind, std::string app, std::string label, Json pids = Json::array()) {
    return Json{{"kind", kind}, {"appId", app}, {"label", label}, {"pids", pids}};
  }
  // For calls that should succeed. Tests of failures use commands.refused, which hands back the
  // error text instead.
  Json describe(const Json& subj, bool refresh = false, bool web = false) {
    return commands.ok("ai_describe", {{"subject", subj}, {"refresh", refresh}, {"useWeb", web}});
  }
  std::vector<Json> chats() { return fake.bodies("/api/chat"); }

  test::TempDir dir;
  FakeOllama fake;
  // Sends web searches to the fake as well, so that no test reaches the real service. It reads
  // fake.base(), which is why fake is declared above it.
  test::ScopedEndpoints endpoints{[this](core::Endpoints& e) { e.ollama_web_search = fake.base(); }};
  // The test and the Ai state share this store, so a key set halfway through a test is seen by the
  // next command. It starts without a key.
  std::shared_ptr<platform::fake::MemorySecretStore> keychain =
      std::make_shared<platform::fake::MemorySecretStore>();
  test::AppCommands commands;
  std::shared_ptr<ai::Ai> ai_state;
  std::shared_ptr<monitor::LatestSnapshot> latest = std::make_shared<monitor::LatestSnapshot>();
  std::shared_ptr<monitor::History> history;
};

// One scripted reply serves two calls: the first must use the model, the second must not.
TEST_F(DescribeCommandsTest, AsksTheModelOnceThenAnswersFromTheCache) {
  fake.chat_script = {std::string(kKnown)};
  const Json first = describe(subject("app", "firefox", "Firefox"));
  EXPECT_EQ(first["cached"], false);
  // The model said known is true, so there is nothing to look up and no query is offered.
  EXPECT_TRUE(first["suggestedWebQuery"].is_null());
  const Json& d = first["description"];
  std::vector<std::string> keys;
  for (const auto& [k, _] : d.items()) keys.push_back(k);
  // The match is on the whole set of keys, so a field added to the description fails here until
  // the page's contract is updated too.
  EXPECT_THAT(keys, testing::UnorderedElementsAre("key", "summary", "activity", "known", "publisher",
                                                  "webQuery", "sources", "model", "createdMs"));
  EXPECT_EQ(d["key"], "app:firefox");
  EXPECT_EQ(d["publisher"], "Mozilla");
  EXPECT_EQ(d["model"], "qwen3:8b");
  EXPECT_TRUE(d["webQuery"].is_null());

  // The exact request: schema as the format, temperature 0.2, the system text and the facts.
  const auto sent = chats();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["stream"], false);
  EXPECT_EQ(sent[0]["format"], ai::describe_answer_schema());
  EXPECT_EQ(sent[0]["options"]["temperature"], 0.2);
  ASSERT_EQ(sent[0]["messages"].size(), 2u);
  EXPECT_EQ(sent[0]["messages"][0]["content"], std::string(ai::kDescribeSystemMessage));
  // Comparing with the constant alone would pass after any edit to it. The fixed size makes a
  // change of the prompt's length show up as a failure.
  EXPECT_EQ(std::string(ai::kDescribeSystemMessage).size(), 544u);
  const std::string user = sent[0]["messages"][1]["content"];
  ASSERT_THAT(user, testing::StartsWith("Facts (JSON):\n{"));
  // The heading "Facts (JSON):" and its line break take 14 characters, so the rest starts at the
  // brace. Parsing that whole rest also shows that nothing follows the object in a question
  // without search results.
  const Json facts = Json::parse(user.substr(14));
  EXPECT_EQ(facts["app"], "Firefox");
  EXPECT_EQ(facts["process_count"], 2);
  // The names come in byte order, where a capital W sorts before a small f, although the snapshot
  // lists the other process first.
  EXPECT_EQ(facts["process_names"], Json::array({"Web Content", "firefox"}));
  EXPECT_EQ(facts["executable"], "/usr/lib/firefox/firefox");
  // 400 << 20 bytes divided by 2^20 gives 400.0. A division by a million would give about 419.4,
  // so this pins the unit.
  EXPECT_EQ(facts["usage_now"]["memory_mb"], 400.0);

  // The second ask is served from the cache, even with Ollama gone.
  fake.server().stop();
  const Json second = describe(subject("app", "firefox", "Firefox"));
  EXPECT_EQ(second["cached"], true);
  // Equality covers createdMs as well: a cached description keeps the time it was made and isn't
  // stamped again.
  EXPECT_EQ(second["description"], d);
  EXPECT_EQ(chats().size(), 1u);
}

TEST_F(DescribeCommandsTest, UnknownProgramSuggestsAQueryAndIsListed) {
  fake.chat_script = {std::string(kUnknown)};
  const Json answer = describe(subject("process", "mystery", "mystery", Json::array({20})));
  // A process is keyed by its executable's path, where an app is keyed by its id, so the stored
  // text doesn't depend on the pid.
  EXPECT_EQ(answer["description"]["key"], "exe:/opt/mystery/mystery");
  EXPECT_EQ(answer["description"]["known"], false);
  EXPECT_EQ(answer["suggestedWebQuery"], "\"mystery\" Linux process");
  EXPECT_EQ(commands.ok("ai_unknown_keys"), Json::array({"exe:/opt/mystery/mystery"}));
  // From the cache the suggestion is made again.
  EXPECT_EQ(describe(subject("process", "mystery", "mystery", Json::array({20})))["suggestedWebQuery"],
            "\"mystery\" Linux process");
}

TEST_F(DescribeCommandsTest, FailuresOfTheSubjectTheModelAndItsAnswer) {
  // The first subject names an app the snapshot lacks. The next names a listed app, but its pid 99
  // belongs to no process there; both get the same text.
  EXPECT_EQ(commands.refused("ai_describe", {{"subject", subject("app", "gone", "Gone")}, {"refresh", false}, {"useWeb", false}}),
            "it isn't running any more");
  EXPECT_EQ(commands.refused("ai_describe", {{"subject", subject("group", "firefox", "x", Json::array({99}))}, {"refresh", false}, {"useWeb", false}}),
            "it isn't running any more");
  // Each malformed answer fails as unusable and keeps nothing.
  const std::pair<std::string, std::string> answers[] = {
      {R"({"summary":"s","activity":"a","publisher":null})", "missing field `known`"},
      {R"({"summary":"s","activity":"a","known":true} and more)", "trailing characters"},
      {R"({"summary":"s","activity":"a","known":"yes"})", "invalid type"},
      {"not json", ""},
  };
  for (const auto& [text, why] : answers) {
    fake.chat_script = {text};
    // Refresh is on, so each round has to ask the model and can't be satisfied by a stored
    // description.
    const std::string error = commands.refused(
        "ai_describe", {{"subject", subject("app", "firefox", "Firefox")}, {"refresh", true}, {"useWeb", false}});
    EXPECT_THAT(error, testing::StartsWith("the model's answer wasn't usable: ")) << text;
    EXPECT_THAT(error, testing::HasSubstr(why)) << text;
  }
  // This is the key under which the first test sees the same subject described, so a stored bad
  // answer would be found here.
  EXPECT_FALSE(ai::cached_description(*history, "app:firefox", 10'000));
  // A failed chat request gives its local-AI text.
  fake.chat_script = {std::nullopt};
  EXPECT_EQ(commands.refused("ai_describe", {{"subject", subject("app", "firefox", "Firefox")}, {"refresh", true}, {"useWeb", false}}),
            "scripted failure");
  // No snapshot yet.
  latest->store(nullptr);
  EXPECT_EQ(commands.refused("ai_describe", {{"subject", subject("app", "firefox", "Firefox")}, {"refresh", false}, {"useWeb", false}}),
            "no sample yet");
}

TEST_F(DescribeCommandsTest, WebSearchOnAskAndAutomatically) {
  // Asked for without a key: refused before anything is sent.
  EXPECT_EQ(commands.refused("ai_describe", {{"subject", subject("app", "mystery", "mystery")}, {"refresh", false}, {"useWeb", true}}),
            "add an Ollama API key in the Ask panel's Settings");
  EXPECT_TRUE(chats().empty());

  ASSERT_TRUE(keychain->set(ai::kWebSearchKeyEntry, "sk-test"));
  Json results = Json::array();
  // Five results with padded content: the prompt checks below show the blanks trimmed, and the
  // sources check shows how many results are kept.
  for (int i = 1; i <= 5; ++i)
    results.push_back({{"title", "T" + std::to_string(i)}, {"url", "https://example.org/" + std::to_string(i)},
                       {"content", "  about mystery  "}});
  fake.override_path("/api/web_search", FakeOllama::json_reply({{"results", results}}));

  // alwaysAllowWeb on: one search and a second question in the same turn.
  ASSERT_TRUE(ai::update_ai_settings(*ai_state, [](ai::AiSettings& s) { s.always_allow_web = true; }));
  // Both replies say unknown on purpose. The suggestion disappears below because a search was
  // made, not because the program became known.
  fake.chat_script = {std::string(kUnknown), std::string(kUnknown)};
  const Json answer = describe(subject("app", "mystery", "mystery"));
  EXPECT_EQ(answer["description"]["webQuery"], "\"mystery\" Linux process");
  // Five results went into the second question, T1 to T5, but the description names just three of
  // them as sources.
  EXPECT_EQ(answer["description"]["sources"].size(), 3u);
  EXPECT_EQ(answer["description"]["sources"][0], Json({{"title", "T1"}, {"url", "https://example.org/1"}}));
  EXPECT_TRUE(answer["suggestedWebQuery"].is_null());
  const auto sent = chats();
  ASSERT_EQ(sent.size(), 2u);
  const std::string user = sent[1]["messages"][1]["content"];
  EXPECT_THAT(user, testing::HasSubstr("\n\nWeb search results for \"mystery\" Linux process:\n- T1 (https://example.org/1): about mystery\n"));
  EXPECT_THAT(user, testing::EndsWith("- T5 (https://example.org/5): about mystery\nUse the results only if they are clearly about this program."));
  // The search request: bearer key, the body's two keys.
  std::vector<test::HttpExchange> searches;
  for (const auto& r : fake.requests())
    if (r.target == "/api/web_search") searches.push_back(r);
  ASSERT_EQ(searches.size(), 1u);
  // The body is compared as text, so the order of its keys matters as well as their values.
  EXPECT_EQ(searches[0].body, R"({"max_results":5,"query":"\"mystery\" Linux process"})");
  EXPECT_EQ(searches[0].header("authorization"), "Bearer sk-test");

  // A failed automatic search keeps the first answer, with the suggestion.
  fake.override_path("/api/web_search", FakeOllama::json_reply({{"error", "down"}}, 500));
  // Refresh is needed because this app was described just above. One reply is enough: after a
  // failed search there is no second question.
  fake.chat_script = {std::string(kUnknown)};
  const Json kept = describe(subject("app", "mystery", "mystery"), true);
  EXPECT_TRUE(kept["description"]["webQuery"].is_null());
  EXPECT_EQ(kept["suggestedWebQuery"], "\"mystery\" Linux process");

  // Asked for: the search's failure texts.
  const std::pair<test::HttpReply, std::string> failures[] = {
      {FakeOllama::json_reply({{"error", "nope"}}, 401), "web search: the Ollama API key was rejected"},
      {FakeOllama::json_reply({{"error", "overloaded"}}, 500), "overloaded"},
      {[] { test::HttpReply r; r.status = 500; return r; }(), "HTTP 500 Internal Server Error"},
  };
  // A 401 gets a fixed text in place of the server's "nope", a 500 passes on the body's error, and
  // a 500 with no body falls back to the status line. Although this app has been described and
  // refresh is off, a search that was asked for is still made, and its failure becomes the
  // command's failure.
  for (const auto& [reply, text] : failures) {
    fake.override_path("/api/web_search", reply);
    EXPECT_EQ(commands.refused("ai_describe", {{"subject", subject("app", "mystery", "mystery")}, {"refresh", false}, {"useWeb", true}}),
              text);
  }
  test::HttpReply not_json;
  not_json.body = "<html>";
  fake.override_path("/api/web_search", not_json);
  EXPECT_THAT(commands.refused("ai_describe", {{"subject", subject("app", "mystery", "mystery")}, {"refresh", false}, {"useWeb", true}}),
              testing::StartsWith("unexpected response: "));
}

}  // namespace
}  // namespace talvick::app
