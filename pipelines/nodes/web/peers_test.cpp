// The web triggers and the HTTP request step against real peers on loopback: nginx-light for
// pages, feeds, validators and refusals, python3-httpbin for what a request really carried. The
// triggers are polled at moments the tests choose (the scheduler's clock), with the spread of
// the next check fixed at its low end.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/crypto.h"
#include "core/runtime.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/engine/run_data.h"
#include "pipelines/nodes/web/fields.h"
#include "pipelines/nodes/web/http_request.h"
#include "pipelines/nodes/web/triggers.h"
#include "pipelines/nodes/web/web.h"
#include "pipelines/web/fetch.h"
#include "tests/support/web_peers.h"

namespace talvick::pipelines::nodes::web {
namespace {

namespace fs = std::filesystem;
namespace pw = pipelines::web;
using engine::WebRequest;

constexpr std::uint64_t kMinute = 60'000;
constexpr std::uint64_t kHour = 3'600'000;
constexpr std::uint64_t kDay = 86'400'000;
// Saturday 19 December 2026, 12:00 UTC.
constexpr std::uint64_t kStart = 1'797'681'600'000;

// nginx adds headers to 429 and 503 answers only with "always", so Retry-After would be missing
// without it. The max-age of 36,000 seconds is ten hours, well above the intervals the tests set,
// so that its effect on the pacing shows.
const char* kSite = R"(
  server {
    listen 127.0.0.1:@PORT@;
    root @ROOT@;
    location = /slow-down { add_header Retry-After 120 always; return 429; }
    location = /busy { add_header Retry-After 120 always; return 503; }
    location = /broken { return 500 "oops"; }
    location = /missing { default_type text/html; return 404 "<html><body><h1>Not found</h1></body></html>"; }
    location = /cached.html { add_header Cache-Control "public, max-age=36000"; }
  }
)";

// One nginx serves the whole suite, while the runtime, fetch state, host and counters are new for
// each test. Requests the code under test makes through `host_` go over real sockets, and the
// tests count them in `fetches_` to tell a fetch from an answer given by the pacing alone.
class WebPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new test::NginxServer(kSite);
    // A failed start is kept as text instead of failing here, so that `SetUp` can skip each test
    // with the server's own error log as the reason.
    if (!nginx_->start()) skip_ = "nginx didn't start: " + nginx_->error_log();
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    state_->host_interval = std::chrono::milliseconds(1);
    // Counted before the fetch, so a request that the fetch itself refuses counts too. The lambda
    // reads `state_` when it is called, which lets a test put another fetch state in place without
    // installing the handler again.
    host_->on_web_request = [this](WebRequest r) {
      ++fetches_;
      return runtime_.block_on(pw::web_fetch(std::move(r), *state_));
    };
  }
  // Stops the runtime while the state, transport and host that use it still exist; they are
  // destroyed with the fixture afterwards.
  void TearDown() override { runtime_.shutdown(); }

  // Writes a file of the site and moves its modification time on, so that validators change even
  // when its size does not.
  void write(const std::string& name, const std::string& text) {
    const fs::path path = nginx_->root() / name;
    test::write_text_file(path, text);
    // nginx builds its ETag from the modification time and the size, and Last-Modified counts
    // whole seconds. Two quick writes of equal length could therefore look unchanged; the first
    // write here is dated 2 seconds ahead, the second 4, and so on.
    fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(++bumps_ * 2));
  }
  std::string at(const std::string& path) const { return nginx_->base() + path; }

  static inline test::NginxServer* nginx_ = nullptr;
  static inline std::string skip_;
  // Must stay above `state_`: members are initialised in the order of declaration, and the fetch
  // state and its transport take this runtime in their initialisers.
  core::Runtime runtime_{2, 1};
  std::shared_ptr<pw::WebFetchState> state_ = std::make_shared<pw::WebFetchState>(
      runtime_.executor(), std::make_shared<pw::HttpWebTransport>(
                               runtime_, static_cast<pw::PublicTest>(&pw::is_public_address)));
  std::shared_ptr<engine::TestHost> host_ = std::make_shared<engine::TestHost>();
  int fetches_ = 0;
  int bumps_ = 0;
};

// With random bits of 0 the next check falls at exactly nine tenths of the wait, which is why the
// expected moments below end in "* 9 / 10".
std::uint16_t low_spread() { return 0; }

// The ids appear in the file in the order given, without dates, so position alone tells which
// entry is newest. `extra` goes into the channel ahead of the entries, for elements such as a
// time-to-live.
std::string rss(const std::vector<std::string>& ids, const std::string& extra = "") {
  std::string items;
  for (const auto& id : ids) {
    items += "<item><guid>" + id + "</guid><title>Entry " + id + "</title><link>https://blog.example/" + id +
             "</link><description>About " + id + "</description></item>";
  }
  return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Example Blog</title>"
         "<link>https://blog.example/</link>" + extra + items + "</channel></rss>";
}

// Newest first is how blogs usually list their entries: numbered("old-", 0, 3) gives old-2, old-1,
// old-0.
std::vector<std::string> numbered(const std::string& prefix, int from, int to_exclusive, bool newest_first = true) {
  std::vector<std::string> out;
  for (int i = from; i < to_exclusive; ++i) out.push_back(prefix + std::to_string(i));
  if (newest_first) std::reverse(out.begin(), out.end());
  return out;
}

TEST_F(WebPeers, FeedFirstCheckIsSilentAndThirtyNewGiveTwenty) {
  write("feed.rss", rss(numbered("old-", 0, 50)));
  FeedPoller poller(Json{{"url", at("/feed.rss")}, {"every", "30"}}, "wf/feed", host_, low_spread);
  auto first = poller.poll(kStart);
  // `error()` may be called only on a failed result. That holds here and in the similar lines
  // below, because the streamed text is evaluated only when the assertion fails.
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->empty());
  auto cursor = read_feed_cursor(host_->read_cursor(poller.cursor_key()));
  EXPECT_TRUE(cursor.started);
  EXPECT_EQ(cursor.seen.size(), 50u);
  EXPECT_FALSE(cursor.validators.etag.empty());
  // Thirty minutes at the low end of the spread are 27, so the polls further down at 30 and 60
  // minutes are both due.
  EXPECT_EQ(poller.pacing().next_check_at, kStart + 30 * kMinute * 9 / 10);

  // Between checks a tick costs nothing.
  const int before = fetches_;
  // One minute is well before the 27th, so the gate answers with an empty list, which is a success
  // and not a failure.
  auto quiet = poller.poll(kStart + kMinute);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->empty());
  EXPECT_EQ(fetches_, before);

  // Unchanged: 304, and the cursor is left as it was.
  const auto stored = host_->cursors().at(poller.cursor_key());
  auto same = poller.poll(kStart + 30 * kMinute);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->empty());
  EXPECT_EQ(fetches_, before + 1);
  // The whole stored text is compared, not just the seen ids, so a rewrite of the cursor with
  // other validators would show as well.
  EXPECT_EQ(host_->cursors().at(poller.cursor_key()), stored);

  // Thirty new entries on top: the twenty highest, oldest first; the other ten never come.
  auto ids = numbered("new-", 0, 30);
  const auto old_ids = numbered("old-", 0, 50);
  // The new ids go in front of the old ones, so the file runs from new-29 down to new-0 and then
  // on to the fifty old entries.
  ids.insert(ids.end(), old_ids.begin(), old_ids.end());
  write("feed.rss", rss(ids));
  auto fresh = poller.poll(kStart + 60 * kMinute);
  ASSERT_TRUE(fresh) << fresh.error().message;
  // Of new-29 to new-0 the top twenty are kept, new-29 to new-10, and handed over in reverse so
  // that runs start in the order of publication.
  ASSERT_EQ(fresh->size(), 20u);
  EXPECT_EQ((*fresh)[0]["id"], "new-10");
  EXPECT_EQ((*fresh)[19]["id"], "new-29");
  EXPECT_EQ((*fresh)[19]["feedTitle"], "Example Blog");
  EXPECT_EQ((*fresh)[19]["link"], "https://blog.example/new-29");
  // The trailing space changes the validators but no entry, so the feed is really parsed again. An
  // empty result then comes from the seen ids and not from a 304.
  write("feed.rss", rss(ids) + " ");
  auto again = poller.poll(kStart + 120 * kMinute);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  // Fifty old ids and all thirty new ones: the ten that were dropped are recorded as seen too,
  // which is what keeps them from coming later.
  EXPECT_EQ(read_feed_cursor(host_->read_cursor(poller.cursor_key())).seen.size(), 80u);
}

// Run now checks at once, past the pacing, with the position the scheduled checks keep: what it
// delivers the next check (or another Run now) does not deliver again.
TEST_F(WebPeers, RunNowChecksAtOnceWithTheSharedPosition) {
  write("shared.rss", rss(numbered("old-", 0, 3)));
  FeedPoller feed(Json{{"url", at("/shared.rss")}, {"every", "30"}}, "wf/shared", host_, low_spread);
  ASSERT_TRUE(feed.poll(kStart));
  EXPECT_EQ(feed.next_check_at(), kStart + 30 * kMinute * 9 / 10);
  auto ids = numbered("old-", 0, 3);
  ids.insert(ids.begin(), "new-0");
  write("shared.rss", rss(ids));
  const int before = fetches_;
  // Moves the next check to the given moment, so the poll that follows passes the gate; without it
  // the poll at one minute would answer with nothing until the 27th.
  ASSERT_TRUE(feed.prepare_check_now(kStart + kMinute));
  EXPECT_EQ(feed.next_check_at(), kStart + kMinute);
  auto now = feed.poll(kStart + kMinute);
  ASSERT_TRUE(now) << now.error().message;
  ASSERT_EQ(now->size(), 1u);
  EXPECT_EQ((*now)[0]["id"], "new-0");
  EXPECT_EQ(fetches_, before + 1);
  // The interval starts afresh from the manual check: 1 + 27 minutes, not the 27 that the first
  // check had set.
  EXPECT_EQ(feed.next_check_at(), kStart + kMinute + 30 * kMinute * 9 / 10);
  write("shared.rss", rss(ids) + " ");
  auto scheduled = feed.poll(*feed.next_check_at());
  ASSERT_TRUE(scheduled);
  EXPECT_TRUE(scheduled->empty());
  EXPECT_EQ(fetches_, before + 2);

  write("shared.html", "<html><body><p id=p>Price 1</p></body></html>");
  PagePoller page(Json{{"url", at("/shared.html")}, {"selector", "#p"}}, "wf/shared", host_, low_spread);
  ASSERT_TRUE(page.poll(kStart));
  write("shared.html", "<html><body><p id=p>Price 2</p></body></html>");
  // Summed over two manual checks and a scheduled one. Any of the three may find the change, but
  // together they must deliver it exactly once.
  std::size_t delivered = 0;
  for (std::uint64_t at : {kStart + kMinute, kStart + 2 * kMinute}) {
    ASSERT_TRUE(page.prepare_check_now(at));
    auto got = page.poll(at);
    ASSERT_TRUE(got) << got.error().message;
    delivered += got->size();
  }
  auto later = page.poll(*page.next_check_at());
  ASSERT_TRUE(later);
  delivered += later->size();
  EXPECT_EQ(delivered, 1u);

  // Run now as a trigger's very first check shows the newest item once; the scheduled checks
  // after it have seen it.
  write("first.rss", rss(numbered("f-", 0, 3)));
  FeedPoller fresh(Json{{"url", at("/first.rss")}}, "wf/first", host_, low_spread);
  // This call makes the difference to the silent first checks above: without it the first poll
  // would only record the three entries and return none.
  ASSERT_TRUE(fresh.prepare_check_now(kStart));
  auto shown = fresh.poll(kStart);
  ASSERT_TRUE(shown) << shown.error().message;
  ASSERT_EQ(shown->size(), 1u);
  // f-2 stands first in the file, and the feed has no dates, so it counts as the newest.
  EXPECT_EQ((*shown)[0]["id"], "f-2");
  write("first.rss", rss(numbered("f-", 0, 3)) + " ");
  auto next = fresh.poll(*fresh.next_check_at());
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->empty());
}

TEST_F(WebPeers, AFeedLongerThanTheSeenListStartsNothingUnchanged) {
  // 2,500 entries: more than the cursor once kept, so the oldest looked new at every check.
  const auto ids = numbered("e-", 0, 2500);
  write("long.rss", rss(ids));
  FeedPoller poller(Json{{"url", at("/long.rss")}, {"every", "30"}}, "wf/long", host_, low_spread);
  auto first = poller.poll(kStart);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->empty());

  // The same entries again, with new validators so the feed is read again rather than a 304.
  write("long.rss", rss(ids));
  const int before = fetches_;
  auto same = poller.poll(kStart + 30 * kMinute);
  ASSERT_TRUE(same) << same.error().message;
  // Shows that the feed was fetched again; the empty result below would prove little if the gate
  // had held the poll back.
  EXPECT_EQ(fetches_, before + 1);
  EXPECT_TRUE(same->empty()) << same->size() << " entries taken for new";
  EXPECT_EQ(read_feed_cursor(host_->read_cursor(poller.cursor_key())).seen.size(), 2500u);

  // One entry on top starts exactly one run.
  auto more = numbered("e-", 0, 2501);
  write("long.rss", rss(more));
  auto added = poller.poll(kStart + 60 * kMinute);
  ASSERT_TRUE(added) << added.error().message;
  ASSERT_EQ(added->size(), 1u);
  EXPECT_EQ((*added)[0]["id"], "e-2500");

  // An entry that left the feed and comes back isn't new either.
  more.erase(more.begin() + 10);
  write("long.rss", rss(more));
  auto fewer = poller.poll(kStart + 90 * kMinute);
  ASSERT_TRUE(fewer);
  EXPECT_TRUE(fewer->empty());
  write("long.rss", rss(numbered("e-", 0, 2501)));
  auto back = poller.poll(kStart + 120 * kMinute);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

TEST_F(WebPeers, FeedFilterSkipHoursAndTimeToLive) {
  // Entries that don't match when they appear are never passed on later; a repeated id once.
  write("skip.rss", rss({"a"}, "<ttl>180</ttl><skipHours><hour>3</hour></skipHours><skipDays><day>SUNDAY</day></skipDays>"));
  // The filter is in lower case while the matching title further down says "Release b", so the
  // test also covers a comparison that ignores case.
  FeedPoller poller(Json{{"url", at("/skip.rss")}, {"every", "30"}, {"contains", "release"}}, "wf/skip", host_, low_spread);
  ASSERT_TRUE(poller.poll(kStart));
  // The time-to-live of 180 minutes stretches the 30-minute interval.
  EXPECT_EQ(poller.pacing().next_check_at, kStart + 180 * kMinute * 9 / 10);

  // "b" is listed twice on purpose. With just one copy's title changed to match the filter, the
  // result shows which copy was judged.
  std::string items = rss({"c", "b", "b", "a"}, "<ttl>3000</ttl><skipHours><hour>3</hour></skipHours><skipDays><day>SUNDAY</day></skipDays>");
  // The later copy of "b" is met first (the walk goes from the last entry up).
  const auto at_b = items.rfind("<title>Entry b</title>");
  // `rfind` picks the lower copy, whose title becomes "Release b". The upper one keeps "Entry b",
  // which the filter would turn away, so one delivered item means that the lower copy was met
  // first and the upper was skipped as a repeat.
  items.replace(at_b, std::string("<title>Entry b</title>").size(), "<title>Release b</title>");
  write("skip.rss", items);
  auto got = poller.poll(kStart + 3 * kHour);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0]["id"], "b");
  // A time-to-live of 3000 minutes is capped at one day.
  EXPECT_EQ(poller.pacing().next_check_at, kStart + 3 * kHour + kDay * 9 / 10);

  // At 03:20 UTC (skip hour 3) nothing is fetched; the next look is an hour later.
  const std::uint64_t three_twenty = kStart + kDay + 15 * kHour + 20 * kMinute;  // Monday 03:20
  // The moment is a Monday, so the feed's skip day of Sunday can't be what holds this fetch back;
  // the skip hour is tested alone.
  int before = fetches_;
  auto skipped = poller.poll(three_twenty);
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->empty());
  EXPECT_EQ(fetches_, before);
  // Exactly one hour, without the spread that an ordinary wait gets.
  EXPECT_EQ(poller.pacing().next_check_at, three_twenty + kHour);
  EXPECT_TRUE(poller.poll(three_twenty + kHour));
  EXPECT_EQ(fetches_, before + 1);

  // A skip day written in capitals matches.
  write("days.rss", rss({"a"}, "<skipDays><day>SUNDAY</day></skipDays>"));
  FeedPoller days(Json{{"url", at("/days.rss")}}, "wf/days", host_, low_spread);
  ASSERT_TRUE(days.poll(kStart));
  before = fetches_;
  // Twelve hours after Saturday noon the interval is long past, so the missing fetch can only come
  // from the skip day. The poll succeeds with no items, which the check for a value accepts.
  EXPECT_TRUE(days.poll(kStart + 12 * kHour));  // Sunday 00:00
  EXPECT_EQ(fetches_, before);
  EXPECT_TRUE(days.poll(kStart + 36 * kHour));  // Monday 00:00
  EXPECT_EQ(fetches_, before + 1);
}

TEST_F(WebPeers, FeedBacksOffAndHoldsForRetryAfter) {
  FeedPoller broken(Json{{"url", at("/broken")}, {"every", "60"}}, "wf/b", host_, low_spread);
  std::uint64_t now = kStart;
  // Doubling starts with the first failure: 1 hour becomes 2, 4, 8 and 16; then 32 and 64 are both
  // cut to one day.
  const std::uint64_t hours[] = {2, 4, 8, 16, 24, 24};
  for (std::uint64_t h : hours) {
    auto r = broken.poll(now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "The site answered 500.");
    EXPECT_EQ(broken.pacing().next_check_at, now + h * kHour * 9 / 10);
    // Ticks in between repeat the failure without a fetch.
    const int before = fetches_;
    // A tick between checks repeats the failure rather than an empty success, so the trigger keeps
    // showing as failed until a check succeeds.
    auto tick = broken.poll(now + kMinute);
    ASSERT_FALSE(tick);
    EXPECT_EQ(tick.error().message, "The site answered 500.");
    EXPECT_EQ(fetches_, before);
    // Moves to the first moment at which the gate lets a poll through; an earlier one would repeat
    // the old failure and leave the count where it is.
    now = broken.pacing().next_check_at;
  }

  FeedPoller slow(Json{{"url", at("/slow-down")}}, "wf/s", host_, low_spread);
  auto r = slow.poll(kStart);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The site asked Talvick to slow down (429); waiting as asked.");
  // Retry-After: 120 read as seconds, counted from the moment of the check and without the spread.
  EXPECT_EQ(slow.retry_at(), kStart + 120'000);
  // The back-off (twice 30 minutes) outlasts the site's two minutes.
  EXPECT_EQ(slow.pacing().next_check_at, kStart + 60 * kMinute * 9 / 10);
  // One minute lies inside the two that the site asked for, so this answer comes from the wait and
  // not from the longer back-off.
  auto held = slow.poll(kStart + kMinute);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, r.error().message);
}

TEST_F(WebPeers, PageChangesCountOnlyForTheWatchedText) {
  write("prices.html", "<html><body><div id=plans><p>Pro plan: $10 a month</p></div><p>Other 1</p></body></html>");
  // The text "Other 1" lies outside #plans, so the tests below can change it without touching what
  // is watched.
  const Json settings{{"url", at("/prices.html")}, {"selector", "#plans"}, {"ignoreNumbers", true}};
  PagePoller poller(settings, "wf/page", host_, low_spread);
  auto first = poller.poll(kStart);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->empty());
  auto cursor = read_page_cursor(host_->read_cursor(poller.cursor_key()));
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->text, "Pro plan: $10 a month");
  EXPECT_EQ(cursor->hash.size(), 16u);

  std::uint64_t now = kStart;
  // Sets the clock to the first moment the next check is due and returns it, so each poll below
  // really fetches instead of being held by the gate.
  const auto next = [&] { return now = poller.pacing().next_check_at; };
  // 304 leaves the cursor as it is.
  const auto stored = host_->cursors().at(poller.cursor_key());
  ASSERT_TRUE(poller.poll(next()));
  // Nothing was written since the first check, so nginx answers 304 to the validators kept in the
  // cursor.
  EXPECT_EQ(host_->cursors().at(poller.cursor_key()), stored);

  // Spacing alone, and with ignoreNumbers a change of digits, is no change; the text still moves on.
  write("prices.html", "<html><body><div id=plans><p>Pro   plan:  $10 a month</p>\n\n</div><p>Other 2</p></body></html>");
  auto spaced = poller.poll(next());
  ASSERT_TRUE(spaced);
  EXPECT_TRUE(spaced->empty());
  write("prices.html", "<html><body><div id=plans><p>Pro plan: $12 a month</p></div></body></html>");
  auto digits = poller.poll(next());
  ASSERT_TRUE(digits);
  EXPECT_TRUE(digits->empty());
  // The position moves on even when no change is reported. This is why the poller below compares
  // against $12 and not against the $10 of the first check.
  EXPECT_EQ(read_page_cursor(host_->read_cursor(poller.cursor_key()))->text, "Pro plan: $12 a month");

  // Without ignoreNumbers (the text "true" counts as off) the same change is one item.
  Json off = settings;
  // Only a JSON true switches the option on; the text "true" reads as off, so digits count again.
  off["ignoreNumbers"] = "true";
  PagePoller counting(off, "wf/page", host_, low_spread);
  // The option isn't part of the key, so switching it keeps the position. A new key would have
  // made the next poll a silent first check.
  EXPECT_EQ(counting.cursor_key(), poller.cursor_key());
  write("prices.html", "<html><body><div id=plans><p>Pro plan: $15 a month</p></div></body></html>");
  // The new poller has its own pacing record in memory and is due at once; the stored position is
  // what it shares with the first one.
  auto changed = counting.poll(kStart + kDay);
  ASSERT_TRUE(changed) << changed.error().message;
  ASSERT_EQ(changed->size(), 1u);
  const Json& item = (*changed)[0];
  // A changed line shows up as one added and one removed line, both in the page's own spelling
  // with the digits kept.
  EXPECT_EQ(item["added"], Json::array({"Pro plan: $15 a month"}));
  EXPECT_EQ(item["removed"], Json::array({"Pro plan: $12 a month"}));
  EXPECT_EQ(item["previous"], "Pro plan: $12 a month");
  EXPECT_EQ(item["selector"], "#plans");
  EXPECT_EQ(item["checkedAt"], kStart + kDay);

  // Another selector starts from no cursor: a first check again.
  Json other = settings;
  other["selector"] = "p";
  PagePoller fresh(other, "wf/page", host_, low_spread);
  // The selector is part of the key, since text picked by one selector can't be compared with text
  // picked by another.
  EXPECT_NE(fresh.cursor_key(), poller.cursor_key());
  auto first_again = fresh.poll(kStart + kDay);
  ASSERT_TRUE(first_again);
  EXPECT_TRUE(first_again->empty());

  // A cursor without its hash is a cursor with an empty one.
  host_->save_trigger_position(poller.cursor_key(), R"({"text":"kept"})");
  PagePoller lenient(settings, "wf/page", host_, low_spread);
  auto reported = lenient.poll(kStart + 2 * kDay);
  ASSERT_TRUE(reported);
  // An empty hash matches no page text, so the check reports a change. It isn't taken for a first
  // check, which would have been silent.
  ASSERT_EQ(reported->size(), 1u);
  EXPECT_EQ((*reported)[0]["previous"], "kept");
}

TEST_F(WebPeers, HostilePagesAreReadWithinBounds) {
  // Served pages that once took gigabytes or minutes: deep formatting, deep divs under a long
  // descendant selector, and a megabyte of NUL bytes.
  struct Case {
    // `text` is the exact text the cursor must hold after the first check; an empty `selector`
    // watches the whole page.
    const char* name;
    std::string body;
    std::string selector;
    std::string text;
  };
  const auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // The word "deep" under 64,000 open tags is left out of the expected text. In the second page
  // the first selector needs a p that isn't there, so the span must come from the second. The NUL
  // bytes are built with a count and must vanish without joining the two lines.
  const std::vector<Case> cases = {
      {"bold.html", "<p>Price 10</p>" + repeat("<b>", 64'000) + "deep", "", "Price 10"},
      {"divs.html", repeat("<div>", 300) + "<span>Here</span>" + repeat("</div>", 300) + repeat("<div>", 40'000),
       "p div div div div div span, div div div div div div div span", "Here"},
      {"nuls.html", "<p>Before</p>" + std::string(1 << 20, '\0') + "<p>After</p>", "", "Before\nAfter"},
  };
  // No time or memory is measured here: unbounded work would show as a test that hangs or dies.
  // Each page gets its own poller name so that no position is shared.
  for (const auto& c : cases) {
    write(c.name, c.body);
    PagePoller poller(Json{{"url", at(std::string("/") + c.name)}, {"selector", c.selector}}, std::string("wf/") + c.name,
                      host_, low_spread);
    auto first = poller.poll(kStart);
    ASSERT_TRUE(first) << c.name << ": " << first.error().message;
    auto cursor = read_page_cursor(host_->read_cursor(poller.cursor_key()));
    ASSERT_TRUE(cursor) << c.name;
    EXPECT_EQ(cursor->text, c.text) << c.name;
  }
}

TEST_F(WebPeers, HostileErrorPagesAndFeedTitlesAreReadWithinBounds) {
  std::string deep;
  for (int i = 0; i < 64'000; ++i) deep += "<b>";
  // An error page of 192 KB of nested tags from a hostile server: its first words make the
  // failure's detail.
  test::RawHttpServer hostile([&](const std::string&, int fd) {
    const std::string body = "<html><body><h1>Gone fishing</h1>" + deep + "</body></html>";
    test::RawHttpServer::write_all(fd, "HTTP/1.1 500 Oops\r\nContent-Type: text/html\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  });
  // Built by hand because this fixture has no step helper; the context is given the hidden texts
  // as a list that the step can add to.
  registry::RunInfo run{"run", "wf", "Pipeline", "t"};
  std::vector<std::string> hidden;
  registry::StepContext context{std::nullopt, *host_, "http", static_cast<std::int64_t>(kStart), run, hidden, 0, registry::DryRun::No};
  auto outcome = http_request_run(context, Json{{"method", "GET"}, {"url", hostile.base() + "/"}}, Json::object());
  auto* failed = std::get_if<registry::StepFailed>(&outcome);
  ASSERT_TRUE(failed);
  // The heading comes before the nesting, so the detail is found although the 192,000 bytes of
  // tags after it are never closed.
  EXPECT_EQ(failed->error.message, "The site answered 500: Gone fishing");

  // A feed whose titles hold the same nesting, written as escaped markup.
  std::string escaped;
  // Each piece is 9 characters, so a title carries 576,000 of them. Once the entities are decoded,
  // the title's text is itself markup, nested as deeply as the page above.
  for (int i = 0; i < 64'000; ++i) escaped += "&lt;b&gt;";
  write("deep.rss", "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Deep news" + escaped +
                        "</title><item><guid>a</guid><title>First entry" + escaped + "</title></item></channel></rss>");
  FeedPoller poller(Json{{"url", at("/deep.rss")}}, "wf/deep", host_, low_spread);
  ASSERT_TRUE(poller.poll(kStart));
  // Without an input item the trigger step fetches the feed itself and gives one entry, which lets
  // the test look at the cleaned titles.
  auto tested = feed_trigger_run(context, Json{{"url", at("/deep.rss")}}, nullptr);
  auto* item = std::get_if<registry::StepOutput>(&tested);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->value["title"], "First entry");
  EXPECT_EQ(item->value["feedTitle"], "Deep news");
}

TEST_F(WebPeers, PageCacheHintsAndTheTestRun) {
  write("cached.html", "<p>One</p><p>Two</p>");
  PagePoller poller(Json{{"url", at("/cached.html")}, {"every", "30"}}, "wf/c", host_, low_spread);
  ASSERT_TRUE(poller.poll(kStart));
  // The page's max-age of ten hours outweighs the 30-minute setting; the low spread makes it nine.
  EXPECT_EQ(poller.pacing().next_check_at, kStart + 10 * kHour * 9 / 10);

  // The cursor keeps at most 20,000 characters of the text.
  write("long.html", "<p>" + std::string(25'000, 'w') + "</p>");
  PagePoller long_page(Json{{"url", at("/long.html")}}, "wf/l", host_, low_spread);
  ASSERT_TRUE(long_page.poll(kStart));
  // The ellipsis comes on top of the 20,000 characters, so the stored text is one character longer
  // than the cut.
  EXPECT_EQ(read_page_cursor(host_->read_cursor(long_page.cursor_key()))->text,
            std::string(20'000, 'w') + "\u2026");

  // "Test this node": fetched at once, the page's lines as added.
  registry::RunInfo run{"run", "wf", "Pipeline", "t"};
  std::vector<std::string> hidden;
  registry::StepContext context{std::nullopt, *host_, "t", static_cast<std::int64_t>(kStart), run, hidden, 0, registry::DryRun::Yes};
  // A null input means that no trigger item came in, so the step reads the page itself. With
  // nothing to compare against, all its lines count as added and `removed` is an empty array, not
  // null.
  auto outcome = page_trigger_run(context, Json{{"url", at("/cached.html")}}, nullptr);
  auto* out = std::get_if<registry::StepOutput>(&outcome);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->value["added"], Json::array({"One", "Two"}));
  EXPECT_EQ(out->value["removed"], Json::array());
  // A trigger's own item passes on unchanged.
  auto passed = page_trigger_run(context, Json::object(), Json{{"text", "x"}});
  EXPECT_EQ(std::get<registry::StepOutput>(passed).value, (Json{{"text", "x"}}));

  write("empty.rss", rss({}));
  auto none = feed_trigger_run(context, Json{{"url", at("/empty.rss")}}, nullptr);
  ASSERT_TRUE(std::holds_alternative<registry::StepFailed>(none));
  EXPECT_EQ(std::get<registry::StepFailed>(none).error.message, "The feed has no items with these settings.");
  write("two.rss", rss({"b", "a"}));
  auto first = feed_trigger_run(context, Json{{"url", at("/two.rss")}}, nullptr);
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(first));
  EXPECT_EQ(std::get<registry::StepOutput>(first).value["id"], "b");

  // A feed that lists its oldest entry first shows its newest; without dates, the file's first.
  const auto dated = [](const std::string& id, const std::string& date) {
    return "<item><guid>" + id + "</guid><title>Entry " + id + "</title><pubDate>" + date + "</pubDate></item>";
  };
  const std::string head = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Oldest first</title>";
  // The newest entry is neither first nor last, and an undated one stands before it, so picking by
  // position at either end would give another id.
  write("oldest-first.rss", head + dated("2019", "Tue, 01 Jan 2019 10:00:00 GMT") + "<item><guid>undated</guid></item>" +
                                dated("2026", "Sun, 20 Dec 2026 10:00:00 GMT") +
                                dated("2024", "Mon, 01 Jan 2024 10:00:00 GMT") + "</channel></rss>");
  auto newest = feed_trigger_run(context, Json{{"url", at("/oldest-first.rss")}}, nullptr);
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(newest));
  EXPECT_EQ(std::get<registry::StepOutput>(newest).value["id"], "2026");
  // The filter still decides which entries count.
  auto filtered = feed_trigger_run(context, Json{{"url", at("/oldest-first.rss")}, {"contains", "Entry 2024"}}, nullptr);
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(filtered));
  EXPECT_EQ(std::get<registry::StepOutput>(filtered).value["id"], "2024");
}

// ---------------------------------------------------------------------------------------------
// The HTTP request step

class HttpPeers : public WebPeers {
 protected:
  void SetUp() override {
    WebPeers::SetUp();
    // The skip in the base class returns only from that function, so it has to be asked for here,
    // or httpbin would be started for a test that won't run.
    if (IsSkipped()) return;
    // Started by the first test that needs it and kept for the suite. A failed start isn't tried
    // again: the pointer stays set and the stored text skips the remaining tests.
    if (!httpbin_) {
      httpbin_ = new test::HttpbinServer();
      if (!httpbin_->start()) httpbin_skip_ = "python3-httpbin isn't installed";
    }
    if (!httpbin_skip_.empty()) GTEST_SKIP() << httpbin_skip_;
  }
  // Hides the base class's function of the same name, so nginx would be left running without the
  // call at the end.
  static void TearDownTestSuite() {
    delete httpbin_;
    httpbin_ = nullptr;
    WebPeers::TearDownTestSuite();
  }

  // Runs the step directly, without the engine and its retries. Hidden texts gather in `hidden_`
  // over all runs of one test, so a test that checks them per run has to clear the list first.
  registry::StepOutcome run(const Json& settings, const Json& input = Json::object(),
                            registry::DryRun testing = registry::DryRun::No) {
    registry::StepContext context{std::nullopt, *host_, "http", static_cast<std::int64_t>(kStart), run_, hidden_, 0, testing};
    return http_request_run(context, settings, input);
  }
  Json item_of(const registry::StepOutcome& outcome) {
    // Reports the step's own message, which says more than a missing item would; the caller then
    // gets a null value.
    if (auto* f = std::get_if<registry::StepFailed>(&outcome)) ADD_FAILURE() << f->error.message;
    auto* out = std::get_if<registry::StepOutput>(&outcome);
    return out ? out->value : Json();
  }
  std::string bin(const std::string& path) const { return httpbin_->base() + path; }

  static inline test::HttpbinServer* httpbin_ = nullptr;
  static inline std::string httpbin_skip_;
  registry::RunInfo run_{"run-1", "wf", "Pipeline", "t"};
  std::vector<std::string> hidden_;
};

TEST_F(HttpPeers, AGetCarriesItsQueryAndHeaders) {
  // The data holds "&" and a space on purpose: a placeholder in the address must be encoded when
  // filled, or "Zir & Ruru" would split into two query pairs. "key" and Authorization count as
  // secret names, so their values have to end up hidden, the query value both as written and as
  // "k3y+value".
  const Json item = item_of(run(Json{{"method", "get"},
                             {"url", bin("/get?from={{who}}")},
                             {"query", "q = hello world\nkey={{secret}}"},
                             {"headers", "Authorization: Bearer s3cret-t0ken\nX-Note: {{who}}\nHost: evil.example"}},
                        Json{{"who", "Zir & Ruru"}, {"secret", "k3y value"}}));
  const Json echo = item["body"];
  EXPECT_EQ(echo["args"], Json::parse(R"({"from":"Zir & Ruru","q":"hello world","key":"k3y value"})"));
  EXPECT_EQ(echo["headers"]["Authorization"], "Bearer s3cret-t0ken");
  EXPECT_EQ(echo["headers"]["X-Note"], "Zir & Ruru");
  // The configured Host header gives way to the address really called. Comparing `rfind` at
  // position 0 with 0 is a starts-with test that leaves the port open.
  EXPECT_EQ(echo["headers"]["Host"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(item["status"], 200);
  EXPECT_EQ(item["headers"]["content-type"], "application/json");
  // The secrets go to the run's hidden texts.
  for (const char* s : {"Bearer s3cret-t0ken", "k3y+value", "k3y value"})
    EXPECT_NE(std::find(hidden_.begin(), hidden_.end(), s), hidden_.end()) << s;
}

TEST_F(HttpPeers, AnApprovedEditedPostIsSentAsEdited) {
  std::optional<registry::ApprovalRequest> asked;
  // Plays the user: keeps what the card showed, then changes the body, headers and address and
  // approves the result.
  host_->on_notify_approval = [&](registry::ApprovalRequest request) {
    asked = request;
    Json data = request.data;
    data["body"] = R"({"title": "Edited title", "count": 4})";
    // The masked value is handed back as it was shown. The step must put the real one in its
    // place, or the dots themselves would be sent to the site.
    data["headers"] = Json::array({"Authorization: •••", "X-Note: edited"});
    data["url"] = bin("/anything/edited?api_key=•••&page=2");
    // The edited data goes back with the approval; the step sends what this holds and not what it
    // had built before.
    return registry::ApprovalDecision::approved(std::move(data));
  };
  auto outcome = run(Json{{"method", "POST"},
                          {"url", bin("/anything/first?api_key=abcd1234")},
                          {"headers", "Authorization: Bearer keep-me\nX-Note: first"},
                          {"bodyKind", "json"},
                          {"body", R"({"title": "{{title}}", "count": {{count}}})"}},
                     Json{{"title", "First \"draft\""}, {"count", 3}});
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->title, "Send POST to 127.0.0.1?");
  EXPECT_EQ(asked->message, "POST " + bin("/anything/first?api_key=•••"));
  // The quotes inside the title arrive escaped, and {{count}}, written without quotes, stays a
  // number. The body is shown in compact form with its keys sorted, so "count" comes first.
  EXPECT_EQ(asked->data["body"], R"({"count":3,"title":"First \"draft\""})");
  EXPECT_EQ(asked->data["headers"], Json::array({"Authorization: •••", "X-Note: first"}));
  const Json echo = item_of(outcome)["body"];
  EXPECT_EQ(echo["method"], "POST");
  // The masked api_key has its real value again, while the path and the added page pair are the
  // user's.
  EXPECT_EQ(echo["url"], bin("/anything/edited?api_key=abcd1234&page=2"));
  // Edited JSON is parsed and written anew, so the user's spaces are gone and the keys are sorted
  // as before.
  EXPECT_EQ(echo["data"], R"({"count":4,"title":"Edited title"})");
  EXPECT_EQ(echo["json"], Json::parse(R"({"count":4,"title":"Edited title"})"));
  EXPECT_EQ(echo["headers"]["Authorization"], "Bearer keep-me");
  EXPECT_EQ(echo["headers"]["X-Note"], "edited");
  EXPECT_EQ(echo["headers"]["Content-Type"], "application/json");
  // The key was never typed in the approved data, so it has to be hidden because the restored
  // request carries it.
  EXPECT_NE(std::find(hidden_.begin(), hidden_.end(), "abcd1234"), hidden_.end());
}

TEST_F(HttpPeers, ARefusedEditPracticeAndTestsSendNothing) {
  // Approves with a body that can't be parsed, to show that an approval alone doesn't get a
  // request sent.
  host_->on_notify_approval = [&](registry::ApprovalRequest request) {
    Json data = request.data;
    data["body"] = "{not json";
    return registry::ApprovalDecision::approved(std::move(data));
  };
  const Json post{{"method", "POST"}, {"url", bin("/post")}, {"bodyKind", "text"}, {"body", "hello"}};
  const int before = fetches_;
  Json json_post = post;
  json_post["bodyKind"] = "json";
  json_post["body"] = "{}";
  auto refused = run(json_post);
  ASSERT_TRUE(std::holds_alternative<registry::StepFailed>(refused));
  // Only the beginning and the end of the sentence are compared; the parser's own words stand
  // between them and may change with the library.
  EXPECT_EQ(std::get<registry::StepFailed>(refused).error.message.rfind(
                "The edited data can't be used (the body isn't valid JSON (", 0),
            0u);
  EXPECT_TRUE(std::get<registry::StepFailed>(refused).error.message.ends_with("); nothing was done"));

  host_->on_notify_approval = [](registry::ApprovalRequest) { return registry::ApprovalDecision::refused(); };
  // A refusal is its own kind of outcome, neither an item nor a failure.
  EXPECT_EQ(std::get<registry::StepRejected>(run(post)).text, "You said no; nothing was done");
  Json practice = post;
  practice["practice"] = true;
  // The user still answers no in this test, so getting an item shows that a practice run doesn't
  // depend on the approval.
  auto practised = item_of(run(practice));
  EXPECT_EQ(practised["practice"], true);
  EXPECT_EQ(practised["wouldDo"]["body"], "hello");
  auto tested = item_of(run(post, Json::object(), registry::DryRun::Yes));
  EXPECT_EQ(tested["dryRun"], true);
  // Covers the four runs above: the bad edit, the refusal, the practice run and the test run.
  EXPECT_EQ(fetches_, before);
  // A GET in a test really fetches.
  EXPECT_EQ(item_of(run(Json{{"method", "GET"}, {"url", bin("/get")}}, Json::object(), registry::DryRun::Yes))["status"], 200);
  EXPECT_EQ(fetches_, before + 1);
  // Without asking, a POST goes at once.
  Json no_ask = post;
  no_ask["confirm"] = false;
  // The callback would still refuse, so the echoed body proves that nobody was asked.
  EXPECT_EQ(item_of(run(no_ask))["body"]["data"], "hello");
}

TEST_F(HttpPeers, ErrorsTheirRetryMarksAndWaits) {
  struct Case {
    std::string url;
    Json more;
    // Compared as a beginning only, so a case can leave out whatever detail follows the status.
    std::string message;
    bool retryable;
    std::optional<std::uint64_t> wait;
  };
  // Statuses that may pass, 408, 429, 500 and 503, are marked retryable; 404 and 418 are not. A
  // Retry-After of 120 seconds becomes a wait of 120,000 ms, and without the header there is no
  // wait at all.
  const std::vector<Case> cases = {
      {at("/missing"), {}, "The site answered 404: Not found", false, std::nullopt},
      {at("/busy"), {}, "The site answered 503", true, 120'000},
      {at("/slow-down"), {}, "The site answered 429", true, 120'000},
      {at("/broken"), {}, "The site answered 500: oops", true, std::nullopt},
      {bin("/status/408"), {}, "The site answered 408", true, std::nullopt},
      {bin("/status/418"), {}, "The site answered 418", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto outcome = run(Json{{"method", "GET"}, {"url", c.url}});
    auto* failed = std::get_if<registry::StepFailed>(&outcome);
    ASSERT_TRUE(failed) << c.url;
    EXPECT_EQ(failed->error.message.substr(0, c.message.size()), c.message) << c.url;
    EXPECT_EQ(failed->error.retryable, c.retryable) << c.url;
    EXPECT_EQ(failed->error.wait_ms, c.wait) << c.url;
  }
  // With failOnError off a 500 is an item.
  const Json item = item_of(run(Json{{"method", "GET"}, {"url", at("/broken")}, {"failOnError", false}}));
  // The status alone no longer fails the step, so `ok` is what later steps have to look at.
  EXPECT_EQ(item["ok"], false);
  EXPECT_EQ(item["status"], 500);
  // An image comes as its size and type.
  const Json png = item_of(run(Json{{"method", "GET"}, {"url", bin("/image/png")}}));
  // The number of bytes depends on the image httpbin ships, so only the end of the note is
  // checked.
  EXPECT_TRUE(png["body"].get<std::string>().ends_with(" bytes of image/png)")) << png["body"];
}

TEST_F(HttpPeers, APostWithAHeaderTheWireCantCarryIsRefusedAsNeverSent) {
  // This server would answer 200 to anything, so a failure can't come from the peer; it also
  // counts the requests that reach it.
  test::RawHttpServer raw([](const std::string&, int fd) {
    test::RawHttpServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  auto outcome = run(Json{{"method", "POST"},
                          {"url", raw.base() + "/hook"},
                          {"confirm", false},
                          {"headers", "X(Trace): 7"}});
  auto* failed = std::get_if<registry::StepFailed>(&outcome);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error.message,
            "\"X(Trace)\" isn't a header name (letters, digits and !#$%&'*+-.^_`|~ only), so "
            "nothing was sent.");
  // A POST that fails is normally the doubtful case. Here the refusal comes before any connection,
  // so the step can say for certain that nothing arrived.
  EXPECT_FALSE(failed->error.may_have_arrived);
  EXPECT_FALSE(failed->error.retryable);
  EXPECT_EQ(raw.requests(), 0);
}

TEST_F(HttpPeers, AnErrorAnswerLeavesItsControlCharactersOut) {
  test::RawHttpServer raw([](const std::string&, int fd) {
    // The length is given because the NUL would otherwise end the text after "bad": 22 bytes in
    // all, with the last control character, U+0085, taking two of them.
    const std::string body("bad\0thing\x01\x1b[2J\x7f\xc2\x85 here", 22);
    test::RawHttpServer::write_all(
        fd, "HTTP/1.1 500 Oops\r\nContent-Type: text/plain\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  auto outcome = run(Json{{"method", "GET"}, {"url", raw.base() + "/x"}});
  auto* failed = std::get_if<registry::StepFailed>(&outcome);
  ASSERT_TRUE(failed);
  // Only the control characters go. The printable rest of the escape sequence, "[2J", stays in the
  // message.
  EXPECT_EQ(failed->error.message, "The site answered 500: badthing[2J here");
  // Find fields builds its failure from the same answer and has to give the same cleaned sentence.
  auto found = find_http_fields(*host_, Json{{"method", "GET"}, {"url", raw.base() + "/x"}});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, "The site answered 500: badthing[2J here");
}

TEST_F(HttpPeers, ASavedCredentialsKeyIsAHiddenTextOfTheRun) {
  // A site that repeats the request's head in its error answer.
  test::RawHttpServer echo([](const std::string& head, int fd) {
    test::RawHttpServer::write_all(
        fd, "HTTP/1.1 401 No\r\nContent-Type: text/plain\r\nContent-Length: " +
                std::to_string(head.size()) + "\r\n\r\n" + head);
  });
  struct Case {
    store::WebCredentialKind kind;
    std::string name;
    // The forms in which the key must be hidden. The last one is the form that goes over the wire
    // for this kind, which the test relies on below.
    std::vector<std::string> hidden;
  } cases[] = {
      {store::WebCredentialKind::Bearer, "", {"canary-k3y/+="}},
      {store::WebCredentialKind::Header, "X-Site", {"canary-k3y/+="}},
      {store::WebCredentialKind::Query, "sig", {"canary-k3y/+=", "canary-k3y%2F%2B%3D"}},
      {store::WebCredentialKind::Basic,
       "",
       {"canary-k3y/+=", core::base64_encode("ann:canary-k3y/+=")}},
  };
  for (const auto& c : cases) {
    // Gives the credential for the echo server's own origin, with a key whose "/", "+" and "="
    // change under percent-encoding; a plain key would look the same in both forms.
    state_->set_credential_lookup(
        [&](const std::string& id) -> std::expected<pw::CredentialWithKey, std::string> {
          if (id != "cred") return std::unexpected(std::string("That web credential was removed."));
          store::WebCredential credential;
          credential.id = "cred";
          credential.label = "Echo";
          credential.origin = echo.base();
          credential.kind = c.kind;
          credential.name = c.name;
          credential.username = "ann";
          return pw::CredentialWithKey{credential, "canary-k3y/+="};
        });
    // (The lookup is installed once per state: a fresh state per case.)
    pw::set_step_fetch_state(state_);
    // Without this the forms found in an earlier case would satisfy the checks of a later one.
    hidden_.clear();
    auto outcome =
        run(Json{{"method", "GET"}, {"url", echo.base() + "/x"}, {"credential", "cred"}});
    auto* failed = std::get_if<registry::StepFailed>(&outcome);
    ASSERT_TRUE(failed);
    const std::string& message = failed->error.message;
    EXPECT_TRUE(message.starts_with("The site answered 401: GET /x")) << message;
    for (const auto& secret : c.hidden) {
      EXPECT_NE(std::find(hidden_.begin(), hidden_.end(), secret), hidden_.end()) << secret;
      // Uses the list that the step itself filled, so a form missing from it would stay readable
      // in the message.
      EXPECT_EQ(engine::redact_text(message, hidden_).find(secret), std::string::npos) << secret;
    }
    // Guards the checks above: had the site not repeated the key, a text without it would prove
    // nothing.
    EXPECT_NE(message.find(c.hidden.back()), std::string::npos) << "the site repeated it";
    // Find fields shows the error and saves the examples: neither holds the key.
    auto found = find_http_fields(
        *host_, Json{{"method", "GET"}, {"url", echo.base() + "/x"}, {"credential", "cred"}});
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().message.starts_with("The site answered 401: GET /x"))
        << found.error().message;
    // Checked without redacting first: no run stands behind Find fields, so its message must
    // already come without the key.
    for (const auto& secret : c.hidden)
      EXPECT_EQ(found.error().message.find(secret), std::string::npos) << secret;
    state_ = std::make_shared<pw::WebFetchState>(
        runtime_.executor(), std::make_shared<pw::HttpWebTransport>(
                                 runtime_, static_cast<pw::PublicTest>(&pw::is_public_address)));
    // The new state starts with its own default, so the value from `SetUp` has to be set again.
    // The request handler picks up the new state by itself.
    state_->host_interval = std::chrono::milliseconds(1);
  }
  // The fetch state set here belongs to the process and not to the fixture, so it is taken back
  // before other tests run.
  pw::set_step_fetch_state({});
}

TEST_F(HttpPeers, ADataHostOnThisComputerIsRefused) {
  const int before = fetches_;
  // The same loopback address works in the other tests, where it is written in the settings. Here
  // the host comes from the item's data, and that falls under the stricter policy.
  auto outcome = run(Json{{"method", "GET"}, {"url", "{{link}}"}}, Json{{"link", bin("/get")}});
  auto* failed = std::get_if<registry::StepFailed>(&outcome);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error.message, pw::local_refusal_text("127.0.0.1", pw::AddressPolicy::DataHost));
  EXPECT_FALSE(failed->error.retryable);
  EXPECT_EQ(fetches_, before + 1);  // refused inside the fetch, before any connection
}

TEST_F(HttpPeers, APostThatMayHaveArrivedIsNotSentAgain) {
  // A server that reads the request and answers with a cut body.
  test::RawHttpServer raw([](const std::string&, int fd) {
    // Promises 100 bytes and sends 5, so the failure comes after the request was fully delivered,
    // when the step can't know what the site did with it.
    test::RawHttpServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
  });
  const std::string url = raw.base() + "/hook";
  auto post = run(Json{{"method", "POST"}, {"url", url}, {"confirm", false}});
  auto* failed = std::get_if<registry::StepFailed>(&post);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->error.may_have_arrived);
  EXPECT_TRUE(failed->error.message.ends_with(" It may have reached the site, so it wasn't sent again."))
      << failed->error.message;
  // A GET of the same is tried again as usual.
  auto get = run(Json{{"method", "GET"}, {"url", url}});
  EXPECT_FALSE(std::get<registry::StepFailed>(get).error.may_have_arrived);
  // Repeating a GET changes nothing on the site, so the same cut answer is simply worth another
  // try.
  EXPECT_TRUE(std::get<registry::StepFailed>(get).error.retryable);
  // Through the engine's attempts: the POST goes out once, the GET three times (retries 2).
  core::ManualClock clock;
  engine::TestHost counted(&clock);
  // The copied handler still goes through this fixture's fetch state, so these requests reach the
  // raw server as well.
  counted.on_web_request = host_->on_web_request;
  const auto types = web_catalog();
  // A reference into `types`, which therefore has to outlive the lambda below. The first entry is
  // taken to be the HTTP request step, matching the node's type id.
  const registry::NodeType& type = types[0];
  const auto attempts = [&](const char* method) {
    store::Node node;
    node.id = "http";
    node.kind = store::NodeKind::Action;
    node.type_id = "web.http.request";
    node.config = Json{{"method", method}, {"url", url}, {"confirm", false}, {"retries", 2}};
    std::vector<std::string> hidden;
    engine::StepInputs inputs{run_, hidden, std::nullopt, registry::DryRun::No, 0};
    const int before = raw.requests();
    auto ran = engine::run_single_node(counted, clock, store::Workflow{}, type, node, Json::object(), inputs, {});
    EXPECT_TRUE(std::holds_alternative<registry::StepFailed>(ran.outcome)) << method;
    // Ties the engine's count to what really reached the server, so an attempt that sent nothing,
    // or sent twice, would show.
    EXPECT_EQ(raw.requests() - before, static_cast<int>(ran.attempts)) << method;
    return ran.attempts;
  };
  EXPECT_EQ(attempts("POST"), 1u);
  // Two retries on top of the first attempt make three. The POST has the same setting but stops
  // after one, since it may have arrived.
  EXPECT_EQ(attempts("GET"), 3u);
  // A connection that never opened keeps its retry.
  const test::ClosedPort port;
  // A refused connection proves that no byte was delivered, so even a POST may be tried again.
  auto closed = run(Json{{"method", "POST"}, {"url", "http://127.0.0.1:" + std::to_string(port.port()) + "/"}, {"confirm", false}});
  auto* never = std::get_if<registry::StepFailed>(&closed);
  ASSERT_TRUE(never);
  EXPECT_FALSE(never->error.may_have_arrived);
  EXPECT_TRUE(never->error.retryable);
}

TEST_F(HttpPeers, FindFields) {
  const auto find = [&](Json config) { return find_http_fields(*host_, config); };
  // Gives "found" on success, so an unexpected success shows as a readable difference in the
  // comparison.
  const auto error_of = [&](Json config) {
    auto r = find(std::move(config));
    return r ? std::string("found") : r.error().message;
  };
  EXPECT_EQ(error_of(Json{{"method", "POST"}, {"url", bin("/json")}}),
            "Find fields reads the address with GET; choose GET first.");
  // Settings that aren't an object have no method and get the same sentence as a POST, not an
  // exception.
  EXPECT_EQ(error_of(Json::array()), "Find fields reads the address with GET; choose GET first.");
  EXPECT_EQ(error_of(Json{{"method", "get"}, {"url", "  "}}), "Write an address first.");
  // The placeholder stands in a header and not in the address, so the other settings are searched
  // as well.
  EXPECT_EQ(error_of(Json{{"method", "GET"}, {"url", bin("/get")}, {"headers", "X: {{a}}"}}),
            "The address uses {{fields}}, which only a run fills in. Write it with real values to "
            "find fields, or use Test this node.");
  EXPECT_EQ(error_of(Json{{"method", "GET"}, {"url", at("/missing")}}), "The site answered 404: Not found");
  // The answer has no body to quote, so the sentence ends after the status, unlike the 404 above.
  EXPECT_EQ(error_of(Json{{"method", "GET"}, {"url", bin("/status/500")}}), "The site answered 500.");

  auto json = find(Json{{"method", "get"}, {"url", bin("/anything")}, {"query", "id=1042"}});
  ASSERT_TRUE(json.has_value()) << "[" << json.error().message << "]";
  EXPECT_EQ((*json)["status"], 200);
  EXPECT_FALSE(json->contains("note"));
  ASSERT_FALSE((*json)["fields"].empty());
  // An object is listed before its members and has an empty example. The comparison uses ordered
  // JSON, so the order of name, kind and example counts too.
  EXPECT_EQ((*json)["fields"][0], core::OrderedJson::parse(R"({"name":"body.args","kind":"object","example":""})"));
  EXPECT_EQ((*json)["fields"][1], core::OrderedJson::parse(R"({"name":"body.args.id","kind":"text","example":"1042"})"));
  write("plain.txt", "just words");
  auto text = find(Json{{"method", "GET"}, {"url", at("/plain.txt")}});
  ASSERT_TRUE(text);
  EXPECT_TRUE((*text)["fields"].empty());
  // A plain text answer is a success without fields; the note tells the user how to reach the text
  // all the same.
  EXPECT_EQ((*text)["note"], "The answer isn't JSON, so it comes as one text: {{body}}.");
  // A site that repeats the saved credential's key gives its field without it: examples are
  // saved with the step.
  state_->set_credential_lookup(
      [&](const std::string&) -> std::expected<pw::CredentialWithKey, std::string> {
        store::WebCredential credential;
        credential.id = "q";
        credential.label = "Bin";
        credential.origin = httpbin_->base();
        credential.kind = store::WebCredentialKind::Query;
        // httpbin's /response-headers repeats its query pairs in the JSON body, so a query
        // credential of this name comes back as body.freeform.
        credential.name = "freeform";
        return pw::CredentialWithKey{credential, "bin-k3y-77"};
      });
  pw::set_step_fetch_state(state_);
  auto echoed =
      find(Json{{"method", "GET"}, {"url", bin("/response-headers")}, {"credential", "q"}});
  // Reset before the assertions, because a failed ASSERT leaves the test at once and the state
  // would stay set for the tests after it.
  pw::set_step_fetch_state({});
  ASSERT_TRUE(echoed) << echoed.error().message;
  bool seen = false;
  for (const auto& field : (*echoed)["fields"]) {
    if (field["name"] != "body.freeform") continue;
    seen = true;
    EXPECT_EQ(field["example"], std::string(engine::kHiddenText));
  }
  // The loop skips the other fields, so without this flag a missing field would pass unnoticed.
  EXPECT_TRUE(seen) << echoed->dump();
  // Searches the complete result, since the key could also appear in another field than the one
  // checked above.
  EXPECT_EQ(echoed->dump().find("bin-k3y-77"), std::string::npos);
}

// A peer counts as up only when it holds the port itself: another test's server that took the
// port first answers a connect as well (nginx's own 404 page came back for every path once).
TEST(PeerPorts, OnlyTheProcessHoldingTheListenerCounts) {
  std::uint16_t port = 0;
  const int listener = test::listen_on_loopback(4, port);
  // A plain connect succeeds whoever listens. A limit of 0 ms asks for the present state without
  // waiting.
  EXPECT_TRUE(test::wait_for_port(port, std::chrono::milliseconds(0)));
  EXPECT_TRUE(test::wait_for_own_ports(::getpid(), {port}, std::chrono::milliseconds(0)));
  test::Peer other({"/bin/sleep", "30"});
  ASSERT_TRUE(other.started());
  // The port does answer, but this child doesn't hold it, so the stricter test has to say no where
  // a connect would say yes.
  EXPECT_FALSE(test::wait_for_own_ports(other.pid(), {port}, std::chrono::milliseconds(50)));
  // A peer that ended is said so at once, reaped or not.
  test::Peer ended({"/bin/true"});
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(test::wait_for_own_ports(ended.pid(), {port}, std::chrono::seconds(10)));
  // The limit given was ten seconds, so an answer within five means that the ended process was
  // noticed and the time not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  ::close(listener);
  // The process is the same as in the check that passed; only its listener is gone.
  EXPECT_FALSE(test::wait_for_own_ports(::getpid(), {port}, std::chrono::milliseconds(0)));
  // A closed port refuses connections and can't be taken while it is held.
  const test::ClosedPort closed;
  EXPECT_FALSE(test::wait_for_port(closed.port(), std::chrono::milliseconds(0)));
  const int taker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at = test::loopback_address(closed.port());
  // The held port makes the bind fail, so another program can't start answering on it while a test
  // counts on refused connections.
  EXPECT_NE(::bind(taker, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ::close(taker);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::web
