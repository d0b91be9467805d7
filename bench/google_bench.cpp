// The Google family: Gmail records built per second from Gmail's format=full answers of the
// reader's .eml corpus, and one new-email check that passes on 25 emails against our Google fake
// through the accounts service; beside the records, Python's email package on the same raw
// messages (bench/google_compare.py), the goal being ten times its rate; beside the check,
// @googleapis/gmail making the same requests to the same fake (bench/gmail_check_npm.mjs).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pipelines/nodes/google/gmail.h"
#include "pipelines/nodes/google/gmail_record.h"
#include "tests/support/google_peer.h"

namespace {

namespace google = talvick::pipelines::nodes::google;
namespace engine = talvick::pipelines::engine;
namespace test = talvick::test;
using talvick::core::Json;

std::string corpus_dir() { return std::string(TALVICK_SOURCE_DIR) + "/pipelines/email/testdata/eml"; }

Json gmail_trees() {
  const std::string cmd = fmt::format("/usr/bin/python3 {}/bench/google_compare.py trees {}", TALVICK_SOURCE_DIR,
                                      corpus_dir());
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::array<char, 65536> buf{};
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
    pclose(p);
  }
  return Json::parse(out, nullptr, false);
}

void BM_GmailRecords(benchmark::State& state) {
  static const Json trees = gmail_trees();
  if (!trees.is_array() || trees.empty()) {
    state.SkipWithError("the corpus's Gmail answers couldn't be made");
    return;
  }
  const google::LabelTable labels{{"INBOX", "INBOX"}, {"UNREAD", "UNREAD"}};
  std::size_t n = 0;
  for (auto _ : state) {
    for (const Json& message : trees) {
      benchmark::DoNotOptimize(google::gmail_email_record(message, labels, "me@example.com"));
      ++n;
    }
  }
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GmailRecords)->Unit(benchmark::kMicrosecond);

// One check of a trigger that finds 25 new emails: labels, history, profile and 25 fetches.
void BM_GmailCheck25(benchmark::State& state) {
  test::TestCa ca;
  test::GoogleAccounts accounts{ca};
  if (!accounts.fake().ready()) {
    state.SkipWithError("the Google fake didn't start");
    return;
  }
  auto host = std::make_shared<engine::TestHost>();
  accounts.connect(*host);
  std::size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    google::GmailPoller poller(Json{{"label", "INBOX"}}, fmt::format("w/{}", round++),
                               std::string(test::GoogleAccounts::kAccount), host, google::GmailMode::NewEmail);
    (void)poller.check();
    for (int i = 0; i < 25; ++i)
      accounts.fake().seed(fmt::format("From: bob@example.org\r\nTo: ann@example.com\r\nSubject: m{}\r\n"
                                       "Message-ID: <m{}-{}@example.org>\r\n\r\nHello.\r\n", i, round, i));
    state.ResumeTiming();
    auto found = poller.check();
    if (!found || found->size() != 25) state.SkipWithError("the check didn't pass on 25 emails");
  }
}
BENCHMARK(BM_GmailCheck25)->Unit(benchmark::kMillisecond)->Iterations(std::getenv("TALVICK_BENCH_SHORT") ? 1 : 10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::string cmd = fmt::format("/usr/bin/python3 {}/bench/google_compare.py records {}", TALVICK_SOURCE_DIR,
                                      corpus_dir());
  const bool python_ran = std::system(cmd.c_str()) == 0;
  // Beside BM_GmailCheck25: Google's own npm client making the same requests to the same fake.
  const std::string npm = std::string(TALVICK_SOURCE_DIR) + "/tests/npm";
  if (std::system(fmt::format("[ -d '{}/node_modules/@googleapis/gmail' ] && command -v node >/dev/null", npm).c_str()) != 0) {
    std::printf("@googleapis/gmail: node or tests/npm's @googleapis/gmail is missing; nothing measured\n");
  } else {
    const std::string node = fmt::format("node '{}/bench/gmail_check_npm.mjs' '{}' {}", TALVICK_SOURCE_DIR, npm,
                                         std::getenv("TALVICK_BENCH_SHORT") ? 1 : 10);
    if (std::system(node.c_str()) != 0) std::printf("@googleapis/gmail: node didn't run\n");
  }
  return python_ran ? 0 : 1;
}
