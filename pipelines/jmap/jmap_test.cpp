/*
 * Checks the JMAP client in two settings. In the first, ScriptedHost hands out queued answers in
 * call order and records the requests, so a test sees both the outcome and what was sent; answers
 * must be queued before the call that takes them, one for each request. In the second,
 * JmapServerTest runs the same functions against a JMAP test server, where ids found by one call
 * feed the next. The last test lets another client read that server.
 */
#include "pipelines/jmap/jmap.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/shared_text.h"
#include "tests/support/jmap_peer.h"

namespace talvick::pipelines::jmap {
namespace {

using engine::ApiRequest;
using engine::ApiResponse;
using engine::ApiResult;
using engine::TestHost;

// Has to match the sentence in jmap_method_error word for word; "{}" stands where the detail goes.
constexpr const char* kDidntAllow =
    "Fastmail didn't allow this ({}). The sign-in may need more access: open the step and allow "
    "it (with a pasted API token: make a new one with Email, and Email submission for sending, "
    "and without Read-only access).";

// Fills the first "{}" only. The pattern must hold one, because replace throws when the position
// is npos.
std::string filled(std::string_view pattern, std::string_view detail) {
  std::string out(pattern);
  out.replace(out.find("{}"), 2, detail);
  return out;
}

// A host whose account calls get scripted answers in order, recording the requests.
struct ScriptedHost {
  TestHost host;
  std::deque<ApiResult> answers;
  std::vector<ApiRequest> sent;
  ScriptedHost() {
    // The handler holds this object's address, so a ScriptedHost must stay where it was built.
    host.on_account_call = [this](const std::string&, ApiRequest request) -> ApiResult {
      sent.push_back(std::move(request));
      // An empty queue must not reach front(), which would be undefined. A request nobody planned
      // gets an error with status 0 instead, so the test fails with a readable message.
      if (answers.empty()) return std::unexpected(engine::ApiError::plain("no answer", 0));
      auto a = std::move(answers.front());
      answers.pop_front();
      return a;
    };
  }
  void answer(Json body) {
    ApiResponse r;
    r.body = std::move(body);
    r.status = 200;
    answers.push_back(std::move(r));
  }
};

// The account id holds a space and the download template names {accountId} twice, so the address
// test shows both the encoding and the repeated replacement.
JmapSession session() {
  return JmapSession{"https://api.example/jmap/api/",
                     "https://api.example/d/{accountId}/{blobId}/{accountId}/{name}?t={type}",
                     "https://api.example/u/{accountId}/", "u 1", "ann@example.com"};
}

TEST(PathSegmentTest, KeepsOnlyTheUnreservedBytes) {
  // Encoding works on bytes: "é" is two bytes in UTF-8 and becomes two escapes. The slash is
  // encoded as well, so a value stays one path segment.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a b", "a%20b"}, {"a/b", "a%2Fb"}, {"~x-._", "~x-._"}, {"é", "%C3%A9"}, {"", ""},
      {"message/rfc822", "message%2Frfc822"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(core::encode_path_segment(in), out) << in;
  // Entries that aren't text are dropped, and a value that isn't an array gives no strings at all.
  // The query ids and the refused recipients rely on both.
  EXPECT_EQ(core::json_array_strings(Json::array({"a", 5, "b"})),
            (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(core::json_array_strings(Json("a")).empty());
}

TEST(JmapSessionTest, NeedsAMailAccountAndAnApiAddress) {
  const std::string no_mail =
      "This Fastmail sign-in can't read mail. Allow Talvick to read your mail and try again (with "
      "a pasted API token: make a new one with Email ticked).";
  struct Case {
    Json body;
    std::uint16_t status;
    std::string message;
  };
  // The mail account is checked first: a body that is plain text lacks an API address too, yet
  // gets the 403. Only with an account present does a missing or empty "apiUrl" give 500.
  const std::vector<Case> cases = {
      {Json{{"apiUrl", "https://a/"}, {"primaryAccounts", Json::object()}}, 403, no_mail},
      {Json{{"apiUrl", "https://a/"}, {"primaryAccounts", {{"urn:ietf:params:jmap:mail", ""}}}}, 403,
       no_mail},
      {Json("text"), 403, no_mail},
      {Json{{"primaryAccounts", {{"urn:ietf:params:jmap:mail", "A"}}}}, 500, std::string(kForeignAnswer)},
      {Json{{"apiUrl", ""}, {"primaryAccounts", {{"urn:ietf:params:jmap:mail", "A"}}}}, 500,
       std::string(kForeignAnswer)},
  };
  for (const auto& c : cases) {
    ScriptedHost h;
    h.answer(c.body);
    auto s = jmap_session(h.host, "acc");
    ASSERT_FALSE(s) << c.body.dump();
    EXPECT_EQ(s.error().status, c.status);
    EXPECT_EQ(s.error().message, c.message);
  }
  ScriptedHost h;
  // The lenient side of the same rule: a "downloadUrl" that is a number and an absent "uploadUrl"
  // both read as empty, and the session is still good.
  h.answer(Json{{"apiUrl", "https://a/"},
                {"downloadUrl", 5},
                {"primaryAccounts", {{"urn:ietf:params:jmap:mail", "A"}}},
                {"username", "ann"}});
  auto s = jmap_session(h.host, "acc");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (JmapSession{"https://a/", "", "", "A", "ann"}));
  EXPECT_EQ(h.sent.at(0).path, session_address());
  EXPECT_EQ(h.sent.at(0).method, "GET");
}

TEST(JmapErrorsTest, MethodErrorsGetAStatusAndASentence) {
  struct Case {
    Json arguments;
    std::uint16_t status;
    std::string message;
  };
  // "accountReadOnly" and "forbidden" share status 403 but not the sentence, since only the second
  // gets the advice about access. An object without a type counts as "serverFail".
  const std::vector<Case> cases = {
      {Json{{"type", "accountReadOnly"}}, 403, "Fastmail refused the request (accountReadOnly)."},
      {Json{{"type", "forbidden"}, {"description", "No access"}}, 403,
       filled(kDidntAllow, "forbidden: No access")},
      {Json::object(), 500, "Fastmail refused the request (serverFail)."},
      {Json{{"type", "serverUnavailable"}}, 503, "Fastmail refused the request (serverUnavailable)."},
      {Json{{"type", "invalidArguments"}}, 400, "Fastmail refused the request (invalidArguments)."},
      {Json{{"type", "unknownCapability"}}, 403, filled(kDidntAllow, "unknownCapability")},
  };
  for (const auto& c : cases) {
    auto e = jmap_method_error(c.arguments);
    EXPECT_EQ(e.status, c.status) << c.arguments.dump();
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.kind, engine::ApiErrorKind::Plain);
  }
}

TEST(JmapErrorsTest, SetErrorsNameTheReasonAndTheRefusedRecipients) {
  // Three refusals: "a" has a type and a description, "b" is empty and still counts as refused,
  // and "c" lists recipients, of which the 5 is left out. "d" isn't listed, so it wasn't refused.
  const Json answer = {
      {"notUpdated",
       {{"a", {{"type", "invalidProperties"}, {"description", "Bad keyword"}}},
        {"b", Json::object()},
        {"c", {{"type", "invalidRecipients"}, {"invalidRecipients", Json::array({"x", 5, "y"})}}}}}};
  EXPECT_EQ(jmap_set_error(answer, "notUpdated", "a"), "Bad keyword (invalidProperties)");
  EXPECT_EQ(jmap_set_error(answer, "notUpdated", "b"), "refused");
  EXPECT_EQ(jmap_set_error(answer, "notUpdated", "c"), "invalidRecipients: x, y");
  EXPECT_EQ(jmap_set_error(answer, "notUpdated", "d"), std::nullopt);
  EXPECT_EQ(jmap_set_error(answer, "notCreated", "a"), std::nullopt);
}

TEST(JmapCallTest, PicksTheAnswerOfItsCallId) {
  // Each entry before the last fails in one way: the right name with another call id, no array at
  // all, and the right call id with another name. The pick must pass over all three without an
  // error.
  const std::vector<Json> responses = {Json::array({"Email/get", {{"list", 1}}, "x"}), Json("junk"),
                                       Json::array({"Other/get", Json::object(), "g"}),
                                       Json::array({"Email/get", {{"list", 2}}, "g"})};
  auto picked = jmap_method_response(responses, "Email/get", "g");
  ASSERT_TRUE(picked);
  EXPECT_EQ((**picked)["list"], 2);
  // The vector is a temporary, gone after this line. That does no harm here because only the error
  // is read; a picked pointer would dangle.
  auto missing = jmap_method_response({responses[0]}, "Email/get", "g");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, kForeignAnswer);
  EXPECT_EQ(missing.error().status, 500);
  // The entry is named "error" and not "Email/get", so it has to be recognised by its call id
  // alone.
  auto error = jmap_method_response({Json::array({"error", {{"type", "forbidden"}}, "g"})},
                                    "Email/get", "g");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().status, 403);
}

TEST(JmapCallTest, ARequestLevelUnknownCapabilityReadsAsTheMethodError) {
  ScriptedHost h;
  // A refusal of the whole request, as the account call reports it: an HTTP error whose body holds
  // a URN as its type.
  auto refusal = [](std::string type) {
    engine::ApiError e = engine::ApiError::plain("Fastmail said no", 400);
    e.body = Json{{"type", std::move(type)}};
    return std::unexpected(e);
  };
  h.answers.push_back(refusal("urn:ietf:params:jmap:error:unknownCapability"));
  h.answers.push_back(refusal("urn:ietf:params:jmap:error:notJSON"));
  auto first = jmap_call(h.host, "acc", "https://a/", mail_capabilities(), {});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().status, 403);
  EXPECT_EQ(first.error().message, filled(kDidntAllow, "unknownCapability"));
  // A different type with the same status keeps the host's own message, which shows that the type,
  // not the 400, decides on the rewriting.
  auto second = jmap_call(h.host, "acc", "https://a/", mail_capabilities(), {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Fastmail said no");
  EXPECT_EQ(second.error().status, 400);
  // The request succeeds here and only the shape is wrong: "methodResponses" must be an array.
  h.answer(Json{{"methodResponses", "x"}});
  auto third = jmap_call(h.host, "acc", "https://a/", mail_capabilities(), {});
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message, kForeignAnswer);
  // std::get throws if the body isn't JSON, so this also checks the kind of body.
  const auto& body = std::get<engine::JsonBody>(h.sent.at(0).body).value;
  EXPECT_EQ(body["using"], Json::array({"urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"}));
}

TEST(JmapEmailTest, GetWithoutIdsAsksNothingAndQuerySkipsOddIds) {
  ScriptedHost h;
  // No answer is queued, so a request would come back as an error as well as show up in `sent`.
  auto none = jmap_email_get(h.host, "acc", session(), {}, {"id"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(h.sent.empty());
  // The id 1 isn't text and is skipped, and "queryState" is left out, which must read as empty and
  // not as a failure.
  h.answer(Json{{"methodResponses", Json::array({Json::array({"Email/query", {{"ids", Json::array({"a", 1, "b"})}}, "q"})})}});
  auto q = jmap_email_query(h.host, "acc", session(), Json{{"inMailbox", "m"}}, 20);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(q->query_state, "");
  const auto& call = std::get<engine::JsonBody>(h.sent.at(0).body).value["methodCalls"][0];
  EXPECT_EQ(call, Json::array({"Email/query",
                               {{"accountId", "u 1"},
                                {"filter", {{"inMailbox", "m"}}},
                                {"limit", 20},
                                {"sort", Json::array({{{"isAscending", false}, {"property", "receivedAt"}}})}},
                               "q"}));
}

TEST(JmapEmailTest, ARefusedUpdateIsNotRetried) {
  ScriptedHost h;
  // Two answers are needed, in this order, because jmap_email_set fetches the session before it
  // posts the change.
  h.answer(Json{{"apiUrl", "https://a/"}, {"primaryAccounts", {{"urn:ietf:params:jmap:mail", "A"}}}});
  h.answer(Json{{"methodResponses",
                 Json::array({Json::array({"Email/set",
                                           {{"notUpdated", {{"e1", {{"type", "invalidProperties"},
                                                                    {"description", "Bad keyword"}}}}}},
                                           "u"})})}});
  // The patch key is a path to one keyword, so the email's other keywords aren't part of the
  // change.
  auto r = jmap_email_set(h.host, "acc", "e1", Json{{"keywords/$seen", true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Fastmail didn't change the email: Bad keyword (invalidProperties)");
  EXPECT_FALSE(r.error().retryable);
}

TEST(JmapEmailTest, TheDownloadAddressFillsEveryPlaceholder) {
  // "u 1" becomes "u%201" in both places and "b/1" becomes "b%2F1"; a bare slash would have split
  // the blob id into two path parts.
  EXPECT_EQ(blob_download_address(session(), "b/1"),
            "https://api.example/d/u%201/b%2F1/u%201/message.eml?t=message%2Frfc822");
}

// The client against the JMAP server of ours, through the real accounts service.
class JmapServerTest : public ::testing::Test {
 protected:
  // The body runs after all members are built, so `host` is ready here although it is declared
  // after `fastmail`.
  JmapServerTest() { fastmail.connect(host); }
  // Must stay above `fastmail`, which is built from it: members are built in the order they are
  // declared.
  test::TestCa ca;
  test::FastmailAccounts fastmail{ca};
  TestHost host;
  const std::string account = test::FastmailAccounts::kAccount;
};

TEST_F(JmapServerTest, ReadsFindsChangesAndDownloadsAnEmail) {
  ASSERT_TRUE(fastmail.server().ready());
  // The body looks like JSON, so the comparison below shows that a download returns the exact
  // bytes and not a parsed value. The text is also longer than 20 bytes, which the capped download
  // needs.
  const std::string raw =
      "From: Bo <bo@example.org>\r\nTo: ann@example.com\r\nSubject: Hello\r\n"
      "Message-ID: <m1@example.org>\r\n\r\n{\"looks\": \"like JSON\"}\r\n";
  fastmail.server().add_email("Inbox", raw);
  auto s = jmap_session(host, account);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->username, "ann@example.com");
  EXPECT_EQ(s->account_id, "u1");

  auto q = jmap_email_query(host, account, *s, Json{{"inMailbox", "mb-inbox"}}, 10);
  ASSERT_TRUE(q) << q.error().message;
  ASSERT_EQ(q->ids.size(), 1u);
  EXPECT_FALSE(q->query_state.empty());
  auto got = jmap_email_get(host, account, *s, q->ids, {"id", "blobId", "size", "keywords"});
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 1u);
  const std::string blob = (*got)[0]["blobId"];

  // 1 << 20 is 1,048,576 bytes, far more than this email needs.
  auto bytes = jmap_download_blob(host, account, *s, blob, 1 << 20);
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*bytes, raw);
  // The same blob with a cap of 20 must fail as a whole; no shortened text is returned.
  auto capped = jmap_download_blob(host, account, *s, blob, 20);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().status, kOverCapStatus);

  ASSERT_TRUE(jmap_email_set(host, account, q->ids[0], Json{{"keywords/$flagged", true}}));
  // Asks the server again with a keyword filter, so the change is proven by what the server now
  // finds and not just by the missing error.
  auto flagged = jmap_email_query(host, account, *s,
                                  Json{{"inMailbox", "mb-inbox"}, {"hasKeyword", "$flagged"}}, 10);
  ASSERT_TRUE(flagged);
  EXPECT_EQ(flagged->ids, q->ids);
  // The server's refusal of an unknown id has a type and no description, so the sentence ends in
  // the bare type.
  auto gone = jmap_email_set(host, account, "M-none", Json{{"keywords/$seen", true}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "Fastmail didn't change the email: notFound");
}

TEST_F(JmapServerTest, RefusalsOfTheServerReachTheStepAsSentences) {
  ASSERT_TRUE(fastmail.server().ready());
  auto s = jmap_session(host, account);
  ASSERT_TRUE(s);
  // Here the server itself refuses the whole request, and the result must equal the one from the
  // scripted refusal above. No method calls are needed, since the capabilities alone cause it.
  auto unknown = jmap_call(host, account, s->api_url, {"urn:ietf:params:jmap:core", "urn:x:nope"}, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, 403);
  EXPECT_EQ(unknown.error().message, filled(kDidntAllow, "unknownCapability"));

  // From here the server answers "Email/get" with this error, so the id "M1" needn't exist.
  fastmail.server().control(Json{{"methodError", {{"Email/get", {{"type", "forbidden"}}}}}});
  auto forbidden = jmap_email_get(host, account, *s, {"M1"}, {"id"});
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().message, filled(kDidntAllow, "forbidden"));

  // One request is throttled. The session must hand the error on with its 429 and its Wait kind,
  // and the last line shows that the next request gets through.
  fastmail.server().control(Json{{"throttle", 1}, {"retryAfter", 7}});
  auto slow = jmap_session(host, account);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().status, 429);
  EXPECT_EQ(slow.error().kind, engine::ApiErrorKind::Wait);
  EXPECT_TRUE(jmap_session(host, account));
}

// A published JMAP client (jmap-jam, from npm) reads the server once: the server speaks JMAP as
// others read it, not only as our client does.
TEST_F(JmapServerTest, APublishedClientReadsTheServer) {
  ASSERT_TRUE(fastmail.server().ready());
  const std::filesystem::path check = std::filesystem::path(TALVICK_SOURCE_DIR) / "tests/jmap_check";
  // The package is optional for a test run: without it the test is skipped and not failed.
  if (!std::filesystem::exists(check / "node_modules/jmap-jam"))
    GTEST_SKIP() << "jmap-jam isn't installed (scripts/setup installs it)";
  test::TempDir dir("talvick-jam-");
  // The stream is a temporary, so the file is flushed and closed at the end of this line, before
  // Node reads it.
  std::ofstream(dir.path() / "ca.pem") << ca.ca_pem();
  // Added before Node starts, because the script reads the mailbox once and would miss a later
  // email.
  fastmail.server().add_email("Inbox", "From: bo@example.org\r\nSubject: From Jam\r\n\r\nHi\r\n");
  // Node doesn't know the test's own certificate authority; NODE_EXTRA_CA_CERTS adds it, and
  // without it the TLS connection would be refused.
  test::Peer node({"/usr/bin/node", (check / "read_once.mjs").string(),
                   fastmail.server().origin() + "/jmap/session", fastmail.server().options().token},
                  {{"NODE_EXTRA_CA_CERTS", (dir.path() / "ca.pem").string()}});
  // The script's result is expected as JSON on one line. Both asserts stop the test first, so the
  // checks below never read a missing value.
  auto line = node.read_line();
  ASSERT_TRUE(line);
  auto seen = core::parse_json(*line);
  ASSERT_TRUE(seen) << *line;
  EXPECT_EQ((*seen)["accountId"], "u1");
  EXPECT_EQ((*seen)["subjects"], Json::array({"From Jam"}));
  EXPECT_EQ((*seen)["mailboxes"][0], "Inbox");
}

}  // namespace
}  // namespace talvick::pipelines::jmap
