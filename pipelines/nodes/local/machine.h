// The triggers on how this computer and its apps are doing: computer or app use, High CPU, an
// app opened or quit, and an app talking to a new country or network owner.
//
// They read the machine only through the engine host: its newest snapshot (reduced here to a
// `MachineSample`), the connections of the apps whose name contains a text, the table of apps
// whose connections are watched, and the host's private cursors for what the connections
// trigger has seen.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::local {

// Sets the run functions and checks of this family's entries in `types` (found by type id).
void attach_machine_steps(std::vector<registry::NodeType>& types);
// Adds the watchers of this family's scheduled triggers.
void add_machine_watchers(engine::TriggerWatchers& watchers);

// ---------------------------------------------------------------------------------------------
// The machine as the triggers read it

// One app of the newest snapshot.
struct AppSample {
  std::string name;
  std::vector<std::uint32_t> process_ids;
  std::uint64_t memory_bytes = 0;
  std::uint64_t disk_bps = 0;     // read plus written
  std::uint64_t network_bps = 0;  // received plus sent
  float cpu_percent = 0;          // share of the whole computer
  friend bool operator==(const AppSample&, const AppSample&) = default;
};

struct MachineSample {
  std::vector<AppSample> apps;  // in the snapshot's order (highest CPU use first)
  std::uint64_t memory_used = 0;
  std::uint64_t memory_total = 0;
  std::uint64_t disk_bps = 0;
  std::uint64_t network_bps = 0;
  float cpu_percent = 0;
  friend bool operator==(const MachineSample&, const MachineSample&) = default;
};

// A snapshot older than this is no measurement.
inline constexpr std::int64_t kFreshSampleMs = 60'000;
inline constexpr std::string_view kNotMeasuredYet =
    "Talvick hasn't measured the computer yet. Try again in a moment.";

// The figures of a snapshot (the sampler's JSON form, where each app also carries its
// "processes", each with its "pid"). Missing or mistyped figures read as 0, a null CPU use (not
// a finite number) as NaN; a snapshot that is not an object has no apps.
[[nodiscard]] MachineSample read_machine_sample(const engine::Snapshot& snapshot);
// The host's newest snapshot read as above; none when there is none or its "timestampMs" is
// missing or more than 60 s before `now_ms`.
[[nodiscard]] std::optional<MachineSample> machine_sample(engine::PipelineHost& host,
                                                          std::int64_t now_ms);

// `app` trimmed (Unicode white space) and lower-cased (full Unicode lower-casing); missing or
// not a text: empty.
[[nodiscard]] std::string app_needle(const core::Json& settings);
// A whole number: a JSON number stored as a non-negative integer (not 5.0, not −1).
[[nodiscard]] std::optional<std::uint64_t> whole_number(const core::Json& settings,
                                                        std::string_view key);

// ---------------------------------------------------------------------------------------------
// Computer or app use, and High CPU

// What "local.machine.use" measures, from its "metric" setting (compared exactly); anything
// else, or settings that are not an object: cpu. The pipeline store's permission rules tell
// free memory apart on their own (the store sits below the node families).
enum class MetricKind : std::uint8_t { Cpu, Memory, MemoryFree, Disk, Network };
[[nodiscard]] MetricKind metric_kind(const core::Json& settings);
[[nodiscard]] std::string_view metric_name(MetricKind kind);  // "cpu", "memory_free", …
[[nodiscard]] std::string_view metric_unit(MetricKind kind);  // "%", "GB", "MB/s"

// `amount` as a number that is finite and not negative (−0 included).
[[nodiscard]] std::optional<double> usable_amount(const core::Json& settings);

// Check periods: 15 s while `amount` is usable and `minutes` is a whole number of at least 1.
[[nodiscard]] std::optional<std::uint64_t> machine_use_schedule(const core::Json& settings);

// The value of the kind: summed over the apps whose lower-cased name contains `needle` (0 when
// none does), or the whole computer's when the needle is empty or the kind is free memory.
[[nodiscard]] double machine_use_value(const MachineSample& sample, MetricKind kind,
                                       std::string_view needle);
// The sum of the matching apps' CPU use (as 32-bit floats), or the whole computer's.
[[nodiscard]] float cpu_high_value(const MachineSample& sample, std::string_view needle);

[[nodiscard]] core::Json machine_use_item(const MachineSample& sample, const core::Json& settings,
                                          std::int64_t since_ms);
[[nodiscard]] core::Json cpu_high_item(const MachineSample& sample, const core::Json& settings,
                                       std::int64_t since_ms);

// One stretch past the line: it fires once, on the first check at least the window after the
// check that began it, and starts over after a check on the good side.
struct Stretch {
  bool started = false;
  std::int64_t since_ms = 0;
  bool fired = false;
  // True when this check fires.
  [[nodiscard]] bool advance(bool past_line, std::int64_t at_ms, std::int64_t window_ms);
  friend bool operator==(const Stretch&, const Stretch&) = default;
};

class MachineUsePoller {
 public:
  MachineUsePoller(core::Json settings, std::shared_ptr<engine::PipelineHost> host);
  // Zero or one item; a check without a fresh sample or with an unusable amount changes nothing.
  [[nodiscard]] std::vector<core::Json> check(std::int64_t at_ms);
  [[nodiscard]] const Stretch& stretch() const { return stretch_; }

 private:
  core::Json settings_;
  std::shared_ptr<engine::PipelineHost> host_;
  Stretch stretch_;
};

class CpuHighPoller {
 public:
  CpuHighPoller(core::Json settings, std::shared_ptr<engine::PipelineHost> host);
  [[nodiscard]] std::vector<core::Json> check(std::int64_t at_ms);
  [[nodiscard]] const Stretch& stretch() const { return stretch_; }

 private:
  core::Json settings_;
  std::shared_ptr<engine::PipelineHost> host_;
  Stretch stretch_;
};

// Poll states for the scheduler; none without a host.
[[nodiscard]] std::unique_ptr<engine::TriggerState> machine_use_poll_start(
    const engine::TriggerStart& start);
[[nodiscard]] std::unique_ptr<engine::TriggerState> cpu_high_poll_start(
    const engine::TriggerStart& start);

// A trigger's input is passed on; a test (null input) makes an item of the sample now, with
// "since" the test's moment, whatever the line.
[[nodiscard]] registry::StepOutcome machine_use_run(const registry::StepContext& context,
                                                    const core::Json& settings,
                                                    const core::Json& input);
[[nodiscard]] registry::StepOutcome cpu_high_run(const registry::StepContext& context,
                                                 const core::Json& settings,
                                                 const core::Json& input);

// ---------------------------------------------------------------------------------------------
// App opened or quit

// Check periods: 5 s (app opened) and 10 s (new place) while the trimmed `app` is not empty.
[[nodiscard]] std::optional<std::uint64_t> app_opened_schedule(const core::Json& settings);
[[nodiscard]] std::optional<std::uint64_t> new_place_schedule(const core::Json& settings);

// The first app, in the sample's order, whose lower-cased name contains the trimmed,
// lower-cased `app_text`; none for an empty text.
[[nodiscard]] const AppSample* find_running_app(const std::vector<AppSample>& apps,
                                                std::string_view app_text);
[[nodiscard]] bool shares_process(const std::vector<std::uint32_t>& now,
                                  const std::vector<std::uint32_t>& before);
// {"app", "event" ("opened" or "quit"), "at"}
[[nodiscard]] core::Json app_event_item(std::string_view app, std::string_view event,
                                        std::int64_t at_ms);

class AppOpenedPoller {
 public:
  AppOpenedPoller(core::Json settings, std::shared_ptr<engine::PipelineHost> host);
  // Zero, one or two items (a quit before an opened); the first check only looks.
  [[nodiscard]] std::vector<core::Json> check(std::int64_t at_ms);

  struct NotChecked {
    friend bool operator==(const NotChecked&, const NotChecked&) = default;
  };
  struct NotRunning {
    friend bool operator==(const NotRunning&, const NotRunning&) = default;
  };
  struct Running {
    std::string name;
    std::vector<std::uint32_t> process_ids;
    friend bool operator==(const Running&, const Running&) = default;
  };
  using Seen = std::variant<NotChecked, NotRunning, Running>;
  [[nodiscard]] const Seen& last_seen() const { return last_seen_; }

 private:
  core::Json settings_;
  std::shared_ptr<engine::PipelineHost> host_;
  Seen last_seen_;
};

[[nodiscard]] std::unique_ptr<engine::TriggerState> app_opened_poll_start(
    const engine::TriggerStart& start);
[[nodiscard]] registry::StepOutcome app_opened_run(const registry::StepContext& context,
                                                   const core::Json& settings,
                                                   const core::Json& input);

// ---------------------------------------------------------------------------------------------
// App talks to a new country or network owner

inline constexpr std::size_t kMostSeenPlaces = 2000;
inline constexpr std::size_t kMostNewPlacesPerCheck = 5;
inline constexpr std::int64_t kLearningMs = 120'000;

// One connection ({"app", "address", "host", "country", "countryName", "owner", "asn"}, as the
// host gives them) with the new kinds joined by " and ".
[[nodiscard]] core::Json new_place_item(const core::Json& connection,
                                        const std::vector<std::string_view>& new_kinds,
                                        std::int64_t at_ms);

// Registers its app with the host's watched connection apps under "conn/{pipeline}/{node}" and
// unregisters it when destroyed. The scheduler drops a trigger's old state before it makes the
// new one for the same key, so the new registration stays.
class NewPlacePoller {
 public:
  NewPlacePoller(const core::Json& settings, std::string_view trigger_key,
                 std::shared_ptr<engine::PipelineHost> host);
  ~NewPlacePoller();
  NewPlacePoller(const NewPlacePoller&) = delete;
  NewPlacePoller& operator=(const NewPlacePoller&) = delete;

  // Up to five items, or the host's failure text. The first check reads back what was seen
  // before; the checks of the two minutes after it only learn.
  [[nodiscard]] engine::TriggerItems check(std::int64_t at_ms);
  [[nodiscard]] const std::string& key() const { return key_; }
  [[nodiscard]] const std::set<std::string>& seen() const { return seen_; }

 private:
  std::string key_;
  std::string app_;
  std::string what_;
  std::shared_ptr<engine::PipelineHost> host_;
  bool started_ = false;
  std::int64_t start_ms_ = 0;
  std::set<std::string> seen_;
};

[[nodiscard]] std::unique_ptr<engine::TriggerState> new_place_poll_start(
    const engine::TriggerStart& start);
// A test asks the host for the app's connections and shows the first, its address and host
// hidden in run history.
[[nodiscard]] registry::StepOutcome new_place_run(const registry::StepContext& context,
                                                  const core::Json& settings,
                                                  const core::Json& input);

}  // namespace talvick::pipelines::nodes::local
