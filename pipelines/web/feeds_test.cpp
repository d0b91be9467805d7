// The feed store and the entries of the "Show in a feed window" step: the 4,000-character cut,
// the tag limit, the keep count, the labels read from a real pipelines database and the titles
// made from the triggers when the step's title setting leaves none.
#include "pipelines/web/feeds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipelines/registry/registry.h"
#include "pipelines/store/test_support.h"

namespace talvick::pipelines::web {
namespace {

using core::Json;

FeedEntry entry_with(std::string text, std::vector<std::string> tags = {}) {
  FeedEntry e;
  e.at_ms = 1000;
  e.text = std::move(text);
  e.tags = std::move(tags);
  return e;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(FeedStore, TextsOverFourThousandCharactersEndInAnEllipsis) {
  struct Case {
    const char* name;
    std::string text;
    std::string stored;
  } cases[] = {
      {"4000 letters", repeated("a", 4000), repeated("a", 4000)},
      {"4001 letters", repeated("a", 4001), repeated("a", 3999) + "\u2026"},
      // Characters are counted, not bytes: 4000 two-byte and three-byte characters stay whole.
      {"4000 two-byte characters", repeated("\u00e9", 4000), repeated("\u00e9", 4000)},
      {"4001 three-byte characters", repeated("\u20ac", 4001), repeated("\u20ac", 3999) + "\u2026"},
      {"4001 four-byte characters", repeated("\U0001F600", 4001), repeated("\U0001F600", 3999) + "\u2026"},
  };
  FeedStore store(std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FeedView view = store.add_feed_entry(step_feed_key("w", c.name), "T", entry_with(c.text));
    ASSERT_EQ(view.entries.size(), 1u);
    EXPECT_EQ(view.entries[0].text, c.stored);
  }
}

TEST(FeedStore, TheKeepCountDropsTheOldestAndBoundsUnseen) {
  FeedStore store(std::nullopt);
  const FeedKey own = step_feed_key("w1", "n1");
  // A feed without preferences keeps 50.
  EXPECT_EQ(store.feed_view_or_empty(own).prefs, (FeedPrefs{50, true}));
  FeedView view;
  for (int i = 1; i <= 51; ++i) view = store.add_feed_entry(own, "Mine", entry_with("e" + std::to_string(i)));
  ASSERT_EQ(view.entries.size(), 50u);
  EXPECT_EQ(view.entries.front().text, "e51");
  EXPECT_EQ(view.entries.back().text, "e2");
  EXPECT_EQ(view.unseen, 50u);

  const FeedKey kept = step_feed_key("w1", "n2");
  (void)store.set_prefs(kept, FeedPrefs{25, false});
  for (int i = 1; i <= 26; ++i) view = store.add_feed_entry(kept, "Kept", entry_with("k" + std::to_string(i)));
  ASSERT_EQ(view.entries.size(), 25u);
  EXPECT_EQ(view.entries.front().text, "k26");
  EXPECT_EQ(view.entries.back().text, "k2");
  EXPECT_EQ(view.unseen, 25u);
  EXPECT_EQ(view.prefs, (FeedPrefs{25, false}));

  // A new feed's first entry: unseen 1, the id one past the last entry of any feed.
  const std::uint64_t last = view.entries.front().id;
  const FeedView fresh = store.add_feed_entry(step_feed_key("w2", "n1"), "New", entry_with("first"));
  ASSERT_EQ(fresh.entries.size(), 1u);
  EXPECT_EQ(fresh.entries[0].id, last + 1);
  EXPECT_EQ(fresh.unseen, 1u);
}

class FeedLabelsTest : public ::testing::Test {
 protected:
  store::testing::TempDir dir;
  core::Database db = store::testing::open_fresh(dir);
  std::shared_ptr<FeedStore> feeds = std::make_shared<FeedStore>(std::nullopt);
  FeedsHost host{feeds, nullptr};

  store::NamedFeed named(std::string_view name, std::uint64_t at) {
    auto saved = save_feed_name(db, std::nullopt, name, at);
    EXPECT_TRUE(saved) << saved.error().message;
    return saved ? *saved : store::NamedFeed{};
  }
  store::FeedTag tag(std::string_view name, std::uint64_t at) {
    auto saved = save_feed_tag(db, std::nullopt, name, "green", at);
    EXPECT_TRUE(saved) << saved.error().message;
    return saved ? *saved : store::FeedTag{};
  }
};

TEST_F(FeedLabelsTest, LabelsComeFromTheDatabaseOnceAndNamesShowAtOnce) {
  const store::NamedFeed digest = named("Digest", 5000);
  const store::NamedFeed alerts = named("Alerts", 5000);
  const store::NamedFeed early = named("Early", 4000);
  // Before the labels are loaded: no lists, and a named feed shows its stored title.
  EXPECT_EQ(feeds->feed_labels_lists(), engine::FeedLabels{});
  const FeedKey key = named_feed_key(digest.id);
  EXPECT_EQ(feeds->add_feed_entry(key, "Stored title", entry_with("x")).title, "Stored title");

  host.ensure_loaded(db);
  const engine::FeedLabels lists = feeds->feed_labels_lists();
  ASSERT_EQ(lists.feeds.size(), 3u);
  // By creation time, then by id for the same millisecond.
  EXPECT_EQ(lists.feeds[0].id, early.id);
  const bool digest_first = digest.id < alerts.id;
  EXPECT_EQ(lists.feeds[1].id, digest_first ? digest.id : alerts.id);
  EXPECT_EQ(lists.feeds[2].id, digest_first ? alerts.id : digest.id);
  EXPECT_EQ(feeds->feed_view(key)->title, "Digest");

  // A rename in the database shows once the labels are set again; loading again reads nothing.
  ASSERT_TRUE(save_feed_name(db, digest.id, "Morning digest", 9000));
  host.ensure_loaded(db);
  EXPECT_EQ(feeds->feed_view(key)->title, "Digest");
  feeds->set_feed_labels(*store::load_feeds(db), *store::load_feed_tags(db));
  EXPECT_EQ(feeds->feed_view(key)->title, "Morning digest");
  ASSERT_EQ(feeds->feed_summaries().size(), 1u);
  EXPECT_EQ(feeds->feed_summaries()[0].title, "Morning digest");
}

// A pipeline of one or two triggers into one feed step, as the step hands its entry to the host.
struct FeedPipeline {
  store::Workflow workflow;
  engine::FeedStepSettings settings;
  Json item = Json::object();
  std::string trigger = "t1";

  FeedPipeline(int triggers) {
    workflow.id = "w1";
    workflow.name = "Morning mail";
    for (int i = 1; i <= triggers; ++i) {
      store::Node t;
      t.id = "t" + std::to_string(i);
      t.type_id = "gmail.trigger.new_email";
      t.kind = store::NodeKind::Trigger;
      t.account_ref = "acct" + std::to_string(i);
      workflow.nodes.push_back(t);
      workflow.edges.push_back({"e" + std::to_string(i), t.id, "out", "feed", "in"});
    }
    store::Node feed;
    feed.id = "feed";
    feed.type_id = "local.notify.feed";
    feed.kind = store::NodeKind::Action;
    workflow.nodes.push_back(feed);
  }
  void add(FeedsHost& host, std::function<std::optional<std::string>(const std::string&)> account_name) {
    host.add_entry(engine::FeedsService::Entry{{"run1", workflow.id, trigger},
                                               workflow,
                                               "feed",
                                               settings,
                                               item,
                                               Json{{"atMs", 1000}, {"text", "Hello"}},
                                               {},
                                               std::move(account_name)});
  }
};

std::optional<std::string> mailbox_of(const std::string& account) {
  if (account == "acct1") return "ann@example.com";
  if (account == "acct2") return "bob@example.com";
  return std::nullopt;
}

TEST_F(FeedLabelsTest, TitlesFallBackToTheTriggersAndThenThePipeline) {
  const FeedKey own = step_feed_key("w1", "feed");
  struct Case {
    const char* name;
    int triggers;
    std::string title_setting;
    std::string title;
    bool source;
  } cases[] = {
      {"a title of spaces, one trigger", 1, "  {{missing}}  ", "New Gmail received by ann@example.com", false},
      {"two triggers", 2, "", "New Gmail received by ann@example.com and New Gmail received by bob@example.com",
       true},
      {"no trigger", 0, "", "Morning mail", false},
      {"a title that renders", 1, "Mail for {{who}}", "Mail for Ann", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedPipeline p(c.triggers);
    if (c.triggers == 0) p.trigger.clear();
    p.settings.title = c.title_setting;
    p.item = Json{{"who", "Ann"}};
    p.add(host, mailbox_of);
    const auto view = feeds->feed_view(own);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->title, c.title);
    EXPECT_EQ(view->entries.front().source.has_value(), c.source);
    if (c.source) {
      EXPECT_EQ(*view->entries.front().source, "New Gmail received by ann@example.com");
    }
    EXPECT_EQ(view->entries.front().pipeline, "Morning mail");
  }

  // A trigger whose account is gone: the step type's name alone.
  FeedPipeline gone(1);
  gone.add(host, [](const std::string&) { return std::nullopt; });
  const auto* type = registry::find_type(registry::node_registry(), "gmail.trigger.new_email");
  EXPECT_EQ(feeds->feed_view(own)->title, type ? std::string(type->name) : "gmail.trigger.new_email");

  // A long title is cut to 120 characters.
  FeedPipeline wordy(1);
  wordy.settings.title = repeated("w", 121);
  wordy.add(host, mailbox_of);
  EXPECT_EQ(feeds->feed_view(own)->title, repeated("w", 119) + "\u2026");
}

TEST_F(FeedLabelsTest, NamedFeedsAndTagsMustStillExist) {
  const store::NamedFeed shared = named("Shared", 1000);
  std::vector<store::FeedTag> tags;
  for (int i = 0; i < 7; ++i) tags.push_back(tag("tag" + std::to_string(i), 1000 + i));
  host.ensure_loaded(db);

  // Seven known tags and one unknown: the unknown one goes first, then the first five are kept.
  FeedPipeline p(1);
  p.settings.feed = shared.id;
  p.settings.tag_ids = {"no-such-tag"};
  for (const auto& t : tags) p.settings.tag_ids.push_back(t.id);
  p.add(host, mailbox_of);
  const auto named_view = feeds->feed_view(named_feed_key(shared.id));
  ASSERT_TRUE(named_view);
  EXPECT_EQ(named_view->title, "Shared");
  EXPECT_TRUE(named_view->named);
  // A named feed tells which trigger an entry came from, even with one trigger.
  EXPECT_EQ(named_view->entries.front().source, "New Gmail received by ann@example.com");
  std::vector<std::string> kept;
  for (int i = 0; i < 5; ++i) kept.push_back(tags[static_cast<std::size_t>(i)].id);
  EXPECT_EQ(named_view->entries.front().tags, kept);
  ASSERT_EQ(named_view->tags.size(), 5u);
  EXPECT_EQ(named_view->tags[0].name, "tag0");

  // The named feed deleted since the step was saved: the entry goes to the step's own feed.
  ASSERT_TRUE(db.exec("DELETE FROM feeds"));
  feeds->set_feed_labels(*store::load_feeds(db), *store::load_feed_tags(db));
  p.add(host, mailbox_of);
  const auto own = feeds->feed_view(step_feed_key("w1", "feed"));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->title, "New Gmail received by ann@example.com");
  EXPECT_FALSE(own->named);
  EXPECT_EQ(named_view->entries.size(), 1u);

  // A tag deleted later drops out of the views of entries that carried it.
  ASSERT_TRUE(db.exec("DELETE FROM feed_tags WHERE name = 'tag0'"));
  feeds->set_feed_labels(*store::load_feeds(db), *store::load_feed_tags(db));
  const auto after = feeds->feed_view(step_feed_key("w1", "feed"));
  EXPECT_EQ(after->entries.front().tags.size(), 4u);
  EXPECT_EQ(after->tags.size(), 4u);
}

}  // namespace
}  // namespace talvick::pipelines::web
