/*
 * Runs the Ollama client's functions and checks what they return and what they send. The first
 * four tests are pure: address rules, status mapping and line splitting need no server. The others
 * share a fixture with a real HTTP client and a fake Ollama: a test scripts the reply of a path
 * with `override_path`, drives the coroutine to its end with `run`, then checks the result or the
 * request body the fake recorded. An override stays in force until it is replaced or cleared, so
 * the order of steps inside a test matters. Time limits are waited out in real time, which makes
 * some tests take seconds.
 */
#include "ai/ollama_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "ai/ai.h"
#include "core/runtime.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/loopback_socket.h"

namespace talvick::ai {
namespace {

using namespace std::chrono_literals;
using Kind = LocalAiError::Kind;
using test::FakeOllama;
using test::HttpReply;

// Sets the flag after `delay`, from another thread, as a cancel command would.
std::jthread cancel_after(std::shared_ptr<std::atomic<bool>> flag, std::chrono::milliseconds delay) {
  // The lambda holds its own reference to the flag, so the flag outlives the sleep. A jthread
  // joins when destroyed: the caller has to keep the returned object in a variable, or the
  // statement itself would block for the whole delay and the flag would be set before the call
  // under test starts.
  return std::jthread([flag, delay] {
    std::this_thread::sleep_for(delay);
    flag->store(true);
  });
}

TEST(OllamaAddress, NormalizesAddressesAsTyped) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"localhost", "http://localhost:11434"},
      {"localhost:11500", "http://localhost:11500"},
      {" http://localhost:11434/api/ ", "http://localhost:11434"},
      {"http://localhost:11434/api/api", "http://localhost:11434"},
      {"0.0.0.0", "http://127.0.0.1:11434"},
      {"0.0.0.0:11434", "http://127.0.0.1:11434"},
      {":11434", "http://127.0.0.1:11434"},
      {"[::]", "http://[::1]:11434"},
      {"[::1]", "http://[::1]:11434"},
      {"[::1]:11500", "http://[::1]:11500"},
      {"https://localhost", "https://localhost:443"},
      {"https://localhost:8443/api", "https://localhost:8443"},
      {"HTTPS://localhost", "HTTPS://localhost:11434"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_ollama_address(in), out) << in;
}

TEST(OllamaAddress, EndpointTakesSettingsThenEnvironmentThenDefault) {
  AiSettings s;
  // A setting of nothing but spaces counts as unset, so the environment value wins.
  s.ollama_url = "   ";
  auto e = endpoint_from(s, std::string("127.0.0.1:11500"), nullptr);
  EXPECT_EQ(e.base, "http://127.0.0.1:11500");
  EXPECT_EQ(e.source, AddressSource::Env);
  // An empty environment value is skipped in the same way, which leaves the default.
  e = endpoint_from(s, std::string(""), nullptr);
  EXPECT_EQ(e.base, "http://localhost:11434");
  EXPECT_EQ(e.source, AddressSource::Default);
  // With both present the setting wins, and `source` has to name the one that was used.
  s.ollama_url = "localhost:9000/";
  e = endpoint_from(s, std::string("127.0.0.1:11500"), nullptr);
  EXPECT_EQ(e.base, "http://localhost:9000");
  EXPECT_EQ(e.source, AddressSource::Settings);
  EXPECT_EQ(e.keep_alive, "5m");

  // 1 and 11 sit next to the accepted values, so a range check in place of the exact match would
  // fail here.
  const std::pair<std::optional<std::uint32_t>, std::string_view> keep[] = {
      {2, "2m"}, {10, "10m"}, {5, "5m"}, {7, "5m"}, {0, "5m"}, {1, "5m"}, {11, "5m"}, {std::nullopt, "5m"}};
  for (const auto& [minutes, text] : keep) {
    s.ollama_keep_alive_minutes = minutes;
    EXPECT_EQ(endpoint_from(s, std::nullopt, nullptr).keep_alive, text);
  }
}

TEST(OllamaAddress, FailingStatusesBecomeLocalAiErrors) {
  core::HttpResponse r;
  r.status = 404;
  r.body = R"({"error":"model x not found"})";
  auto e = check_ollama_response(r);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, Kind::ModelNotFound);
  EXPECT_EQ(fmt_local_ai_error(e.error()), "model not found: model x not found");
  // With no body to quote, the text is built from the status and its standard reason phrase.
  r.status = 500;
  r.body = "";
  EXPECT_EQ(check_ollama_response(r).error(), (LocalAiError{Kind::Other, "HTTP 500 Internal Server Error"}));
  // "error" holds a number, not a string, so it is ignored and the status text is used. 470 has no
  // registered reason, hence the placeholder.
  r.body = R"({"error": 3})";
  r.status = 470;
  EXPECT_EQ(check_ollama_response(r).error().text, "HTTP 470 <unknown status code>");
  // The body still has its "error" key from the step before; a success status passes all the same.
  r.status = 204;
  EXPECT_TRUE(check_ollama_response(r));
  EXPECT_EQ(fmt_local_ai_error({Kind::Busy, "no answer within 4 seconds"}),
            "Ollama is busy: no answer within 4 seconds");
  EXPECT_EQ(fmt_local_ai_error({Kind::Stopped, ""}), "stopped");
}

TEST(OllamaLines, SplitsLinesAcrossChunks) {
  // One buffer is carried through the calls, as a reader of a body would do. The first call
  // returns the line of "a" and keeps `{"b"`; the second completes it to `{"b":2}`, trims the
  // carriage return and drops the two blank lines.
  std::string buffer;
  EXPECT_THAT(split_json_lines(buffer, "{\"a\":1}\n{\"b\""), testing::ElementsAre("{\"a\":1}"));
  EXPECT_EQ(buffer, "{\"b\"");
  EXPECT_THAT(split_json_lines(buffer, ":2}\r\n\n  \n{\"c\":3}\n"),
              testing::ElementsAre("{\"b\":2}", "{\"c\":3}"));
  EXPECT_TRUE(buffer.empty());
  // A lone 0xFF byte can't occur in UTF-8. It becomes U+FFFD, whose three bytes are EF BF BD, so
  // later JSON parsing gets valid text.
  EXPECT_THAT(split_json_lines(buffer, "\xff\n"), testing::ElementsAre("\xEF\xBF\xBD"));
  (void)split_json_lines(buffer, " {\"d\":4} ");
  // The text had no newline, so splitting left it in the buffer. Taking it trims the spaces and
  // empties the buffer, which is why the second call finds nothing.
  EXPECT_EQ(take_last_line(buffer), "{\"d\":4}");
  EXPECT_EQ(take_last_line(buffer), std::nullopt);
}

// The fixture of the tests that talk to a server. GoogleTest builds a new one for each test, so
// overrides, recorded bodies and loaded models don't carry over; the client's process-wide tables
// do.
class OllamaClientTest : public ::testing::Test {
 protected:
  OllamaClientTest() {
    client = std::make_shared<core::HttpClient>(runtime);
    FakeOllama::Model qwen;
    qwen.name = "qwen3:8b";
    // Above the 32-bit maximum of 4,294,967,295, so a size cut to 32 bits on the way would show in
    // the list test.
    qwen.size = 5'225'000'000;
    // Added first on purpose: the tests expect this model at index 0 and as the choice when no
    // model is set.
    fake.add_model(qwen);
    FakeOllama::Model small;
    small.name = "gemma3:1b";
    small.size = 815'000'000;
    fake.add_model(small);
  }
  // An empty `base` means the fake server. The result is often passed as a temporary to a
  // coroutine that takes it by reference; that works because `run` blocks within the same full
  // expression.
  OllamaEndpoint endpoint(std::string base = {}) {
    OllamaEndpoint e;
    e.base = base.empty() ? fake.base() : base;
    e.keep_alive = "5m";
    e.client = client;
    return e;
  }
  template <class T>
  T run(core::asio::awaitable<T> task) {
    // Blocks the test thread until the coroutine is done, so its arguments, including temporaries
    // and objects captured by reference in a sink, stay alive throughout.
    return runtime.block_on(std::move(task));
  }
  std::shared_ptr<Ai> ai_with(AiSettings s) {
    auto ai = std::make_shared<Ai>(std::move(s), std::nullopt);
    // `choose_local_model` takes the whole state and not an endpoint, so the fixture's client has
    // to be put in here, and the fake's address has to come through the settings.
    ai->ollama_client = client;
    return ai;
  }
  // A port nothing listens on.
  std::string closed_base() const { return "http://127.0.0.1:" + std::to_string(closed_.port()); }
  test::ClosedPort closed_;

  // Declared before the client and the fake, so it is destroyed after them; the client is built on
  // it.
  core::Runtime runtime{2, 2};
  std::shared_ptr<core::HttpClient> client;
  FakeOllama fake;
};

TEST_F(OllamaClientTest, ReadsModelsDetailsLoadedModelsAndVersion) {
  auto models = run(ollama_list_models(endpoint()));
  ASSERT_TRUE(models) << models.error().text;
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].name, "qwen3:8b");
  EXPECT_EQ((*models)[0].size, 5'225'000'000u);
  EXPECT_EQ((*models)[0].details.parameter_size, "8.2B");
  EXPECT_EQ((*models)[0].details.quantization_level, "Q4_K_M");

  auto show = run(ollama_show_model(endpoint(), "qwen3:8b"));
  ASSERT_TRUE(show);
  EXPECT_EQ(show->details.family, "qwen3");
  auto missing = run(ollama_show_model(endpoint(), "nope"));
  EXPECT_EQ(missing.error().kind, Kind::ModelNotFound);

  // Total and video memory differ, so mixing up the two fields would be noticed.
  fake.load("qwen3:8b", 6'000'000'000, 4'000'000'000);
  auto loaded = run(ollama_loaded_models(endpoint()));
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].size_vram, 4'000'000'000u);
  EXPECT_EQ((*loaded)[0].context_length, 8192u);
  EXPECT_EQ(run(ollama_version(endpoint())).value(), "0.9.6");

  // An entry with just a name is accepted, and its missing numbers read as 0.
  fake.override_path("/api/ps", FakeOllama::json_reply({{"models", {{{"name", "a"}}}}}));
  loaded = run(ollama_loaded_models(endpoint()));
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)[0].size_vram, 0u);
  // No "models" key means an empty list, not an error.
  fake.override_path("/api/ps", FakeOllama::json_reply(nlohmann::json::object()));
  EXPECT_TRUE(run(ollama_loaded_models(endpoint())).value().empty());
  // A name is required: one entry without it fails the whole listing instead of being skipped.
  fake.override_path("/api/tags", FakeOllama::json_reply({{"models", {{{"size", 1}}}}}));
  auto bad = run(ollama_list_models(endpoint()));
  EXPECT_EQ(bad.error().kind, Kind::Other);
  EXPECT_THAT(bad.error().text, testing::StartsWith("unexpected response: "));
  HttpReply html;
  html.body = "<html>";
  fake.override_path("/api/version", html);
  EXPECT_THAT(run(ollama_version(endpoint())).error().text, testing::StartsWith("unexpected response: "));
}

TEST_F(OllamaClientTest, SlowQueriesAreBusyAndAClosedPortIsUnreachable) {
  HttpReply slow = FakeOllama::json_reply({{"models", nlohmann::json::array()}});
  // The server takes the connection but 6 s outlasts the 4 s limit. That is Busy, which keeps a
  // server at work apart from one that can't be reached, as in the refused connection below.
  slow.delay = 6s;
  fake.override_path("/api/tags", slow);
  auto busy = run(ollama_list_models(endpoint()));
  EXPECT_EQ(busy.error(), (LocalAiError{Kind::Busy, "no answer within 4 seconds"}));

  auto refused = run(ollama_version(endpoint(closed_base())));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Unreachable);
  EXPECT_THAT(fmt_local_ai_error(refused.error()), testing::StartsWith("Ollama isn't reachable: "));
}

TEST_F(OllamaClientTest, ChoosesTheModel) {
  AiSettings s;
  s.ollama_url = fake.base();
  s.model = "set:model";
  // Offline is checked first: it fails the call even though a model is set.
  s.ollama_offline = true;
  EXPECT_EQ(run(choose_local_model(*ai_with(s))).error(), (LocalAiError{Kind::Unreachable, std::string(kOllamaOfflineText)}));
  s.ollama_offline = false;
  // The stored name is returned as it is. The fake has no such model, so the choice doesn't depend
  // on its being installed.
  EXPECT_EQ(run(choose_local_model(*ai_with(s))).value(), "set:model");
  s.model.reset();
  EXPECT_EQ(run(choose_local_model(*ai_with(s))).value(), "qwen3:8b");
  fake.override_path("/api/tags", FakeOllama::json_reply(nlohmann::json::object()));
  EXPECT_EQ(run(choose_local_model(*ai_with(s))).error(), (LocalAiError{Kind::ModelNotFound, "no model installed"}));
  HttpReply slow = FakeOllama::json_reply(nlohmann::json::object());
  slow.delay = 6s;
  fake.override_path("/api/tags", slow);
  // This has to come before `remember_model`, since the fallback exists from then on. The
  // remembered name differs from the first installed model, which proves that the last answer
  // comes from the table.
  EXPECT_EQ(run(choose_local_model(*ai_with(s))).error().kind, Kind::Busy);
  remember_model(fake.base(), "gemma3:1b");
  EXPECT_EQ(run(choose_local_model(*ai_with(s))).value(), "gemma3:1b");
}

TEST_F(OllamaClientTest, OneShotChatSendsItsBodyAndReadsTheAnswer) {
  FakeOllama::Model thinker;
  thinker.name = "thinker";
  thinker.capabilities = {"completion", "thinking"};
  thinker.template_text = "{{ if .Think }}…{{ end }} $.Think";
  fake.add_model(thinker);
  // The two thinking models differ in name and template alone. The template that refers to
  // `.Think` marks thinking as switchable; the other one doesn't.
  FakeOllama::Model fixed = thinker;
  fixed.name = "fixed-thinker";
  fixed.template_text = "{{ .Prompt }}";
  fake.add_model(fixed);

  const std::vector<ChatMessage> messages{{"system", "Be brief."}, {"user", "Hi"}};
  // Named, not a temporary: `ChatRequest` stores plain pointers to the endpoint and the messages,
  // so both have to outlive each call.
  const auto e = endpoint();
  struct Case {
    std::string model;
    std::optional<std::uint64_t> limit;
    core::Json format;
    std::optional<bool> think;
  };
  // The last column is the expected "think" value. A model without the capability gets no such
  // key; a switchable one gets false. The model that can't be switched gets true for free text,
  // but false once a format is asked for.
  const Case cases[] = {
      {"qwen3:8b", std::nullopt, nullptr, std::nullopt},
      {"qwen3:8b", 300, core::Json{{"type", "object"}}, std::nullopt},
      {"thinker", std::nullopt, nullptr, false},
      {"fixed-thinker", std::nullopt, nullptr, true},
      {"fixed-thinker", std::nullopt, core::Json("json"), false},
  };
  for (const auto& c : cases) {
    // The fields are filled by position, so reordering those of `ChatRequest` affects this line
    // and the requests below.
    ChatRequest request{c.limit, &e, c.model, &messages, c.format, 0.2};
    auto answer = run(ollama_chat(request));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer, "Hello there.");
    const auto body = fake.bodies("/api/chat").back();
    EXPECT_EQ(body["stream"], false);
    EXPECT_EQ(body["keep_alive"], "5m");
    EXPECT_EQ(body["messages"], (nlohmann::json{{{"content", "Be brief."}, {"role", "system"}},
                                                {{"content", "Hi"}, {"role", "user"}}}));
    EXPECT_EQ(body["options"]["temperature"], 0.2);
    EXPECT_EQ(body["options"]["num_ctx"], 8192);
    // Without a limit the key is left out, not sent as null, so Ollama's own default applies.
    EXPECT_EQ(body["options"].contains("num_predict"), c.limit.has_value()) << c.model;
    if (c.limit) {
      EXPECT_EQ(body["options"]["num_predict"], *c.limit);
    }
    EXPECT_EQ(body.contains("format"), !c.format.is_null());
    if (!c.format.is_null()) {
      EXPECT_EQ(body["format"], c.format);
    }
    EXPECT_EQ(body.contains("think"), c.think.has_value()) << c.model;
    if (c.think) {
      EXPECT_EQ(body["think"], *c.think) << c.model;
    }
  }

  ChatRequest missing{std::nullopt, &e, "nope", &messages, nullptr, 0.2};
  auto not_found = run(ollama_chat(missing));
  EXPECT_EQ(not_found.error().kind, Kind::ModelNotFound);
  EXPECT_THAT(not_found.error().text, testing::HasSubstr("not found"));

  ChatRequest plain{std::nullopt, &e, "qwen3:8b", &messages, nullptr, 0.2};
  // An error can also arrive as the body of a reply whose status is fine; its text must not be
  // lost or read as an empty answer.
  fake.override_path("/api/chat", FakeOllama::json_reply({{"error", "out of memory"}}));
  EXPECT_EQ(run(ollama_chat(plain)).error(), (LocalAiError{Kind::Other, "out of memory"}));
  // A reply with neither message nor error is an empty answer, not a failure.
  fake.override_path("/api/chat", FakeOllama::json_reply({{"done", true}}));
  EXPECT_EQ(run(ollama_chat(plain)).value(), "");
  HttpReply lines;
  // Two JSON documents in one body are the streamed form. The one-shot call parses the body as a
  // single value and rejects them.
  lines.body = "{\"done\":false}\n{\"done\":true}\n";
  fake.override_path("/api/chat", lines);
  EXPECT_THAT(run(ollama_chat(plain)).error().text, testing::StartsWith("unexpected response: "));

  ChatRequest nan{std::nullopt, &e, "qwen3:8b", &messages, nullptr, std::nan("")};
  // Without this the two-line reply from above would still be served. JSON has no NaN, so the
  // temperature goes out as null and the chat still succeeds.
  fake.clear_override("/api/chat");
  ASSERT_TRUE(run(ollama_chat(nan)));
  EXPECT_TRUE(fake.bodies("/api/chat").back()["options"]["temperature"].is_null());

  // The details request times out: the chat still goes out, without "think".
  HttpReply slow_show = FakeOllama::json_reply(nlohmann::json::object());
  // Longer than the 4 s limit of the details request. The same model got `think` false above; here
  // its support is unknown, so the key is omitted.
  slow_show.delay = 6s;
  fake.override_path("/api/show", slow_show);
  ChatRequest think{std::nullopt, &e, "thinker", &messages, nullptr, 0.2};
  ASSERT_TRUE(run(ollama_chat(think)));
  EXPECT_FALSE(fake.bodies("/api/chat").back().contains("think"));
}

TEST_F(OllamaClientTest, StreamedChatHandsOnPiecesAndCounts) {
  std::vector<std::optional<std::string>> seen;
  auto sink = [&](std::optional<std::string_view> p) {
    // Each piece is copied because a view doesn't own its text. The waiting notice is kept as an
    // empty entry, so an unexpected one would break the comparisons below.
    seen.emplace_back(p ? std::optional<std::string>(*p) : std::nullopt);
  };
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  fake.chat_pause = 20ms;
  auto counts = run(ollama_chat_stream({{"user", "Hi"}}, "qwen3:8b", endpoint(), cancel, sink));
  ASSERT_TRUE(counts) << counts.error().text;
  EXPECT_EQ(*counts, (TokenCounts{12, 7}));
  EXPECT_THAT(seen, testing::ElementsAre("Hello", " there", "."));
  const auto body = fake.bodies("/api/chat").back();
  EXPECT_EQ(body["stream"], true);
  // Comparing the whole object also rules out a temperature or an answer limit, which the one-shot
  // chat puts here.
  EXPECT_EQ(body["options"], (nlohmann::json{{"num_ctx", 8192}}));
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_TRUE(last_answer_for(fake.base()).has_value());

  struct Case {
    std::string body;
    std::string error;  // empty: succeeds
  };
  // In order: text after the "done" line is dropped; a "done" line without a final newline still
  // counts; a body that ends without "done" is an error; so are an error line in mid-stream and a
  // line that isn't JSON.
  const Case cases[] = {
      {"{\"message\":{\"content\":\"a\"}}\n{\"done\":true,\"eval_count\":3}\n{\"message\":{\"content\":\"dropped\"}}\n", ""},
      {"{\"message\":{\"content\":\"a\"}}\r\n\r\n{\"done\":true}", ""},
      {"{\"message\":{\"content\":\"a\"}}\n", "the answer stopped before it finished"},
      {"{\"message\":{\"content\":\"a\"}}\n{\"error\":\"model crashed\"}\n", "model crashed"},
      {"{\"message\":{\"content\":\"a\"}}\nnot json\n", "bad chat line: "},
  };
  for (const auto& c : cases) {
    seen.clear();
    HttpReply reply;
    reply.body = c.body;
    reply.no_length = true;
    fake.override_path("/api/chat", reply);
    auto r = run(ollama_chat_stream({{"user", "Hi"}}, "qwen3:8b", endpoint(), cancel, sink));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_THAT(r.error().text, testing::StartsWith(c.error));
    }
    // Also in the failing cases "a" has already reached the sink: pieces are handed on as they
    // come and aren't taken back by a later error.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "a");
    EXPECT_EQ(seen.size(), 1u) << c.body;
  }

  fake.override_path("/api/chat", FakeOllama::json_reply({{"error", "model \"x\" not found"}}, 404));
  EXPECT_EQ(run(ollama_chat_stream({}, "x", endpoint(), cancel, sink)).error().kind, Kind::ModelNotFound);
}

TEST_F(OllamaClientTest, StreamStopsOnItsCancelFlagAndTellsOfALongWait) {
  std::vector<std::optional<std::string>> seen;
  auto sink = [&](std::optional<std::string_view> p) {
    seen.emplace_back(p ? std::optional<std::string>(*p) : std::nullopt);
  };
  // No head for 12 s: one waiting notice, then the answer.
  HttpReply late;
  late.body = "{\"message\":{\"content\":\"late\"}}\n{\"done\":true}\n";
  // Past the 10 s mark of the waiting notice. The call still succeeds, since a streamed chat has
  // no time limit of its own.
  late.delay = 11s;
  fake.override_path("/api/chat", late);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(run(ollama_chat_stream({}, "qwen3:8b", endpoint(), cancel, sink)));
  EXPECT_THAT(seen, testing::ElementsAre(std::nullopt, "late"));

  // Cancelled before the head arrives, and again while the body stalls.
  late.delay = 30s;
  fake.override_path("/api/chat", late);
  // Set at 300 ms and looked at every 200 ms, the flag should end the call after about half a
  // second. The 5 s bound below leaves room for a slow machine yet stays far under the 30 s delay,
  // so the reply can't be what ended it.
  auto setter = cancel_after(cancel, 300ms);
  const auto started = std::chrono::steady_clock::now();
  auto stopped = run(ollama_chat_stream({}, "qwen3:8b", endpoint(), cancel, sink));
  EXPECT_EQ(stopped.error().kind, Kind::Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // The flag is still set from the run before and would stop the next call at once, before any of
  // the body was read.
  cancel->store(false);
  HttpReply stall;
  stall.body = "{\"message\":{\"content\":\"a\"}}\n{\"done\":true}\n";
  // The first line is 28 bytes with its newline, so the stall begins one byte into the second
  // line: the body is under way and a partial line is waiting when the flag is set.
  stall.stall_after = 29;
  stall.stall = 30s;
  stall.no_length = true;
  fake.override_path("/api/chat", stall);
  auto setter2 = cancel_after(cancel, 500ms);
  stopped = run(ollama_chat_stream({}, "qwen3:8b", endpoint(), cancel, sink));
  EXPECT_EQ(stopped.error().kind, Kind::Stopped);
}

TEST_F(OllamaClientTest, PullReportsEveryProgressLine) {
  std::vector<PullProgress> progress;
  auto on = [&](const PullProgress& p) { progress.push_back(p); };
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  fake.pull_pause = 5ms;
  ASSERT_TRUE(run(ollama_pull(endpoint(), "qwen3:4b", cancel, on)));
  ASSERT_EQ(progress.size(), 9u);  // manifest, 5 steps, verifying, writing, success
  EXPECT_EQ(progress.front().status, "pulling manifest");
  // Index 0 is the manifest line and 1 to 5 are the steps, so this is the last step.
  EXPECT_EQ(progress[5].completed, 2'000'000u);
  EXPECT_EQ(progress.back().status, "success");
  EXPECT_EQ(fake.bodies("/api/pull").back(), (nlohmann::json{{"model", "qwen3:4b"}, {"stream", true}}));

  progress.clear();
  // A model that can't be pulled is reported as Other with the server's text, not as ModelNotFound
  // as in a chat.
  EXPECT_EQ(run(ollama_pull(endpoint(), "missing:1b", cancel, on)).error(),
            (LocalAiError{Kind::Other, "pull model manifest: file does not exist"}));
  EXPECT_EQ(progress.size(), 1u);

  // Unlike in the chat, a last line without a newline doesn't count: the first body holds
  // "success" and still ends too early. The third has the key "status" twice, which the line
  // reader refuses.
  const std::pair<std::string, std::string> ends[] = {
      {"{\"status\":\"pulling\"}\n\n{\"status\":\"success\"}", "download ended before it finished"},
      {"{\"status\":\"pulling\"}\n", "download ended before it finished"},
      {"{\"status\":\"a\",\"status\":\"b\"}\n", "bad progress line: "},
  };
  for (const auto& [body, error] : ends) {
    HttpReply r;
    r.body = body;
    r.no_length = true;
    fake.override_path("/api/pull", r);
    EXPECT_THAT(run(ollama_pull(endpoint(), "m", cancel, on)).error().text, testing::StartsWith(error)) << body;
  }

  HttpReply stall;
  stall.body = "{\"status\":\"pulling\"}\n{\"status\":\"success\"}\n";
  // Exactly the first line with its newline, 21 bytes, so one progress line is complete before the
  // stall.
  stall.stall_after = 21;
  stall.stall = 30s;
  stall.no_length = true;
  fake.override_path("/api/pull", stall);
  auto setter = cancel_after(cancel, 400ms);
  EXPECT_EQ(run(ollama_pull(endpoint(), "m", cancel, on)).error().kind, Kind::Stopped);
}

TEST_F(OllamaClientTest, AnAnswerPastTheCapOfItsKindIsAClearError) {
  const auto padded = [](const char* key, std::size_t bytes) {
    return nlohmann::json{{key, std::string(bytes, 'x')}}.dump();
  };
  // Polls and lists: a few MiB is not an answer of theirs.
  HttpReply big_version;
  // Twice the 1 MiB cap of the version query.
  big_version.body = padded("version", 2u << 20);
  fake.override_path("/api/version", big_version);
  auto version = run(ollama_version(endpoint()));
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error(), (LocalAiError{Kind::Other, "the answer is larger than 1 MiB"}));
  HttpReply big_tags;
  // Well-formed and with an empty list, so its size is the one reason to fail: 5 MiB against a cap
  // of 4 MiB.
  big_tags.body = nlohmann::json{{"models", nlohmann::json::array()}, {"pad", std::string(5u << 20, 'x')}}.dump();
  big_tags.no_length = true;
  fake.override_path("/api/tags", big_tags);
  EXPECT_EQ(run(ollama_list_models(endpoint())).error(), (LocalAiError{Kind::Other, "the answer is larger than 4 MiB"}));
  // A poll of ordinary size still reads.
  HttpReply fine_version;
  // 500,000 bytes stay below 1 MiB (1,048,576). The unknown key is ignored.
  fine_version.body = nlohmann::json{{"version", "0.9.6"}, {"pad", std::string(500'000, 'x')}}.dump();
  fake.override_path("/api/version", fine_version);
  EXPECT_EQ(run(ollama_version(endpoint())).value(), "0.9.6");

  // A streamed chat holds one line at a time: an endless line ends it.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> seen;
  auto sink = [&](std::optional<std::string_view> p) {
    if (p) seen.emplace_back(*p);
  };
  HttpReply endless_line;
  // The second line has 5 MiB and no newline, more than the 4096 KiB a single line may have. The
  // first line was complete, so its "a" is still delivered.
  endless_line.body = "{\"message\":{\"content\":\"a\"}}\n{\"message\":{\"content\":\"" +
                      std::string(5u << 20, 'x');
  endless_line.no_length = true;
  fake.override_path("/api/chat", endless_line);
  auto chat = run(ollama_chat_stream({{"user", "Hi"}}, "qwen3:8b", endpoint(), cancel, sink));
  ASSERT_FALSE(chat);
  EXPECT_EQ(chat.error(), (LocalAiError{Kind::Other, "a line of Ollama's answer is longer than 4096 KiB"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"a"}));
  // A long answer in many ordinary lines is fine.
  std::string many;
  // Each line is 1,027 bytes long with its newline, about 3 MB in all. Each makes one call of the
  // sink, hence the 3000 pieces expected.
  for (int i = 0; i < 3000; ++i) many += nlohmann::json{{"message", {{"content", std::string(1000, 'y')}}}}.dump() + "\n";
  many += "{\"done\":true}\n";
  HttpReply long_answer;
  long_answer.body = many;
  long_answer.no_length = true;
  fake.override_path("/api/chat", long_answer);
  seen.clear();
  ASSERT_TRUE(run(ollama_chat_stream({{"user", "Hi"}}, "qwen3:8b", endpoint(), cancel, sink)));
  EXPECT_EQ(seen.size(), 3000u);

  // A download's progress lines are short.
  HttpReply long_progress;
  // The long line is valid JSON and ends in a newline, so the limit of 64 KiB (65,536 bytes) holds
  // for finished lines as well. The "success" after it doesn't rescue the download.
  long_progress.body = "{\"status\":\"pulling\"}\n" + padded("status", 100'000) + "\n{\"status\":\"success\"}\n";
  long_progress.no_length = true;
  fake.override_path("/api/pull", long_progress);
  EXPECT_EQ(run(ollama_pull(endpoint(), "m", cancel, [](const PullProgress&) {})).error(),
            (LocalAiError{Kind::Other, "a line of Ollama's answer is longer than 64 KiB"}));
}

TEST_F(OllamaClientTest, UnloadSendsTheKeepAliveAsGiven) {
  fake.load("qwen3:8b", 1, 1);
  ASSERT_TRUE(run(ollama_unload_model(0, endpoint(), "qwen3:8b")));
  EXPECT_TRUE(fake.loaded().empty());
  ASSERT_TRUE(run(ollama_unload_model("10m", endpoint(), "qwen3:8b")));
  const auto bodies = fake.bodies("/api/generate");
  ASSERT_EQ(bodies.size(), 2u);
  // The number must arrive as a number and the text "10m" as text: the value is passed through
  // without conversion. The comparison of the whole body shows that no prompt goes along.
  EXPECT_TRUE(bodies[0]["keep_alive"].is_number_integer());
  EXPECT_EQ(bodies[0], (nlohmann::json{{"keep_alive", 0}, {"model", "qwen3:8b"}}));
  EXPECT_EQ(bodies[1]["keep_alive"], "10m");
  EXPECT_EQ(run(ollama_unload_model(0, endpoint(), "nope")).error().kind, Kind::ModelNotFound);
  HttpReply text;
  // The status is fine but the body isn't JSON, so the unload is not taken as done.
  text.body = "ok";
  fake.override_path("/api/generate", text);
  EXPECT_EQ(run(ollama_unload_model(0, endpoint(), "qwen3:8b")).error().kind, Kind::Other);
  EXPECT_EQ(run(ollama_unload_model(0, endpoint(closed_base()), "qwen3:8b")).error().kind, Kind::Unreachable);
}

}  // namespace
}  // namespace talvick::ai
