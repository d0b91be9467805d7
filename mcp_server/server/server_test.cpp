/*
 * Checks the server's texts and parsing helpers as plain functions, then the dispatcher, and last
 * the whole session over a local socket pair. The dispatcher tests run real coroutines on runtime
 * threads against a registry in memory, with made-up tool bodies and a clock that moves only when
 * a test advances it. Their usual course is to start a call, poll until its question is waiting,
 * answer that question and only then collect the future; collecting first would block on the
 * user's answer. Since calls finish on other threads, changes without a future to wait for are
 * polled for a limited time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "core/runtime.h"
#include "mcp_server/server/catalogue.h"
#include "mcp_server/server/dispatch.h"
#include "mcp_server/server/session.h"

namespace talvick::mcp_server::server {
namespace {

using core::Json;

TEST(Catalogue, ListsNineteenToolsReadOnesMarked) {
  Json list = tools_list_result()["tools"];
  // Stops the test on a wrong count, since the fixed indexes below would be meaningless then.
  ASSERT_EQ(list.size(), 19u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Ties the mark to position: the ten Read tools have to come first in the catalogue.
    EXPECT_EQ(list[i].contains("annotations"), i < 10) << i;
    EXPECT_EQ(list[i]["inputSchema"]["additionalProperties"], false);
    EXPECT_EQ(list[i]["inputSchema"]["type"], "object");
  }
  EXPECT_EQ(list[0]["name"], "machine_summary");
  EXPECT_EQ(list[18]["name"], "pipeline_status");
  // JSON arrays compare in order, so "pipeline" has to be listed before "change".
  EXPECT_EQ(list[17]["inputSchema"]["required"], Json::array({"pipeline", "change"}));
  // Counts bytes, not characters. It fails on an edit that changes the length, and the number is
  // then updated along with the text.
  EXPECT_EQ(kInstructions.size(), 848u);
}

TEST(Prompts, ArgumentTextTable) {
  struct Case {
    Json args;
    std::string first_line;
  };
  const std::string fallback = "Make me a Talvick pipeline: (I'll say what it should do when you ask.)";
  // A missing, non-text or blank "what" gives the fallback. Otherwise the ends are trimmed and
  // each run of whitespace becomes one space. The value is put in once, so a "{what}" inside it
  // stays as typed. Long text is cut to 500 characters: of 600 letters, 499 remain and the
  // ellipsis is the 500th.
  const Case cases[] = {
      {Json(), fallback},
      {Json::object(), fallback},
      {{{"what", 5}}, fallback},
      {{{"what", " \n \t "}}, fallback},
      {{{"what", "  mail me\t when\nit rains  "}}, "Make me a Talvick pipeline: mail me when it rains"},
      {{{"what", "say {what}"}}, "Make me a Talvick pipeline: say {what}"},
      {{{"what", std::string(600, 'a')}}, "Make me a Talvick pipeline: " + std::string(499, 'a') + "\u2026"},
  };
  for (const auto& c : cases) {
    // A null row stands for a request without arguments and is passed as a null pointer, which is
    // a different input from the empty object in the next row.
    auto text = mcp_prompt_argument_text("make_pipeline", c.args.is_null() ? nullptr : &c.args);
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line) << c.args.dump();
  }
  Json any = {{"what", "x"}};
  EXPECT_EQ(mcp_prompt_argument_text("why_slow", &any), std::string(kWhySlowText));
  // Prompt names match byte for byte: neither another case nor a trailing space is forgiven.
  EXPECT_FALSE(prompt_get_result("Why_slow", nullptr));
  EXPECT_FALSE(prompt_get_result("why_slow ", nullptr));
  // The 6 is the length of "{what}", the only part of the template that is replaced.
  EXPECT_EQ(mcp_prompt_argument_text("make_pipeline", nullptr).size(),
            kMakePipelineTemplate.size() - 6 + std::string(kNoWhat).size());
}

TEST(Handshake, ProtocolVersionAndClientNameTables) {
  // A version the server knows is echoed. Everything else, be it newer, older, null or a known one
  // with a trailing space, is answered with 2025-11-25.
  const std::pair<Json, std::string> versions[] = {
      {"2025-06-18", "2025-06-18"}, {"2024-11-05", "2024-11-05"}, {"2026-07-28", "2025-11-25"},
      {"2027-01-01", "2025-11-25"}, {"2024-01-01", "2025-11-25"}, {"2025-06-18 ", "2025-11-25"},
      {Json(), "2025-11-25"},
  };
  for (const auto& [v, want] : versions) EXPECT_EQ(answered_protocol_version(v), want) << v.dump();

  // A title is preferred to the name, even a blank one: "usable" is not used when the title is
  // only spaces. Line breaks become spaces, and 80 letters are cut to 60 characters, 59 of them
  // letters and the last the ellipsis.
  const std::pair<Json, std::string> names[] = {
      {{{"name", "Claude\nCode"}}, "Claude Code"},
      {{{"name", "n"}, {"title", std::string(80, 't')}}, std::string(59, 't') + "\u2026"},
      {{{"name", "usable"}, {"title", "  "}}, "An unnamed AI app"},
      {{{"version", "1"}}, "An unnamed AI app"},
  };
  for (const auto& [info, want] : names) EXPECT_EQ(client_name(&info), want) << info.dump();
  EXPECT_EQ(client_name(nullptr), "An unnamed AI app");
}

TEST(DraftArgument, ReadsObjectsAndTheirText) {
  auto obj = read_draft_argument({{"pipeline", {{"name", "x"}}}}, "pipeline");
  ASSERT_TRUE(obj);
  EXPECT_EQ((*obj)["name"], "x");
  auto text = read_draft_argument({{"pipeline", "{\"name\": \"x\"}"}}, "pipeline");
  ASSERT_TRUE(text);
  // Both ways of sending the draft have to give the same value, so later code needn't know which
  // was used.
  EXPECT_EQ(*text, *obj);
  auto bad = read_draft_argument({{"pipeline", "{"}}, "pipeline");
  EXPECT_EQ(bad.error().message, "\u201cpipeline\u201d isn't valid JSON.");
  auto none = read_draft_argument(Json::object(), "pipeline");
  EXPECT_EQ(none.error().message, "\u201cpipeline\u201d is missing: send the draft as an object.");
  // A number is neither an object nor text, so it is refused although the key is present.
  EXPECT_FALSE(read_draft_argument({{"pipeline", 3}}, "pipeline"));
}

// The dispatcher against a registry in memory, on a manual clock.
struct Dispatch : ::testing::Test {
  // Members are destroyed in reverse order, so the runtime and the clock, declared first, outlive
  // the registry that was built with the clock.
  core::Runtime runtime{2, 1};
  core::ManualClock clock;
  std::shared_ptr<AiAppsRegistry> registry =
      load_ai_apps_registry(std::nullopt, nullptr, clock, ai::IdentifyingStrings{"alice", "/home/alice", "box"});

  void SetUp() override {
    // The propose body is left unset, so no test here can get a Proposal tool's real answer; such
    // a call would end in kNotInThisBuild.
    auto bodies = std::make_shared<ToolBodies>();
    bodies->read = [](std::string_view tool, const Json&) -> asio::awaitable<core::Result<Json>> {
      // The path contains the "alice" and "/home/alice" given to the registry as identifying
      // strings, which gives the redaction test something to find.
      co_return Json{{"tool", tool}, {"where", "/home/alice/x"}};
    };
    // The counter's shared_ptr is copied into this lambda and again into run, so a coroutine that
    // is still finishing never touches a destroyed fixture member.
    bodies->prepare = [runs = runs](std::string_view, const Json&,
                                    std::string_view) -> asio::awaitable<core::Result<PreparedCall>> {
      PreparedCall p;
      p.title = "Run it";
      p.preview = "It runs.";
      p.run = [runs]() -> asio::awaitable<core::Result<Json>> {
        // Counts runs, so a test can prove that a cancelled call did nothing.
        ++*runs;
        co_return Json{{"started", true}};
      };
      co_return p;
    };
    set_tool_bodies(bodies);
  }
  // The bodies are global to the process, so they are cleared to keep one test's set from reaching
  // the next.
  void TearDown() override { set_tool_bodies(nullptr); }

  std::future<ToolResult> call(std::string tool, std::string client = "App", Json args = Json::object()) {
    // The launcher is the same for every call made this way. A grant has to name "/usr/bin/app" as
    // well as the client, or the call stops at the pairing question.
    CallContext c{std::move(tool), std::move(args), std::move(client), "/usr/bin/app", registry->context};
    return asio::co_spawn(runtime.io(), mcp_tools_dispatch(std::move(c)), asio::use_future);
  }
  std::size_t logged() { return registry->store->log.lock().value()->size(); }
  // How often an allowed call was carried out.
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);

  // The server role on one end of a socket pair; the test speaks on the other.
  struct Wire {
    asio::local::stream_protocol::socket ours;
    std::future<void> served;
    // Kept between reads, because read_until may take in more than one line. With a fresh buffer
    // for each line, answers that arrived together would be lost.
    asio::streambuf in{};
    void send(std::string_view lines) { asio::write(ours, asio::buffer(lines)); }
    Json line() {
      asio::read_until(ours, in, '\n');
      std::istream is(&in);
      std::string l;
      std::getline(is, l);
      return Json::parse(l);
    }
    ~Wire() {
      // Closing comes first: it ends the session's reading, and without that the wait for the
      // session on the next line would not return.
      ours.close();
      if (served.valid()) served.get();
    }
  };
  std::unique_ptr<Wire> serve(std::string_view protocol = "") {
    asio::local::stream_protocol::socket theirs(runtime.io());
    auto wire = std::unique_ptr<Wire>(new Wire{asio::local::stream_protocol::socket(runtime.io()), {}});
    asio::local::connect_pair(wire->ours, theirs);
    McpServerHandler handler{"/usr/bin/app", registry->context, std::nullopt};
    wire->served = asio::co_spawn(runtime.io(), serve_mcp_session(std::move(theirs), "", handler, std::nullopt),
                                  asio::use_future);
    // Without a protocol the session is left before "initialize", a state some tests need. With
    // one, the handshake's answer is read here, so the test's first line() gets the answer to its
    // own request.
    if (!protocol.empty()) {
      wire->send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" + std::string(protocol) +
                 R"(","clientInfo":{"name":"App"}}})" "\n");
      EXPECT_EQ(wire->line()["result"]["protocolVersion"], protocol);
    }
    return wire;
  }
  std::vector<gate::PendingRequest> wait_pending(std::size_t n) {
    // Waits at most 400 times 5 ms, about two seconds. On a timeout it returns what is there, so
    // callers check the size before they use an element.
    for (int i = 0; i < 400; ++i) {
      auto w = registry->pending->waiting();
      if (w.size() >= n) return w;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return registry->pending->waiting();
  }
};

TEST_F(Dispatch, UnknownToolsAndTheSwitchAreAnsweredWithoutALogEntry) {
  // Off for both calls, so the first one shows that an unknown name is reported before the switch
  // is looked at.
  registry->store->settings.lock().value()->enabled = false;
  auto unknown = call("no_such").get();
  EXPECT_TRUE(unknown.is_error);
  EXPECT_EQ(unknown.text, "Talvick has no tool called \u201cno_such\u201d.");
  auto off = call("list_apps").get();
  EXPECT_EQ(off.text,
            "Talvick isn't accepting AI apps right now. Turn on \u201cLet AI apps use Talvick\u201d in Talvick's AI "
            "settings.");
  EXPECT_EQ(logged(), 0u);
  // The rate limit is keyed by client and creates its entry on first use; an empty map proves that
  // neither call got that far.
  EXPECT_TRUE(registry->context->rates.lock().value()->empty());
}

TEST_F(Dispatch, ThirtyCallsAMinutePerClientName) {
  ASSERT_TRUE(add_grant(*registry->store, "App", "/usr/bin/app"));
  // Calls land at 0, 1,000, ... 29,000 ms and the clock ends at 30,000, so the next call is the
  // 31st within a minute.
  for (int i = 0; i < 30; ++i) {
    auto r = call("list_apps").get();
    ASSERT_FALSE(r.is_error) << i << r.text;
    clock.advance(1000);
  }
  auto refused = call("list_apps").get();
  EXPECT_EQ(refused.text, "Too many requests: Talvick answers at most 30 a minute. Try again shortly.");
  // The newest log entry is at the front.
  EXPECT_EQ(registry->store->log.lock().value()->front().outcome, Outcome::RateLimited);
  // The first call is 60 s old now: still counted. A moment later it drops out.
  clock.advance(30'000);
  EXPECT_TRUE(call("list_apps").get().is_error);
  clock.advance(1);
  // At 60,001 ms the call from 0 leaves the window and frees one place. The two refusals before it
  // took none, or this call would fail too.
  EXPECT_FALSE(call("list_apps").get().is_error);
}

TEST_F(Dispatch, ReadAnswersAreRedactedAndPretty) {
  ASSERT_TRUE(add_grant(*registry->store, "App", "/usr/bin/app"));
  auto r = call("list_apps").get();
  EXPECT_EQ(r.text.find("alice"), std::string::npos) << r.text;
  // A line break followed by an indent is the sign of pretty-printed JSON; check_pipeline below
  // has to come without any line break.
  EXPECT_NE(r.text.find("\n  "), std::string::npos);
  auto compact = call("check_pipeline").get();
  EXPECT_EQ(compact.text.find('\n'), std::string::npos);
  EXPECT_EQ(registry->store->log.lock().value()->front().outcome, Outcome::Answered);
}

TEST_F(Dispatch, TwoCallsOfAnUnpairedAppShareOneQuestion) {
  auto a = call("list_apps");
  // Which of the two calls asks is left open, as they may run on different threads. The other
  // waits for the permit and finds the grant when it looks again, so the one answer below
  // completes both.
  auto b = call("hardware");
  auto w = wait_pending(1);
  ASSERT_EQ(w.size(), 1u);
  const auto& pair = std::get<gate::PairQuestion>(w[0].kind);
  EXPECT_EQ(pair.covers.size(), 5u);
  EXPECT_EQ(pair.excludes.size(), 2u);
  ASSERT_TRUE(registry->pending->answer(w[0].id, true));
  EXPECT_FALSE(a.get().is_error);
  EXPECT_FALSE(b.get().is_error);
  EXPECT_TRUE(registry->pending->waiting().empty());
  // One grant, not two: the call that waited must not add its own.
  EXPECT_EQ(registry->store->settings.lock().value()->grants.size(), 1u);
}

TEST_F(Dispatch, ADeclinedPairingIsLoggedNotPaired) {
  auto a = call("list_apps", "Stranger");
  auto w = wait_pending(1);
  ASSERT_EQ(w.size(), 1u);
  ASSERT_TRUE(registry->pending->answer(w[0].id, false));
  auto r = a.get();
  EXPECT_EQ(r.text, "The user hasn't allowed Stranger to use Talvick. They can allow it when Talvick asks.");
  EXPECT_EQ(registry->store->log.lock().value()->front().outcome, Outcome::NotPaired);
  // Declined: no new question from the same app and launcher for ten minutes.
  auto again = call("list_apps", "Stranger").get();
  // The same text comes back at once, from the remembered decline and not from a new question.
  EXPECT_EQ(again.text, r.text);
  EXPECT_TRUE(registry->pending->waiting().empty());
  // Exactly ten minutes later the back-off is over, because the dispatcher compares with "less
  // than": 600,000 < 600,000 is false.
  clock.advance(10 * 60 * 1000);
  auto later = call("list_apps", "Stranger");
  EXPECT_EQ(wait_pending(1).size(), 1u);
  // Settles the open question, so that the get() below returns without waiting for the ask limit.
  registry->pending->decline_all();
  later.get();
}

TEST_F(Dispatch, OneCallQuestionPerAppAtATime) {
  ASSERT_TRUE(add_grant(*registry->store, "App", "/usr/bin/app"));
  // The question of this call stays open while the next two are made, which is why its future is
  // collected last.
  auto first = call("run_flow", "App", {{"name", "x"}});
  auto w = wait_pending(1);
  ASSERT_EQ(w.size(), 1u);
  auto second = call("app_connections", "App", {{"app", "x"}}).get();
  EXPECT_EQ(second.text, "Another request from this app is already waiting for the user in Talvick.");
  EXPECT_FALSE(call("list_apps").get().is_error);  // reading goes on
  ASSERT_TRUE(registry->pending->answer(w[0].id, true));
  auto done = first.get();
  EXPECT_FALSE(done.is_error) << done.text;
  // The word comes from the answer of the fixture's run, so it shows that the allowed action was
  // carried out.
  EXPECT_NE(done.text.find("started"), std::string::npos);
}

TEST_F(Dispatch, DeclinedAndUnansweredCallsReadDifferently) {
  ASSERT_TRUE(add_grant(*registry->store, "App", "/usr/bin/app"));
  // The manual clock is never moved in this test, so these 30 ms pass in real time. The limit goes
  // back to 30 seconds before the second call, to leave time for its decline.
  registry->context->ask_limit = std::chrono::milliseconds(30);
  auto late = call("run_flow", "App", {{"name", "x"}}).get();
  EXPECT_EQ(late.text, "The user didn't answer in Talvick in time.");
  registry->context->ask_limit = std::chrono::seconds(30);
  auto declined = call("run_flow", "App", {{"name", "x"}});
  auto w = wait_pending(1);
  ASSERT_TRUE(registry->pending->answer(w[0].id, false));
  EXPECT_EQ(declined.get().text, "The user declined this in Talvick.");
  // Copies the log under its lock. The two entries can't be told apart by outcome; only the texts
  // sent to the app differ.
  auto log = *registry->store->log.lock().value();
  EXPECT_EQ(log[0].outcome, Outcome::Declined);
  EXPECT_EQ(log[1].outcome, Outcome::Declined);
}

// The server role over a real socket pair: a call waiting for the user holds up no ping.
TEST_F(Dispatch, APingIsAnsweredWhileACallWaitsForTheUser) {
  asio::local::stream_protocol::socket ours(runtime.io()), theirs(runtime.io());
  asio::local::connect_pair(ours, theirs);
  McpServerHandler handler{"/usr/bin/app", registry->context, std::nullopt};
  auto served = asio::co_spawn(runtime.io(), serve_mcp_session(std::move(theirs), "", handler, std::nullopt),
                               asio::use_future);
  // All four lines go out in one write. No grant exists, so the tools/call stops at the pairing
  // question while the two requests behind it are already there to be read.
  const std::string out =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"App"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_apps","arguments":{},"_meta":{"io.modelcontextprotocol/clientInfo":{"name":"Other"}}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"resources/read","params":{}})"
      "\n";
  asio::write(ours, asio::buffer(out));
  asio::streambuf in;
  auto line = [&] {
    asio::read_until(ours, in, '\n');
    std::istream is(&in);
    std::string l;
    std::getline(is, l);
    return Json::parse(l);
  };
  Json init = line();
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "Talvick");
  // The ping and the unknown method are answered while the call waits, in either order: each
  // request is answered on its own.
  std::map<int, Json> answered;
  for (int i = 0; i < 2; ++i) {
    Json a = line();
    // An id that is not an integer is filed under 0, so the check below fails with the full dump
    // and not with an exception here.
    const int id = a["id"].is_number_integer() ? a["id"].get<int>() : 0;
    answered.emplace(id, std::move(a));
  }
  // Needed before the lookups, since operator[] on a map would quietly add an empty entry for an
  // absent id.
  ASSERT_TRUE(answered.contains(3) && answered.contains(4)) << Json(answered).dump();
  EXPECT_EQ(answered[3]["result"], Json::object());
  // JSON-RPC's code for a method that doesn't exist.
  EXPECT_EQ(answered[4]["error"]["code"], -32601);
  auto w = wait_pending(1);
  ASSERT_EQ(w.size(), 1u);
  // The client stays the one that initialized, whatever a request's metadata says.
  EXPECT_EQ(std::get<gate::PairQuestion>(w[0].kind).client, "App");
  ASSERT_TRUE(registry->pending->answer(w[0].id, true));
  // Its answer can be read only now, after the user's, which is why the loop above expected two
  // lines and not three.
  Json called = line();
  EXPECT_EQ(called["id"], 2);
  EXPECT_EQ(called["result"]["isError"], false);
  ours.close();
  served.get();
}

TEST_F(Dispatch, AClosedConnectionWithdrawsItsQuestionAndLogsNothing) {
  asio::local::stream_protocol::socket ours(runtime.io()), theirs(runtime.io());
  asio::local::connect_pair(ours, theirs);
  McpServerHandler handler{"/usr/bin/app", registry->context, std::nullopt};
  auto served = asio::co_spawn(runtime.io(), serve_mcp_session(std::move(theirs), "", handler, std::nullopt),
                               asio::use_future);
  // No "initialize" is sent: a tools/call without one still gets as far as the pairing question.
  const std::string out = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_apps"}})" "\n";
  asio::write(ours, asio::buffer(out));
  ASSERT_EQ(wait_pending(1).size(), 1u);
  ours.close();
  served.get();
  // The session's end and the question's withdrawal need not happen at the same moment, so this
  // waits up to one second for the list to empty.
  for (int i = 0; i < 200 && !registry->pending->waiting().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(registry->pending->waiting().empty());
  EXPECT_EQ(logged(), 0u);
}

// What isn't JSON is a parse error; JSON that isn't a request is an invalid request, answered
// with its id when it has one that can be told. The connection goes on after each.
TEST_F(Dispatch, MalformedLinesAreAnsweredAsJsonRpcSaysAndReadingGoesOn) {
  auto wire = serve();
  // Each row pairs a line with the expected error code and id. Only a string or whole-number id is
  // given back; an object, 6.5, an array around the request or unreadable text gives null.
  const std::pair<std::string, Json> cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")", Json::array({-32700, nullptr})},
      {"\xff\xfe", Json::array({-32700, nullptr})},
      {R"([{"jsonrpc":"2.0","id":2,"method":"ping"}])", Json::array({-32600, nullptr})},
      {R"({"id":3,"method":"ping"})", Json::array({-32600, 3})},
      {R"({"jsonrpc":"1.0","id":"four","method":"ping"})", Json::array({-32600, "four"})},
      {R"({"jsonrpc":"2.0","id":{"a":5},"method":"ping"})", Json::array({-32600, nullptr})},
      {R"({"jsonrpc":"2.0","id":6.5,"method":"ping"})", Json::array({-32600, nullptr})},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":7})", Json::array({-32600, 7})},
      {R"({"jsonrpc":"2.0","id":8,"method":8})", Json::array({-32600, 8})},
      {R"("ping")", Json::array({-32600, nullptr})},
  };
  for (const auto& [line, want] : cases) {
    wire->send(line + "\n");
    Json got = wire->line();
    // Compares code and id together, so a failure shows both along with the line that caused it.
    EXPECT_EQ(Json::array({got["error"]["code"], got["id"]}), want) << line << " -> " << got.dump();
  }
  wire->send(R"({"jsonrpc":"2.0","id":9,"method":"ping"})" "\n");
  EXPECT_EQ(wire->line(), Json::parse(R"({"jsonrpc":"2.0","id":9,"result":{}})"));
}

// 2025-03-26 had JSON-RPC batches: one array answers the requests of one array. Later versions
// have none, and neither is there one before "initialize" chose a version.
TEST_F(Dispatch, BatchesAreAnsweredUnderTheVersionThatHadThemAndRefusedUnderOthers) {
  {
    auto wire = serve("2025-03-26");
    // Five entries, four answers: the notification gets none, while {"id":3} and an "initialize"
    // inside a batch each get an error of their own.
    wire->send(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"},)"
               R"({"jsonrpc":"2.0","id":"b","method":"prompts/list"},{"id":3},)"
               R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{}}])" "\n");
    Json batch = wire->line();
    ASSERT_TRUE(batch.is_array()) << batch.dump();
    std::map<std::string, Json> by_id;
    // Answers are looked up by the id's JSON text, so their order doesn't matter and the string id
    // "b" is filed with its quotes.
    for (auto& a : batch) by_id[a["id"].dump()] = a;
    ASSERT_EQ(by_id.size(), 4u) << batch.dump();
    EXPECT_EQ(by_id["1"]["result"], Json::object());
    EXPECT_EQ(by_id["\"b\""]["result"]["prompts"].size(), 2u);
    EXPECT_EQ(by_id["3"]["error"]["code"], -32600);
    EXPECT_EQ(by_id["4"]["error"]["code"], -32600);
    // Only notifications: nothing to answer. Empty: one error, not an array.
    wire->send(R"([{"jsonrpc":"2.0","method":"notifications/x"}])" "\n" "[]\n");
    // Two lines were sent and the first one read is the error for "[]", which shows that the batch
    // of notifications produced no line at all.
    Json empty = wire->line();
    EXPECT_EQ(empty["error"]["code"], -32600);
    EXPECT_TRUE(empty["id"].is_null());
  }
  // The empty entry makes serve() skip the handshake, which covers the session before a version is
  // chosen.
  for (std::string_view refused : {"", "2025-06-18", "2025-11-25"}) {
    auto wire = serve(refused);
    wire->send(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])" "\n");
    Json answer = wire->line();
    EXPECT_TRUE(answer.is_object()) << refused << ": " << answer.dump();
    EXPECT_EQ(answer["error"]["code"], -32600) << refused;
    EXPECT_TRUE(answer["id"].is_null()) << refused;
  }
}

// The AI app cancels a call that waits for the user (its own time ran out, or its user stopped
// it): the question leaves the panel at once, a later answer finds nothing, and nothing runs,
// answers or is logged. Whatever it waited on: a pairing question or the call's own.
TEST_F(Dispatch, ACancelledCallWithdrawsItsQuestionAndNothingRunsAfterwards) {
  struct Case {
    const char* what;
    bool paired;
    Json id;
    const char* tool;
  };
  // The unpaired case has to run first: both share one registry, and the grant added for the
  // second would keep the pairing question from appearing. The ids differ in type, so cancelling
  // is tried with a string and with a number.
  const Case cases[] = {
      {"a pairing question", false, "call-3", "list_apps"},
      {"a call question", true, 2, "run_flow"},
  };
  for (const auto& c : cases) {
    if (c.paired) {
      ASSERT_TRUE(add_grant(*registry->store, "App", "/usr/bin/app"));
    }
    auto wire = serve("2025-06-18");
    // dump() writes the id as JSON, with quotes for "call-3" and without for 2, so the request and
    // its cancellation carry the same value.
    wire->send(R"({"jsonrpc":"2.0","id":)" + c.id.dump() + R"(,"method":"tools/call","params":{"name":")" + c.tool +
               R"(","arguments":{"name":"x"}}})" "\n");
    auto w = wait_pending(1);
    ASSERT_EQ(w.size(), 1u) << c.what;
    wire->send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + c.id.dump() +
               R"(,"reason":"timed out"}})" "\n");
    for (int i = 0; i < 400 && !registry->pending->waiting().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(registry->pending->waiting().empty()) << c.what;
    // Uses the id noted before the cancellation, as a user would who clicks on a card just as it
    // disappears.
    auto late = registry->pending->answer(w[0].id, true);
    ASSERT_FALSE(late) << c.what;
    EXPECT_EQ(late.error().message, gate::kNotWaiting);
    // The next answer on the wire is the ping's: the cancelled call has none.
    wire->send(R"({"jsonrpc":"2.0","id":99,"method":"ping"})" "\n");
    EXPECT_EQ(wire->line()["id"], 99) << c.what;
    EXPECT_EQ(runs->load(), 0) << c.what;
    EXPECT_EQ(logged(), 0u) << c.what;
    // No grant may remain from the cancelled pairing; in the paired case the single one is that
    // added at the top of the loop.
    EXPECT_EQ(registry->store->settings.lock().value()->grants.size(), c.paired ? 1u : 0u) << c.what;
  }
}

}  // namespace
}  // namespace talvick::mcp_server::server
