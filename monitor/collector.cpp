/*
 * Turns running totals from the system into rates and percentages by comparing each reading with
 * the one kept from before. prime() stores the first readings and must run before collect(), which
 * fills a snapshot and replaces the stored readings as it goes. Both use one process pass that
 * tracks programs by pid and start time, rereads kernel threads only now and then, and forgets
 * whatever is no longer listed. The resulting rows are grouped into apps, and machine CPU that the
 * apps don't account for is reported separately.
 */
#include "monitor/collector.h"

#include <array>
#include <cmath>
#include <limits>

namespace talvick::monitor {

namespace {

constexpr std::size_t kCommLength = 15;

std::string_view file_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == path.npos ? path : path.substr(slash + 1);
}

double seconds_since(core::Millis then, core::Millis now) {
  // At least a millisecond, so two readings at the same moment don't divide by zero.
  return std::max(static_cast<double>(now - then) / 1000.0, 0.001);
}

}  // namespace

bool counted_interface_name(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::string_view, 14> kPrefixes = {
      "lo",   "utun", "ipsec",  "tun", "tap", "gif",    "stf",
      "awdl", "llw",  "bridge", "anpi", "ap", "vmenet", "vmnet"};
  for (auto prefix : kPrefixes) {
    if (!lower.starts_with(prefix)) continue;
    // A prefix rules a name out only when it is the whole name or a digit follows: "tun0" and "lo"
    // are left out, while "tapper" and "Local Area Connection" go on to the word check.
    if (lower.size() == prefix.size() || (lower[prefix.size()] >= '0' && lower[prefix.size()] <= '9'))
      return false;
  }
  static constexpr std::array<std::string_view, 9> kWords = {
      "loopback", "vethernet", "hyper-v", "virtualbox", "vmware",
      "teredo",   "isatap",    "6to4",    "pseudo-interface"};
  for (auto word : kWords)
    if (lower.find(word) != std::string::npos) return false;
  return true;
}

std::uint64_t rate_per_second(std::uint64_t bytes, double seconds) {
  double v = std::round(static_cast<double>(bytes) / std::max(seconds, 0.001));
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// The initialisers read the member parts_, since the parameter has been moved from; this relies on
// parts_ being declared first. A clock passed in is held by reference and must outlive the
// collector.
Collector::Collector(CollectorParts parts)
    : parts_(std::move(parts)),
      clock_(parts_.clock ? *parts_.clock : core::system_clock()),
      stat_files_(std::make_unique<platform::StatFiles>(parts_.reader)) {}

// The process pass runs in baseline mode: it returns no rows and only records CPU ticks and byte
// counts, so the seconds and core count given to it have no effect.
void Collector::prime() {
  const core::Millis now = clock_.monotonic_ms();
  prev_cpu_ = parts_.reader.cpu_times();
  for (auto& i : parts_.reader.interfaces()) prev_if_[i.name] = {i.rx_bytes, i.tx_bytes};
  prev_if_ms_ = now;
  (void)read_rows(1, 1, true);
  prev_proc_ms_ = now;
}

void Collector::learn(Known& k, const platform::ProcStat& st) {
  platform::ProcIdentity id = parts_.reader.identity(st.pid);
  k.comm = st.comm;
  k.exe = std::move(id.exe);
  if (k.exe) {
    k.name = std::string(file_name(*k.exe));
  } else {
    k.name = st.comm;
    // The kernel keeps 15 bytes of the name; the command line may have the whole of it.
    if (st.comm.size() == kCommLength && !id.args.empty()) {
      std::string_view arg0 = file_name(id.args.front());
      // A process can put anything in its arguments, so the longer name is taken only if it begins
      // with the kernel's: "a-very-long-nam" becomes "a-very-long-name-indeed".
      if (arg0.starts_with(st.comm)) k.name = std::string(arg0);
    }
  }
  k.renderer = renderer_client_id(id.args);
  k.critical = is_critical_system_process(st.pid, k.name, k.exe);
  k.ai_runtime = is_ollama_process(k.name, k.exe);
  // With a login range of 1000 to 60000 and own uid 1000, uid 1001 is another session, but uid 0
  // is not and keeps its rows. An unknown uid doesn't count as another session either.
  k.other_session = id.uid && *id.uid != parts_.own_uid && *id.uid >= parts_.reader.login_uid_min() &&
                    *id.uid <= parts_.reader.login_uid_max();
}

std::vector<ProcessInfo> Collector::read_rows(double seconds, std::uint64_t cores, bool baseline) {
  // Entries met in this pass are stamped with its number; the sweeps at the end remove those with
  // an older stamp.
  ++pass_;
  const core::Millis now = clock_.monotonic_ms();
  const double tps = static_cast<double>(parts_.reader.ticks_per_second());
  std::vector<ProcessInfo> rows;
  const auto pids = parts_.reader.pids();
  rows.reserve(pids.size());
  for (std::uint32_t pid : pids) {
    if (auto kt = kernel_threads_.find(pid); kt != kernel_threads_.end()) {
      kt->second.listed = pass_;
      // A thread read on pass 1 is skipped through pass 30 and read again on pass 31.
      if (pass_ - kt->second.checked < kKernelRecheckPasses) continue;
    }
    auto st = stat_files_->stat(pid);
    // The process may have ended since it was listed. Its entry stays unstamped and is swept
    // below.
    if (!st) continue;
    if (st->kernel_thread) {
      kernel_threads_[pid] = {pass_, pass_};
      continue;
    }
    kernel_threads_.erase(pid);
    auto [it, fresh] = known_.try_emplace(Key{pid, st->start_ticks});
    Known& k = it->second;
    // A program that replaced itself (exec) keeps its pid and start time but not its name.
    if (fresh || k.comm != st->comm) learn(k, *st);
    // A process seen for the first time is compared with itself, so the CPU time of its whole life
    // doesn't appear as use in this tick.
    const std::uint64_t prev_ticks = fresh ? st->cpu_ticks : k.cpu_ticks;
    const bool moved = fresh || st->cpu_ticks != prev_ticks;
    const std::uint64_t dticks = st->cpu_ticks > prev_ticks ? st->cpu_ticks - prev_ticks : 0;
    k.cpu_ticks = st->cpu_ticks;
    k.seen = pass_;
    if (k.other_session || baseline) {
      // Storing the byte counts now lets the first collect() already give disk rates.
      if (baseline && !k.other_session && !k.io_known) {
        if (auto io = parts_.reader.io(pid)) {
          k.io = *io;
          k.io_known = true;
          k.io_at = now;
        }
      }
      continue;
    }

    ProcessInfo row;
    row.pid = pid;
    row.parent_pid = st->ppid ? std::optional<std::uint32_t>(st->ppid) : std::nullopt;
    row.name = k.name;
    row.exe = k.exe;
    // Share of the whole machine: 50 ticks at 100 per second, over 1 second on 2 cores, is 25 %.
    row.cpu_percent =
        fresh ? 0.0f
              : static_cast<float>(static_cast<double>(dticks) / tps / seconds * 100.0 /
                                   static_cast<double>(cores));
    row.memory_bytes = st->rss_bytes;
    // A process that used less than a tick can still have read or written: one whose counts
    // moved last time is read again, so a steady writer's bytes are counted on every pass.
    if (moved || k.io_moving) {
      if (auto io = parts_.reader.io(pid)) {
        if (k.io_known) {
          // Measured from this process's own last read, which may be several passes back: 8000
          // bytes after 4 seconds give 2000 per second.
          const double s = seconds_since(k.io_at, now);
          row.disk_read_bps =
              rate_per_second(io->read_bytes > k.io.read_bytes ? io->read_bytes - k.io.read_bytes : 0, s);
          row.disk_write_bps = rate_per_second(
              io->write_bytes > k.io.write_bytes ? io->write_bytes - k.io.write_bytes : 0, s);
          k.io_moving = io->read_bytes != k.io.read_bytes || io->write_bytes != k.io.write_bytes;
        }
        k.io = *io;
        k.io_known = true;
        k.io_at = now;
      } else {
        k.io_moving = false;  // not ours to read (another user's or the system's)
      }
    }
    row.critical = k.critical;
    row.ai_runtime = k.ai_runtime;
    row.renderer_client_id = k.renderer;
    rows.push_back(std::move(row));
  }
  // Processes that ended are forgotten, so a reused pid starts afresh.
  std::erase_if(known_, [this](const auto& e) { return e.second.seen != pass_; });
  // Tests the listing, not the last read, or threads skipped between rechecks would be forgotten
  // and read every pass.
  std::erase_if(kernel_threads_, [this](const auto& e) { return e.second.listed != pass_; });
  stat_files_->sweep();
  return rows;
}

void Collector::collect(Snapshot& out) {
  // Network interfaces: real adapters when the machine has any, else by name.
  {
    const core::Millis now = clock_.monotonic_ms();
    const double seconds = seconds_since(prev_if_ms_, now);
    prev_if_ms_ = now;
    auto list = parts_.reader.interfaces();
    const bool any_device =
        std::any_of(list.begin(), list.end(), [](const auto& i) { return i.has_device; });
    std::uint64_t rx = 0, tx = 0;
    std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> next;
    for (const auto& i : list) {
      // Stored even for interfaces not counted, because the choice between device and name can
      // change from one pass to the next.
      next[i.name] = {i.rx_bytes, i.tx_bytes};
      const bool counted = any_device ? i.has_device && i.name != "lo" : counted_interface_name(i.name);
      if (!counted) continue;
      auto prev = prev_if_.find(i.name);
      // A new interface has no earlier reading; its whole total would show as a burst, so it
      // counts from the next pass.
      if (prev == prev_if_.end()) continue;
      rx += i.rx_bytes > prev->second.first ? i.rx_bytes - prev->second.first : 0;
      tx += i.tx_bytes > prev->second.second ? i.tx_bytes - prev->second.second : 0;
    }
    prev_if_ = std::move(next);
    out.network.rx_bps = rate_per_second(rx, seconds);
    out.network.tx_bps = rate_per_second(tx, seconds);
  }
  // CPU.
  {
    platform::CpuTimes cpu = parts_.reader.cpu_times();
    const std::uint64_t total = cpu.total > prev_cpu_.total ? cpu.total - prev_cpu_.total : 0;
    const std::uint64_t idle = cpu.idle > prev_cpu_.idle ? cpu.idle - prev_cpu_.idle : 0;
    // If the total grew by 200 and idle by 50, usage is 75 %. Capping idle at the total keeps the
    // unsigned subtraction from wrapping.
    out.cpu.usage_percent =
        total ? static_cast<float>(static_cast<double>(total - std::min(idle, total)) * 100.0 /
                                   static_cast<double>(total))
              : 0.0f;
    // Never zero, because read_rows() divides by it; the CPU block must therefore run before the
    // process pass.
    out.cpu.logical_cores = std::max<std::uint64_t>(cpu.cores, 1);
    prev_cpu_ = cpu;
  }
  // Memory.
  {
    platform::MemoryFigures m = parts_.reader.memory();
    out.memory.total_bytes = m.total;
    out.memory.used_bytes = m.total > m.available ? m.total - m.available : 0;
    out.memory.swap_total_bytes = m.swap_total;
    out.memory.swap_used_bytes = m.swap_total > m.swap_free ? m.swap_total - m.swap_free : 0;
  }
  // Processes.
  const core::Millis now = clock_.monotonic_ms();
  const double seconds = seconds_since(prev_proc_ms_, now);
  prev_proc_ms_ = now;
  auto rows = read_rows(seconds, out.cpu.logical_cores, false);
  out.process_count = rows.size();
  // Cleared first because the loop adds to it and the caller may reuse a snapshot.
  out.disk = {};
  for (const auto& r : rows) {
    out.disk.read_bps += r.disk_read_bps;
    out.disk.write_bps += r.disk_write_bps;
  }
  // Takes the rows over, so the process count and disk totals have to be worked out before this.
  out.apps = group_processes_into_apps(std::move(rows), parts_.own_pid, parts_.desktop);
  float sum = -0.0f;
  for (const auto& a : out.apps) sum += a.cpu_percent;
  float rest = out.cpu.usage_percent - sum;
  // The apps' sum can exceed the machine's figure, as the two are read at different moments; the
  // difference is then 0, not negative.
  out.cpu.unattributed_percent = std::isnan(rest) ? 0.0f : std::max(0.0f, rest);
}

}  // namespace talvick::monitor
