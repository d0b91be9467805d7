#include "pipelines/nodes/slack/render.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace talvick::pipelines::nodes::slack {
namespace {

// Code points to UTF-8, so the expectations read as the emoji's code points.
std::string cp(std::initializer_list<char32_t> points) {
  std::string out;
  for (char32_t c : points) {
    // The size of the code point selects one to four bytes. The first byte carries the length
    // marker and the top bits, and each further byte is 0x80 plus six bits.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // For example, 0x2705 becomes E2 9C 85.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // For example, 0x1F44D becomes F0 9F 91 8D.
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

TEST(SlackEmoji, TellingRowsOfTheTables) {
  // The rows mix aliases for one emoji, sequences of several code points, and names starting with
  // a sign, a digit or a letter. The last kind of spread matters because a table out of byte order
  // would make the binary search miss some names.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"+1", cp({0x1F44D})},
      {"thumbsup", cp({0x1F44D})},
      {"100", cp({0x1F4AF})},
      {"white_check_mark", cp({0x2705})},
      {"heart", cp({0x2764, 0xFE0F})},
      {"hash", cp({0x23, 0xFE0F, 0x20E3})},
      {"flag-us", cp({0x1F1FA, 0x1F1F8})},
      {"us", cp({0x1F1FA, 0x1F1F8})},
      {"female-doctor", cp({0x1F469, 0x200D, 0x2695, 0xFE0F})},
      {"skin-tone-2", cp({0x1F3FB})},
      {"zzz", cp({0x1F4A4})},
  };
  for (const auto& [code, emoji] : rows) EXPECT_EQ(slack_emoji(code), emoji) << code;
  EXPECT_FALSE(slack_emoji("not_a_code"));
  // A prefix of "heart": the search lands on a neighbouring row, which must not be returned.
  EXPECT_FALSE(slack_emoji("hear"));

  struct Toned {
    std::string code;
    int tone;
    std::string emoji;
  };
  // "man_standing" shows the tone going in before the joiner while the final U+FE0F stays. Tones 1
  // and 7 lie just outside the range, and "zzz" takes no tone, so these three stay plain.
  const std::vector<Toned> toned = {
      {"+1", 2, cp({0x1F44D, 0x1F3FB})},
      {"wave", 6, cp({0x1F44B, 0x1F3FF})},
      {"ok_hand", 4, cp({0x1F44C, 0x1F3FD})},
      {"point_up", 2, cp({0x261D, 0x1F3FB})},
      {"man_standing", 2, cp({0x1F9CD, 0x1F3FB, 0x200D, 0x2642, 0xFE0F})},
      {"writing_hand", 3, cp({0x270D, 0x1F3FC})},
      {"wave", 1, cp({0x1F44B})},
      {"wave", 7, cp({0x1F44B})},
      {"zzz", 3, cp({0x1F4A4})},
  };
  for (const auto& t : toned)
    EXPECT_EQ(slack_toned_emoji(t.code, t.tone), t.emoji) << t.code << t.tone;

  // 255 and 256 sit on either side of the upper limit. One "+" is accepted, but not without digits
  // behind it.
  const std::vector<std::pair<std::string, std::optional<int>>> tones = {
      {"skin-tone-3", 3},
      {"skin-tone-+3", 3},
      {"skin-tone-255", 255},
      {"skin-tone-256", std::nullopt},
      {"skin-tone-", std::nullopt},
      {"skin-tone-+", std::nullopt},
      {"skin-tone--1", std::nullopt},
      {"skin-tone-2a", std::nullopt},
      {"tone-2", std::nullopt},
      {"skin-tone-0", 0},
  };
  for (const auto& [text, tone] : tones) EXPECT_EQ(slack_skin_tone(text), tone) << text;
}

TEST(SlackText, RendersMarkupEntitiesAndEmoji) {
  // Collects the ids over all rows, so the check after the loop covers the whole table.
  std::vector<std::string> asked;
  NameOf name_of = [&](const std::string& id) {
    asked.push_back(id);
    static const std::map<std::string, std::string> names = {{"U0123ABC", "Ann"}};
    auto it = names.find(id);
    return it == names.end() ? id : it->second;
  };
  // The labelled mention "<@U0123ABC|annie>" must not cause a lookup, and neither must the escaped
  // "&lt;@U01&gt;". The last row shows that backticks hold back only emoji: the channel span
  // inside them is still rendered.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"<https://example.com|Example> &amp; :smile:",
       "Example (https://example.com) & " + cp({0x1F604})},
      {"&lt;@U01&gt;", "<@U01>"},
      {"<@U0123ABC>", "@Ann"},
      {"<@U0999>", "@U0999"},
      {"<@U0123ABC|annie>", "@annie"},
      {"<#C0123ABC|general>", "#general"},
      {"<#C0123ABC>", "#C0123ABC"},
      {"<!channel>", "@channel"},
      {"<!subteam^S0123|@devs>", "@subteam"},
      {"<mailto:a@b.example>", "mailto:a@b.example"},
      {"a < b", "a < b"},
      {"a <> b", "a  b"},
      {":wave::skin-tone-3:", cp({0x1F44B, 0x1F3FC})},
      {":wave::skin-tone-1:", cp({0x1F44B})},
      {":skin-tone-2:", cp({0x1F3FB})},
      {":not_a_code:", ":not_a_code:"},
      {":not_a_code:wave:", ":not_a_code" + cp({0x1F44B})},
      {"10:30 :", "10:30 :"},
      {"`:wave:` :wave:", "`:wave:` " + cp({0x1F44B})},
      {"``a ` :wave: ``:wave:", "``a ` :wave: ``" + cp({0x1F44B})},
      {"`<#C1|x>`", "`#x`"},
  };
  for (const auto& [text, rendered] : rows)
    EXPECT_EQ(render_slack_text(text, name_of), rendered) << text;
  // Two ids for the whole table, in row order: one from each mention without a label.
  EXPECT_EQ(asked, (std::vector<std::string>{"U0123ABC", "U0999"}))
      << "entities are not read as markup";
}

TEST(SlackRecord, TimesLinksAndWhichMessagesCount) {
  // "+12.345678" gives 12345 because the digits after the third are cut off. In the last two rows
  // one half is unreadable and the other still counts.
  const std::vector<std::pair<std::string, std::uint64_t>> times = {
      {"1700000000.000100", 1700000000000},
      {"1700000000.5", 1700000000500},
      {"1700000000", 1700000000000},
      {"+12.345678", 12345},
      {"x.250", 250},
      {"12.x", 12000},
  };
  for (const auto& [ts, ms] : times) EXPECT_EQ(slack_ts_ms(ts), ms) << ts;

  // Message order: seconds first, then the six-digit fraction as a number.
  const std::vector<std::pair<std::string, std::string>> earlier_later = {
      {"1700000000.000100", "1700000000.000200"},
      {"1700000000.999999", "1700000001.000000"},
      {"999999999.000000", "1700000000.000000"},
      {"", "1.000000"},
  };
  for (const auto& [a, b] : earlier_later) {
    // Both directions are checked, so a comparison that held either way round would fail. The
    // empty ts reads as (0, 0) and so comes before "1.000000".
    EXPECT_LT(parse_slack_ts(a), parse_slack_ts(b)) << a << " < " << b;
    EXPECT_FALSE(parse_slack_ts(b) < parse_slack_ts(a)) << b;
  }
  // The fraction is read as a plain number, so "000100" is 100.
  EXPECT_EQ(parse_slack_ts("1700000000.000100"), (SlackTs{1700000000, 100}));
  EXPECT_EQ(parse_slack_ts("12"), (SlackTs{12, 0}));

  struct Link {
    std::string address, channel, ts, thread, link;
  };
  // The second row covers three things at once: the address is trimmed, it gains its slash, and a
  // thread equal to the ts adds no query.
  const std::vector<Link> links = {
      {"https://acme.slack.com/", "C1", "1700000000.000100", "",
       "https://acme.slack.com/archives/C1/p1700000000000100"},
      {" https://acme.slack.com ", "C1", "1.2", "1.2", "https://acme.slack.com/archives/C1/p12"},
      {"https://acme.slack.com/", "C1", "1.3", "1.2",
       "https://acme.slack.com/archives/C1/p13?thread_ts=1.2&cid=C1"},
      {"", "C1", "1.2", "", ""},
      {"https://acme.slack.com/", "", "1.2", "", ""},
  };
  for (const auto& l : links)
    EXPECT_EQ(slack_message_link(l.address, l.channel, l.ts, l.thread), l.link);

  struct Keep {
    core::Json message;
    bool replies, kept;
  };
  // The two "thread_broadcast" rows differ only in whether replies are wanted. The numeric subtype
  // counts as none, and the last row has no ts, so its "thread_ts" makes it a reply.
  const std::vector<Keep> keeps = {
      {{{"ts", "1.1"}}, false, true},
      {{{"ts", "1.2"}, {"thread_ts", "1.1"}, {"subtype", "thread_broadcast"}}, false, false},
      {{{"ts", "1.2"}, {"thread_ts", "1.1"}, {"subtype", "thread_broadcast"}}, true, true},
      {{{"ts", "1.1"}, {"thread_ts", "1.1"}}, false, true},
      {{{"ts", "1.1"}, {"subtype", "channel_join"}}, true, false},
      {{{"ts", "1.1"}, {"subtype", "message_changed"}}, false, false},
      {{{"ts", "1.1"}, {"subtype", "bot_message"}}, false, true},
      {{{"ts", "1.1"}, {"subtype", 5}}, false, true},
      {{{"thread_ts", "1.1"}}, false, false},
  };
  for (const auto& k : keeps)
    EXPECT_EQ(keeps_slack_message(k.replies, k.message), k.kept) << k.message.dump();
}

TEST(SlackRecord, BuildsTheItemOfAMessage) {
  // Counts over both records built below.
  int workspace_asks = 0;
  auto workspace = [&] {
    ++workspace_asks;
    return std::string("https://acme.slack.com/");
  };
  std::vector<std::string> asked;
  NameOf name_of = [&](const std::string& id) {
    asked.push_back(id);
    return id == "U1" ? std::string("Ann") : id;
  };
  // The 5 among the files is not an object, yet it must still produce an entry, with null name and
  // url.
  const core::Json reply = {
      {"user", "U1"},
      {"text", "hi <@U2>"},
      {"ts", "1700000001.000200"},
      {"thread_ts", "1700000000.000100"},
      {"channel_type", "channel"},
      {"files", {{{"name", "a.txt"}, {"permalink", "https://acme.slack.com/files/a"}}, 5}}};
  auto record = slack_message_record(reply, {"C1", "general", "message"}, name_of, workspace);
  // Compares the whole object, so a key added to the record has to be added here too. The date
  // ends in 000 because the ts fraction starts with three zeros.
  EXPECT_EQ(record, (core::Json{
                        {"channel", "C1"},
                        {"channelName", "general"},
                        {"channelType", "channel"},
                        {"user", "U1"},
                        {"userName", "Ann"},
                        {"text", "hi @U2"},
                        {"ts", "1700000001.000200"},
                        {"threadTs", "1700000000.000100"},
                        {"isReply", true},
                        {"link",
                         "https://acme.slack.com/archives/C1/"
                         "p1700000001000200?thread_ts=1700000000.000100&cid=C1"},
                        {"files",
                         {{{"name", "a.txt"}, {"url", "https://acme.slack.com/files/a"}},
                          {{"name", nullptr}, {"url", nullptr}}}},
                        {"date", 1700000001000},
                        {"change", "message"},
                    }));
  EXPECT_EQ(asked, (std::vector<std::string>{"U1", "U2"})) << "the author is looked up first";

  // Has no user, thread, channel type or files, so the checks below cover the fallback of each.
  // With no "thread_ts", the message's own ts serves as its thread.
  const core::Json bot = {{"username", "Deploy bot"}, {"text", "done"}, {"ts", "5.5"}};
  auto from_bot = slack_message_record(bot, {"C1", "", "message"}, name_of, workspace);
  EXPECT_EQ(from_bot["user"], "");
  EXPECT_EQ(from_bot["userName"], "Deploy bot");
  EXPECT_EQ(from_bot["threadTs"], "5.5");
  EXPECT_EQ(from_bot["isReply"], false);
  EXPECT_EQ(from_bot["channelType"], nullptr);
  EXPECT_EQ(from_bot["link"], "https://acme.slack.com/archives/C1/p55");
  EXPECT_EQ(from_bot["files"], core::Json::array());
  // The single fraction digit is padded: "5.5" is 5 seconds and 500 ms.
  EXPECT_EQ(from_bot["date"], 5500);
  // One call for each record, since slack_message_record keeps no address between calls.
  EXPECT_EQ(workspace_asks, 2) << "the caller caches the address";
}

}  // namespace
}  // namespace talvick::pipelines::nodes::slack
