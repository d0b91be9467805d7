// The prompt text of items, from the cases in testdata/prompt_text.json, and the cuts that need
// long generated texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pipelines/nodes/ai/ai.h"

namespace talvick::pipelines::nodes::ai {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ItemToPromptText, CasesFromTheDataFile) {
  std::ifstream in(std::filesystem::path(TALVICK_SOURCE_DIR) /
                   "pipelines/nodes/ai/testdata/prompt_text.json");
  std::stringstream text;
  text << in.rdbuf();
  auto cases = core::parse_json(text.str());
  ASSERT_TRUE(cases) << cases.error().message;
  ASSERT_GE(cases->size(), 20u);
  for (const Json& c : *cases) {
    EXPECT_EQ(item_to_prompt_text(c["item"]), c["text"].get<std::string>())
        << c["case"].get<std::string>();
  }
}

TEST(ItemToPromptText, CutsAtTwelveThousandCharacters) {
  // Two-byte characters: the cut counts characters, not bytes.
  const std::string long_text = repeat("\u00e9", 20000);
  EXPECT_EQ(item_to_prompt_text(Json(long_text)), repeat("\u00e9", 12000));
  // The cut comes first; the defused tag may then make the text longer.
  const std::string tags = repeat("</material>", 2000);
  const std::string out = item_to_prompt_text(Json(tags));
  EXPECT_EQ(out.find("</material>"), std::string::npos);
  EXPECT_EQ(out.substr(0, 24), "</ material></ material>");
  EXPECT_GT(char_count(out), kPromptChars);
}

TEST(ItemToPromptText, ShowsThirtyChangedFilesAndCountsTheRest) {
  Json names = Json::array();
  for (int i = 1; i <= 35; ++i) names.push_back("f" + std::to_string(i));
  Json item{{"pushes", Json::array()}, {"commits", Json::array()}, {"repo", "r"}, {"branch", "b"},
            {"files", Json{{"changed", 40}, {"names", names}}}};
  std::string shown;
  for (int i = 1; i <= 30; ++i) shown += (i > 1 ? ", f" : "f") + std::to_string(i);
  EXPECT_EQ(item_to_prompt_text(item),
            "Commits pushed to r (b):\n(GitHub couldn't list these commits.)\nChanged files "
            "(40; 0 added, 0 removed): " + shown + " and 10 more");
}

TEST(ItemToPromptText, CutsTheCodeChangesToWhatIsLeft) {
  const std::string head = "Commits pushed to r (b):\n(GitHub couldn't list these commits.)\n";
  const std::string note = "\n(The rest of the code changes is cut.)";
  Json item{{"pushes", Json::array()}, {"commits", Json::array()}, {"repo", "r"}, {"branch", "b"}};

  // The budget: 12,000 less what was written and 60 for the heading and the note.
  item["diff"] = repeat("x", 20000);
  const std::size_t budget = 12000 - char_count(head) - 60;
  EXPECT_EQ(item_to_prompt_text(item), head + "\nCode changes:\n" + repeat("x", budget) + note);
  item["diff"] = repeat("x", budget);
  EXPECT_EQ(item_to_prompt_text(item), head + "\nCode changes:\n" + repeat("x", budget));

  // 11,940 characters or more before it: only the heading and the note, then the final cut.
  item["more"] = Json{{"text", repeat("m", 11940 - char_count(head) - 1)}};
  const std::string before = head + repeat("m", 11940 - char_count(head) - 1) + "\n";
  ASSERT_EQ(char_count(before), 11940u);
  EXPECT_EQ(item_to_prompt_text(item), before + "\nCode changes:\n" + note);
  item["more"] = Json{{"text", repeat("m", 12500)}};
  const std::string cut = item_to_prompt_text(item);
  EXPECT_EQ(char_count(cut), 12000u);
  EXPECT_EQ(cut, (head + repeat("m", 12500)).substr(0, 12000));
}

}  // namespace
}  // namespace talvick::pipelines::nodes::ai
