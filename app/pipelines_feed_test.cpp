/*
 * Runs the feed commands through the dispatcher against a test app with one stored pipeline, a
 * trigger wired to a feed step. Entries are added the way a run would add them, through the
 * pipelines host, which opens a window labelled "feed-1" for the first feed. Windows appear and
 * close on their own time, so the tests wait with eventually() before they call a command as that
 * window. Refusals are mostly compared with the full message the user gets.
 */
#include <gtest/gtest.h>

#include "pipelines/web/services.h"
#include "tests/support/pipelines_commands.h"

namespace talvick::app {
namespace {

using test::eventually;
namespace store = pipelines::store;
namespace engine = pipelines::engine;

// A fresh app, store and set of feed windows for each test: GoogleTest builds a new fixture object
// every time, so labels start again at "feed-1".
class FeedCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    commands.states.manage(pipelines::web::start_feed_windows(&commands.app(), commands.p(), commands.dir()));
    store::Workflow w;
    w.id = "wf1";
    w.name = "News";
    store::Node trigger;
    trigger.id = "t1";
    trigger.kind = store::NodeKind::Trigger;
    trigger.type_id = "local.schedule.every";
    store::Node feed;
    feed.id = "n1";
    feed.kind = store::NodeKind::Action;
    feed.type_id = "local.notify.feed";
    feed.config = core::Json::object();
    w.nodes = {trigger, feed};
    store::Edge e;
    e.id = "e1";
    e.from_node = "t1";
    e.from_port = "out";
    e.to_node = "n1";
    e.to_port = "in";
    w.edges = {e};
    commands.store_workflow(w);
  }
  // Shows one entry as if step n1 of wf1 had run after trigger t1. An empty feed id means the
  // step's own feed, and the link defaults to one made from the text, so the entry "first" links
  // to a page of that name.
  void add(const std::string& text, std::vector<std::string> tags = {}, std::string feed = {},
           std::optional<std::string> link = std::nullopt) {
    engine::FeedRunIdentity run{"run", "wf1", "t1"};
    engine::FeedStepSettings settings{std::move(feed), "", std::move(tags)};
    // The id, workflowId and pipeline are placeholders: the tests read back distinct ids and the
    // pipeline name News, which the host side fills in.
    core::Json entry = {{"id", 0}, {"atMs", 5}, {"text", text}, {"source", nullptr}, {"tags", core::Json::array()},
                        {"workflowId", ""}, {"pipeline", ""}, {"link", link.value_or("https://example.com/" + text)}};
    auto added = commands.p().host->show_in_feed_window(run, "n1", settings, core::Json::object(), entry);
    // A failed ASSERT leaves this helper alone, and the calling test goes on.
    ASSERT_TRUE(added) << added.error().message;
  }
  test::PipelinesCommands commands;
};

TEST_F(FeedCommands, AnEntryOpensItsWindowAndItsCommandsWork) {
  add("first");
  ASSERT_TRUE(eventually([&] { return commands.app().has_window("feed-1"); }));
  EXPECT_EQ(commands.app().window("feed-1")->settings.page, "index.html?feed=wf1:n1");
  EXPECT_EQ(commands.app().window("feed-1")->settings.title, "Schedule \u00b7 Talvick");
  add("second");
  EXPECT_FALSE(commands.app().has_window("feed-2"));

  auto view = commands.ok("pipelines_feed_get", {}, "feed-1");
  EXPECT_EQ(view["title"], "Schedule");
  ASSERT_EQ(view["entries"].size(), 2u);
  // Entries come newest first, so "first" is at index 1 in this view.
  EXPECT_EQ(view["entries"][0]["text"], "second");
  EXPECT_EQ(view["entries"][0]["pipeline"], "News");
  EXPECT_TRUE(view["entries"][0]["source"].is_null());
  // The feed is found from the calling window, and the main window has none.
  EXPECT_EQ(commands.refused("pipelines_feed_get", {}, "main"), "This window doesn't show a feed.");

  EXPECT_EQ(commands.refused("pipelines_feed_set_prefs", {{"prefs", {{"keep", 30}, {"bringToFront", true}}}}, "feed-1"),
            "A feed keeps 25, 50, 100 or 200 entries, not 30.");
  auto kept = commands.ok("pipelines_feed_set_prefs", {{"prefs", {{"keep", 25}, {"bringToFront", false}}}}, "feed-1");
  EXPECT_EQ(kept["prefs"]["keep"], 25);
  EXPECT_TRUE(std::filesystem::exists(commands.dir() / "feed-windows.json"));

  const auto first_id = view["entries"][1]["id"].get<std::uint64_t>();
  EXPECT_TRUE(commands.ok("pipelines_feed_open_link", {{"entryId", first_id}}, "feed-1").is_null());
  EXPECT_EQ(commands.app().opened_urls().back(), "https://example.com/first");
  auto cleared = commands.ok("pipelines_feed_clear", {{"entryId", first_id}}, "feed-1");
  EXPECT_EQ(cleared["entries"].size(), 1u);
  EXPECT_EQ(commands.refused("pipelines_feed_clear", {{"entryId", first_id}}, "feed-1"),
            "That entry is no longer in this feed.");
  EXPECT_EQ(commands.refused("pipelines_feed_open_link", {{"entryId", first_id}}, "feed-1"),
            "That entry is no longer in this feed.");
  EXPECT_EQ(commands.refused("pipelines_feed_rename", {{"name", "x"}}, "feed-1"), "Only a named feed can be renamed.");

  auto feeds = commands.ok("pipelines_feeds");
  ASSERT_EQ(feeds.size(), 1u);
  // A step's feed is keyed by workflow and node, a named feed by its feedId.
  EXPECT_EQ(feeds[0]["key"], (core::Json{{"kind", "step"}, {"workflowId", "wf1"}, {"nodeId", "n1"}}));
  EXPECT_EQ(feeds[0]["total"], 1);
  EXPECT_EQ(commands.refused("pipelines_feed_open", {{"key", {{"kind", "named"}, {"feedId", "none"}}}}),
            "That feed has nothing to show yet.");
}

TEST_F(FeedCommands, NamedFeedsAndTags) {
  EXPECT_EQ(commands.refused("pipelines_feed_name_save", {{"name", "  "}}), "A feed needs a name.");
  EXPECT_EQ(commands.refused("pipelines_feed_name_save", {{"name", std::string(61, 'n')}}),
            "A feed's name can be at most 60 characters.");
  auto news = commands.ok("pipelines_feed_name_save", {{"name", "  Morning news "}});
  EXPECT_EQ(news["name"], "Morning news");
  EXPECT_EQ(news["id"].get<std::string>().size(), 32u);
  // Names clash whatever their case, and the message quotes the saved spelling.
  EXPECT_EQ(commands.refused("pipelines_feed_name_save", {{"name", "MORNING NEWS"}}),
            "There's already a feed called \u201cMorning news\u201d.");
  // A feed may take its own name in another case, since it doesn't clash with itself.
  EXPECT_TRUE(commands.ok("pipelines_feed_name_save", {{"id", news["id"]}, {"name", "morning News"}}).is_object());
  EXPECT_EQ(commands.refused("pipelines_feed_name_save", {{"id", "gone"}, {"name", "x"}}), "That feed was deleted.");

  // Colours are matched exactly: "Red" is refused where "red" is accepted.
  EXPECT_EQ(commands.refused("pipelines_feed_tag_save", {{"name", "Urgent"}, {"colour", "Red"}}),
            "That isn't one of the tag colours.");
  EXPECT_EQ(commands.refused("pipelines_feed_tag_save", {{"name", std::string(31, 't')}, {"colour", "red"}}),
            "A tag's name can be at most 30 characters.");
  auto tag = commands.ok("pipelines_feed_tag_save", {{"name", "Urgent"}, {"colour", "red"}});
  EXPECT_EQ(tag["colour"], "red");
  EXPECT_EQ(commands.refused("pipelines_feed_tag_save", {{"id", "gone"}, {"name", "x"}, {"colour", "red"}}),
            "That tag was deleted.");

  // An entry with the tag into the named feed.
  add("tagged", {tag["id"], "no-such-tag"}, news["id"]);
  ASSERT_TRUE(eventually([&] { return commands.app().has_window("feed-1"); }));
  auto view = commands.ok("pipelines_feed_get", {}, "feed-1");
  EXPECT_EQ(view["title"], "morning News");
  EXPECT_TRUE(view["named"].get<bool>());
  // The unknown tag id was dropped, not stored with the entry.
  EXPECT_EQ(view["entries"][0]["tags"], core::Json::array({tag["id"]}));
  // An entry in a named feed says where it came from, where the step's own feed left source null.
  EXPECT_EQ(view["entries"][0]["source"], "Schedule");
  EXPECT_EQ(view["tags"][0]["name"], "Urgent");
  EXPECT_EQ(commands.refused("pipelines_feed_rename", {{"name", ""}}, "feed-1"), "A feed needs a name.");
  EXPECT_EQ(commands.ok("pipelines_feed_rename", {{"name", "Evening"}}, "feed-1")["title"], "Evening");

  auto labels = commands.ok("pipelines_feed_labels");
  EXPECT_EQ(labels["feeds"].size(), 1u);
  EXPECT_EQ(labels["tags"][0]["name"], "Urgent");
  EXPECT_TRUE(commands.ok("pipelines_feed_tag_delete", {{"id", "never"}}).is_null());
  EXPECT_TRUE(commands.ok("pipelines_feed_tag_delete", {{"id", tag["id"]}}).is_null());
  // Deleting a tag also takes it off entries already in the feed.
  EXPECT_EQ(commands.ok("pipelines_feed_get", {}, "feed-1")["entries"][0]["tags"], core::Json::array());
  EXPECT_TRUE(commands.ok("pipelines_feed_name_delete", {{"id", news["id"]}}).is_null());
  // With its name deleted, the feed leaves the list together with its entry.
  EXPECT_EQ(commands.ok("pipelines_feeds").size(), 0u);
}

TEST_F(FeedCommands, EntryLinksOpenForTheWebOnly) {
  struct Case {
    std::string link;
    std::optional<std::string> opened;  // none: refused
  };
  // Accepted links come out normalised: scheme and host in lower case, an empty path as "/", and é
  // as its UTF-8 bytes C3 A9 in percent form. The refused ones have a scheme other than http or
  // https, a user name and password, no host, or a raw space.
  const std::vector<Case> cases = {
      {"http://news.example/story?id=7", "http://news.example/story?id=7"},
      {"HTTP://News.Example", "http://news.example/"},
      {"https://news.example/caf\u00e9", "https://news.example/caf%C3%A9"},
      {"tg://resolve?domain=some_name", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"ftp://files.example/a", std::nullopt},
      {"http://user:pw@news.example/", std::nullopt},
      {"http://", std::nullopt},
      {"http://news.example/a b", std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) add("entry" + std::to_string(i), {}, {}, cases[i].link);
  ASSERT_TRUE(eventually([&] { return commands.app().has_window("feed-1"); }));
  const auto entries = commands.ok("pipelines_feed_get", {}, "feed-1")["entries"];
  // The bad links are still in the feed, since a link is checked when it's opened and not when
  // it's added.
  ASSERT_EQ(entries.size(), cases.size());
  // With ten cases, case 0 is at index 9 and case 9 at index 0.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Newest first.
    const auto& entry = entries[cases.size() - 1 - i];
    const auto id = entry["id"].get<std::uint64_t>();
    if (cases[i].opened) {
      // Counting before and after shows that this call opened exactly one address, not that an
      // earlier one was still last in the list.
      const auto before = commands.app().opened_urls().size();
      EXPECT_TRUE(commands.ok("pipelines_feed_open_link", {{"entryId", id}}, "feed-1").is_null()) << cases[i].link;
      ASSERT_EQ(commands.app().opened_urls().size(), before + 1) << cases[i].link;
      EXPECT_EQ(commands.app().opened_urls().back(), *cases[i].opened) << cases[i].link;
    } else {
      EXPECT_EQ(commands.refused("pipelines_feed_open_link", {{"entryId", id}}, "feed-1"), "This entry has no link.")
          << cases[i].link;
    }
  }
}

TEST_F(FeedCommands, NamesAreTrimmedOfUnicodeWhiteSpace) {
  // No-break, ideographic, em and line-separator spaces at the ends; inner ones stay.
  for (const char* blank : {"\u00a0", "\u3000 \u2003", "\u2028\t\u00a0"}) {
    EXPECT_EQ(commands.refused("pipelines_feed_name_save", {{"name", blank}}), "A feed needs a name.") << blank;
    EXPECT_EQ(commands.refused("pipelines_feed_tag_save", {{"name", blank}, {"colour", "red"}}), "A tag needs a name.")
        << blank;
  }
  auto feed = commands.ok("pipelines_feed_name_save", {{"name", "\u3000Morning\u00a0news\u2003"}});
  EXPECT_EQ(feed["name"], "Morning\u00a0news");
  // The name is trimmed before it's compared, so a leading no-break space doesn't hide the clash.
  EXPECT_EQ(commands.refused("pipelines_feed_name_save", {{"name", "\u00a0MORNING\u00a0NEWS"}}),
            "There's already a feed called \u201cMorning\u00a0news\u201d.");
  auto tag = commands.ok("pipelines_feed_tag_save", {{"name", "\u2003Urgent\u3000"}, {"colour", "red"}});
  EXPECT_EQ(tag["name"], "Urgent");
  // 30 characters between the spaces fit a tag's name.
  auto full = commands.ok("pipelines_feed_tag_save", {{"name", "\u00a0" + std::string(30, 't') + "\u00a0"}, {"colour", "red"}});
  // Untrimmed the name has 32 characters, so the limit of 30 must be applied after trimming.
  EXPECT_EQ(full["name"], std::string(30, 't'));
}

TEST_F(FeedCommands, OpeningAFeedAnswersOnceItsWindowIsThereOrWithTheFailure) {
  // Other windows hold the labels the feed's windows would take first, so making them fails.
  for (const char* label : {"feed-1", "feed-2"}) {
    // This window is made directly, with no feed behind it, so it holds the label while the feed
    // windows know nothing of it.
    shell::WindowSettings other;
    other.label = label;
    other.page = "index.html";
    other.title = "Other";
    ASSERT_TRUE(commands.app().create_window(other));
  }
  add("first");  // its window can't be made as "feed-1"
  const core::Json key = {{"kind", "step"}, {"workflowId", "wf1"}, {"nodeId", "n1"}};
  // The command answers the failure rather than as if the window were open.
  const std::string failure = commands.refused("pipelines_feed_open", {{"key", key}});
  // The entry used up "feed-1", so the command tried "feed-2" and met the second window. The app's
  // own reason follows the colon, so just the start is compared.
  EXPECT_TRUE(failure.starts_with("Couldn't open the feed's window: ")) << failure;
  // The label was given back: the next try opens the window, and answers with it there.
  EXPECT_TRUE(commands.ok("pipelines_feed_open", {{"key", key}}).is_null());
  // The numbering goes on after a failure: the third try takes "feed-3".
  EXPECT_TRUE(commands.app().has_window("feed-3"));
  EXPECT_EQ(commands.ok("pipelines_feed_get", {}, "feed-3")["entries"].size(), 1u);
  // Open already: brought to the front, no second window.
  EXPECT_TRUE(commands.ok("pipelines_feed_open", {{"key", key}}).is_null());
  EXPECT_FALSE(commands.app().has_window("feed-4"));
}

TEST_F(FeedCommands, DeletingThePipelineClosesItsWindow) {
  add("x");
  ASSERT_TRUE(eventually([&] { return commands.app().has_window("feed-1"); }));
  commands.ok("pipelines_delete", {{"id", "wf1"}});
  // The window may close after the command has answered, so the test waits for it.
  EXPECT_TRUE(eventually([&] { return !commands.app().has_window("feed-1"); }));
  EXPECT_EQ(commands.ok("pipelines_feeds").size(), 0u);
}

}  // namespace
}  // namespace talvick::app
