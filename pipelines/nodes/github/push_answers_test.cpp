/*
 * Holds the one-pass scanners to the results of the tree readers. Two tests run long lists of
 * texts, valid and broken, through helpers that must report no difference between the two ways.
 * The third checks fixed values from a realistic entry and compare, which catches a mistake that
 * both ways share, and checks that the push functions give the same result from scanned structs as
 * from JSON.
 */
#include "pipelines/nodes/github/push_answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipelines/nodes/github/push_parts.h"
#include "tests/support/github_push_check.h"

namespace talvick::pipelines::nodes::github {
namespace {

// Parentheses matter: with braces this would be a string of two characters, the one with code 40
// and 'a'. Both values must stay above the sample texts, since globals in one file are initialised
// in order and the samples are built from these.
const std::string kSha1(40, 'a');
const std::string kSha2(40, 'b');

// An activity entry as GitHub sends it, with the members the check doesn't read.
const std::string kEntry =
    R"({"id":1296269,"node_id":"MDEwOlJlcG9zaXRvcnkxMjk2MjY5","before":")" + kSha1 + R"(","after":")" + kSha2 +
    R"(","ref":"refs/heads/main","timestamp":"2026-12-20T10:00:00Z","activity_type":"force_push",)"
    R"("actor":{"login":"octocat","id":1,"node_id":"MDQ6VXNlcjE=","avatar_url":"https://x/images/error/octocat.gif",)"
    R"("gravatar_id":"","type":"User","site_admin":false}})";

// A compare's answer as GitHub sends it (shortened), with its base commit and a merge.
const std::string kCompare =
    R"({"url":"https://api.github.com/repos/o/r/compare/a...b","status":"diverged","ahead_by":2,"behind_by":1,)"
    R"("total_commits":2,"base_commit":{"sha":"x","commit":{"message":"base","author":{"name":"b"}}},)"
    R"("commits":[{"sha":")" + kSha1 + R"(","node_id":"C_1","html_url":"https://github.com/o/r/commit/a",)"
    R"("commit":{"author":{"name":"Mona","email":"m@x","date":"2026-12-20T10:00:00Z"},"committer":{"name":"c"},)"
    R"("message":"Fix the thing\n\nLonger text","tree":{"sha":"t"},"comment_count":0},)"
    R"("author":{"login":"mona","id":2},"committer":{"login":"web-flow"},"parents":[{"sha":"p","url":"u"}]},)"
    R"({"sha":")" + kSha2 + R"(","commit":{"author":{"name":"Bot","date":null},"message":"Merge"},)"
    R"("author":{"login":"dependabot[bot]"},"parents":[{"sha":"p"},{"sha":"q"}]}],)"
    R"("files":[{"sha":"f","filename":"src/a.c","status":"modified","additions":1,"deletions":0,"changes":1,)"
    R"("blob_url":"https://x","patch":"@@ -1 +1 @@\n-x\n+y"},{"filename":"img.png","status":"added"}]})";

// The scanner reads each page as the tree does: entries with every member the check reads, in
// every type, twice, escaped and nested; and texts the reader refuses.
TEST(ActivityPageScan, ReadsAsTheTreeDoes) {
  // Nesting counts the layers put around it. Cut by two brackets on each side it has 124 levels,
  // and the list and object around it make 126, which is read; uncut it makes 128, which is
  // refused.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  // With a single list around it this already makes 128 levels, so the refusal doesn't depend on
  // an entry being there.
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  // Literals on neighbouring lines without a comma join into one text, so a comma left out between
  // two cases would merge them without a compile error. The large ids sit on both sides of the
  // signed and unsigned 64-bit limits, where the scanner's id() changes from its own number to the
  // reader's.
  const std::vector<std::string> texts = {
      "[" + kEntry + "]",
      "[" + kEntry + "," + kEntry + "]",
      "[]", "{}", "null", "3", R"("x")", " \n[ ] \t",
      R"({"0":)" + kEntry + "}",
      // Escapes in every string that is read, and in member names.
      R"([{"activity_\u0074ype":"p\u0075sh","ref":"refs\/heads\/m\u00e9in","actor":{"log\u0069n":"\ud83d\ude00[bot]"},)"
      R"("timestamp":"2026-12-20T10:00:00Z\u0020","before":"\"a\"","after":"\\"}])",
      // A member twice: the later one is read, whole.
      R"([{"id":1,"id":2,"ref":"a","ref":5,"activity_type":"push","activity_type":null}])",
      R"([{"actor":{"login":"a"},"actor":{"id":3}},{"actor":{"login":"a","login":"b"}},{"actor":{"login":"a"},"actor":7}])",
      R"([{"before":"a","before":{"x":[1,2]},"after":1,"after":"b","timestamp":"t","timestamp":[]}])",
      // Members of other types, and elements that are no objects.
      R"([1,null,"x",[],{},true,{"actor":[]},{"actor":"zir"},{"actor":{"login":["a"]}}])",
      R"([{"id":"1"},{"id":-1},{"id":-0},{"id":0},{"id":1.0},{"id":1e2},{"id":1.5},{"id":true},{"id":null}])",
      R"([{"id":9223372036854775807},{"id":9223372036854775808},{"id":18446744073709551615},)"
      R"({"id":18446744073709551616},{"id":-9223372036854775808},{"id":-9223372036854775809},{"id":123456789012345678}])",
      R"([{"timestamp":1},{"timestamp":1.0},{"timestamp":-0},{"timestamp":1E400000000}])",
      R"([{"timestamp":-1.5e-3,"before":false,"after":true,"actor":{"login":0}}])",
      R"([{"timestamp":{"a":1,"a":2},"before":[{"b":{}}]}])",
      // Deep values where nothing is read and inside an entry, at the limit and past it.
      "[{\"x\":" + deep.substr(2, deep.size() - 4) + "}]",
      "[{\"before\":" + deep.substr(2, deep.size() - 4) + "}]",
      "[{\"before\":" + deep + "}]", "[{\"x\":" + too_deep + "}]", "[" + too_deep + "]",
      // Texts the reader refuses.
      "", " ", ("[" + kEntry + "]").substr(0, 120), "[" + kEntry + "]x", R"([{"id":1,}])", R"([{"id":1},])",
      R"([{"ref":"a\u00"}])", "[{\"ref\":\"\xff\"}]", "[{\"ref\":\"a\x01\"}]", R"([{"id":03}])", R"([{"id":1e999}])",
      R"([{"id":-}])", R"([{"ref":"\ud800"}])", R"([{"ref":"\udc00"}])", R"([{"actor":{"login":tru}}])", "[{]", "[}",
      R"([{"timestamp":nul}])", R"([{"x":1} {"y":2}])", "[\"a\"\"b\"]", R"([{"a" 1}])", "[1,2", "\xef\xbb\xbf[]",
  };
  // What is expected is agreement, not success, so refused texts share the list with valid ones.
  // EXPECT lets the remaining texts run after a difference, and the streamed text names the one
  // that failed.
  for (const std::string& text : texts) EXPECT_EQ(test::activity_page_difference(text), std::nullopt) << text;
}

TEST(CompareAnswerScan, ReadsAsTheTreeDoes) {
  // A commit's date lies under five layers: the answer, the list, the commit, its inner object and
  // the author. Cut by four on each side, 122 levels make 127, the deepest that is read; cut by
  // three, 123 make 128 and are refused.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  // As the value of "files" it makes 128 levels, one more than the 126-deep "behind_by" beside it,
  // which makes 127 and is read.
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  // The doubled members check the scanner's resets: after two "commits" lists only "b" and "c" may
  // remain, and a "files" list followed by an object must leave no files. The sample wrapped in a
  // list is valid text but no object, so neither way may find anything in it.
  const std::vector<std::string> texts = {
      kCompare,
      "{}", "[]", "null", R"("diverged")", "[" + kCompare + "]",
      R"({"commits":[],"files":[]})",
      R"({"status":"ahead","behind_by":0,"commits":[{"sha":"a"}]})",
      // A member twice: the later one is read, whole.
      R"({"commits":[{"sha":"a"}],"commits":[{"sha":"b"},{"sha":"c"}],"files":[{"filename":"x"}],"files":{}})",
      R"({"status":"diverged","status":"ahead","behind_by":3,"behind_by":"4"})",
      R"({"status":"ahead","status":"diverged","behind_by":{"n":[1]}})",
      R"([{"x":1}],{"commits":1})",
      R"({"commits":[{"sha":"a","sha":1,"html_url":"u","html_url":null,"parents":[1,2],"parents":[1]}]})",
      R"({"commits":[{"parents":[1],"parents":[{},{}],"author":{"login":"a"},"author":{"id":1}}]})",
      R"({"commits":[{"commit":{"message":"m","author":{"name":"n","date":"d"}},"commit":{"author":{"name":"o"}}}]})",
      R"({"commits":[{"commit":{"author":{"name":"n","date":"d"},"author":{"date":5},"message":"a","message":2}}]})",
      R"({"commits":[{"commit":{"author":{"name":"n","name":"m","date":"d","date":[1]}}},{"commit":"x"},{"commit":[]}]})",
      R"({"files":[{"filename":"a","filename":"b","status":"added","status":1,"patch":"p","patch":null}]})",
      // Members of other types, and elements that are no objects.
      R"({"commits":[1,null,"x",[],{},true,{"author":"a"},{"author":{"login":1}},{"parents":"p"},{"parents":{}}]})",
      R"({"files":[1,null,"x",[],{},{"filename":1,"status":[],"patch":{}}]})",
      R"({"commits":{"sha":"a"},"files":"f","status":1,"behind_by":-0})",
      R"({"behind_by":1.0})", R"({"behind_by":18446744073709551615})", R"({"behind_by":-9223372036854775809})",
      R"({"behind_by":1e2})", R"({"behind_by":true})", R"({"behind_by":null})", R"({"behind_by":"x\ty"})",
      // Escapes in every string that is read.
      R"({"st\u0061tus":"d\u0069verged","commits":[{"sha":"\u0061","html_url":"\/x","author":{"login":"\u00e9[bot]"},)"
      R"("commit":{"message":"Won\u2019t \"do\"\r\n","author":{"name":"\ud83d\ude00","date":"\\"}}}],)"
      R"("files":[{"filename":"a\u002Fb","status":"\u0061dded","patch":"\t@@"}]})",
      // Deep values where nothing is read and inside what is read, at the limit and past it.
      "{\"x\":" + deep.substr(1, deep.size() - 2) + "}",
      "{\"commits\":[{\"commit\":{\"author\":{\"date\":" + deep.substr(4, deep.size() - 8) + "}}}]}",
      "{\"commits\":[{\"commit\":{\"author\":{\"date\":" + deep.substr(3, deep.size() - 6) + "}}}]}",
      "{\"behind_by\":" + deep + "}", "{\"files\":" + too_deep + "}",
      // Texts the reader refuses.
      "", " ", kCompare.substr(0, 200), kCompare + "x", kCompare + "}", R"({"commits":[{"sha":"a",}]})",
      R"({"commits":[{"sha":"a\u00"}]})", "{\"files\":[{\"patch\":\"\xff\"}]}", "{\"files\":[{\"patch\":\"a\x01\"}]}",
      R"({"behind_by":03})", R"({"behind_by":1e999})", R"({"status":"\ud800"})", R"({"commits":[{"parents":[1 2]}]})",
      R"({"commits":[{"parents":[1,]}]})", R"({"files":[{"status":fals}]})", R"({"behind_by":.5})", R"({"a":1,"a"})",
  };
  // Broken texts cut or extend the full sample too, so an error is met after commits and files
  // have been read, when a partial answer already exists.
  for (const std::string& text : texts) EXPECT_EQ(test::compare_answer_difference(text), std::nullopt) << text;
}

// What the scanners note of GitHub's own answers, and what the check makes of them.
TEST(PushAnswerScan, NotesTheMembersTheCheckReads) {
  // The sample is a single object, and a page is a list, so it is wrapped; unwrapped it would scan
  // well and give no entries.
  auto page = scan_activity_page("[" + kEntry + "]");
  // An ASSERT, since the lines below dereference the page.
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  const ActivityEntry& e = page->front();
  EXPECT_EQ(e.id, 1296269u);
  EXPECT_EQ(e.kind, "force_push");
  EXPECT_EQ(e.ref, "refs/heads/main");
  // The actor also has an id and other members, which must be skipped without disturbing the
  // login.
  EXPECT_EQ(e.login.text, "octocat");
  EXPECT_EQ(e.before.text, kSha1);
  // push_from_activity takes a scanned entry or a tree, and the push must be the same from either.
  EXPECT_EQ(push_from_activity(e), push_from_activity(Json::parse(kEntry)));
  // The sample's activity type is "force_push", which must come out as a forced push.
  EXPECT_EQ(push_from_activity(e)["forced"], true);
  // Built from empty settings, so the answers below turn on the name passed in: the entry's ref is
  // refs/heads/main, which fits "main" and not "dev".
  const PushFilter filter(Json::object());
  EXPECT_TRUE(filter.wanted(e, "main"));
  EXPECT_FALSE(filter.wanted(e, "dev"));

  auto compare = scan_compare_answer(kCompare);
  ASSERT_TRUE(compare);
  ASSERT_EQ(compare->commits.size(), 2u);
  // In the raw sample \n is a JSON escape, so this also checks that it is read as a real line
  // break. The base commit's message "base" must not turn up here.
  EXPECT_EQ(compare->commits[0].message, "Fix the thing\n\nLonger text");
  // The login comes from the commit's top-level author; its committer, "web-flow", must not be
  // taken instead.
  EXPECT_EQ(compare->commits[0].login, "mona");
  // The name comes from the author inside "commit", not from the committer "c" next to it.
  EXPECT_EQ(compare->commits[0].name, "Mona");
  // The first commit has one parent and the second has two, the smallest number that makes a
  // merge.
  EXPECT_FALSE(compare->commits[0].merge);
  EXPECT_TRUE(compare->commits[1].merge);
  // The second commit has no "html_url": that must give none, not an empty string.
  EXPECT_EQ(compare->commits[1].url, std::nullopt);
  EXPECT_TRUE(compare->diverged);
  EXPECT_EQ(compare->behind_by, 1);
  ASSERT_EQ(compare->files.size(), 2u);
  // The sample lists img.png without a patch, and the scanner must keep that apart from an empty
  // one.
  EXPECT_EQ(compare->files[1].patch, std::nullopt);
  // The summary and the changes text each accept scanned files or JSON values. Comparing the two
  // forms shows that nothing they need is lost in CompareFile.
  EXPECT_EQ(summarize_files(compare->files), summarize_files(Json::parse(kCompare)["files"].get<std::vector<Json>>()));
  EXPECT_EQ(code_changes_text(compare->files),
            code_changes_text(Json::parse(kCompare)["files"].get<std::vector<Json>>()));
  // Without its opening brace the text starts with a complete string, and the colon after it is
  // left over, so the whole text must be refused.
  EXPECT_EQ(scan_compare_answer(kCompare.substr(1)), std::nullopt);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::github
