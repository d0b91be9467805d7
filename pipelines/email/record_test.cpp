/*
 * Checks the sender, subject and unread filters on small hand-built records, and also the
 * HTML-to-text rules and the reasons given for automated mail. Most tests are tables of input and
 * expected result, where the order of rules shows in cases that could fit more than one. No
 * mailbox or server is used.
 */
#include <gtest/gtest.h>

#include "pipelines/email/automated.h"
#include "pipelines/email/html_text.h"
#include "pipelines/email/record.h"

namespace talvick::pipelines::email {
namespace {

using core::Json;

// The record starts out unread with an empty subject, so the unread check passes until a test
// changes that member.
Json sender(std::string from, std::string address) {
  return Json{{"from", from}, {"fromAddress", address}, {"subject", ""}, {"unread", true}};
}

TEST(EmailRecord, SenderPatterns) {
  struct Case {
    std::string patterns, from, address;
    bool match;
  };
  // An empty "from" column means the address is used for both members of the record. The patterns
  // are written in lower case because sender_matches is called directly here and lowers only the
  // record's side.
  const Case cases[] = {
      {"@example.com", "", "a@example.com", true},
      {"@example.com", "", "a@mail.example.com", true},
      {"@example.com", "", "a@badexample.com", false},
      {"example.com", "", "a@mail.example.com", true},
      {"example.com", "", "a@badexample.com", false},
      {"anna", "Anna Berg <x@y.example>", "x@y.example", true},
      {"berg", "Anna Berg <berg@y.example>", "berg@y.example", true},
      {"*@gmail.com", "", "who@gmail.com", true},
      {"*@gmail.com", "", "who@gmail.com.evil", false},
      {"who@gmail.com", "", "WHO@GMAIL.COM", true},
      {"who@gmail.com", "", "other.who@gmail.com", false},
      {" x@a.example ;  ; who@b.example ", "", "who@b.example", true},
      {" ;  , ", "", "who@b.example", false},
  };
  for (const auto& c : cases) {
    const auto patterns = c.patterns;
    Json rec = sender(c.from.empty() ? c.address : c.from, c.address);
    EXPECT_EQ(sender_matches(patterns, rec), c.match) << c.patterns << " / " << c.address;
  }
}

TEST(EmailRecord, FilterChecks) {
  Json rec = sender("Anna <anna@example.com>", "anna@example.com");
  rec["subject"] = "Your INVOICE for May";
  MailFilter f;
  EXPECT_TRUE(mail_filter_accepts(f, rec));
  f.from = "@example.com";
  // The capital letter is fine here, since mail_filter_accepts goes through sender_filters_accept,
  // which lowers the patterns first.
  f.ignore = "Anna";
  EXPECT_FALSE(mail_filter_accepts(f, rec));  // ignore wins over from
  f.ignore = "";
  f.subject = "invoice";
  EXPECT_TRUE(mail_filter_accepts(f, rec));
  f.subject = "receipt";
  EXPECT_FALSE(mail_filter_accepts(f, rec));
  f.subject = "";
  f.unread_only = true;
  rec["unread"] = false;
  EXPECT_FALSE(mail_filter_accepts(f, rec));
  // With the member gone the result must be the same as for false.
  rec.erase("unread");
  EXPECT_FALSE(mail_filter_accepts(f, rec));

  // "from" keeps its spaces and capitals because trimming and lowering happen at match time;
  // "unreadOnly" is the string "true", not a boolean, so it stays off.
  const MailFilter read = read_mail_filter(Json{{"from", " A@B.example "}, {"subject", "  Hi There "},
                                                {"hasAttachment", true}, {"unreadOnly", "true"}});
  EXPECT_EQ(read.from, " A@B.example ");
  EXPECT_EQ(read.subject, "hi there");
  EXPECT_TRUE(read.has_attachment);
  EXPECT_FALSE(read.unread_only);
  // One byte over the reading limit still shows as 40 MB, as the division drops the remainder.
  EXPECT_EQ(too_big_text(41'943'041), "[This email is too big to read here (40 MB).]");
}

TEST(HtmlToText, FixedRules) {
  // Some cases fix less obvious results. Entities are decoded once, so "&amp;lt;" ends as "&lt;"
  // and not "<". An unclosed style element drops the rest of the text. In "1 < 2 and 3 > 2"
  // everything from "<" to ">" goes as if it were a tag, leaving the two spaces around it.
  const std::pair<std::string, std::string> cases[] = {
      {"<p>Hello</p><p>World</p>", "Hello\n\nWorld"},
      {"a<br>b", "a\nb"},
      {"a<BR/>b", "a\nb"},
      {"<div>a</div><div>b</div>", "a\nb"},
      {"x</h3>y</hr>z", "x\ny\nz"},
      {"<script>var x;</script>Hi", "Hi"},
      {"<SCRIPT defer>x</SCRIPT>Hi", "Hi"},
      {"<script\nsrc=a>x</script>Hi", "xHi"},
      {"before<style>p{}", "before"},
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"&amp;lt; &#160; &nbsp;&quot;&#39;&apos;&gt;", "&lt; &#160;  \"''>"},
      {"1 < 2 and 3 > 2", "1  2"},
      {"  a  b  \n\n\n\n c \n", "a  b\n\nc"},
      {"", ""},
      {"<a>", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(html_to_text(in), out) << in;
}

TEST(AutomatedMail, Reasons) {
  // Builds the header list as an array of name and value objects, which keeps the order and allows
  // the same name twice.
  auto h = [](std::initializer_list<std::pair<const char*, const char*>> list) {
    Json a = Json::array();
    for (auto [n, v] : list) a.push_back(Json{{"name", n}, {"value", v}});
    return a;
  };
  EXPECT_EQ(automated_mail_reason(h({{"Auto-Submitted", "auto-replied"}})), "sent automatically");
  EXPECT_EQ(automated_mail_reason(h({{"auto-submitted", " No "}})), "");
  // An empty Auto-Submitted gives no reason, so the Precedence header decides; both names and
  // values are matched without regard to case.
  EXPECT_EQ(automated_mail_reason(h({{"AUTO-SUBMITTED", ""}, {"Precedence", "Bulk"}})),
            "bulk mail");
  EXPECT_EQ(automated_mail_reason(h({{"Precedence", "first-class"}})), "");
  // Both headers would give a reason; the one for Precedence is reported.
  EXPECT_EQ(automated_mail_reason(h({{"Precedence", "list"}, {"List-Id", "<x>"}})), "bulk mail");
  EXPECT_EQ(automated_mail_reason(h({{"List-Id", ""}})), "");
  EXPECT_EQ(automated_mail_reason(h({{"List-Unsubscribe", "<mailto:x@y>"}})), "a mailing list");
  EXPECT_EQ(automated_mail_reason(h({{"List-Post", "<mailto:x@y>"}})), "a mailing list");
  EXPECT_EQ(automated_mail_reason(h({{"X-Auto-Response-Suppress", "DR, OOF"}})),
            "asks for no automatic replies");
  EXPECT_EQ(automated_mail_reason(h({{"X-Auto-Response-Suppress", "All"}})),
            "asks for no automatic replies");
  // Of the listed values, OOF and All count as a wish for no automatic replies; DR and RN alone
  // don't.
  EXPECT_EQ(automated_mail_reason(h({{"X-Auto-Response-Suppress", "DR, RN"}})), "");
  EXPECT_EQ(automated_mail_reason(h({{"Return-Path", " <> "}})), "a delivery report");
  EXPECT_EQ(automated_mail_reason(h({{"Return-Path", "< >"}})), "");
  EXPECT_EQ(automated_mail_reason(h({{"X-Autoreply", "yes"}})), "an automatic reply");
  // With a repeated header the first value decides, so the later "auto" has no effect.
  EXPECT_EQ(automated_mail_reason(h({{"Auto-Submitted", "no"}, {"Auto-Submitted", "auto"}})), "");
  EXPECT_EQ(automated_mail_reason(Json::array()), "");
}

}  // namespace
}  // namespace talvick::pipelines::email
