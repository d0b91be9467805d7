#include "connections/reverse_dns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "connections/connection_list.h"
#include "connections/per_app_net.h"

namespace talvick::connections {
namespace {

IpAddress ip(const char* text) { return *parse_address(text); }

TEST(ReverseDnsNames, CleaningAndChecks) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Edge-1.Example.NET..", "edge-1.example.net"},
      {"  host_a.example.org \n", "host_a.example.org"},
      {std::string("mail.example.org\0junk", 21), "mail.example.org"},
      {"localhost", std::nullopt},        // a single label
      {"a b.example.org", std::nullopt},  // a space inside
      {"b\xc3\xbc" "cher.example", std::nullopt},  // not ASCII
      {"192.0.2.7", std::nullopt},        // an address text
      {"10.1.2", std::nullopt},           // digits and dots read as an address
      {"...", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_host_name(c.raw, "192.0.2.7"), c.want) << c.raw;
  const std::string longest = std::string(249, 'a') + ".com";  // 253 bytes
  EXPECT_EQ(clean_host_name(longest, "x"), longest);
  EXPECT_EQ(clean_host_name("a" + longest, "x"), std::nullopt);
}

// A resolver that counts its calls and answers from a table; the clock is the test's.
struct Fixture {
  std::atomic<int> calls{0};
  std::atomic<double> now{1000};
  std::map<std::string, std::string> answers;
  ReverseDns dns{[this](const IpAddress& a) -> std::optional<std::string> {
                   ++calls;
                   auto it = answers.find(address_text(a));
                   if (it == answers.end()) return std::nullopt;
                   return it->second;
                 },
                 [this] { return now.load(); }};

  // Asks until the worker has answered (or a second has passed).
  std::optional<std::string> settled(const IpAddress& a, int calls_before) {
    for (int i = 0; i < 200 && calls.load() == calls_before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 0; i < 200; ++i) {
      auto got = dns.name(a);
      if (got || calls.load() > calls_before) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
};

TEST(ReverseDns, AnswersLaterFromTheCacheAndKeepsNamesAnHourAndMissesTenMinutes) {
  Fixture f;
  f.answers["192.0.2.1"] = "Server.Example.COM.";
  const IpAddress a = ip("192.0.2.1");
  const IpAddress b = ip("198.51.100.2");
  EXPECT_EQ(f.dns.name(a), std::nullopt);  // the first ask only queues it
  EXPECT_EQ(f.settled(a, 0), "server.example.com");
  EXPECT_EQ(f.calls.load(), 1);
  EXPECT_EQ(f.dns.name(b), std::nullopt);
  (void)f.settled(b, 1);
  const int after_both = f.calls.load();
  // Within their times both answer from the cache without a new lookup.
  f.now = 1000 + 599;
  EXPECT_EQ(f.dns.name(a), "server.example.com");
  EXPECT_EQ(f.dns.name(b), std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(f.calls.load(), after_both);
  // A miss is asked again after 600 s, a name after 3600 s.
  f.now = 1000 + 601;
  EXPECT_EQ(f.dns.name(b), std::nullopt);
  (void)f.settled(b, after_both);
  EXPECT_EQ(f.calls.load(), after_both + 1);
  EXPECT_EQ(f.dns.name(a), "server.example.com");
  f.now = 1000 + 3601;
  EXPECT_EQ(f.dns.name(a), std::nullopt);
  EXPECT_EQ(f.settled(a, after_both + 1), "server.example.com");
}

TEST(ReverseDns, OneRequestOutPerAddressAFullQueueDropsAndOffForgets) {
  Fixture f;
  f.dns.hold_worker(true);
  const IpAddress a = ip("192.0.2.1");
  EXPECT_EQ(f.dns.name(a), std::nullopt);
  EXPECT_EQ(f.dns.name(a), std::nullopt);  // still pending: not queued again
  EXPECT_EQ(f.dns.queued(), 1u);
  // A pending request older than 30 s counts as lost and is queued again.
  f.now = 1000 + 30;
  EXPECT_EQ(f.dns.name(a), std::nullopt);
  EXPECT_EQ(f.dns.queued(), 2u);
  for (int i = 0; f.dns.queued() < kReverseDnsQueue; ++i) {
    IpAddress other = ip("203.0.113.0");
    other.bytes[2] = static_cast<std::uint8_t>(i / 256);
    other.bytes[3] = static_cast<std::uint8_t>(i % 256);
    other.bytes[1] = 1;
    (void)f.dns.name(other);
  }
  const std::size_t cached = f.dns.cached();
  EXPECT_EQ(f.dns.name(ip("198.51.100.9")), std::nullopt);
  EXPECT_EQ(f.dns.queued(), kReverseDnsQueue);
  EXPECT_EQ(f.dns.cached(), cached);  // the dropped address keeps no pending entry
  f.dns.set_enabled(true);
  f.dns.set_enabled(false);
  EXPECT_EQ(f.dns.cached(), 0u);
  // The worker finds no pending entries any more and looks nothing up.
  f.dns.hold_worker(false);
  for (int i = 0; i < 100 && f.dns.queued() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(f.calls.load(), 0);
}

TEST(ReverseDns, TheConnectionListShowsNamesOnlyWhileSwitchedOn) {
  Fixture f;
  f.answers["192.0.2.1"] = "edge.example.net";
  ConnectionSlot slot;
  ConnectionUsage c;
  c.pid = 5;
  c.remote = ip("192.0.2.1");
  c.remote_port = 443;
  ConnectionUsage local = c;
  local.remote = ip("192.168.1.20");
  update_connection_table(slot, {{c, local}, false}, 0);
  monitor::AppUsage app;
  app.id = "zoom";
  monitor::ProcessInfo p;
  p.pid = 5;
  p.name = "zoom";
  app.processes.push_back(p);
  const auto host_of = [&](std::size_t i) { return enrich_connections(slot, {app}, {"zoom"}, &f.dns)["zoom"].remotes.at(i).host; };
  auto off = enrich_connections(slot, {app}, {"zoom"}, &f.dns)["zoom"];
  EXPECT_TRUE(off.reverse_dns_supported);
  EXPECT_FALSE(off.reverse_dns);
  EXPECT_EQ(f.calls.load(), 0);  // off: nothing is looked up
  f.dns.set_enabled(true);
  EXPECT_EQ(host_of(0), std::nullopt);  // the first tick queues it
  for (int i = 0; i < 200 && f.calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::optional<std::string> got;
  for (int i = 0; i < 200 && !got; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(5))) got = host_of(0);
  EXPECT_EQ(got, "edge.example.net");
  auto on = enrich_connections(slot, {app}, {"zoom"}, &f.dns)["zoom"];
  EXPECT_TRUE(on.reverse_dns);
  ASSERT_EQ(on.remotes.size(), 2u);
  EXPECT_EQ(on.remotes[1].host, std::nullopt);  // a local address is never asked
  EXPECT_EQ(f.calls.load(), 1);
  // Without the names the switch isn't offered.
  EXPECT_FALSE(enrich_connections(slot, {app}, {"zoom"})["zoom"].reverse_dns_supported);
}

}  // namespace
}  // namespace talvick::connections
