// Drive's comment triggers and the reply and resolve steps against our Google fake, with the
// check times given as the scheduler gives them.
#include "pipelines/nodes/google/drive_comments.h"

#include "pipelines/nodes/google/drive_changes.h"

#include <gtest/gtest.h>

#include "tests/support/google_peer.h"

namespace talvick::pipelines::nodes::google {
namespace {

using core::Json;

// A check looks back to two minutes before the last one, so after a check at kT0 a comment at kT0
// - kMinute can still be found and one at kT0 - 10 * kMinute can't.
constexpr std::int64_t kT0 = 1'793'000'000'000;  // the fake's clock
constexpr std::int64_t kMinute = 60'000;

const Json kDoc{{"id", "doc_1"}, {"name", "Q4 plan"}, {"url", "https://docs.google.com/document/d/doc_1/edit?usp=sharing"},
                {"mimeType", "application/vnd.google-apps.document"}};
const Json kPdf{{"id", "pdf-2"}, {"name", "Brief.pdf"}, {"url", "https://drive.google.com/file/d/pdf-2/view"},
                {"mimeType", "application/pdf"}};

// Keeps the two unsuccessful endings apart: a rejection gets the "rejected: " prefix, a failed
// step gives its bare message, and a finished step reads as "(no failure)".
std::string failure(const registry::StepOutcome& o) {
  if (auto* f = std::get_if<registry::StepFailed>(&o)) return f->error.message;
  if (auto* r = std::get_if<registry::StepRejected>(&o)) return "rejected: " + r->text;
  return "(no failure)";
}

// GoogleTest builds a new fixture for each test, so cursors, comments and the change feed start
// over, and positions such as comments[1] count just what that test added.
class DriveComments : public ::testing::Test {
 protected:
  DriveComments() {
    accounts.connect(*host);
    if (!accounts.fake().ready()) ADD_FAILURE() << "the Google fake didn't start";
    for (const Json& f : {kDoc, kPdf}) (void)accounts.fake().control("/drive-file", f);
  }
  // Fields in more are laid over the three basic ones: me, mentions, or reply with the id of the
  // comment being answered. The returned id is the fake's own.
  std::string comment(const std::string& file, const std::string& text, std::int64_t at, Json more = Json::object()) {
    Json arg{{"file", file}, {"content", text}, {"createdMs", at}};
    for (auto& [k, v] : more.items()) arg[k] = v;
    return accounts.fake().control("/comment", arg)["id"];
  }
  CommentChecker checker(Json settings) {
    return CommentChecker(settings, "P/N", std::string(test::GoogleAccounts::kAccount), host);
  }
  registry::StepContext context() {
    return registry::StepContext{std::string(test::GoogleAccounts::kAccount), *host, "N", kT0, info, hidden};
  }
  static std::vector<std::string> texts(const std::vector<Json>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i["text"]);
    return out;
  }

  // Declared before accounts, whose initializer takes it: members are built in this order and
  // destroyed in reverse.
  test::TestCa ca;
  test::GoogleAccounts accounts{ca, {"https://www.googleapis.com/auth/drive.file"}};
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  registry::RunInfo info{"r", "P", "Pipe", "N"};
  std::vector<std::string> hidden;
};

// Runs five checks on one checker, each resting on the memory the one before left in the host's
// cursors, so the steps can't change places.
TEST_F(DriveComments, EachCommentOnceOwnRepliesNeverAndAGoneFileDoesntStopTheOthers) {
  comment("doc_1", "already there", kT0 - 10 * kMinute);
  auto c = checker(Json{{"files", {kDoc, kPdf}}, {"include", "replies"}, {"ignoreMine", false}});
  auto first = c.check(kT0);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->empty());
  // The first check reports nothing and sets since to its own time for both files; the comment
  // already there lies ten minutes back and stays unreported later too.
  EXPECT_EQ(host->cursors().at("drive-comments/P/N/g1"),
            R"({"doc_1":{"seen":[],"since":1793000000000},"pdf-2":{"seen":[],"since":1793000000000}})");

  // A comment made a minute before the last check that it didn't see, and one after.
  const std::string late = comment("doc_1", "Budget too HIGH?", kT0 - kMinute);
  comment("pdf-2", "typo on page 2", kT0 + 2 * kMinute, {{"mentions", {"ANN@example.com"}}});
  // since is kT0 here, so the listing reaches back to kT0 - 120,000 ms: the late comment at
  // -60,000 ms falls inside, "already there" at -600,000 ms doesn't.
  auto second = c.check(kT0 + 5 * kMinute);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(texts(*second), (std::vector<std::string>{"Budget too HIGH?", "typo on page 2"}));
  const Json& item = (*second)[0];
  EXPECT_EQ(item["kind"], "comment");
  EXPECT_EQ(item["fileId"], "doc_1");
  EXPECT_EQ(item["commentId"], late);
  EXPECT_EQ(item["link"], "https://docs.google.com/document/d/doc_1/edit?disco=" + late);
  EXPECT_EQ((*second)[1]["link"], kPdf["url"]);  // not a Doc or a Sheet: the file's own link

  // Our reply through the step is never reported, even with "Skip comments I wrote" off; the
  // author's answer to it is.
  auto posted = reply_comment_run(context(), Json{{"text", "Thanks {{author}}"}, {"confirm", false}}, item);
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(posted)) << failure(posted);
  const Json out = std::get<registry::StepOutput>(posted).value;
  EXPECT_EQ(out["text"], "Thanks Bo");
  EXPECT_EQ(out["resolved"], false);
  const Json stored = accounts.fake().state()["driveFiles"]["doc_1"]["comments"][1]["replies"][0];
  EXPECT_EQ(stored["content"], "Thanks Bo");
  EXPECT_EQ(out["replyId"], stored["id"]);
  EXPECT_EQ(host->cursors().at("own-comments/drive"), "[\"" + stored["id"].get<std::string>() + "\"]");
  EXPECT_TRUE(host->cursors().contains("followup-own/drive/doc_1"));
  (void)accounts.fake().control("/clock", kT0 + 6 * kMinute);
  comment("doc_1", "ok, lowering it", kT0 + 7 * kMinute, {{"reply", late}});
  auto third = c.check(kT0 + 10 * kMinute);
  ASSERT_TRUE(third) << third.error();
  // The parent comment doesn't come again with its new answer: creation time decides, and the
  // parent's is well before this window, which starts at kT0 + 3 min.
  EXPECT_EQ(texts(*third), std::vector<std::string>{"ok, lowering it"});
  EXPECT_EQ((*third)[0]["kind"], "reply");
  EXPECT_EQ((*third)[0]["comment"], (Json{{"author", "Bo"}, {"text", "Budget too HIGH?"}}));

  // The PDF is gone: the Doc's new comment still comes, the PDF's memory stays as it was.
  const Json before = Json::parse(host->cursors().at("drive-comments/P/N/g1"))["pdf-2"];
  accounts.fake().fault({{"method", "GET"}, {"path", "/drive/v3/files/pdf-2/comments"}, {"status", 404}});
  comment("doc_1", "one more", kT0 + 11 * kMinute);
  auto fourth = c.check(kT0 + 15 * kMinute);
  ASSERT_TRUE(fourth) << fourth.error();
  EXPECT_EQ(texts(*fourth), std::vector<std::string>{"one more"});
  // A file that couldn't be listed must keep its old since; moving it to this check's time would
  // skip comments made in the meantime.
  EXPECT_EQ(Json::parse(host->cursors().at("drive-comments/P/N/g1"))["pdf-2"], before);
  accounts.fake().fault({{"method", "GET"}, {"path", "/drive/v3/files/pdf-2/comments"}, {"status", 404}});
  // "one more" dates from kT0 + 11 min and this window starts at kT0 + 13 min, so the Doc yields
  // nothing. With no item to return, the gone PDF becomes the error; in the check before, the
  // Doc's comment outweighed it.
  auto only_gone = c.check(kT0 + 20 * kMinute);
  ASSERT_FALSE(only_gone);
  EXPECT_EQ(only_gone.error(),
            "Can't open \u201cBrief.pdf\u201d any more: it was deleted, or its access was removed. Choose it again.");
}

// Run by itself, the trigger gives the newest comment that passes the filters. The three comments
// lie a minute apart, so a case that expects an older one shows that a newer one was passed over.
TEST_F(DriveComments, FiltersAndTheRunByItself) {
  comment("doc_1", "mine", kT0 - 3 * kMinute, {{"me", true}});
  comment("doc_1", "About the BUDGET", kT0 - 2 * kMinute, {{"mentions", {"Ann@Example.com"}}});
  comment("doc_1", "budget again", kT0 - kMinute);
  struct Case {
    Json settings;
    std::string text;
  };
  // With default filters the last comment wins. " about " has to be trimmed and lower-cased to
  // find "About the BUDGET", and mentionsMe passes over the newer "budget again", which mentions
  // nobody.
  const Case cases[] = {
      {Json{{"files", {kDoc}}}, "budget again"},
      {Json{{"files", {kDoc}}, {"ignoreMine", false}, {"contains", " about "}}, "About the BUDGET"},
      {Json{{"files", {kDoc}}, {"mentionsMe", true}}, "About the BUDGET"},
  };
  for (const auto& c : cases) {
    auto out = comment_trigger_run(context(), c.settings, nullptr);
    ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(out)) << failure(out);
    EXPECT_EQ(std::get<registry::StepOutput>(out).value["text"], c.text) << c.settings.dump();
  }
  EXPECT_EQ(failure(comment_trigger_run(context(), Json{{"files", {kDoc}}, {"contains", "lunch"}}, nullptr)),
            "None of the chosen files has a comment that matches these settings yet.");
  EXPECT_EQ(failure(comment_trigger_run(context(), Json{{"files", Json::array()}}, nullptr)),
            "Choose the files to watch in this trigger's settings.");
  // A run that was handed an item passes it on untouched; the settings are empty here, and still
  // there is no complaint about missing files.
  EXPECT_EQ(std::get<registry::StepOutput>(comment_trigger_run(context(), Json::object(), "x")).value, "x");
}

// The refused and rejected calls aim at the same document as the accepted ones, so the final count
// of two replies also shows that they added nothing to this comment.
TEST_F(DriveComments, ReplyAndResolveChecksCardLinksAndEdits) {
  const std::string id = comment("doc_1", "Move to Friday?", kT0);
  Json item = comment_item(chosen_files(Json{{"files", {kDoc}}})[0],
                           Json{{"id", id}, {"content", "Move to Friday?"}, {"author", {{"displayName", "Bo"}}}});
  // A leading space, a dot, a number and a missing commentId: an id that doesn't fit is refused,
  // not trimmed or converted until it does.
  for (const Json& bad : {Json{{"fileId", " doc_1"}, {"commentId", id}}, Json{{"fileId", "a.b"}, {"commentId", id}},
                          Json{{"fileId", 5}, {"commentId", id}}, Json{{"fileId", "doc_1"}}}) {
    EXPECT_EQ(failure(reply_comment_run(context(), Json{{"text", "x"}}, bad)),
              "There's no comment here. Connect this after a \u201cNew comment\u201d trigger.");
  }
  EXPECT_EQ(failure(reply_comment_run(context(), Json{{"text", " \n "}}, item)),
            "The reply is empty. Put an AI \u201cDraft a reply\u201d step before this, or write the reply here.");

  // An answer's comment id that isn't a plain id never goes into the link.
  for (const char* odd : {"c1&disco=c2", "c1#x", "c 1", ""})
    EXPECT_EQ(comment_item(chosen_files(Json{{"files", {kDoc}}})[0], Json{{"id", odd}})["link"], kDoc["url"]) << odd;
  // The file id is compared without regard to case, and the item's own link comes back, not one
  // rebuilt from "DOC_1".
  EXPECT_EQ(comment_link_for_approval(item, "DOC_1", id), "https://docs.google.com/document/d/doc_1/edit?disco=" + id);
  Json other = item;
  other["link"] = "https://docs.google.com/document/d/doc_1/edit?disco=someone-else";
  EXPECT_EQ(comment_link_for_approval(other, "doc_1", id), kDoc["url"]);  // fileUrl next
  // link still names the other comment, and fileUrl now leads to another host although its path
  // fits the file, so neither candidate is left.
  other["fileUrl"] = "https://evil.example/document/d/doc_1/edit";
  EXPECT_EQ(comment_link_for_approval(other, "doc_1", id), std::nullopt);

  // The card asks to resolve too; the user turns that off and edits the text.
  std::vector<registry::ApprovalRequest> cards;
  // Plays the user at the card: it starts from the request's data and changes two fields, which
  // must win over the step's settings. The reply's outer spaces are trimmed before posting.
  host->on_notify_approval = [&](registry::ApprovalRequest r) {
    cards.push_back(r);
    registry::ApprovalDecision d;
    d.kind = registry::ApprovalDecision::Kind::Approved;
    d.data = r.data;
    d.data["reply"] = "  Friday works.  ";
    d.data["resolve"] = false;
    return d;
  };
  auto out = reply_comment_run(context(), Json{{"text", "Yes"}, {"resolve", true}}, item);
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(out)) << failure(out);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].title, "Post this reply and resolve the comment?");
  EXPECT_EQ(cards[0].message, "On \u201cQ4 plan\u201d");
  EXPECT_EQ(std::get<registry::StepOutput>(out).value["resolved"], false);
  Json parent = accounts.fake().state()["driveFiles"]["doc_1"]["comments"][0];
  EXPECT_EQ(parent["replies"][0]["content"], "Friday works.");
  EXPECT_EQ(parent["resolved"], false);

  // Approval with a blank reply ends as a rejection, not as a failed step, and the original "Yes"
  // isn't posted in its place.
  host->on_notify_approval = [&](registry::ApprovalRequest r) {
    registry::ApprovalDecision d;
    d.kind = registry::ApprovalDecision::Kind::Approved;
    d.data = r.data;
    d.data["reply"] = " ";
    return d;
  };
  EXPECT_EQ(failure(reply_comment_run(context(), Json{{"text", "Yes"}}, item)),
            "rejected: The reply was left empty; nothing was posted");
  host->on_notify_approval = nullptr;
  auto resolved = resolve_comment_run(context(), Json{{"note", ""}, {"confirm", false}}, item);
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(resolved)) << failure(resolved);
  EXPECT_EQ(std::get<registry::StepOutput>(resolved).value["note"], "");
  parent = accounts.fake().state()["driveFiles"]["doc_1"]["comments"][0];
  EXPECT_EQ(parent["resolved"], true);
  // "Friday works." and the resolving itself: Drive resolves a comment through a reply that
  // carries the action, so even an empty note adds one.
  EXPECT_EQ(parent["replies"].size(), 2u);
  EXPECT_EQ(parent["replies"][1]["content"], "");
}

}  // namespace
}  // namespace talvick::pipelines::nodes::google

namespace talvick::pipelines::nodes::google {
namespace {

// The change feed goes by token, not by time, so check() takes no clock. The fake's tokens count
// changes: one before the start gives 2, four more give 6, three more give 9.
TEST_F(DriveComments, FileChangesOncePerFileItsLatestChangeDeciding) {
  FileChangeChecker c(Json{{"files", {kDoc, kPdf}}}, "P/N", std::string(test::GoogleAccounts::kAccount), host);
  auto& fake = accounts.fake();
  (void)fake.control("/drive-change", {{"fileId", "doc_1"}});  // before the first check: never reported
  auto first = c.check();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(host->cursors().at("drive-changes/P/N/g1"), "2");

  auto by = [](const char* name, bool me) { return Json{{"displayName", name}, {"me", me}}; };
  (void)fake.control("/drive-change", {{"fileId", "doc_1"}, {"file", {{"id", "doc_1"}, {"name", "Q4 plan v1"}, {"lastModifyingUser", by("Bo", false)}}}});
  (void)fake.control("/drive-change", {{"fileId", "other"}, {"file", {{"id", "other"}}}});
  (void)fake.control("/drive-change", {{"fileId", "pdf-2"}, {"file", {{"id", "pdf-2"}, {"trashed", true}, {"lastModifyingUser", by("Bo", false)}}}});
  (void)fake.control("/drive-change", {{"fileId", "doc_1"}, {"file", {{"id", "doc_1"}, {"name", "Q4 plan v2"}, {"lastModifyingUser", by("Bo", false)}}}});
  auto second = c.check();
  ASSERT_TRUE(second) << second.error();
  // Four changes give two items: v1 gives way to v2, and "other" isn't among the chosen files.
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0]["fileId"], "pdf-2");
  EXPECT_EQ((*second)[0]["trashed"], true);
  EXPECT_EQ((*second)[1]["name"], "Q4 plan v2");  // the latest change, where it came in the feed
  // The change entry has no link, so the one saved with the chosen file is used.
  EXPECT_EQ((*second)[1]["url"], kDoc["url"]);
  EXPECT_EQ(host->cursors().at("drive-changes/P/N/g1"), "6");

  // My own last edit after someone else's: nothing with "Skip changes I made" on.
  (void)fake.control("/drive-change", {{"fileId", "doc_1"}, {"file", {{"id", "doc_1"}, {"lastModifyingUser", by("Bo", false)}}}});
  (void)fake.control("/drive-change", {{"fileId", "doc_1"}, {"file", {{"id", "doc_1"}, {"lastModifyingUser", by("Ann", true)}}}});
  (void)fake.control("/drive-change", {{"fileId", "pdf-2"}, {"removed", true}});
  auto third = c.check();
  ASSERT_TRUE(third) << third.error();
  // Ann's edit is the document's latest and hides Bo's before it. The removed PDF comes with no
  // file data, hence no editor to compare, and is still reported.
  ASSERT_EQ(third->size(), 1u);
  EXPECT_EQ((*third)[0]["removed"], true);

  accounts.fake().fault({{"path", "/drive/v3/changes"}, {"status", 503}});
  auto busy = c.check();
  ASSERT_FALSE(busy);
  // A failed listing leaves the token alone, so the next check can ask for the same changes again.
  EXPECT_EQ(host->cursors().at("drive-changes/P/N/g1"), "9");
  EXPECT_EQ(FileChangeChecker(Json::object(), "P/N", std::string("g1"), host).check().error(),
            "No files chosen. Open its settings and choose some.");
}

}  // namespace
}  // namespace talvick::pipelines::nodes::google
