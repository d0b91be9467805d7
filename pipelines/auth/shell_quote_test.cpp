/*
 * Checks shell_quote against a table of words and their expected forms, among them the empty word,
 * quotes inside a word, a backslash, a line break and bytes outside ASCII, which all need quoting.
 */
#include "pipelines/auth/shell_quote.h"

#include <gtest/gtest.h>

namespace talvick::pipelines::auth {
namespace {

TEST(ShellQuote, SafeWordsStayAndOthersAreQuotedAsAShellReadsThemBack) {
  const struct {
    std::string_view word;
    std::string_view shown;
  } cases[] = {
      {"abc", "abc"},
      {"C:/x", "C:/x"},
      {"KEY=a,b+c", "KEY=a,b+c"},
      {"100%_@-.", "100%_@-."},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"C:\\x", "'C:\\x'"},
      {"\xC3\xA9", "'\xC3\xA9'"},
      {"$HOME", "'$HOME'"},
      {"a\nb", "'a\nb'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.word), c.shown) << c.word;
}

}  // namespace
}  // namespace talvick::pipelines::auth
