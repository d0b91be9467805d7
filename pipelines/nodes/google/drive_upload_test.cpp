// Drive's upload step: the checks before anything is read or sent on a test host, and the
// two-request upload against our Google fake.
#include "pipelines/nodes/google/drive_upload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pipelines/nodes/google/google_files.h"
#include "tests/support/google_peer.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace talvick::pipelines::nodes::google {
namespace {

using core::Json;
namespace fs = std::filesystem;

// The step's files setting with one picked folder: the tests expect its id in parents and its name
// as the folder in the output.
const Json kFolder = Json::array({{{"id", "fold-1_A"}, {"name", "Reports"}, {"mimeType", "application/vnd.google-apps.folder"}}});

// A step that succeeded gives the fixed text "(no failure)", so one comparison serves both ways: a
// case that should pass is compared with that text, and one that wrongly passes shows it in the
// report.
std::string failure(const registry::StepOutcome& o) {
  auto* f = std::get_if<registry::StepFailed>(&o);
  return f ? f->error.message : std::string("(no failure)");
}

TEST(GoogleFiles, ChosenFilesAndLinks) {
  // The first five entries are dropped: not an object, an id that isn't text, a space inside, a
  // dot, and an empty id. The sixth stays once the spaces around it are trimmed.
  Json files = Json::array({"text", {{"id", 7}}, {{"id", " a b "}}, {{"id", "x.y"}}, {{"id", ""}}, {{"id", " ok-1_Z "}}});
  for (int i = 0; i < 30; ++i) files.push_back({{"id", "f" + std::to_string(i)}, {"name", "n"}});
  const auto chosen = chosen_files(Json{{"files", files}});
  ASSERT_EQ(chosen.size(), 25u);
  EXPECT_EQ(chosen[0], (ChosenFile{"ok-1_Z", "", "", ""}));
  // The list stops at 25: ok-1_Z takes place 0 and f0 to f23 take places 1 to 24, so f24 to f29
  // are left out.
  EXPECT_EQ(chosen[24].id, "f23");
  EXPECT_EQ(chosen_files(Json{{"files", {{{"id", "p"}, {"webViewLink", "https://drive.google.com/file/d/p/view"}}}}})[0].url,
            "https://drive.google.com/file/d/p/view");
  EXPECT_EQ(chosen_files(Json{{"files", {{{"id", "p"}, {"url", "u"}, {"webViewLink", "w"}}}}})[0].url, "u");
  EXPECT_EQ(check_files_chosen(Json{{"files", "x"}}), std::vector<std::string>{"Choose at least one file"});
  EXPECT_TRUE(check_files_chosen(Json{{"files", files}}).empty());

  // The id is the path segment right after a lower-case d or folders. An empty segment, a capital
  // D, an id in the query or an address that isn't a web link gives nothing.
  const std::pair<const char*, std::optional<std::string>> ids[] = {
      {"https://docs.google.com/document/d/ID1/edit#heading=h.1", "ID1"},
      {"https://docs.google.com/spreadsheets/d/ID2/edit", "ID2"},
      {"https://drive.google.com/file/d/ID3/view", "ID3"},
      {"https://drive.google.com/drive/u/0/folders/ID4", "ID4"},
      {"  https://drive.google.com/drive/folders/ID5  ", "ID5"},
      {"https://docs.google.com/document/d/", std::nullopt},
      {"https://docs.google.com/document/d//edit", std::nullopt},
      {"https://docs.google.com/document/D/ID/edit", std::nullopt},
      {"https://drive.google.com/open?id=ID", std::nullopt},
      {"mailto:d/ID", std::nullopt},
      {"not a link", std::nullopt},
  };
  for (const auto& [link, id] : ids) EXPECT_EQ(file_id_from_link(link), id) << link;

  // The link has to be https on Google's own host, without a port or a user name, and has to carry
  // the same id.
  const std::pair<const char*, bool> guarded[] = {
      {"https://docs.google.com/document/d/AbC/edit", true},
      {"https://docs.google.com/document/d/abc/edit", true},  // ASCII case aside, the same id
      {"https://docs.google.com/document/d/abd/edit", false},
      {"http://docs.google.com/document/d/AbC/edit", false},
      {"https://docs.google.com:8443/document/d/AbC/edit", false},
      {"https://bo@docs.google.com/document/d/AbC/edit", false},
      {"https://docs.google.com.evil.example/document/d/AbC/edit", false},
      {"https://drive.google.com/file/d/AbC/view", true},
  };
  for (const auto& [link, ok] : guarded) EXPECT_EQ(same_file_link(link, "AbC").has_value(), ok) << link;
}

TEST(DriveUploadNames, CleaningAndAddresses) {
  // The literal is split after \x7f because d is a hex digit and would be read as part of the
  // escape. The control character U+0085 goes too, but the no-break space U+00A0 isn't one and
  // stays.
  EXPECT_EQ(clean_drive_name("a\tb\nc\x7f" "d\u0085e\u00a0f"), "abcde\u00a0f");
  EXPECT_EQ(clean_drive_name(std::string(350, 'x')).size(), 300u);
  // Each bad byte gets its own U+FFFD, so two bytes give two of them, not one for the run.
  EXPECT_EQ(clean_drive_name(std::string(2, '\xff')), "\ufffd\ufffd");
  EXPECT_EQ(location_header({{"X", "1"}, {"LOCATION", "a"}, {"location", "b"}}), "a");
  EXPECT_EQ(location_header({}), std::nullopt);
  const std::string base = drive_upload_base();
  EXPECT_EQ(drive_upload_address(base + "/files?upload_id=1"), base + "/files?upload_id=1");
  EXPECT_EQ(drive_upload_address(std::string("https://evil.example/upload/drive/v3/files")), std::nullopt);
  EXPECT_EQ(drive_upload_address(base.substr(0, base.size() - 1)), std::nullopt);
  EXPECT_EQ(drive_upload_address(std::nullopt), std::nullopt);
}

// Runs the step against a host that notes each account request in asked and answers at once, so a
// test can tell what was sent and that nothing was.
class DriveUploadChecks : public ::testing::Test {
 protected:
  DriveUploadChecks() {
    host.on_account_call = [this](const std::string&, engine::ApiRequest r) -> engine::ApiResult {
      asked.push_back(r);
      engine::ApiResponse answer;
      answer.status = 200;
      // The session address has to lie under the upload base, or the step would stop before its
      // PUT. The answer to the PUT carries only an id.
      if (r.method == "POST") answer.headers = {{"Location", drive_upload_base() + "/files?upload_id=9"}};
      else answer.body = Json{{"id", "F1"}};
      return answer;
    };
  }
  registry::StepOutcome run(const Json& input, Json settings = Json{{"files", kFolder}, {"name", "{{name}}"}},
                            registry::DryRun dry = registry::DryRun::No) {
    registry::StepContext context{std::string("g1"), host, "N", 0, info, hidden};
    context.testing = dry;
    return drive_upload_run(context, settings, input);
  }
  // Gives a file of the wanted size that reads as zeros. The stream is opened only to create the
  // file, since resize_file needs one that exists; a folder within name has to be made beforehand.
  fs::path make(const std::string& name, std::uint64_t size) {
    const fs::path p = dir.path() / name;
    std::ofstream(p).close();
    fs::resize_file(p, size);  // sparse: nothing is written
    return p;
  }
  test::TempDir dir{"talvick-upload-"};
  // Makes ~/ in the test paths mean the temporary folder. It has to stay below dir, because
  // members are built in the order they're declared and this one reads dir's path.
  test::ScopedEnv home{"HOME", dir.path().string()};
  engine::TestHost host;
  std::vector<engine::ApiRequest> asked;
  registry::RunInfo info{"r", "P", "Pipe", "N"};
  std::vector<std::string> hidden;
};

TEST_F(DriveUploadChecks, WhatIsRefusedBeforeAnythingIsReadOrSent) {
  const fs::path exact = make("exact.bin", kLargestDriveUpload);
  const fs::path over = make("over.bin", kLargestDriveUpload + 1);
  fs::create_directories(dir.path() / ".secret");
  make(".secret/key.txt", 3);
  make("plain.txt", 3);
  // The link points to a file that uploads fine under its own path, so the refusal below can only
  // come from the link. Its message is the system's text for ELOOP, which Linux gives when a link
  // is opened with O_NOFOLLOW.
  fs::create_symlink(dir.path() / "plain.txt", dir.path() / "link.txt");
  fs::create_directories(dir.path() / "folder");
  struct Case {
    Json input;
    std::string message;
  };
  const std::string d = dir.path().string();
  // Each case uses the default settings, with a folder picked, so only the input can cause the
  // refusal. A missing, null or empty path counts as no file, and the hidden folder is named with
  // ~ already expanded.
  const Case cases[] = {
      {Json::object(), "There's no file here. Connect this after a folder watcher or another step that gives a file."},
      {Json{{"path", nullptr}}, "There's no file here. Connect this after a folder watcher or another step that gives a file."},
      {Json{{"path", ""}}, "There's no file here. Connect this after a folder watcher or another step that gives a file."},
      {Json{{"path", over.string()}}, over.string() + " is over 100 MB; Talvick's Drive upload stops there."},
      {Json{{"path", d + "/folder"}}, d + "/folder isn't a file."},
      {Json{{"path", d + "/missing"}}, "Can't read " + d + "/missing: No such file or directory"},
      {Json{{"path", d + "/link.txt"}}, "Can't read " + d + "/link.txt: Too many levels of symbolic links"},
      {Json{{"path", "~/.secret/key.txt"}}, "Pipelines don't read or write in hidden folders (" + d + "/.secret/key.txt)."},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(run(c.input)), c.message) << c.input.dump();
  EXPECT_EQ(failure(run(Json{{"path", "~/plain.txt"}}, Json{{"files", Json::array()}})),
            "Choose a Drive folder in this step's settings.");
  EXPECT_EQ(failure(run(Json{{"path", "~/plain.txt"}}, Json{{"files", kFolder}, {"name", "\t\n"}})), "(no failure)");
  EXPECT_EQ(drive_upload_check(Json::object()), std::vector<std::string>{"Choose a Drive folder"});
  registry::StepContext none{std::nullopt, host, "N", 0, info, hidden};
  EXPECT_EQ(failure(drive_upload_run(none, Json{{"files", kFolder}}, Json{{"path", "~/plain.txt"}})),
            "Choose an account in this step's settings, or put it after a Google trigger.");
  EXPECT_TRUE(asked.size() == 2) << asked.size();  // only the plain file with a blank name went
  asked.clear();

  // Exactly 100 MB goes, in one PUT of all its bytes after a session that names its length.
  auto out = run(Json{{"path", "~/exact.bin"}, {"name", "exact.bin"}, {"uploaded", "old"}});
  auto* ok = std::get_if<registry::StepOutput>(&out);
  ASSERT_TRUE(ok) << failure(out);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].headers, (engine::Pairs{{"X-Upload-Content-Length", "104857600"}}));
  EXPECT_EQ(std::get<engine::JsonBody>(asked[0].body).value,
            (Json{{"name", "exact.bin"}, {"parents", {"fold-1_A"}}}));
  EXPECT_EQ(asked[1].method, "PUT");
  EXPECT_EQ(std::get<engine::BytesBody>(asked[1].body).bytes.size(), kLargestDriveUpload);
  // The uploaded value that came in as "old" is replaced, while the input's name passes through.
  // The link is built from the id F1.
  EXPECT_EQ(ok->value["uploaded"], (Json{{"folder", "Reports"}, {"id", "F1"}, {"name", "exact.bin"},
                                         {"url", "https://drive.google.com/file/d/F1/view"}}));
  EXPECT_EQ(ok->value["name"], "exact.bin");

  // A test run reads nothing and sends nothing.
  asked.clear();
  auto dry = run(Json{{"path", "~/exact.bin"}}, Json{{"files", kFolder}, {"name", "report.pdf"}}, registry::DryRun::Yes);
  EXPECT_EQ(std::get<registry::StepOutput>(dry).value,
            (Json{{"dryRun", true}, {"to", "Reports/report.pdf"}, {"wouldUpload", exact.string()}}));
  EXPECT_TRUE(asked.empty());
}

class DriveUploadFake : public ::testing::Test {
 protected:
  DriveUploadFake() {
    accounts.connect(host);
    // ASSERT_ macros return from the function and can't be used in a constructor, so this only
    // records the failure and the test body still runs.
    if (!accounts.fake().ready()) ADD_FAILURE() << "the Google fake didn't start";
  }
  test::TestCa ca;
  test::GoogleAccounts accounts{ca, {"https://www.googleapis.com/auth/drive.file"}};
  engine::TestHost host;
  test::TempDir dir{"talvick-upload-"};
  registry::RunInfo info{"r", "P", "Pipe", "N"};
  std::vector<std::string> hidden;
};

TEST_F(DriveUploadFake, TheBytesReachTheSessionDriveGaveAndNoOtherAddress) {
  const fs::path file = dir.path() / "notes.txt";
  // The temporary stream closes at the end of this statement, so all 11 bytes are in the file
  // before the step reads it.
  std::ofstream(file) << "hello drive";
  registry::StepContext context{std::string(test::GoogleAccounts::kAccount), host, "N", 0, info, hidden};
  auto out = drive_upload_run(context, Json{{"files", kFolder}, {"name", "{{name}}"}},
                              Json{{"path", file.string()}, {"name", "notes.txt"}});
  auto* ok = std::get_if<registry::StepOutput>(&out);
  ASSERT_TRUE(ok) << failure(out);
  const Json files = accounts.fake().state()["driveFiles"];
  ASSERT_EQ(files.size(), 1u);
  const Json& stored = files.begin().value();
  EXPECT_EQ(stored["name"], "notes.txt");
  EXPECT_EQ(stored["parents"], Json::array({"fold-1_A"}));
  EXPECT_EQ(stored["size"], 11);
  EXPECT_EQ(stored["contentType"], "application/octet-stream");
  EXPECT_EQ(ok->value["uploaded"]["id"], stored["id"]);

  // A session that answers somewhere else gets nothing.
  (void)accounts.fake().control("/upload-location", {{"location", "https://127.0.0.1:9/upload/drive/v3/files?x=1"}});
  // Emptied so that the list at the end holds only what the second upload sent.
  accounts.fake().forget_log();
  auto refused = drive_upload_run(context, Json{{"files", kFolder}}, Json{{"path", file.string()}});
  ASSERT_TRUE(std::holds_alternative<registry::StepFailed>(refused));
  EXPECT_EQ(failure(refused), "Drive didn't start the upload (no upload address came back).");
  EXPECT_TRUE(std::get<registry::StepFailed>(refused).error.retryable);
  // The address given had the right path on another host, so the session request is the only one
  // logged: no PUT followed it.
  EXPECT_EQ(accounts.fake().requests(), std::vector<std::string>{"POST /upload/drive/v3/files 200"});
}

}  // namespace
}  // namespace talvick::pipelines::nodes::google
