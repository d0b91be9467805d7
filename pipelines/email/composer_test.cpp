// The composer byte for byte: testdata/compose/cases.json lists emails, NAME.eml beside it is the
// exact header block and text part each must give (TALVICK_WRITE_MESSAGES=1 rewrites them for
// review); then the refusals, the finishing headers and the reply and forward rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pipelines/email/composer.h"
#include "pipelines/email/reader.h"
#include "pipelines/email/text_util.h"

namespace talvick::pipelines::email {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Binary mode keeps the CRLF line ends of the expected messages as they are on disk. A file that
// can't be opened reads as an empty string, so a missing .eml shows up as a failed comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A key left out of a case becomes an empty string, or false for auto_reply, so cases.json lists
// just the fields a case is about.
OutgoingEmail email_from(const Json& j) {
  OutgoingEmail e;
  e.to = j.value("to", "");
  e.cc = j.value("cc", "");
  e.bcc = j.value("bcc", "");
  e.subject = j.value("subject", "");
  e.body = j.value("body", "");
  e.in_reply_to = j.value("in_reply_to", "");
  e.references = j.value("references", "");
  e.from = j.value("from", "");
  e.auto_reply = j.value("auto_reply", false);
  return e;
}

TEST(Composer, WritesTheCasesByteForByte) {
  const fs::path dir = fs::path(TALVICK_SOURCE_DIR) / "pipelines/email/testdata/compose";
  // Setting the variable to any value, even an empty one, switches to writing.
  const bool write = std::getenv("TALVICK_WRITE_MESSAGES") != nullptr;
  const Json cases = *core::parse_json(read_file(dir / "cases.json"));
  // A floor on the number of cases, so that an emptied or shortened cases.json can't pass by
  // checking little or nothing.
  ASSERT_GE(cases.size(), 7u);
  for (const auto& c : cases) {
    const OutgoingEmail e = email_from(c["email"]);
    auto headers = build_email_headers(e, c["limit"].get<std::size_t>());
    ASSERT_TRUE(headers) << headers.error();
    const std::string message = append_text_part(*headers, e.body);
    const fs::path expected = dir / (c["name"].get<std::string>() + ".eml");
    // Writing skips the comparison, the line length check and the reader below; such a run proves
    // only that the headers were accepted.
    if (write) {
      std::ofstream(expected, std::ios::binary) << message;
      continue;
    }
    EXPECT_EQ(message, read_file(expected)) << c["name"];
    // No line passes 998 octets, and our own reader gives the email back.
    std::size_t start = 0;
    // Each step measures one line without its CRLF. A message whose last line lacks CRLF fails
    // here, because the search then finds no line end.
    while (start < message.size()) {
      auto end = message.find("\r\n", start);
      ASSERT_NE(end, std::string::npos);
      EXPECT_LE(end - start, 998u) << c["name"];
      start = end + 2;
    }
    const Json record = parse_raw_email(message, {});
    // The subject comes back trimmed since the composer trims header values, while the body has to
    // return exactly as given, outer spaces included.
    EXPECT_EQ(record["subject"], std::string(trim_unicode(e.subject))) << c["name"];
    EXPECT_EQ(record["text"], e.body) << c["name"];
  }
}

// Each row expects one exact sentence, so a row with two defects also fixes which one is reported
// first. The list of 51 recipients has a line break in its subject too, and the recipient count
// wins.
TEST(Composer, RefusesBadEmailsInHeaderOrder) {
  struct Case {
    OutgoingEmail email;
    std::size_t limit;
    std::string error;
  };
  std::string many;
  // The text ends with a comma, yet the expected count is 51 and not 52: the empty piece after the
  // last separator is no recipient.
  for (int i = 0; i < 51; ++i) many += "p" + std::to_string(i) + "@example.com,";
  // Separators alone, as in ", ;", count as no recipient at all. A line break inside To is
  // reported as such and not as a bad address. The NUL subject is built with an explicit length,
  // because a plain literal would end at the NUL.
  const Case cases[] = {
      {{.to = ", ;"}, 50, "The email has no recipient. Fill in To."},
      {{.to = many, .subject = "a\nb"}, 50, "The email has 51 recipients; Talvick sends to at most 50."},
      {{.to = "a@localhost"}, 50, "To: “a@localhost” isn't an email address."},
      {{.to = "@example.com"}, 50, "To: “@example.com” isn't an email address."},
      {{.cc = "a@"}, 50, "Cc: “a@” isn't an email address."},
      {{.bcc = "a b@example.com"}, 50, "Bcc: “a b@example.com” isn't an email address."},
      {{.to = "<a@example.com"}, 50, "To: “<a@example.com” isn't an email address."},
      {{.to = "a@example.com", .subject = "x\ny"}, 50, "Subject can't contain line breaks."},
      {{.to = "a@example.com", .subject = std::string("x\0y", 3)}, 50,
       "Subject can't contain line breaks."},
      {{.to = "a@example.com\r\nBcc: evil@example.com"}, 50, "To can't contain line breaks."},
      {{.to = "a@example.com", .in_reply_to = "<x>\r"}, 50, "In-Reply-To can't contain line breaks."},
      {{.to = "a@example.com", .in_reply_to = "<x>", .references = "<y>\n"}, 50,
       "References can't contain line breaks."},
      {{.to = "a@example.com", .from = "a@example.com, b@example.com"}, 50,
       "From can have only one address."},
      {{.to = "a@example.com", .from = "bad"}, 50, "From: “bad” isn't an email address."},
  };
  for (const auto& c : cases) {
    auto r = build_email_headers(c.email, c.limit);
    // Has to stop the test when the email is accepted: error() may not be read from a result that
    // holds a value.
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // Without In-Reply-To, References is never read.
  EXPECT_TRUE(build_email_headers({.to = "a@example.com", .references = "<y>\n"}, 50));
}

TEST(Composer, EncodesWordsAndWrapsBase64) {
  EXPECT_EQ(encoded_word("Invoice for October"), "Invoice for October");
  // The word is 7 bytes in UTF-8, as ü and ß take two each, which gives three base64 groups with
  // two padding signs.
  EXPECT_EQ(encoded_word("Grüße"), "=?UTF-8?B?R3LDvMOfZQ==?=");
  std::string cyrillic;
  // Each letter is two bytes and a letter is never split between words, so the odd limit of 45
  // leaves room for 44. A hundred letters make four words of 22 and a last one of 12.
  for (int i = 0; i < 100; ++i) cyrillic += "Ж";
  const std::string words = encoded_word(cyrillic);
  std::size_t count = 0;
  for (std::size_t at = 0; (at = words.find("=?UTF-8?B?", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 5u);  // 22 characters (44 bytes) a word
  EXPECT_NE(words.find("?=\r\n =?UTF-8?B?"), std::string::npos);
  // 57 bytes are 19 groups of three, exactly one full line of 76 characters with no CRLF after it.
  // One byte more adds a CRLF and a padded group of four.
  EXPECT_EQ(base64_wrapped(std::string(57, 'a')).size(), 76u);
  EXPECT_EQ(base64_wrapped(std::string(58, 'a')).size(), 76u + 2 + 4);
  EXPECT_EQ(base64_wrapped(""), "");
  // Of the three line ends in a row, the first closes the header line, the second is the blank
  // line, and the third ends the empty body.
  EXPECT_EQ(append_text_part("", ""),
            "Content-Type: text/plain; charset=\"UTF-8\"\r\nContent-Transfer-Encoding: base64\r\n\r\n\r\n");
}

TEST(Composer, FinishesWithFromDateAndMessageId) {
  EXPECT_EQ(email_date(0), "Thu, 01 Jan 1970 00:00:00 +0000");
  EXPECT_EQ(email_date(951782400000), "Tue, 29 Feb 2000 00:00:00 +0000");
  EXPECT_EQ(email_date(-1000), "Wed, 31 Dec 1969 23:59:59 +0000");
  // Times before 1970 round down to the earlier second; cutting towards zero would give 00:00:00
  // on 1 January 1970 here.
  EXPECT_EQ(email_date(-1), "Wed, 31 Dec 1969 23:59:59 +0000");
  EXPECT_EQ(email_date(1799312703999), "Thu, 07 Jan 2027 09:05:03 +0000");

  EXPECT_EQ(finalize_email_message("To: a@example.com\r\n\r\nbody", "me@example.com", 0, "<id@x>"),
            "From: me@example.com\r\nDate: Thu, 01 Jan 1970 00:00:00 +0000\r\nMessage-ID: "
            "<id@x>\r\nTo: a@example.com\r\n\r\nbody");
  // The field name is matched without case, so "FROM:" counts as present and no second From is put
  // in front.
  EXPECT_TRUE(finalize_email_message("FROM: x@example.com\r\n\r\n", "me@example.com", 0, "<i>")
                  .starts_with("Date: "));

  // A sender with a display name and angle brackets gets the fallback domain; the bare address
  // below keeps its own domain, capitals included.
  const std::string id = new_message_id("Me <me@Mail.Example.com>");
  EXPECT_TRUE(id.ends_with("@talvick.invalid>")) << id;
  const std::string kept = new_message_id("me@Mail.Example.com");
  // "<", 32 digits, "@", the 16 characters of the domain, and ">".
  EXPECT_EQ(kept.size(), 1 + 32 + 1 + 16 + 1);
  EXPECT_TRUE(kept.ends_with("@Mail.Example.com>"));
  EXPECT_TRUE(new_message_id("me@exa mple.com").ends_with("@talvick.invalid>"));
  EXPECT_TRUE(new_message_id("").ends_with("@talvick.invalid>"));
  EXPECT_NE(new_message_id("a@b.c"), new_message_id("a@b.c"));
  const std::string boundary = multipart_boundary();
  EXPECT_EQ(boundary.size(), 8u + 24u);
  EXPECT_TRUE(boundary.starts_with("talvick-"));
}

TEST(Composer, ReplyAndForwardRules) {
  // An existing prefix is recognised in any case and after leading spaces. The ends are trimmed,
  // but the inner double space stays.
  EXPECT_EQ(reply_subject("  re:  hello "), "re:  hello");
  EXPECT_EQ(reply_subject("Привет"), "Re: Привет");
  EXPECT_EQ(reply_subject(""), "Re: ");
  EXPECT_EQ(reply_subject("Re:x"), "Re:x");
  // A space before the colon means it isn't taken for a prefix, so a second one is added.
  EXPECT_EQ(reply_subject("Re : x"), "Re: Re : x");
  EXPECT_EQ(forward_subject("FW: x"), "FW: x");
  EXPECT_EQ(forward_subject("fwd:x"), "fwd:x");
  EXPECT_EQ(forward_subject("Forward: x"), "Fwd: Forward: x");

  const Json record = {{"account", "Me@Example.com"},
                       {"from", "Anna <a@example.org>"},
                       {"to", "me@example.com, B@EXAMPLE.ORG"},
                       {"cc", "b@example.org, a@example.org"},
                       {"subject", "Hello"},
                       {"messageId", "<m1@example.org>"},
                       {"references", "<m0@example.org>"},
                       {"name", "Anna"}};
  EXPECT_EQ(reply_recipients(record, true), std::make_pair(std::string("a@example.org"),
                                                           std::string("B@EXAMPLE.ORG")));
  EXPECT_EQ(reply_recipients(record, false).second, "");
  Json with_reply_to = record;
  with_reply_to["replyTo"] = "desk@example.org";
  // replyTo takes precedence over from.
  EXPECT_EQ(reply_recipients(with_reply_to, false).first, "desk@example.org");

  // The text "yes" doesn't turn on replying to all, so Cc stays empty although this record has
  // another recipient to offer.
  const OutgoingEmail reply = reply_headers(record, Json{{"body", "Hi {{name}}"}, {"replyAll", "yes"}});
  EXPECT_EQ(reply.to, "a@example.org");
  EXPECT_EQ(reply.cc, "");
  EXPECT_EQ(reply.subject, "Re: Hello");
  EXPECT_EQ(reply.body, "Hi Anna");
  EXPECT_EQ(reply.in_reply_to, "<m1@example.org>");
  EXPECT_EQ(reply.references, "<m0@example.org>");
  auto headers = build_email_headers(reply, 50);
  ASSERT_TRUE(headers);
  // The reply carries the record's references unchanged; build_email_headers appends the
  // In-Reply-To id, which puts the answered message last in the chain.
  EXPECT_NE(headers->find("References: <m0@example.org> <m1@example.org>\r\n"), std::string::npos);
}

TEST(Composer, ForwardAttachesTheMessageWhole) {
  const std::string raw = "From: a@example.org\nSubject: orig\n\nOriginal body.\n";
  auto message = build_forward_with_attachment(
      {.to = "b@example.org", .subject = "Fwd: orig", .body = "See below"}, raw, "talvick-b");
  ASSERT_TRUE(message);
  const auto files = extract_attachments(*message);
  // Stops the test before files[0] is read from an empty list.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "message.eml");
  EXPECT_NE(files[0].bytes.find("Original body."), std::string::npos);
  // The text comes from the note in the first part, not from the attached message's own body.
  EXPECT_EQ(parse_raw_email(*message, {})["text"], "See below");
}

}  // namespace
}  // namespace talvick::pipelines::email
