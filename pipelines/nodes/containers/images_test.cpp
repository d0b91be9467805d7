// The image-watch engine with a scripted source: baselines, new digests, moved and rolled-back
// tags, the item cap, the slow-down hold, memories that change or can't be read, and the run
// function.
#include "pipelines/nodes/containers/images.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"

namespace talvick::pipelines::nodes::containers {
namespace {

using ::testing::ElementsAre;

// A registry whose listings the test writes; every call is counted.
struct Script {
  // Queued answers go out first, one per call, failures included. Once the queue is empty, each
  // call returns current.
  std::deque<ImageList> answers;
  std::vector<ImageRecord> current;
  int calls = 0;
  // Empty when the engine asked for the whole repository, set when it passed plain tag names.
  std::optional<std::vector<std::string>> last_exact;
};

// Size, platforms and link stay at their defaults. The fixed pull name is what the "image" and
// "pull" assertions start with.
ImageRecord image(std::string digest, std::vector<std::string> tags, std::optional<std::string> pushed = std::nullopt) {
  ImageRecord r;
  r.digest = std::move(digest);
  r.tags = std::move(tags);
  r.pull_name = "registry.test/acme/api";
  r.pushed_at = std::move(pushed);
  return r;
}

// The source holds script by reference, so the Script must outlive it and every watch built on it.
ImageSource scripted(Script& script) {
  return ImageSource{
      "oci", "OCI registry",
      [&script](engine::PipelineHost&, const std::optional<std::string>&, const Json&,
                const std::optional<std::vector<std::string>>& exact, Json& scratch) -> ImageList {
        // Counted before an answer is chosen, so a failed listing counts too and a held check
        // shows as no call at all.
        ++script.calls;
        script.last_exact = exact;
        // Overwrites the source's own state on each call, so a test can compare the stored scratch
        // with the number of calls made.
        scratch = Json{{"calls", script.calls}};
        if (!script.answers.empty()) {
          auto next = std::move(script.answers.front());
          script.answers.pop_front();
          return next;
        }
        return script.current;
      },
      [](const Json& settings) { return settings.value("repository", std::string()); }};
}

// Milliseconds. A fixed clock lets the retry times be compared exactly.
constexpr std::uint64_t kNow = 1'797'681'600'000;

class ImageWatchTest : public ::testing::Test {
 protected:
  // A failed poll marks the test as failed and then yields an empty list, so the calling test can
  // carry on without dereferencing an error.
  std::vector<Json> check(ImageWatch& watch, std::uint64_t at = kNow) {
    auto items = watch.poll(at);
    EXPECT_TRUE(items) << (items ? "" : items.error().message);
    return items ? *items : std::vector<Json>{};
  }
  // Reads the memory back from the host's store and parses it, so the assertions cover what was
  // really saved, not what the watch holds in its members.
  ImagePos memory(const ImageWatch& watch) {
    auto text = host_->read_cursor(watch.memory_key());
    EXPECT_TRUE(text);
    auto pos = read_image_pos(text.value_or(""));
    EXPECT_TRUE(pos);
    return pos.value_or(ImagePos{});
  }
  // Declared before source_, whose initializer binds to it. Members are built in this order, so
  // swapping the two would hand scripted an object not yet constructed.
  Script script_;
  ImageSource source_ = scripted(script_);
  std::shared_ptr<engine::TestHost> host_ = std::make_shared<engine::TestHost>();
};

// The first check only notes what is there. After it, a digest is reported once, however its tags
// change later.
TEST_F(ImageWatchTest, NewImageBaselineThenOneItemPerNewDigest) {
  script_.current = {image("sha256:a1", {"v1"}), image("sha256:b2", {"latest"}), image("sha256:c3", {"v0"})};
  ImageWatch watch(source_, WatchKind::NewImage, Json{{"repository", "acme/api"}, {"tags", "v*"}, {"every", "5"}},
                   "wf/node", std::nullopt, host_);
  EXPECT_EQ(watch.memory_key(), "containers/wf/node/");
  EXPECT_TRUE(check(watch).empty());
  EXPECT_TRUE(memory(watch).started);
  EXPECT_THAT(memory(watch).seen, ElementsAre("sha256:a1", "sha256:c3"));  // latest doesn't match v*
  EXPECT_TRUE(check(watch).empty());

  // One new digest with two tags. Only V2 fits v*, so the item names V2 although latest comes
  // first, while "tags" still lists both.
  script_.current.push_back(image("sha256:d4", {"latest", "V2"}, "2026-12-19T12:00:00Z"));
  auto items = check(watch);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["tag"], "V2");  // the pattern ignores case
  EXPECT_EQ(items[0]["tags"], Json({"latest", "V2"}));
  // The short digest drops the sha256: prefix and keeps up to twelve characters, so this one is
  // just d4.
  EXPECT_EQ(items[0]["text"], "acme/api:V2 → d4");
  EXPECT_EQ(items[0]["image"], "registry.test/acme/api:V2");
  // The pull text pins the digest with @, so it still names this image after the tag moves, while
  // "image" goes by the tag.
  EXPECT_EQ(items[0]["pull"], "registry.test/acme/api@sha256:d4");
  EXPECT_TRUE(items[0]["previousDigest"].is_null());
  EXPECT_FALSE(items[0].contains("newTag"));

  // Another tag on a digest already noted says nothing.
  script_.current.back().tags.push_back("v2-stable");
  EXPECT_TRUE(check(watch).empty());
  // An untagged image never counts, even with an empty pattern.
  EXPECT_EQ(memory(watch).scratch, Json({{"calls", script_.calls}}));
}

// Follows prod from a to b and back to a, checking after each step both the item and the list of
// earlier digests that decides what a rollback is.
TEST_F(ImageWatchTest, TagMovedRollsBackAndNewTags) {
  script_.current = {image("sha256:aaaaaaaaaaaaaaaa", {"prod"})};
  ImageWatch watch(source_, WatchKind::TagMoved, Json{{"repository", "acme/api"}, {"tag", "prod, v*"}}, "wf/n",
                   std::string("acct"), host_);
  EXPECT_EQ(watch.memory_key(), "containers/wf/n/acct");
  EXPECT_TRUE(check(watch).empty());
  EXPECT_FALSE(script_.last_exact.has_value());  // a wildcard lists the whole repository

  // The tag now points at b and the old image is gone from the listing, so the previous digest can
  // only come from the stored memory.
  script_.current = {image("sha256:bbbbbbbbbbbbbbbb", {"prod"})};
  auto moved = check(watch);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["previousDigest"], "sha256:aaaaaaaaaaaaaaaa");
  EXPECT_EQ(moved[0]["previousShort"], "aaaaaaaaaaaa");
  EXPECT_EQ(moved[0]["rolledBack"], false);
  EXPECT_EQ(moved[0]["newTag"], false);
  EXPECT_EQ(moved[0]["text"], "acme/api:prod → bbbbbbbbbbbb (was aaaaaaaaaaaa)");
  // The digest the tag left joins its past, which makes the next step recognizable as a rollback.
  EXPECT_EQ(memory(watch).past, (decltype(ImagePos::past){{"prod", {"sha256:aaaaaaaaaaaaaaaa"}}}));

  // prod returns to a, which is in its past, so that counts as a rollback. v3 was not there at the
  // earlier checks, so it is a new tag with no previous digest.
  script_.current = {image("sha256:aaaaaaaaaaaaaaaa", {"prod"}), image("sha256:cccc", {"v3"})};
  auto back = check(watch);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0]["rolledBack"], true);
  EXPECT_EQ(back[0]["text"], "acme/api:prod → aaaaaaaaaaaa (was bbbbbbbbbbbb), rolled back");
  EXPECT_EQ(back[1]["tag"], "v3");
  EXPECT_EQ(back[1]["newTag"], true);
  EXPECT_TRUE(back[1]["previousDigest"].is_null());
  EXPECT_TRUE(back[1]["previousShort"].is_null());
  // Going back takes a out of the past and puts b in, so a digest is not both current and past. v3
  // has no entry because it has left no digest yet.
  EXPECT_EQ(memory(watch).past, (decltype(ImagePos::past){{"prod", {"sha256:bbbbbbbbbbbbbbbb"}}}));
}

// Plain tag names reach the source as a list, and the stored watch text decides whether an old
// memory still applies.
TEST_F(ImageWatchTest, ExactTagsAreLookedUpAndPatternChangesStartOver) {
  script_.current = {image("sha256:a", {"prod"})};
  ImageWatch watch(source_, WatchKind::TagMoved, Json{{"repository", "r"}, {"tag", " prod ; stable "}}, "wf/n",
                   std::nullopt, host_);
  EXPECT_TRUE(check(watch).empty());
  // Names are split at the semicolon and trimmed. stable does not exist in this listing, yet the
  // check still succeeds.
  EXPECT_EQ(script_.last_exact, (std::vector<std::string>{"prod", "stable"}));

  // A space more in the pattern is another watch: a new baseline, nothing reported.
  ImageWatch changed(source_, WatchKind::TagMoved, Json{{"repository", "r"}, {"tag", " prod ;  stable "}}, "wf/n",
                     std::nullopt, host_);
  // prod now has another digest under the same memory key. Had the old memory been used, this
  // would be reported as a move, so the empty result proves a new baseline.
  script_.current = {image("sha256:b", {"prod"})};
  EXPECT_TRUE(check(changed).empty());
  // The watch text joins source key, repository label and pattern with bars. Only the ends of the
  // pattern are trimmed, so the double space inside stays and makes the text differ.
  EXPECT_EQ(memory(changed).watch, "oci|r|prod ;  stable");
}

// Covers the three limits: items per check, past digests per tag and seen digests. Each part has
// its own node key, because they share one host and would otherwise share a memory.
TEST_F(ImageWatchTest, CapsAndOrder) {
  ImageWatch watch(source_, WatchKind::NewImage, Json{{"repository", "r"}}, "wf/n", std::nullopt, host_);
  EXPECT_TRUE(check(watch).empty());
  std::vector<ImageRecord> twelve;
  // n runs from 11 down to 0 and is also the minute of the push time, padded to two digits so that
  // the times sort as text.
  for (int i = 0; i < 12; ++i) {
    // Listed newest first; the check reports oldest first and keeps the ten newest.
    const int n = 11 - i;
    twelve.push_back(image("sha256:" + std::to_string(n), {"t" + std::to_string(n)},
                           "2026-12-19T12:" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ":00Z"));
  }
  // With no push time this image ranks as the oldest. Of 13 new images, it, t0 and t1 are the
  // three left out, which leaves t2 to t11.
  twelve.push_back(image("sha256:nopush", {"x"}));
  script_.current = twelve;
  auto items = check(watch);
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items.front()["tag"], "t2");
  EXPECT_EQ(items.back()["tag"], "t11");

  // A tag that moves 25 times keeps the 20 latest earlier digests; 2001 digests keep 2000.
  ImageWatch moving(source_, WatchKind::TagMoved, Json{{"repository", "r"}, {"tag", "prod"}}, "wf/m", std::nullopt,
                    host_);
  // Check 0 is the baseline and the other 25 are moves. They leave m0 to m24 behind, and keeping
  // the last 20 gives m5 to m24. m25 is the current digest, so it is not in the past.
  for (int i = 0; i <= 25; ++i) {
    script_.current = {image("sha256:m" + std::to_string(i), {"prod"})};
    (void)check(moving);
  }
  const auto past = memory(moving).past;
  ASSERT_EQ(past.size(), 1u);
  ASSERT_EQ(past[0].second.size(), kMostPastDigests);
  EXPECT_EQ(past[0].second.front(), "sha256:m5");
  EXPECT_EQ(past[0].second.back(), "sha256:m24");

  std::vector<ImageRecord> many;
  // The limit holds for the baseline as well: of s0 to s2000 the first listed is dropped, so the
  // memory begins at s1.
  for (int i = 0; i < 2001; ++i) many.push_back(image("sha256:s" + std::to_string(i), {"v" + std::to_string(i)}));
  script_.current = many;
  ImageWatch seen(source_, WatchKind::NewImage, Json{{"repository", "r"}}, "wf/s", std::nullopt, host_);
  (void)check(seen);
  const auto noted = memory(seen).seen;
  ASSERT_EQ(noted.size(), kMostSeenDigests);
  EXPECT_EQ(noted.front(), "sha256:s1");
}

// Each case asks for a wait and names the hold expected. Five minutes is kept, two days is cut to
// one, no stated wait gives a minute, and 10 ms is raised to a second.
TEST_F(ImageWatchTest, SlowDownHoldsAndOtherFailuresDoNot) {
  struct Case {
    std::optional<std::uint64_t> asked_ms;
    std::uint64_t held_ms;
  } cases[] = {{300'000, 300'000}, {2 * 86'400'000ull, 86'400'000}, {std::nullopt, 60'000}, {10, 1'000}};
  for (const auto& c : cases) {
    // A fresh script and host per case, since all cases use the same node key and a memory or call
    // count left by one would spoil the next.
    Script script;
    ImageSource source = scripted(script);
    auto host = std::make_shared<engine::TestHost>();
    ImageWatch watch(source, WatchKind::NewImage, Json{{"repository", "r"}}, "wf/n", std::nullopt, host);
    engine::ApiError e = engine::ApiError::plain("Too many requests", 429);
    if (c.asked_ms) {
      e.kind = engine::ApiErrorKind::Wait;
      e.wait_ms = *c.asked_ms;
    }
    script.answers.push_back(std::unexpected(e));
    auto first = watch.poll(kNow);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "OCI registry asked Talvick to slow down: Too many requests");
    EXPECT_EQ(watch.retry_at(), kNow + c.held_ms);
    // One millisecond before the hold ends, the watch repeats its last error without asking the
    // source, so the call count stays at 1.
    auto held = watch.poll(kNow + c.held_ms - 1);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message, first.error().message);
    EXPECT_EQ(script.calls, 1);
    // The memory was written though the listing failed: not started, so the next good check is
    // the baseline.
    EXPECT_FALSE(read_image_pos(*host->read_cursor(watch.memory_key()))->started);
    script.current = {image("sha256:x", {"v"})};
    // At the exact end of the hold the source is asked again. That good check is the baseline, so
    // it reports nothing and clears the retry time.
    auto after = watch.poll(kNow + c.held_ms);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());
    EXPECT_EQ(watch.retry_at(), std::nullopt);
  }
  // Another failure is its message, with no hold.
  script_.answers.push_back(std::unexpected(engine::ApiError::plain("https://r.test has no repository r.", 404)));
  // A 404 is no request to slow down, so its message arrives unchanged, without the source's name
  // in front, and no retry time is set.
  ImageWatch watch(source_, WatchKind::NewImage, Json{{"repository", "r"}}, "wf/n", std::nullopt, host_);
  auto failed = watch.poll(kNow);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "https://r.test has no repository r.");
  EXPECT_EQ(watch.retry_at(), std::nullopt);
}

// The stored texts are no JSON at all, a member given twice, a number among the digests and a text
// where a boolean belongs. Each must lead to a new baseline, not to an error.
TEST_F(ImageWatchTest, UnreadableMemoryStartsOver) {
  for (const char* stored : {"not json", R"({"watch":"oci|r|","watch":"oci|r|"})", R"({"watch":"oci|r|","seen":[1]})",
                             R"({"watch":"oci|r|","started":"yes"})"}) {
    // The key ends in a slash because the watch has no account, and it must equal the watch's own
    // memory key for the bad text to be found.
    host_->save_trigger_position("containers/wf/n/", std::string(stored));
    script_.current = {image("sha256:a", {"v1"})};
    ImageWatch watch(source_, WatchKind::NewImage, Json{{"repository", "r"}}, "wf/n", std::nullopt, host_);
    EXPECT_TRUE(check(watch).empty()) << stored;
    EXPECT_TRUE(memory(watch).started);
  }
}

// The order of members in the written text is fixed, while reading ignores unknown members and
// leaves missing ones at their defaults.
TEST(ImagePos, WritesMembersInOrderAndReadsThemInAny) {
  ImagePos pos;
  pos.watch = "oci|r|v*";
  pos.started = true;
  pos.seen = {"sha256:a"};
  pos.tags = {{"a", "sha256:1"}, {"b", "sha256:2"}};
  pos.past = {{"a", {"sha256:0"}}};
  pos.scratch = Json{{"next", 3}};
  const std::string text = image_pos_text(pos);
  EXPECT_EQ(text,
            R"({"watch":"oci|r|v*","started":true,"seen":["sha256:a"],"tags":{"a":"sha256:1","b":"sha256:2"},)"
            R"("past":{"a":["sha256:0"]},"scratch":{"next":3}})");
  // A full round trip, compared member by member through the defaulted equality.
  EXPECT_EQ(read_image_pos(text), pos);
  auto sparse = read_image_pos(R"({"started":true,"other":1})");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->watch, "");
  EXPECT_TRUE(sparse->scratch.is_null());
}

TEST(ImageTexts, SizesDigestsPatternsAndSettings) {
  // Below a megabyte sizes are whole kilobytes, rounded half up and never under 1, so 1,499 gives
  // 1 kB and 1,500 gives 2 kB. From a megabyte on there is one decimal.
  struct Size {
    std::uint64_t bytes;
    const char* text;
  } sizes[] = {{0, "1 kB"},         {999, "1 kB"},           {1'499, "1 kB"},           {1'500, "2 kB"},
               {999'499, "999 kB"}, {1'500'000, "1.5 MB"}, {48'211'000, "48.2 MB"}, {2'000'000'000, "2.0 GB"}};
  for (const auto& s : sizes) EXPECT_EQ(size_text(s.bytes), s.text) << s.bytes;
  EXPECT_EQ(short_digest("sha256:9f86d081884c7d659a2f"), "9f86d081884c");
  EXPECT_EQ(short_digest("abc"), "abc");
  EXPECT_EQ(short_digest("abcdefghijklmnop"), "abcdefghijkl");

  EXPECT_EQ(exact_tag_list("prod"), (std::vector<std::string>{"prod"}));
  // Commas and semicolons both separate names, and blank parts are dropped, so four parts give
  // three names here.
  EXPECT_EQ(exact_tag_list(" a, ,b;c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(exact_tag_list("v*"), std::nullopt);
  EXPECT_EQ(exact_tag_list("v?"), std::nullopt);
  EXPECT_EQ(exact_tag_list(" , ;"), std::nullopt);
  // Ten names are the most that count as an exact list. With eleven the result is none, the same
  // as for a wildcard.
  EXPECT_EQ(exact_tag_list("1,2,3,4,5,6,7,8,9,10").value().size(), 10u);
  EXPECT_EQ(exact_tag_list("1,2,3,4,5,6,7,8,9,10,11"), std::nullopt);

  EXPECT_EQ(read_tag_pattern(Json{{"tags", "  v* "}}, WatchKind::NewImage), "v*");
  // Each kind reads its own setting: "tags" for new images, "tag" for moved ones. The other kind's
  // setting is not used as a substitute.
  EXPECT_EQ(read_tag_pattern(Json{{"tags", "v*"}}, WatchKind::TagMoved), "");
  // A setting that is not text reads as empty instead of failing.
  EXPECT_EQ(read_tag_pattern(Json{{"tag", 5}}, WatchKind::TagMoved), "");
  const auto none = [](const Json&) { return std::vector<std::string>{"Repository is empty"}; };
  // The ideographic space counts as white space too, so this tag is blank. The registry's own
  // problems come first in the list.
  EXPECT_THAT(check_tag_setting(Json{{"tag", " \u3000"}}, none), ElementsAre("Repository is empty", "Tag is empty"));
  EXPECT_THAT(check_tag_setting(Json{{"tag", "prod"}}, none), ElementsAre("Repository is empty"));
}

TEST(LatestImageRun, PassesInputOnElseTheNewestMatch) {
  Script script;
  ImageSource source = scripted(script);
  engine::TestHost host;
  std::vector<std::string> hidden;
  registry::RunInfo run;
  registry::StepContext context{std::nullopt, host, "n", 0, run, hidden};

  // With an input item the run hands it on and never asks the registry, which the call count of 0
  // confirms.
  auto passed = latest_image_run(context, Json{{"repository", "r"}}, Json{{"x", 1}}, source, WatchKind::NewImage);
  EXPECT_EQ(std::get<registry::StepOutput>(passed).value, Json({{"x", 1}}));
  EXPECT_EQ(script.calls, 0);

  // v9 matches as well but has no push time, so it loses to the dated images. Among those the
  // later push wins, though it is listed last.
  script.current = {image("sha256:old", {"v1"}, "2026-01-01T00:00:00Z"), image("sha256:none", {"v9"}),
                    image("sha256:new", {"latest", "v2"}, "2026-02-01T00:00:00Z")};
  auto newest = latest_image_run(context, Json{{"repository", "r"}, {"tags", "v*"}}, Json(), source, WatchKind::NewImage);
  const Json item = std::get<registry::StepOutput>(newest).value;
  EXPECT_EQ(item["digest"], "sha256:new");
  EXPECT_EQ(item["tag"], "v2");

  for (auto [kind, text] : {std::pair{WatchKind::NewImage, "No tagged image here matches these settings yet."},
                            std::pair{WatchKind::TagMoved, "No tag here matches that yet."}}) {
    // Both tag settings are given so that either kind finds a pattern, and x fits no tag in the
    // listing.
    auto nothing = latest_image_run(context, Json{{"repository", "r"}, {"tags", "x"}, {"tag", "x"}}, Json(), source, kind);
    const auto& failed = std::get<registry::StepFailed>(nothing);
    EXPECT_EQ(failed.error.message, text);
    EXPECT_FALSE(failed.error.retryable);
  }
  // Status 0 stands for a request that got no HTTP answer. It, 408, 429 and 503 may pass with time
  // and are retryable, while 404 and 401 need a change of settings.
  for (auto [status, retryable] : {std::pair{0, true}, {408, true}, {429, true}, {503, true}, {404, false}, {401, false}}) {
    script.answers.push_back(std::unexpected(engine::ApiError::plain("no", static_cast<std::uint16_t>(status))));
    auto failed = latest_image_run(context, Json{{"repository", "r"}}, Json(), source, WatchKind::NewImage);
    EXPECT_EQ(std::get<registry::StepFailed>(failed).error.retryable, retryable) << status;
  }
}

}  // namespace
}  // namespace talvick::pipelines::nodes::containers
