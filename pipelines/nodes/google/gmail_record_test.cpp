/*
 * Checks the turning of a Gmail message into an email record, from the base64url decoder at the
 * bottom up to the finished record. Two encoders supply the input: the basenc tool, run as a
 * process, is the decoder's independent reference, while b64 works in-process and fills the part
 * bodies of the later tests. The small builders nest such a body in a part and a part in a
 * message, which gmail_email_record then converts so that single members can be compared. Each
 * test builds its own input, so their order doesn't matter.
 */
#include "pipelines/nodes/google/gmail_record.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <random>

namespace talvick::pipelines::nodes::google {
namespace {

// basenc's URL-safe base64 of the bytes (with its "=" padding).
std::string basenc(const std::string& bytes) {
  // A writable array, because mkstemp replaces the X characters in place and the shell command and
  // the removal below need the resulting name.
  char path[] = "/tmp/gmail-b64-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  FILE* f = fdopen(fd, "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  // Closing flushes the buffered bytes and also closes fd, which fdopen took over. It has to come
  // before popen, or basenc could read a file that is still short.
  std::fclose(f);
  std::string out;
  // The bytes travel by file since they may hold NULs and shell characters. -w0 turns off line
  // wrapping, as decode_base64url refuses white space inside its text. Without the tool the shell
  // still starts but prints nothing to the pipe, so the result is empty.
  if (FILE* p = popen((std::string("basenc --base64url -w0 ") + path).c_str(), "r")) {
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    // Waits for the command to end, so the file isn't removed while basenc may still need it.
    pclose(p);
  }
  std::remove(path);
  return out;
}

// Encodes without "=" padding, for the part bodies. "x" is 0x78, 01111000: its top six bits are
// 30, "e", and the other two bits, filled up with zeros, are 0, "A", so the result is "eA".
std::string b64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte from 0x80 up would otherwise be sign-extended
    // and overwrite the bits of its neighbours in v.
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                 (unsigned char)bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (bytes.size() - i == 1) {
    // One byte left gives two characters, 6 + 2 bits. The four unused low bits stay zero, as the
    // decoder requires of a short group.
    unsigned v = (unsigned char)bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

TEST(GmailBase64url, DecodesWhatBasencWrites) {
  // A fixed seed gives the same samples in each run. Lengths run from 0 to 69, so a sample may end
  // in a full group or in a short one of either size.
  std::mt19937 random(48);
  // The explicit length 4 keeps the NUL in the last sample, where a plain literal would end.
  std::vector<std::string> samples{"", "a", "ab", "abc", "hello?>", std::string("\xff\xfe\0\x01", 4)};
  for (int n = 0; n < 40; ++n) {
    std::string bytes(random() % 70, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    samples.push_back(bytes);
  }
  std::string all;
  for (const std::string& bytes : samples) all += bytes;
  // One long input that also probes for the tool: the joined samples aren't empty, so an empty
  // encoding means basenc gave nothing and the test is skipped.
  const std::string encoded_all = basenc(all);
  if (encoded_all.empty()) GTEST_SKIP() << "basenc (coreutils) is not installed";
  EXPECT_EQ(decode_base64url(encoded_all), all);
  for (const std::string& bytes : samples) {
    const std::string padded = basenc(bytes);
    SCOPED_TRACE(padded);
    EXPECT_EQ(decode_base64url(padded), bytes);
    // The same text without its padding must give the same bytes.
    std::string bare = padded;
    while (!bare.empty() && bare.back() == '=') bare.pop_back();
    EXPECT_EQ(decode_base64url(bare), bytes);
  }
}

TEST(GmailBase64url, RefusesWhatIsNotBase64url) {
  // "aGVsbG8_Pg" would decode to "hello?>", and several entries alter it in one place. In the last
  // group "g" is 32, 100000, whose four unused low bits are zero; "h" is 33, 100001, and leaves a
  // bit set.
  const char* refused[] = {
      "aGVsbG8/Pg",   // "/" is the standard alphabet's
      "aGVs+G8",      // so is "+"
      "aGVs bG8",     // white space inside
      "aGVsbG8_P",    // last group of one character
      "aGVsbG8_Ph",   // unused low bits of a short group set
      "YWI=Y",        // "=" before the end
      "YWJj=",        // "=" after a full group
      "YQ=",          // padding that doesn't fill the group
      "YQ===",        // more padding than the group has room for
      "=",
  };
  for (const char* text : refused) EXPECT_FALSE(decode_base64url(text)) << text;
  // Empty input is a valid encoding of no bytes, so it gives an empty string and not none.
  EXPECT_EQ(decode_base64url(""), "");
  EXPECT_EQ(decode_base64url("YQ=="), "a");
  EXPECT_EQ(decode_base64url("YWI="), "ab");
}

TEST(GmailBody, CharsetsThroughIcu) {
  // "a\xff" and "b" are separate literals because b is a hex digit and would be read into the
  // escape.
  const struct {
    const char* name;
    std::string bytes;
    std::string charset;
    std::string text;
  } cases[] = {
      {"utf-8 as is", "gr\xc3\xbc\xc3\x9f", "", "gr\xc3\xbc\xc3\x9f"},
      {"broken utf-8", "a\xff" "b", "UTF-8", "a\xef\xbf\xbd" "b"},
      {"latin-1", "gr\xfc\xdf", "ISO-8859-1", "gr\xc3\xbc\xc3\x9f"},
      {"windows-1252 quotes", "\x93hi\x94 \x80", "windows-1252",
       "\xe2\x80\x9chi\xe2\x80\x9d \xe2\x82\xac"},
      {"shift_jis", "\x93\xfa\x96\x7b", "Shift_JIS", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"koi8-r", "\xf0\xd2\xc9\xd7\xc5\xd4", "koi8-r",
       "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
      {"unknown name reads as utf-8", "gr\xfc", "x-no-such-set", "gr\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_gmail_body(Json{{"data", b64(c.bytes)}}, c.charset), c.text);
  }
  // White space around the data is accepted here, although decode_base64url refuses it inside the
  // text.
  EXPECT_EQ(decode_gmail_body(Json{{"data", " \n" + b64("x") + "\n"}}), "x");
  EXPECT_FALSE(decode_gmail_body(Json{{"data", 5}}));
  EXPECT_FALSE(decode_gmail_body(Json{{"size", 0}}));
  EXPECT_FALSE(decode_gmail_body(Json("data")));

  // The value ends at the next semicolon and keeps its case, while the parameter's name matches in
  // any case and at any position.
  EXPECT_EQ(content_type_charset("text/plain; charset=\"ISO-8859-1\"; format=flowed"), "ISO-8859-1");
  EXPECT_EQ(content_type_charset("text/plain;format=flowed;CHARSET=koi8-r"), "koi8-r");
  EXPECT_EQ(content_type_charset("text/plain"), "");
}

// A part with an empty filename counts as text, not as a file. Its size is that of the decoded
// bytes, and without a charset it has no headers at all.
Json part(const char* type, std::string_view text, const char* charset = nullptr) {
  Json p{{"mimeType", type}, {"filename", ""}, {"body", {{"data", b64(text)}, {"size", text.size()}}}};
  if (charset) {
    p["headers"] = Json::array(
        {{{"name", "Content-Type"}, {"value", std::string(type) + "; charset=" + charset}}});
  }
  return p;
}

Json file(const char* name, const char* type, Json body) {
  return Json{{"mimeType", type}, {"filename", name}, {"body", std::move(body)}};
}

Json message(Json payload) {
  return Json{{"id", "m1"}, {"threadId", "t1"}, {"payload", std::move(payload)}};
}

TEST(GmailRecord, WhichPartGivesTheText) {
  const std::string html = "<p>Hi <b>there</b></p>";
  // The first text/plain part that decodes is taken; HTML, stripped of its tags, steps in when
  // that text is missing or blank, and a no-break space counts as blank. "a+b/" uses the standard
  // alphabet, so it fails to decode and leaves the place to the next plain part.
  const struct {
    const char* name;
    Json payload;
    std::string text;
  } cases[] = {
      {"plain only", part("text/plain", "just text\n"), "just text\n"},
      {"alternative takes plain",
       Json{{"mimeType", "multipart/alternative"},
            {"parts", {part("text/plain", "plain"), part("text/html", html)}}},
       "plain"},
      {"blank plain gives the html",
       Json{{"mimeType", "multipart/alternative"},
            {"parts", {part("text/plain", " \u00a0\n"), part("text/html", html)}}},
       "Hi there"},
      {"first plain depth first",
       Json{{"mimeType", "multipart/mixed"},
            {"parts",
             {Json{{"mimeType", "multipart/alternative"}, {"parts", {part("text/plain", "inner")}}},
              part("text/plain", "outer")}}},
       "inner"},
      {"undecodable plain lets the next one in",
       Json{{"mimeType", "multipart/mixed"},
            {"parts",
             {Json{{"mimeType", "text/plain"}, {"body", {{"data", "a+b/"}}}},
              part("text/plain", "second")}}},
       "second"},
      {"attached text file never gives the text",
       Json{{"mimeType", "multipart/mixed"},
            {"parts",
             {file("notes.txt", "text/plain", {{"attachmentId", "A1"}, {"data", b64("file")}}),
              part("text/html", "<i>body</i>")}}},
       "body"},
      {"charset of the part", part("text/plain", "caf\xe9", "iso-8859-1"), "caf\xc3\xa9"},
      {"mime type with parameters is not text", part("text/plain; x=1", "no"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json record = gmail_email_record(message(c.payload), {}, "me@example.com");
    EXPECT_EQ(record["text"], c.text);
  }
}

TEST(GmailRecord, Attachments) {
  // An entry needs an attachmentId, so no-id.bin is left out. A mimeType that isn't text becomes
  // empty and a negative size 0. The forwarded message is listed itself, but the files inside it
  // are not, so A4 doesn't appear.
  Json payload{{"mimeType", "multipart/mixed"},
               {"parts",
                {part("text/plain", "see attached"),
                 file("a.pdf", "application/pdf", {{"attachmentId", "A1"}, {"size", 1234}}),
                 file("no-id.bin", "application/octet-stream", {{"size", 5}}),
                 Json{{"mimeType", 7}, {"filename", "neg.bin"}, {"body", {{"attachmentId", "A2"}, {"size", -3}}}},
                 Json{{"mimeType", "message/rfc822"},
                      {"filename", "fwd.eml"},
                      {"body", {{"attachmentId", "A3"}, {"size", 10}}},
                      {"parts", {file("inner.png", "image/png", {{"attachmentId", "A4"}})}}}}}};
  Json record = gmail_email_record(message(payload), {}, "");
  EXPECT_EQ(record["attachments"],
            Json::parse(R"([{"attachmentId":"A1","mimeType":"application/pdf","name":"a.pdf","size":1234},
                            {"attachmentId":"A2","mimeType":"","name":"neg.bin","size":0},
                            {"attachmentId":"A3","mimeType":"message/rfc822","name":"fwd.eml","size":10}])"));
  EXPECT_EQ(record["hasAttachments"], true);
  // hasAttachments follows the list: a named file without an attachmentId doesn't count.
  Json lone = gmail_email_record(
      message(Json{{"mimeType", "multipart/mixed"},
                   {"parts", {file("x.bin", "application/octet-stream", {{"size", 3}})}}}),
      {}, "");
  EXPECT_EQ(lone["hasAttachments"], false);
}

TEST(GmailRecord, TextIsCutByCharacters) {
  // The limit is 20000 characters, not bytes. A text of exactly that length stays whole; 20001
  // two-byte characters, 40002 bytes, keep 40000 bytes and gain the notice. A cut by bytes would
  // keep just 10000 of them.
  const std::string exact(20000, 'a');
  std::string wide;
  for (int i = 0; i < 20001; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(gmail_email_record(message(part("text/plain", exact)), {}, "")["text"], exact);
  std::string cut;
  for (int i = 0; i < 20000; ++i) cut += "\xc3\xa9";
  EXPECT_EQ(gmail_email_record(message(part("text/plain", wide)), {}, "")["text"],
            cut + "\n[\u2026 cut: the message is longer]");
}

TEST(GmailRecord, HeadersLabelsDatesAndLink) {
  Json headers = Json::parse(R"([
    {"name": "FROM", "value": "Ann Example <ann@example.com>"},
    {"name": "From", "value": "Later <later@example.com>"},
    {"name": "Delivered-To", "value": "me@example.com"},
    {"name": "X-Original-To", "value": "alias@example.com"},
    {"name": "delivered-to", "value": "me+tag@example.com"},
    {"name": "Subject", "value": "Hello"},
    {"name": "Date", "value": "Tue, 27 Oct 2026 14:30:00 +0100"},
    {"name": "Message-ID", "value": "<m1@example.com>"},
    {"name": "References", "value": "<r0@example.com>"},
    {"name": "Reply-To", "value": 5},
    {"name": "Reply-To", "value": "other@example.com"},
    {"name": "Precedence", "value": "bulk"}
  ])");
  // Label_7 gets its name from the table, the ids that the table lacks stay as they are, and the
  // number 3 is dropped.
  Json msg{{"id", "18c2"},
           {"threadId", "18c0"},
           {"labelIds", {"INBOX", "UNREAD", "Label_7", "IMPORTANT", 3, "Label_9"}},
           {"snippet", "Hello there"},
           {"internalDate", "1793100600000"},
           {"payload", {{"mimeType", "text/plain"}, {"headers", headers}, {"body", {{"data", b64("x")}}}}}};
  LabelTable table = read_label_table(Json::parse(
      R"({"labels":[{"id":"INBOX","name":"INBOX"},{"id":"Label_7","name":"Clients"},{"id":1,"name":"x"},"junk"]})"));
  ASSERT_EQ(table.size(), 2u);
  Json r = gmail_email_record(msg, table, "me@example.com");
  // The record has the same 24 members even for input that isn't a message, as the end of this
  // test shows, so later steps can rely on its shape.
  EXPECT_EQ(r.size(), 24u);
  EXPECT_EQ(r["from"], "Ann Example <ann@example.com>");
  EXPECT_EQ(r["fromName"], "Ann Example");
  EXPECT_EQ(r["fromAddress"], "ann@example.com");
  // The first Reply-To decides even though its value is a number; the later text one isn't used
  // instead.
  EXPECT_EQ(r["replyTo"], "");
  // Delivered-To values come first in header order, then X-Original-To, although that header
  // stands between them.
  EXPECT_EQ(r["deliveredTo"], "me@example.com, me+tag@example.com, alias@example.com");
  EXPECT_EQ(r["automated"], "bulk mail");
  EXPECT_EQ(r["subject"], "Hello");
  EXPECT_EQ(r["date"], "Tue, 27 Oct 2026 14:30:00 +0100");
  EXPECT_EQ(r["receivedAt"], 1793100600000u);
  EXPECT_EQ(r["labels"], (Json{"INBOX", "UNREAD", "Clients", "IMPORTANT", "Label_9"}));
  EXPECT_EQ(r["unread"], true);
  EXPECT_EQ(r["starred"], false);
  EXPECT_EQ(r["messageId"], "<m1@example.com>");
  EXPECT_EQ(r["references"], "<r0@example.com>");
  EXPECT_EQ(r["link"], "https://mail.google.com/mail/?authuser=me%40example.com#all/18c2");

  // Only text of digits with an optional "+" counts; a JSON number gives 0. The largest 64-bit
  // value is kept, and one more gives 0 instead of wrapping round.
  const std::pair<Json, std::uint64_t> dates[] = {
      {Json("+1793100600000"), 1793100600000u}, {Json("-1"), 0},  {Json("12a"), 0},
      {Json(1793100600000), 0},                 {Json(""), 0},    {Json("+"), 0},
      {Json("18446744073709551615"), 18446744073709551615u},      {Json("18446744073709551616"), 0},
  };
  for (const auto& [value, expected] : dates) {
    msg["internalDate"] = value;
    EXPECT_EQ(gmail_email_record(msg, table, "")["receivedAt"], expected) << value.dump();
  }

  Json empty = gmail_email_record(Json("not a message"), {}, "");
  EXPECT_EQ(empty.size(), 24u);
  EXPECT_EQ(empty["link"], "https://mail.google.com/mail/?authuser=#all/");
  EXPECT_EQ(empty["labels"], Json::array());
  EXPECT_EQ(empty["receivedAt"], 0);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::google
