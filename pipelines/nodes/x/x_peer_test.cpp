// The X steps through the real accounts service against an X API server of ours on loopback TLS
// (the run's CA): the triggers' timeline requests and memory, the 429 pause, the post and the
// once-per-post reply with the price on the card.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>

#include "core/endpoints.h"
#include "core/http.h"
#include "core/runtime.h"
#include "core/url.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/requests.h"
#include "pipelines/engine/host.h"
#include "pipelines/nodes/x/x.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/account_road.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::pipelines::nodes::x {
namespace {

constexpr std::uint64_t kNow = 1'767'000'600'000;  // 2025-12-29T09:30:00Z

// Each test gets its own server, accounts and host. Tests queue timeline pages and faults
// beforehand; the server's answers use them up and record what was asked and posted, which the
// checks then read.
class XPeerTest : public ::testing::Test {
 protected:
  // Points the X endpoint at the loopback server and adds its CA, so the code under test makes
  // real requests without knowing of the test.
  XPeerTest()
      : server(ca, [this](const test::HttpExchange& x) { return answer(x); }),
        scoped([this](core::Endpoints& e) {
          e.x_api = server.origin();
          e.test.extra_ca_pem = ca.ca_pem();
        }) {
    // The token "x-at" saved here is the one answer() insists on, and 1001 is the id it gives for
    // the account itself.
    road.save_account(account, "x", "1001", "@zir_codes",
                      {"own-x-client", "x-at", "x-rt", kNow + 3'600'000, "tweet.read users.read tweet.write",
                       std::nullopt, std::nullopt},
                      kNow);
    // Approves each card unchanged and keeps it, so a test can read its title, message and link
    // afterwards.
    host->on_notify_approval = [this](registry::ApprovalRequest r) {
      cards.push_back(r);
      return registry::ApprovalDecision::approved(r.data);
    };
  }

  // The order matters: a wrong token is refused before the request is recorded, and a queued fault
  // goes out before the path is looked at, so it hits whichever request comes next.
  test::HttpReply answer(const test::HttpExchange& x) {
    std::lock_guard guard(mutex);
    if (x.header("authorization") != "Bearer x-at")
      return {401, R"({"title":"Unauthorized","status":401})"};
    const std::string path = x.target.substr(0, x.target.find('?'));
    // Recorded with its query, which last_query() reads and paths() cuts off. Requests answered
    // with a fault count too.
    asked.push_back(x.target);
    if (!faults.empty()) {
      auto reply = faults.front();
      faults.pop_front();
      return reply;
    }
    if (path == "/2/users/me")
      return {200, R"({"data":{"id":"1001","username":"zir_codes","name":"Zir"}})"};
    if (path == "/2/users/by/username/nasa")
      return {200, R"({"data":{"id":"2002","username":"NASA","name":"NASA"}})"};
    if (path == "/2/users/by/username/esa")
      return {200, R"({"data":{"id":"3003","username":"esa","name":"ESA"}})"};
    // Has to come after the two known names, which share the prefix. It answers 200 without data,
    // so the poller must notice the missing id rather than a failed request.
    if (path.starts_with("/2/users/by/username/"))
      return {200, R"({"errors":[{"title":"Not Found Error"}]})"};
    // Only these timelines exist; a request built from another id, or for the wrong kind, ends in
    // the 404 below.
    if (path == "/2/users/1001/mentions" || path == "/2/users/2002/tweets" ||
        path == "/2/users/3003/tweets") {
      // An empty queue stands for no new posts. There is no newest_id in this answer, so the
      // trigger's position must stay put.
      if (timeline.empty()) return {200, R"({"meta":{"result_count":0}})"};
      auto reply = timeline.front();
      timeline.pop_front();
      return {200, reply.dump()};
    }
    if (x.method == "POST" && path == "/2/tweets") {
      // Stored before the id is made, so the first post of a test is 9001. The text sent back
      // differs from the one posted, which shows that the step reports its own text.
      posts.push_back(core::Json::parse(x.body));
      return {201,
              core::Json{{"data", {{"id", std::to_string(9000 + posts.size())}, {"text", "…"}}}}
                  .dump()};
    }
    return {404, R"({"title":"Not Found Error"})"};
  }
  // The query of the last timeline request.
  std::map<std::string, std::string> last_query() {
    // Holds only while the last request is the timeline one, which is the last that a successful
    // poll makes.
    std::lock_guard guard(mutex);
    std::map<std::string, std::string> q;
    const std::string& target = asked.back();
    for (auto& [k, v] : core::form_urldecode(target.substr(target.find('?') + 1))) q[k] = v;
    return q;
  }
  std::vector<std::string> paths() {
    std::lock_guard guard(mutex);
    std::vector<std::string> out;
    for (const auto& t : asked) out.push_back(t.substr(0, t.find('?')));
    return out;
  }
  // Calls the step function directly, with the linked account and no dry run, so the card is
  // really asked for and the post reaches the server. The input is null unless given.
  registry::StepOutcome run(registry::RunFunction fn, Json settings, const Json& input = nullptr) {
    registry::StepContext c{account, *host,  "n1", static_cast<std::int64_t>(kNow),
                            info,    hidden, 0,    registry::DryRun::No};
    return fn(c, settings, input);
  }
  // Records a failure and returns null instead of stopping the test, because the ASSERT macros
  // can't be used in a function that returns a value.
  static Json output(const registry::StepOutcome& o) {
    if (auto* f = std::get_if<registry::StepFailed>(&o)) ADD_FAILURE() << f->error.message;
    auto* out = std::get_if<registry::StepOutput>(&o);
    return out ? out->value : Json();
  }
  // Null when the step didn't fail, so tests assert on it before reading the message. It points
  // into the outcome, which has to stay alive.
  static const registry::StepError* failed(const registry::StepOutcome& o) {
    auto* f = std::get_if<registry::StepFailed>(&o);
    return f ? &f->error : nullptr;
  }
  // A failed poll becomes a single "failed: " entry, so one comparison covers both the items and
  // the error.
  static std::vector<std::string> ids(const engine::TriggerItems& items) {
    std::vector<std::string> out;
    if (!items) return {"failed: " + items.error().message};
    for (const Json& i : *items) out.push_back(i["postId"].get<std::string>());
    return out;
  }
  // The creation time is one minute after kNow, which the items must show as 1'767'000'660'000.
  static Json post(std::string id, std::string author, std::string text) {
    return {{"id", id},
            {"author_id", author},
            {"text", text},
            {"created_at", "2025-12-29T09:31:00.000Z"},
            {"conversation_id", id}};
  }

  // The order of these members matters. The server needs the CA, and its answers use the mutex and
  // the queues, so those are built before it and destroyed after it; the endpoints need the
  // server's address.
  test::TestCa ca;
  std::mutex mutex;
  std::vector<std::string> asked;
  std::deque<Json> timeline;
  std::deque<test::HttpReply> faults;
  std::vector<Json> posts;
  test::LoopbackTlsServer server;
  test::ScopedEndpoints scoped;
  test::AccountRoad road{kNow};
  // Taken from the road, which therefore has to be declared first.
  std::shared_ptr<engine::TestHost> host = road.host;
  std::string account = "x-1";
  registry::RunInfo info{"run", "wf", "Mentions", "t"};
  std::vector<std::string> hidden;
  std::vector<registry::ApprovalRequest> cards;
};

TEST_F(XPeerTest, MentionsComeOldestFirstFromTheFirstCheckOn) {
  // The spaces and the capital in the filter must make no difference to what matches.
  XTriggerPoller mentions({{"contains", " Slides "}}, "wf/t1", account, host,
                          XTriggerKind::Mentions);
  EXPECT_EQ(ids(mentions.poll(kNow)), std::vector<std::string>{});
  EXPECT_EQ(paths(), (std::vector<std::string>{"/2/users/me", "/2/users/1001/mentions"}));
  auto q = last_query();
  EXPECT_EQ(q["start_time"], "2025-12-29T09:30:00Z");
  EXPECT_FALSE(q.contains("since_id"));
  EXPECT_EQ(q["expansions"], "author_id");
  // A check that found nothing still stores its start and the account's id, and has no "since"
  // yet.
  EXPECT_EQ(Json::parse(*host->read_cursor("x-mentions/wf/t1/x-1")),
            (Json{{"started", kNow}, {"me", "1001"}}));

  // Newest first, as the poller expects. Post 3 matches in capitals, 2 is the account's own, 1
  // matches and 0 lacks the word, which leaves 1 and then 3.
  timeline.push_back(
      {{"data",
        {post("3", "77", "the SLIDES please"), post("2", "1001", "my slides"),
         post("1", "77", "slides?"), post("0", "78", "nothing here")}},
       {"includes", {{"users", {{{"id", "77"}, {"username", "ann"}, {"name", "Ann"}}}}}},
       {"meta", {{"newest_id", "3"}}}});
  auto items = mentions.poll(kNow + 60'000);
  EXPECT_EQ(ids(items), (std::vector<std::string>{
                            "1", "3"}));  // the own mention and the unfiltered one left out
  ASSERT_TRUE(items);
  EXPECT_EQ((*items)[0]["url"], core::endpoints()->x_web + "/ann/status/1");
  EXPECT_EQ((*items)[0]["date"], 1'767'000'660'000);
  EXPECT_EQ((*items)[0]["fromName"], "Ann");
  // The fallback holds one item, so a failed poll can't pass for an empty one.
  EXPECT_EQ(mentions.poll(kNow + 120'000).value_or(std::vector<Json>{1}).size(), 0u);
  q = last_query();
  EXPECT_EQ(q["since_id"], "3");
  EXPECT_FALSE(q.contains("start_time"));
  // /users/me is asked once.
  const auto seen = paths();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "/2/users/me"), 1);
}

TEST_F(XPeerTest, PostsLookTheAccountUpOnceAndStartOverForAnotherOne) {
  // The name must come down to "nasa". noReposts is absent and so counts as on, which is why
  // "retweets" alone is excluded.
  Json settings = {{"username", "  @@NASA "}, {"noReplies", false}};
  XTriggerPoller posts_trigger(settings, "wf/t2", account, host, XTriggerKind::Posts);
  timeline.push_back({{"data", {post("11", "2002", "launch")}}, {"meta", {{"newest_id", "11"}}}});
  auto items = posts_trigger.poll(kNow);
  EXPECT_EQ(ids(items), std::vector<std::string>{"11"});
  ASSERT_TRUE(items);
  EXPECT_EQ((*items)[0]["url"],
            core::endpoints()->x_web + "/i/web/status/11");  // author not included
  EXPECT_EQ(last_query()["exclude"], "retweets");
  Json memory = Json::parse(*host->read_cursor("x-posts/wf/t2/x-1"));
  // The memory holds the name as the setting gives it after clean-up, not X's spelling "NASA"; the
  // next check compares against that.
  EXPECT_EQ(memory["username"], "nasa");
  EXPECT_EQ(memory["userId"], "2002");
  EXPECT_EQ(memory["since"], "11");

  // Another account keeps "started" and drops "since"; both leave-outs off send no "exclude".
  XTriggerPoller esa({{"username", "esa"}, {"noReplies", false}, {"noReposts", false}}, "wf/t2",
                     account, host, XTriggerKind::Posts);
  (void)esa.poll(kNow + 60'000);
  // This trigger shares the key "wf/t2" with the one before, and so its memory. The start is still
  // the first trigger's check at kNow, not the minute later at which this one asks.
  auto q = last_query();
  EXPECT_EQ(q["start_time"], "2025-12-29T09:30:00Z");
  EXPECT_FALSE(q.contains("exclude"));
  const auto seen = paths();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "/2/users/by/username/nasa"), 1);

  XTriggerPoller nobody({{"username", "nobody_here"}}, "wf/t3", account, host, XTriggerKind::Posts);
  EXPECT_EQ(ids(nobody.poll(kNow)),
            std::vector<std::string>{"failed: X has no account @nobody_here."});
  // A lone @ is trimmed to nothing, so no name is looked up.
  XTriggerPoller blank({{"username", " @ "}}, "wf/t4", account, host, XTriggerKind::Posts);
  EXPECT_EQ(ids(blank.poll(kNow)),
            std::vector<std::string>{"failed: Write whose posts to watch (a username)."});
  // Without an account the poll stops before it reads its memory or asks X.
  XTriggerPoller unlinked({}, "wf/t5", std::nullopt, host, XTriggerKind::Mentions);
  EXPECT_EQ(ids(unlinked.poll(kNow)),
            std::vector<std::string>{"failed: Connect this trigger to an X account."});
}

TEST_F(XPeerTest, ALimitPausesTheTriggerWithoutAsking) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t pause_ms;
  };
  // The header counts in seconds. A reset two days away still pauses for one day only, and an
  // answer without the header pauses for one minute.
  const std::vector<Case> cases = {
      {{{"x-rate-limit-reset", std::to_string(kNow / 1000 + 2 * 86'400)}}, 86'400'000},
      {{}, 60'000},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new key for each case gives it an empty memory, and the new poller has no pause left over.
    XTriggerPoller mentions({}, "wf/p" + std::to_string(++n), account, host,
                            XTriggerKind::Mentions);
    {
      std::lock_guard guard(mutex);
      // The next request takes this, which is the one for /users/me, so a limit there must pause
      // the trigger just as one on the timeline would.
      faults.push_back(
          {429, R"({"title":"Too Many Requests","status":429})", "application/json", c.headers});
    }
    auto first = mentions.poll(kNow);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().message.starts_with("X asked Talvick to slow down: "))
        << first.error().message;
    EXPECT_EQ(mentions.retry_at(), kNow + c.pause_ms);
    const std::size_t before = paths().size();
    // One millisecond before the end the pause still holds and repeats its first message.
    auto paused = mentions.poll(kNow + c.pause_ms - 1);
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error().message, first.error().message);
    EXPECT_EQ(paths().size(), before);  // nothing asked while paused
    // At the end itself the trigger asks again. The fault is used up, so this check succeeds and
    // clears the pause.
    EXPECT_TRUE(mentions.poll(kNow + c.pause_ms));
    EXPECT_EQ(mentions.retry_at(), std::nullopt);
  }
}

TEST_F(XPeerTest, PostsShowTheirPriceAndRepliesGoOncePerPost) {
  // "v2" has no dot and so is no link, which gives the plain price. The input is a bare string, to
  // show it wrapped under "input" in the output.
  auto out = output(run(x_post_run, {{"text", "Shipping v2 today!"}, {"confirm", true}}, "in"));
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].title, "Post this on X? It costs $0.015 from your X credits.");
  EXPECT_EQ(cards[0].message, "X post: \u201cShipping v2 today!\u201d ($0.015)");
  EXPECT_EQ(posts.back(), (Json{{"text", "Shipping v2 today!"}}));
  EXPECT_EQ(out, (Json{{"input", "in"},
                       {"posted",
                        {{"postId", "9001"},
                         {"url", core::endpoints()->x_web + "/i/web/status/9001"},
                         {"text", "Shipping v2 today!"},
                         {"price", "$0.015"}}}}));

  // Has the fields of a trigger's item that a reply uses: the target, the name for the question
  // and the link for the card.
  const Json mention = {
      {"postId", "42"}, {"fromUsername", "ann"}, {"url", "https://x.com/ann/status/42"}};
  // "confirm" is off here, yet a new card must still appear. "example.com" counts as a link
  // without a scheme and brings the higher price.
  out = output(run(x_reply_run, {{"text", "See example.com"}, {"confirm", false}}, mention));
  EXPECT_EQ(cards.back().title, "Reply to @ann on X? It costs $0.200 from your X credits.");
  EXPECT_EQ(cards.back().message, "X reply: \u201cSee example.com\u201d ($0.200, it has a link)");
  ASSERT_TRUE(cards.back().link);
  EXPECT_EQ((*cards.back().link)(cards.back().data), "https://x.com/ann/status/42");
  EXPECT_EQ(posts.back(),
            (Json{{"text", "See example.com"}, {"reply", {{"in_reply_to_tweet_id", "42"}}}}));
  // Refused from the memory the first reply wrote, although the text is different.
  auto again = run(x_reply_run, {{"text", "again"}}, mention);
  ASSERT_TRUE(failed(again));
  EXPECT_EQ(failed(again)->message,
            "Talvick already replied to this post. X's automation rules allow one reply per post.");

  // A link with a query shows no link on the card; the memory keeps the newest 500.
  Json memory = Json::array();
  // Fills the memory to its limit with 100000 to 100499. Replying to 123 must then drop 100000
  // from the front and put 123 at the end.
  for (int i = 0; i < 500; ++i) memory.push_back(std::to_string(100000 + i));
  host->save_trigger_position("x-replied", memory.dump());
  (void)output(run(x_reply_run, {{"text", "hi"}, {"to", " 123 "}},
                   {{"url", "https://x.com/ann/status/123?s=20"}}));
  EXPECT_FALSE(cards.back().link);
  Json kept = Json::parse(*host->read_cursor("x-replied"));
  EXPECT_EQ(kept.size(), 500u);
  EXPECT_EQ(kept.front(), "100001");
  EXPECT_EQ(kept.back(), "123");
  // A target that isn't a number is refused, not replaced by something else.
  auto bad = run(x_reply_run, {{"text", "hi"}, {"to", "12a"}});
  ASSERT_TRUE(failed(bad));
  EXPECT_EQ(failed(bad)->message,
            "There's no post to reply to. Put this after New mention, or give a post's number.");
}

}  // namespace
}  // namespace talvick::pipelines::nodes::x
