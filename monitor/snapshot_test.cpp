/*
 * Pins the JSON text and shape that the snapshot writers produce, the reading back of per-app
 * network statuses and signatures, and the two sort orders. The tests fill the structs by hand, so
 * no sampler or clock takes part. Where key order and compactness matter, the whole text is
 * compared; elsewhere the output goes through core::parse_json and single members are checked. An
 * optional member can be null or left out altogether, and the tests tell these two apart.
 */
#include "monitor/snapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace talvick::monitor {
namespace {

// The name is copied before the id is moved from; swapping the two lines would leave the name with
// a moved-from string.
AppUsage app(std::string id, float cpu, std::uint64_t mem) {
  AppUsage a;
  a.name = id;
  a.id = std::move(id);
  a.cpu_percent = cpu;
  a.memory_bytes = mem;
  return a;
}

// Comparing the whole text fixes key order as well as values, so reordering or adding a member
// breaks it. Empty apps and details are still written, while empty tabs and connections and the
// unset ollama and cloud texts leave no key.
TEST(SnapshotJson, AnEmptyTickHasEmptyAppsAndDetailsAndNoOptionalMembers) {
  Snapshot s;
  s.timestamp_ms = 1700000000123;
  s.cpu.usage_percent = 12.3f;
  EXPECT_EQ(write_snapshot_json(s),
            "{\"timestampMs\":1700000000123,\"cpu\":{\"usagePercent\":12.3,"
            "\"unattributedPercent\":0,\"logicalCores\":1},\"memory\":{\"usedBytes\":0,"
            "\"totalBytes\":0,\"swapUsedBytes\":0,\"swapTotalBytes\":0},\"disk\":{\"readBps\":0,"
            "\"writeBps\":0},\"network\":{\"rxBps\":0,\"txBps\":0,\"perApp\":{\"state\":\"ok\"}},"
            "\"processCount\":0,\"apps\":[],\"details\":{}}");
}

TEST(SnapshotJson, AppsProcessesSignaturesAndNotANumber) {
  Snapshot s;
  AppUsage a = app("firefox", std::numeric_limits<float>::quiet_NaN(), 5);
  ProcessInfo p;
  p.pid = 7;
  p.name = "firefox";
  p.cpu_percent = 0.5f;
  a.processes.push_back(p);
  s.apps.push_back(a);
  // Copied before any optional is set, so row 0 shows the unset forms and row 1 the set ones. The
  // quote inside the path checks escaping.
  ProcessInfo signed_row = p;
  signed_row.parent_pid = 1;
  signed_row.exe = "/usr/bin/fire\"fox";
  signed_row.signature = Signature{Signature::Status::Verified, "Debian"};
  s.details["firefox"] = {p, signed_row};
  // Already JSON text: it has to be embedded as an object, not as a quoted string, or the lookup
  // of "reachable" below would fail.
  s.ollama_json = "{\"reachable\":false,\"models\":[],\"unifiedMemory\":false,\"offline\":false,"
                  "\"busy\":false}";
  auto json = core::parse_json<core::Json>(write_snapshot_json(s));
  ASSERT_TRUE(json) << write_snapshot_json(s);
  const auto& first = (*json)["apps"][0];
  EXPECT_TRUE(first["cpuPercent"].is_null());
  EXPECT_TRUE(first["trust"].is_null());
  EXPECT_FALSE(first.contains("processes"));
  // Thirteen keys run from id to trust; trust counts although it is null, and processes is not
  // written.
  EXPECT_EQ(first.size(), 13u);
  const auto& rows = (*json)["details"]["firefox"];
  EXPECT_TRUE(rows[0]["parentPid"].is_null());
  EXPECT_TRUE(rows[0]["exe"].is_null());
  EXPECT_TRUE(rows[0]["responsiblePid"].is_null());
  EXPECT_FALSE(rows[0].contains("signature"));
  // Thirteen here too: an unset parent, exe or responsible pid stays as null, but an unset
  // signature drops its key. The renderer client id and the session flag are never written.
  EXPECT_EQ(rows[0].size(), 13u);
  EXPECT_EQ(rows[1]["exe"], "/usr/bin/fire\"fox");
  EXPECT_EQ(rows[1]["signature"], (core::Json{{"status", "verified"}, {"signer", "Debian"}}));
  EXPECT_EQ((*json)["ollama"]["reachable"], false);
  EXPECT_FALSE(json->contains("cloud"));
  EXPECT_FALSE(json->contains("tabs"));
  EXPECT_FALSE(json->contains("connections"));

  auto with = snapshot_with_processes(s);
  EXPECT_EQ(with["apps"][0]["processes"][0]["pid"], 7);
}

TEST(SnapshotJson, PerAppStatusFormsAndTheirReading) {
  using S = PerAppNetStatus::State;
  EXPECT_EQ(write_per_app_net_status({S::Ok, ""}), "{\"state\":\"ok\"}");
  EXPECT_EQ(write_per_app_net_status({S::Unsupported, "r"}),
            "{\"state\":\"unsupported\",\"reason\":\"r\"}");
  EXPECT_EQ(write_per_app_net_status({S::HelperRequired, "h"}),
            "{\"state\":\"helperRequired\",\"reason\":\"h\"}");
  EXPECT_EQ(write_per_app_net_status({S::Error, "m"}), "{\"state\":\"error\",\"message\":\"m\"}");
  // A `want` of nullopt means that the reader must refuse the text.
  struct Case {
    std::string_view text;
    std::optional<PerAppNetStatus> want;
  };
  // Member order and extra members don't matter, but state names are case-sensitive ("Ok" is
  // refused). A state other than ok needs its own text member: "message" for error, "reason" for
  // the others.
  const Case cases[] = {
      {R"({"message":"x","state":"error"})", PerAppNetStatus{S::Error, "x"}},
      {R"({"state":"ok","extra":1})", PerAppNetStatus{S::Ok, ""}},
      {R"({"state":"helperRequired","reason":"y"})", PerAppNetStatus{S::HelperRequired, "y"}},
      {R"({"state":"error"})", std::nullopt},
      {R"({"state":"Ok"})", std::nullopt},
      {R"({"state":"unsupported"})", std::nullopt},
      {"[]", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_per_app_net_status(c.text);
    // Stops the test on a mismatch, so that the dereferences below never touch an empty result.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) EXPECT_EQ(*got, *c.want) << c.text;
  }
}

TEST(SnapshotJson, SignaturesReadBackByTheirStatusName) {
  // Only verified and invalid carry text; the other statuses use an empty one, because the text
  // has to survive the round trip for the equality to hold.
  for (auto s : {Signature{Signature::Status::Verified, "A B"}, Signature{Signature::Status::Adhoc, ""},
                 Signature{Signature::Status::Unsigned, ""},
                 Signature{Signature::Status::Invalid, "changed"},
                 Signature{Signature::Status::Unknown, ""},
                 Signature{Signature::Status::Unsupported, ""}}) {
    auto back = read_signature(write_signature(s));
    ASSERT_TRUE(back) << write_signature(s);
    EXPECT_EQ(*back, s);
  }
  EXPECT_FALSE(read_signature(R"({"status":"trusted"})"));
}

TEST(SnapshotOrder, AppsByCpuThenMemoryThenIdAndProcessesStably) {
  // CPU 2 puts b first. Among those at CPU 1, m leads with memory 20, and chrome precedes chromium
  // because a prefix sorts first byte-wise. Then y at +0 ranks above z at -0.
  std::vector<AppUsage> apps = {app("chromium", 1, 10), app("chrome", 1, 10), app("b", 2, 0),
                                app("z", -0.0f, 0), app("y", 0.0f, 0), app("m", 1, 20)};
  sort_app_list(apps);
  std::vector<std::string> ids;
  for (auto& a : apps) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "m", "chrome", "chromium", "y", "z"}));

  std::vector<ProcessInfo> rows(4);
  const float cpus[] = {1, 3, 1, 1};
  // Pid 1 leads with CPU 3 in spite of no memory; of the three at CPU 1, pid 2 has the most
  // memory, 9.
  const std::uint64_t mems[] = {5, 0, 9, 5};
  for (int i = 0; i < 4; ++i) {
    rows[i].pid = static_cast<std::uint32_t>(i);
    rows[i].cpu_percent = cpus[i];
    rows[i].memory_bytes = mems[i];
  }
  sort_process_list(rows);
  EXPECT_EQ(rows[0].pid, 1u);
  EXPECT_EQ(rows[1].pid, 2u);
  EXPECT_EQ(rows[2].pid, 0u);  // equal with pid 3: collected order stays
  EXPECT_EQ(rows[3].pid, 3u);
}

TEST(SnapshotJson, FloatsInTheirShortestForm) {
  EXPECT_EQ(float32_text(12.3f), "12.3");
  EXPECT_EQ(float32_text(100.0f), "100");
  EXPECT_EQ(float32_text(std::numeric_limits<float>::infinity()), "null");
  // Plain float comparison calls the two zeros equal and is false for every NaN, which would break
  // the ordering a sort relies on; the integer keys rank them all.
  EXPECT_LT(float_order_key(-0.0f), float_order_key(0.0f));
  EXPECT_LT(float_order_key(-1.0f), float_order_key(-0.0f));
  EXPECT_GT(float_order_key(std::numeric_limits<float>::quiet_NaN()),
            float_order_key(std::numeric_limits<float>::infinity()));
}

}  // namespace
}  // namespace talvick::monitor
