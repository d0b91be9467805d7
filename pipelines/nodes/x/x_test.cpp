// X's length, link and price rules by tables; the trigger steps' sample; the catalog against its
// golden file.
#include "pipelines/nodes/x/x.h"

#include <gtest/gtest.h>

#include "pipelines/engine/host.h"
#include "pipelines/registry/catalog_json.h"
#include "pipelines/registry/validate.h"
#include "tests/support/golden.h"

namespace talvick::pipelines::nodes::x {
namespace {

// The rows pin where a word stops being a link. One trailing full stop is tolerated
// ("example.com."), but a bracketed domain followed by a full stop is a link when it has a path
// and not without one.
TEST(XText, WebAddresses) {
  struct Case {
    std::string_view word;
    bool link;
  };
  const Case cases[] = {
      {"https://example.org", true},
      {"ftp://x", true},
      {"WWW.thing", true},
      {"example.com", true},
      {"(example.com/path).", true},
      {"example.com.", true},
      {"(example.com).", false},
      {"3.14", false},
      {"ann@example.com", false},
      {"12.ab", false},
      {"word.", false},
      {".com", false},
      {"ex_ample.com", false},
      {"example.c", false},
      {"example.c0m", false},
      {"!!!", false},
  };
  // EXPECT rather than ASSERT, so one run goes through the whole table and the word names the row
  // that failed.
  for (const auto& c : cases) EXPECT_EQ(looks_like_web_address(c.word), c.link) << c.word;
}

TEST(XText, WeightedLengthAndPrice) {
  // This character takes three bytes in UTF-8 but weighs 2, so 140 of them fill the 280 exactly
  // and 141 make 282. A check that counted bytes would refuse the first text at 420.
  const std::string kana = "\u3042";
  std::string kana140, kana141;
  for (int i = 0; i < 140; ++i) kana140 += kana;
  kana141 = kana140 + kana;
  struct Case {
    std::string text;
    std::optional<std::size_t> too_long;  // the total named in the error
  };
  const std::vector<Case> cases = {
      {std::string(280, 'a'), std::nullopt},
      {std::string(281, 'a'), 281},
      {kana140, std::nullopt},
      {kana141, 282},
      {"Ship example.com now " + std::string(248, 'a'), 281},  // 5 + 23 + 1 + 4 + 248
      {"  hi " + std::string(276, 'b'), 281},                  // leading white space counts
  };
  for (const auto& c : cases) {
    auto got = check_x_post_length(c.text);
    if (!c.too_long) {
      EXPECT_TRUE(got) << c.text;
    } else {
      // ASSERT here, since the next lines read error(), which is there only when the check has
      // failed.
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message,
                "X takes at most 280 characters in a post (links count as 23); this is " +
                    std::to_string(*c.too_long) + ".");
      // The same text stays too long however often it is sent, so the error must not invite a
      // retry.
      EXPECT_FALSE(got.error().retryable);
    }
  }
  auto blank = check_x_post_length(" \n\t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "There's nothing to post: the text is empty.");
  // One link moves the price from $0.015 to $0.200. The two lines after it show that "2.0" and a
  // mail address don't count as links, and that an empty text gets the base price rather than an
  // error.
  EXPECT_EQ(x_post_price("Read this example.com now"), "$0.200");
  EXPECT_EQ(x_post_price("Version 2.0 out, mail ann@example.com"), "$0.015");
  EXPECT_EQ(x_post_price(""), "$0.015");
}

TEST(XCatalog, TypesDefaultsAndSamples) {
  const auto types = x_catalog();
  std::vector<std::string_view> ids;
  for (const auto& t : types) {
    ids.push_back(t.type_id);
    EXPECT_EQ(t.category, "x");
    // The defaults must satisfy the schema although check_fn, tested below, still objects to
    // settings such as an empty reply text.
    EXPECT_TRUE(registry::validate_settings(t.config_schema, t.default_config).empty())
        << t.type_id;
  }
  // The order matters as well as the ids, because the checks below pick types by position: 2 is
  // the mention trigger, 3 the posts trigger, 4 the post action and 5 the reply.
  EXPECT_EQ(ids,
            (std::vector<std::string_view>{"x.provider", "x.account", "x.trigger.mention",
                                           "x.trigger.posts", "x.action.post", "x.action.reply"}));
  EXPECT_EQ(types[2].default_config,
            (Json{{"contains", ""}, {"every", "5"}, {"privateText", false}}));
  EXPECT_EQ(types[3].default_config, (Json{{"username", ""},
                                           {"contains", ""},
                                           {"noReplies", true},
                                           {"noReposts", true},
                                           {"every", "15"}}));
  EXPECT_FALSE(types[5].config_schema["properties"].contains("confirm"));
  EXPECT_TRUE(types[4].config_schema["properties"].contains("confirm"));
  EXPECT_EQ(types[3].check_fn(Json{{"username", " "}}),
            std::vector<std::string>{"Whose posts is empty"});
  EXPECT_EQ(types[5].check_fn(Json{{"text", ""}}), std::vector<std::string>{"Reply is empty"});
  // The default "every" is the text "5", and 5 times 60,000 gives the 300,000 expected here.
  EXPECT_EQ(types[2].check_schedule->interval(types[2].default_config), 300'000u);

  engine::TestHost host;
  registry::RunInfo info{"run", "wf", "X", "t"};
  std::vector<std::string> hidden;
  // The fixed time in the context is what lets the sample's date be compared exactly below.
  registry::StepContext c{std::nullopt, host,   "n1", 1'793'100'600'000,
                          info,         hidden, 0,    registry::DryRun::Yes};
  // A null event makes the trigger return its sample. std::get throws if the step gave anything
  // but an output, which fails the test.
  auto sample =
      std::get<registry::StepOutput>(types[2].run_fn(c, types[2].default_config, nullptr)).value;
  EXPECT_EQ(sample["change"], "mention");
  EXPECT_EQ(sample["sample"], true);
  EXPECT_EQ(sample["date"], 1'793'100'600'000);
  const Json event = {{"postId", "7"}};
  // Given an event, the trigger hands it on unchanged, even in a dry run and with no settings.
  EXPECT_EQ(std::get<registry::StepOutput>(types[2].run_fn(c, {}, event)).value, event);
}

TEST(XCatalog, MatchesTheGoldenFile) {
  registry::Registry r{{}, x_catalog()};
  TALVICK_EXPECT_GOLDEN("pipelines/nodes/x/testdata/catalog.json",
                        registry::registry_json_text(r) + "\n");
}

}  // namespace
}  // namespace talvick::pipelines::nodes::x
