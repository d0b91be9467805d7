// One sample of the computer (`Snapshot`) and its JSON: the payload of "stats_tick", the answer
// of `latest_snapshot`, and the shape the history keeps of each 10-second bucket.
//
// The JSON is compact, keys in declaration order. Floats of single precision are written in the
// shortest form that reads back to the same float ("12.3"), doubles likewise; a value that is not
// finite is null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/tabs.h"
#include "core/json.h"
#include "core/result.h"

namespace talvick::monitor {

// Whether per-app traffic could be measured; `text` is the reason or the message.
struct PerAppNetStatus {
  enum class State { Ok, Unsupported, HelperRequired, Error };
  State state = State::Ok;
  std::string text;
  friend bool operator==(const PerAppNetStatus&, const PerAppNetStatus&) = default;
};

inline constexpr std::string_view kPerAppNetUnavailable =
    "Per-app network isn't available in this version of Talvick yet";

// The code-signature verdict of one program file; `text` is the signer (verified) or the reason
// (invalid).
struct Signature {
  enum class Status { Verified, Adhoc, Unsigned, Invalid, Unknown, Unsupported };
  Status status = Status::Unknown;
  std::string text;
  friend bool operator==(const Signature&, const Signature&) = default;
};

enum class Trust { Verified, Unverified, Invalid };  // best to worst

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent_pid;
  std::string name;
  std::optional<std::string> exe;
  std::optional<std::uint32_t> responsible_pid;
  float cpu_percent = 0;
  std::uint64_t memory_bytes = 0;
  std::uint64_t disk_read_bps = 0;
  std::uint64_t disk_write_bps = 0;
  std::uint64_t net_rx_bps = 0;
  std::uint64_t net_tx_bps = 0;
  bool critical = false;
  bool ai_runtime = false;
  std::optional<Signature> signature;
  // Not written: a browser renderer's client id, and whether the process belongs to another
  // person's session.
  std::optional<std::uint32_t> renderer_client_id;
  bool other_session = false;
};

struct AppUsage {
  std::string id;
  std::string name;
  float cpu_percent = 0;
  std::uint64_t memory_bytes = 0;
  std::uint64_t disk_read_bps = 0;
  std::uint64_t disk_write_bps = 0;
  std::uint64_t net_rx_bps = 0;
  std::uint64_t net_tx_bps = 0;
  std::uint64_t process_count = 0;
  bool is_self = false;
  bool critical = false;
  bool ai_runtime = false;
  std::optional<Trust> trust;
  // Not written: the app's processes in the order they were collected.
  std::vector<ProcessInfo> processes;
};

struct CpuUsage {
  float usage_percent = 0;
  float unattributed_percent = 0;
  std::uint64_t logical_cores = 1;
};

struct MemoryUsage {
  std::uint64_t used_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t swap_used_bytes = 0;
  std::uint64_t swap_total_bytes = 0;
};

struct DiskRates {
  std::uint64_t read_bps = 0;
  std::uint64_t write_bps = 0;
};

struct NetworkRates {
  std::uint64_t rx_bps = 0;
  std::uint64_t tx_bps = 0;
  PerAppNetStatus per_app;
};

using DetailMap = std::map<std::string, std::vector<ProcessInfo>>;

// One browser tab, under the app that shows it.
struct AppTab : browser::TabFacts {
  std::vector<std::uint32_t> pids;  // the processes that host it, each once
  std::uint64_t unmatched = 0;      // reported references that matched no running process
  friend bool operator==(const AppTab&, const AppTab&) = default;
};

using TabsMap = std::map<std::string, std::vector<AppTab>>;

// One remote address an app talks to. Country, network owner and host stay none while no geo
// database or name lookup gives them.
struct RemoteEndpoint {
  std::string ip;
  bool local = false;                  // "scope": "local" or "internet"
  std::vector<std::string> endpoints;  // "TCP 443", "UDP 53"
  std::uint64_t rx_bps = 0;
  std::uint64_t tx_bps = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t connections = 0;  // open connections
  bool open = false;
  std::vector<std::string> processes;  // sorted
  std::optional<std::string> country;
  std::optional<std::string> country_name;
  std::optional<std::uint32_t> asn;
  std::optional<std::string> org;
  std::optional<std::string> host;
  friend bool operator==(const RemoteEndpoint&, const RemoteEndpoint&) = default;
};

// One app's connections, or why they can't be listed (`reason` set).
struct AppConnections {
  std::optional<std::string> reason;
  std::vector<RemoteEndpoint> remotes;
  std::uint64_t more = 0;  // remotes left out of the list
  bool geo = false;
  bool reverse_dns = false;
  bool reverse_dns_supported = false;
  bool tcp_only = false;
  friend bool operator==(const AppConnections&, const AppConnections&) = default;
};

using ConnectionsMap = std::map<std::string, AppConnections>;

struct Snapshot {
  std::uint64_t timestamp_ms = 0;
  CpuUsage cpu;
  MemoryUsage memory;
  DiskRates disk;
  NetworkRates network;
  std::uint64_t process_count = 0;
  std::vector<AppUsage> apps;
  DetailMap details;
  TabsMap tabs;                // the detail apps' browser tabs
  ConnectionsMap connections;  // the chosen apps' connections
  // The local AI runtime's and the cloud providers' usage as their owners wrote it (JSON text);
  // absent when it could not be read.
  std::optional<std::string> ollama_json;
  std::optional<std::string> cloud_json;
};

// The totals of the apps a history bucket leaves out.
struct RestTotals {
  std::uint64_t app_count = 0;
  std::uint64_t process_count = 0;
  float cpu_percent = 0;
  std::uint64_t memory_bytes = 0;
  std::uint64_t disk_read_bps = 0;
  std::uint64_t disk_write_bps = 0;
  std::uint64_t net_rx_bps = 0;
  std::uint64_t net_tx_bps = 0;
  friend bool operator==(const RestTotals&, const RestTotals&) = default;
};

// One 10-second bucket: a snapshot of averages (at most 21 apps, no processes) and the rest.
struct HistorySample {
  Snapshot snapshot;
  RestTotals rest;
};

[[nodiscard]] std::string write_snapshot_json(const Snapshot& snapshot);
// The snapshot's JSON with "rest" as its last member (the answer of `history_at`).
[[nodiscard]] std::string write_history_sample_json(const HistorySample& sample);
[[nodiscard]] std::string write_details_json(const DetailMap& details);
[[nodiscard]] std::string write_connections_json(const AppConnections& connections);
[[nodiscard]] std::string write_per_app_net_status(const PerAppNetStatus& status);
[[nodiscard]] core::Result<PerAppNetStatus> read_per_app_net_status(std::string_view text);
[[nodiscard]] std::string write_signature(const Signature& signature);
[[nodiscard]] core::Result<Signature> read_signature(std::string_view text);

// The form the pipelines read: the snapshot's JSON with each app's "processes" as well (the
// triggers see restarts by pid and the running-apps list reads programs).
[[nodiscard]] core::Json snapshot_with_processes(const Snapshot& snapshot);

// A float in the shortest text that reads back to the same float; "null" when not finite.
[[nodiscard]] std::string float32_text(float value);

// Process order: stable, CPU largest first (IEEE total order), then memory largest first.
void sort_process_list(std::vector<ProcessInfo>& processes);
// App order: CPU largest first (total order), memory largest first, then id byte-wise.
void sort_app_list(std::vector<AppUsage>& apps);
// The total order of floats as a signed key: -NaN < -inf < … < -0 < +0 < … < +inf < +NaN.
[[nodiscard]] std::int32_t float_order_key(float value);

}  // namespace talvick::monitor
