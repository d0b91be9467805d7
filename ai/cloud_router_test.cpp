/*
 * Drives real sends through an HttpClient against a loopback TLS server that plays back a scripted
 * reply, then checks both ends: what the server received, and what the caller got as text pieces,
 * usage or a CloudError. A fixture test hands the peer its reply first, then builds a request and
 * runs the send coroutine to its end with block_on. The server's list of requests keeps growing
 * within a test, so counts are compared before and after a send. The usage and error-body tests at
 * the end need no network and call the recording, pricing and message functions directly.
 */
#include "ai/cloud_router.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/runtime.h"
#include "tests/support/cloud_peer.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::ai {
namespace {

using namespace std::chrono_literals;
using Kind = CloudError::Kind;
using test::CloudStream;
using test::HttpReply;

// A made-up key with a distinctive value: searching an error text for it is enough to show a leak.
constexpr std::string_view kCanaryKey = "sk-canary-7f3a9c2e";

// Captured header names are compared in lower case. std::tolower is undefined for negative values
// other than EOF, and a plain char can be negative, hence the cast to unsigned char.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const CloudModel& model_of(CloudProvider p) { return default_cloud_model(p); }

// Gives the single header that send_cloud_request expects. An Authorization header carries the key
// after "Bearer ", any other name carries it bare, so masking has two shapes to handle.
CloudAuthHeaders key_header(CloudProvider p) {
  const std::string name(cloud_key_header(p));
  return {{name, name == "Authorization" ? "Bearer " + std::string(kCanaryKey) : std::string(kCanaryKey)}};
}

// Text is kept beside the result because a send can deliver pieces and still end in an error.
struct Sent {
  CloudSendResult result;
  std::string text;
  std::vector<std::string> pieces;
};

class CloudRouterTest : public ::testing::Test {
 protected:
  void answer(HttpReply reply) { peer_.answer(std::move(reply)); }
  static HttpReply stream_reply(CloudProvider p, const CloudStream& s, std::size_t piece = 0) {
    return test::CloudPeer::stream(p, s, piece);
  }

  // The non-ASCII user text makes the byte-for-byte body check cover multi-byte characters as
  // well.
  CloudRequest request_for(CloudProvider p) {
    return build_cloud_request("req", model_of(p), "Answer in German.",
                               {{"user", "Wie geht's? Grüße aus 日本"}}, {}, {});
  }

  Sent send(const CloudRequest& request, CloudAuthHeaders auth,
            std::shared_ptr<std::atomic<bool>> cancel = nullptr, CloudLimits limits = {}) {
    // The result needs some starting value; this empty success is overwritten by the send.
    Sent out{CloudUsage{}, {}, {}};
    // Capturing by reference works because block_on returns only once the coroutine has ended. A
    // piece is just a view, so its characters are copied here.
    auto sink = [&out](std::string_view piece) {
      out.pieces.emplace_back(piece);
      out.text += piece;
    };
    // A test that doesn't cancel gets a flag that stays false, so the send receives a valid
    // pointer either way.
    if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
    out.result = runtime_.block_on(
        send_cloud_request(client_, request, auth, cancel, sink, limits));
    return out;
  }

  // Declaration order matters: server_ is bound to peer_, and client_ is built on runtime_.
  // Members are destroyed in reverse, so the client goes before the runtime and the server it
  // talks to.
  test::CloudPeer peer_;
  test::LoopbackTlsServer& server_ = peer_.server();
  core::Runtime runtime_{2, 2};
  core::HttpClient client_{runtime_};
};

// Each provider's own stream format has to yield the same three pieces, however the bytes are
// split, whichever line ending is used, and with or without the final blank line. The request is
// checked on the server's side in the same pass.
TEST_F(CloudRouterTest, EachProviderStreamsItsAnswerFromTheExactBody) {
  const std::vector<std::string> pieces = {"Gut, ", "danke! Grüße ", "zurück 😀 日本"};
  struct Variant {
    std::size_t piece;  // bytes per network piece (0: all at once)
    bool crlf;
    // Without that blank line nothing closes the last event, so the end of the stream has to
    // complete it.
    bool drop_last_blank_line;
  };
  // Pieces of 3 and 7 bytes cut the multi-byte characters and the CRLF pairs.
  const Variant variants[] = {{0, false, false}, {3, true, false}, {7, false, true}, {5, true, true}};
  for (CloudProvider p : kCloudProviders) {
    for (const auto& v : variants) {
      SCOPED_TRACE(std::string(cloud_provider_name(p)) + " piece " + std::to_string(v.piece));
      CloudStream s{pieces};
      s.crlf = v.crlf;
      s.drop_last_blank_line = v.drop_last_blank_line;
      answer(stream_reply(p, s, v.piece));
      // The server remembers the requests of earlier rounds, so one send must raise this count by
      // exactly one.
      const std::size_t before = server_.requests().size();
      const CloudRequest request = request_for(p);
      const Sent sent = send(request, key_header(p));
      ASSERT_TRUE(sent.result) << sent.result.error().text;
      EXPECT_EQ(sent.text, "Gut, danke! Grüße zurück 😀 日本");
      // Comparing the pieces as well as the joined text shows that network chunks don't leak
      // through: a piece follows the provider's events, not the 3 or 7 bytes that arrived
      // together.
      EXPECT_EQ(sent.pieces, pieces);
      EXPECT_EQ(sent.result->input_tokens, 12u);
      EXPECT_EQ(sent.result->output_tokens, 34u);
      // Of these streams only OpenRouter's brings a cost of its own; for the others the usage
      // leaves it empty, and cloud_send_cost falls back to the catalogue.
      EXPECT_EQ(sent.result->cost.has_value(), p == CloudProvider::OpenRouter);

      const auto seen = server_.requests();
      ASSERT_EQ(seen.size(), before + 1);
      const test::HttpExchange& got = seen.back();
      EXPECT_EQ(got.method, "POST");
      EXPECT_EQ(request.url, server_.origin() + got.target);
      EXPECT_EQ(got.body, request.body_text());  // byte for byte
      EXPECT_EQ(got.header("content-type"), "application/json");
      // Counts over the raw header lines, so a second authentication header, or one meant for
      // another provider, would be noticed and not just a missing one.
      int auth_lines = 0;
      for (const auto& [name, value] : got.header_lines) {
        if (name == "authorization" || name == "x-api-key" || name == "x-goog-api-key") {
          ++auth_lines;
          EXPECT_EQ(name, lower(cloud_key_header(p)));
          EXPECT_EQ(value, key_header(p)[0].second);
        }
      }
      EXPECT_EQ(auth_lines, 1);
      // The headers built into the request must arrive unchanged next to the authentication
      // header.
      for (const auto& [name, value] : request.headers) EXPECT_EQ(got.header(lower(name)), value);
    }
  }
}

// Runs failing answers through the whole send and checks the kind, the chat's word for it and the
// final sentence. Some rows fail by HTTP status, while those made by stream_reply fail inside an
// answer that had already started.
TEST_F(CloudRouterTest, ErrorTable) {
  struct Case {
    // More than a label: the loop below picks its extra checks by the names "429" and "no done",
    // so renaming those rows would silently drop the checks.
    std::string name;
    CloudProvider provider;
    HttpReply reply;
    Kind kind;
    std::string_view error_kind;
    std::string text;  // fmt_cloud_error
  };
  const auto json_reply = [](unsigned status, std::string body) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  };
  HttpReply rate = json_reply(429, R"({"error":{"type":"rate_limit_error","message":"Slow down"}})");
  rate.headers = {{"Retry-After", "7"}};
  // A body that isn't JSON has no message to quote, so the sentence falls back to the status:
  // "HTTP 503".
  HttpReply html = json_reply(503, "<html><body>Service Unavailable</body></html>");
  html.content_type = "text/html";
  CloudStream no_done{{"half"}};
  no_done.end = CloudStream::End::NoDone;
  CloudStream error_stream{{"par"}};
  error_stream.end = CloudStream::End::Error;
  CloudStream refusal{{"I "}};
  refusal.end = CloudStream::End::Refusal;
  // Kept out of the table because its sentence isn't pinned down: the test only requires it to
  // differ from the one for a stream that ends without its done mark.
  HttpReply cut = stream_reply(CloudProvider::Anthropic, CloudStream{{"a", "b"}});
  cut.cut_short = true;

  // The message is found in several layouts: under "error", inside an array around it (the Gemini
  // row), or at the top level (the 404 row). Status 400 alone means Other; only the
  // API_KEY_INVALID reason in the details turns it into KeyRejected, as the two 400 rows show.
  std::vector<Case> cases = {
      {"401", CloudProvider::Anthropic,
       json_reply(401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"),
       Kind::KeyRejected, "auth", "the API key was rejected (invalid x-api-key)"},
      {"400 array", CloudProvider::Gemini,
       json_reply(400, R"([{"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT","details":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"API_KEY_INVALID"}]}}])"),
       Kind::KeyRejected, "auth", "the API key was rejected (API key not valid. Please pass a valid API key.)"},
      {"400 plain", CloudProvider::OpenAi,
       json_reply(400, R"({"error":{"message":"Unsupported parameter"}})"), Kind::Other, "failed",
       "Unsupported parameter"},
      {"404", CloudProvider::OpenRouter, json_reply(404, R"({"message":"No such model"})"),
       Kind::ModelNotFound, "modelMissing", "model not found: No such model"},
      {"429", CloudProvider::Anthropic, rate, Kind::RateLimited, "rateLimited", "rate limited: Slow down"},
      {"503 html", CloudProvider::OpenAi, html, Kind::Other, "failed", "HTTP 503"},
      {"in-stream error", CloudProvider::Anthropic, stream_reply(CloudProvider::Anthropic, error_stream),
       Kind::Other, "failed", "Overloaded"},
      {"openai failed", CloudProvider::OpenAi, stream_reply(CloudProvider::OpenAi, error_stream),
       Kind::Other, "failed", "server overloaded"},
      {"gemini error", CloudProvider::Gemini, stream_reply(CloudProvider::Gemini, error_stream),
       Kind::Other, "failed", "Internal error"},
      {"openrouter error", CloudProvider::OpenRouter, stream_reply(CloudProvider::OpenRouter, error_stream),
       Kind::Other, "failed", "Provider returned error"},
      {"claude refusal", CloudProvider::Anthropic, stream_reply(CloudProvider::Anthropic, refusal),
       Kind::Refused, "refused", "Claude declined to answer this question."},
      {"openai refusal", CloudProvider::OpenAi, stream_reply(CloudProvider::OpenAi, refusal, 4),
       Kind::Refused, "refused", "I can't help with that."},
      {"gemini refusal", CloudProvider::Gemini, stream_reply(CloudProvider::Gemini, refusal),
       Kind::Refused, "refused", "Gemini stopped the answer (SAFETY)."},
      {"openrouter refusal", CloudProvider::OpenRouter, stream_reply(CloudProvider::OpenRouter, refusal),
       Kind::Refused, "refused", "The model's provider filtered the answer."},
      {"no done", CloudProvider::Gemini, stream_reply(CloudProvider::Gemini, no_done), Kind::Other,
       "failed", "the answer stopped before it finished"},
      {"no done mark", CloudProvider::OpenRouter, stream_reply(CloudProvider::OpenRouter, no_done),
       Kind::Other, "failed", "the answer stopped before it finished"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.reply);
    const std::size_t before = server_.requests().size();
    const Sent sent = send(request_for(c.provider), key_header(c.provider));
    // Has to be an ASSERT: reading error() from a result that holds a value is undefined, so the
    // test must stop here if the send succeeded.
    ASSERT_FALSE(sent.result);
    EXPECT_EQ(sent.result.error().kind, c.kind);
    EXPECT_EQ(cloud_error_kind(sent.result.error().kind), c.error_kind);
    EXPECT_EQ(fmt_cloud_error(sent.result.error()), c.text);
    EXPECT_EQ(server_.requests().size(), before + 1);  // nothing is resent, 429 included
    if (c.name == "429") {
      // The header's text "7" must come out as the number 7; it is handed to the caller, not
      // waited for.
      EXPECT_EQ(sent.result.error().retry_after_seconds, std::optional<std::uint64_t>(7));
    }
    if (c.name == "no done") {
      EXPECT_EQ(sent.text, "half");  // the pieces given stay given
    }
  }

  // A body cut off mid-stream is a read error of its own.
  answer(cut);
  const Sent broken = send(request_for(CloudProvider::Anthropic), key_header(CloudProvider::Anthropic));
  ASSERT_FALSE(broken.result);
  EXPECT_EQ(broken.result.error().kind, Kind::Other);
  EXPECT_NE(broken.result.error().text, kCloudAnswerUnfinished);
}

// The done mark makes the answer complete but doesn't end the reading: "two" comes after [DONE]
// and is still delivered. The 300 ms pause is far below the default idle limit of 120 s, so it
// must not fail the send.
TEST_F(CloudRouterTest, TextAfterTheDoneMarkAndAStallMidwayStillArrive) {
  HttpReply reply;
  reply.content_type = "text/event-stream";
  reply.body =
      "data: {\"choices\":[{\"delta\":{\"content\":\"one \"}}]}\n\n"
      "data: [DONE]\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"two\"}}]}\n\n";
  reply.stall_after = 20;
  reply.stall = 300ms;
  answer(reply);
  const Sent sent = send(request_for(CloudProvider::OpenRouter), key_header(CloudProvider::OpenRouter));
  ASSERT_TRUE(sent.result) << sent.result.error().text;
  EXPECT_EQ(sent.text, "one two");
  // The stream reported no counts; record_cloud_usage puts the estimate in later.
  EXPECT_EQ(sent.result->input_tokens, 0u);
}

// The server goes silent for 60 s and the flag is set after 300 ms, so the send can end as Stopped
// only if it looks at the flag while no data arrives.
TEST_F(CloudRouterTest, CancelInASilentStreamEndsCancelled) {
  HttpReply silent = stream_reply(CloudProvider::Anthropic, CloudStream{{"never"}});
  silent.stall_after = 0;
  silent.stall = 60s;
  answer(silent);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The thread holds its own copy of the shared pointer, and std::jthread joins on destruction, so
  // the flag outlives every use of it.
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(300ms);
    cancel->store(true);
  });
  const Sent sent = send(request_for(CloudProvider::Anthropic), key_header(CloudProvider::Anthropic), cancel);
  ASSERT_FALSE(sent.result);
  EXPECT_EQ(sent.result.error().kind, Kind::Stopped);
  EXPECT_EQ(cloud_error_kind(sent.result.error().kind), "cancelled");
  // The scripted reply is still within its 60 s silence at this point, so the server is stopped
  // explicitly.
  server_.stop();
}

// The connection is made, but no answer head comes within 300 ms of a 10 s delay. That counts as
// Unreachable with answered false, so such a send adds nothing to the usage.
TEST_F(CloudRouterTest, NoAnswerHeadInTimeIsUnreachable) {
  HttpReply late = stream_reply(CloudProvider::OpenAi, CloudStream{{"late"}});
  late.delay = 10s;
  answer(late);
  CloudLimits limits;
  limits.head = 300ms;
  const Sent sent = send(request_for(CloudProvider::OpenAi), key_header(CloudProvider::OpenAi), nullptr, limits);
  ASSERT_FALSE(sent.result);
  EXPECT_EQ(sent.result.error().kind, Kind::Unreachable);
  EXPECT_EQ(sent.result.error().text, core::kHttpTimedOut);
  EXPECT_FALSE(sent.result.error().answered);
  server_.stop();
}

TEST_F(CloudRouterTest, ALongWaitForTheFirstEventAfterTheHeadIsNoHeadTimeOut) {
  // Gemini sends nothing until its first answer chunk, which a thinking model can take long to
  // write: only the idle limit applies once the head is in.
  HttpReply thinking = stream_reply(CloudProvider::Gemini, CloudStream{{"late"}});
  thinking.stall_after = 0;
  // 800 ms of silence is longer than the 300 ms head limit set below, so the send would fail if
  // that limit still ran after the head.
  thinking.stall = 800ms;
  answer(thinking);
  CloudLimits limits;
  limits.head = 300ms;
  const Sent sent = send(request_for(CloudProvider::Gemini), key_header(CloudProvider::Gemini), nullptr, limits);
  ASSERT_TRUE(sent.result) << sent.result.error().text;
  EXPECT_EQ(sent.text, "late");
}

TEST_F(CloudRouterTest, ProviderTextEchoingTheKeyIsMasked) {
  HttpReply echo;
  echo.status = 401;
  // The body echoes the bare key. Where the header value is "Bearer " plus the key, masking the
  // whole value would not match it, so the bare token has to be masked separately. The full stop
  // after the key must survive.
  echo.body = R"({"error":{"message":"Incorrect API key provided: )" + std::string(kCanaryKey) + R"(."}})";
  answer(echo);
  const Sent sent = send(request_for(CloudProvider::OpenAi), key_header(CloudProvider::OpenAi));
  ASSERT_FALSE(sent.result);
  const std::string text = fmt_cloud_error(sent.result.error());
  EXPECT_EQ(text.find(kCanaryKey), std::string::npos);
  EXPECT_EQ(text, "the API key was rejected (Incorrect API key provided: ••••.)");
  // The provider answered: the send counts.
  EXPECT_TRUE(sent.result.error().answered);
}

TEST(CloudRouter, UnreachableProvider) {
  test::TestCa ca;
  unsigned short port = 0;
  {
    // The server lives only long enough to learn a port number; once the block ends nothing
    // listens there and the connection fails.
    test::LoopbackTlsServer gone(ca, [](const test::HttpExchange&) { return HttpReply{}; });
    port = gone.port();
  }
  // Must be in place before the request is built, because the request carries its URL.
  test::ScopedEndpoints table([&](core::Endpoints& e) {
    e.anthropic_api = "https://127.0.0.1:" + std::to_string(port);
    e.test.extra_ca_pem = ca.ca_pem();
  });
  core::Runtime runtime{1, 1};
  core::HttpClient client{runtime};
  const auto request = build_cloud_request("r", model_of(CloudProvider::Anthropic), "Be brief.",
                                           {{"user", "Hi"}}, {}, {});
  // An empty sink is enough, as no text can arrive.
  auto result = runtime.block_on(send_cloud_request(client, request, key_header(CloudProvider::Anthropic),
                                                    std::make_shared<std::atomic<bool>>(false), {}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Unreachable);
  EXPECT_EQ(result.error().text.find(kCanaryKey), std::string::npos);
  // Nothing reached the provider: no call, no tokens, no cost.
  EXPECT_FALSE(result.error().answered);
  EXPECT_FALSE(cloud_send_counts(result));
  CloudUsageList list{"cloud usage"};
  // Guards the zero checks below: were the estimate itself 0, they would pass even if it had
  // wrongly been filled in for a send that never got through.
  ASSERT_GT(request.estimated_input_tokens, 0u);
  const CloudUsage recorded = record_cloud_usage(list, request, result, 0);
  EXPECT_EQ(recorded.input_tokens, 0u);
  EXPECT_EQ(recorded.output_tokens, 0u);
  EXPECT_FALSE(recorded.cost);
  // The lock is a temporary that ends with this statement, so the snapshot call that follows can
  // take it again.
  EXPECT_TRUE((**list.lock()).empty());
  EXPECT_EQ(cloud_usage_snapshot_json(list), std::nullopt);
}

// Records four sends to three providers in mixed order, one of them failed and one plan-billed,
// then checks order, sums and costs.
TEST(CloudUsageRecord, AddsSortsAndFillsTheEstimate) {
  CloudUsageList list{"cloud usage"};
  const auto gemini = build_cloud_request("g", model_of(CloudProvider::Gemini), "12345678", {}, {}, {});
  // Names its model explicitly because the expected cost and last model below depend on it.
  const auto claude = build_cloud_request("c", *cloud_model_catalogue(CloudProvider::Anthropic, "claude-haiku-5-5"),
                                          "", {}, {}, {});
  const auto plan = build_cloud_request("p", model_of(CloudProvider::OpenAi), "x", {}, {},
                                        {.auth = KeyKind::ChatGpt});
  // Nothing sent yet: the snapshot has no "cloud" record.
  EXPECT_EQ(cloud_usage_snapshot_json(list), std::nullopt);
  // Gemini reported no input tokens: the estimate (2) counts, and prices the cost.
  const CloudUsage g = record_cloud_usage(list, gemini, CloudUsage{std::nullopt, 0, 100}, 0);
  EXPECT_EQ(g.input_tokens, 2u);
  CloudError failed;
  // The values are cost, input tokens and output tokens. answered keeps its default of true, so
  // this failed send counts as a call and its tokens are added and priced.
  failed.usage = {std::nullopt, 1000, 10};
  (void)record_cloud_usage(list, claude, std::unexpected(failed), 0);
  (void)record_cloud_usage(list, plan, CloudUsage{std::nullopt, 500, 500}, 0);
  (void)record_cloud_usage(list, claude, CloudUsage{0.5, 1, 1}, 0);
  // Copies the list and releases the lock at the end of the statement; cloud_usage_snapshot_json
  // needs the lock later.
  auto entries = **list.lock();
  ASSERT_EQ(entries.size(), 3u);
  // The sends were recorded as Gemini, Anthropic, OpenAI; the list comes back in the provider
  // order instead.
  EXPECT_EQ(entries[0].provider, CloudProvider::Anthropic);
  EXPECT_EQ(entries[1].provider, CloudProvider::OpenAi);
  EXPECT_EQ(entries[2].provider, CloudProvider::Gemini);
  EXPECT_EQ(entries[0].calls, 2u);
  // 1000 from the failed send plus 1 from the successful one.
  EXPECT_EQ(entries[0].input_tokens, 1001u);
  // The failed send has no reported cost and is priced from the catalogue: 1000 × 0.1 + 10 × 0.5 =
  // 105, over a million 0.000105 dollars. The later send's reported 0.5 is taken as it is, giving
  // 0.500105.
  EXPECT_DOUBLE_EQ(entries[0].cost_usd, (1000 * 0.1 + 10 * 0.5) / 1e6 + 0.5);
  EXPECT_EQ(entries[0].last_model, "claude-haiku-5-5");
  EXPECT_EQ(entries[1].cost_usd, 0);  // a ChatGPT plan send costs nothing per token
  // 2 estimated input tokens at 2.0 and 100 output tokens at 10.0 per million give 1004 / 1e6 =
  // 0.001004 dollars; with the reported 0 input tokens it would have been 0.001.
  EXPECT_DOUBLE_EQ(entries[2].cost_usd, (2 * 2.0 + 100 * 10.0) / 1e6);
  EXPECT_EQ(entries[2].bytes_sent, gemini.body_bytes);
  EXPECT_EQ(core::to_json_text(provider_usage_json({entries[1]})),
            R"([{"provider":"openai","label":"OpenAI","calls":1,"inputTokens":500,"outputTokens":500,"costUsd":0.0,"bytesSent":)" +
                std::to_string(plan.body_bytes) + R"(,"lastModel":"gpt-6-astra"}])");
  // The snapshot's record is the same list under "providers".
  const auto snapshot = cloud_usage_snapshot_json(list);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*snapshot, R"({"providers":)" + core::to_json_text(provider_usage_json(entries)) + "}");
  // The same request under a model name that the catalogue lacks, with no reported cost: there is
  // no price to apply, so the cost is 0 and not an error.
  CloudRequest unknown = claude;
  unknown.model = "claude-retired";
  EXPECT_EQ(cloud_send_cost(unknown, CloudUsage{std::nullopt, 10, 10}, 0), 0);
}

TEST(CloudErrors, ProviderErrorBodies) {
  // An empty body is enough here, as the status alone decides the kind.
  EXPECT_EQ(provider_error_text(403, "").kind, Kind::KeyRejected);
  // "[]" is valid JSON but holds no message, so the status stands in for it.
  EXPECT_EQ(provider_error_text(500, "[]").text, "HTTP 500");
  EXPECT_EQ(provider_error_text(400, R"({"error":{"message":"m","details":[{"reason":"OTHER"}]}})").kind,
            Kind::Other);
  EXPECT_EQ(fmt_cloud_error(CloudError{Kind::Stopped, {}, {}, {}}), "stopped");
}

}  // namespace
}  // namespace talvick::ai
