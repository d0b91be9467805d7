// The OneDrive trigger and steps against our Graph fake, through the real accounts service: the
// drive's delta and its resync, downloads sent on to a storage host that never sees the token,
// a too-large body that leaves no file, and uploads that are never sent twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pipelines/nodes/microsoft/onedrive.h"
#include "pipelines/registry/node_ops.h"
#include "tests/support/graph_peer.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace talvick::pipelines::nodes::microsoft {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Milliseconds since the Unix epoch. The fake's clock and the time passed to the checks and steps
// both count from it, so file dates and check times stay comparable.
constexpr std::int64_t kFirst = 1'800'000'000'000;

// Member order matters here: HOME points at the temporary folder before the accounts are built,
// and the certificate authority exists before the accounts that take it. Destruction runs
// backwards, so HOME is restored before its folder goes.
class OneDriveAgainstGraph : public ::testing::Test {
 protected:
  OneDriveAgainstGraph() {
    accounts.connect(*host);
    // gtest's fatal assertions return from the function, which a constructor doesn't allow, so a
    // fake that failed to start is only recorded here.
    if (!accounts.fake().ready()) ADD_FAILURE() << "the Graph fake didn't start";
    (void)accounts.fake().control("/clock", kFirst);
  }
  std::string add_file(const std::string& path, std::uint64_t length) {
    return accounts.fake()
        .control("/drive-file", {{"path", path}, {"length", length}})
        .value("id", "");
  }
  registry::StepOutcome run(registry::StepOutcome (*fn)(const registry::StepContext&, const Json&,
                                                        const Json&),
                            const Json& settings, const Json& input) {
    registry::StepContext context{
        std::string(test::MicrosoftAccounts::kAccount), *host, "N", kFirst, info, hidden};
    return fn(context, settings, input);
  }
  // Adds one for each log entry whose path is exactly this one. The query isn't part of that path,
  // so delta requests with different tokens count together.
  std::size_t requests_to(const std::string& path) {
    std::size_t n = 0;
    for (const Json& e : accounts.fake().log()) n += e["path"] == path;
    return n;
  }
  test::TempDir home{"talvick-onedrive-home-"};
  test::ScopedEnv env{"HOME", home.path().string()};
  test::TestCa ca;
  test::MicrosoftAccounts accounts{ca, {"Files.ReadWrite"}};
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  registry::RunInfo info{"r", "P", "Pipe", "N"};
  std::vector<std::string> hidden;
};

std::string failure(const registry::StepOutcome& out) {
  const auto* f = std::get_if<registry::StepFailed>(&out);
  return f ? f->error.message : "(no failure)";
}

TEST_F(OneDriveAgainstGraph, ChecksWalkTheDeltaAndResyncWhenItsLinkIsForgotten) {
  (void)accounts.fake().control("/clock", kFirst - 3'600'000);
  // Put there with the fake's clock an hour before the first check, so neither the first check nor
  // the later folder listing may report it.
  add_file("Invoices/old.pdf", 10);
  OneDriveFileChecker checker({{"folder", "Invoices"}, {"pattern", "*.pdf"}}, "w1/n1",
                              std::string(test::MicrosoftAccounts::kAccount), host);
  // The first check only fixes the starting point, so it succeeds with an empty list.
  auto first = checker.check(kFirst);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->empty());

  (void)accounts.fake().control("/clock", kFirst + 30'000);
  // Only a.pdf may pass: notes.txt misses the pattern, and deep.pdf sits in a subfolder, not
  // directly in Invoices.
  add_file("Invoices/a.pdf", 5);
  add_file("Invoices/notes.txt", 5);
  add_file("Invoices/Sub/deep.pdf", 5);
  for (int i = 0; i < 55; ++i)
    add_file("Elsewhere/f" + std::to_string(i) + ".pdf", 1);  // a second delta page
  auto second = checker.check(kFirst + 60'000);
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0]["path"], "Invoices/a.pdf");
  EXPECT_EQ((*second)[0]["change"], "new");
  // One request from the first check plus two pages from the second. A checker that stopped after
  // the first page would give 2.
  EXPECT_EQ(requests_to("/v1.0/me/drive/root/delta"), 3u);  // the first check's and two pages

  // A link the fake doesn't know answers 410: a fresh link and one listing of the folder.
  auto memory = registry::seen_ids_from_memory(host->cursors().at(checker.cursor_key()));
  ASSERT_TRUE(memory);
  // Only the link is swapped. The start time and the ids already passed on stay, and they are what
  // keep a.pdf from coming a second time out of the listing.
  memory->link = accounts.fake().origin() + "/v1.0/me/drive/root/delta?token=99999";
  // Saved under the checker's own key, because each check starts from the position the host holds.
  host->save_trigger_position(checker.cursor_key(), registry::seen_ids_to_memory(*memory));
  add_file("Invoices/b.pdf", 5);
  accounts.fake().forget_log();
  auto third = checker.check(kFirst + 120'000);
  ASSERT_TRUE(third) << third.error();
  // The listing also holds old.pdf, a.pdf and notes.txt. They drop out as too old, already seen
  // and not matching, which leaves b.pdf.
  ASSERT_EQ(third->size(), 1u);
  EXPECT_EQ((*third)[0]["name"], "b.pdf");
  std::vector<std::string> statuses;
  for (const Json& e : accounts.fake().log())
    statuses.push_back(std::string(e["path"]) + " " + e["status"].dump());
  // The order is the rule: the forgotten link fails, a fresh link is taken, and only then is the
  // folder listed. A file arriving between those two steps is therefore in the listing or behind
  // the new link. No path lookup appears, since the folder's id is still known.
  EXPECT_EQ(statuses, (std::vector<std::string>{"/v1.0/me/drive/root/delta 410",
                                                "/v1.0/me/drive/root/delta 200",
                                                "/v1.0/me/drive/items/D1/children 200"}));
}

TEST_F(OneDriveAgainstGraph, DownloadsGoToTheStorageHostWithoutTheToken) {
  const std::string id = add_file("Documents/report.pdf", 3'000'000);
  auto out = run(onedrive_download_run,
                 {{"file", "Documents/report.pdf"}, {"folder", "~/Downloads"}}, nullptr);
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(out)) << failure(out);
  EXPECT_EQ(std::get<registry::StepOutput>(out).value["onedriveId"], id);
  EXPECT_EQ(fs::file_size(home.path() / "Downloads" / "report.pdf"), 3'000'000u);
  // What the storage host saw of each transfer. A null authorization means the request came
  // without that header, so the token stayed with Graph.
  const Json downloads = accounts.fake().state()["downloads"];
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0]["host"], test::MicrosoftAccounts::kDownloadHost);
  EXPECT_EQ(downloads[0]["authorization"], nullptr);

  // One byte over the cap: the transfer stops and leaves nothing behind.
  add_file("Documents/huge.bin", kLargestOneDriveDownload + 1);
  auto huge = run(onedrive_download_run,
                  {{"file", "Documents/huge.bin"}, {"folder", "~/Downloads"}}, nullptr);
  EXPECT_EQ(failure(huge), "huge.bin is too big to save.");
  // Bytes had already begun to arrive when the cap was hit, so the step has to clear away its
  // partial file.
  EXPECT_FALSE(fs::exists(home.path() / "Downloads" / "huge.bin"));
  const Json after = accounts.fake().state()["downloads"];
  // The refused transfer is recorded too: it did reach the storage host, again without the token.
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1]["authorization"], nullptr);
}

TEST_F(OneDriveAgainstGraph, UploadsArriveOnceAndAreNumberedBesideAnOldOne) {
  fs::create_directories(home.path() / "scans");
  std::ofstream(home.path() / "scans" / "scan.pdf") << "PDF-1";
  const Json input{{"path", "~/scans/scan.pdf"}, {"name", "scan.pdf"}};
  // {{name}} is filled from the input, so both uploads ask for scan.pdf and the second one meets
  // the first.
  auto first = run(onedrive_upload_run, {{"folder", "Scans"}, {"name", "{{name}}"}}, input);
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(first)) << failure(first);
  auto second = run(onedrive_upload_run,
                    {{"folder", "Scans"}, {"name", "{{name}}"}, {"existing", "rename"}}, input);
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(second)) << failure(second);
  EXPECT_EQ(std::get<registry::StepOutput>(second).value["path"], "Scans/scan 2.pdf");
  EXPECT_EQ(std::get<registry::StepOutput>(second).value["change"], "uploaded");

  // The connection is dropped on this one PUT, so the step can't tell whether the bytes got
  // through.
  accounts.fake().fault({{"method", "PUT"},
                         {"path", "/v1.0/me/drive/root:/Scans/lost.pdf:/content"},
                         {"drop", true}});
  auto lost = run(onedrive_upload_run, {{"folder", "Scans"}, {"name", "lost.pdf"}}, input);
  const auto* failed = std::get_if<registry::StepFailed>(&lost);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->error.may_have_arrived);  // the engine never sends it again
  // Exactly one request in the log: the step itself doesn't retry after the drop either.
  EXPECT_EQ(requests_to("/v1.0/me/drive/root:/Scans/lost.pdf:/content"), 1u);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::microsoft
