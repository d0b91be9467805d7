// The reader over the .eml corpus in testdata/eml: each message beside the record it must give
// (NAME.json holds the caller's info and the record). TALVICK_WRITE_RECORDS=1 rewrites the records
// from the reader, for review.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "pipelines/email/reader.h"
#include "pipelines/email/record.h"

namespace talvick::pipelines::email {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Binary mode keeps the CRLF line ends of a message as they are on disk. A file that cannot be
// opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Points into the source tree, so write mode changes the checked-in records themselves.
fs::path corpus() { return fs::path(TALVICK_SOURCE_DIR) / "pipelines/email/testdata/eml"; }

// Keys that are absent take empty or zero values; a missing receivedAt leaves the optional unset,
// which is not the same as a stored 0 until the record is made.
RawMessageInfo info_from(const Json& j) {
  RawMessageInfo info;
  info.account = j.value("account", "");
  info.folder = j.value("folder", "");
  info.flags = j.value("flags", std::vector<std::string>{});
  info.uid = j.value("uid", 0u);
  info.uid_validity = j.value("uidValidity", 0u);
  info.size = j.value("size", 0u);
  if (j.contains("receivedAt")) info.received_at = j["receivedAt"].get<std::int64_t>();
  return info;
}

TEST(RawMessageReader, GivesTheRecordsOfTheCorpus) {
  // Being set is enough: an empty value or "0" turns writing on as well. In that mode no record is
  // compared.
  const bool write = std::getenv("TALVICK_WRITE_RECORDS") != nullptr;
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(corpus())) {
    if (entry.path().extension() != ".eml") continue;
    ++seen;
    const auto expected_path = fs::path(entry.path()).replace_extension(".json");
    Json expected = Json::object();
    if (fs::exists(expected_path)) expected = *core::parse_json(read_file(expected_path));
    // A message without a JSON file beside it gets this info, so write mode can create the file
    // from the .eml alone. In a normal run its missing record compares as null and the test fails.
    if (!expected.contains("info"))
      expected["info"] = Json{{"account", "me@example.com"}, {"folder", "INBOX"},
                              {"flags", Json::array({"\\Seen"})}, {"uid", 42},
                              {"uidValidity", 7}, {"size", 1234},
                              {"receivedAt", 1793100600000}};
    const std::string raw = read_file(entry.path());
    Json record = parse_raw_email(raw, info_from(expected["info"]));
    if (expected["info"].value("headerOnly", false)) mark_header_only(record, 41'943'041);
    if (write) {
      expected["record"] = record;
      std::ofstream(expected_path) << core::to_pretty_json_text(expected) << "\n";
      continue;
    }
    EXPECT_EQ(record, expected["record"]) << entry.path().filename() << "\n"
                                          << core::to_pretty_json_text(record);
  }
  // Without this check an empty corpus directory would pass, as the loop would have nothing to
  // compare.
  EXPECT_GE(seen, 9);
}

// The JSON object keeps its keys sorted, whatever order the reader sets them in. The string also
// fixes the complete set of members, so adding or renaming one has to change it.
TEST(RawMessageReader, WritesTheMembersInByteOrder) {
  RawMessageInfo info;
  info.folder = "INBOX";
  const Json r = parse_raw_email("From: a@b.example\r\n\r\nx", info);
  std::string keys;
  for (const auto& [k, v] : r.items()) keys += k + ",";
  EXPECT_EQ(keys,
            "account,attachments,automated,cc,date,deliveredTo,folder,from,fromAddress,fromName,"
            "hasAttachments,id,inReplyTo,labels,link,messageId,receivedAt,references,replyTo,size,"
            "snippet,starred,subject,text,threadId,to,uid,uidValidity,unread,");
}

TEST(RawMessageReader, EmptyBytesGiveTheCallersMembersOnly) {
  // The values follow the field order of the struct: UID 9, validity 3, size 0, received at 5.
  // That is why the id below begins with 3. The flags are in odd case to show that case is
  // ignored.
  RawMessageInfo info{"me@example.com", "Work", {"\\seen", "\\FLAGGED"}, 9, 3, 0, 5};
  const Json r = parse_raw_email("", info);
  EXPECT_EQ(r["id"], "3:9:Work");
  EXPECT_EQ(r["labels"], Json::array({"Work"}));
  EXPECT_EQ(r["receivedAt"], 5);
  EXPECT_EQ(r["unread"], false);
  EXPECT_EQ(r["starred"], true);
  EXPECT_EQ(r["text"], "");
  EXPECT_EQ(r["from"], "");
  EXPECT_EQ(r["attachments"], Json::array());
  // A time before 1970 is recorded as 0, as an unknown one is.
  info.received_at = -4;
  EXPECT_EQ(parse_raw_email("", info)["receivedAt"], 0);
}

TEST(RawMessageReader, CutsLongTextsAndMakesSnippets) {
  // Exactly at the limit: nothing is cut and no note is added.
  const std::string exact(20'000, 'a');
  EXPECT_EQ(record_text(exact), exact);
  std::string longer;
  // Each letter takes two bytes, so this text is 40,002 bytes but 20,001 characters, one too many.
  // A limit counted in bytes would cut it in the wrong place.
  for (int i = 0; i < 20'001; ++i) longer += "ж";
  std::string cut;
  for (int i = 0; i < 20'000; ++i) cut += "ж";
  EXPECT_EQ(record_text(longer), cut + "\n[… cut: the message is longer]");
  // The no-break space separates words like the other white space, and runs of it shrink to one
  // space.
  EXPECT_EQ(record_snippet("  Hi,\r\n\r\n  there\u00a0 you\t "), "Hi, there you");
  EXPECT_EQ(record_snippet(longer).size(), 400u);  // 200 two-byte characters
}

TEST(RawMessageReader, ReadsAJmapEmail) {
  const std::string raw = "From: a@b.example\r\nSubject: s\r\n\r\nbody";
  // There is no size here, so the record takes the length of the raw bytes. The mixed case of
  // "$Seen" has to be recognised.
  Json email = {{"id", "M1"},
                {"threadId", "T1"},
                {"keywords", {{"$Seen", true}, {"$flagged", true}, {"$custom", true}}},
                {"receivedAt", "2026-10-27T11:30:00Z"}};
  Json r = email_record_from_raw(email, raw, "Inbox", "me@fastmail.example");
  EXPECT_EQ(r["id"], "M1");
  EXPECT_EQ(r["jmapId"], "M1");
  EXPECT_EQ(r["threadId"], "T1");
  EXPECT_FALSE(r.contains("uid"));
  EXPECT_FALSE(r.contains("uidValidity"));
  EXPECT_EQ(r["unread"], false);
  EXPECT_EQ(r["starred"], true);
  EXPECT_EQ(r["receivedAt"], 1793100600000);
  EXPECT_EQ(r["size"], raw.size());
  // The opposite cases: a keyword set to false does not count, a time without a zone is not
  // accepted and gives 0, a given size wins over the raw length, and missing ids become empty
  // strings.
  email = {{"keywords", {{"$seen", false}}}, {"receivedAt", "2026-10-27T11:30:00"}, {"size", 9}};
  r = email_record_from_raw(email, raw, "Inbox", "");
  EXPECT_EQ(r["unread"], true);
  EXPECT_EQ(r["starred"], false);
  EXPECT_EQ(r["receivedAt"], 0);
  EXPECT_EQ(r["size"], 9);
  EXPECT_EQ(r["id"], "");
  EXPECT_EQ(r["jmapId"], "");
}

TEST(RawMessageReader, HeaderListUnfoldsAndReplacesBrokenBytes) {
  // The lone byte E9 is not valid UTF-8, so it turns into U+FFFD. The folded Subject loses its
  // line break and the extra spaces around it.
  const Json list = header_list("Subject: Hello\r\n   world \r\nX-A: caf\xe9\r\n\r\n");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["value"], "Hello world");
  EXPECT_EQ(list[1]["value"], "caf\uFFFD");
  EXPECT_EQ(header_values(list, "SUBJECT"), std::vector<std::string>{"Hello world"});
}

TEST(RawMessageReader, ExtractsAttachmentsAsTheirOriginalBytes) {
  const std::string raw = [] {
    std::ifstream in(corpus() / "attachments.eml", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }();
  const auto files = extract_attachments(raw);
  // The files come in message order. An attached message keeps its inner body, and the last name
  // is empty because a name that is present but empty is not replaced by "attachment".
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files[0].name, "invoice.pdf");
  EXPECT_EQ(files[0].bytes, "%PDF-1.4 fake");
  EXPECT_EQ(files[1].name, "attachment");
  EXPECT_EQ(files[2].name, "übersicht.txt");
  EXPECT_EQ(files[3].name, "message.eml");
  EXPECT_NE(files[3].bytes.find("Inner body."), std::string::npos);
  EXPECT_EQ(files[4].name, "");
  EXPECT_TRUE(extract_attachments("").empty());
}

// A tree deeper than the walk goes, and one with more parts than it looks at.
TEST(RawMessageReader, StopsAtTheDepthAndPartLimits) {
  // Thirty multiparts, b0 to b29, one inside the other, with the text in the innermost. The walk
  // counts b19, at depth 19, but does not open it, so the text is never reached.
  std::string deep = "From: a@b.example\r\nContent-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n";
  for (int i = 1; i < 30; ++i)
    deep += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=\"b" +
            std::to_string(i) + "\"\r\n\r\n";
  deep += "--b29\r\nContent-Type: text/plain\r\n\r\ndeep text\r\n";
  EXPECT_EQ(parse_raw_email(deep, {})["text"], "");

  // The container uses up one of the 500 parts, which leaves 499 of its 600 children to be listed.
  std::string wide = "From: a@b.example\r\nContent-Type: multipart/mixed; boundary=\"w\"\r\n\r\n";
  for (int i = 0; i < 600; ++i)
    wide += "--w\r\nContent-Type: application/octet-stream\r\n\r\nx\r\n";
  wide += "--w--\r\n";
  EXPECT_EQ(parse_raw_email(wide, {})["attachments"].size(), 499u);  // the container is a part
}

}  // namespace
}  // namespace talvick::pipelines::email
