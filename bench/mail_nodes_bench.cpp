// The mail steps: messages read per second and MB/s over the reader's .eml corpus, the peak
// memory of reading a 40 MiB message, emails composed per second, and one New email check of 25
// new messages against a Dovecot of the run's own; beside the reader, Python's email package over
// the same corpus and message (bench/mail_nodes_compare.py).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/endpoints.h"
#include "core/runtime.h"
#include "pipelines/email/composer.h"
#include "pipelines/email/reader.h"
#include "pipelines/engine/host.h"
#include "pipelines/mailbox/mail_test_support.h"
#include "pipelines/nodes/mail/mail.h"
#include "tests/support/mail_peers.h"

namespace {

namespace fs = std::filesystem;
namespace email = talvick::pipelines::email;
namespace mailbox = talvick::pipelines::mailbox;
namespace engine = talvick::pipelines::engine;
namespace test = talvick::test;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path corpus_dir() { return fs::path(TALVICK_SOURCE_DIR) / "pipelines/email/testdata/eml"; }

std::vector<std::string> corpus() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(corpus_dir()))
    if (e.path().extension() == ".eml") out.push_back(read_file(e.path()));
  return out;
}

// A 40 MiB message: a text part and a base64 attachment, as a large mail with files looks.
std::string big_message() {
  std::string m =
      "From: Anna <anna@example.org>\r\nTo: me@example.com\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
      "See the file.\r\n--b\r\nContent-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  const std::string line = std::string(76, 'Q') + "\r\n";
  while (m.size() < (40u << 20) - 64) m += line;
  return m + "--b--\r\n";
}

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

// First, so that nothing before it raised the high-water mark.
void BM_Read40MiBPeakMemory(benchmark::State& state) {
  const std::string big = big_message();
  const long before = peak_rss_kib();
  for (auto _ : state) {
    auto r = email::parse_raw_email(big, {});
    benchmark::DoNotOptimize(r);
  }
  state.counters["message_mib"] = static_cast<double>(big.size()) / (1 << 20);
  state.counters["peak_rise_mib"] = static_cast<double>(peak_rss_kib() - before) / 1024;
}
BENCHMARK(BM_Read40MiBPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadCorpus(benchmark::State& state) {
  const auto messages = corpus();
  std::size_t bytes = 0;
  for (const auto& m : messages) bytes += m.size();
  email::RawMessageInfo info{"me@example.com", "INBOX", {}, 1, 1, 0, 0};
  for (auto _ : state)
    for (const auto& m : messages) benchmark::DoNotOptimize(email::parse_raw_email(m, info));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ReadCorpus)->Unit(benchmark::kMicrosecond);

void BM_Compose(benchmark::State& state) {
  const email::OutgoingEmail e{.to = "Anna <anna@example.org>, tom@example.org",
                               .cc = "carl@example.org",
                               .subject = "Grüße zum Bericht für Oktober",
                               .body = std::string(2000, 'x'),
                               .in_reply_to = "<a@example.org>",
                               .references = "<r@example.org>"};
  for (auto _ : state) {
    auto m = email::build_plain_email(e);
    auto id = email::new_message_id("me@example.com");
    benchmark::DoNotOptimize(email::finalize_email_message(*m, "me@example.com", 0, id));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Compose);

struct Peers {
  test::MailCerts certs;
  test::Pem leaf = certs.leaf();
  test::Dovecot dovecot{leaf};
  talvick::core::Runtime runtime{1, 1};
  std::shared_ptr<mailbox::testing::MemoryAccounts> accounts =
      std::make_shared<mailbox::testing::MemoryAccounts>();
  Peers() {
    talvick::core::Endpoints table;
    table.test.extra_ca_pem = certs.ca_pem();
    talvick::core::set_endpoints(std::move(table));
    accounts->add("a", mailbox::testing::settings_for(dovecot.tls_port(), "tls"), "wonderland");
    // Made before the first check: a session lists the folders once.
    for (int i = 0; i < 10; ++i) (void)dovecot.doveadm("mailbox create -u alice Check" + std::to_string(i));
  }
};

// One check of the New email trigger that finds 25 new messages (a fresh folder each time).
void BM_CheckOf25New(benchmark::State& state) {
  static Peers p;
  if (!p.dovecot.ready()) return state.SkipWithError("Dovecot didn't start");
  auto pool = std::make_shared<mailbox::MailPool>(p.accounts, mailbox::MailContext{});
  auto host = std::make_shared<engine::TestHost>();
  host->on_mail_job = [&](const std::string& id, engine::MailJob j) {
    return p.runtime.block_on(pool->run_job(id, std::move(j)));
  };
  const auto messages = corpus();
  int round = 0;
  std::size_t items = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string folder = "Check" + std::to_string(round++);
    talvick::pipelines::nodes::mail::MailTriggerState t(
        talvick::core::Json{{"folder", folder}}, "mail/b/" + folder, std::string("a"), host,
        talvick::pipelines::nodes::mail::TriggerMode::NewEmail);
    (void)t.poll(1);
    for (int i = 0; i < 25; ++i) (void)p.dovecot.save("alice", folder, messages[i % messages.size()]);
    state.ResumeTiming();
    auto r = t.poll(2);
    if (!r) return state.SkipWithError(r.error().message.c_str());
    items = r->size();
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_CheckOf25New)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Python's email package over the same corpus and message.
  std::string cmd = fmt::format("/usr/bin/python3 {}/bench/mail_nodes_compare.py {}", TALVICK_SOURCE_DIR,
                                corpus_dir().string());
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
