#include "monitor/signatures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include <cstdio>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/random.h"
#include "monitor/collector.h"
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

// A checker keeps nothing of a path once it is checked, however its answer came: from the
// cache, from a file already gone, or from the lists read for a whole queue.
TEST(PackageChecker, HoldsNothingOfPathsAlreadyChecked) {
  RecordedPackages r;
  platform::PackageChecker checker(r.dir.path());
  std::vector<std::string> queue;
  for (int i = 0; i < 50; ++i) queue.push_back("/usr/local/bin/gone-" + std::to_string(i));
  queue.push_back("/usr/bin/tool");
  queue.push_back("/usr/local/bin/mine");
  checker.expect(queue);
  EXPECT_GT(checker.held(), 0u);
  const auto from_cache = [](const platform::FileKey&) -> std::optional<CodeVerdict> {
    return CodeVerdict{K::Unsigned, ""};
  };
  // The queue's lists are read by the first check that needs them; the rest come from the cache
  // or are gone.
  EXPECT_EQ(checker.check("/usr/bin/tool").verdict.kind, K::Verified);
  EXPECT_TRUE(checker.check("/usr/local/bin/mine", from_cache).from_cache);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(checker.check(queue[static_cast<std::size_t>(i)]).verdict.kind, K::Unknown);
  EXPECT_EQ(checker.held(), 0u);
  // Told again of what is cached, then answered by the cache, nothing stays either.
  checker.expect({"/usr/local/bin/mine"});
  EXPECT_TRUE(checker.check("/usr/local/bin/mine", from_cache).from_cache);
  EXPECT_EQ(checker.held(), 0u);
}

// Short-lived programs, each from its own file that is deleted when it ends (as a build's test
// programs are): the real collector and checker keep the verdicts bounded, and never drop the
// verdict of a program still on a row.
TEST(SignatureChecker, VerdictsOfEndedProgramsStayBounded) {
  const std::filesystem::path folder =
      std::filesystem::path(TALVICK_BINARY_DIR) / "monitor-test" / core::random_hex(6);
  std::filesystem::create_directories(folder);
  auto shared = std::make_shared<SignatureShared>();
  shared->keep = 32;
  std::thread checker([shared] { signature_checker(shared, std::nullopt, "/", 0); });
  CollectorParts parts{platform::ProcReader(), static_cast<std::uint32_t>(::getpid()),
                       static_cast<std::uint32_t>(::getuid()), {}, nullptr};
  Collector collector(std::move(parts));
  collector.prime();
  // The distinct program files on a snapshot's rows.
  const auto running_programs = [](const Snapshot& s) {
    std::set<std::string> running;
    for (const auto& app : s.apps)
      for (const auto& p : app.processes)
        if (p.exe && !p.exe->empty()) running.insert(*p.exe);
    return running.size();
  };
  const auto has_verdict = [](const Snapshot& s, pid_t pid) {
    for (const auto& app : s.apps)
      for (const auto& p : app.processes)
        if (p.pid == static_cast<std::uint32_t>(pid)) return p.signature.has_value();
    return false;
  };
  // Waits for the checker to answer everything asked so far; the bound is only a guard against a
  // hang (a loaded machine takes seconds over a batch).
  const auto settle = [&] {
    for (int i = 0; i < 12000 && !shared->pending.lock().value()->empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(shared->pending.lock().value()->empty()) << "the checker never answered";
  };
  // One program lives through the whole test, its verdict must stay.
  const std::filesystem::path sleeper_exe = std::filesystem::canonical("/bin/sleep");
  const auto spawn = [](const std::string& exe) {
    pid_t pid = 0;
    char arg1[] = "30";
    std::string name = exe;
    char* argv[] = {name.data(), arg1, nullptr};
    return ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) == 0 ? pid : -1;
  };
  const pid_t lasting = spawn(sleeper_exe.string());
  ASSERT_GT(lasting, 0);
  constexpr int kRounds = 12, kBatch = 20;
  std::size_t most = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::pair<pid_t, std::filesystem::path>> batch;
    for (int i = 0; i < kBatch; ++i) {
      const auto exe = folder / ("prog-" + std::to_string(round) + "-" + std::to_string(i));
      std::filesystem::copy_file(sleeper_exe, exe);
      std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
      const pid_t pid = spawn(exe.string());
      ASSERT_GT(pid, 0);
      batch.emplace_back(pid, exe);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int pass = 0; pass < 2; ++pass) {
      Snapshot s;
      collector.collect(s);
      merge_signatures(s.apps, *shared);
      settle();
      const std::size_t held = shared->results.lock().value()->size();
      most = std::max(most, held);
      // Every verdict a merge shows is kept: the limit plus the programs on its rows, this batch
      // and whatever else of this user's runs meanwhile (other tests, on a busy machine).
      EXPECT_LE(held, shared->keep + running_programs(s)) << round;
      if (pass == 1 && round > 0) {
        EXPECT_TRUE(has_verdict(s, lasting)) << round;
      }
    }
    for (auto& [pid, exe] : batch) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      std::filesystem::remove(exe);
    }
  }
  Snapshot last;
  collector.collect(last);
  merge_signatures(last.apps, *shared);
  settle();
  ::kill(lasting, SIGKILL);
  ::waitpid(lasting, nullptr, 0);
  shared->queue.close();
  checker.join();
  EXPECT_GT(most, shared->keep / 2);
  // What the last merge found running keeps its verdicts, and the verdicts it asked for arrive
  // after its eviction: the ended programs' are gone, the held stay within the limit plus the
  // programs on its rows (other programs of this user's may have started meanwhile).
  EXPECT_LE(shared->results.lock().value()->size(), shared->keep + running_programs(last));
  std::size_t ended = 0;
  {
    auto results = shared->results.lock();
    for (const auto& [path, kept] : *results.value())
      if (path.starts_with(folder.string())) ++ended;
  }
  EXPECT_LE(ended, shared->keep);
  EXPECT_LE(collector.tracked_processes(), last.process_count + 8u);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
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
  EXPECT_EQ(again->results.lock().value()->at("/usr/bin/tool").signature.status,
            Signature::Status::Verified);
}

}  // namespace
}  // namespace talvick::monitor
