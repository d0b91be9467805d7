/*
 * Brings up a local Ollama server and can replace one that is already running. launch_ollama
 * checks the settings and whether a server answers before it looks for a program, then
 * start_ollama_process spawns it and wait_for_ollama polls until it replies. A restart matches the
 * port's listeners against a process snapshot, saves the old server's settings, ends its processes
 * and goes through the same start path. The steps that spawn, inspect or end processes block, so
 * the coroutines here hand them to the blocking pool. The launch state, usage data and restart
 * flag and counter live in the shared Ai object; the restarted addresses sit in a list behind a
 * mutex.
 */
#include "ai/ollama_launch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/text.h"
#include "core/thread.h"
#include "core/url.h"
#include "monitor/apps.h"
#include "monitor/hardware.h"
#include "platform/processes.h"

extern char** environ;

namespace talvick::ai {

namespace fs = std::filesystem;
namespace asio = core::asio;
using namespace std::chrono_literals;
using LK = LaunchState::Kind;

namespace {

// Works on bytes and ignores the locale: only a to z move, by the 32 that separates the two cases
// in ASCII, so UTF-8 bytes pass through unchanged.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// An entry without "=" comes back whole, because substr accepts npos as a length; "=x" gives an
// empty name. The result points into the entry, which must outlive it.
std::string_view env_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

std::vector<std::string> own_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// Guards g_restarted, which add_restarted_address and was_restarted may touch from different
// threads.
std::mutex g_restarted_mutex;
std::vector<std::string> g_restarted;

}  // namespace

// Upper-casing first lets "ollama_host" match too. ollama_settings_of uses this test to pick what
// to copy from an old server, and ollama_child_environment uses it to pick what to drop from our
// own entries, so both sides agree on what counts as a setting.
bool is_ollama_env_var(std::string_view name) {
  const std::string upper = upper_ascii(name);
  if (upper.size() >= 7 && upper.starts_with("OLLAMA_")) return true;
  return upper == "CUDA_VISIBLE_DEVICES" || upper == "ROCR_VISIBLE_DEVICES" ||
         upper == "HIP_VISIBLE_DEVICES" || upper == "GGML_VK_VISIBLE_DEVICES";
}

bool ollama_host_is_local(std::string_view address) {
  auto url = core::parse_url(address);
  if (!url || !url->host) return false;
  const std::string& h = *url->host;
  return h == "localhost" || h == "127.0.0.1" || h == "[::1]" || h == "::1" || h == "0.0.0.0";
}

// Walks PATH from left to right and returns the first candidate that passes every check; a folder
// that fails is skipped and the search goes on.
std::optional<OllamaProgram> find_ollama_program() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::set<std::string> seen;
  std::string_view all = path;
  while (true) {
    // With PATH "/a:/b" the first turn takes "/a" and leaves "/b". The second finds no colon, so
    // substr takes the rest and the loop ends after checking it.
    const auto colon = all.find(':');
    const std::string folder(all.substr(0, colon));
    // Empty and relative entries would depend on the current folder, so they are passed over. The
    // set keeps a folder listed twice from being checked twice.
    if (!folder.empty() && folder.front() == '/' && seen.insert(folder).second) {
      struct stat dir{}, file{};
      const std::string candidate = (fs::path(folder) / "ollama").string();
      // A folder or program others may write could hold anyone's "ollama".
      if (::stat(folder.c_str(), &dir) == 0 && S_ISDIR(dir.st_mode) && !(dir.st_mode & S_IWOTH) &&
          ::stat(candidate.c_str(), &file) == 0 && S_ISREG(file.st_mode) &&
          !(file.st_mode & S_IWOTH) && ::access(candidate.c_str(), X_OK) == 0)
        return OllamaProgram{candidate};
    }
    if (colon == std::string_view::npos) break;
    all.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> ollama_host_value(std::string_view base) {
  auto url = core::parse_url(base);
  if (!url) return std::nullopt;
  const std::uint16_t port = url->port_or_default();
  if (port == 0 || port == 11434) return std::nullopt;
  const std::string host = url->host && !url->host->empty() ? *url->host : "127.0.0.1";
  return fmt::format("{}:{}", host, port);
}

std::vector<std::string> ollama_child_environment(const std::vector<std::string>& own,
                                                  const std::optional<std::string>& host,
                                                  const std::optional<EnvPairs>& copied) {
  // name (upper case) → entry, in first-seen order.
  std::vector<std::pair<std::string, std::string>> entries;
  // Names that differ only in case share one slot: a later entry replaces the text but keeps the
  // earlier position, so the child never gets two spellings of one setting.
  const auto set = [&](const std::string& name, const std::string& entry) {
    const std::string key = upper_ascii(name);
    for (auto& [k, e] : entries)
      if (k == key) {
        e = entry;
        return;
      }
    entries.emplace_back(key, entry);
  };
  const auto remove = [&](std::string_view name) {
    const std::string key = upper_ascii(name);
    std::erase_if(entries, [&](const auto& p) { return p.first == key; });
  };
  for (const auto& e : own) {
    // Drops entries that have no name in front of the "=".
    if (env_name(e).empty()) continue;
    set(std::string(env_name(e)), e);
  }
  bool copied_host = false;
  // An empty copied list still counts as copied: our own Ollama variables go, because the old
  // server ran without any. No list at all leaves ours in place.
  if (copied) {
    for (const auto& e : own)
      if (is_ollama_env_var(env_name(e))) remove(env_name(e));
    for (const auto& [name, value] : *copied) {
      set(name, name + "=" + value);
      if (upper_ascii(name) == "OLLAMA_HOST") copied_host = true;
    }
  }
  // A copied OLLAMA_HOST wins over the host argument, so a restarted server listens where the old
  // one was told to.
  if (host && !copied_host) set("OLLAMA_HOST", "OLLAMA_HOST=" + *host);
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (auto& [_, e] : entries) out.push_back(std::move(e));
  return out;
}

// Success means only that the process was started and its watcher thread runs, not that the server
// answers; wait_for_ollama finds that out.
core::Status spawn_ollama_program(const StartRequest& request) {
  const std::string program = request.path.string();
  std::vector<std::string> env =
      ollama_child_environment(own_environment(), request.host, request.copied);
  // These pointers lead into the strings of env, so env must stay unchanged until posix_spawn
  // returns. The null at the end marks the end of the array.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = program, arg1 = "serve";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own detaches the server from our terminal, so Ctrl-C or a hangup there does
  // not reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int log = -1;
  if (request.log_file) {
    // The log may hold prompts and paths: only this user reads it.
    log = ::open(request.log_file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // The mode given to open applies only when the file is created, so a log that already exists
    // gets its permissions set here.
    if (log >= 0) ::fchmod(log, 0600);
  }
  if (log >= 0) {
    // File actions run in the child in the order they were added. The log must be copied onto 1
    // and 2 before the later action closes everything from 3 upwards. Without a usable log the
    // output goes to /dev/null, and the start still goes ahead.
    posix_spawn_file_actions_adddup2(&actions, log, 1);
    posix_spawn_file_actions_adddup2(&actions, log, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // The server keeps none of this program's other open files (sockets, databases).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The server starts in its program's folder. symlink_status does not follow a link, so a folder
  // that is itself a symbolic link is not entered, and the error code keeps a failed check from
  // throwing.
  std::error_code ec;
  const fs::path folder = request.path.parent_path();
  if (!folder.empty() && fs::is_directory(fs::symlink_status(folder, ec)))
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (log >= 0) ::close(log);
  // posix_spawn returns the error number itself, so the text comes from rc and not from errno.
  if (rc != 0) return core::fail(std::strerror(rc));
  try {
    // waitpid collects the child's exit status so that it does not stay behind as a zombie. The
    // call blocks for as long as the server lives, hence a detached thread of its own; a signal
    // that interrupts it only repeats the wait.
    core::spawn_thread("ollama-server", [pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    return core::fail(e.what());
  }
  return {};
}

// Stores the state before sending the event, so a window that reacts by reading the state finds
// the new one. Without an event sender only the stored state changes.
void emit_ai_launch(const AiHost& host, const LaunchState& state) {
  if (auto slot = host.ai->launch.lock()) **slot = state;
  if (host.emit) host.emit("ai_launch", core::Json::parse(core::to_json_text(launch_state_to_json(state))));
}

// The order of the checks decides the result: offline beats everything, even force, while force
// only overrides a disabled autostart. A server that answers gives Idle wherever it runs, so
// Remote means an address elsewhere that did not answer.
asio::awaitable<LaunchState> launch_ollama(AiHost host, bool force) {
  const AiSettings settings = ai_settings_snapshot(*host.ai);
  if (settings.ollama_offline) {
    emit_ai_launch(host, {LK::Offline});
    co_return LaunchState{LK::Offline};
  }
  if (!force && !settings.ollama_autostart.value_or(true)) {
    emit_ai_launch(host, {LK::Disabled});
    co_return LaunchState{LK::Disabled};
  }
  const OllamaEndpoint endpoint = ollama_endpoint(*host.ai);
  auto version = co_await ollama_version(endpoint);
  if (version) {
    emit_ai_launch(host, {LK::Idle});
    co_return LaunchState{LK::Idle};
  }
  if (!ollama_host_is_local(endpoint.base)) {
    emit_ai_launch(host, {LK::Remote});
    co_return LaunchState{LK::Remote};
  }
  auto program = find_ollama_program();
  if (!program) {
    emit_ai_launch(host, {LK::NotInstalled});
    co_return LaunchState{LK::NotInstalled};
  }
  // No copied settings here: the new server inherits this program's own environment.
  auto state = co_await start_ollama_process(host, *program, std::nullopt);
  co_return state;
}

// Shared by the first launch and the restart. Emits Starting, then either Failed or whatever
// wait_for_ollama returns, so callers must not emit the result again.
asio::awaitable<LaunchState> start_ollama_process(AiHost host, OllamaProgram program,
                                                  std::optional<EnvPairs> copied) {
  const OllamaEndpoint endpoint = ollama_endpoint(*host.ai);
  const std::string path = program.path.string();
  emit_ai_launch(host, {LK::Starting, path});
  StartRequest request;
  request.path = program.path;
  request.host = ollama_host_value(endpoint.base);
  if (host.data_folder) {
    std::error_code ec;
    // A failure here is ignored on purpose: the log then can't be opened, and spawn_ollama_program
    // falls back to /dev/null.
    fs::create_directories(*host.data_folder, ec);
    request.log_file = *host.data_folder / "ollama.log";
  }
  request.copied = std::move(copied);
  // Captures the request by value, because the work runs on another thread and must not depend on
  // this coroutine's locals.
  std::function<core::Status()> work = [request] { return spawn_ollama_program(request); };
  auto started = co_await on_blocking_pool<core::Status>(*host.runtime, std::move(work));
  if (!started) {
    LaunchState failed{LK::Failed, {}, fmt::format("couldn't start {}: {}", path, started.error().message)};
    emit_ai_launch(host, failed);
    co_return failed;
  }
  auto state = co_await wait_for_ollama(host, path, "started");
  emit_ai_launch(host, state);
  co_return state;
}

// Emits nothing itself; the caller sends the returned state. The label opens the failure text, as
// in "started /usr/bin/ollama, but Ollama didn't answer within 20 s".
asio::awaitable<LaunchState> wait_for_ollama(AiHost host, std::string path, std::string label) {
  const OllamaEndpoint endpoint = ollama_endpoint(*host.ai);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    // The deadline is checked before each pause, so a request begun just before it may still
    // finish later and count as success. With half a second between tries there are at most about
    // 40.
    if (std::chrono::steady_clock::now() >= deadline)
      co_return LaunchState{LK::Failed, {},
                            fmt::format("{} {}, but Ollama didn't answer within {} s", label, path, 20)};
    co_await core::async_sleep(500ms);
    auto version = co_await ollama_version(endpoint);
    if (version) break;
  }
  auto loaded = co_await ollama_loaded_models(endpoint);
  // A server that answers but can't list its models still counts as started, with an empty list.
  std::vector<LoadedModel> models = loaded ? std::move(*loaded) : std::vector<LoadedModel>{};
  if (auto usage = host.ai->usage->lock()) {
    (*usage)->models = std::move(models);
    (*usage)->reachable = true;
    (*usage)->unified_memory = monitor::hardware_info_if_probed() && monitor::hardware_info_if_probed()->unified_memory;
    (*usage)->offline = false;
    (*usage)->busy = false;
  }
  co_return LaunchState{LK::Started, path};
}

// ---------------------------------------------------------------------------------------------

core::Result<std::uint16_t> ollama_port_from_address(std::string_view address) {
  auto url = core::parse_url(address);
  if (!url || url->port_or_default() == 0) return core::fail("the Ollama address has no port");
  return url->port_or_default();
}

// The list is not atomic: processes come and go while it is read. One that ended before its stat
// could be read is left out.
std::vector<ProcessRecord> process_list_snapshot() {
  platform::ProcReader reader;
  std::vector<ProcessRecord> out;
  for (std::uint32_t pid : reader.pids()) {
    auto stat = reader.stat(pid);
    if (!stat || stat->kernel_thread) continue;
    ProcessRecord r;
    r.pid = pid;
    // Parent 0 means there is no parent process, so the field stays empty and the climb in
    // ollama_server_processes stops there.
    if (stat->ppid != 0) r.parent = stat->ppid;
    const auto identity = reader.identity(pid);
    r.program = identity.exe;
    // The program file can be unreadable, for example for another user's process; the short name
    // from stat then stands in.
    r.name = identity.exe ? fs::path(*identity.exe).filename().string() : stat->comm;
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

bool is_ollama(const ProcessRecord& r) { return monitor::is_ollama_process(r.name, r.program); }

const ProcessRecord* find_pid(const std::vector<ProcessRecord>& snapshot, std::uint32_t pid) {
  for (const auto& r : snapshot)
    if (r.pid == pid) return &r;
  return nullptr;
}

}  // namespace

// Climbs from each listener to the highest ancestor reached through Ollama processes alone. If 120
// listens, its parent 100 is Ollama and the parent of 100 is a shell, the result is 100. Two
// listeners under one top give a single entry.
std::vector<OllamaProcess> ollama_server_processes(const std::vector<ProcessRecord>& snapshot,
                                                   const std::vector<std::uint32_t>& listeners) {
  std::vector<OllamaProcess> tops;
  for (std::uint32_t pid : listeners) {
    const ProcessRecord* r = find_pid(snapshot, pid);
    if (!r || !is_ollama(*r)) continue;
    for (;;) {
      if (!r->parent) break;
      const ProcessRecord* parent = find_pid(snapshot, *r->parent);
      if (!parent || !is_ollama(*parent)) break;
      r = parent;
    }
    if (std::ranges::none_of(tops, [&](const auto& t) { return t.pid == r->pid; }))
      tops.push_back({r->pid, r->name});
  }
  return tops;
}

// The list doubles as the work queue: entries added at the end are visited later, so grandchildren
// are found too. From 100, with 101 under it and 102 under 101, it grows to 100, 101, 102. The
// check for known pids prevents duplicates and keeps the loop finite.
std::vector<OllamaProcess> add_ollama_descendants(const std::vector<ProcessRecord>& snapshot,
                                                  std::vector<OllamaProcess> list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Copied out, because push_back below may move the list's storage.
    const std::uint32_t parent = list[i].pid;
    for (const auto& r : snapshot)
      if (r.parent == parent && is_ollama(r) &&
          std::ranges::none_of(list, [&](const auto& l) { return l.pid == r.pid; }))
        list.push_back({r.pid, r.name});
  }
  return list;
}

ServerLocation locate_ollama_server(const std::vector<ProcessRecord>& snapshot,
                                    const std::vector<std::uint32_t>& listeners) {
  ServerLocation loc;
  if (listeners.empty()) return loc;
  // One listener that isn't Ollama, or whose pid is not in the snapshot, is enough to call the
  // port foreign; the restart then ends nothing.
  for (std::uint32_t pid : listeners) {
    const ProcessRecord* r = find_pid(snapshot, pid);
    if (!r || !is_ollama(*r)) {
      loc.kind = ServerLocation::Kind::AnotherProgram;
      return loc;
    }
  }
  loc.kind = ServerLocation::Kind::Ollama;
  loc.servers = ollama_server_processes(snapshot, listeners);
  if (!loc.servers.empty())
    if (const ProcessRecord* top = find_pid(snapshot, loc.servers.front().pid)) loc.program = top->program;
  return loc;
}

// Splits at the first "=", so a value may contain more of them.
EnvPairs ollama_settings_of(const std::vector<std::string>& environment,
                            const std::optional<std::string>& working_folder) {
  EnvPairs out;
  for (const auto& entry : environment) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = entry.substr(0, eq);
    if (!is_ollama_env_var(name)) continue;
    std::string value = entry.substr(eq + 1);
    // A restarted server runs in its program's folder, where a relative models path would point
    // elsewhere. With the old working folder /srv, "models" becomes "/srv/models".
    if (upper_ascii(name) == "OLLAMA_MODELS" && !value.empty() && working_folder &&
        !fs::path(value).is_absolute())
      value = (fs::path(*working_folder) / value).string();
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// An empty list and no value differ: the first means the environment was read and held no Ollama
// settings, the second that it couldn't be read in time.
std::optional<EnvPairs> read_server_environment(std::uint32_t pid) {
  // Shared with the thread, which may outlive this call after a timeout and still needs somewhere
  // to put its result. A future from a promise does not block when destroyed, so the time limit
  // holds.
  auto promise = std::make_shared<std::promise<std::optional<EnvPairs>>>();
  auto future = promise->get_future();
  try {
    core::spawn_thread("ollama-settings", [promise, pid] {
      platform::ProcReader reader;
      auto env = platform::process_environment(reader, pid);
      if (!env || env->empty()) {
        promise->set_value(std::nullopt);
        return;
      }
      promise->set_value(ollama_settings_of(*env, platform::process_working_folder(reader, pid)));
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (future.wait_for(2s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

namespace {

// One look at the port. The location is worked out from the snapshot and listeners kept beside it,
// so a caller that goes on to end processes uses the same data the decision was based on.
struct PortView {
  std::uint16_t port = 0;
  std::vector<ProcessRecord> snapshot;
  std::vector<std::uint32_t> listeners;
  ServerLocation location;
};

constexpr std::string_view kOtherAccount = "Another account on this computer runs it.";

core::Result<PortView> look_at_port(const std::string& address) {
  PortView view;
  view.port = TRY(ollama_port_from_address(address));
  view.snapshot = process_list_snapshot();
  platform::ProcReader reader;
  auto listeners = TRY(platform::listeners_on_port(reader, view.port));
  // A socket of another user (a system service) can't be ours to end.
  if (!listeners.other_uids.empty() && listeners.pids.empty())
    return core::fail(core::ErrorKind::PermissionDenied, std::string(kOtherAccount));
  view.listeners = listeners.pids;
  view.location = locate_ollama_server(view.snapshot, view.listeners);
  return view;
}

}  // namespace

core::Result<std::string> restartable_ollama_address(const Ai& ai) {
  if (ai_settings_snapshot(ai).ollama_offline) return core::fail(std::string(kOllamaOfflineText));
  const std::string address = ollama_endpoint(ai).base;
  if (!ollama_host_is_local(address))
    return core::fail(fmt::format("Ollama runs at {}, not on this computer, so Talvick can't restart it.", address));
  return address;
}

// A dry run for ai_restart_plan: it classifies the port as stop_ollama_server will, but ends
// nothing.
core::Result<RestartPlan> probe_ollama_server(const std::string& address) {
  const PortView view = TRY(look_at_port(address));
  switch (view.location.kind) {
    case ServerLocation::Kind::Free: return RestartPlan{"start", true};
    case ServerLocation::Kind::AnotherProgram:
      return core::fail(fmt::format("Another program is using port {}.", view.port));
    case ServerLocation::Kind::Ollama: break;
  }
  // With the program file unknown, stop_ollama_server doesn't read the old settings either, so
  // there is nothing that could turn out unreadable.
  if (!view.location.program) return RestartPlan{"server", true};
  return RestartPlan{"server", read_server_environment(view.location.servers.front().pid).has_value()};
}

// Blocks for up to several seconds and must not run on an event loop thread. An empty success
// means either that the port was free or that the server's program file is unknown; the caller
// then searches PATH.
core::Result<std::optional<ServerStart>> stop_ollama_server(const std::string& address, bool defaults) {
  const PortView view = TRY(look_at_port(address));
  if (view.location.kind == ServerLocation::Kind::Free) return std::optional<ServerStart>();
  if (view.location.kind == ServerLocation::Kind::AnotherProgram)
    return core::fail(fmt::format("Another program is using port {}.", view.port));
  std::optional<ServerStart> start;
  if (view.location.program) {
    start = ServerStart{{*view.location.program}, std::nullopt};
    // The settings are read while the server still runs, since its environment vanishes with it.
    // If that fails, the call returns before any process is ended, and the user can try again with
    // defaults.
    if (!defaults && !view.location.servers.empty()) {
      auto copied = read_server_environment(view.location.servers.front().pid);
      if (!copied) return core::fail("settings_unread");
      start->copied = std::move(copied);
    }
  }
  // The top servers come first in this list and their descendants after them. The first process
  // that can't be ended stops the loop with its error.
  for (const auto& p : add_ollama_descendants(view.snapshot, view.location.servers))
    TRY(platform::end_process_checked(p.pid, p.name));
  const auto deadline = std::chrono::steady_clock::now() + 4s;
  platform::ProcReader reader;
  for (;;) {
    // A failed lookup counts as still in use, so the port is reported free only after a lookup
    // that shows no listener of ours or of another user. The new server could not bind to it
    // earlier.
    auto listeners = platform::listeners_on_port(reader, view.port);
    if (listeners && listeners->pids.empty() && listeners->other_uids.empty()) break;
    if (std::chrono::steady_clock::now() >= deadline)
      return core::fail(fmt::format("Ollama didn't quit: port {} is still in use.", view.port));
    std::this_thread::sleep_for(300ms);
  }
  return start;
}

// Unlike stop_ollama_server it doesn't wait for the port and doesn't fail on a foreign listener:
// such a process never enters the list, so the result is 0 if only others listen.
core::Result<std::size_t> stop_local_ollama_server(const std::string& address) {
  const PortView view = TRY(look_at_port(address));
  const auto list = add_ollama_descendants(view.snapshot, ollama_server_processes(view.snapshot, view.listeners));
  for (const auto& p : list) TRY(platform::end_process_checked(p.pid, p.name));
  return list.size();
}

// Doubt counts as no: an unusable address gives false with port 0, and a failed lookup gives false
// with the real port.
std::pair<bool, std::uint16_t> probe_port_holder(const std::string& base) {
  auto port = ollama_port_from_address(base);
  if (!port) return {false, 0};
  platform::ProcReader reader;
  auto listeners = platform::listeners_on_port(reader, *port);
  if (!listeners) return {false, *port};
  const auto loc = locate_ollama_server(process_list_snapshot(), listeners->pids);
  return {loc.kind == ServerLocation::Kind::AnotherProgram, *port};
}

void add_restarted_address(const std::string& address) {
  std::lock_guard guard(g_restarted_mutex);
  if (std::ranges::find(g_restarted, address) == g_restarted.end()) g_restarted.push_back(address);
}

bool was_restarted(const std::string& address) {
  std::lock_guard guard(g_restarted_mutex);
  return std::ranges::find(g_restarted, address) != g_restarted.end();
}

asio::awaitable<core::Result<core::OrderedJson>> ai_restart_plan(AiHost host) {
  auto address = restartable_ollama_address(*host.ai);
  if (!address) co_return std::unexpected(std::move(address).error());
  const std::string a = *address;
  // The address is copied into the work, which runs on a pool thread.
  std::function<core::Result<RestartPlan>()> work = [a] { return probe_ollama_server(a); };
  auto plan = co_await on_blocking_pool<core::Result<RestartPlan>>(*host.runtime, std::move(work));
  if (!plan) co_return std::unexpected(std::move(plan).error());
  core::OrderedJson out = core::OrderedJson::object();
  out["how"] = plan->how;
  out["job"] = nullptr;
  out["settingsReadable"] = plan->settings_readable;
  co_return out;
}

asio::awaitable<core::Result<LaunchState>> ai_restart_ollama(AiHost host, bool defaults) {
  // Checked before the running flag is taken, so a refused address needs no cleanup.
  auto address = restartable_ollama_address(*host.ai);
  if (!address) co_return std::unexpected(std::move(address).error());
  // One restart at a time, so the counter is odd exactly while one runs.
  if (host.ai->ollama_restart_running.exchange(true))
    co_return core::fail(core::ErrorKind::Busy, "Ollama is already being restarted.");
  // From here on, each return must add 1 again and then clear the flag. A restart moves the
  // counter from 0 to 1 and then to 2.
  host.ai->ollama_restart_count.fetch_add(1);
  const std::string a = *address;
  std::function<core::Result<std::optional<ServerStart>>()> work = [a, defaults] {
    return stop_ollama_server(a, defaults);
  };
  auto stopped =
      co_await on_blocking_pool<core::Result<std::optional<ServerStart>>>(*host.runtime, std::move(work));
  if (!stopped) {
    // The counter goes up before the flag is released; in the other order a new restart could add
    // its own 1 in between and break the odd and even rule.
    host.ai->ollama_restart_count.fetch_add(1);
    host.ai->ollama_restart_running.store(false);
    co_return std::unexpected(std::move(stopped).error());
  }
  // Recorded once the old server is gone, even if the new one then fails to start.
  add_restarted_address(a);
  LaunchState state;
  // The same program file with its old settings comes first. Otherwise the program on PATH is used
  // with our own environment.
  if (*stopped) {
    state = co_await start_ollama_process(host, (*stopped)->program, (*stopped)->copied);
  } else if (auto program = find_ollama_program()) {
    state = co_await start_ollama_process(host, *program, std::nullopt);
  } else {
    state = LaunchState{LK::NotInstalled};
    // start_ollama_process emits its own states; this branch never calls it, so the event is sent
    // here.
    emit_ai_launch(host, state);
  }
  host.ai->ollama_restart_count.fetch_add(1);
  host.ai->ollama_restart_running.store(false);
  co_return state;
}

}  // namespace talvick::ai
