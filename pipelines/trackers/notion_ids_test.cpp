/*
 * Runs one table of pasted texts through notion_id_from_text, covering bare ids, links, slugs and
 * texts that must give none.
 */
#include "pipelines/trackers/notion_ids.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace talvick::pipelines::trackers {
namespace {

TEST(NotionIdFromText, ReadsIdsLinksAndSlugs) {
  // The value expected from every accepted spelling in the table except the upper-case one, since
  // letter case is kept.
  const std::optional<std::string> dashed = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // The refusals each break the run at the end: a trailing "/" or "g" leaves a run of zero, a
  // leading "?" cuts everything away, and 31 digits are one too few. A "?" or "#" after the id
  // does no harm because the text is cut there first.
  const Case cases[] = {
      {"1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d", dashed},
      {"1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", dashed},
      {"  1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d\n", dashed},
      {"https://www.notion.so/acme/Send-the-launch-email-1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d", dashed},
      {"https://www.notion.so/Send-the-launch-email-1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d?pvs=4", dashed},
      {"https://www.notion.so/x-1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d#heading-1", dashed},
      {"https://www.notion.so/x-1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d?v=#", dashed},
      // A slug ending in a hex-looking word lengthens the run; the last 32 digits count.
      {"Cafe-1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d", dashed},
      {"1A2B3C4D5E6F4A7B8C9D0E1F2A3B4C5D", "1A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D"},
      {"a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d", std::nullopt},  // 31 digits
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"https://www.notion.so/1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d/", std::nullopt},
      {"?1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d", std::nullopt},
      {"1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5g", std::nullopt},
      {"--------", std::nullopt},
      // Path tricks never survive: only hex digits and dashes come out.
      {"x/../../databases/1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d", dashed},
      {"x/../../databases/1", std::nullopt},
  };
  // The text is printed on failure, as the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(notion_id_from_text(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace talvick::pipelines::trackers
