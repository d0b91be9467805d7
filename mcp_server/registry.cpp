/*
 * Keeps the state behind the AI apps access: the on/off setting, the grants per client and
 * launcher, and the log of what the apps asked for. load_ai_apps_registry reads both JSON files
 * and wires the store, the waiting requests and the suggestions into one registry. Grant changes
 * are saved under the settings lock. Log entries go to memory first and reach the disk through
 * flush_log, at once or from a writer thread that spaces the writes out. AsyncPermit is a separate
 * one-holder lock for coroutines.
 */
#include "mcp_server/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cerrno>
#include <cstring>
#include <limits>

#include "core/files.h"
#include "core/thread.h"
#include "mcp_server/suggestions.h"
#include "core/text.h"

namespace talvick::mcp_server {

using core::Json;
using core::OrderedJson;

// ---------------------------------------------------------------------------------------------
// Cutting texts

namespace {

// The first `limit` code points, the last of them "…" when the text is longer.
std::string cut_chars(std::string_view text, std::size_t limit) {
  // keep_end remembers where code point number `limit` starts, so the "…" can take its place. With
  // limit 4 and "abcde" it is set to 3, the fifth code point ends the loop, and the result is
  // "abc…". The cut falls between whole characters, and the rest of a long text is not decoded.
  std::size_t count = 0;
  std::size_t i = 0;
  std::size_t keep_end = 0;
  while (i < text.size()) {
    auto [c, n] = core::decode_utf8(text, i);
    (void)c;
    if (count == limit - 1) keep_end = i;
    ++count;
    i += n;
    if (count > limit) break;
  }
  if (count <= limit) return std::string(text);
  std::string out(text.substr(0, keep_end));
  out += "\u2026";
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Outcomes

namespace {
// The position of a name is the number of its Outcome, and both functions below rely on it. A new
// outcome needs its name at the same place as in the enum. The names are also what the log file
// stores, so changing one makes older files unreadable.
constexpr std::string_view kOutcomeNames[] = {
    "answered", "cardShown", "declined", "notPaired", "rateLimited", "failed",   "added",
    "dismissed", "expired",  "withdrawn", "accepted", "stale",       "undone",
};
}  // namespace

std::string_view outcome_name(Outcome outcome) {
  return kOutcomeNames[static_cast<std::size_t>(outcome)];
}

// Compares exactly, case included. An unknown name gives nullopt, which makes the log reader
// refuse the file.
std::optional<Outcome> outcome_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kOutcomeNames); ++i)
    if (kOutcomeNames[i] == name) return static_cast<Outcome>(i);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Files

namespace {

core::Error invalid(std::string text) { return core::Error(core::ErrorKind::InvalidInput, std::move(text)); }

// Blanks around the document are allowed, but a member given twice is an error, so the file cannot
// carry two values for the same setting.
core::Result<Json> parse_strict(std::string_view text) {
  core::JsonReadOptions options;
  options.duplicates = core::DuplicateMembers::Refused;
  return core::parse_json<Json>(core::trim(text), options);
}

// Takes only numbers that the parser stored as unsigned: 5 passes, while -5 and 5.0 are refused.
// `max` guards the narrower fields; for "covers", 4294967295 is the largest value accepted and
// 4294967296 is too large.
core::Result<std::uint64_t> read_unsigned(const Json& v, std::string_view key, std::uint64_t max) {
  if (!v.is_number_unsigned()) return std::unexpected(invalid(std::string(key) + " is not a whole number"));
  auto n = v.get<std::uint64_t>();
  if (n > max) return std::unexpected(invalid(std::string(key) + " is too large"));
  return n;
}

core::Result<std::string> read_string(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return std::unexpected(invalid(std::string(key) + " is missing"));
  return it->get<std::string>();
}

}  // namespace

// Reads all or nothing: the first bad value returns an error and no partial settings. "enabled",
// "grants", "lastUsedMs" and "covers" may be missing and then keep the defaults of their structs;
// client, launcher and grantedMs are required in each grant. Keys it does not know are ignored.
core::Result<Settings> read_ai_apps_settings(std::string_view text) {
  auto parsed = TRY(parse_strict(text));
  if (!parsed.is_object()) return std::unexpected(invalid("not an object"));
  Settings settings;
  if (auto it = parsed.find("enabled"); it != parsed.end()) {
    if (!it->is_boolean()) return std::unexpected(invalid("enabled is not true or false"));
    settings.enabled = it->get<bool>();
  }
  if (auto it = parsed.find("grants"); it != parsed.end()) {
    if (!it->is_array()) return std::unexpected(invalid("grants is not an array"));
    for (const auto& g : *it) {
      if (!g.is_object()) return std::unexpected(invalid("a grant is not an object"));
      Grant grant;
      grant.client = TRY(read_string(g, "client"));
      grant.launcher = TRY(read_string(g, "launcher"));
      auto granted = g.find("grantedMs");
      if (granted == g.end()) return std::unexpected(invalid("grantedMs is missing"));
      grant.granted_ms = TRY(read_unsigned(*granted, "grantedMs", std::numeric_limits<std::uint64_t>::max()));
      if (auto u = g.find("lastUsedMs"); u != g.end())
        grant.last_used_ms = TRY(read_unsigned(*u, "lastUsedMs", std::numeric_limits<std::uint64_t>::max()));
      if (auto c = g.find("covers"); c != g.end())
        grant.covers = static_cast<std::uint32_t>(
            TRY(read_unsigned(*c, "covers", std::numeric_limits<std::uint32_t>::max())));
      settings.grants.push_back(std::move(grant));
    }
  }
  return settings;
}

// Here every field of an entry is required, and a single bad entry refuses the whole log. Entries
// keep the file's order, which is newest first, as log_ai_app_activity puts them in.
core::Result<std::vector<LogEntry>> read_ai_apps_log(std::string_view text) {
  auto parsed = TRY(parse_strict(text));
  if (!parsed.is_array()) return std::unexpected(invalid("not an array"));
  std::vector<LogEntry> entries;
  entries.reserve(parsed.size());
  for (const auto& e : parsed) {
    if (!e.is_object()) return std::unexpected(invalid("an entry is not an object"));
    LogEntry entry;
    auto ts = e.find("tsMs");
    if (ts == e.end()) return std::unexpected(invalid("tsMs is missing"));
    entry.ts_ms = TRY(read_unsigned(*ts, "tsMs", std::numeric_limits<std::uint64_t>::max()));
    entry.client = TRY(read_string(e, "client"));
    entry.tool = TRY(read_string(e, "tool"));
    entry.args = TRY(read_string(e, "args"));
    auto outcome = outcome_from_name(TRY(read_string(e, "outcome")));
    if (!outcome) return std::unexpected(invalid("unknown outcome"));
    entry.outcome = *outcome;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The ordered JSON keeps the members in the order they are set here. The key names must stay the
// same as those read_ai_apps_settings looks up, or a saved file would not load again.
std::string ai_apps_settings_text(const Settings& settings) {
  OrderedJson out = OrderedJson::object();
  out["enabled"] = settings.enabled;
  OrderedJson grants = OrderedJson::array();
  for (const auto& g : settings.grants) {
    OrderedJson o = OrderedJson::object();
    o["client"] = g.client;
    o["launcher"] = g.launcher;
    o["grantedMs"] = g.granted_ms;
    o["lastUsedMs"] = g.last_used_ms;
    o["covers"] = g.covers;
    grants.push_back(std::move(o));
  }
  out["grants"] = std::move(grants);
  return core::to_pretty_json_text(out);
}

std::string ai_apps_log_text(const std::vector<LogEntry>& entries) {
  OrderedJson out = OrderedJson::array();
  for (const auto& e : entries) {
    OrderedJson o = OrderedJson::object();
    o["tsMs"] = e.ts_ms;
    o["client"] = e.client;
    o["tool"] = e.tool;
    o["args"] = e.args;
    o["outcome"] = outcome_name(e.outcome);
    out.push_back(std::move(o));
  }
  return core::to_pretty_json_text(out);
}

// Writes a temporary file next to the target and renames it over the old one, so a reader finds
// either the old or the new content. Without a path it succeeds and does nothing, which is how the
// store runs in memory only. The temporary name is fixed, so callers must not save the same path
// at the same time; they hold the settings lock or write_mutex_ for this.
core::Status save_ai_apps_file(const std::optional<std::filesystem::path>& path, std::string_view bytes,
                               Durability durability) {
  if (!path) return {};
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path folder = path->parent_path();
  fs::create_directories(folder, ec);
  if (ec) return core::fail(core::ErrorKind::Other, ec.message());
  // The folder holds what AI apps may do here: only this user reads it.
  if (::chmod(folder.c_str(), 0700) != 0) return core::fail(core::ErrorKind::Other, std::strerror(errno));
  fs::path tmp = *path;
  tmp += ".tmp";
  // O_NOFOLLOW refuses a symbolic link at the temporary name, and O_TRUNC clears what an
  // interrupted save may have left there.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return core::fail(core::ErrorKind::Other, std::strerror(errno));
  // The error number is passed in as a value because close may overwrite errno before the message
  // is made.
  auto close_fail = [&](int err) {
    ::close(fd);
    return core::fail(core::ErrorKind::Other, std::strerror(err));
  };
  // The mode given to open counts only when the file is created; a leftover temporary file would
  // keep its old mode without this call.
  if (::fchmod(fd, 0600) != 0) return close_fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so the loop goes on from `done`. An interrupted call
    // is repeated, and a result of 0 is reported as EIO because the loop could otherwise run
    // forever.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return close_fail(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  // The sync has to come before the rename, so that the final name does not point to content still
  // on its way to the disk.
  if (durability == Durability::Synced && ::fsync(fd) != 0) return close_fail(errno);
  ::close(fd);
  if (::rename(tmp.c_str(), path->c_str()) != 0) return core::fail(core::ErrorKind::Other, std::strerror(errno));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Grants and the log

namespace {
// A clock before the epoch gives 0; cast directly, -1 would become the largest 64-bit number and
// look like a time far in the future.
std::uint64_t wall_ms(core::Clock& clock) {
  auto ms = clock.now_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}
}  // namespace

// If the settings cannot be locked the answer is no, so access stays off when the state is
// unknown. has_current_grant decides the same way.
bool ai_apps_enabled(AiAppsStore& store) {
  auto locked = store.settings.lock();
  return locked && (*locked)->enabled;
}

bool has_current_grant(AiAppsStore& store, std::string_view client, std::string_view launcher) {
  auto locked = store.settings.lock();
  if (!locked) return false;
  // Client and launcher must both match. A grant whose covers is 1 or less does not count as
  // current, so that client has to be granted again; add_grant then replaces the old entry.
  for (const auto& g : (*locked)->grants)
    if (g.client == client && g.launcher == launcher && g.covers > 1) return true;
  return false;
}

core::Status add_grant(AiAppsStore& store, std::string_view client, std::string_view launcher) {
  auto locked = store.settings.lock();
  if (!locked) return core::fail(locked.error());
  auto& grants = (*locked)->grants;
  // Removing the old entry first keeps one grant per client and launcher pair. The new one starts
  // with both times set to now and the current kGrantCovers.
  std::erase_if(grants, [&](const Grant& g) { return g.client == client && g.launcher == launcher; });
  const auto now = wall_ms(store.clock);
  grants.push_back({std::string(client), std::string(launcher), now, now, kGrantCovers});
  return save_ai_apps_file(store.settings_path, ai_apps_settings_text(**locked));
}

void refresh_last_used(AiAppsStore& store, std::string_view client, std::string_view launcher) {
  const auto now = wall_ms(store.clock);
  bool changed = false;
  {
    auto locked = store.settings.lock();
    if (!locked) return;
    for (auto& g : (*locked)->grants) {
      if (g.client != client || g.launcher != launcher) continue;
      // A last use later than now, for example after the clock was set back, counts as 0 ms ago;
      // the unsigned subtraction would otherwise wrap to a huge number. The time is renewed only
      // after more than a minute: 60000 ms leaves it, 60001 ms updates it, which spares a file
      // write on each request.
      const std::uint64_t since = g.last_used_ms > now ? 0 : now - g.last_used_ms;
      if (since > 60'000) {
        g.last_used_ms = now;
        changed = true;
      }
    }
  }
  if (!changed) return;
  // Locks again and writes the settings as they are now, so a grant added between the two locks is
  // saved too. The result is dropped because a late time stamp is no reason to fail the request.
  auto locked = store.settings.lock();
  if (locked) (void)save_ai_apps_file(store.settings_path, ai_apps_settings_text(**locked));
}

void log_ai_app_activity(AiAppsStore& store, std::string_view client, std::string_view tool,
                         const Json& args, Outcome outcome) {
  LogEntry entry;
  entry.args = cut_chars(core::to_json_text(args), kLogArgsChars);
  entry.ts_ms = wall_ms(store.clock);
  entry.client = std::string(client);
  entry.tool = std::string(tool);
  entry.outcome = outcome;
  {
    auto locked = store.log.lock();
    if (!locked) return;
    auto& log = **locked;
    // The newest entry goes to the front, so the resize below drops the oldest ones from the end.
    log.insert(log.begin(), std::move(entry));
    if (log.size() > kLogEntries) log.resize(kLogEntries);
  }
  // Called after the log's lock is released: log_changed may write on this same thread, and
  // flush_log locks the log itself.
  store.log_changed();
}

// ---------------------------------------------------------------------------------------------
// The log's writer

AiAppsStore::~AiAppsStore() {
  {
    std::lock_guard lock(writer_mutex_);
    stopping_ = true;
  }
  writer_cv_.notify_all();
  // The thread has to end before the members it uses are destroyed. Only then is the rest flushed,
  // which covers changes the writer was still holding back.
  if (writer_.joinable()) writer_.join();
  (void)flush_log();
}

// Decides who writes a change. If the last write is at least kLogWriteEvery ago, the caller writes
// at once; otherwise the writer thread, started on first need, is told to write when that time has
// passed. A burst of entries therefore costs few file writes.
void AiAppsStore::log_changed() {
  if (!log_path) return;
  std::unique_lock lock(writer_mutex_);
  dirty_ = true;
  if (write_due_) return;  // the writer thread takes this change with the others
  const auto now = std::chrono::steady_clock::now();
  if (now - last_write_ >= kLogWriteEvery) {
    // flush_log takes writer_mutex_ itself, so it must be free before the call; keeping it would
    // deadlock.
    lock.unlock();
    (void)flush_log();
    return;
  }
  write_due_ = true;
  if (!writer_.joinable()) {
    try {
      writer_ = core::spawn_thread("ai-apps-log", [this] { writer_loop(); });
    } catch (const std::system_error&) {
      // No thread: this change is written now instead of later.
      write_due_ = false;
      lock.unlock();
      (void)flush_log();
      return;
    }
  }
  lock.unlock();
  writer_cv_.notify_all();
}

void AiAppsStore::writer_loop() {
  std::unique_lock lock(writer_mutex_);
  for (;;) {
    writer_cv_.wait(lock, [&] { return write_due_ || stopping_; });
    if (stopping_) return;  // the destructor writes what is left
    // Sleeps until kLogWriteEvery after the last write. Its condition looks only at stopping_, so
    // further changes do not cut the wait short, while the destructor can.
    writer_cv_.wait_until(lock, last_write_ + kLogWriteEvery, [&] { return stopping_; });
    if (stopping_) return;
    // The mutex is released during the file write, so that callers of log_changed do not wait for
    // the disk.
    lock.unlock();
    (void)flush_log();
    lock.lock();
    write_due_ = false;
  }
}

// Marks the log as changed first, because flush_log skips a clean one. The file is then written
// even if nothing new was logged, and the caller gets the result.
core::Status AiAppsStore::save_log_now() {
  {
    std::lock_guard lock(writer_mutex_);
    dirty_ = true;
  }
  return flush_log();
}

core::Status AiAppsStore::flush_log() {
  // Held for the whole write so that two flushes do not share the temporary file. It is taken
  // before writer_mutex_ and the log's lock, and this order must be kept.
  std::lock_guard write(write_mutex_);
  {
    std::lock_guard lock(writer_mutex_);
    if (!dirty_) return {};
    // Cleared before the log is copied: an entry added during the write sets it again and is not
    // mistaken for saved.
    dirty_ = false;
    last_write_ = std::chrono::steady_clock::now();
  }
  std::string text;
  {
    // The text is made under the lock but written after it, so logging goes on while the disk is
    // busy.
    auto locked = log.lock();
    if (!locked) return core::fail(locked.error());
    text = ai_apps_log_text(**locked);
  }
  // Unsynced: the rename still replaces the file whole.
  return save_ai_apps_file(log_path, text, Durability::Unsynced);
}

// ---------------------------------------------------------------------------------------------
// The pairing permit

struct AsyncPermit::Impl {
  // A channel of one slot: sending takes the permit (waiting while it is taken), receiving
  // gives it back.
  std::unique_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>> channel;
  std::mutex mutex;
};

AsyncPermit::AsyncPermit() : impl_(std::make_unique<Impl>()) {}
AsyncPermit::~AsyncPermit() = default;

// Waits without blocking the thread until the one slot is free. The channel is made on first use,
// with the executor of the first caller. The mutex covers only that creation; holding it across
// the co_await would keep release from freeing the slot.
asio::awaitable<void> AsyncPermit::acquire() {
  auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->channel)
      impl_->channel = std::make_unique<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, 1);
  }
  co_await impl_->channel->async_send(boost::system::error_code{}, asio::use_awaitable);
}

// Empties the slot, which lets the next waiting acquire go on. It must be called once for each
// finished acquire, since a second call would give back a permit that someone else holds by then.
// Before the first acquire it does nothing.
void AsyncPermit::release() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->channel) (void)impl_->channel->try_receive([](boost::system::error_code) {});
}

// ---------------------------------------------------------------------------------------------
// Start-up

std::shared_ptr<AiAppsRegistry> load_ai_apps_registry(std::optional<std::filesystem::path> data_folder,
                                                      std::function<void()> emit_changed,
                                                      core::Clock& clock,
                                                      ai::IdentifyingStrings identifying) {
  // Without a data folder both paths stay empty, and settings and log live in memory only.
  std::optional<std::filesystem::path> settings_path, log_path;
  if (data_folder) {
    settings_path = *data_folder / "ai-apps.json";
    log_path = *data_folder / "ai-apps-log.json";
  }
  auto registry = std::make_shared<AiAppsRegistry>();
  registry->emit_changed = emit_changed;
  registry->store = std::make_shared<AiAppsStore>(settings_path, log_path, clock);
  if (settings_path) {
    // A file that is missing, unreadable or refused by the reader leaves the default settings in
    // place, and start-up goes on. The log below is treated the same way.
    if (auto bytes = core::read_file(*settings_path))
      if (auto settings = read_ai_apps_settings(*bytes))
        if (auto locked = registry->store->settings.lock()) **locked = std::move(*settings);
  }
  if (log_path) {
    if (auto bytes = core::read_file(*log_path))
      if (auto entries = read_ai_apps_log(*bytes))
        if (auto locked = registry->store->log.lock()) **locked = std::move(*entries);
  }
  registry->pending = std::make_shared<gate::PendingRequests>(emit_changed, clock);
  registry->suggestions = std::make_shared<WaitingSuggestions>(emit_changed, clock);
  // These callbacks hold the suggestions and the store, not the registry. The registry owns the
  // callbacks, so capturing it here would make a cycle that is never freed.
  registry->withdraw_all = [s = registry->suggestions, store = registry->store] { s->withdraw(std::nullopt, *store); };
  registry->withdraw_client = [s = registry->suggestions, store = registry->store](std::string_view client) {
    s->withdraw(client, *store);
  };
  registry->proposal_cards = [s = registry->suggestions, store = registry->store] {
    // Expiring comes first, so that the cards handed out leave out suggestions whose time is up.
    s->expire_due(*store);
    return s->cards_json();
  };
  registry->listener_status = std::make_shared<core::Guarded<ListenerStatus>>("ai-apps listener status");
  registry->context = std::make_shared<McpServerContext>();
  registry->context->emit_changed = emit_changed;
  registry->context->identifying = std::move(identifying);
  // The context shares these objects with the registry, so a request or suggestion that comes in
  // through the server is the same one the registry's callbacks work on.
  registry->context->pending = registry->pending;
  registry->context->store = registry->store;
  registry->context->suggestions = registry->suggestions;
  // Only the address is kept, so the caller's clock must outlive the context and whoever shares
  // it.
  registry->context->clock = &clock;
  return registry;
}

}  // namespace talvick::mcp_server
