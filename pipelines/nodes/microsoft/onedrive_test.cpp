// The OneDrive trigger and steps on a test host whose account answers as Graph does.
#include "pipelines/nodes/microsoft/onedrive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/time.h"
#include "pipelines/nodes/microsoft/catalog.h"
#include "pipelines/nodes/microsoft/outlook_test_support.h"
#include "pipelines/registry/node_ops.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace talvick::pipelines::nodes::microsoft {
namespace {

namespace fs = std::filesystem;
using core::Json;
using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;
using testing::GraphHost;
using testing::kGraph;

// Milliseconds since the Unix epoch; the start time of the triggers and the "now" of the steps.
constexpr std::int64_t kFirst = 1'800'000'000'000;
// Must stay the id in DriveBox's children route, which spells out F1, or folder listings find no
// answer.
const std::string kFolderId = "F1";

// Returns the failure's text, or a placeholder that matches no expected message, so a step that
// wrongly succeeds shows up as a readable mismatch.
std::string failure(const StepOutcome& out) {
  const auto* f = std::get_if<StepFailed>(&out);
  return f ? f->error.message : "(no failure)";
}
// The result refers into the outcome, so it is valid only as long as that outcome lives. Passing a
// temporary works within a single expression. A failed step gives a shared null value.
const Json& value(const StepOutcome& out) {
  static const Json none;
  const auto* o = std::get_if<StepOutput>(&out);
  return o ? o->value : none;
}

TEST(OneDrivePaths, NormalisedAndEncodedPieceByPiece) {
  struct Case {
    std::string typed;
    std::string normalized;
    // Empty when the path is refused, which is different from the empty string, the drive's root.
    std::optional<std::string> encoded;
  };
  // A piece that is one or two dots is refused, whether the dots are typed or written as %2e in
  // either case. Three dots are an ordinary name. A percent sign is itself encoded, so "%2e%2e%2e"
  // becomes "%252e%252e%252e" and can't turn into dots later. A backslash is part of a name here,
  // not a separator.
  const Case cases[] = {
      {"/Documents/ Invoices /", "Documents/Invoices", "Documents/Invoices"},
      {"  ", "", ""},
      {"Q1 plan/r\u00e9sum\u00e9 #2.pdf", "Q1 plan/r\u00e9sum\u00e9 #2.pdf",
       "Q1%20plan/r%C3%A9sum%C3%A9%20%232.pdf"},
      {"a\\b", "a\\b", "a%5Cb"},
      {"../..", "../..", std::nullopt},
      {"Docs/./x", "Docs/./x", std::nullopt},
      {"Docs/%2e%2e/x", "Docs/%2e%2e/x", std::nullopt},
      {"%2E", "%2E", std::nullopt},
      {"...", "...", "..."},
      {"%2e%2e%2e", "%2e%2e%2e", "%252e%252e%252e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_onedrive_path(c.typed), c.normalized) << c.typed;
    EXPECT_EQ(encode_onedrive_path(c.normalized), c.encoded) << c.typed;
  }
}

TEST(OneDrivePaths, ItemLookupsNeverLeaveTheDrivesRoot) {
  struct Case {
    std::string path;
    std::string want;  // the address asked for, or the failure's message
  };
  // An empty path asks for the root itself, without the colon form. Double and outer slashes
  // vanish before the address is built.
  const Case cases[] = {
      {"", "GET /me/drive/root"},
      {"/Documents//Reports/", "GET /me/drive/root:/Documents/Reports"},
      {"../../messages", "There's no \u201c../../messages\u201d in this OneDrive."},
      {"Docs/%2e%2e/%2E%2e/todo",
       "There's no \u201cDocs/%2e%2e/%2E%2e/todo\u201d in this OneDrive."},
      {"Missing", "There's no \u201cMissing\u201d in this OneDrive."},
  };
  for (const auto& c : cases) {
    GraphHost g;
    // Just two addresses have an answer. "Missing" has none and must end in the same kind of
    // message and 404 as a path refused beforehand.
    g.answer("GET /me/drive/root", {{"id", "root"}, {"folder", Json::object()}});
    g.answer("GET /me/drive/root:/Documents/Reports", {{"id", "R"}, {"folder", Json::object()}});
    auto got = find_onedrive_item(*g.host, "m1", c.path);
    if (got) {
      ASSERT_EQ(g.sent.size(), 1u);
      EXPECT_EQ(g.requests().front(), c.want);
      EXPECT_EQ(g.sent.front().query, (engine::Pairs{{"$select", "id,name,folder,file,webUrl"}}));
    } else {
      EXPECT_EQ(got.error().message, c.want) << c.path;
      EXPECT_EQ(got.error().status, 404);
      // A path no item can have is refused before anything is sent.
      if (c.path != "Missing") {
        EXPECT_TRUE(g.sent.empty()) << c.path;
      }
    }
  }
}

TEST(OneDriveNames, CleanedForStoring) {
  struct Case {
    std::string wanted;
    std::string want;
  };
  // Only the part after the last slash or backslash counts, so "dir/" leaves nothing and is
  // refused. Forbidden signs and control characters become one underscore each; the two bytes
  // \xc2\x85 are a single character, so with \x7f before them they give two. Trailing dots go,
  // which empties "..." as well. The percent sign is replaced too, so "%2e%2e" can't be read as
  // dots.
  const Case cases[] = {
      {"Reports/2024: Q1?.pdf", "2024_ Q1_.pdf"},
      {"Q1: plan?.docx", "Q1_ plan_.docx"},
      {"a\\b|c\"d<e>f*g#h%i", "b_c_d_e_f_g_h_i"},
      {"notes...", "notes"},
      {"tab\there\x7f\xc2\x85.txt", "tab_here__.txt"},
      {"...", "The file needs a name."},
      {"..", "The file needs a name."},
      {"dir/", "The file needs a name."},
      {"%2e%2e", "_2e_2e"},
      {"  spaced  ", "spaced"},
  };
  for (const auto& c : cases) {
    auto got = clean_onedrive_file_name(c.wanted);
    EXPECT_EQ(got ? *got : got.error().message, c.want) << c.wanted;
  }
}

TEST(OneDriveRecords, FromADriveItem) {
  const Json item{{"id", "I1"},
                  {"name", "Report.PDF"},
                  {"size", 48211},
                  {"file", {{"mimeType", "application/pdf"}}},
                  {"webUrl", "https://onedrive.live.com/?id=I1"},
                  {"createdDateTime", "2026-10-27T11:30:00Z"},
                  {"lastModifiedDateTime", "2026-10-27T12:05:00Z"},
                  {"lastModifiedBy", {{"user", {{"displayName", "Bo"}}}}}};
  // The extension is lowercased while the name keeps its case, and the folder is normalised before
  // it is joined with the name.
  const Json r = onedrive_file_record(item, "/Documents//Reports/", "new");
  EXPECT_EQ(r, (Json{{"id", "I1"},
                     {"name", "Report.PDF"},
                     {"ext", "pdf"},
                     {"size", 48211},
                     {"mimeType", "application/pdf"},
                     {"folder", "Documents/Reports"},
                     {"path", "Documents/Reports/Report.PDF"},
                     {"link", "https://onedrive.live.com/?id=I1"},
                     {"created", "2026-10-27T11:30:00Z"},
                     {"modified", "2026-10-27T12:05:00Z"},
                     {"modifiedBy", "Bo"},
                     {"change", "new"},
                     {"service", "onedrive"}}));
  // A leading dot doesn't start an extension, an empty folder puts no slash before the name, and
  // fields the item lacks come out as null rather than being left out.
  const Json bare = onedrive_file_record({{"id", "I2"}, {"name", ".env"}}, "", "changed");
  EXPECT_EQ(bare["ext"], "");
  EXPECT_EQ(bare["folder"], "");
  EXPECT_EQ(bare["path"], ".env");
  EXPECT_EQ(bare["size"], nullptr);
  EXPECT_EQ(bare["modifiedBy"], nullptr);
}

// ---------------------------------------------------------------------------------------------
// The trigger

Json drive_item(const std::string& id, std::int64_t created, std::int64_t modified,
                const std::string& parent = kFolderId) {
  // The parent's id tells the folder's own files from those deeper down. The two times decide
  // between new, changed and too old, and the name is the id with .pdf added.
  return {{"id", id},
          {"name", id + ".pdf"},
          {"file", {{"mimeType", "application/pdf"}}},
          {"size", 10},
          {"parentReference", {{"id", parent}}},
          {"createdDateTime", core::rfc3339_ms(created)},
          {"lastModifiedDateTime", core::rfc3339_ms(modified)}};
}

// A small drive with one folder, Invoices, and one file beside it. The routes capture this box and
// read its fields at each request, so a test can change the fields between checks. For the same
// reason the box must not be copied or moved, and it must outlive any host that borrows its
// routes.
struct DriveBox {
  GraphHost g;
  Json changes = Json::array();  // what the next delta page after the stored link holds
  // Applies to stored links only; a request for the latest token still succeeds, as a resync
  // needs.
  std::uint16_t delta_status = 200;
  Json children = Json::array();
  DriveBox() {
    g.answer("GET /me/drive/root:/Invoices",
             {{"id", kFolderId}, {"name", "Invoices"}, {"folder", Json::object()}});
    g.answer("GET /me/drive/root:/report.pdf",
             {{"id", "X"}, {"name", "report.pdf"}, {"file", Json::object()}});
    g.routes["GET /me/drive/root/delta"] =
        [this](const engine::ApiRequest& r) -> engine::ApiResult {
      // The latest token returns no items, just a link from now on. Token A is therefore the mark
      // of a first check or a resync.
      if (r.path.find("token=latest") != std::string::npos)
        return GraphHost::ok({{"value", Json::array()},
                              {"@odata.deltaLink", kGraph + "/me/drive/root/delta?token=A"}});
      if (delta_status != 200) {
        auto e = engine::ApiError::plain("Gone", delta_status);
        // 410 and 400 carry the code that asks for a resync, while 503 carries none and stands for
        // a passing outage.
        if (delta_status != 503) e.body = {{"error", {{"code", "resyncRequired"}}}};
        return std::unexpected(e);
      }
      return GraphHost::ok(
          {{"value", changes}, {"@odata.deltaLink", kGraph + "/me/drive/root/delta?token=B"}});
    };
    g.routes["GET /me/drive/items/F1/children"] = [this](const engine::ApiRequest&) {
      return GraphHost::ok({{"value", children}});
    };
  }
};

TEST(OneDriveTrigger, FirstCheckSetsTheStartThenPassesOnTheFoldersOwnNewFiles) {
  DriveBox box;
  OneDriveFileChecker checker({{"folder", "/Invoices/"}}, "w1/n1", std::string("m1"), box.g.host);
  // The key is made of the trigger and the account, not the folder or switches. The checkers
  // further down share it and so carry on from one another's position.
  EXPECT_EQ(checker.cursor_key(), "onedrive/w1/n1/m1");
  auto first = checker.check(kFirst);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->empty());
  auto memory = registry::seen_ids_from_memory(box.g.host->cursors().at(checker.cursor_key()));
  ASSERT_TRUE(memory);
  // After a first check the memory holds the fresh link, the start time and no ids.
  EXPECT_EQ(*memory, (registry::SeenMemory{kGraph + "/me/drive/root/delta?token=A", kFirst, {}}));

  const std::int64_t old = kFirst - 86'400'000;
  // "early" lies 500,000 ms, a little over eight minutes, before the start and still counts as
  // new. "nested" has another parent, and "stale" was neither created nor modified since the
  // start.
  box.changes = Json::array({
      drive_item("new", kFirst + 1000, kFirst + 1000),
      drive_item("edited", old, kFirst + 2000),  // "changed" is off by default here
      drive_item("nested", kFirst + 1000, kFirst + 1000, "SUB"),
      drive_item("early", kFirst - 500'000, kFirst - 500'000),  // within the ten minutes before
      drive_item("stale", old, old),
  });
  // Its dates and parent would let it pass, so only the deleted mark keeps it out.
  Json removed = drive_item("gone", kFirst + 10, kFirst + 10);
  removed["deleted"] = {{"state", "deleted"}};
  box.changes.push_back(removed);
  // Created in the right place at the right time, but it has no "file" part, so it isn't reported.
  Json folder{{"id", "sub"},
              {"name", "sub"},
              {"folder", Json::object()},
              {"parentReference", {{"id", kFolderId}}},
              {"createdDateTime", core::rfc3339_ms(kFirst + 10)}};
  box.changes.push_back(folder);
  OneDriveFileChecker off({{"folder", "Invoices"}, {"new", true}, {"changed", false}}, "w1/n1",
                          std::string("m1"), box.g.host);
  auto second = off.check(kFirst + 60'000);
  ASSERT_TRUE(second) << second.error();
  std::vector<std::string> ids;
  for (const Json& r : *second) ids.push_back(r["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "early"}));
  EXPECT_EQ(second->front()["change"], "new");
  EXPECT_EQ(second->front()["path"], "Invoices/new.pdf");

  // Without the switches both kinds pass; the same change seen again comes once, a file
  // changed again comes again.
  OneDriveFileChecker both({{"folder", "Invoices"}}, "w1/n1", std::string("m1"), box.g.host);
  // The same id with a later modified time. The page still holds the earlier entry too, which was
  // passed on before.
  box.changes.push_back(drive_item("new", kFirst + 1000, kFirst + 90'000));
  auto third = both.check(kFirst + 120'000);
  ASSERT_TRUE(third) << third.error();
  ids.clear();
  for (const Json& r : *third) ids.push_back(std::string(r["id"]) + ":" + std::string(r["change"]));
  // "edited" comes now because the earlier check, with that switch off, didn't use it up. "new"
  // returns because its modified time moved from +1,000 to +90,000 ms, and it is still called new
  // since it was created after the start. "early" is unchanged and stays silent.
  EXPECT_EQ(ids, (std::vector<std::string>{"edited:changed", "new:new"}));
}

TEST(OneDriveTrigger, KeepsTheLast25AndResyncsFromTheFoldersNewestFiles) {
  DriveBox box;
  OneDriveFileChecker checker({{"folder", "Invoices"}}, "w1/n1", std::string("m1"), box.g.host);
  ASSERT_TRUE(checker.check(kFirst));
  // Thirty files one millisecond apart. Keeping the last 25 drops f0 to f4, so the result runs
  // from f5 to f29 in page order.
  for (int i = 0; i < 30; ++i)
    box.changes.push_back(drive_item("f" + std::to_string(i), kFirst + i, kFirst + i));
  auto many = checker.check(kFirst + 60'000);
  ASSERT_TRUE(many) << many.error();
  ASSERT_EQ(many->size(), 25u);
  EXPECT_EQ(many->front()["id"], "f5");
  EXPECT_EQ(many->back()["id"], "f29");

  // Graph has forgotten the stored link (in any case of its code): a fresh link, one listing
  // of the folder, and what was already passed on is not passed on again.
  for (std::uint16_t status : {std::uint16_t{410}, std::uint16_t{400}}) {
    // The second round builds on the first: with 410 "late" is passed on and remembered, so with
    // 400 the same listing brings nothing.
    box.delta_status = status;
    // f29 has the same modified time as before and must be recognised from memory, as the listing
    // itself can't tell what was already passed on.
    box.children = Json::array({drive_item("f29", kFirst + 29, kFirst + 29),
                                drive_item("late", kFirst + 70'000, kFirst + 70'000)});
    // Cleared so that the count below covers this check alone: the refused link, the fresh link
    // and the listing.
    box.g.sent.clear();
    auto resynced = checker.check(kFirst + 120'000);
    ASSERT_TRUE(resynced) << resynced.error();
    std::vector<std::string> ids;
    for (const Json& r : *resynced) ids.push_back(r["id"]);
    EXPECT_EQ(ids, status == 410 ? std::vector<std::string>{"late"} : std::vector<std::string>{})
        << status;
    const auto requests = box.g.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2], "GET /me/drive/items/F1/children");
    // Newest first, so that if a folder holds more than 200 files, the single page still has the
    // latest ones.
    EXPECT_EQ(box.g.sent[2].query,
              (engine::Pairs{{"$top", "200"}, {"$orderby", "lastModifiedDateTime desc"}}));
  }
}

TEST(OneDriveTrigger, FailuresNameTheFolderAndForgetIt) {
  DriveBox box;
  OneDriveFileChecker file({{"folder", "report.pdf"}}, "w1/n1", std::string("m1"), box.g.host);
  EXPECT_EQ(file.check(kFirst).error(), "\u201creport.pdf\u201d is a file, not a folder.");
  OneDriveFileChecker missing({{"folder", "Nope"}}, "w1/n1", std::string("m1"), box.g.host);
  EXPECT_EQ(missing.check(kFirst).error(), "There's no \u201cNope\u201d in this OneDrive.");
  OneDriveFileChecker none({{"folder", ""}}, "w1/n1", std::nullopt, box.g.host);
  EXPECT_EQ(none.check(kFirst).error(), "No Microsoft account is connected to this trigger.");

  OneDriveFileChecker checker({{"folder", "Invoices"}}, "w1/n2", std::string("m1"), box.g.host);
  ASSERT_TRUE(checker.check(kFirst));
  const std::string stored = box.g.host->cursors().at(checker.cursor_key());
  // An outage isn't a forgotten link: the check fails after one request, without a resync. As the
  // stored position stays as it was, the next check reads on from the same link and misses
  // nothing.
  box.delta_status = 503;
  box.g.sent.clear();
  EXPECT_FALSE(checker.check(kFirst + 60'000));
  EXPECT_EQ(box.g.host->cursors().at(checker.cursor_key()), stored);  // nothing written on failure
  EXPECT_EQ(box.g.requests(), (std::vector<std::string>{"GET /me/drive/root/delta"}));
  box.delta_status = 200;
  box.g.sent.clear();
  ASSERT_TRUE(checker.check(kFirst + 120'000));
  // A failed check drops the remembered folder id, so the next one starts by finding the folder by
  // its path. Until a failure, checks go straight to the delta.
  EXPECT_EQ(box.g.requests().front(), "GET /me/drive/root:/Invoices");  // looked up again
}

// ---------------------------------------------------------------------------------------------
// Upload and download

class OneDriveSteps : public ::testing::Test {
 protected:
  // Calls a step with a fresh context, as a real run unless told otherwise. A test resets the
  // account member to run a step with none connected.
  StepOutcome run(StepOutcome (*fn)(const registry::StepContext&, const Json&, const Json&),
                  const Json& settings, const Json& input,
                  registry::DryRun dry = registry::DryRun::No) {
    registry::StepContext context{account, *g.host, "N", kFirst, info, hidden};
    context.testing = dry;
    return fn(context, settings, input);
  }
  // Gives the file its length without writing the bytes, so the files around 100 MB are quick to
  // make. It lies under the temporary home, in a folder that isn't hidden, because steps refuse
  // other places. Calling it again with the same name replaces the file.
  fs::path sparse_file(const std::string& name, std::uint64_t size) {
    const fs::path p = home.path() / "in" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p).close();
    fs::resize_file(p, size);
    return p;
  }
  test::TempDir home{"talvick-onedrive-home-"};
  test::ScopedEnv env{"HOME", home.path().string()};
  GraphHost g;
  std::optional<std::string> account = "m1";
  registry::RunInfo info{"r", "P", "Pipe", "N"};
  std::vector<std::string> hidden;
};

TEST_F(OneDriveSteps, TheTriggersTestRunShowsTheNewestMatchingFile) {
  DriveBox box;
  // The folder is named sub.pdf on purpose: it matches the pattern and comes first, yet must be
  // skipped for being a folder.
  box.children = Json::array({{{"id", "sub"}, {"name", "sub.pdf"}, {"folder", Json::object()}},
                              drive_item("notes", kFirst, kFirst),
                              drive_item("scan", kFirst, kFirst)});
  box.children[1]["name"] = "notes.txt";
  // The copied routes still point at box, so they may be used only while it lives, here to the end
  // of the test.
  g.routes = box.g.routes;
  const Json item{{"id", "x"}, {"service", "onedrive"}};
  EXPECT_EQ(value(run(onedrive_file_trigger_run, Json::object(), item)),
            item);  // an event passes unchanged
  // With no event as input, the step lists the folder and takes the first file that fits: the
  // folder is skipped, notes.txt fails the pattern, scan.pdf is left.
  auto sample =
      run(onedrive_file_trigger_run, {{"folder", "Invoices"}, {"pattern", "*.pdf"}}, nullptr);
  EXPECT_EQ(value(sample)["id"], "scan") << failure(sample);
  EXPECT_EQ(value(sample)["change"], "new");
  // A sample needs fewer files than a resync, 50 instead of 200, but the same newest-first order.
  EXPECT_EQ(g.sent.back().query,
            (engine::Pairs{{"$top", "50"}, {"$orderby", "lastModifiedDateTime desc"}}));
  EXPECT_EQ(failure(run(onedrive_file_trigger_run, {{"folder", "Invoices"}, {"pattern", "*.docx"}},
                        nullptr)),
            "No file in this folder matches these settings yet.");
  account.reset();
  EXPECT_EQ(failure(run(onedrive_file_trigger_run, Json::object(), nullptr)),
            std::string(kNoOneDriveTriggerAccount));
}

TEST_F(OneDriveSteps, UploadsUpTo100MBThroughOnePut) {
  std::uint64_t put_bytes = 0;
  g.routes["PUT /me/drive/root:/Scans/scan.pdf:/content"] = [&](const engine::ApiRequest& r) {
    // std::get throws if the body is of another kind, so this also holds the step to sending the
    // whole file as bytes in one request.
    put_bytes = std::get<engine::BytesBody>(r.body).bytes.size();
    return GraphHost::ok(
        {{"id", "U1"}, {"name", "scan.pdf"}, {"size", put_bytes}, {"file", Json::object()}});
  };
  struct Case {
    std::uint64_t size;
    bool sent;
  };
  // 104,857,600 is 100 × 1024 × 1024, so the limit itself still goes through and a single byte
  // more is refused.
  for (const Case c : {Case{104'857'600, true}, Case{104'857'601, false}}) {
    g.sent.clear();
    put_bytes = 0;
    const fs::path p = sparse_file("scan.pdf", c.size);
    auto out = run(onedrive_upload_run,
                   {{"folder", "/Scans//"}, {"name", "{{name}}"}, {"existing", "replace"}},
                   {{"path", p.string()}, {"name", "scan.pdf"}});
    if (c.sent) {
      EXPECT_EQ(put_bytes, c.size);
      EXPECT_EQ(value(out)["path"], "Scans/scan.pdf");
      EXPECT_EQ(value(out)["change"], "uploaded");
      ASSERT_EQ(g.sent.size(), 1u);
      // The "existing" setting travels as Graph's conflict behaviour in the query, which leaves it
      // to Graph to settle a name clash.
      EXPECT_EQ(g.sent[0].query, (engine::Pairs{{"@microsoft.graph.conflictBehavior", "replace"}}));
      EXPECT_EQ(g.sent[0].headers, (engine::Pairs{{"content-type", "application/octet-stream"}}));
    } else {
      EXPECT_EQ(failure(out),
                p.string() + " is over 100 MB; Talvick's OneDrive upload stops there.");
      // The size is checked before anything is sent, so a file over the limit costs no request.
      EXPECT_TRUE(g.sent.empty());
    }
  }
  fs::remove(home.path() / "in" / "scan.pdf");
}

TEST_F(OneDriveSteps, UploadRefusalsBeforeAnythingIsSent) {
  const fs::path small = sparse_file("a.txt", 3);
  fs::create_directories(home.path() / ".secret");
  std::ofstream(home.path() / ".secret" / "key.txt") << "k";
  // The link lies in an ordinary folder and leads into a hidden one. The step must judge the place
  // it leads to, not the path as typed.
  fs::create_symlink(home.path() / ".secret" / "key.txt", home.path() / "in" / "link.txt");
  struct Case {
    Json settings;
    Json input;
    std::string want;
  };
  const std::string in = (home.path() / "in").string();
  // The local file's path and kind, the name and the target folder are each refused on their own.
  // The last two cases would climb out of the drive's root, one with plain dots and one with
  // encoded ones.
  const Case cases[] = {
      {Json::object(), {{"name", "a"}}, std::string(kNoLocalFile)},
      {Json::object(), {{"path", in}}, in + " isn't a file."},
      {Json::object(),
       {{"path", (home.path() / ".secret" / "key.txt").string()}},
       "Pipelines don't read or write in hidden folders (" +
           (home.path() / ".secret" / "key.txt").string() + ")."},
      {Json::object(), {{"path", in + "/link.txt"}}, "hidden folders"},
      {Json::object(),
       {{"path", in + "/none.txt"}},
       "Can't read " + in + "/none.txt: No such file or directory"},
      {{{"name", "..."}}, {{"path", small.string()}}, "The file needs a name."},
      {{{"folder", "Docs/../../me/messages"}},
       {{"path", small.string()}},
       "There's no \u201cDocs/../../me/messages\u201d in this OneDrive."},
      {{{"folder", "%2e%2e"}},
       {{"path", small.string()}},
       "There's no \u201c%2e%2e\u201d in this OneDrive."},
  };
  for (const auto& c : cases) {
    g.sent.clear();
    const std::string got = failure(run(onedrive_upload_run, c.settings, c.input));
    // A substring is enough, since some cases give only the telling part of a longer message.
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
    EXPECT_TRUE(g.sent.empty()) << c.want;
  }
  // A test run names what it would do and reads nothing.
  auto dry = run(onedrive_upload_run, {{"folder", ""}, {"name", ""}}, {{"path", "~/in/a.txt"}},
                 registry::DryRun::Yes);
  // An empty name falls back to the local file's own name, an empty folder means the drive's root,
  // and ~ is shown expanded.
  EXPECT_EQ(value(dry), (Json{{"dryRun", true}, {"wouldUpload", small.string()}, {"to", "a.txt"}}));
  EXPECT_TRUE(g.sent.empty());
}

// The accounts road as the step sees it: the body goes to the open file under the request's cap;
// past it the transfer stops with 413.
void serve_download(GraphHost& g, std::uint64_t size) {
  // Assigning the route again replaces the earlier one, so a test can change the served size
  // between runs.
  g.routes["GET /me/drive/items/I1/content"] =
      [size](const engine::ApiRequest& r) -> engine::ApiResult {
    // A step that forgot the open file or the cap gets a 500 here, which none of the tests expect.
    if (r.sink < 0 || !r.size_cap) return std::unexpected(engine::ApiError::plain("no sink", 500));
    // An answer that is too large still fills the file up to the cap before it fails, so the step
    // really has a partial file to remove.
    const std::uint64_t written = std::min(size, *r.size_cap);
    // Sets the length of the open file without sending data; the size is all the tests look at.
    if (::ftruncate(r.sink, static_cast<off_t>(written)) != 0)
      return std::unexpected(engine::ApiError::plain("io", 500));
    if (size > *r.size_cap)
      return std::unexpected(engine::ApiError::plain("Microsoft's answer was too large", 413));
    engine::ApiResponse a;
    a.status = 200;
    return a;
  };
}

TEST_F(OneDriveSteps, DownloadsUpTo250MBAndATooLargeOneLeavesNoFile) {
  g.answer("GET /me/drive/root:/Documents/report.pdf",
           {{"id", "I1"}, {"name", "report.pdf"}, {"file", Json::object()}});
  const fs::path downloads = home.path() / "Downloads";
  struct Case {
    std::uint64_t size;
    std::string want;  // the saved name, or the failure
  };
  // The cases run in this order in one folder and depend on it. 262,144,000 is 250 × 1024 × 1024
  // and is just allowed, one byte more is not, and the last finds report.pdf taken.
  const Case cases[] = {
      {262'144'000, "report.pdf"},
      {262'144'001, "report.pdf is too big to save."},
      {5, "report 2.pdf"},  // the first one stays, the new one gets a number
  };
  for (const auto& c : cases) {
    serve_download(g, c.size);
    auto out = run(onedrive_download_run,
                   {{"file", "Documents/report.pdf"}, {"folder", "~/Downloads"}}, nullptr);
    if (c.want.ends_with("save.")) {
      EXPECT_EQ(failure(out), c.want);
      // Trying again would bring the same oversized file, so the failure mustn't be marked for a
      // retry.
      EXPECT_FALSE(std::get<StepFailed>(out).error.retryable);
      // With report.pdf already there, the refused download would have been saved under this name,
      // so this is where leftovers would show.
      EXPECT_FALSE(fs::exists(downloads / "report 2.pdf"));
      continue;
    }
    ASSERT_EQ(value(out)["name"], c.want) << failure(out);
    EXPECT_EQ(value(out)["size"], c.size);
    EXPECT_EQ(value(out)["change"], "downloaded");
    EXPECT_EQ(value(out)["onedriveId"], "I1");
    EXPECT_EQ(value(out)["detectedAt"], kFirst);
    EXPECT_EQ(fs::file_size(downloads / c.want), c.size);
    // The cap goes along with the request, so the transfer itself can stop at the limit.
    EXPECT_EQ(g.sent.back().size_cap, kLargestOneDriveDownload);
  }
  // The later downloads left the first file alone: it still has its full size, not 5 bytes.
  EXPECT_EQ(fs::file_size(downloads / "report.pdf"), 262'144'000u);
  fs::remove_all(downloads);
}

TEST_F(OneDriveSteps, DownloadTakesTheTriggersFileOnlyFromOneDrive) {
  serve_download(g, 3);
  // The id is used as it comes, without a lookup by path. The name gets the same cleaning as for
  // uploads before it becomes a local file name.
  const Json from_trigger{{"id", "I1"}, {"name", "Q1: plan?.docx"}, {"service", "onedrive"}};
  auto out = run(onedrive_download_run, {{"folder", "~/Downloads/New"}}, from_trigger);
  EXPECT_EQ(value(out)["path"], (home.path() / "Downloads" / "New" / "Q1_ plan_.docx").string())
      << failure(out);
  EXPECT_EQ(value(out)["onedriveId"], "I1");

  struct Case {
    Json settings;
    Json input;
    std::string want;
  };
  // An id counts only when it is text and the item says it is from OneDrive. An id of dots, plain
  // or encoded, would change the address it is put into, so it is refused before sending. The last
  // two cases are about the local folder: hidden, or outside the home folder.
  const Case cases[] = {
      {Json::object(), {{"id", "I1"}, {"service", "gdrive"}}, std::string(kNoOneDriveFile)},
      {Json::object(), {{"id", 7}, {"service", "onedrive"}}, std::string(kNoOneDriveFile)},
      {{{"folder", "~/Downloads"}},
       {{"id", ".."}, {"service", "onedrive"}, {"name", "x"}},
       "OneDrive didn't return x."},
      {{{"folder", "~/Downloads"}},
       {{"id", "%2E%2e"}, {"service", "onedrive"}, {"name", "x"}},
       "OneDrive didn't return x."},
      {{{"file", "../../me"}}, nullptr, "There's no \u201c../../me\u201d in this OneDrive."},
      {{{"folder", "~/.ssh"}}, from_trigger, "hidden folders"},
      {{{"folder", "/tmp"}}, from_trigger, "home"},
  };
  for (const auto& c : cases) {
    g.sent.clear();
    const std::string got = failure(run(onedrive_download_run, c.settings, c.input));
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
    EXPECT_TRUE(g.sent.empty()) << c.want;
  }
  // The refusal comes before the folder is made, so no empty .ssh is left behind.
  EXPECT_FALSE(fs::exists(home.path() / ".ssh"));
  g.answer("GET /me/drive/root:/Docs", {{"id", "D"}, {"name", "Docs"}, {"folder", Json::object()}});
  // The lookup ignores the leading space, but the message quotes the path as it was typed.
  EXPECT_EQ(failure(run(onedrive_download_run, {{"file", " Docs"}}, nullptr)),
            "\u201c Docs\u201d isn't a file.");
  auto dry = run(onedrive_download_run, {{"folder", "~/Downloads/New"}}, from_trigger,
                 registry::DryRun::Yes);
  // The test run also looks for a free name: the earlier download took Q1_ plan_.docx, so it
  // announces number 2. It reports the path without saving.
  EXPECT_EQ(
      value(dry),
      (Json{{"dryRun", true},
            {"wouldSave", (home.path() / "Downloads" / "New" / "Q1_ plan_ 2.docx").string()}}));
  account.reset();
  EXPECT_EQ(failure(run(onedrive_download_run, Json::object(), from_trigger)),
            std::string(kNoOneDriveStepAccount));
}

TEST(OneDriveCatalog, ThreeTypesInOrderWithTheirSettings) {
  const auto types = onedrive_catalog();
  ASSERT_EQ(types.size(), 3u);
  EXPECT_EQ(types[0].type_id, "onedrive.trigger.file");
  EXPECT_EQ(types[1].type_id, "onedrive.action.upload");
  EXPECT_EQ(types[2].type_id, "onedrive.action.download");
  EXPECT_EQ(types[0].config_schema["order"],
            Json::parse(R"(["folder","new","changed","pattern","every"])"));
  EXPECT_EQ(types[1].config_schema["order"],
            Json::parse(R"(["folder","name","existing","retries"])"));
  EXPECT_EQ(types[2].config_schema["order"], Json::parse(R"(["file","folder","retries"])"));
  EXPECT_EQ(
      types[0].default_config,
      (Json{{"folder", ""}, {"new", true}, {"changed", false}, {"pattern", ""}, {"every", "5"}}));
  // The trigger and the upload describe their files with the same fields, so later steps can use
  // either one. The download has its own, shorter list.
  EXPECT_EQ(types[0].output_fields, types[1].output_fields);
  EXPECT_EQ(types[0].output_fields.size(), 14u);
  EXPECT_EQ(types[2].output_fields.size(), 10u);
  EXPECT_EQ(types[2].output_fields.back().name, "onedriveId");
  for (const auto& t : types) {
    EXPECT_EQ(t.category, "microsoft");
    EXPECT_EQ(t.summary, "{folder}");
    EXPECT_FALSE(t.default_config.contains("confirm"));
    // Only the upload asks for write access; the trigger and the download make do with reading.
    EXPECT_EQ(t.scopes,
              (std::vector<std::string_view>{
                  t.type_id == "onedrive.action.upload" ? "Files.ReadWrite" : "Files.Read"}));
  }
  struct Every {
    Json every;
    std::optional<std::uint64_t> ms;
  };
  // The setting is text in minutes: "60" gives 60 × 60,000 = 3,600,000 ms. A number that isn't on
  // offer, such as "3", and an empty text give no interval instead of a guessed one.
  for (const auto& e : {Every{"60", 3'600'000}, Every{"3", std::nullopt}, Every{"", std::nullopt}})
    EXPECT_EQ(types[0].check_schedule->interval({{"every", e.every}}), e.ms) << e.every;
}

}  // namespace
}  // namespace talvick::pipelines::nodes::microsoft
