// The Outlook new-email check through the accounts road: one check that walks 5 delta pages of
// 50 messages from our Graph fake (TLS on loopback) and hands on the newest 25, in ms per check;
// then @microsoft/microsoft-graph-client's PageIterator over the same pages of the same fake, in
// the same run (bench/microsoft_graph_client.mjs). And the OneDrive download step: a 32 MB file
// fetched through the accounts road (Graph's 302, then the storage host without the token) and
// streamed into a new file, in MB/s, beside the curl program fetching the same storage address.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <chrono>
#include <filesystem>

#include "core/time.h"
#include "pipelines/nodes/microsoft/onedrive.h"
#include "pipelines/nodes/microsoft/outlook_mail.h"
#include "pipelines/registry/node_ops.h"
#include "tests/support/graph_peer.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace talvick {
namespace {

namespace microsoft = pipelines::nodes::microsoft;

constexpr int kPages = 5;
constexpr int kPerPage = 50;
constexpr std::int64_t kFirst = 1'800'000'000'000;

struct Stage {
  test::TestCa ca;
  test::MicrosoftAccounts accounts{ca};
  std::shared_ptr<pipelines::engine::TestHost> host = std::make_shared<pipelines::engine::TestHost>();
  std::string start_memory;
  Stage() {
    accounts.connect(*host);
    microsoft::OutlookPoller first({{"folder", "Inbox"}, {"every", "5"}}, "b/n", std::string("m1"), host);
    (void)first.check(kFirst);
    start_memory = host->cursors().at(first.cursor_key());
    for (int i = 0; i < kPages * kPerPage; ++i)
      accounts.seed({{"subject", "Message " + std::to_string(i)},
                     {"from", {{"emailAddress", {{"name", "Bo"}, {"address", "bo@example.org"}}}}},
                     {"toRecipients", {{{"emailAddress", {{"address", "ann@example.com"}}}}}},
                     {"receivedDateTime", core::rfc3339_ms(kFirst + 1000 + i)},
                     {"body", {{"contentType", "text"}, {"content", std::string(600, 'x')}}},
                     {"isRead", false}});
  }
};

Stage& stage() {
  static Stage s;
  return s;
}

void BM_OutlookCheckFivePages(benchmark::State& state) {
  Stage& s = stage();
  std::size_t handed_on = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Every check starts from the same stored link, so it reads the same 250 messages.
    microsoft::OutlookPoller poller({{"folder", "Inbox"}, {"every", "5"}}, "b/n", std::string("m1"), s.host);
    s.host->save_trigger_position(poller.cursor_key(), s.start_memory);
    state.ResumeTiming();
    auto records = poller.check(kFirst + 60'000);
    if (!records) {
      state.SkipWithError(records.error().c_str());
      return;
    }
    handed_on = records->size();
  }
  state.counters["handed_on"] = static_cast<double>(handed_on);
}
BENCHMARK(BM_OutlookCheckFivePages)->Iterations(std::getenv("TALVICK_BENCH_SHORT") ? 2 : 40)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

constexpr std::uint64_t kDownloadBytes = 32ull << 20;

struct DriveStage {
  test::TempDir home{"talvick-bench-home-"};
  test::ScopedEnv env{"HOME", home.path().string()};
  test::TestCa ca;
  test::MicrosoftAccounts accounts{ca, {"Files.ReadWrite"}};
  std::shared_ptr<pipelines::engine::TestHost> host = std::make_shared<pipelines::engine::TestHost>();
  std::string id;
  DriveStage() {
    accounts.connect(*host);
    id = accounts.fake().control("/drive-file", {{"path", "Docs/big.bin"}, {"length", kDownloadBytes}}).value("id", "");
  }
};

DriveStage& drive_stage() {
  static DriveStage s;
  return s;
}

void BM_OneDriveDownload32MB(benchmark::State& state) {
  DriveStage& s = drive_stage();
  pipelines::registry::RunInfo info{"r", "P", "Pipe", "N"};
  std::vector<std::string> hidden;
  const core::Json item{{"id", s.id}, {"name", "big.bin"}, {"service", "onedrive"}};
  for (auto _ : state) {
    pipelines::registry::StepContext context{std::string("m1"), *s.host, "N", kFirst, info, hidden};
    auto out = microsoft::onedrive_download_run(context, {{"folder", "~/Downloads"}}, item);
    const auto* saved = std::get_if<pipelines::registry::StepOutput>(&out);
    if (!saved) {
      state.SkipWithError(std::get<pipelines::registry::StepFailed>(out).error.message.c_str());
      return;
    }
    state.PauseTiming();
    std::filesystem::remove(saved->value["path"].get<std::string>());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDownloadBytes));
}
BENCHMARK(BM_OneDriveDownload32MB)->Iterations(std::getenv("TALVICK_BENCH_SHORT") ? 1 : 10)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The curl program on the storage address the step is sent on to: MB/s over `runs` fetches.
int curl_peer(int runs) {
  DriveStage& s = drive_stage();
  const std::string ca_file = (s.home.path() / "ca.pem").string();
  std::ofstream(ca_file) << s.ca.ca_pem();
  const std::string cmd = fmt::format(
      "curl -sS --fail --cacert {} --connect-to {}::127.0.0.1:{} -o {} https://{}/download/{}", ca_file,
      test::MicrosoftAccounts::kDownloadHost, s.accounts.fake().port(), (s.home.path() / "curl.bin").string(),
      test::MicrosoftAccounts::kDownloadHost, s.id);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i)
    if (std::system(cmd.c_str()) != 0) {
      std::printf("curl: the download failed\n");
      std::fflush(stdout);
      return 1;
    }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("curl %s: %.1f MB/s over %d fetches of 32 MB\n", test::MicrosoftAccounts::kDownloadHost,
              static_cast<double>(kDownloadBytes) * runs / seconds / (1 << 20), runs);
  std::fflush(stdout);
  return 0;
}

}  // namespace
}  // namespace talvick

// Then the npm Graph client walking the same pages, against the same fake.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (talvick::curl_peer(std::getenv("TALVICK_BENCH_SHORT") ? 1 : 10) != 0) return 1;
  const std::string modules =
      std::string(TALVICK_SOURCE_DIR) + "/tests/npm/node_modules/@microsoft/microsoft-graph-client";
  if (::access(modules.c_str(), R_OK) != 0) {
    std::printf("@microsoft/microsoft-graph-client: not installed in tests/npm (scripts/setup installs it)\n");
    return 0;
  }
  using namespace talvick;
  Stage& s = stage();
  const auto start = pipelines::registry::seen_ids_from_memory(s.start_memory);
  const std::string ca_file = std::filesystem::temp_directory_path() / ("talvick-bench-ca-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(ca_file) << s.ca.ca_pem();
  const std::string cmd = "NODE_EXTRA_CA_CERTS=" + ca_file + " node " + TALVICK_SOURCE_DIR +
                          "/bench/microsoft_graph_client.mjs '" + start->link + "' at-initial " +
                          (std::getenv("TALVICK_BENCH_SHORT") ? "2" : "40") + " " +
                          std::to_string(kPages * kPerPage);
  const int rc = std::system(cmd.c_str());
  std::filesystem::remove(ca_file);
  return rc == 0 ? 0 : 1;
}
