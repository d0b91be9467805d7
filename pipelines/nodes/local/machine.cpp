/*
 * Turns the host's newest machine snapshot, or its list of an app's connections, into JSON items
 * for four local trigger types. Each type has a poller, which the scheduler calls through
 * PolledState and which keeps state between checks to decide when to report, and a run function,
 * which passes a non-null input on or builds an item from the present moment. Three types read the
 * machine through machine_sample; when that yields nothing, their pollers return no items and keep
 * their state. The connections type instead remembers the places it has seen, in memory and in a
 * private cursor of the host. The last two functions tie both halves to their type ids.
 */
#include "pipelines/nodes/local/machine.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "core/unicode.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::local {
namespace {

using core::Json;
using registry::StepError;
using registry::StepFailed;
using registry::StepOutput;

constexpr std::string_view kWholeComputer = "the whole computer";
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr double kMiB = 1024.0 * 1024.0;
// The same five minutes as kDefaultMinutes, in milliseconds. This one sets how long a stretch must
// last and the other is shown in the item, so they must change together.
constexpr std::int64_t kDefaultWindowMs = 300'000;
constexpr std::uint64_t kDefaultMinutes = 5;
constexpr float kDefaultPercent = 80;

// Null both for a missing member and for a value that is not an object, so callers can look into
// mistyped JSON without testing it first. A member that is present but null gives a real pointer,
// a difference share relies on. The pointer goes into `value` and lasts only as long as it does.
const Json* member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

// Borrows the string held in `value`, so the view must not outlive it. A missing member, one of
// another type and an empty text all come back empty.
std::string_view text_member(const Json& value, std::string_view name) {
  const Json* m = member(value, name);
  return m && m->is_string() ? std::string_view(m->get_ref<const std::string&>())
                             : std::string_view();
}

// A non-negative whole number, as the sampler writes its counters.
std::optional<std::uint64_t> counter(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // A number built from a signed integer is stored as signed even when it is positive, so the
  // unsigned test alone would miss it. A number stored as a float fails both tests, even 5.0.
  if (value->is_number_integer()) {
    auto v = value->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::uint64_t counter_or_zero(const Json& value, std::string_view name) {
  return counter(member(value, name)).value_or(0);
}

// The limit is tested by subtraction because max - b cannot wrap, while a + b could. With a at the
// maximum and b = 1, a > max - 1 holds and the result stays at the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// A 32-bit share; the sampler writes one that is not a finite number as null.
float share(const Json& value, std::string_view name) {
  const Json* m = member(value, name);
  if (!m) return 0;
  // NaN keeps "could not be measured" apart from a missing figure, which reads as 0. It travels
  // through the sums and ends up as null in the item.
  if (m->is_null()) return std::numeric_limits<float>::quiet_NaN();
  if (m->is_number()) return static_cast<float>(m->get<double>());
  return 0;
}

// An entry that is not an object still gives a sample, with an empty name and zero figures, so the
// list stays as long as the snapshot's.
AppSample read_app(const Json& app) {
  AppSample out;
  out.name = std::string(text_member(app, "name"));
  if (const Json* processes = member(app, "processes"); processes && processes->is_array()) {
    for (const Json& p : *processes) {
      auto pid = counter(member(p, "pid"));
      // An id too large for 32 bits is dropped rather than cut down, since a shortened one could
      // equal another process's id and mislead shares_process.
      if (pid && *pid <= std::numeric_limits<std::uint32_t>::max())
        out.process_ids.push_back(static_cast<std::uint32_t>(*pid));
    }
  }
  out.memory_bytes = counter_or_zero(app, "memoryBytes");
  out.disk_bps =
      saturating_add(counter_or_zero(app, "diskReadBps"), counter_or_zero(app, "diskWriteBps"));
  out.network_bps =
      saturating_add(counter_or_zero(app, "netRxBps"), counter_or_zero(app, "netTxBps"));
  out.cpu_percent = share(app, "cpuPercent");
  return out;
}

// Only the name is lower-cased here, so the needle must already be. An empty needle would match
// every name; the callers deal with that case before they get here.
bool name_contains(std::string_view name, std::string_view needle) {
  return core::to_lower(name).find(needle) != std::string::npos;
}

// Keeps the user's capitals, as this text is shown in items and messages. Matching uses
// app_needle, which trims the same way and then lower-cases.
std::string trimmed_app(const Json& settings) {
  return std::string(store::trim_unicode_space(text_member(settings, "app")));
}

// How long a stretch must last before it fires. Zero minutes gives a window of 0, which
// Stretch::advance meets on the first check past the line.
std::int64_t window_ms(const Json& settings) {
  auto minutes = whole_number(settings, "minutes");
  if (!minutes) return kDefaultWindowMs;
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Tested by division before multiplying, so the product always fits a signed 64-bit number.
  // Larger settings become the longest possible window instead of wrapping to a short or negative
  // one.
  if (*minutes > most / 60'000) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(*minutes * 60'000);
}

// Halves go away from zero: 2.25 becomes 22.5, then 23, then 2.3.
double round_one_decimal(double value) { return std::round(value * 10) / 10; }

// JSON has no NaN or infinity, so a figure that could not be measured is written as null.
Json rounded_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return round_one_decimal(value);
}

// Figures come out in the units that the "amount" setting is compared in, with 1024-based steps:
// 8,589,934,592 bytes of memory give 8.
double whole_computer_value(const MachineSample& sample, MetricKind kind) {
  switch (kind) {
    case MetricKind::Cpu:
      return sample.cpu_percent;
    case MetricKind::Memory:
      return static_cast<double>(sample.memory_used) / kGiB;
    case MetricKind::MemoryFree:
      // The counters are unsigned, so a used figure above the total would wrap to a huge amount of
      // free memory; it gives 0 instead.
      return sample.memory_total > sample.memory_used
                 ? static_cast<double>(sample.memory_total - sample.memory_used) / kGiB
                 : 0.0;
    case MetricKind::Disk:
      return static_cast<double>(sample.disk_bps) / kMiB;
    case MetricKind::Network:
      return static_cast<double>(sample.network_bps) / kMiB;
  }
  return 0;
}

// Free memory belongs to no app: its apps are ordered by their memory.
double app_value(const AppSample& app, MetricKind kind) {
  switch (kind) {
    case MetricKind::Cpu:
      return app.cpu_percent;
    case MetricKind::Memory:
    case MetricKind::MemoryFree:
      return static_cast<double>(app.memory_bytes) / kGiB;
    case MetricKind::Disk:
      return static_cast<double>(app.disk_bps) / kMiB;
    case MetricKind::Network:
      return static_cast<double>(app.network_bps) / kMiB;
  }
  return 0;
}

// IEEE 754 total order as a signed integer: −NaN < −∞ < … < −0 < +0 < … < +∞ < +NaN.
std::int64_t total_order_key(double value) {
  // For a negative value the shift yields all ones, and halving that as unsigned leaves every bit
  // but the sign set, so the XOR reverses the order of magnitudes. −1.0 (0xBFF0…0) becomes
  // 0xC00F…F and −2.0 (0xC000…0) becomes 0xBFFF…F, which is smaller as a signed number. For a
  // positive value the mask is 0 and the bits stay as they are.
  auto bits = std::bit_cast<std::int64_t>(value);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Names up to three apps with the highest figures, whether or not they match the app in the
// settings. The ranking holds pointers into sample.apps, so the sample must stay unchanged while
// it is in use.
std::string machine_use_top(const MachineSample& sample, MetricKind kind) {
  std::vector<std::pair<double, const AppSample*>> ranked;
  ranked.reserve(sample.apps.size());
  for (const AppSample& app : sample.apps) ranked.emplace_back(app_value(app, kind), &app);
  // Comparing the doubles directly would break the strict ordering std::stable_sort requires as
  // soon as one is NaN; the integer keys order every value. Apps with equal figures keep the
  // snapshot's order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return total_order_key(a.first) > total_order_key(b.first);
  });
  std::string out;
  const std::string_view unit = metric_unit(kind);
  for (std::size_t i = 0; i < ranked.size() && i < 3; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{} {}{}", ranked[i].second->name, round_one_decimal(ranked[i].first), unit);
  }
  return out;
}

// Takes the first three apps as they stand, with no sort, so it relies on the snapshot listing the
// highest CPU use first.
std::string cpu_high_top(const MachineSample& sample) {
  std::string out;
  for (std::size_t i = 0; i < sample.apps.size() && i < 3; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{} {:.0f}%", sample.apps[i].name, sample.apps[i].cpu_percent);
  }
  return out;
}

StepFailed plain_failure(std::string message) {
  StepError e;
  e.message = std::move(message);
  return StepFailed{std::move(e)};
}

// A scheduler state around one of the pollers, which never asks for a wait.
template <class Poller>
class PolledState final : public engine::TriggerState {
 public:
  // Builds the poller in place from whatever its constructor takes: settings and host for three of
  // them, settings, key and host for NewPlacePoller. That one cannot be copied, so it could not be
  // passed in ready-made.
  template <class... Args>
  explicit PolledState(Args&&... args) : poller_(std::forward<Args>(args)...) {}
  // A poller that returns a plain vector has it converted to a successful result here.
  // NewPlacePoller returns TriggerItems itself, so its failures reach the scheduler unchanged.
  engine::TriggerItems poll(std::uint64_t at_ms) override {
    return poller_.check(static_cast<std::int64_t>(at_ms));
  }
  std::optional<std::uint64_t> retry_at() override { return std::nullopt; }

 private:
  Poller poller_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The machine as the triggers read it

MachineSample read_machine_sample(const engine::Snapshot& snapshot) {
  MachineSample out;
  if (!snapshot.is_object()) return out;
  if (const Json* apps = member(snapshot, "apps"); apps && apps->is_array()) {
    out.apps.reserve(apps->size());
    for (const Json& app : *apps) out.apps.push_back(read_app(app));
  }
  // A null value used for an absent section. It has no members, so each figure looked up in it
  // reads as 0.
  static const Json kNone;
  const Json* memory = member(snapshot, "memory");
  const Json* disk = member(snapshot, "disk");
  const Json* network = member(snapshot, "network");
  const Json* cpu = member(snapshot, "cpu");
  out.memory_used = counter_or_zero(memory ? *memory : kNone, "usedBytes");
  out.memory_total = counter_or_zero(memory ? *memory : kNone, "totalBytes");
  out.disk_bps = saturating_add(counter_or_zero(disk ? *disk : kNone, "readBps"),
                                counter_or_zero(disk ? *disk : kNone, "writeBps"));
  out.network_bps = saturating_add(counter_or_zero(network ? *network : kNone, "rxBps"),
                                   counter_or_zero(network ? *network : kNone, "txBps"));
  out.cpu_percent = share(cpu ? *cpu : kNone, "usagePercent");
  return out;
}

std::optional<MachineSample> machine_sample(engine::PipelineHost& host, std::int64_t now_ms) {
  engine::SnapshotRef snapshot = host.current_snapshot();
  if (!snapshot) return std::nullopt;
  const Json* taken = member(*snapshot, "timestampMs");
  // Any number will do as a timestamp, a float too. An age of exactly 60,000 ms still counts as
  // fresh and 60,001 does not. A snapshot stamped later than `now_ms` has a negative age and
  // passes. The age test is written as a negated <=, so that an age of NaN is refused.
  if (!taken || !taken->is_number()) return std::nullopt;
  // Milliseconds since 1970 are exact in a double.
  if (!(static_cast<double>(now_ms) - taken->get<double>() <= static_cast<double>(kFreshSampleMs)))
    return std::nullopt;
  return read_machine_sample(*snapshot);
}

std::string app_needle(const Json& settings) {
  return core::to_lower(store::trim_unicode_space(text_member(settings, "app")));
}

std::optional<std::uint64_t> whole_number(const Json& settings, std::string_view key) {
  return counter(member(settings, key));
}

// ---------------------------------------------------------------------------------------------
// Computer or app use, and High CPU

MetricKind metric_kind(const Json& settings) {
  std::string_view metric = text_member(settings, "metric");
  if (metric == "memory") return MetricKind::Memory;
  if (metric == "memory_free") return MetricKind::MemoryFree;
  if (metric == "disk") return MetricKind::Disk;
  if (metric == "network") return MetricKind::Network;
  return MetricKind::Cpu;
}

// These are the texts metric_kind reads, so an item's "metric" leads back to the same kind. A
// setting it does not know comes out as "cpu".
std::string_view metric_name(MetricKind kind) {
  switch (kind) {
    case MetricKind::Cpu:
      return "cpu";
    case MetricKind::Memory:
      return "memory";
    case MetricKind::MemoryFree:
      return "memory_free";
    case MetricKind::Disk:
      return "disk";
    case MetricKind::Network:
      return "network";
  }
  return "cpu";
}

// These labels go with the divisors in whole_computer_value and app_value; a change of scale there
// needs a change here.
std::string_view metric_unit(MetricKind kind) {
  switch (kind) {
    case MetricKind::Cpu:
      return "%";
    case MetricKind::Memory:
    case MetricKind::MemoryFree:
      return "GB";
    case MetricKind::Disk:
    case MetricKind::Network:
      return "MB/s";
  }
  return "%";
}

std::optional<double> usable_amount(const Json& settings) {
  const Json* amount = member(settings, "amount");
  if (!amount || !amount->is_number()) return std::nullopt;
  double value = amount->get<double>();
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> machine_use_schedule(const Json& settings) {
  auto minutes = whole_number(settings, "minutes");
  // The five-minute default does not apply here: settings without minutes get no check period.
  if (!usable_amount(settings) || !minutes || *minutes < 1) return std::nullopt;
  return 15'000;
}

// All matching apps count together: with two matches at 1.5 and 0.5 the value is 2. A NaN from one
// of them makes the whole sum NaN.
double machine_use_value(const MachineSample& sample, MetricKind kind, std::string_view needle) {
  if (needle.empty() || kind == MetricKind::MemoryFree) return whole_computer_value(sample, kind);
  double sum = 0;
  for (const AppSample& app : sample.apps)
    if (name_contains(app.name, needle)) sum += app_value(app, kind);
  return sum;
}

// Stays in 32-bit floats throughout, so the poller compares it with its line at the same
// precision.
float cpu_high_value(const MachineSample& sample, std::string_view needle) {
  if (needle.empty()) return sample.cpu_percent;
  float sum = 0;
  for (const AppSample& app : sample.apps)
    if (name_contains(app.name, needle)) sum += app.cpu_percent;
  return sum;
}

Json machine_use_item(const MachineSample& sample, const Json& settings, std::int64_t since_ms) {
  const MetricKind kind = metric_kind(settings);
  const std::string needle = app_needle(settings);
  // Must be the same condition as in machine_use_value, or "what" would name an app while "value"
  // measured the whole computer.
  const bool whole = needle.empty() || kind == MetricKind::MemoryFree;
  // Stays null when the amount is unusable. The poller stops before that point, so such an item
  // can only come from a direct call such as a test run.
  Json amount = nullptr;
  if (auto a = usable_amount(settings)) amount = *a;
  return Json{
      {"what", whole ? std::string(kWholeComputer) : trimmed_app(settings)},
      {"metric", metric_name(kind)},
      {"value", rounded_or_null(machine_use_value(sample, kind, needle))},
      {"unit", metric_unit(kind)},
      {"direction", text_member(settings, "direction") == "under" ? "under" : "over"},
      {"amount", std::move(amount)},
      {"minutes", whole_number(settings, "minutes").value_or(kDefaultMinutes)},
      {"top", machine_use_top(sample, kind)},
      {"since", since_ms},
  };
}

Json cpu_high_item(const MachineSample& sample, const Json& settings, std::int64_t since_ms) {
  std::string what = trimmed_app(settings);
  if (what.empty()) what = kWholeComputer;
  return Json{
      {"what", std::move(what)},
      {"cpuPercent", rounded_or_null(cpu_high_value(sample, app_needle(settings)))},
      {"minutes", whole_number(settings, "minutes").value_or(kDefaultMinutes)},
      {"top", cpu_high_top(sample)},
      {"since", since_ms},
  };
}

// With a window of 300,000 ms, a stretch that begins at 1,000,000 fires on the first check at
// 1,300,000 or later, and since_ms still holds 1,000,000 for the item.
bool Stretch::advance(bool past_line, std::int64_t at_ms, std::int64_t window_ms) {
  if (!past_line) {
    started = false;
    fired = false;
    return false;
  }
  if (!started) {
    started = true;
    since_ms = at_ms;
  }
  // A clock that has been set back gives 0 rather than a negative length, and the stretch keeps
  // its first start.
  const std::int64_t lasted = at_ms > since_ms ? at_ms - since_ms : 0;
  // Once fired, the stretch stays silent however long it goes on; only a check on the good side
  // clears the flag.
  if (lasted < window_ms || fired) return false;
  fired = true;
  return true;
}

MachineUsePoller::MachineUsePoller(Json settings, std::shared_ptr<engine::PipelineHost> host)
    : settings_(std::move(settings)), host_(std::move(host)) {}

std::vector<Json> MachineUsePoller::check(std::int64_t at_ms) {
  auto sample = machine_sample(*host_, at_ms);
  // The stretch is left alone, so a gap in the measurements neither ends it nor stops its clock.
  // If the next fresh sample is still past the line, the time of the gap counts towards the
  // window.
  if (!sample) return {};
  auto amount = usable_amount(settings_);
  if (!amount) return {};
  // The unrounded value is compared, while the item shows one decimal. With an amount of 80, a
  // value of 80.04 is over the line yet appears as 80.
  const double value = machine_use_value(*sample, metric_kind(settings_), app_needle(settings_));
  // Strict both ways: a value equal to the amount is on the good side.
  const bool past =
      text_member(settings_, "direction") == "under" ? value < *amount : value > *amount;
  if (!stretch_.advance(past, at_ms, window_ms(settings_))) return {};
  return {machine_use_item(*sample, settings_, stretch_.since_ms)};
}

CpuHighPoller::CpuHighPoller(Json settings, std::shared_ptr<engine::PipelineHost> host)
    : settings_(std::move(settings)), host_(std::move(host)) {}

std::vector<Json> CpuHighPoller::check(std::int64_t at_ms) {
  auto sample = machine_sample(*host_, at_ms);
  if (!sample) return {};
  // Only a whole number counts: 82.5 is stored as a float, so it falls back to the default of 80.
  auto percent = whole_number(settings_, "percent");
  const float line = percent ? static_cast<float>(*percent) : kDefaultPercent;
  // The test below is a negated >, so a NaN value counts as busy. In MachineUsePoller both
  // comparisons are false for NaN, which puts it on the good side.
  const float value = cpu_high_value(*sample, app_needle(settings_));
  // At the line counts as busy.
  const bool busy = !(line > value);
  if (!stretch_.advance(busy, at_ms, window_ms(settings_))) return {};
  return {cpu_high_item(*sample, settings_, stretch_.since_ms)};
}

std::unique_ptr<engine::TriggerState> machine_use_poll_start(const engine::TriggerStart& start) {
  // The pollers use their host without testing it, so none may be made without one.
  if (!start.host) return nullptr;
  return std::make_unique<PolledState<MachineUsePoller>>(start.settings, start.host);
}

std::unique_ptr<engine::TriggerState> cpu_high_poll_start(const engine::TriggerStart& start) {
  if (!start.host) return nullptr;
  return std::make_unique<PolledState<CpuHighPoller>>(start.settings, start.host);
}

registry::StepOutcome machine_use_run(const registry::StepContext& context, const Json& settings,
                                      const Json& input) {
  if (!input.is_null()) return StepOutput{input, std::nullopt};
  auto sample = machine_sample(engine::pipeline_host(context), context.now_ms);
  // A run has to answer, so a missing sample is reported as a failure with a text, where the
  // poller just waits for its next check.
  if (!sample) return plain_failure(std::string(kNotMeasuredYet));
  return StepOutput{machine_use_item(*sample, settings, context.now_ms), std::nullopt};
}

registry::StepOutcome cpu_high_run(const registry::StepContext& context, const Json& settings,
                                   const Json& input) {
  if (!input.is_null()) return StepOutput{input, std::nullopt};
  auto sample = machine_sample(engine::pipeline_host(context), context.now_ms);
  if (!sample) return plain_failure(std::string(kNotMeasuredYet));
  return StepOutput{cpu_high_item(*sample, settings, context.now_ms), std::nullopt};
}

// ---------------------------------------------------------------------------------------------
// App opened or quit

std::optional<std::uint64_t> app_opened_schedule(const Json& settings) {
  if (trimmed_app(settings).empty()) return std::nullopt;
  return 5'000;
}

std::optional<std::uint64_t> new_place_schedule(const Json& settings) {
  if (trimmed_app(settings).empty()) return std::nullopt;
  return 10'000;
}

// The pointer goes into `apps` and is valid only while that vector lives unchanged. Callers that
// keep the app for longer must copy what they need.
const AppSample* find_running_app(const std::vector<AppSample>& apps, std::string_view app_text) {
  const std::string needle = core::to_lower(store::trim_unicode_space(app_text));
  if (needle.empty()) return nullptr;
  for (const AppSample& app : apps)
    if (name_contains(app.name, needle)) return &app;
  return nullptr;
}

// The order of the ids does not matter. An empty list on either side gives false, so a caller must
// decide for itself what missing ids mean.
bool shares_process(const std::vector<std::uint32_t>& now,
                    const std::vector<std::uint32_t>& before) {
  return std::any_of(now.begin(), now.end(), [&](std::uint32_t pid) {
    return std::find(before.begin(), before.end(), pid) != before.end();
  });
}

Json app_event_item(std::string_view app, std::string_view event, std::int64_t at_ms) {
  return Json{{"app", app}, {"event", event}, {"at", at_ms}};
}

AppOpenedPoller::AppOpenedPoller(Json settings, std::shared_ptr<engine::PipelineHost> host)
    : settings_(std::move(settings)), host_(std::move(host)) {}

std::vector<Json> AppOpenedPoller::check(std::int64_t at_ms) {
  auto sample = machine_sample(*host_, at_ms);
  if (!sample) return {};
  // Name and process ids are copied, because the sample they come from is gone by the next check.
  Seen now = NotRunning{};
  if (const AppSample* app = find_running_app(sample->apps, text_member(settings_, "app")))
    now = Running{app->name, app->process_ids};
  // Stored before anything is filtered or returned, so the next check compares with this one even
  // if its events are not wanted. A check without a fresh sample has already left, keeping the
  // older state.
  const Seen before = std::exchange(last_seen_, now);
  // Apps already running when the trigger is set up don't count.
  if (std::holds_alternative<NotChecked>(before)) return {};

  const auto* was = std::get_if<Running>(&before);
  const auto* is = std::get_if<Running>(&now);
  // A restart shows as the same name with none of the earlier ids: {10, 11} then {20} gives a quit
  // and an opened, {10, 11} then {11, 12} gives nothing. Two different names give no event,
  // because another app matching the text may simply have moved ahead in the list. Without earlier
  // ids there is nothing to compare, so no restart is reported.
  std::vector<std::pair<std::string, std::string_view>> events;
  if (!was && is) {
    events.emplace_back(is->name, "opened");
  } else if (was && !is) {
    events.emplace_back(was->name, "quit");
  } else if (was && is && was->name == is->name && !was->process_ids.empty() &&
             !shares_process(is->process_ids, was->process_ids)) {
    // Restarted between two checks.
    events.emplace_back(was->name, "quit");
    events.emplace_back(is->name, "opened");
  }
  // Any other setting, or none, lets both kinds through. Filtering comes after detection, so a
  // restart with "opened" chosen still yields its one item.
  const std::string_view when = text_member(settings_, "when");
  std::vector<Json> items;
  for (const auto& [name, event] : events) {
    if (when == "opened" && event != "opened") continue;
    if (when == "quit" && event != "quit") continue;
    items.push_back(app_event_item(name, event, at_ms));
  }
  return items;
}

std::unique_ptr<engine::TriggerState> app_opened_poll_start(const engine::TriggerStart& start) {
  if (!start.host) return nullptr;
  return std::make_unique<PolledState<AppOpenedPoller>>(start.settings, start.host);
}

registry::StepOutcome app_opened_run(const registry::StepContext& context, const Json& settings,
                                     const Json& input) {
  if (!input.is_null()) return StepOutput{input, std::nullopt};
  auto sample = machine_sample(engine::pipeline_host(context), context.now_ms);
  if (!sample) return plain_failure(std::string(kNotMeasuredYet));
  // A test has no earlier check to compare with, so it presents the current state as if it were
  // the event, and "test" says so in words.
  if (const AppSample* app = find_running_app(sample->apps, text_member(settings, "app"))) {
    return StepOutput{Json{{"app", app->name},
                           {"event", "opened"},
                           {"at", context.now_ms},
                           {"test", "it's running now"}},
                      std::nullopt};
  }
  // No sample holds an app that is not running, so the name comes from the settings.
  return StepOutput{Json{{"app", trimmed_app(settings)},
                         {"event", "quit"},
                         {"at", context.now_ms},
                         {"test", "it isn't running now"}},
                    std::nullopt};
}

// ---------------------------------------------------------------------------------------------
// App talks to a new country or network owner

namespace {

// Keeps "not known" as null in the item. text_member would turn it into an empty text.
Json text_or_null(const Json& value, std::string_view name) {
  const Json* m = member(value, name);
  return m && m->is_string() ? *m : Json(nullptr);
}

std::string join_kinds(const std::vector<std::string_view>& kinds) {
  std::string out;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) out += " and ";
    out += kinds[i];
  }
  return out;
}

}  // namespace

Json new_place_item(const Json& connection, const std::vector<std::string_view>& new_kinds,
                    std::int64_t at_ms) {
  Json asn = nullptr;
  if (auto n = counter(member(connection, "asn"))) asn = *n;
  return Json{
      {"app", text_member(connection, "app")},
      {"country", text_or_null(connection, "country")},
      {"countryName", text_or_null(connection, "countryName")},
      {"owner", text_or_null(connection, "owner")},
      {"asn", std::move(asn)},
      {"address", text_member(connection, "address")},
      {"host", text_or_null(connection, "host")},
      {"new", join_kinds(new_kinds)},
      {"at", at_ms},
  };
}

// The key serves twice: it names the watch registered with the host and the private cursor that
// holds the seen places. A different key would therefore start with no memory.
NewPlacePoller::NewPlacePoller(const Json& settings, std::string_view trigger_key,
                               std::shared_ptr<engine::PipelineHost> host)
    : key_("conn/" + std::string(trigger_key)),
      app_(trimmed_app(settings)),
      what_(text_member(settings, "what")),
      host_(std::move(host)) {
  if (host_) host_->watch_connections(key_, app_);
}

NewPlacePoller::~NewPlacePoller() {
  // Ends the watch under the same key. This is why copying is deleted: a destroyed copy would end
  // the watch the original still needs.
  if (host_) host_->unwatch_connections(key_);
}

engine::TriggerItems NewPlacePoller::check(std::int64_t at_ms) {
  // The learning time counts from the first check, not from construction, and begins anew with
  // each poller even when stored places were read back. It runs on through checks where the host
  // fails to list connections.
  if (!started_) {
    started_ = true;
    start_ms_ = at_ms;
    // What was seen before a restart; anything but an array of texts is ignored.
    if (auto stored = host_->read_private_cursor(key_)) {
      auto value = core::parse_json(*stored);
      if (value && value->is_array() &&
          std::all_of(value->begin(), value->end(), [](const Json& v) { return v.is_string(); })) {
        for (const Json& v : *value) {
          if (seen_.size() >= kMostSeenPlaces) break;
          seen_.insert(v.get<std::string>());
        }
      }
    }
  }
  // The first check has an age of 0 and learns; a check exactly 120,000 ms later already reports.
  // A clock set back also gives 0, so the poller learns again until the time has passed.
  const bool learning = (at_ms > start_ms_ ? at_ms - start_ms_ : 0) < kLearningMs;

  auto connections = host_->connections(app_);
  if (!connections) return std::unexpected(connections.error());

  bool changed = false;
  std::vector<Json> items;
  for (const Json& connection : *connections) {
    // A connection can offer a country and an owner. The prefixes "c:" and "o:" keep the two apart
    // in the one set. Unless the setting is exactly "owner" or "country", both are looked at.
    std::vector<std::pair<std::string, std::string_view>> candidates;
    if (what_ != "owner") {
      std::string_view country = text_member(connection, "country");
      if (!country.empty()) candidates.emplace_back("c:" + std::string(country), "country");
    }
    if (what_ != "country") {
      std::string_view owner = text_member(connection, "owner");
      // The number is preferred as the key, as it stays the same when the owner's name is spelled
      // differently: 64500 gives "o:64500". Without one, the lower-cased name makes spellings that
      // differ only in capitals one place.
      if (auto asn = counter(member(connection, "asn"))) {
        candidates.emplace_back("o:" + std::to_string(*asn), "owner");
      } else if (!owner.empty()) {
        candidates.emplace_back("o:" + core::to_lower(owner), "owner");
      }
    }
    std::vector<std::string_view> fresh;
    for (auto& [key, kind] : candidates) {
      // A full set learns nothing more, so those places are never reported.
      if (seen_.size() >= kMostSeenPlaces) continue;
      // The insert both tests and records the place, so a second connection to it in the same
      // check is no longer new.
      if (seen_.insert(std::move(key)).second) {
        fresh.push_back(kind);
        changed = true;
      }
    }
    // Places found while learning, or beyond the fifth item of a check, are already in the set by
    // now. They count as known from here on and are not reported later.
    if (!learning && !fresh.empty() && items.size() < kMostNewPlacesPerCheck)
      items.push_back(new_place_item(connection, fresh, at_ms));
  }
  // The whole set is written again, but only when it grew. This happens during learning too, so
  // those places are still known after a restart.
  if (changed) {
    Json list = Json::array();
    for (const std::string& key : seen_) list.push_back(key);
    host_->save_private_cursor(key_, core::to_json_text(list));
  }
  return items;
}

std::unique_ptr<engine::TriggerState> new_place_poll_start(const engine::TriggerStart& start) {
  if (!start.host) return nullptr;
  return std::make_unique<PolledState<NewPlacePoller>>(start.settings, start.key, start.host);
}

registry::StepOutcome new_place_run(const registry::StepContext& context, const Json& settings,
                                    const Json& input) {
  if (!input.is_null()) return StepOutput{input, std::nullopt};
  auto connections =
      engine::pipeline_host(context).connections(std::string(text_member(settings, "app")));
  if (!connections) return plain_failure(connections.error().message);
  // Having no connections is not a host failure, so it gets its own message. It also has to be
  // ruled out before front() below, which needs at least one element.
  if (connections->empty())
    return plain_failure(trimmed_app(settings) +
                         " isn't talking to anything on the internet right now.");
  // A test compares with nothing seen before, so no kinds are passed and "new" is an empty text.
  Json item = new_place_item(connections->front(), {}, context.now_ms);
  // Has to come before the item is moved into the output, because `text` borrows from it. A null
  // host reads as empty and is skipped.
  for (const char* name : {"address", "host"}) {
    std::string_view text = text_member(item, name);
    if (!text.empty()) context.hidden.emplace_back(text);
  }
  return StepOutput{std::move(item), std::nullopt};
}

// ---------------------------------------------------------------------------------------------
// The family's entries and watchers

void attach_machine_steps(std::vector<registry::NodeType>& types) {
  // Entries with other type ids are left as they are, and an id of this family that is absent from
  // the list is passed over without an error.
  for (registry::NodeType& t : types) {
    if (t.type_id == "local.machine.use") {
      t.run_fn = machine_use_run;
    } else if (t.type_id == "local.cpu.high") {
      t.run_fn = cpu_high_run;
    } else if (t.type_id == "local.app.opened") {
      t.run_fn = app_opened_run;
    } else if (t.type_id == "local.connections.new") {
      t.run_fn = new_place_run;
    }
  }
}

// The ids must equal those in attach_machine_steps, or a trigger would be polled under one id and
// run under another.
void add_machine_watchers(engine::TriggerWatchers& watchers) {
  watchers.add("local.machine.use", machine_use_poll_start);
  watchers.add("local.cpu.high", cpu_high_poll_start);
  watchers.add("local.app.opened", app_opened_poll_start);
  watchers.add("local.connections.new", new_place_poll_start);
}

}  // namespace talvick::pipelines::nodes::local
