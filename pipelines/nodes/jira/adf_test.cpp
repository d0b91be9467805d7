/*
 * Checks the Markdown conversion against stored documents, and the placing of mentions against
 * hand-written JSON. The golden test walks a directory, so a new case needs only a pair of files,
 * while the mention test builds its input in place.
 */
#include "pipelines/nodes/jira/adf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace talvick::pipelines::nodes::jira {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each testdata/adf/NAME.txt is a comment as typed; NAME.json the document Jira receives.
// TALVICK_UPDATE_GOLDEN=1 rewrites the .json files from the current output.
TEST(MarkdownToAdf, GoldenFiles) {
  const fs::path dir = fs::path(TALVICK_SOURCE_DIR) / "pipelines/nodes/jira/testdata/adf";
  // Being set is enough: an empty value also turns on rewriting.
  const bool update = std::getenv("TALVICK_UPDATE_GOLDEN") != nullptr;
  // Counted so that an empty or half-filled directory fails instead of passing with nothing
  // compared.
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".txt") continue;
    ++seen;
    const Adf got = markdown_to_adf(read_all(entry.path()));
    fs::path want_path = entry.path();
    want_path.replace_extension(".json");
    if (update) {
      std::ofstream(want_path, std::ios::binary) << got.dump(2) << "\n";
      continue;
    }
    // ASSERT leaves the test here, before a missing file's empty text reaches the parser, which
    // would throw.
    ASSERT_TRUE(fs::exists(want_path)) << want_path;
    EXPECT_EQ(got, Adf::parse(read_all(want_path)))
        << entry.path().filename() << ":\n" << got.dump(2);
  }
  EXPECT_GE(seen, 7);
}

TEST(MarkdownToAdf, MentionsGoFirst) {
  // The second person has no name: the document still mentions them by id, while the plain comment
  // leaves them out.
  const std::vector<trackers::TrackerPerson> people = {{"acc-1", "Ada", std::nullopt},
                                                       {"acc-2", "", std::nullopt}};
  const Adf mention_run = Adf::parse(R"([
    {"type": "mention", "attrs": {"id": "acc-1", "text": "@Ada"}}, {"type": "text", "text": " "},
    {"type": "mention", "attrs": {"id": "acc-2"}}, {"type": "text", "text": " "}])");

  Adf para = add_adf_mentions(markdown_to_adf("Hi"), people);
  Adf want_para = mention_run;
  want_para.push_back(Adf{{"type", "text"}, {"text", "Hi"}});
  EXPECT_EQ(para["content"][0]["content"], want_para);

  Adf list = add_adf_mentions(markdown_to_adf("- a"), people);
  ASSERT_EQ(list["content"].size(), 2u);
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(list["content"][0], (Adf{{"type", "paragraph"}, {"content", mention_run}}));
  EXPECT_EQ(list["content"][1]["type"], "bulletList");

  EXPECT_EQ(add_adf_mentions(markdown_to_adf("Hi"), {}), markdown_to_adf("Hi"));
  EXPECT_EQ(jira_plain_comment("Done.", people), "@Ada Done.");
  EXPECT_EQ(jira_plain_comment("Done.", {}), "Done.");
}

}  // namespace
}  // namespace talvick::pipelines::nodes::jira
