#include "ai/redaction.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace talvick::ai {
namespace {

IdentifyingStrings ids(std::optional<std::string> user, std::optional<std::string> home,
                       std::optional<std::string> computer) {
  return {std::move(user), std::move(home), std::move(computer)};
}

TEST(Redaction, TableOfCases) {
  struct Case {
    std::string_view in;
    std::string_view out;
    std::vector<std::string> labels;
  };
  const auto who = ids("bob", "/home/ann", "DESK-7");
  const Case cases[] = {
      {"", "", {}},
      {"Open (/home/ann/report.docx), then", "Open ([path]), then", {"file paths"}},
      {"/tmp/a.txt and /tmp/b.txt", "[path] and [path]", {"file paths"}},
      {"/etc stays, /etc/hosts goes, ~/x too", "/etc stays, [path] goes, [path] too",
       {"file paths"}},
      {"/help me", "/help me", {}},
      {"C:\\ is a root; C:\\Users\\ann\\a.txt d:/data", "C:\\ is a root; [path] [path]",
       {"file paths"}},
      {"share \\\\server\\x", "share [path]", {"file paths"}},
      {"home is /home/ann.", "home is [path].", {"file paths"}},
      {"(( and (...) stay", "(( and (...) stay", {}},
      {"https://example.com/a/b is a web address", "https://example.com/a/b is a web address", {}},
      {"a\t/tmp/x/y\n\n  b", "a\t[path]\n\n  b", {"file paths"}},
      {"Bob, bob. BOB", "[user], [user]. [user]", {"your username"}},
      {"bobby bob_x bob2 xbob", "bobby bob_x bob2 xbob", {}},
      {"bob's desk", "[user]'s desk", {"your username"}},
      {"DESK-7.local by bob", "[computer].local by [user]", {"the computer's name", "your username"}},
      {"desk-7 /tmp/q/r", "[computer] [path]", {"file paths", "the computer's name"}},
      // Paths inside quoted text, such as JSON values: the quotes and all around them stay.
      {R"({"file":"/home/ada/x.log"})", R"({"file":"[path]"})", {"file paths"}},
      {R"({"a":["/tmp/x/1","/var/log/y"],"n":2})", R"({"a":["[path]","[path]"],"n":2})",
       {"file paths"}},
      {R"(msg='/srv/app/run.sh failed' at="C:\Users\x")", R"(msg='[path] failed' at="[path]")",
       {"file paths"}},
      {"path=`/opt/tool/bin`;", "path=`[path]`;", {"file paths"}},
      {R"({"url":"https://example.com/a/b","x":"/etc"})", R"({"url":"https://example.com/a/b","x":"/etc"})",
       {}},
      {R"(don't "quote" me)", R"(don't "quote" me)", {}},
      {"\xE2\x80\x83" "bob\xE3\x80\x80", "\xE2\x80\x83[user]\xE3\x80\x80", {"your username"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> labels;
    EXPECT_EQ(redact_identifiers(c.in, who, labels), c.out) << c.in;
    EXPECT_EQ(labels, c.labels) << c.in;
  }
}

TEST(Redaction, ComputerNameGoesBeforeTheUserName) {
  std::vector<std::string> labels;
  EXPECT_EQ(redact_identifiers("on bob-laptop now", ids("bob", {}, "bob-laptop"), labels),
            "on [computer] now");
  EXPECT_EQ(labels, std::vector<std::string>{"the computer's name"});
  // The same list on a second call gains no label twice.
  EXPECT_EQ(redact_identifiers("bob-laptop, bob", ids("bob", {}, "bob-laptop"), labels),
            "[computer], [user]");
  EXPECT_EQ(labels, (std::vector<std::string>{"the computer's name", "your username"}));
}

TEST(Redaction, CaseChangingCharactersDoNotHideNames) {
  // "İ" lower-cases to three bytes, "ẞ" and the ohm sign to two: names around them are still
  // found.
  const auto who = ids("ann", {}, "studio");
  std::vector<std::string> labels;
  EXPECT_EQ(redact_identifiers("İ ANN ẞ Studio Ω ann", who, labels),
            "İ [user] ẞ [computer] Ω [user]");
  // A case-changing letter right next to the name is a word character: not a whole word.
  EXPECT_EQ(redact_identifiers("İann annẞ Ωann", who, labels), "İann annẞ Ωann");
  // Names with such letters are found in either case.
  EXPECT_EQ(redact_identifiers("STRAUẞ and strauß", ids("Strauß", {}, {}), labels),
            "[user] and [user]");
  EXPECT_EQ(redact_identifiers("İREM, i̇rem", ids("İrem", {}, {}), labels), "[user], [user]");
}

TEST(Redaction, MatchesOnlyOnCharacterBoundaries) {
  // "İ" lowers to "i" + U+0307: a name "i̇x"… never starts inside it, and a lowered "i" alone
  // does not match a name "i..." through the dotted capital.
  std::vector<std::string> labels;
  EXPECT_EQ(redact_identifiers("İxy", ids("ixy", {}, {}), labels), "İxy");
  const auto combining = std::string("\xCC\x87") + "xy";  // U+0307 then "xy"
  EXPECT_EQ(redact_identifiers("İxy", ids(combining, {}, {}), labels), "İxy");
}

// Random names in random case among case-changing characters: every whole-word occurrence goes,
// everything else stays byte for byte.
TEST(Redaction, GeneratedCorpus) {
  struct Letter {
    std::string_view lower, upper;
  };
  const Letter letters[] = {{"a", "A"}, {"b", "B"}, {"e", "E"}, {"k", "K"}, {"n", "N"},
                            {"o", "O"}, {"r", "R"}, {"t", "T"}, {"é", "É"}, {"ß", "ẞ"},
                            {"ω", "Ω"}, {"ø", "Ø"}};
  const std::string_view noise[] = {"İ", "ẞ", "\xE2\x84\xA6", "İstanbul", "hello,", "(x)",
                                    "42", "ǅ", "Ⅻ", "naïve"};
  const std::string_view before[] = {"", "(", "\"", "'", "[", "<"};
  const std::string_view after[] = {"", ",", ".", "'s", ")", "!", "?", ":"};
  const std::string_view glue[] = {"s", "_2", "9", "İ", "ẞ", "\xE2\x84\xA6", "é"};
  const std::string_view spaces[] = {" ", "\n", "\t", "  ", "\xC2\xA0", "\xE3\x80\x80"};
  std::mt19937 rng(20261219);
  auto pick = [&rng](auto& list) -> const auto& {
    return list[std::uniform_int_distribution<std::size_t>(0, std::size(list) - 1)(rng)];
  };
  for (int round = 0; round < 400; ++round) {
    std::vector<const Letter*> name_letters;
    const int length = std::uniform_int_distribution<int>(3, 7)(rng);
    for (int i = 0; i < length; ++i) name_letters.push_back(&pick(letters));
    auto spelled = [&](int mode) {  // 0 lower, 1 upper, 2 mixed
      std::string s;
      for (const Letter* l : name_letters)
        s += mode == 0 ? l->lower : mode == 1 ? l->upper
                                                : (rng() & 1 ? l->lower : l->upper);
      return s;
    };
    const std::string name = spelled(static_cast<int>(rng() % 3));
    std::string text, expected;
    for (int t = 0; t < 30; ++t) {
      const auto& space = pick(spaces);
      switch (rng() % 4) {
        case 0: {  // a whole word, maybe in punctuation
          const auto& pre = pick(before);
          const auto& post = pick(after);
          text += std::string(pre) + spelled(static_cast<int>(rng() % 3)) + std::string(post);
          expected += std::string(pre) + "[user]" + std::string(post);
          break;
        }
        case 1: {  // glued to a word character: stays
          const std::string word = rng() & 1 ? spelled(2) + std::string(pick(glue))
                                             : std::string(pick(glue)) + spelled(2);
          text += word;
          expected += word;
          break;
        }
        default: {
          const std::string word(pick(noise));
          text += word;
          expected += word;
        }
      }
      text += space;
      expected += space;
    }
    std::vector<std::string> labels;
    const std::string out = redact_identifiers(text, ids(name, {}, {}), labels);
    ASSERT_EQ(out, expected) << "name " << name << " in " << text;
  }
}

TEST(IdentifyingStrings, FromTheEnvironmentAndHostName) {
  auto s = identifying_strings_from("  jo ", "ignored", "/home/jo", {}, "mac.local");
  EXPECT_EQ(s.user, std::nullopt);  // 2 bytes once trimmed; USERNAME is not consulted
  EXPECT_EQ(s.home, "/home/jo");
  EXPECT_EQ(s.computer, "mac");
  s = identifying_strings_from({}, " ann ", {}, "/home/ann", "studio.local.local");
  EXPECT_EQ(s.user, "ann");
  EXPECT_EQ(s.home, "/home/ann");
  EXPECT_EQ(s.computer, "studio");
  s = identifying_strings_from("", "ann", "", "/home/ann", "ab.local");
  EXPECT_EQ(s.user, std::nullopt);
  EXPECT_EQ(s.home, std::nullopt);
  EXPECT_EQ(s.computer, std::nullopt);
  s = identifying_strings_from({}, {}, {}, {}, "Studio.LOCAL");
  EXPECT_EQ(s.computer, "Studio.LOCAL");  // the ".local" removal is case-sensitive
}

}  // namespace
}  // namespace talvick::ai
