#include "app/app_info.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "core/paths.h"

namespace talvick::app {
namespace {

namespace fs = std::filesystem;

TEST(AppInfo, VersionOsAndArchInThatOrderEveryTime) {
  const std::string text = core::to_json_text(app_information());
  EXPECT_EQ(text, R"({"version":"0.1.1","os":"linux","arch":"x86_64"})");
  EXPECT_EQ(core::to_json_text(app_information()), text);
}

class Notices : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (core::temp_dir() / "talvick-notices-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void write(std::string_view bytes) {
    std::ofstream(dir_ / "THIRD_PARTY_NOTICES.txt", std::ios::binary) << bytes;
  }
  fs::path dir_;
};

constexpr std::string_view kMissing = "The notices file isn't in this build of Talvick.";

TEST_F(Notices, MissingFolderFileOrAFolderInItsPlaceIsNotInThisBuild) {
  auto r = read_third_party_notices(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kMissing);

  r = read_third_party_notices(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kMissing);

  r = read_third_party_notices(dir_ / "no-such-folder");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kMissing);

  fs::create_directory(dir_ / "THIRD_PARTY_NOTICES.txt");
  r = read_third_party_notices(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kMissing);
}

TEST_F(Notices, AnswersTheTextUnchangedAndReadsItAgainEachTime) {
  write("");
  auto r = read_third_party_notices(dir_);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "");

  const std::string text = "\xEF\xBB\xBFlibfoo \xE2\x80\x94 MIT\r\n\r\n  trailing  \n";
  write(text);
  r = read_third_party_notices(dir_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, text);

  write("edited");
  r = read_third_party_notices(dir_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "edited");
}

TEST_F(Notices, TextThatIsNotUtf8CannotBeRead) {
  write("caf\xE9");
  auto r = read_third_party_notices(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Couldn't read the notices file: stream did not contain valid UTF-8");
}

TEST_F(Notices, ADanglingLinkIsNotInThisBuild) {
  fs::create_symlink(dir_ / "gone.txt", dir_ / "THIRD_PARTY_NOTICES.txt");
  auto r = read_third_party_notices(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kMissing);
}

TEST(ShippedNotices, TheBuildPutsTheNoticesBesideTheProgram) {
  auto r = read_third_party_notices(fs::path(TALVICK_BINARY_DIR) / "app");
  ASSERT_TRUE(r) << r.error().message;
  for (std::string_view library :
       {"OpenSSL", "SQLite", "WebKitGTK", "GTK", "Boost", "nlohmann", "fmt", "React"})
    EXPECT_NE(r->find(library), std::string::npos) << library;
}

}  // namespace
}  // namespace talvick::app
