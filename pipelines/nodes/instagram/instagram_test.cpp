// Instagram's times, filters and message parts by tables; the triggers' samples; the catalog
// against its golden file.
#include "pipelines/nodes/instagram/instagram.h"

#include <gtest/gtest.h>

#include "pipelines/engine/host.h"
#include "pipelines/registry/catalog_json.h"
#include "pipelines/registry/validate.h"
#include "tests/support/golden.h"

namespace talvick::pipelines::nodes::instagram {
namespace {

// Checks the parts that need no server: reading times, matching the text filter, cutting long
// messages, and the list of node types with their defaults and samples. Times and parts are
// compared with values worked out by hand, while the whole catalog is compared with a stored file.
// A dry run with a fixed time stands in for the triggers, so their samples can be checked exactly.
TEST(InstagramText, Times) {
  const std::int64_t t = 1'714'566'600'000;  // 2024-05-01T12:30:00Z
  EXPECT_EQ(instagram_time_ms("2024-05-01T12:30:00+0000"), t);
  EXPECT_EQ(instagram_time_ms("2024-05-01T12:30:00+00:00"), t);
  EXPECT_EQ(instagram_time_ms("2024-05-01T14:30:00+0200"), t);
  EXPECT_EQ(instagram_time_ms(1'714'566'600), t);
  EXPECT_EQ(instagram_time_ms(" 1714566600 "), t);
  // Each of these gives 0 for its own reason: no text, text that is no time, no value, digits too
  // large for 64 bits of milliseconds, and a number that isn't whole.
  for (const Json& none :
       {Json(""), Json("soon"), Json(nullptr), Json("99999999999999999999"), Json(1.5)})
    EXPECT_EQ(instagram_time_ms(none), 0) << none.dump();
}

// Part sizes are compared in bytes, not letters, because the limit counts bytes.
TEST(InstagramText, FiltersAndParts) {
  EXPECT_TRUE(contains_filter_matches("Say HELLO there", " Hello "));
  EXPECT_FALSE(contains_filter_matches("Say hi", "hello"));
  // A filter of spaces is empty once trimmed, and an empty filter lets everything through.
  EXPECT_TRUE(contains_filter_matches("anything", "  "));
  auto sizes = [](std::string_view text) {
    std::vector<std::size_t> out;
    for (const auto& p : split_instagram_message(text)) out.push_back(p.size());
    return out;
  };
  EXPECT_EQ(sizes(std::string(2500, 'a')), (std::vector<std::size_t>{1000, 1000, 500}));
  EXPECT_EQ(sizes(std::string(1000, 'a')), (std::vector<std::size_t>{1000}));
  // One byte over the limit gives a second part of one byte; the text at exactly 1,000 stays
  // whole.
  EXPECT_EQ(sizes(std::string(1001, 'a')), (std::vector<std::size_t>{1000, 1}));
  // The line feed is byte 701, past the middle, so the cut comes after it and the feed stays with
  // the first part. The 1,500 left have no such place and are cut at 1,000.
  EXPECT_EQ(sizes(std::string(700, 'a') + "\n" + std::string(1500, 'b')),
            (std::vector<std::size_t>{701, 1000, 500}));
  // A line feed in the first half is no place to cut, and the space after it isn't looked for.
  std::string mixed =
      std::string(400, 'a') + "\n" + std::string(300, 'b') + " " + std::string(1000, 'c');
  EXPECT_EQ(sizes(mixed)[0], 1000u);
  // Never inside a character.
  std::string e_acute;
  for (int i = 0; i < 600; ++i) e_acute += "\u00e9";
  // 1,200 bytes become 500 letters and 100 letters of two bytes each.
  EXPECT_EQ(sizes(e_acute), (std::vector<std::size_t>{1000, 200}));
  // Text that isn't UTF-8 (no character starts in the first 1,000 bytes) still ends.
  const std::string stray(1500, '\x80');
  EXPECT_EQ(sizes(stray), (std::vector<std::size_t>{1000, 500}));
}

// The numbered lookups below rely on the order of the ids: 2 and 3 are the triggers, 4 to 6 the
// replies.
TEST(InstagramCatalog, TypesDefaultsAndSamples) {
  const auto types = instagram_catalog();
  std::vector<std::string_view> ids;
  for (const auto& t : types) {
    ids.push_back(t.type_id);
    EXPECT_EQ(t.category, "instagram");
    // The defaults must pass their own schema, so a node that was just added starts with valid
    // settings.
    EXPECT_TRUE(registry::validate_settings(t.config_schema, t.default_config).empty())
        << t.type_id;
  }
  EXPECT_EQ(ids, (std::vector<std::string_view>{
                     "instagram.provider", "instagram.account", "instagram.trigger.message",
                     "instagram.trigger.comment", "instagram.action.reply",
                     "instagram.action.reply_comment", "instagram.action.private_reply"}));
  EXPECT_EQ(types[2].default_config,
            (Json{{"fromUser", ""}, {"contains", ""}, {"every", "1"}, {"privateText", true}}));
  EXPECT_EQ(types[3].default_config,
            (Json{{"contains", ""}, {"every", "5"}, {"privateText", false}}));
  // All three replies ask before they send.
  for (std::size_t i : {4u, 5u, 6u}) {
    EXPECT_EQ(types[i].default_config["retries"], 1);
    EXPECT_EQ(types[i].default_config["confirm"], true);
  }
  // A message of one space counts as empty.
  EXPECT_EQ(types[5].check_fn(Json{{"text", " "}}), std::vector<std::string>{"Message is empty"});
  EXPECT_EQ(types[4].config_schema["properties"]["text"]["maxLength"], 8000);
  EXPECT_EQ(types[5].config_schema["properties"]["text"]["maxLength"], 2200);
  EXPECT_EQ(types[6].config_schema["properties"]["text"]["maxLength"], 1000);

  engine::TestHost host;
  registry::RunInfo info{"run", "wf", "IG", "t"};
  std::vector<std::string> hidden;
  registry::StepContext c{std::nullopt, host,   "n1", 1'793'100'600'000,
                          info,         hidden, 0,    registry::DryRun::Yes};
  // With no event a trigger's dry run makes up a sample dated with the context's time; with an
  // event, as below, it hands that event on unchanged.
  auto sample = std::get<registry::StepOutput>(types[2].run_fn(c, {}, nullptr)).value;
  EXPECT_EQ(sample["fromName"], "@someone");
  EXPECT_EQ(sample["change"], "message");
  EXPECT_EQ(sample["date"], 1'793'100'600'000);
  const Json event = {{"commentId", "1"}};
  EXPECT_EQ(std::get<registry::StepOutput>(types[3].run_fn(c, {}, event)).value, event);
}

// A change to a name, schema or default shows up here as a difference, so the stored file has to
// be updated together with the catalog.
TEST(InstagramCatalog, MatchesTheGoldenFile) {
  registry::Registry r{{}, instagram_catalog()};
  TALVICK_EXPECT_GOLDEN("pipelines/nodes/instagram/testdata/catalog.json",
                        registry::registry_json_text(r) + "\n");
}

}  // namespace
}  // namespace talvick::pipelines::nodes::instagram
