// The mail transport: IMAP parsing speed, one job on a cached and on a fresh session, the peak
// memory of a 40 MiB fetch, and 100 sends, against a Dovecot and an aiosmtpd of the run's own;
// beside them the same fetch and sends by Python's imaplib and smtplib (bench/mail_compare.py).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "core/endpoints.h"
#include "pipelines/mailbox/imap_parser.h"
#include "pipelines/mailbox/mail_test_support.h"
#include "pipelines/mailbox/smtp.h"
#include "tests/support/mail_peers.h"

namespace {

namespace mailbox = talvick::pipelines::mailbox;
namespace mail = talvick::pipelines::engine::mail;
namespace test = talvick::test;

// Members are initialised in declaration order, and that order matters: the certificates come
// first, then the leaf made from them, then the two servers that present it. The constructor body
// fills the mailboxes once those servers exist.
struct Peers {
  test::MailCerts certs;
  test::Pem leaf = certs.leaf();
  test::Dovecot dovecot{leaf, [] {
    test::DovecotOptions o;
    // Raises Dovecot's limit on connections per user and address, because these benchmarks log in
    // as one user from one machine many times over.
    o.extra = "protocol imap {\n  mail_max_userip_connections = 1000\n}\n";
    return o;
  }()};
  test::SmtpSink sink{leaf};
  talvick::core::Runtime runtime{1, 1};
  std::shared_ptr<mailbox::testing::MemoryAccounts> accounts =
      std::make_shared<mailbox::testing::MemoryAccounts>();
  std::string big;  // a message of 40 MiB
  Peers() {
    for (int i = 0; i < 20; ++i)
      (void)dovecot.save("alice", "INBOX", "Subject: m" + std::to_string(i) + "\r\n\r\nHello.\r\n");
    std::string body;
    // 998 characters plus CRLF is the longest line the mail format allows, and makes 1,000 bytes a
    // line. The loop stops at 41,939 lines; with the 16 header bytes that is 41,939,016, which is
    // 4,024 bytes under 40 MiB.
    std::string line(998, 'x');
    line += "\r\n";
    while (body.size() < (40u << 20) - 4096) body += line;
    big = "Subject: big\r\n\r\n" + body;
    (void)dovecot.doveadm("mailbox create -u alice Big");
    (void)dovecot.save("alice", "Big", big);
    accounts->add("a", mailbox::testing::settings_for(dovecot.tls_port(), "tls", sink.port(), "tls"),
                  "wonderland");
  }
  // Installs the run's CA in the endpoints table before building the context, so the order of
  // these steps matters. The table is replaced whole, so settings made in it earlier are lost.
  mailbox::MailContext context() {
    talvick::core::Endpoints table;
    table.test.extra_ca_pem = certs.ca_pem();
    talvick::core::set_endpoints(std::move(table));
    return mailbox::MailContext{};
  }
};

// Built on the first call and then shared until the process exits. main calls it before the
// benchmarks run, which keeps starting the servers and saving the big message out of their
// timings.
Peers& peers() {
  static Peers p;
  return p;
}

// The kernel's high-water mark never falls, so the difference of two readings shows only growth
// beyond the earlier peak. In "VmHWM: 51200 kB" the label is 6 characters; stol skips the blanks
// and stops before the unit, giving 51200. Without such a line the result is 0.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// First, so that nothing before it raised the high-water mark.
void BM_Fetch40MiBPeakMemory(benchmark::State& state) {
  auto& p = peers();
  auto pool = std::make_shared<mailbox::MailPool>(p.accounts, p.context());
  long before = peak_rss_kib();
  // Size of the fetched message, reported beside the memory so that a reader can see the whole
  // message arrived.
  std::size_t got = 0;
  for (auto _ : state) {
    auto r = p.runtime.block_on(pool->run_job("a", mail::Fetch{"Big", {1}, true}));
    if (!r) state.SkipWithError(r.error().message.c_str());
    else got = std::get<mail::Messages>(*r).messages.at(0).raw.size();
  }
  state.counters["message_mib"] = static_cast<double>(got) / (1 << 20);
  state.counters["peak_rss_mib"] = static_cast<double>(peak_rss_kib()) / 1024;
  state.counters["peak_rise_mib"] = static_cast<double>(peak_rss_kib() - before) / 1024;
}
BENCHMARK(BM_Fetch40MiBPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The literal's announced length, 4096, must equal the body's size, as an IMAP parser takes that
// many bytes without looking for an end. The doubled braces are fmt's escape for single ones.
void BM_ImapParse(benchmark::State& state) {
  std::string input;
  std::string body(4096, 'b');
  for (int i = 1; i <= 1000; ++i)
    input += fmt::format(
        "* {0} FETCH (UID {0} FLAGS (\\Seen $Work) RFC822.SIZE 4096 INTERNALDATE \"17-Jul-1996 "
        "02:44:25 -0700\" BODY[] {{4096}}\r\n{1})\r\n",
        i, body);
  mailbox::ParseLimits limits;
  for (auto _ : state) {
    std::string_view rest = input;
    while (!rest.empty()) {
      auto out = mailbox::parse_response(rest, limits);
      benchmark::DoNotOptimize(out.response.values.size());
      // Moves on by what the parser used, so the input must hold complete responses: the loop ends
      // only when nothing is left.
      rest.remove_prefix(out.consumed);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_ImapParse)->Unit(benchmark::kMillisecond);

// The job before the loop does the login, so the timed jobs find a session already in this pool.
void BM_JobOnCachedSession(benchmark::State& state) {
  auto& p = peers();
  auto pool = std::make_shared<mailbox::MailPool>(p.accounts, p.context());
  (void)p.runtime.block_on(pool->run_job("a", mail::Examine{"INBOX", 10, 0}));
  for (auto _ : state) {
    auto r = p.runtime.block_on(pool->run_job("a", mail::Examine{"INBOX", 10, 0}));
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
}
// Wall time is what counts here, since much of the work happens in the server and on the runtime's
// threads, not on the calling thread.
BENCHMARK(BM_JobOnCachedSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// Every job finds the cached session too old (the clock moves on 20 s) and logs in afresh, after
// the old session's LOGOUT.
void BM_JobOnFreshSession(benchmark::State& state) {
  auto& p = peers();
  // Declared before the pool because the context hands over a plain pointer to it, which must stay
  // valid while the pool is in use.
  talvick::core::ManualClock clock;
  auto ctx = p.context();
  ctx.clock = &clock;
  auto pool = std::make_shared<mailbox::MailPool>(p.accounts, ctx);
  for (auto _ : state) {
    clock.advance(20'000);
    auto r = p.runtime.block_on(pool->run_job("a", mail::Examine{"INBOX", 10, 0}));
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
}
BENCHMARK(BM_JobOnFreshSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// Sends go straight to send_mail_message, with no pool involved. block_on finishes one message
// before the next begins, so the figure is for 100 sends in a row; divide by 100 for one message.
void BM_Send100(benchmark::State& state) {
  auto& p = peers();
  auto ctx = p.context();
  auto settings = p.accounts->entry("a").secret->settings;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      auto r = p.runtime.block_on(mailbox::send_mail_message(
          mail::Send{"alice@example.test", {"bob@example.test"}, "Subject: hi\r\n\r\nHello.\r\n"},
          settings, "wonderland", std::nullopt, ctx.limits, ctx.trust));
      if (!r) state.SkipWithError(r.error().message.c_str());
    }
  }
}
BENCHMARK(BM_Send100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto& p = peers();
  // Stops before measuring, since without both servers the jobs would only report errors.
  if (!p.dovecot.ready() || !p.sink.ready()) {
    std::fprintf(stderr, "mail_bench: Dovecot or aiosmtpd didn't start\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The same fetch and sends by Python's own clients.
  auto ca = std::filesystem::temp_directory_path() / ("talvick-bench-ca-" + std::to_string(::getpid()) + ".pem");
  // Python runs as its own process and can't see the endpoints table, so it gets the CA as a file.
  // The servers are still up for it, as the peers live until exit.
  test::write_file(ca, p.certs.ca_pem());
  std::string cmd = fmt::format("/usr/bin/python3 {}/bench/mail_compare.py {} {} {}", TALVICK_SOURCE_DIR,
                                p.dovecot.tls_port(), p.sink.port(), ca.string());
  int rc = std::system(cmd.c_str());
  std::filesystem::remove(ca);
  // A failed Python comparison fails the whole run, though the benchmark figures are already
  // printed by then.
  return rc == 0 ? 0 : 1;
}
