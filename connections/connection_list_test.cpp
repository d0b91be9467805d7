/*
 * Tests the connection list in layers: the table's ageing, the address ranges, the ranking and cap
 * of remotes, and finally a whole sampler tick. The first tests pass hand-made readings or rows
 * straight to the functions, with time as a plain number. The last one runs the real network
 * object over scripted sources, so it also covers the path from counters to JSON.
 */
#include "connections/connection_list.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/time.h"
#include "platform/fake/proc_tree.h"
#include "tests/support/temp_dir.h"

namespace talvick::connections {
namespace {

// The result is dereferenced unchecked, so the text must be a valid address.
IpAddress ip(const char* text) { return *parse_address(text); }

// Sets only the receiving side; the sent rate and total keep their defaults, so ranking in these
// tests depends on `rx` and `in`.
ConnectionUsage use(std::uint32_t pid, const char* remote, std::uint16_t port, std::uint64_t rx = 0,
                    std::uint64_t in = 0, bool udp = false) {
  ConnectionUsage c;
  c.pid = pid;
  c.remote = ip(remote);
  c.remote_port = port;
  c.rx_bps = rx;
  c.bytes_in = in;
  c.udp = udp;
  return c;
}

TEST(ConnectionTable, ClosedRowsStayThirtySecondsAndMappedAddressesMerge) {
  ConnectionSlot slot;
  update_connection_table(slot, {{use(5, "::ffff:192.0.2.1", 443, 10, 100), use(5, "192.0.2.1", 80, 1, 1),
                                  use(6, "198.51.100.1", 443, 7, 70)}, false}, 0);
  auto* table = std::get_if<ConnectionTable>(&slot);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->rows.size(), 2u);
  EXPECT_EQ(table->rows[0].remote, ip("192.0.2.1"));
  EXPECT_EQ(table->rows[0].connections.size(), 2u);

  // pid 6's connection is gone next tick: closed, rates 0, totals kept, until 30 s have passed.
  update_connection_table(slot, {{use(5, "192.0.2.1", 443, 20, 200)}, false}, 1);
  table = std::get_if<ConnectionTable>(&slot);
  ASSERT_EQ(table->rows.size(), 2u);
  EXPECT_TRUE(table->rows[0].open);
  // The pair's list is replaced and not merged, so port 80 is gone although the row itself is
  // still open.
  EXPECT_EQ(table->rows[0].connections.size(), 1u);
  EXPECT_FALSE(table->rows[1].open);
  EXPECT_EQ(table->rows[1].connections[0].rx_bps, 0u);
  EXPECT_EQ(table->rows[1].connections[0].bytes_in, 70u);
  update_connection_table(slot, {{use(5, "192.0.2.1", 443)}, false}, 30);
  EXPECT_EQ(std::get<ConnectionTable>(slot).rows.size(), 2u);  // exactly 30 s old stays
  // pid 6 was last seen at 0, and 30.5 is over the limit. pid 5 is in this very reading, so its
  // age is 0.
  update_connection_table(slot, {{use(5, "192.0.2.1", 443)}, false}, 30.5);
  EXPECT_EQ(std::get<ConnectionTable>(slot).rows.size(), 1u);

  // The helper goes away: the table starts again, TCP only.
  update_connection_table(slot, {{use(7, "203.0.113.5", 443)}, true}, 31);
  table = std::get_if<ConnectionTable>(&slot);
  EXPECT_TRUE(table->tcp_only);
  // pid 5 was seen half a second earlier and would normally stay as a closed row. Its absence
  // shows that the table was restarted and not just updated.
  ASSERT_EQ(table->rows.size(), 1u);
  EXPECT_EQ(table->rows[0].pid, 7u);
  // A reason text replaces the table; the next reading starts empty.
  slot = std::string(kTemporarilyUnavailable);
  update_connection_table(slot, {{use(8, "203.0.113.5", 443)}, false}, 32);
  EXPECT_EQ(std::get<ConnectionTable>(slot).rows.size(), 1u);
}

TEST(ConnectionList, ScopeOfAddresses) {
  for (const char* a : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "169.254.1.1",
                        "100.64.0.1", "224.0.0.251", "0.0.0.0", "255.255.255.255",
                        "::ffff:192.168.1.1", "fe80::1", "fd00::1", "ff02::1", "::1", "127.0.0.1"})
    EXPECT_TRUE(is_local_address(ip(a))) << a;
  for (const char* a : {"172.32.0.1", "100.128.0.1", "192.169.0.1", "203.0.113.5", "2001:db8::1",
                        "0.1.2.3"})
    EXPECT_FALSE(is_local_address(ip(a))) << a;
}

// The id doubles as the name, so tests can choose an app by the same word.
monitor::AppUsage app(std::string id, std::vector<std::pair<std::uint32_t, std::string>> processes) {
  monitor::AppUsage a;
  a.id = a.name = std::move(id);
  for (auto& [pid, name] : processes) {
    monitor::ProcessInfo p;
    p.pid = pid;
    p.name = name;
    a.processes.push_back(p);
  }
  return a;
}

TEST(ConnectionList, RemotesPerChosenApp) {
  ConnectionTable table;
  // Adds rows directly, without the folding step, so the addresses must already be in canonical
  // form. The last_seen of 0 has no effect, since building the lists does not look at age.
  const auto row = [&](std::uint32_t pid, const char* remote, std::vector<ConnectionUsage> c, bool open) {
    table.rows.push_back({pid, ip(remote), std::move(c), 0, open});
  };
  row(1, "203.0.113.5", {use(1, "203.0.113.5", 443, 5, 50), use(1, "203.0.113.5", 443, 0, 0, true),
                         use(1, "203.0.113.5", 80)}, true);
  // A second process of the same app on the same address, so it must join the remote above: rates
  // 5 + 1 = 6 and connections 3 + 1 = 4.
  row(2, "203.0.113.5", {use(2, "203.0.113.5", 443, 1, 1)}, true);
  row(1, "192.168.1.1", {use(1, "192.168.1.1", 22, 0, 900)}, false);  // closed, bigger total
  row(1, "5.6.7.8", {use(1, "5.6.7.8", 1)}, true);
  row(1, "1.2.3.4", {use(1, "1.2.3.4", 1)}, true);
  row(1, "2001:db8::1", {use(1, "2001:db8::1", 1)}, true);
  row(9, "9.9.9.9", {use(9, "9.9.9.9", 1)}, true);  // another app's
  const std::vector<monitor::AppUsage> apps = {app("firefox", {{1, "firefox"}, {2, "Web Content"}}),
                                               app("idle", {}), app("other", {{9, "x"}})};

  ConnectionSlot slot = table;
  auto got = enrich_connections(slot, apps, {"firefox", "idle", "absent"});
  // "idle" matches an app without processes and gets an empty entry; "absent" matches no app and
  // gets none.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got.contains("absent"));
  EXPECT_TRUE(got["idle"].remotes.empty());
  EXPECT_EQ(got["idle"].more, 0u);
  const auto& remotes = got["firefox"].remotes;
  ASSERT_EQ(remotes.size(), 5u);
  EXPECT_EQ(remotes[0].ip, "203.0.113.5");
  // Four connections but three endpoints, because TCP 443 is used by both processes. Ports sort as
  // numbers, so 80 comes before 443, which text order would reverse.
  EXPECT_EQ(remotes[0].endpoints, (std::vector<std::string>{"TCP 80", "TCP 443", "UDP 443"}));
  // Names come from an ordered set that compares bytes, so the capital W sorts before the small f.
  EXPECT_EQ(remotes[0].processes, (std::vector<std::string>{"Web Content", "firefox"}));
  EXPECT_EQ(remotes[0].rx_bps, 6u);
  EXPECT_EQ(remotes[0].connections, 4u);
  EXPECT_FALSE(remotes[0].local);
  // Equal rates: open before closed, then by address, IPv4 before IPv6.
  EXPECT_EQ(remotes[1].ip, "1.2.3.4");
  EXPECT_EQ(remotes[2].ip, "5.6.7.8");
  EXPECT_EQ(remotes[3].ip, "2001:db8::1");
  // Its 900 bytes are the largest total, but being open is compared before totals, so the closed
  // remote comes last.
  EXPECT_EQ(remotes[4].ip, "192.168.1.1");
  EXPECT_TRUE(remotes[4].local);
  EXPECT_FALSE(remotes[4].open);
  EXPECT_EQ(remotes[4].connections, 0u);
  EXPECT_EQ(remotes[4].bytes_in, 900u);
  // Neither a state nor a resolver was passed, so even internet remotes carry no country and no
  // host here.
  EXPECT_FALSE(remotes[4].country);
  EXPECT_FALSE(remotes[4].host);
  EXPECT_EQ(monitor::write_connections_json(got["idle"]),
            R"({"state":"ok","remotes":[],"more":0,"geo":false,"reverseDns":false,"reverseDnsSupported":false,"tcpOnly":false})");

  EXPECT_TRUE(enrich_connections(slot, apps, {}).empty());
  EXPECT_TRUE(enrich_connections(slot, {}, {"firefox"}).empty());
  ConnectionSlot reason = std::string(kTemporarilyUnavailable);
  // The reason takes the place of the list; the table's rows are not consulted.
  got = enrich_connections(reason, apps, {"firefox"});
  EXPECT_EQ(monitor::write_connections_json(got["firefox"]),
            R"({"state":"unsupported","reason":"per-app network is temporarily unavailable"})");
}

TEST(ConnectionList, FortyRemotesThenMore) {
  // One count at the cap and one just above it: `more` must be 0, then 1.
  for (std::size_t n : {40u, 41u}) {
    ConnectionTable table;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string a = "203.0.113." + std::to_string(i + 1);
      table.rows.push_back({1, ip(a.c_str()), {use(1, a.c_str(), 443)}, 0, true});
    }
    ConnectionSlot slot = table;
    auto got = enrich_connections(slot, {app("a", {{1, "a"}})}, {"a"});
    EXPECT_EQ(got["a"].remotes.size(), 40u);
    EXPECT_EQ(got["a"].more, n - 40);
  }
}

// The sampler over a recorded machine with per-app readings of our own: rates reach the
// processes and apps, and the chosen app's connections reach the snapshot's JSON.
TEST(ConnectionList, SamplerTickCarriesRatesAndConnections) {
  test::TempDir dir;
  platform::fake::ProcTree tree(dir.path());
  tree.cpu(0, 0, 0, 1);
  tree.meminfo(1000, 500, 0, 0);
  tree.interfaces({{"eth0", 0, 0, true}});
  tree.put({.pid = 10, .comm = "browser", .uid = 0, .exe = "/usr/bin/browser"});
  core::ManualClock clock;
  // The network's own time, separate from the sampler's manual clock. The lambdas capture it and
  // the reply by reference, so the test moves both forward even after the sources were copied into
  // the network object.
  double now = 0;
  std::uint64_t rx = 0;
  std::expected<CountersResponse, HelperError> reply;
  PerAppNetSources sources{[&] { return now; },
                           [] { return std::vector<TcpRow>{{10, 4000, 443, ip("203.0.113.5")}}; },
                           [&] { return reply; }};
  // The counters at time 0. The reply copies the value of `rx`, so changing `rx` later has no
  // effect until a new reply is built.
  reply = CountersResponse{2, {{10, rx, 0}}, {{10, false, 4000, ip("203.0.113.5"), 443, rx, 0, 0}}};

  monitor::SamplerInputs in;
  in.clock = &clock;
  in.latest = std::make_shared<monitor::LatestSnapshot>();
  in.detail = std::make_shared<monitor::DetailApps>();
  (*in.detail->ids.lock())->insert("browser");
  in.network = app_network(sources);
  monitor::Sampler sampler(in, monitor::Collector(monitor::CollectorParts{
                                   platform::ProcReader(dir.path()), 99999, 0, {}, &clock}));
  // Takes the baseline. The counter then grows from 0 to 4000 in one second, which gives the rate
  // of 4000 expected below.
  in.network->prime();
  now = 1;
  rx = 4000;
  reply = CountersResponse{2, {{10, rx, 0}}, {{10, false, 4000, ip("203.0.113.5"), 443, rx, 0, 0}}};
  sampler.tick({1000, true, true, true, true});
  auto snap = in.latest->copy();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->network.per_app.state, monitor::PerAppNetStatus::State::Ok);
  ASSERT_EQ(snap->apps.size(), 1u);
  // The rate was measured for pid 10 and reaches the app through its process.
  EXPECT_EQ(snap->apps[0].net_rx_bps, 4000u);
  ASSERT_TRUE(snap->connections.contains("browser"));
  ASSERT_EQ(snap->connections.at("browser").remotes.size(), 1u);
  EXPECT_EQ(snap->connections.at("browser").remotes[0].rx_bps, 4000u);
  auto json = core::parse_json(monitor::write_snapshot_json(*snap));
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["connections"]["browser"]["remotes"][0]["ip"], "203.0.113.5");
  EXPECT_EQ((*json)["details"]["browser"][0]["netRxBps"], 4000);

  // The helper stops: helper required, zero traffic, the connection from the table alone.
  reply = std::unexpected(HelperError{HelperErrorKind::NotRunning, {}});
  now = 2;
  sampler.tick({1000, true, true, true, true});
  snap = in.latest->copy();
  EXPECT_EQ(snap->network.per_app.state, monitor::PerAppNetStatus::State::HelperRequired);
  EXPECT_EQ(snap->network.per_app.text, kHelperNotRunning);
  EXPECT_EQ(snap->apps[0].net_rx_bps, 0u);
  EXPECT_TRUE(snap->connections.at("browser").tcp_only);
  // The TCP table has no byte counts, and the switch to a TCP-only table dropped the row that held
  // 4000.
  EXPECT_EQ(snap->connections.at("browser").remotes[0].bytes_in, 0u);
  // Hidden and nobody asking: no connections are listed.
  sampler.tick({1000, true, false, true, false});
  EXPECT_TRUE(in.latest->copy()->connections.empty());
}

}  // namespace
}  // namespace talvick::connections
