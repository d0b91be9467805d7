/*
 * Ends an app's processes, or a chosen few of them, together with their children, in two steps:
 * first a plan to look at, later a run of that plan. kill_prepare joins the monitor's app list
 * with a fresh read of /proc, and build_kill_plan walks the process tree from the chosen roots,
 * marking what has to be left alone. Plans wait in Actions under their id, behind one mutex, until
 * they are run, dismissed or too old. kill_run takes a plan once and checks each process again
 * before signalling it, because a pid may have changed hands meanwhile. Afterwards it reads /proc
 * again to find programs that came back, and logs the whole run as one entry.
 */
#include "actions/kill.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <fstream>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "actions/log.h"
#include "actions/policy.h"
#include "monitor/apps.h"
#include "platform/processes.h"

namespace talvick::actions {

namespace {

using core::Json;
using core::OrderedJson;

constexpr std::string_view kOutOfDate = kKillPlanOutOfDate;
// Also serves as a marker: build_kill_facts compares skip reasons with this text, so the plan has
// to use this very constant.
constexpr std::string_view kOtherAccount = "Another account on this computer runs it.";

// Opens the name relative to an already open process folder. It reads once, so anything past the
// limit is cut off, and an empty file counts as a failure just like one that can't be read.
std::optional<std::string> read_small(int dir, const char* name, std::size_t limit = 8192) {
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out(limit, '\0');
  const ssize_t n = ::read(fd, out.data(), limit);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The kernel gives the boot time as seconds since 1970 on the "btime " line, whose prefix is 6
// characters long. If the line is missing the result is 0, and start times then count from boot;
// they look far older than any run, so no program is reported as restarted.
std::uint64_t boot_time_s(const std::string& proc) {
  std::ifstream in(proc + "/stat");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("btime ")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// A clock set before 1970 gives 0 here instead of wrapping to a huge unsigned number.
std::uint64_t wall_s(core::Clock& clock) {
  const auto ms = clock.now_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms) / 1000;
}

// With home /home/u, /home/u/bin/x becomes ~/bin/x. The test for an empty home is needed because
// every path starts with an empty string and would get a stray "~".
std::string shorten_home(const std::string& path, const std::optional<std::string>& home) {
  if (home && !home->empty() && path.starts_with(*home)) return "~" + path.substr(home->size());
  return path;
}

}  // namespace

// Builds one row per user-space process. Processes come and go during the walk, so one that
// vanishes halfway is skipped without an error; a folder that can't be opened at all gives an
// empty table.
ProcessTable snapshot_processes(const std::string& proc) {
  ProcessTable table;
  const std::uint64_t ticks = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  const std::uint64_t boot = boot_time_s(proc);
  const uid_t me = ::getuid();
  DIR* dir = ::opendir(proc.c_str());
  if (!dir) return table;
  const int proc_fd = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    std::uint32_t pid = 0;
    const std::string_view name(e->d_name);
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name has to be a number, which leaves out entries such as "self" and "stat".
    if (ec != std::errc() || p != name.data() + name.size()) continue;
    // The open folder stays tied to this one process. If it exits and its pid is given away, the
    // reads below fail instead of mixing two processes in one row.
    const int fd = ::openat(proc_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    const bool have_owner = ::fstat(fd, &st) == 0;
    auto text = read_small(fd, "stat");
    if (!text) {
      ::close(fd);
      continue;
    }
    auto parsed = platform::parse_proc_stat(*text, 4096);
    if (!parsed || parsed->kernel_thread) {
      ::close(fd);
      continue;
    }
    ProcessRow row;
    row.pid = pid;
    char buf[4096];
    // readlinkat doesn't end the text with a zero, so the length n is what bounds it. The call
    // fails for processes we may not inspect, and exe then stays empty.
    const ssize_t n = ::readlinkat(fd, "exe", buf, sizeof buf);
    ::close(fd);
    if (n > 0) {
      std::string exe(buf, static_cast<std::size_t>(n));
      // Linux adds this to the link once the program's file has been removed or replaced, for
      // example by an update. Without it the path can still be matched with a copy started later
      // from the same place.
      constexpr std::string_view kDeleted = " (deleted)";
      if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
      // Such a program was started from memory and has no file whose path could be shown or
      // compared.
      if (!exe.starts_with("/memfd:")) row.exe = std::move(exe);
    }
    // The file name is preferred because the kernel cuts comm to 15 characters; comm serves when
    // there is no path.
    row.name = row.exe ? std::filesystem::path(*row.exe).filename().string() : parsed->comm;
    // A parent of 0 means there is none, so the upward walks end here.
    if (parsed->ppid != 0) row.parent = parsed->ppid;
    row.start_ticks = parsed->start_ticks;
    // Ticks count from boot. At 100 ticks a second, 12345 ticks is 123 s after boot, with the
    // fraction dropped.
    row.start_time = boot + (ticks ? parsed->start_ticks / ticks : 0);
    row.other_account = have_owner && st.st_uid != me;
    table[pid] = std::move(row);
  }
  ::closedir(dir);
  return table;
}

// Takes an object with named fields, or an array of two or three values in the same order. Missing
// or null pids leave the list empty, which the planner reads as the whole app.
core::Result<KillSubject> read_kill_subject(const Json& v) {
  const auto unusable = [](std::string what) {
    return core::fail(core::ErrorKind::InvalidInput, std::move(what));
  };
  KillSubject s;
  const Json* app = nullptr;
  const Json* label = nullptr;
  const Json* pids = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("appId"); it != v.end()) app = &*it;
    if (auto it = v.find("label"); it != v.end()) label = &*it;
    if (auto it = v.find("pids"); it != v.end()) pids = &*it;
  } else if (v.is_array() && (v.size() == 2 || v.size() == 3)) {
    app = &v[0];
    label = &v[1];
    if (v.size() == 3) pids = &v[2];
  } else {
    return unusable("invalid type: expected struct KillSubject");
  }
  if (!app) return unusable("missing field `appId`");
  if (!label) return unusable("missing field `label`");
  if (!app->is_string() || !label->is_string()) return unusable("invalid type: expected a string");
  s.app_id = app->get<std::string>();
  s.label = label->get<std::string>();
  if (pids && !pids->is_null()) {
    if (!pids->is_array()) return unusable("invalid type: expected a sequence");
    if (pids->size() > 100'000) return unusable("too many processes");
    for (const auto& p : *pids) {
      // Larger numbers are refused because the narrowing would quietly pick another process:
      // 4294967297 would turn into pid 1.
      if (!p.is_number_unsigned() || p.get<std::uint64_t>() > UINT32_MAX)
        return unusable("invalid value: expected u32");
      s.pids.push_back(p.get<std::uint32_t>());
    }
  }
  return s;
}

// Absent values are written as null, so the keys are the same for each plan. The facts, the undo
// and the pid set stay behind in the stored plan.
OrderedJson kill_plan_json(const KillPlan& plan) {
  OrderedJson o = OrderedJson::object();
  o["id"] = plan.id;
  o["title"] = plan.title;
  OrderedJson list = OrderedJson::array();
  for (const auto& p : plan.processes) {
    OrderedJson e = OrderedJson::object();
    e["pid"] = p.pid;
    e["name"] = p.name;
    e["depth"] = p.depth;
    e["otherApp"] = p.other_app ? OrderedJson(*p.other_app) : OrderedJson(nullptr);
    e["skipped"] = p.skipped ? OrderedJson(*p.skipped) : OrderedJson(nullptr);
    list.push_back(std::move(e));
  }
  o["processes"] = std::move(list);
  o["toEnd"] = plan.to_end;
  o["refused"] = plan.refused ? OrderedJson(*plan.refused) : OrderedJson(nullptr);
  o["leftBehind"] = plan.left_behind;
  o["launchd"] = OrderedJson::array();
  OrderedJson fixes = OrderedJson::array();
  for (const KillFix& f : plan.fixes) {
    OrderedJson e = OrderedJson::object();
    e["id"] = f.id;
    e["title"] = f.title;
    e["detail"] = f.detail;
    e["byTalvick"] = f.by_talvick;
    e["steps"] = f.steps;
    fixes.push_back(std::move(e));
  }
  o["fixes"] = std::move(fixes);
  return o;
}

// Sums the plan up as plain data: who started it, what ends, what stays and what else is running.
// The lists of ending processes and of other apps are capped, so a large tree can't make it grow
// without limit.
Json build_kill_facts(const std::string& label, const std::vector<KillPlanProcess>& processes,
                      const ProcessTable& live, const std::vector<std::string>& left_behind,
                      const std::vector<std::string>& other_apps,
                      const std::optional<std::string>& home) {
  Json f = Json::object();
  f["kill"] = label;
  // Looks only at the roots, since the parent of a deeper process is in the plan already. The set
  // drops repeats and sorts the names.
  std::set<std::string> started_by;
  for (const auto& p : processes) {
    if (p.depth != 0) continue;
    auto row = live.find(p.pid);
    if (row == live.end() || !row->second.parent) continue;
    auto parent = live.find(*row->second.parent);
    if (parent != live.end()) started_by.insert(parent->second.name);
  }
  f["startedBy"] = Json(std::vector<std::string>(started_by.begin(), started_by.end()));
  std::map<std::string, std::uint64_t> counts;
  // emplace keeps the first process seen under a name, and that one stands for the group when its
  // program and other app are looked up.
  std::map<std::string, const KillPlanProcess*> first;
  for (const auto& p : processes) {
    if (p.skipped) continue;
    ++counts[p.name];
    first.emplace(p.name, &p);
  }
  std::vector<std::pair<std::string, std::uint64_t>> order(counts.begin(), counts.end());
  // The pairs arrive in name order and a stable sort keeps that order for ties: a 1, b 5, c 1
  // becomes b, a, c.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (order.size() > 20) order.resize(20);
  Json ends = Json::array();
  for (const auto& [name, count] : order) {
    const KillPlanProcess* p = first.at(name);
    Json e = Json::object();
    e["count"] = count;
    e["name"] = name;
    auto row = live.find(p->pid);
    if (row != live.end() && row->second.exe)
      e["program"] = shorten_home(*row->second.exe, home);
    else
      e["program"] = nullptr;
    e["shownUnderOtherApp"] = p->other_app ? Json(*p->other_app) : Json(nullptr);
    ends.push_back(std::move(e));
  }
  f["endsProcesses"] = std::move(ends);
  Json kept = Json::array();
  // Processes of other accounts are left out here, though the plan itself still shows them as
  // skipped.
  for (const auto& p : processes)
    if (p.skipped && *p.skipped != kOtherAccount) kept.push_back(Json{{"name", p.name}, {"why", *p.skipped}});
  f["keptRunning"] = std::move(kept);
  f["chargedToItButNotEnded"] = left_behind;
  f["launchd"] = Json::array();
  f["talvickCanDo"] = Json::array();
  std::vector<std::string> others = other_apps;
  // The caller passes these with the highest CPU use first, so the cut drops the least busy ones.
  if (others.size() > 25) others.resize(25);
  f["otherRunningApps"] = others;
  return f;
}

// The process table, own pid and time come in as arguments, so a plan can be built for a made-up
// machine. It fails only when the app or the chosen processes are gone from the snapshot; other
// objections go into plan.refused, and the tree is still filled in.
core::Result<KillPlan> build_kill_plan(const std::vector<monitor::AppUsage>& apps,
                                       const KillSubject& subject, const ProcessTable& live,
                                       const std::optional<std::string>& home, std::string id,
                                       std::uint32_t own_pid, core::Millis now_ms) {
  auto app_it = std::find_if(apps.begin(), apps.end(), [&](const auto& a) { return a.id == subject.app_id; });
  if (app_it == apps.end()) return core::fail("It isn't running any more.");
  const monitor::AppUsage& app = *app_it;
  std::vector<std::uint32_t> chosen;
  // A requested pid counts only if it belongs to this app, so a request can't name a process of
  // another one as a root.
  const std::unordered_set<std::uint32_t> wanted(subject.pids.begin(), subject.pids.end());
  for (const auto& p : app.processes)
    if (subject.pids.empty() || wanted.contains(p.pid)) chosen.push_back(p.pid);
  if (chosen.empty()) return core::fail("It isn't running any more.");
  const std::unordered_set<std::uint32_t> chosen_set(chosen.begin(), chosen.end());

  struct Shown {
    const monitor::AppUsage* app;
    const monitor::ProcessInfo* process;
  };
  // Records which app the monitor lists each pid under, which may differ from the app whose tree
  // it sits in.
  std::unordered_map<std::uint32_t, Shown> shown;
  for (const auto& a : apps)
    for (const auto& p : a.processes) shown[p.pid] = Shown{&a, &p};

  // Walks up from Talvick's own process. If terminal 200 started shell 300 and that started
  // Talvick 400, the set is {300, 200}: ending either could take Talvick down in the middle of a
  // run.
  std::unordered_set<std::uint32_t> ancestors;
  if (auto me = live.find(own_pid); me != live.end()) {
    const ProcessRow* row = &me->second;
    while (row->parent) {
      const std::uint32_t parent = *row->parent;
      // A failed insert means the pid was already passed. The table isn't read in one instant, so
      // reused pids could form a loop, and this ends it.
      if (parent < 2 || !ancestors.insert(parent).second) break;
      auto it = live.find(parent);
      if (it == live.end()) break;
      row = &it->second;
    }
  }
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
  for (const auto& [pid, row] : live)
    if (row.parent) children[*row.parent].push_back(pid);
  // Sorted so that the same processes always give the same order in the plan, whatever order the
  // table hands them out in.
  for (auto& [_, list] : children) std::sort(list.begin(), list.end());

  // Keeps only chosen processes whose parent isn't chosen too; the others are reached as children.
  // With 10, its child 11, and 50 chosen, the starts are 10 and 50.
  std::vector<std::uint32_t> starts;
  for (std::uint32_t pid : chosen) {
    auto row = live.find(pid);
    if (row == live.end()) continue;
    if (row->second.parent && chosen_set.contains(*row->second.parent)) continue;
    starts.push_back(pid);
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

  KillPlan plan;
  plan.id = std::move(id);
  plan.title = subject.label;
  // A queue makes the walk go level by level, so a parent is ahead of its children in the plan.
  // kill_run relies on this when it tells a child that went with its parent from one it had to
  // end.
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue;
  for (std::uint32_t pid : starts) queue.emplace_back(pid, 0);
  std::unordered_set<std::uint32_t> visited;
  std::vector<const ProcessRow*> root_rows;
  while (!queue.empty()) {
    auto [pid, depth] = queue.front();
    queue.pop_front();
    // One start may also be a deeper descendant of another, and the first visit settles its depth.
    if (!visited.insert(pid).second || live.empty()) continue;
    auto row_it = live.find(pid);
    if (row_it == live.end()) continue;
    const ProcessRow& row = row_it->second;
    auto shown_it = shown.find(pid);
    const monitor::ProcessInfo* snap = shown_it == shown.end() ? nullptr : shown_it->second.process;
    // The first reason that fits wins. Talvick and what it runs inside come first, so they are
    // named as such even when a later test would fit as well.
    std::optional<std::string> reason;
    if (pid == own_pid) reason = "That's Talvick itself.";
    else if (ancestors.contains(pid)) reason = "Talvick runs inside it.";
    else if (row.other_account) reason = std::string(kOtherAccount);
    else if (pid < 2 || (snap && snap->critical) || monitor::is_critical_system_process(pid, row.name, row.exe))
      reason = "System-critical: ending it can freeze or restart the computer.";
    else if (snap && snap->ai_runtime) reason = "The local AI Talvick uses.";
    KillPlanProcess entry;
    entry.pid = pid;
    entry.name = row.name;
    entry.depth = depth;
    entry.skipped = reason;
    // Together with the pid this identifies the process later on, since a reused pid comes with
    // another start time.
    entry.start_ticks = row.start_ticks;
    if (shown_it != shown.end() && shown_it->second.app->id != app.id && !shown_it->second.app->is_self)
      entry.other_app = shown_it->second.app->name;
    if (depth == 0) root_rows.push_back(&row);
    plan.processes.push_back(std::move(entry));
    // Nothing below a skipped process is queued, so its children are left running along with it.
    if (!reason)
      if (auto kids = children.find(pid); kids != children.end())
        for (std::uint32_t kid : kids->second) queue.emplace_back(kid, depth + 1);
  }

  // The app-wide rule applies only when the whole app is meant, not when single processes were
  // picked.
  if (subject.pids.empty()) plan.refused = quit_refusal(app);
  if (!plan.refused)
    for (const auto& p : plan.processes)
      if (p.depth == 0 && p.skipped) {
        plan.refused = fmt::format("{}: {}", p.name, *p.skipped);
        break;
      }
  // One root outside the system folders is enough to go ahead. The check for no roots is needed
  // because all_of is true for an empty list.
  if (!plan.refused && !root_rows.empty() &&
      std::all_of(root_rows.begin(), root_rows.end(), [](const ProcessRow* r) {
        return monitor::is_protected_system_path(r->exe ? std::optional<std::string_view>(*r->exe) : std::nullopt);
      }))
    plan.refused = fmt::format("{} is part of {}. It's started again when it's needed, so Talvick doesn't end it.",
                               subject.label, "the system");
  // Takes in the skipped ones too, so that kill_run doesn't later mistake one of them for a
  // restarted program.
  for (const auto& p : plan.processes) plan.pids.insert(p.pid);

  // Processes the monitor charges to something in the plan though they aren't in its tree, such as
  // a helper whose parent has changed. They are only reported: three of a kind show as "name ×3",
  // a single one as just the name.
  std::map<std::string, std::uint64_t> behind;
  for (const auto& p : app.processes)
    if (!plan.pids.contains(p.pid) && p.responsible_pid && plan.pids.contains(*p.responsible_pid)) ++behind[p.name];
  std::vector<std::pair<std::string, std::uint64_t>> order(behind.begin(), behind.end());
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [name, count] : order)
    plan.left_behind.push_back(count == 1 ? name : fmt::format("{} \u00d7{}", name, count));

  std::vector<const monitor::AppUsage*> others;
  for (const auto& a : apps)
    if (a.id != app.id && !a.is_self && !a.critical) others.push_back(&a);
  // strong_order puts even a NaN in a fixed place, where a plain comparison would break the
  // ordering that sorting needs.
  std::stable_sort(others.begin(), others.end(), [](const auto* x, const auto* y) {
    return std::strong_order(x->cpu_percent, y->cpu_percent) > 0;
  });
  std::vector<std::string> other_names;
  for (const auto* a : others) other_names.push_back(a->name);
  plan.facts = build_kill_facts(subject.label, plan.processes, live, plan.left_behind, other_names, home);
  // An undo is offered only for a whole app; a few picked processes can't be brought back by
  // opening the app again.
  if (subject.pids.empty())
    if (auto info = reopen_info(app.processes)) plan.undo = UndoReopen{info->program, info->script};
  // The paths are kept now because they can't be read once the processes have ended, and kill_run
  // needs them to recognise a restart.
  for (std::uint32_t pid : plan.pids) {
    auto row = live.find(pid);
    plan.program_by_pid[pid] = row == live.end() ? std::nullopt : row->second.exe;
  }
  plan.to_end = static_cast<std::uint64_t>(std::count_if(
      plan.processes.begin(), plan.processes.end(), [](const auto& p) { return !p.skipped; }));
  plan.created_ms = now_ms;
  return plan;
}

// Drops expired plans before handing over the lock, so each lookup under it sees only plans that
// may still be used. The caller must hold on to the returned lock while it touches the map, and
// must not call this again meanwhile, as the mutex can't be locked twice.
std::unique_lock<std::mutex> lock_kill_plans(Actions& actions) {
  std::unique_lock lock(actions.kill_plans().mutex);
  std::erase_if(actions.kill_plans().plans, [&](const auto& kv) {
    return actions.older_than(kv.second.created_ms, kKillPlanLifeMs);
  });
  return lock;
}

core::Result<OrderedJson> kill_prepare(ActionContext& ctx, const KillSubject& subject) {
  // A missing sampler and one that has nothing yet give the same answer.
  auto apps = ctx.snapshot ? ctx.snapshot() : std::nullopt;
  if (!apps) return core::fail("no sample yet");
  std::optional<std::string> home;
  if (const char* h = std::getenv("HOME"); h && *h) home = std::string(h);
  // Reading /proc and building the plan happen before the lock is taken, so other calls on plans
  // don't wait for them.
  const ProcessTable live = snapshot_processes();
  std::string id = ctx.actions.make_id('k');
  auto plan = TRY(build_kill_plan(*apps, subject, live, home, std::move(id),
                                  static_cast<std::uint32_t>(::getpid()),
                                  ctx.actions.clock().monotonic_ms()));
  OrderedJson json = kill_plan_json(plan);
  auto lock = lock_kill_plans(ctx.actions);
  // std::move is only a cast at this point: plan.id is still intact when it picks the slot, and
  // the contents move in the assignment. The JSON had to be made before this.
  ctx.actions.kill_plans().plans[plan.id] = std::move(plan);
  return json;
}

// An id that is unknown or expired changes nothing and isn't an error.
void kill_dismiss(Actions& actions, const std::string& id) {
  auto lock = lock_kill_plans(actions);
  actions.kill_plans().plans.erase(id);
}

core::Status kill_fix(Actions& actions, const std::string& id, const std::string& fix_id) {
  auto lock = lock_kill_plans(actions);
  auto plan = actions.kill_plans().plans.find(id);
  if (plan == actions.kill_plans().plans.end()) return core::fail(std::string(kOutOfDate));
  const auto& fixes = plan->second.fixes;
  if (std::none_of(fixes.begin(), fixes.end(), [&](const KillFix& f) { return f.id == fix_id; }))
    return core::fail(std::string(kOutOfDate));
  // No fix can be applied on this desktop yet: one that existed would have been refused above.
  return core::fail(std::string(kOutOfDate));
}

namespace {

// The process still runs under the plan's name, not a zombie, and is the one the plan saw.
bool still_running_as(const KillPlanProcess& p, std::optional<std::string>* exe) {
  if (!process_runs({p.pid, p.name})) return false;
  auto key = platform::read_process_key(p.pid);
  // Different start ticks mean that the pid now belongs to another process, which must not be
  // signalled. A recorded 0 stands for unknown and skips the comparison.
  if (!key || (p.start_ticks && key->start_ticks != p.start_ticks)) return false;
  // Hands back the path as it is now, since a process may have switched to another program after
  // the plan was made.
  if (exe) *exe = key->exe;
  return true;
}

struct Outcome {
  std::string name;
  std::uint32_t pid;
  // The totals in kill_run are counted by comparing this text, so a new state has to be added
  // there as well.
  std::string state;
  std::optional<std::string> detail;
};

}  // namespace

core::Result<OrderedJson> kill_run(ActionContext& ctx, const std::string& id, const KillProgress& progress) {
  KillPlan plan;
  {
    auto lock = lock_kill_plans(ctx.actions);
    auto it = ctx.actions.kill_plans().plans.find(id);
    if (it == ctx.actions.kill_plans().plans.end()) return core::fail(std::string(kOutOfDate));
    if (it->second.ran) return core::fail("This has already run.");
    if (it->second.refused) return core::fail(*it->second.refused);
    // Set under the same lock as the check above, so two calls at once can't both run the plan.
    // The copy then lets the long waits below go on without holding the lock.
    it->second.ran = true;
    plan = it->second;
  }
  const auto& t = ctx.actions.timings;
  // Taken before the first signal, so that anything started in answer to the run has a later start
  // time.
  const std::uint64_t run_start = wall_s(ctx.actions.clock());
  auto emit = [&](std::uint32_t pid, std::string_view state, const std::optional<std::string>& detail) {
    if (!progress) return;
    OrderedJson e = OrderedJson::object();
    e["planId"] = plan.id;
    e["pid"] = pid;
    e["state"] = state;
    e["detail"] = detail ? OrderedJson(*detail) : OrderedJson(nullptr);
    progress(e);
  };
  // Looks at least once, even with a limit of 0. It measures real time and not the Actions clock,
  // which would never reach the deadline if it were one that is moved by hand.
  auto gone_within = [&](const KillPlanProcess& p, core::Millis limit) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
    while (true) {
      if (!still_running_as(p, nullptr)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<core::Millis>(t.poll_ms, limit)));
    }
  };
  std::vector<Outcome> outcomes;
  for (const auto& p : plan.processes) {
    auto finish = [&](std::string state, std::optional<std::string> detail) {
      // Must come before the next line, which moves both values away.
      emit(p.pid, state, detail);
      outcomes.push_back({p.name, p.pid, std::move(state), std::move(detail)});
    };
    if (p.skipped) {
      finish("skipped", p.skipped);
      continue;
    }
    std::optional<std::string> exe;
    // The process went away before its turn. Below a root that is put down to its parent, which
    // was handled earlier; a root simply counts as ended.
    if (!still_running_as(p, &exe)) {
      finish(p.depth == 0 ? "ended" : "endedWithParent", std::nullopt);
      continue;
    }
    // Repeats the plan's check with the path read just now, in case the process has become
    // something critical since.
    if (monitor::is_critical_system_process(p.pid, p.name, exe)) {
      finish("skipped", "System-critical: left running.");
      continue;
    }
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(p.pid)).c_str(), &st) == 0 && st.st_uid != ::getuid()) {
      finish("skipped", std::string(kOtherAccount));
      continue;
    }
    emit(p.pid, "ending", std::nullopt);
    const platform::ProcessKey key{p.pid, p.name, p.start_ticks, exe};
    std::string state;
    std::optional<std::string> detail;
    bool polite_ok = true;
    // An app with a window is asked to close it, which lets it offer to save. If there is no
    // window or the request isn't taken, it gets the terminate signal instead. The empty branch
    // means the request went out and nothing more is needed yet.
    if (ctx.windows && ctx.windows->has_window(p.pid) && ctx.windows->request_close(p.pid)) {
    } else if (auto s = platform::end_process_checked(key, platform::EndSignal::Terminate); !s) {
      state = "failed";
      detail = s.error().message;
      polite_ok = false;
    }
    // If even the polite signal couldn't be sent, the forced one isn't tried. Otherwise the
    // process gets the close wait first, then the forced end and a second wait.
    if (polite_ok) {
      if (gone_within(p, t.kill_close_wait_ms)) {
        state = "ended";
      } else if (auto s = platform::end_process_checked(key, platform::EndSignal::Kill); !s) {
        state = "failed";
        detail = s.error().message;
      } else if (gone_within(p, t.kill_forced_wait_ms)) {
        state = "forced";
      } else {
        state = "stillRunning";
        detail = "It didn't end, even when forced.";
      }
    }
    finish(state, detail);
    std::this_thread::sleep_for(std::chrono::milliseconds(t.kill_pause_ms));
  }
  // Gives whatever supervises these programs time to start them again before the table is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(t.kill_settle_ms));
  const ProcessTable after = snapshot_processes();

  std::uint64_t ended = 0, failed = 0, skipped = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> ended_programs;
  for (const auto& o : outcomes) {
    if (o.state == "ended" || o.state == "endedWithParent" || o.state == "forced") ++ended;
    else if (o.state == "stillRunning" || o.state == "failed") ++failed;
    else if (o.state == "skipped") ++skipped;
    if (o.state != "skipped" && o.state != "failed") {
      auto prog = plan.program_by_pid.find(o.pid);
      ended_programs.emplace_back(o.name, prog == plan.program_by_pid.end() ? std::nullopt : prog->second);
    }
  }
  std::vector<std::pair<std::uint32_t, std::string>> restarted;
  for (const auto& [pid, row] : after) {
    // Start times are rounded down to whole seconds, so one second of slack is allowed. With a run
    // start of 1000, a process from 999 is still looked at and one from 998 is not.
    if (plan.pids.contains(pid) || row.start_time + 1 < run_start || row.other_account) continue;
    const bool matches = std::any_of(ended_programs.begin(), ended_programs.end(), [&](const auto& e) {
      // Paths are compared when both are known; otherwise the name has to do.
      if (!row.exe || !e.second) return row.name == e.first;
      return *row.exe == *e.second;
    });
    if (matches) restarted.emplace_back(pid, row.name);
  }
  std::stable_sort(restarted.begin(), restarted.end());
  std::set<std::string> seen;
  // Keeps one process per name, the one with the lowest pid because of the sort above: helper 50
  // and helper 70 leave helper 50.
  std::erase_if(restarted, [&](const auto& r) { return !seen.insert(r.second).second; });

  // Parts with a zero count are left out, so three ended and one skipped reads "Ended 3 processes.
  // 1 left running (protected)."
  std::string summary = fmt::format("Ended {} process{}.", ended, ended == 1 ? "" : "es");
  if (failed > 0) summary += fmt::format(" {} couldn't be ended.", failed);
  if (skipped > 0) summary += fmt::format(" {} left running (protected).", skipped);
  if (!restarted.empty()) {
    std::string names;
    for (const auto& [pid, name] : restarted) names += (names.empty() ? "" : ", ") + name;
    summary += fmt::format(" Started again by itself: {}.", names);
  }
  LogEntry entry;
  entry.id = ctx.actions.make_id('a');
  const auto now = ctx.actions.clock().now_ms();
  entry.ts_ms = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  entry.kind = ActionKind::KillTree;
  entry.risk = Risk::High;
  entry.title = fmt::format("Kill {}", plan.title);
  entry.status = failed > 0 ? LogStatus::Failed : LogStatus::Done;
  entry.detail = summary;
  // Reopening is offered only if nothing failed and nothing came back, since otherwise a copy may
  // be running already. Skipped processes don't stand in its way.
  if (failed == 0 && restarted.empty()) entry.undo = plan.undo;
  OrderedJson view = record_action(ctx.actions, ctx.history, entry);
  OrderedJson result = OrderedJson::object();
  result["ended"] = ended;
  result["failed"] = failed;
  result["skipped"] = skipped;
  OrderedJson list = OrderedJson::array();
  for (const auto& [pid, name] : restarted) list.push_back(OrderedJson{{"name", name}, {"pid", pid}});
  result["restarted"] = std::move(list);
  result["entry"] = std::move(view);
  return result;
}

}  // namespace talvick::actions
