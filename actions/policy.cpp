/*
 * Decides what may be proposed to the user and words it. build_candidates turns usage, startup
 * items and caches into a JSON list plus a map from each listed id to its target. make_proposals
 * takes chosen targets, checks them against the readings it is given, and stores the finished
 * proposals in the waiting map that proposal_status reads. quit_refusal serves both, so a
 * candidate's "protected" mark and a proposal's refusal follow the same rules. The process helpers
 * work out whether an app could be started again, and with which program and script.
 */
#include "actions/policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "actions/caches.h"
#include "core/text.h"
#include "core/unicode.h"
#include "monitor/apps.h"

namespace talvick::actions {

namespace {

// Changes the bytes A to Z and nothing else, so multi-byte UTF-8 characters stay whole and the
// locale has no say.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string system_critical_text(std::string_view name) {
  return fmt::format(
      "{} is a system-critical process. Ending it can freeze the computer, log you out or "
      "restart it, so Talvick never ends it.",
      name);
}

// lstat doesn't follow links, so a symbolic link to a file gives false here, while
// launchable_exe_path uses stat and accepts one.
bool regular_file(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Units are decimal and the byte count picks the unit before any rounding: 1,234,567,890 gives
// "1.2 GB" and 0 gives "0 KB".
std::string size_text(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (bytes < 1'000'000) return fmt::format("{:.0f} KB", b / 1000.0);
  if (bytes < 1'000'000'000) return fmt::format("{:.0f} MB", b / 1'000'000.0);
  return fmt::format("{:.1f} GB", b / 1'000'000'000.0);
}

// Rounds to the shown precision before formatting: 1,260,000,000 / 100,000,000 is 12.6, which
// rounds to 13 and prints as "1.3 GB". With lower_bound set that becomes "at least 1.3 GB".
std::string cache_size_text(std::uint64_t bytes, bool lower_bound) {
  const double b = static_cast<double>(bytes);
  std::string text;
  if (bytes >= 1'000'000'000)
    text = fmt::format("{:.1f} GB", std::nearbyint(b / 100'000'000.0) / 10.0);
  else if (bytes >= 1'000'000)
    text = fmt::format("{:.0f} MB", std::nearbyint(b / 1'000'000.0));
  else
    text = fmt::format("{:.0f} KB", std::nearbyint(b / 1000.0));
  return lower_bound ? "at least " + text : text;
}

// None means there is no objection. The order of the checks decides which reason is given when
// several apply.
std::optional<std::string> quit_refusal(const AppUsage& app) {
  if (app.is_self) return "That's Talvick itself.";
  if (app.critical) return system_critical_text(app.name);
  // One critical process is enough to refuse the whole app. PIDs 0 and 1 count as critical
  // whatever their name; on Linux 1 is the init process.
  for (const auto& p : app.processes)
    if (p.critical || p.pid < 2 || monitor::is_critical_system_process(p.pid, p.name, p.exe))
      return system_critical_text(app.name);
  // Here every process must lie in a protected path, so one outside it is enough to pass. The
  // empty check is needed because all_of is true for an empty list.
  if (!app.processes.empty() &&
      std::all_of(app.processes.begin(), app.processes.end(), [](const ProcessInfo& p) {
        return monitor::is_protected_system_path(
            p.exe ? std::optional<std::string_view>(*p.exe) : std::nullopt);
      }))
    return fmt::format(
        "{0} is part of {1}. Quitting it doesn't help: {1} starts it again when it's needed.",
        app.name, "the system");
  if (app.ai_runtime)
    return "That's the local AI Talvick uses. To free its memory, unload the model in the Ollama "
           "panel instead.";
  return std::nullopt;
}

// Finds the processes whose parent and responsible process both lie outside the list. With 10
// (parent 1), 11 and 12 (both parent 10), the result is 10 alone. The pointers refer into `ps`,
// which must outlive them unchanged.
std::vector<const ProcessInfo*> root_processes(const std::vector<ProcessInfo>& ps) {
  std::unordered_set<std::uint32_t> pids;
  for (const auto& p : ps) pids.insert(p.pid);
  std::vector<const ProcessInfo*> out;
  for (const auto& p : ps) {
    // A process named as its own parent doesn't count as having one inside; otherwise it could
    // never be a root.
    const bool parent_inside = p.parent_pid && *p.parent_pid != p.pid && pids.contains(*p.parent_pid);
    const bool resp_inside =
        p.responsible_pid && *p.responsible_pid != p.pid && pids.contains(*p.responsible_pid);
    if (!parent_inside && !resp_inside) out.push_back(&p);
  }
  // If 20 and 21 name each other as parent, neither is a root. Returning them all then gives
  // callers something to try; an empty list still gives an empty result.
  if (out.empty())
    for (const auto& p : ps) out.push_back(&p);
  return out;
}

bool is_script_interpreter(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  std::string name = ascii_lower(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // The suffix has to go before the version is stripped: in "python3.exe" the final "e" would stop
  // the loop below at once. "python3.12" loses "2", "1", "." and "3" and becomes "python".
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '.'))
    name.pop_back();
  static const std::set<std::string, std::less<>> kNames = {
      "py", "pyw", "node", "ruby", "perl", "rubyw", "python", "pythonw", "wscript", "cscript"};
  return !name.empty() && kNames.contains(name);
}

// Gives the path back only if it can be started now: absolute, a regular file once links are
// followed, and executable for the current user. Paths under /proc/ are refused because they
// vanish with their process.
std::optional<std::string> launchable_exe_path(std::string_view path) {
  if (path.size() <= 1 || path.front() != '/' || path.starts_with("/proc/")) return std::nullopt;
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (::access(p.c_str(), X_OK) != 0) return std::nullopt;
  return p;
}

std::optional<std::vector<std::string>> read_command_line(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[4096];
  // The last read usually comes up short and sets the fail state, so gcount() is needed to keep
  // those final bytes.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    // The size is checked after appending. 16 full reads make exactly 65536 bytes, which passes,
    // so a 17th is taken and the text can reach 69632.
    if (text.size() > 65536) break;
  }
  // Kernel threads and zombies have an empty command line, which counts as none.
  if (text.empty()) return std::nullopt;
  std::vector<std::string> args;
  std::string_view all = text;
  while (!all.empty()) {
    const auto end = all.find('\0');
    args.push_back(core::valid_utf8(all.substr(0, end)));
    // Linux ends each argument with a NUL, so "python3\0x.py\0" gives two arguments and no empty
    // third. Without a final NUL, as when the text was cut off, the rest becomes the last
    // argument.
    if (end == std::string_view::npos) break;
    all.remove_prefix(end + 1);
  }
  return args;
}

std::optional<std::string> script_of(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2) return std::nullopt;
    // With these options the program comes from a module or from inline code, so no later argument
    // may be taken for the script.
    if (a == "-m" || a == "-c" || a == "-e" || a == "-p" || a == "--eval" || a == "--print")
      return std::nullopt;
    // These take their value from the next argument, which would otherwise be mistaken for the
    // script.
    if (a == "-X" || a == "-W" || a == "-r" || a == "--require") {
      ++i;
      continue;
    }
    if (a.starts_with("-") || a.starts_with("//")) continue;
    // The first argument that isn't an option settles the answer. A relative path gives none,
    // since the working directory it belongs to isn't known here.
    if (a.size() >= 4 && a.front() == '/' && regular_file(a)) return a;
    return std::nullopt;
  }
  return std::nullopt;
}

// Takes the first root process that can be started again. An interpreter counts only with its
// script, so a result never names a bare interpreter; `read` is called for interpreters alone.
std::optional<ReopenInfo> reopen_info(const std::vector<ProcessInfo>& processes,
                                      CommandLineReader read) {
  for (const ProcessInfo* p : root_processes(processes)) {
    if (!p->exe) continue;
    if (is_script_interpreter(*p->exe)) {
      auto args = read(p->pid);
      if (!args) continue;
      auto script = script_of(*args);
      if (!script) continue;
      auto program = launchable_exe_path(*p->exe);
      if (!program) continue;
      return ReopenInfo{*program, *script};
    }
    if (auto program = launchable_exe_path(*p->exe)) return ReopenInfo{*program, std::nullopt};
  }
  return std::nullopt;
}

Candidates build_candidates(const std::vector<AppUsage>& apps, std::string_view mention,
                            const std::vector<StartupItem>& startup,
                            const std::vector<CacheEntry>& caches) {
  // The mention is lowercased but the ids are not, so an id has to be lowercase already to be
  // found in it.
  const std::string text = core::to_lower(mention);
  std::set<std::string> taken_ids;
  std::vector<const AppUsage*> taken;
  // The three passes below overlap; an app keeps the place of its first pass: mentioned apps, then
  // the top 10 by CPU, then by memory. Talvick itself is left out.
  auto take = [&](const AppUsage& a) {
    if (a.is_self || taken_ids.contains(a.id)) return;
    taken_ids.insert(a.id);
    taken.push_back(&a);
  };
  // Ids of one or two characters are skipped because they would turn up inside unrelated words.
  for (const auto& a : apps)
    if (a.id.size() > 2 && text.find(a.id) != std::string::npos) take(a);
  auto top10 = [&](auto less) {
    std::vector<const AppUsage*> order;
    for (const auto& a : apps) order.push_back(&a);
    std::stable_sort(order.begin(), order.end(), less);
    if (order.size() > 10) order.resize(10);
    return order;
  };
  for (const AppUsage* a : top10([](const AppUsage* x, const AppUsage* y) {
         // strong_order gives every float a place, NaN included. A plain > isn't a valid ordering
         // once a NaN is present, and the sort's behaviour would be undefined.
         return std::strong_order(x->cpu_percent, y->cpu_percent) > 0;
       }))
    take(*a);
  for (const AppUsage* a : top10([](const AppUsage* x, const AppUsage* y) {
         return x->memory_bytes > y->memory_bytes;
       }))
    take(*a);

  Candidates out;
  core::Json quit = core::Json::array(), turn_off = core::Json::array(), clear = core::Json::array();
  for (const AppUsage* a : taken) {
    core::Json e = core::Json::object();
    e["id"] = "quit:" + a->name;
    e["app"] = a->name;
    // JSON has no NaN or infinity, so those become null. Other values keep one decimal: 12.34
    // becomes 123.4, rounds to 123 and is stored as 12.3.
    if (std::isfinite(a->cpu_percent))
      e["cpuPercent"] = std::round(static_cast<double>(a->cpu_percent) * 10.0) / 10.0;
    else
      e["cpuPercent"] = nullptr;
    e["memoryMB"] = a->memory_bytes / 1'000'000;
    e["processes"] = a->process_count;
    e["protected"] = quit_refusal(*a).has_value();
    quit.push_back(std::move(e));
    // The key has to equal the "id" put into the JSON, because that id is what leads a choice back
    // to its target. Protected apps get a target too.
    out.targets["quit:" + a->name] = QuitApp{a->id, a->name};
  }
  for (const auto& item : startup) {
    if (!item.enabled) continue;
    turn_off.push_back(core::Json{{"id", "startup:" + item.id}, {"program", item.name}});
    out.targets["startup:" + item.id] = TurnOffStartupItem{item};
  }
  for (const auto& c : caches) {
    // Caches under 50 MB are left out, so sizeMB is at least 50.
    if (c.size < 50'000'000) continue;
    clear.push_back(core::Json{{"id", "cache:" + c.key}, {"cache", c.title}, {"sizeMB", c.size / 1'000'000}});
    out.targets["cache:" + c.key] = ClearCache{c.key};
  }
  out.json = core::Json{{"quitApp", quit}, {"turnOffStartupItem", turn_off}, {"clearCache", clear}};
  return out;
}

// The waiting lock is held to the end, also while `read` runs, so `read` must not need that lock.
// If the lock can't be had, the result is empty.
std::vector<ActionProposal> make_proposals(Actions& actions, const std::vector<AppUsage>& apps,
                                           const std::vector<CacheEntry>& caches,
                                           const std::vector<ChosenTarget>& chosen,
                                           const std::optional<std::string>& from,
                                           CommandLineReader read) {
  std::vector<ActionProposal> out;
  auto lock = actions.waiting.lock();
  if (!lock) return out;
  // Expired proposals are cleared out here, before new ones are added, which keeps the map from
  // growing without end.
  std::erase_if(**lock, [&](const auto& kv) {
    return actions.older_than(kv.second.created_ms, kProposalLifeMs);
  });
  for (const auto& [target, reason] : chosen) {
    ActionProposal p;
    if (const auto* q = std::get_if<QuitApp>(&target)) {
      auto app = std::find_if(apps.begin(), apps.end(), [&](const AppUsage& a) { return a.id == q->app_id; });
      // A chosen app missing from `apps` gives no proposal, whereas a chosen cache missing from
      // `caches` still gets one, with its key as title and a general effect.
      if (app == apps.end()) continue;
      // A refusal doesn't drop the proposal: it is stored and returned with the reason in
      // `refused`, so users of the result must look at that field.
      p.refused = quit_refusal(*app);
      p.facts = fmt::format("Using {:.0f}% of the CPU and {} of memory now, in {} process{}.",
                            static_cast<double>(app->cpu_percent), size_text(app->memory_bytes),
                            app->process_count, app->process_count == 1 ? "" : "es");
      // This settles only the wording of the undo text; the program and script found are not kept.
      const bool reopen = reopen_info(app->processes, read).has_value();
      p.title = fmt::format("Quit {}", q->app_name);
      p.effect = fmt::format(
          "Talvick asks {} to quit, like choosing Quit from its menu. If it doesn't offer to save "
          "first, unsaved work in it is lost.",
          q->app_name);
      p.undo = reopen ? "Can't be undone as such, but you can reopen it from the action log."
                      : "Can't be undone; you can start it again yourself.";
      p.risk = Risk::Medium;
      p.kind = ActionKind::EndApp;
    } else if (const auto* s = std::get_if<TurnOffStartupItem>(&target)) {
      p.title = fmt::format("Stop {} starting automatically", s->item.name);
      p.effect = fmt::format(
          "{} stops starting by itself from your next login. Nothing is removed, and what's "
          "running now keeps running.",
          s->item.name);
      p.undo = "Undo turns it back on, from the action log.";
      p.kind = ActionKind::DisableStartup;
    } else {
      const auto& key = std::get<ClearCache>(target).key;
      auto c = std::find_if(caches.begin(), caches.end(), [&](const CacheEntry& e) { return e.key == key; });
      if (c != caches.end() && c->in_use)
        p.refused = fmt::format("{} is running and using this cache. Quit it first.", *c->in_use);
      p.title = fmt::format("Clear the {}", c != caches.end() ? c->title : key);
      if (c != caches.end())
        p.effect = fmt::format(
            "The {0} ({1}{2}) moves to the {3}. {4} rebuilds it when needed, so some things are "
            "slower the first time. The space is freed when you empty the {3}.",
            c->title, c->cut_short ? "at least " : "", size_text(c->size), kTrash, c->owner);
      else
        p.effect = fmt::format("The cache moves to the {}.", kTrash);
      p.undo = fmt::format("Undo puts it back, from the action log, while it's still in the {}.", kTrash);
      p.kind = ActionKind::ClearCache;
    }
    // The id, reason and source must be set before the copy goes into the map, which is keyed by
    // that id. The move into `out` has to come last, since it leaves `p` without its contents.
    p.id = actions.make_id('p');
    p.reason = reason;
    p.from = from;
    (**lock)[p.id] = WaitingProposal{p, target, actions.clock().monotonic_ms()};
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace talvick::actions
