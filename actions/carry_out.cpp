/*
 * Carries out what the user approved (quitting an app, switching off a startup item, clearing a
 * cache) and later force quits or undoes it. approve takes the proposal out of the waiting map,
 * works on the latest snapshot and lets one of three helpers fill in a LogEntry, which goes to
 * record_action. force_quit and undo start from that entry, found by its id, and record it again.
 * An entry starts as Failed, so a helper that returns early with only a detail logs a failure; a
 * returned error ends the call with nothing logged.
 */
#include "actions/carry_out.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "actions/caches.h"
#include "actions/log.h"
#include "actions/policy.h"
#include "core/text.h"
#include "platform/app_windows.h"
#include "platform/processes.h"
#include "platform/trash.h"

extern char** environ;

namespace talvick::actions {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGone = "This suggestion isn't available any more. Ask again for a fresh one.";
constexpr std::string_view kOutOfDate = "This suggestion is out of date. Ask again for a fresh one.";

std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as none; joined with a catalogue folder it would give a path relative to
  // the working directory.
  if (!home || !*home) return std::nullopt;
  return fs::path(home);
}

std::uint64_t wall_ms(core::Clock& clock) {
  const auto now = clock.now_ms();
  // Without the clamp a clock before 1970 would wrap in the cast: -1 becomes 18446744073709551615.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

const monitor::AppUsage* find_app(const std::vector<monitor::AppUsage>& apps, const std::string& id) {
  auto it = std::find_if(apps.begin(), apps.end(), [&](const auto& a) { return a.id == id; });
  return it == apps.end() ? nullptr : &*it;
}

void quit_app(ActionContext& ctx, const QuitApp& target, const std::vector<monitor::AppUsage>& apps,
              LogEntry& entry) {
  entry.app_id = target.app_id;
  const monitor::AppUsage* app = find_app(apps, target.app_id);
  if (!app) {
    entry.detail = fmt::format("{} isn't running any more.", target.app_name);
    return;
  }
  if (auto refusal = quit_refusal(*app)) {
    entry.status = LogStatus::Refused;
    entry.detail = *refusal;
    return;
  }
  std::vector<TargetProcess> list;
  for (const ProcessInfo* p : root_processes(app->processes)) list.push_back({p->pid, p->name});
  std::optional<Undo> reopen;
  if (auto info = reopen_info(app->processes)) reopen = UndoReopen{info->program, info->script};
  for (const auto& p : list) {
    // The first failure stops the loop; processes before it have already been asked, and the entry
    // gets no undo because that is set only after the loop.
    if (auto s = close_or_end_process(p, ctx.windows); !s) {
      entry.detail = fmt::format("Couldn't quit {}: {}", app->name, s.error().message);
      return;
    }
  }
  // Set before the waiting, so that a StillRunning entry carries it too: undo refuses it then, but
  // accepts it once force_quit has turned the entry into Done.
  entry.undo = reopen;
  const auto& t = ctx.actions.timings;
  bool ended = wait_for_processes_to_end(list, t.quit_wait_ms, t.poll_ms);
  if (!ended) {
    // The longer wait is only for an app whose root processes have no window, since an open window
    // may be asking the user something. With the default timings that is 10 s, then up to 30 s
    // more.
    const bool windowless = std::none_of(list.begin(), list.end(), [&](const TargetProcess& p) {
      return ctx.windows && ctx.windows->has_window(p.pid);
    });
    if (windowless) ended = wait_for_processes_to_end(list, t.windowless_wait_ms, t.poll_ms);
  }
  if (!ended) {
    entry.status = LogStatus::StillRunning;
    entry.detail = fmt::format(
        "{} hasn't quit yet. It may be asking you to save something, so check its windows. Force "
        "quit ends it without saving.",
        app->name);
    return;
  }
  entry.status = LogStatus::Done;
  entry.detail = fmt::format("{} quit.", app->name);
}

core::Status switch_off(ActionContext& ctx, const TurnOffStartupItem& target, LogEntry& entry) {
  auto undo = turn_off_startup_item(target.item.id, ctx.own_login_item);
  if (!undo) {
    entry.detail = fmt::format("Couldn't turn it off: {}", undo.error().message);
  } else {
    entry.status = LogStatus::Done;
    entry.detail = fmt::format("{} won't start by itself from your next login.", target.item.name);
    entry.undo = std::move(*undo);
  }
  // Dropped on failure as well, so the next startup list isn't one read before the attempt.
  if (auto lock = ctx.actions.startup_scan.lock()) lock->get().reset();
  return {};
}

core::Status clear_cache(ActionContext& ctx, const ClearCache& target,
                         const std::vector<monitor::AppUsage>& apps, LogEntry& entry) {
  const KnownCache* row = find_known_cache(target.key);
  if (!row) return core::fail("unknown cache");
  auto forget_scan = [&] {
    if (auto lock = ctx.actions.cache_scan.lock()) lock->get().reset();
  };
  if (auto user = cache_user(row->programs, running_names(apps))) {
    entry.status = LogStatus::Refused;
    entry.detail = fmt::format("{} is running and using this cache. Quit it first.", *user);
    forget_scan();
    return {};
  }
  auto home = home_folder();
  if (!home) return core::fail("no home folder");
  const fs::path folder = *home / row->folder;
  const FolderSize size = folder_size(folder, ctx.actions.timings.cache_measure_ms, ctx.actions.clock());
  auto moved = platform::recycle_file(folder);
  if (!moved) {
    entry.detail = fmt::format("Couldn't clear it: {}", moved.error().message);
  } else {
    entry.status = LogStatus::Done;
    const std::string size_text = cache_size_text(size.bytes, size.cut_short);
    // A path means the folder now lies in the Trash and can be put back; an empty optional means
    // it was deleted, so no undo is stored.
    if (*moved) {
      // undo cuts this closing sentence off again by exact match, so both wordings must change
      // together.
      entry.detail = fmt::format("Moved {} to the {}.{}", size_text, kTrash,
                                 fmt::format(" Empty the {} to free the space.", kTrash));
      entry.undo = UndoPutBack{(*moved)->string(), folder.string()};
    } else {
      entry.detail = fmt::format("Deleted {}: it was too big for the {}, so it can't be put back.",
                                 size_text, kTrash);
    }
  }
  forget_scan();
  return {};
}

std::optional<char> proc_state(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  // The name in parentheses may itself hold spaces or ")", so the last ")" is the one that ends
  // it: in "42 (a) b) S 1" the state is two characters after it, S.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

}  // namespace

AppWindows& display_windows() {
  struct Display final : AppWindows {
    bool has_window(std::uint32_t pid) override { return platform::process_has_window(pid); }
    bool request_close(std::uint32_t pid) override { return platform::request_process_windows_close(pid); }
  };
  static Display windows;
  return windows;
}

bool process_runs(const TargetProcess& p) {
  const auto state = proc_state(p.pid);
  // A zombie keeps its /proc entry until its parent reaps it, though the program has ended;
  // counting it as running would make the waits time out.
  if (!state || *state == 'Z' || *state == 'X') return false;
  auto key = platform::read_process_key(p.pid);
  if (!key) return false;
  // The pid may have been given to another program meanwhile; a different name means the target is
  // gone.
  return key->name == p.name;
}

bool wait_for_processes_to_end(const std::vector<TargetProcess>& list, core::Millis limit_ms,
                               core::Millis poll_ms) {
  // One deadline covers the whole list, so three processes don't get three times the limit. Each
  // is looked at before the clock, which means a list that has already ended gives true even with
  // a limit of 0.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (const auto& p : list) {
    while (process_runs(p)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
  }
  return true;
}

core::Status close_or_end_process(const TargetProcess& p, AppWindows* windows) {
  auto key = platform::read_process_key(p.pid);
  if (!key) return {};
  platform::ProcessKey expected = *key;
  expected.name = p.name;
  if (windows && windows->has_window(p.pid)) {
    // The windows were asked only if the process is still the one named; check first.
    if (!process_runs(p)) return {};
    if (windows->request_close(p.pid)) return {};
  }
  return platform::end_process_checked(expected, platform::EndSignal::Terminate);
}

core::Result<core::OrderedJson> approve(ActionContext& ctx, const std::string& id) {
  Actions& actions = ctx.actions;
  // Taking it out first makes approval happen once: a second call with the same id gets kGone. An
  // out-of-date or refused proposal is used up as well.
  auto taken = TRY(actions.take_waiting(id));
  if (!taken) return core::fail(std::string(kGone));
  if (actions.older_than(taken->created_ms, kProposalLifeMs)) return core::fail(std::string(kOutOfDate));
  if (taken->proposal.refused) return core::fail("Talvick doesn't do this.");
  LogEntry entry;
  entry.id = actions.make_id('a');
  entry.ts_ms = wall_ms(actions.clock());
  entry.kind = taken->proposal.kind;
  entry.title = taken->proposal.title;
  entry.reason = taken->proposal.reason;
  entry.risk = taken->proposal.risk;
  // Calling an empty std::function would throw, so a missing snapshot source is treated like
  // having no sample.
  auto apps = ctx.snapshot ? ctx.snapshot() : std::nullopt;
  if (!apps) return core::fail("no sample yet");
  if (const auto* q = std::get_if<QuitApp>(&taken->target)) {
    quit_app(ctx, *q, *apps, entry);
  } else if (const auto* s = std::get_if<TurnOffStartupItem>(&taken->target)) {
    TRY(switch_off(ctx, *s, entry));
  } else {
    // The last branch assumes ClearCache; a new alternative in ActionTarget needs its own branch,
    // or std::get throws here.
    TRY(clear_cache(ctx, std::get<ClearCache>(taken->target), *apps, entry));
  }
  actions.record_decision(id, entry.id);
  return record_action(actions, ctx.history, entry);
}

core::Result<core::OrderedJson> force_quit(ActionContext& ctx, const std::string& id) {
  auto entry = find_log_entry(ctx.actions, ctx.history, id);
  if (!entry) return core::fail("not in the log");
  // Only an entry left by a quit that timed out qualifies; the status also stays StillRunning when
  // the kill below fails, so force_quit can be called again.
  if (entry->status != LogStatus::StillRunning) return core::fail("there's nothing to force quit");
  auto apps = ctx.snapshot ? ctx.snapshot() : std::nullopt;
  if (!apps) return core::fail("no sample yet");
  if (!entry->app_id) return core::fail("not a quit");
  const monitor::AppUsage* app = find_app(*apps, *entry->app_id);
  if (!app) {
    entry->status = LogStatus::Done;
    entry->detail = "It quit in the meantime.";
  } else if (auto refusal = quit_refusal(*app)) {
    entry->status = LogStatus::Refused;
    entry->detail = *refusal;
  } else {
    std::vector<TargetProcess> list;
    for (const ProcessInfo* p : root_processes(app->processes)) list.push_back({p->pid, p->name});
    // The polite quit asks only the root processes, but a killed root can leave its children
    // running, so the app's other processes are added behind the roots, without those already
    // listed.
    for (const auto& p : app->processes) {
      const bool listed = std::any_of(list.begin(), list.end(), [&](const TargetProcess& t) {
        return t.pid == p.pid && t.name == p.name;
      });
      if (!listed) list.push_back({p.pid, p.name});
    }
    core::Status ended;
    for (const auto& p : list) {
      ended = platform::end_process_checked(platform::ProcessKey{p.pid, p.name, {}, {}},
                                            platform::EndSignal::Kill);
      if (!ended) break;
    }
    if (!ended) {
      entry->detail = fmt::format("Couldn't force quit {}: {}", app->name, ended.error().message);
    } else if (wait_for_processes_to_end(list, ctx.actions.timings.force_quit_wait_ms,
                                         ctx.actions.timings.poll_ms)) {
      entry->status = LogStatus::Done;
      entry->detail = fmt::format("{} was force quit.", app->name);
    } else {
      entry->detail = fmt::format("{} is still running after Force quit.", app->name);
    }
  }
  return record_action(ctx.actions, ctx.history, *entry);
}

core::Result<std::string> undo_action(const Undo& undo, const OwnLoginItem& own) {
  if (const auto* e = std::get_if<UndoEnable>(&undo)) {
    TRY(turn_on_startup_item(*e, own));
    return std::string("Turned back on. It starts again from your next login.");
  }
  if (const auto* r = std::get_if<UndoReopen>(&undo)) {
    if (r->path.empty() || !launchable_exe_path(r->path))
      return core::fail("the program isn't where it was any more");
    std::vector<std::string> args{r->path};
    std::optional<fs::path> folder;
    if (r->script) {
      struct stat st {};
      if (::lstat(r->script->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return core::fail("the script isn't where it was any more");
      folder = fs::path(*r->script).parent_path();
      // A bare name such as "run.py" has no parent folder, and that folder is needed as the
      // working directory of the new process.
      if (folder->empty()) return core::fail("Talvick can't start this script again");
      args.push_back(*r->script);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (folder) posix_spawn_file_actions_addchdir_np(&actions, folder->c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own session: the reopened app outlives Talvick as if the user had started it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<char*> argv;
    // The pointers lead into args, so args must be complete by now and outlive the spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, r->path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return core::fail(fmt::format("The system couldn't open it: {}", std::strerror(rc)));
    // Talvick is the parent, so it must wait for the child or an ended one would remain a zombie;
    // a detached thread does it without holding up the answer.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return std::string("Reopened.");
  }
  const auto& p = std::get<UndoPutBack>(undo);
  const fs::path from = p.from, to = p.to;
  std::error_code ec;
  const auto st = fs::symlink_status(from, ec);
  if (!ec && fs::is_regular_file(st)) {
    // A file is put back only where nothing stands, because rename would replace an existing file
    // without asking.
    if (fs::exists(fs::symlink_status(to, ec))) return core::fail("a new file was already made in its place");
    fs::rename(from, to, ec);
    if (ec) return core::fail(fmt::format("couldn't put it back: {}", ec.message()));
  } else if (ec || !fs::is_directory(st)) {
    return core::fail(fmt::format("it isn't in the {} any more (was the {} emptied?)", kTrash, kTrash));
  } else {
    std::error_code tec;
    if (fs::exists(fs::symlink_status(to, tec))) {
      std::error_code lec;
      const bool empty = fs::is_directory(fs::symlink_status(to, lec)) && fs::is_empty(to, lec) && !lec;
      // An empty folder at the old place is removed to make room; anything else stays. remove
      // fails on a folder that isn't empty, so one filled since the check is kept.
      if (!empty || !fs::remove(to, lec) || lec)
        return core::fail(fmt::format(
            "a new cache was already made in its place. The old one is still in the {} as \"{}\".",
            kTrash, core::valid_utf8(from.filename().string())));
    }
    if (to.has_parent_path()) {
      fs::create_directories(to.parent_path(), tec);
      if (tec) return core::fail(tec.message());
    }
    fs::rename(from, to, tec);
    if (tec) return core::fail(fmt::format("couldn't put it back: {}", tec.message()));
  }
  // The Trash's record of the item, so that the Trash no longer lists it.
  if (from.parent_path().filename() == "files") {
    std::error_code rec;
    // Trash/files/_cacache, for example, has its record in Trash/info/_cacache.trashinfo. An error
    // is ignored because the item itself is already back.
    fs::remove(from.parent_path().parent_path() / "info" / (from.filename().string() + ".trashinfo"), rec);
  }
  return std::string("Put back.");
}

core::Result<core::OrderedJson> undo(ActionContext& ctx, const std::string& id) {
  auto entry = find_log_entry(ctx.actions, ctx.history, id);
  if (!entry) return core::fail("not in the log");
  if (!entry->undo || entry->status != LogStatus::Done || entry->undone_ms)
    return core::fail("this can't be undone");
  // A failure returns before the entry is touched, so it stays Done and the undo can be tried
  // again.
  const std::string said = TRY(undo_action(*entry->undo, ctx.own_login_item));
  // The reused scans could otherwise show the state from before the undo for up to 60 s (startup
  // items) or 300 s (caches).
  if (entry->kind == ActionKind::DisableStartup) {
    if (auto lock = ctx.actions.startup_scan.lock()) lock->get().reset();
  } else if (entry->kind == ActionKind::ClearCache) {
    if (auto lock = ctx.actions.cache_scan.lock()) lock->get().reset();
  }
  entry->status = LogStatus::Undone;
  entry->undone_ms = wall_ms(ctx.actions.clock());
  const std::string tail = fmt::format(" Empty the {} to free the space.", kTrash);
  if (entry->detail.ends_with(tail)) entry->detail.resize(entry->detail.size() - tail.size());
  entry->detail += " " + said;
  return record_action(ctx.actions, ctx.history, *entry);
}

}  // namespace talvick::actions
