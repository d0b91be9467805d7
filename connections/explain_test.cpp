/*
 * Checks the way from a remote to the messages and from the model's reply to the explanation, and
 * the life of a preview in between. One sample remote feeds most of the fact and message tests.
 * Expiry is tested with a clock variable that the test moves by hand, so nothing waits.
 */
#include "connections/explain.h"

#include <gtest/gtest.h>

namespace talvick::connections {
namespace {

using core::Json;

monitor::RemoteEndpoint remote() {
  monitor::RemoteEndpoint r;
  r.ip = "203.0.113.7";
  r.endpoints = {"TCP 443"};
  r.bytes_in = 2'500;
  r.bytes_out = 999'999;
  r.connections = 2;
  // Made to meet each rule for names: two paths give the same "firefox", one is blank, and "a" to
  // "d" fill the five places, so "e" is left out.
  r.processes = {"/usr/lib/firefox/firefox", "/opt/other/firefox", "  ", "a", "b", "c", "d", "e"};
  return r;
}

TEST(ExplainConnection, FactsInKeyOrderWithNullsForWhatIsNotKnown) {
  const Json facts = explain_facts("Firefox", remote(), true);
  // Comparing the whole text also fixes the key order and shows that unknown values appear as null
  // instead of being left out.
  EXPECT_EQ(core::to_json_text(facts),
            R"({"app":"Firefox","autonomous_system":null,"country":null,"network":"internet",)"
            R"("network_owner":null,"open_connections":2,"ports":["TCP 443"],)"
            R"("processes":["firefox","a","b","c","d"],"received_so_far":"2 KB",)"
            R"("remote_address":"203.0.113.7","reverse_dns_name":null,"sent_so_far":"1000 KB"})");
  auto r = remote();
  r.local = true;
  r.asn = 13335;
  r.country = "DE";
  // An empty name next to a code shows that a name that is present wins: the fact is "" and not
  // "DE".
  r.country_name = "";
  r.org = "Example Networks";
  r.host = "edge.example.net";
  const Json more = explain_facts("Firefox", r, false);
  EXPECT_EQ(more["autonomous_system"], "AS13335");
  EXPECT_EQ(more["country"], "");
  EXPECT_EQ(more["network"], "local network (not the internet)");
  EXPECT_FALSE(more.contains("received_so_far"));
  EXPECT_FALSE(more.contains("sent_so_far"));
}

TEST(ExplainConnection, SizeTexts) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // 2,500 and 3,500 bytes are both halfway cases: 2.5 goes down to 2 and 3.5 up to 4, each to the
  // even number. The other values sit on both sides of the unit limits.
  for (auto [bytes, text] : {Case{0, "0 KB"}, Case{2'500, "2 KB"}, Case{3'500, "4 KB"},
                             Case{999'999, "1000 KB"}, Case{1'000'000, "1 MB"},
                             Case{999'999'999, "1000 MB"}, Case{1'000'000'000, "1.0 GB"},
                             Case{12'340'000'000, "12.3 GB"}})
    EXPECT_EQ(size_text(bytes), text) << bytes;
}

TEST(ExplainConnection, TheMessagesAreTheSystemTextAndTheQuestionWithItsFacts) {
  const auto messages = explain_messages(explain_facts("Firefox", remote(), false));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, "system");
  // The size is in bytes, and each "…" takes three of them. Any edit of the system text that
  // changes its length has to change this number too.
  EXPECT_EQ(messages[0].content.size(), 1014u);
  EXPECT_EQ(std::count(messages[0].content.begin(), messages[0].content.end(), '\n'), 7);
  EXPECT_EQ(messages[1].role, "user");
  EXPECT_TRUE(messages[1].content.starts_with(
      "Who is this app talking to, and is it expected?\n\n{\n  \"app\": \"Firefox\",\n"));
  EXPECT_NE(messages[1].content.find("  \"ports\": [\n    \"TCP 443\"\n  ],"), std::string::npos);
  EXPECT_FALSE(messages[1].content.ends_with("\n"));
}

TEST(ExplainConnection, TheAnswerIsReadAndCleaned) {
  const std::string long_who(500, 'w');
  auto e = read_explanation(R"({"who":")" + long_who +
                                R"(","why":" Sync\u0007 ","verdict":"Expected","note":" \u0001 ","model":"x","extra":1})",
                            "qwen3:8b");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->who.size(), 400u);
  EXPECT_EQ(e->why, "Sync");
  // The reply said "Expected"; the capital letter makes it an unknown verdict.
  EXPECT_EQ(e->verdict, "unclear");
  EXPECT_FALSE(e->note);
  // The reply named its model "x", but the name passed in wins.
  EXPECT_EQ(e->model, "qwen3:8b");
  EXPECT_EQ(core::to_json_text(explanation_json(*e)).find(R"("note":null,"model":"qwen3:8b"})") !=
                std::string::npos,
            true);

  // A reply may also be an array with the values in field order: who, why, verdict, note. The
  // model is left off the end here.
  auto array = read_explanation(R"(["Example", "updates", "probably expected", "fine"])", "m");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->verdict, "probably expected");
  EXPECT_EQ(array->note, "fine");

  // In turn: a required field is missing, text stands before the JSON, text follows it, and a
  // number stands where a text belongs.
  for (const char* bad : {R"({"who":"a","verdict":"expected"})",
                          R"(Here it is: {"who":"a","why":"b","verdict":"expected"})",
                          R"({"who":"a","why":"b","verdict":"expected"} done)",
                          R"({"who":1,"why":"b","verdict":"expected"})"}) {
    auto r = read_explanation(bad, "m");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("the model's answer wasn't usable: ")) << r.error();
  }
}

TEST(ExplainConnection, APreviewIsSentOnceAndExpiresAtTenMinutes) {
  double now = 1000;
  ExplainPreviews previews([&] { return now; });
  const std::string first = previews.store({{"user", "a"}});
  // 12 random bytes make 16 base64 characters.
  EXPECT_EQ(first.size(), 16u);
  EXPECT_EQ(first.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_TRUE(previews.take(first));
  EXPECT_FALSE(previews.take(first));

  const std::string young = previews.store({{"user", "b"}});
  const std::string old = previews.store({{"user", "c"}});
  // Both previews were stored at 1000. At age 599 the first can still be taken; one second later
  // the other is exactly 600 old, which already counts as expired.
  now += 599;
  EXPECT_TRUE(previews.take(young));
  now += 1;
  EXPECT_FALSE(previews.take(old));

  const std::string discarded = previews.store({{"user", "d"}});
  previews.discard(discarded);
  // Discarding an id that was never stored does nothing.
  previews.discard("nobody");
  EXPECT_FALSE(previews.take(discarded));
}

TEST(ExplainConnection, OnlyAListedConnectionOfARunningAppIsExplained) {
  monitor::Snapshot snapshot;
  monitor::AppUsage app;
  app.id = "firefox";
  app.name = "Firefox";
  snapshot.apps = {app};
  EXPECT_EQ(explain_connection_messages(snapshot, "gone", "203.0.113.7").error(),
            "the app isn't running any more");
  // The app is found, but the snapshot has no connection entry for it yet.
  EXPECT_EQ(explain_connection_messages(snapshot, "firefox", "203.0.113.7").error(),
            "that connection isn't listed any more");
  monitor::AppConnections entry;
  entry.remotes = {remote()};
  snapshot.connections["firefox"] = entry;
  EXPECT_EQ(explain_connection_messages(snapshot, "firefox", "198.51.100.1").error(),
            "that connection isn't listed any more");
  EXPECT_TRUE(explain_connection_messages(snapshot, "firefox", "203.0.113.7"));
  // The remote is still in the entry; the reason alone makes it count as not listed.
  snapshot.connections["firefox"].reason = "unsupported";
  EXPECT_FALSE(explain_connection_messages(snapshot, "firefox", "203.0.113.7"));
}

}  // namespace
}  // namespace talvick::connections
