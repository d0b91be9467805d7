// The Instagram steps through the real accounts service against a Graph API server of ours on
// loopback TLS (the run's CA): the triggers' first look, what later checks ask within their
// request budget, the 429 pause and a refused message; the replies' requests.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>

#include "core/endpoints.h"
#include "core/http.h"
#include "core/runtime.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/requests.h"
#include "pipelines/engine/host.h"
#include "pipelines/nodes/instagram/instagram.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/account_road.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::pipelines::nodes::instagram {
namespace {

// Runs the two triggers and the reply steps against a scripted server and judges them by the
// requests that arrive, the items that come out and the memory the poller saves. Each test sets
// canned answers by path, polls or runs a step, then changes the answers to play the next moment.
// Time moves only through the number handed to poll, so nothing has to wait. Answers and request
// log are shared between the server's handler and the test body, which is why the fixture holds a
// mutex. In the trigger tests the first poll must come before the change, because it only marks
// what is there.
constexpr std::uint64_t kNow = 1'767'000'600'000;  // 2025-12-29T09:30:00Z
// One minute past kNow, so whatever carries it is newer than the cutoff of 09:20 (first check at
// 09:30 less ten minutes). Entries meant to be too old are dated 09:00.
constexpr std::string_view kLater = "2025-12-29T09:31:00+0000";

// Members are built in the order they are declared and torn down in reverse. The certificate,
// mutex, routes, log and faults stand above the server because its handler reaches them through
// this; the endpoints come after it because they need its origin.
class InstagramPeerTest : public ::testing::Test {
 protected:
  InstagramPeerTest()
      : server(ca, [this](const test::HttpExchange& x) { return answer(x); }),
        scoped([this](core::Endpoints& e) {
          e.instagram_graph = server.origin();
          e.test.extra_ca_pem = ca.ca_pem();
        }) {
    // The token has to match the bearer value answer() checks, or a request would end as a 401
    // before it is logged. The user id is the one /me reports, which the message trigger compares
    // senders with.
    road.save_account(account, "instagram", "17841400000000009", "shop",
                      {"personal-access-token", "ig-at", std::nullopt, kNow + 86'400'000, "default",
                       std::nullopt, std::nullopt},
                      kNow);
    // Approves each card at once with its data unchanged and keeps a copy, so a step that asks
    // first runs to its end and the test can read the card's title and link afterwards.
    host->on_notify_approval = [this](registry::ApprovalRequest r) {
      cards.push_back(r);
      return registry::ApprovalDecision::approved(r.data);
    };
  }

  // Goes by a fixed order: token, log, queued fault, /me, routes, sent messages, and last a plain
  // 400. A test can therefore replace the answer for sending messages with a route, but /me gives
  // way only to a fault.
  test::HttpReply answer(const test::HttpExchange& x) {
    std::lock_guard guard(mutex);
    if (x.header("authorization") != "Bearer ig-at")
      return {401, R"({"error":{"message":"Invalid token","code":190}})"};
    // Routes are matched without the query, so one route serves whatever fields and limit are
    // asked, while the log keeps the full target for tests that check the query.
    const std::string path = x.target.substr(0, x.target.find('?'));
    asked.push_back(x.method + " " + x.target);
    // A fault is used up by one request, whichever comes next. It is looked at after the log line,
    // so a failed request still counts in requests().
    if (!faults.empty()) {
      auto reply = faults.front();
      faults.pop_front();
      return reply;
    }
    if (path == "/v25.0/me")
      return {200, R"({"data":[{"user_id":"17841400000000009","username":"shop"}]})"};
    if (auto it = routes.find(path); it != routes.end()) return it->second;
    if (x.method == "POST" && path == "/v25.0/me/messages") {
      sent.push_back(core::Json::parse(x.body));
      return {200, core::Json{{"recipient_id", "1784"},
                              {"message_id", "m_" + std::to_string(sent.size())}}
                       .dump()};
    }
    // An unrouted list or conversation ends the check with this 400, but a single message is
    // marked seen and passed over, so a forgotten message route shows up as a missing item and not
    // as an error.
    return {400, R"({"error":{"message":"Unsupported get request.","code":100}})"};
  }
  // Replaces an earlier answer for the same path; tests call it again between polls to make a
  // conversation or a comment count change.
  void route(const std::string& path, Json body, unsigned status = 200) {
    std::lock_guard guard(mutex);
    routes[path] = {status, body.dump()};
  }
  // Hands out a copy made under the lock, so a test can compare counts or search the log while the
  // server stays free to add to it.
  std::vector<std::string> requests() {
    std::lock_guard guard(mutex);
    return asked;
  }
  // DryRun::No makes the step really send, to the loopback server. An input left out is null, as
  // for a step that has no event before it.
  registry::StepOutcome run(registry::RunFunction fn, Json settings, const Json& input = nullptr) {
    registry::StepContext c{account, *host,  "n1", static_cast<std::int64_t>(kNow),
                            info,    hidden, 0,    registry::DryRun::No};
    return fn(c, settings, input);
  }
  // The pointer reaches into the outcome it was given, so callers keep the outcome in a variable
  // for as long as they read the error.
  static const registry::StepError* failed(const registry::StepOutcome& o) {
    auto* f = std::get_if<registry::StepFailed>(&o);
    return f ? &f->error : nullptr;
  }
  static Json message(std::string id, std::string from, std::string user, std::string text) {
    return {{"id", id},
            {"created_time", kLater},
            {"from", {{"id", from}, {"username", user}}},
            {"message", text}};
  }
  // A failed poll becomes one "failed: ..." entry, so a test that expects an empty list shows the
  // error text when it breaks.
  static std::vector<std::string> texts(const engine::TriggerItems& items) {
    if (!items) return {"failed: " + items.error().message};
    std::vector<std::string> out;
    for (const Json& i : *items) out.push_back(i["text"].get<std::string>());
    return out;
  }

  test::TestCa ca;
  std::mutex mutex;
  std::map<std::string, test::HttpReply> routes;
  std::vector<std::string> asked;
  std::deque<test::HttpReply> faults;
  std::vector<Json> sent;
  test::LoopbackTlsServer server;
  test::ScopedEndpoints scoped;
  test::AccountRoad road{kNow};
  std::shared_ptr<engine::TestHost> host = road.host;
  std::string account = "ig-1";
  registry::RunInfo info{"run", "wf", "DMs", "t"};
  std::vector<std::string> hidden;
  std::vector<registry::ApprovalRequest> cards;
};

// The first poll asks /me and the list and returns nothing. In the second, only c2 has a new time,
// and of its four new messages one gets through: m2 is the account's own, m3 is refused and m4 has
// another sender.
TEST_F(InstagramPeerTest, MessagesOfChangedConversationsComeOldestFirstAndARefusedOneIsPassedOver) {
  route("/v25.0/me/conversations",
        {{"data",
          {{{"id", "c1"}, {"updated_time", "2025-12-29T09:00:00+0000"}},
           {{"id", "c2"}, {"updated_time", "2025-12-29T09:00:00+0000"}}}}});
  // The untidy settings are on purpose: " @@Alice " is trimmed and loses both signs, then equals
  // "ALICE" whatever the case, but not "alice2", since the whole name must match. " Hello " is
  // trimmed and found as "hello" inside the text.
  InstagramTriggerPoller messages({{"fromUser", " @@Alice "}, {"contains", " Hello "}}, "wf/t1",
                                  account, host, InstagramKind::Messages);
  EXPECT_EQ(messages.memory_key(), "instagram-messages/wf/t1/ig-1");
  EXPECT_EQ(texts(messages.poll(kNow)), std::vector<std::string>{});
  Json memory = Json::parse(*host->read_cursor(messages.memory_key()));
  EXPECT_EQ(memory["started"], kNow);
  EXPECT_EQ(memory["seen"], Json::array());
  EXPECT_EQ(memory["marks"].size(), 2u);

  // c2 changed: its messages (newest first) are read one by one; m3 can't be read any more.
  route("/v25.0/me/conversations",
        {{"data",
          {{{"id", "c1"}, {"updated_time", "2025-12-29T09:00:00+0000"}},
           {{"id", "c2"}, {"updated_time", "2025-12-29T09:31:00+0000"}}}}});
  // Newest first, as the poller expects; it turns the list round, so the messages are asked as m1,
  // m2, m3, m4 and the seen list comes out in that order.
  route("/v25.0/c2", {{"messages",
                       {{"data",
                         {{{"id", "m4"}, {"created_time", kLater}},
                          {{"id", "m3"}, {"created_time", kLater}},
                          {{"id", "m2"}, {"created_time", kLater}},
                          {{"id", "m1"}, {"created_time", kLater}},
                          {{"id", "m0"}, {"created_time", "2025-12-29T09:00:00+0000"}}}}}}});
  route("/v25.0/m1", message("m1", "1784", "ALICE", "Say HELLO there"));
  route("/v25.0/m2", message("m2", "17841400000000009", "shop", "hello from me"));
  route("/v25.0/m3", {{"error", {{"message", "Message not found"}, {"code", 100}}}}, 400);
  route("/v25.0/m4", message("m4", "1785", "alice2", "hello"));
  auto items = messages.poll(kNow + 60'000);
  EXPECT_EQ(texts(items), std::vector<std::string>{"Say HELLO there"});
  ASSERT_TRUE(items);
  EXPECT_EQ((*items)[0]["fromName"], "@ALICE");
  EXPECT_EQ((*items)[0]["conversationId"], "c2");
  memory = Json::parse(*host->read_cursor(messages.memory_key()));
  // Seen holds the dropped and the refused messages beside the delivered one; without that, each
  // would be asked again whenever c2 changes.
  EXPECT_EQ(memory["seen"], (Json{"m1", "m2", "m3", "m4"}));  // m0 is from before the first look
  EXPECT_EQ(memory["marks"]["c2"], "2025-12-29T09:31:00+0000");
  // Nothing changed since: only the list is asked.
  const std::size_t before = requests().size();
  EXPECT_EQ(texts(messages.poll(kNow + 120'000)), std::vector<std::string>{});
  // The one extra request is the list itself: c2's mark now equals its time, and the user id is
  // kept in the poller since the first check.
  EXPECT_EQ(requests().size(), before + 1);
}

// Fifteen changed conversations need 15 requests beyond the list, more than one check may make.
// The ones not reached must keep their old mark, or the next check would take them for read.
TEST_F(InstagramPeerTest, TwelveRequestsACheckAndTheRestNextTime) {
  Json listed = Json::array();
  for (int i = 0; i < 15; ++i)
    listed.push_back(
        {{"id", "c" + std::to_string(i)}, {"updated_time", "2025-12-29T09:00:00+0000"}});
  route("/v25.0/me/conversations", {{"data", listed}});
  InstagramTriggerPoller messages({}, "wf/t2", account, host, InstagramKind::Messages);
  (void)messages.poll(kNow);
  for (int i = 0; i < 15; ++i) {
    // The minutes repeat after ten, so c0 and c10 share 09:30 and c4 and c14 share 09:34. Oldest
    // change first, the first check reads c0 to c5 and c10 to c14, eleven in all, and leaves c6 to
    // c9.
    listed[i]["updated_time"] = "2025-12-29T09:3" + std::to_string(i % 10) + ":00+0000";
    route("/v25.0/c" + std::to_string(i), {{"messages", {{"data", Json::array()}}}});
  }
  route("/v25.0/me/conversations", {{"data", listed}});
  const std::size_t before = requests().size();
  (void)messages.poll(kNow + 60'000);
  EXPECT_EQ(requests().size() - before,
            12u);  // the list and 11 conversations (the identity is known)
  Json memory = Json::parse(*host->read_cursor(messages.memory_key()));
  std::size_t advanced = 0;
  for (int i = 0; i < 15; ++i)
    advanced += memory["marks"]["c" + std::to_string(i)] == listed[i]["updated_time"];
  // A mark equal to the listed time means that the conversation was read to its end.
  EXPECT_EQ(advanced, 11u);
  (void)messages.poll(kNow + 120'000);
  memory = Json::parse(*host->read_cursor(messages.memory_key()));
  advanced = 0;
  for (int i = 0; i < 15; ++i)
    advanced += memory["marks"]["c" + std::to_string(i)] == listed[i]["updated_time"];
  // The second check finds only the four left over and needs five requests, the list included.
  EXPECT_EQ(advanced, 15u);
}

// Comments are read only where the count went up: p1 goes from 3 to 5 and is asked, p2 falls from
// 3 to 2 and is not.
TEST_F(InstagramPeerTest, CommentsOfPostsWhoseCountRoseAndThePause) {
  route("/v25.0/me/media", {{"data",
                             {{{"id", "p1"},
                               {"comments_count", 3},
                               {"caption", "Autumn menu"},
                               {"permalink", "https://www.instagram.com/p/AbC/"}},
                              {{"id", "p2"}, {"comments_count", 3}}}}});
  InstagramTriggerPoller comments({}, "wf/t3", account, host, InstagramKind::Comments);
  EXPECT_EQ(texts(comments.poll(kNow)), std::vector<std::string>{});
  route("/v25.0/me/media", {{"data",
                             {{{"id", "p1"},
                               {"comments_count", 5},
                               {"caption", "Autumn menu"},
                               {"permalink", "https://www.instagram.com/p/AbC/"}},
                              {{"id", "p2"}, {"comments_count", 2}}}}});
  // Three comments, one result: k3 is by "shop", the account's own name, and k1 is older than the
  // cutoff. k2 has no username at the top level, so its name comes from "from".
  route("/v25.0/p1/comments",
        {{"data",
          {{{"id", "k3"}, {"text", "mine"}, {"timestamp", kLater}, {"username", "shop"}},
           {{"id", "k2"},
            {"text", "Sundays?"},
            {"timestamp", kLater},
            {"from", {{"id", "9"}, {"username", "bo"}}}},
           {{"id", "k1"},
            {"text", "old"},
            {"timestamp", "2025-12-29T09:00:00+0000"},
            {"username", "cy"}}}}});
  auto items = comments.poll(kNow + 60'000);
  EXPECT_EQ(texts(items), std::vector<std::string>{"Sundays?"});
  ASSERT_TRUE(items);
  EXPECT_EQ((*items)[0]["fromName"], "@bo");
  EXPECT_EQ((*items)[0]["postCaption"], "Autumn menu");
  const auto asked = requests();
  EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                          [](const std::string& r) { return r.find("/p2/") != std::string::npos; }),
            0);

  // A 429 with a wait of three days pauses the trigger a day; checks inside it ask nothing.
  {
    // The account's identity is already known, so the next request, and the one that takes this
    // fault, is the list of posts.
    std::lock_guard guard(mutex);
    faults.push_back({429,
                      R"({"error":{"message":"Application request limit reached","code":4}})",
                      "application/json",
                      {{"Retry-After", "259200"}}});
  }
  auto limited = comments.poll(kNow + 120'000);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().message.starts_with("Instagram asked Talvick to slow down: "))
      << limited.error().message;
  // 259,200 seconds are three days, but the pause ends 86,400,000 ms, one day, after the check
  // that met the limit.
  EXPECT_EQ(comments.retry_at(), kNow + 120'000 + 86'400'000);
  const std::size_t before = requests().size();
  EXPECT_FALSE(comments.poll(kNow + 180'000));
  EXPECT_EQ(requests().size(), before);
  // With no account the poller answers before it asks anything, so this one needs no route.
  InstagramTriggerPoller unlinked({}, "wf/t4", std::nullopt, host, InstagramKind::Comments);
  EXPECT_EQ(texts(unlinked.poll(kNow)),
            std::vector<std::string>{"failed: Connect this trigger to an Instagram account."});
}

// A direct message may go out in several parts, while a private reply over the limit is refused
// whole. A comment reply carries its text in the query.
TEST_F(InstagramPeerTest, RepliesSplitPrivateRepliesDontAndCommentRepliesGoAsAQuery) {
  const Json dm = {{"from", "1784"}, {"fromName", "@zir.ruru"}, {"text", "Hi"}};
  auto out = std::get<registry::StepOutput>(
                 run(instagram_reply_run, {{"text", std::string(2500, 'a')}}, dm))
                 .value;
  // 2,500 letters without a space or line feed are cut at 1,000, 1,000 and 500, each sent as a
  // request of its own.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["recipient"], (Json{{"id", "1784"}}));
  EXPECT_EQ(sent[2]["message"]["text"].get<std::string>().size(), 500u);
  EXPECT_EQ(out["sent"]["parts"], 3);
  EXPECT_EQ(out["sent"]["to"], "@zir.ruru");
  // The settings say nothing of confirm and a card is still shown.
  EXPECT_EQ(cards.back().title, "Send this Instagram message?");

  std::string e_acute;
  // 600 letters of two bytes each make 1,200 bytes: the limit counts bytes, so this is too long
  // although it has fewer than 1,000 letters.
  for (int i = 0; i < 600; ++i) e_acute += "\u00e9";
  auto too_long =
      run(instagram_private_reply_run, {{"text", e_acute}}, {{"commentId", "17890000000000001"}});
  ASSERT_TRUE(failed(too_long));
  EXPECT_EQ(failed(too_long)->message,
            "Instagram takes at most 1,000 bytes (about 1,000 letters) in one private reply.");
  // Still the three parts from before, so the refused private reply sent nothing.
  EXPECT_EQ(sent.size(), 3u);
  // An id with slashes would change the request's path, so it is turned down as if there were no
  // comment.
  auto bad_id = run(instagram_reply_comment_run, {{"text", "Yes"}, {"comment", "1/../me"}});
  ASSERT_TRUE(failed(bad_id));
  EXPECT_EQ(failed(bad_id)->message,
            "There's no comment here. Put this after New comment on my posts.");

  route("/v25.0/17890000000000001/replies", {{"id", "17890000000000002"}});
  out = std::get<registry::StepOutput>(run(instagram_reply_comment_run,
                                           {{"text", "Yes, we ship to Spain!"}},
                                           {{"commentId", "17890000000000001"},
                                            {"fromName", "@bo"},
                                            {"postUrl", "https://www.instagram.com/p/AbC/"}}))
            .value;
  // The id in the output is that of the new reply (ending in 2), taken from the answer, not that
  // of the comment replied to (ending in 1).
  EXPECT_EQ(out["replied"],
            (Json{{"commentId", "17890000000000002"}, {"text", "Yes, we ship to Spain!"}}));
  EXPECT_EQ(requests().back(),
            "POST /v25.0/17890000000000001/replies?message=Yes%2C+we+ship+to+Spain%21");
  ASSERT_TRUE(cards.back().link);
  // The link is a function of the card's data, and it finds the post's address that came in with
  // the event.
  EXPECT_EQ((*cards.back().link)(cards.back().data), "https://www.instagram.com/p/AbC/");

  // Instagram's window refusal reads as the user's rule, not retried.
  {
    std::lock_guard guard(mutex);
    faults.push_back(
        {400,
         R"({"error":{"message":"(#10) This message is sent outside of allowed window.","code":10}})"});
  }
  auto late = run(instagram_reply_run, {{"text", "Hello"}}, dm);
  ASSERT_TRUE(failed(late));
  EXPECT_EQ(failed(late)->message,
            "Instagram only lets you reply within 24 hours of the person's last message (a private "
            "reply to a comment: "
            "once, within 7 days).");
  // Sending again can't succeed until the person writes once more, so the step must not be
  // retried.
  EXPECT_FALSE(failed(late)->retryable);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::instagram
