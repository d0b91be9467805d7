#include "monitor/signatures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <cstdio>
#include "monitor/history.h"
#include "platform/fake/proc_tree.h"
#include "tests/support/temp_dir.h"

namespace talvick::monitor {
namespace {

namespace fs = std::filesystem;
using platform::CodeVerdict;
using K = CodeVerdict::Kind;

TEST(PackageChecker, ThePackagedLsIsVerifiedByItsMaintainer) {
  if (!fs::exists("/var/lib/dpkg/info/coreutils.md5sums")) GTEST_SKIP() << "no dpkg here";
  platform::PackageChecker checker;
  auto got = checker.check("/usr/bin/ls");
  EXPECT_EQ(got.verdict.kind, K::Verified);
  EXPECT_EQ(got.verdict.text, "Michael Stone");
  ASSERT_TRUE(got.key);
  EXPECT_GT(got.key->size, 0u);
}

// A recorded package database: one file as installed, one changed since, one no package lists.
struct RecordedPackages {
  RecordedPackages() : tree(dir.path()) {
    tree.file("usr/bin/tool", "tool v1\n");
    tree.file("usr/bin/changed", "changed since\n");
    tree.file("usr/local/bin/mine", "mine\n");
    tree.file("var/lib/dpkg/info/tools:amd64.md5sums",
              md5("tool v1\n") + "  usr/bin/tool\n" + md5("changed before\n") +
                  "  bin/changed\n");
    tree.file("var/lib/dpkg/status",
              "Package: tools\nStatus: install ok installed\nMaintainer: Ada Lovelace "
              "<ada@example.org>\n\n");
  }
  // The checksum dpkg records for a file of this content.
  static std::string md5(const std::string& text) {
    test::TempDir d;
    const fs::path f = d.path() / "f";
    platform::fake::ProcTree(d.path()).file("f", text);
    FILE* p = ::popen(("md5sum " + f.string()).c_str(), "r");
    char buf[33] = {};
    if (p) {
      (void)!::fread(buf, 1, 32, p);
      ::pclose(p);
    }
    return std::string(buf, 32);
  }
  test::TempDir dir;
  platform::fake::ProcTree tree;
};

TEST(PackageChecker, VerdictsOfARecordedPackageDatabase) {
  RecordedPackages r;
  platform::PackageChecker checker(r.dir.path());
  struct Case {
    std::string path;
    CodeVerdict want;
  };
  const Case cases[] = {
      {"/usr/bin/tool", {K::Verified, "Ada Lovelace"}},
      // Listed as /bin/changed: the merged-/usr spelling finds it.
      {"/usr/bin/changed", {K::Invalid, std::string(platform::kChangedAfterInstall)}},
      {"/usr/local/bin/mine", {K::Unsigned, ""}},
      {"/usr/bin/missing", {K::Unknown, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(checker.check(c.path).verdict, c.want) << c.path;

  // Told of the whole queue first, a checker reads the lists once for all of it; a path asked
  // again, or one it wasn't told of, is looked up again, with the same answers.
  platform::PackageChecker batched(r.dir.path());
  std::vector<std::string> queue;
  for (const auto& c : cases) queue.push_back(c.path);
  batched.expect(queue);
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) EXPECT_EQ(batched.check(c.path).verdict, c.want) << c.path << " round " << round;
  // A file changed after an earlier answer is judged as it is now.
  r.tree.file("usr/bin/tool", "tool v2\n");
  EXPECT_EQ(batched.check("/usr/bin/tool").verdict.kind, K::Invalid);

  test::TempDir bare;
  platform::PackageChecker none(bare.path());
  EXPECT_EQ(none.check("/usr/bin/tool").verdict.kind, K::Unsupported);
}

TEST(SignatureChecker, VerdictsReachTheRowsOnceAndAreCachedByFileVersion) {
  RecordedPackages r;
  test::TempDir data;
  const fs::path history = data.path() / kHistoryFileName;
  ASSERT_TRUE(open_history_db(history));
  auto shared = std::make_shared<SignatureShared>();
  std::thread checker(
      [&] { signature_checker(shared, history, r.dir.path(), 0); });

  const auto row = [](std::string exe, bool ai = false) {
    ProcessInfo p;
    p.exe = std::move(exe);
    p.ai_runtime = ai;
    return p;
  };
  std::vector<AppUsage> apps(3);
  apps[0].processes = {row("/usr/bin/tool"), row("/usr/bin/tool"), row("/usr/local/bin/mine")};
  apps[1].processes = {row("/usr/bin/tool"), row("/usr/bin/changed", true)};
  apps[2].processes = {row("/usr/bin/missing")};
  merge_signatures(apps, *shared);
  EXPECT_FALSE(apps[0].trust);
  for (int i = 0; i < 500; ++i) {
    if (shared->pending.lock().value()->empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(shared->results.lock().value()->size(), 4u);
  merge_signatures(apps, *shared);
  EXPECT_EQ(apps[0].trust, Trust::Unverified);
  // The AI runtime's own verdict shows on its row but never changes its app's trust.
  EXPECT_EQ(apps[1].trust, Trust::Verified);
  EXPECT_EQ(apps[1].processes[1].signature->status, Signature::Status::Invalid);
  EXPECT_FALSE(apps[2].trust);
  EXPECT_EQ(apps[2].processes[0].signature->status, Signature::Status::Unknown);
  shared->queue.close();
  checker.join();

  auto db = open_history_db(history);
  ASSERT_TRUE(db);
  auto st = db->prepare("SELECT path, result FROM signatures ORDER BY path");
  ASSERT_TRUE(st);
  std::vector<std::string> rows;
  while (st->step().value_or(false)) rows.push_back(std::string(st->column_text(0)));
  // Unknown verdicts are never cached.
  EXPECT_EQ(rows, (std::vector<std::string>{"/usr/bin/changed", "/usr/bin/tool",
                                            "/usr/local/bin/mine"}));
  // A cached verdict with an unknown status is ignored and checked again.
  ASSERT_TRUE(db->exec("UPDATE signatures SET result = '{\"status\":\"odd\"}'"));
  auto again = std::make_shared<SignatureShared>();
  again->queue.send("/usr/bin/tool");
  again->queue.close();
  signature_checker(again, history, r.dir.path(), 0);
  EXPECT_EQ(again->results.lock().value()->at("/usr/bin/tool").status,
            Signature::Status::Verified);
}

}  // namespace
}  // namespace talvick::monitor
