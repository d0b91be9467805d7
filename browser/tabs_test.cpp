/*
 * Checks the text filter and the per-connection tab store through their public calls, at the edges
 * of their limits. Each state test builds its own BrowserTabs, so no entry and no poisoning
 * carries over from one test to the next.
 */
#include "browser/tabs.h"

#include <gtest/gtest.h>

namespace talvick::browser {
namespace {

ReportedTab tab(std::int64_t id) {
  ReportedTab t;
  t.id = id;
  return t;
}

TEST(SanitizeText, DropsControlCharactersAndCountsCharacters) {
  const struct {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"a\tb\nc", 10, "abc"},
      {"a\x7f" "b\xc2\x80" "c\xc2\x9f" "d\xc2\xa0" "e", 10, "abcd\xc2\xa0" "e"},  // C1 dropped, NBSP kept
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},  // characters, not bytes
      {"\xf0\x9f\x98\x80x", 1, "\xf0\x9f\x98\x80"},
      {"", 5, ""},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_text(c.in, c.max), c.out) << c.in;

  // A 400-character title with a tab and a line feed inside keeps the first 300 others.
  std::string title;
  // The tab and the line feed go in before letters 10 and 20. Dropped characters do not count
  // towards the limit, so 300 letters must remain, not 298.
  for (int i = 0; i < 400; ++i) {
    if (i == 10) title += '\t';
    if (i == 20) title += '\n';
    title += static_cast<char>('a' + i % 26);
  }
  std::string want;
  for (int i = 0; i < 300; ++i) want += static_cast<char>('a' + i % 26);
  EXPECT_EQ(sanitize_text(title, kMaxTitleChars), want);
}

TEST(BrowserTabsState, StoringLimits) {
  BrowserTabs state;
  state.put(1, "1.0", 77);
  std::vector<ReportedTab> many;
  for (int i = 0; i < 2500; ++i) many.push_back(tab(i));
  many[0].pids = {3, 3, 4, 3, 4};  // as the reader leaves [3, 3, 0, 4, 3, 5000000000, 4]
  for (std::uint32_t p = 1; p <= 100; ++p) many[1].pids.push_back(p);
  many[2].title = std::string(400, 'x');
  many[2].site = std::string(200, 's');
  // The cut to 60 is reached within the B's, so the control byte at the end is never looked at
  // here.
  state.store(1, std::string(70, 'B') + "\x01", many);

  auto entries = state.copy();
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  EXPECT_EQ(e.browser, std::string(60, 'B'));
  EXPECT_EQ(e.version, "1.0");
  EXPECT_EQ(e.browser_pid, 77u);
  ASSERT_EQ(e.tabs.size(), kMaxTabs);
  // The ids run from 0 to 2499 and the list is cut at the end, so the last one left is 1999.
  EXPECT_EQ(e.tabs.back().id, 1999);
  EXPECT_EQ(e.tabs[0].pids, (std::vector<std::uint32_t>{3, 4, 3, 4}));
  EXPECT_EQ(e.tabs[1].pids.size(), kMaxTabProcesses);
  // The ids 1 to 100 have no neighbours that repeat, so only the cap shortens the list, and it
  // keeps the front.
  EXPECT_EQ(e.tabs[1].pids.back(), 64u);
  EXPECT_EQ(e.tabs[2].title.size(), kMaxTitleChars);
  EXPECT_EQ(e.tabs[2].site.size(), kMaxSiteChars);
}

TEST(BrowserTabsState, EntriesByConnection) {
  BrowserTabs state;
  state.store(9, "gone", {tab(1)});  // no entry: nothing
  EXPECT_TRUE(state.copy().empty());

  state.put(2, "v2", 20);
  state.put(1, "v1", 10);
  state.store(1, "A", {tab(1), tab(2)});
  auto entries = state.copy();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].browser_pid, 10u);  // connection order
  EXPECT_EQ(entries[0].tabs.size(), 2u);
  EXPECT_EQ(entries[1].browser, "");
  EXPECT_TRUE(entries[1].tabs.empty());

  state.put(1, "v1b", 11);  // the same id again: a fresh entry
  EXPECT_TRUE(state.copy()[0].tabs.empty());
  state.remove(2);
  EXPECT_EQ(state.copy().size(), 1u);

  // Connection 1 still has its entry at this point. Once the lock is poisoned, put does nothing
  // and copy returns an empty list, so an empty result does not prove that no entry was stored.
  state.poison();
  state.put(3, "v3", 30);
  EXPECT_TRUE(state.copy().empty());
}

}  // namespace
}  // namespace talvick::browser
