/*
 * Stores periodic activity samples in a SQLite file and answers queries about them as structs or
 * JSON text. start_history opens two connections: one moves into the writer thread, the other sits
 * behind the lock in History and serves the reads. Samples, paused spans and prune requests reach
 * the writer through the queue, and history_writer handles them one at a time. The retention
 * setting is an atomic shared by both sides, so a change made on the reader side reaches the next
 * prune. When start-up fails, the sender and the reader connection stay empty, and the read
 * functions report that state instead of crashing.
 */
#include "monitor/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/diag.h"
#include "core/thread.h"

namespace talvick::monitor {

namespace fs = std::filesystem;

namespace {

using core::OrderedJson;

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr core::Millis kPruneEveryMs = 3'600'000;
constexpr core::Millis kDayMs = 86'400'000;
// 2,592,000,000 ms is 30 days. Descriptions age by this fixed span, whatever retention the user
// has set for samples.
constexpr core::Millis kDescriptionsKeptMs = 2'592'000'000;
constexpr std::uint64_t kRowIntervalMs = 10'000;
// Caps the point count a caller may ask for, before the step is computed from it.
constexpr std::uint32_t kMaxPoints = 2000;
// Twice the row interval, so a lookup still finds a neighbour when a single bucket is missing.
constexpr std::uint64_t kAtToleranceMs = 20'000;

// Runs on each open, so every statement has to be harmless when its table already exists. Editing
// a column here doesn't change a table in an existing file. The app_samples table is clustered on
// (ts, app), which keeps the apps of one bucket together for the lookup by ts.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS app_names (
  id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE, name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS samples (
  ts INTEGER PRIMARY KEY, cpu INTEGER NOT NULL, cpu_unattr INTEGER NOT NULL,
  cores INTEGER NOT NULL, mem_used INTEGER NOT NULL, mem_total INTEGER NOT NULL,
  swap_used INTEGER NOT NULL, swap_total INTEGER NOT NULL, disk_r INTEGER NOT NULL,
  disk_w INTEGER NOT NULL, net_rx INTEGER NOT NULL, net_tx INTEGER NOT NULL,
  procs INTEGER NOT NULL, per_app_net TEXT NOT NULL, rest_apps INTEGER NOT NULL,
  rest_procs INTEGER NOT NULL, rest_cpu INTEGER NOT NULL, rest_mem INTEGER NOT NULL,
  rest_disk_r INTEGER NOT NULL, rest_disk_w INTEGER NOT NULL, rest_net_rx INTEGER NOT NULL,
  rest_net_tx INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS app_samples (
  ts INTEGER NOT NULL, app INTEGER NOT NULL REFERENCES app_names(id), cpu INTEGER NOT NULL,
  mem INTEGER NOT NULL, disk_r INTEGER NOT NULL, disk_w INTEGER NOT NULL,
  net_rx INTEGER NOT NULL, net_tx INTEGER NOT NULL, procs INTEGER NOT NULL,
  is_self INTEGER NOT NULL, PRIMARY KEY (ts, app)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS signatures (
  path TEXT PRIMARY KEY, size INTEGER NOT NULL, mtime INTEGER NOT NULL, result TEXT NOT NULL,
  checked_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS descriptions (
  key TEXT PRIMARY KEY, created_ms INTEGER NOT NULL, known INTEGER NOT NULL,
  result TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS actions (id TEXT PRIMARY KEY, ts_ms INTEGER NOT NULL, entry TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS background_spans (from_ms INTEGER PRIMARY KEY, to_ms INTEGER NOT NULL);
)sql";

// Values go in by position, so the 22 parameters, the column order in kSchema and the bind order
// in write_history_sample must change together. A second sample with the same ts replaces the
// first row.
constexpr std::string_view kInsertSample =
    "INSERT OR REPLACE INTO samples VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
    "?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22)";
// The update on conflict is needed even when the name is unchanged: with DO NOTHING, RETURNING
// would give no row for a known key and the caller would get no id. Old rows hold only the id, so
// a new name also shows up for past samples.
constexpr std::string_view kUpsertName =
    "INSERT INTO app_names (key, name) VALUES (?1, ?2) "
    "ON CONFLICT(key) DO UPDATE SET name = excluded.name RETURNING id";
constexpr std::string_view kInsertAppSample =
    "INSERT OR REPLACE INTO app_samples VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr std::string_view kInsertSpan =
    "INSERT OR REPLACE INTO background_spans (from_ms, to_ms) VALUES (?1, ?2)";
// Integer division puts each row in a bucket counted from ?1. CPU and network take the peak of the
// bucket, so short spikes survive zooming out, while memory is averaged as a ratio. The
// two-argument MAX keeps a zero mem_total from dividing by zero, and the cast prevents integer
// division.
constexpr std::string_view kTimeline =
    "SELECT (ts - ?1) / ?3 AS b, MAX(cpu), AVG(CAST(mem_used AS REAL) / MAX(mem_total, 1)), "
    "MAX(net_rx + net_tx) FROM samples WHERE ts >= ?1 AND ts <= ?2 GROUP BY b ORDER BY b";
// Selects by overlap, not containment: a span that starts before the range or ends after it is
// still returned, and the caller clips it.
constexpr std::string_view kSpans =
    "SELECT from_ms, to_ms FROM background_spans WHERE to_ms >= ?1 AND from_ms <= ?2 "
    "ORDER BY from_ms";
constexpr std::string_view kAppsAt =
    "SELECT n.key, n.name, a.cpu, a.mem, a.disk_r, a.disk_w, a.net_rx, a.net_tx, a.procs, "
    "a.is_self FROM app_samples a JOIN app_names n ON n.id = a.app WHERE a.ts = ?1 "
    "ORDER BY a.cpu DESC, a.mem DESC";
// Names aren't unique in app_names, only keys are. Two keys with the same name can both be busy in
// one bucket, and DISTINCT then gives that ts once.
constexpr std::string_view kBusyBucketsSql =
    "SELECT DISTINCT s.ts FROM app_samples s JOIN app_names n ON n.id = s.app "
    "WHERE n.name = ?1 AND s.ts >= ?2 AND s.cpu >= ?3 ORDER BY s.ts";

// SQLite integers are signed 64-bit, so larger values are pinned to the maximum instead of turning
// negative.
std::int64_t stored(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(kMaxI64) ? kMaxI64 : static_cast<std::int64_t>(v);
}

// Percentages are stored as whole hundredths: 12.5 becomes 1250, and percent_of turns it back into
// 12.5. NaN has no integer form and becomes 0. The two bounds are plus and minus 2^63; they also
// catch infinities, because casting an out-of-range double to an integer is undefined.
std::int64_t hundredths(float percent) {
  if (std::isnan(percent)) return 0;
  double v = std::round(static_cast<double>(percent) * 100.0);
  if (v >= 9.2233720368547758e18) return kMaxI64;
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// The counterpart of stored for reads: a negative column value becomes 0 rather than a huge
// unsigned number.
std::uint64_t unsigned_of(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }

float percent_of(std::int64_t v) { return static_cast<float>(static_cast<double>(v) / 100.0); }

// SQLite can end a transaction by itself after some errors, and autocommit is then on again, so
// ROLLBACK is sent only while one is still open. Its own result is dropped so that the caller sees
// the first error.
core::Status rolled_back(core::Database& db, core::Error e) {
  if (!db.autocommit()) (void)db.exec("ROLLBACK");
  return std::unexpected(std::move(e));
}

// Both the stored value and a value from a caller pass through here: 0 becomes 1 and 365 becomes
// 90.
std::uint32_t clamp_days(std::uint64_t days) {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(days, 1, 90));
}

// An unsigned decimal with an optional "+".
std::optional<std::uint32_t> parse_days(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed and fit in 32 bits. "+30" gives 30, while "30 days", a lone
  // "+" and an overflowing number give nothing, and read_retention then falls back to the default.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

void disabled(const std::string& reason) { core::diag("history disabled: ", reason); }

// Used when the lock was fine but holds no connection. It passes on the reason recorded at
// start-up, if there is one.
core::Error no_reader(const History& h) {
  return core::Error{core::ErrorKind::Unavailable, h.error.value_or("history unavailable")};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The queue

bool history_send(const std::shared_ptr<HistoryQueue>& queue, HistoryMessage message) {
  // Gives false without a queue, which is the normal state of disabled history, so callers need no
  // check of their own.
  return queue && queue->send(std::move(message));
}

// ---------------------------------------------------------------------------------------------
// The file

core::Result<core::Database> open_history_db(const fs::path& path) {
  auto db = TRY(core::Database::open(path));
  // Set before the first query, because the other connection may hold a lock on the same file
  // while this one prepares it.
  TRY(db.set_busy_timeout(2000));
  // Read before anything is written: a file of a newer Talvick stays exactly as it is.
  const std::int64_t version = TRY(db.pragma_int("user_version"));
  if (version > kSchemaVersion)
    return core::fail(core::ErrorKind::Unsupported,
                      fmt::format("history database is from a newer Talvick (schema {})", version));
  // SQLite accepts this switch freely only while the file has no tables, so it has to come before
  // kSchema. Without it, the incremental_vacuum in prune_history would have nothing to release.
  TRY(db.exec("PRAGMA auto_vacuum = INCREMENTAL;"));
  TRY(db.set_pragma("journal_mode", "WAL"));
  TRY(db.set_pragma("synchronous", "NORMAL"));
  TRY(db.exec(kSchema));
  // Written last: if an earlier step fails, the version stays as it was, and the next open simply
  // repeats the steps.
  TRY(db.set_pragma("user_version", std::to_string(kSchemaVersion)));
  return db;
}

std::uint32_t read_retention(core::Database& db) {
  auto st = db.prepare("SELECT value FROM meta WHERE key = 'retention_days'");
  if (!st) return kDefaultRetentionDays;
  auto row = st->step();
  if (!row || !*row) return kDefaultRetentionDays;
  auto text = st->text(0);
  if (!text) return kDefaultRetentionDays;
  auto days = parse_days(*text);
  return days ? clamp_days(*days) : kDefaultRetentionDays;
}

HistoryStart start_history(const core::Result<fs::path>& data_folder, core::Clock& clock) {
  HistoryStart out;
  out.history = std::make_shared<History>();
  History& h = *out.history;
  // Logs the reason before moving it into the state, then hands over the result with no writer, no
  // sender and no reader connection. The History object itself stays alive, so h is still valid
  // here.
  const auto disable = [&](std::string reason) {
    disabled(reason);
    h.error = std::move(reason);
    return std::move(out);
  };
  if (!data_folder)
    return disable(fmt::format("no app data directory: {}", data_folder.error().message));
  std::error_code ec;
  fs::create_directories(*data_folder, ec);
  if (ec) {
    h.path = data_folder->string();
    return disable(fmt::format("can't create {}: {}", data_folder->string(), ec.message()));
  }
  const fs::path path = *data_folder / kHistoryFileName;
  h.path = path.string();
  // The writer's connection is opened first and creates the tables. The reader's open then finds
  // them in place and repeats the same harmless steps.
  auto writer_db = open_history_db(path);
  if (!writer_db) return disable(fmt::format("can't open database: {}", writer_db.error().message));
  auto reader_db = open_history_db(path);
  if (!reader_db) return disable(fmt::format("can't open database: {}", reader_db.error().message));
  // Loaded before the thread starts, since the writer prunes at once. With the default of 7 still
  // in place, a user who had chosen 90 days would lose the older rows.
  h.retention->store(read_retention(*reader_db));
  auto queue = std::make_shared<HistoryQueue>();
  try {
    // The closure shares ownership of the queue and the retention but refers to the clock, so the
    // clock must outlive the thread. The shared_ptr around the connection keeps the closure
    // copyable even though it owns a database.
    out.writer = core::spawn_thread(
        "history-writer", [db = std::make_shared<core::Database>(std::move(*writer_db)), queue,
                           retention = h.retention, &clock]() mutable {
          history_writer(std::move(*db), queue, retention, clock);
        });
  } catch (const std::system_error& e) {
    return disable(fmt::format("can't start writer: {}", e.what()));
  }
  // Published only once the thread is running, so a non-null sender means a writer was started.
  // Failing earlier leaves both this and the reader connection unset.
  h.sender = queue;
  *h.db.lock().value() = std::move(*reader_db);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writing

core::Status write_history_sample(core::Database& db, const HistorySample& sample) {
  const Snapshot& s = sample.snapshot;
  const RestTotals& r = sample.rest;
  // The sample row and all its app rows form one transaction, so a reader sees the whole bucket or
  // none of it. If BEGIN itself fails, there is nothing to roll back.
  if (auto begun = db.exec("BEGIN DEFERRED"); !begun) return begun;
  // A lambda gives the early returns of TRY a single place to land, where the rollback happens.
  // Its statements are also out of scope by then.
  const auto run = [&]() -> core::Status {
    auto st = TRY(db.prepare(kInsertSample));
    TRY(st.bind_all(stored(s.timestamp_ms), hundredths(s.cpu.usage_percent),
                    hundredths(s.cpu.unattributed_percent), stored(s.cpu.logical_cores),
                    stored(s.memory.used_bytes), stored(s.memory.total_bytes),
                    stored(s.memory.swap_used_bytes), stored(s.memory.swap_total_bytes),
                    stored(s.disk.read_bps), stored(s.disk.write_bps), stored(s.network.rx_bps),
                    stored(s.network.tx_bps), stored(s.process_count),
                    write_per_app_net_status(s.network.per_app), stored(r.app_count),
                    stored(r.process_count), hundredths(r.cpu_percent), stored(r.memory_bytes),
                    stored(r.disk_read_bps), stored(r.disk_write_bps), stored(r.net_rx_bps),
                    stored(r.net_tx_bps)));
    TRY(st.run());
    for (const auto& a : s.apps) {
      std::int64_t id = 0;
      {
        // Gets the numeric id for the app's text key, adding the name row if needed. This must
        // precede the app row, which refers to that id.
        auto name = TRY(db.cached(kUpsertName));
        TRY(name->bind_all(a.id, a.name));
        if (!TRY(name->step()))
          return core::fail(core::ErrorKind::Other, "the app name row gave no id");
        id = TRY(name->int64(0));
      }
      auto row = TRY(db.cached(kInsertAppSample));
      TRY(row->bind_all(stored(s.timestamp_ms), id, hundredths(a.cpu_percent),
                        stored(a.memory_bytes), stored(a.disk_read_bps), stored(a.disk_write_bps),
                        stored(a.net_rx_bps), stored(a.net_tx_bps), stored(a.process_count),
                        std::int64_t{a.is_self ? 1 : 0}));
      TRY(row->run());
    }
    return db.exec("COMMIT");
  };
  if (auto done = run(); !done) return rolled_back(db, done.error());
  return {};
}

core::Status write_background_span(core::Database& db, const BackgroundSpan& span) {
  auto st = TRY(db.cached(kInsertSpan));
  const std::int64_t from = stored(span.from_ms);
  // Keeps the end from falling before the start: a span from 5,000 to 3,000 is stored as 5,000 to
  // 5,000. The start is the key, so writing a span again with the same start replaces its end.
  TRY(st->bind_all(from, std::max(from, stored(span.to_ms))));
  TRY(st->run());
  return {};
}

core::Result<std::int64_t> prune_history(core::Database& db, core::Millis now_ms,
                                         std::uint32_t days) {
  const core::Millis span = static_cast<core::Millis>(days) * kDayMs;
  // With 7 days the span is 604,800,000 ms, so at a now of 1,000,000,000 the cutoff is
  // 395,200,000. A row exactly at the cutoff stays, because the deletes use a strict comparison.
  const std::int64_t cutoff = std::max<core::Millis>(now_ms - span, 0);
  const std::int64_t described = std::max<core::Millis>(now_ms - kDescriptionsKeptMs, 0);
  TRY(db.exec("BEGIN DEFERRED"));
  std::int64_t deleted = 0;
  const auto run = [&]() -> core::Status {
    TRY(db.execute("DELETE FROM app_samples WHERE ts < ?1", cutoff));
    TRY(db.execute("DELETE FROM descriptions WHERE created_ms < ?1", described));
    // Compares the end of the span, so one that reaches past the cutoff is kept whole.
    TRY(db.execute("DELETE FROM background_spans WHERE to_ms < ?1", cutoff));
    deleted = TRY(db.execute("DELETE FROM samples WHERE ts < ?1", cutoff));
    return db.exec("COMMIT");
  };
  // All four deletes are undone together if one of them or the commit fails.
  if (auto done = run(); !done) return std::unexpected(rolled_back(db, done.error()).error());
  // Runs after the commit and gives free pages back to the file system. It is skipped when no
  // sample row went, so pages freed by the other deletes wait for a later prune.
  if (deleted > 0) TRY(db.exec("PRAGMA incremental_vacuum;"));
  return deleted;
}

void history_writer(core::Database db, std::shared_ptr<HistoryQueue> queue,
                    std::shared_ptr<std::atomic<std::uint32_t>> retention, core::Clock& clock) {
  // Reads the retention afresh on each call, so a change needs no restart. A failure is only
  // logged, and the next prune tries again.
  const auto prune = [&] {
    if (auto p = prune_history(db, clock.now_ms(), retention->load()); !p)
      core::diag("history prune failed: ", p.error().message);
  };
  // Comes before the sweep of unused app names below, so that names whose last rows have just
  // expired go too. The later prunes leave names alone.
  prune();
  (void)db.exec("DELETE FROM app_names WHERE id NOT IN (SELECT DISTINCT app FROM app_samples)");
  core::Millis last_prune = clock.monotonic_ms();
  while (true) {
    bool closed = false;
    // Waits up to an hour. A timeout gives no message and leaves closed false, so the loop falls
    // through to the prune check even when nothing arrives.
    auto message = queue->receive(kPruneEveryMs, closed);
    if (closed) break;
    if (message) {
      if (auto* sample = std::get_if<HistorySample>(&*message)) {
        if (auto w = write_history_sample(db, *sample); !w)
          core::diag("history write failed: ", w.error().message);
      } else if (auto* span = std::get_if<BackgroundSpan>(&*message)) {
        if (auto w = write_background_span(db, *span); !w)
          core::diag("history write failed: ", w.error().message);
      } else {
        // A Prune message, sent after the retention changed. Resetting the timer starts a new full
        // hour from here.
        prune();
        last_prune = clock.monotonic_ms();
      }
    }
    // Checked after messages as well as after timeouts, since steady samples would otherwise keep
    // the wait from ever timing out. The interval uses the monotonic clock, so setting the system
    // time doesn't disturb it.
    if (clock.monotonic_ms() - last_prune >= kPruneEveryMs) {
      prune();
      last_prune = clock.monotonic_ms();
    }
  }
  queue->receiver_ended();
}

// ---------------------------------------------------------------------------------------------
// Reading

core::Result<std::optional<HistorySample>> history_snapshot_at(core::Database& db,
                                                               std::uint64_t t,
                                                               std::uint64_t tolerance) {
  // The same clamp as on writing, so the comparison with stored timestamps and the distances below
  // use one range.
  const std::int64_t at = stored(t);
  std::optional<std::uint64_t> before, after;
  {
    // Two lookups on the primary key, one on each side of the moment, find the nearest row without
    // scanning the table. An exact match lands on this side with distance 0.
    auto st = TRY(db.cached("SELECT ts FROM samples WHERE ts <= ?1 ORDER BY ts DESC LIMIT 1"));
    TRY(st->bind_all(at));
    if (TRY(st->step())) before = unsigned_of(TRY(st->int64(0)));
  }
  {
    auto st = TRY(db.cached("SELECT ts FROM samples WHERE ts > ?1 ORDER BY ts ASC LIMIT 1"));
    TRY(st->bind_all(at));
    if (TRY(st->step())) after = unsigned_of(TRY(st->int64(0)));
  }
  const std::uint64_t a = static_cast<std::uint64_t>(at);
  std::optional<std::uint64_t> pick;
  // A tie goes to the earlier row: for t = 25,000 with rows at 20,000 and 30,000, both are 5,000
  // away and 20,000 is picked.
  if (before && after)
    pick = (a - *before) <= (*after - a) ? before : after;
  else
    pick = before ? before : after;
  if (!pick) return std::nullopt;
  const std::uint64_t distance = *pick > a ? *pick - a : a - *pick;
  // The tolerance is inclusive, so a row exactly that far away still counts.
  if (distance > tolerance) return std::nullopt;

  HistorySample out;
  Snapshot& s = out.snapshot;
  {
    auto st = TRY(db.cached("SELECT * FROM samples WHERE ts = ?1"));
    TRY(st->bind_all(stored(*pick)));
    // The writer may have pruned the row since its timestamp was found, as these reads don't share
    // a transaction. That counts as no sample, not as an error.
    if (!TRY(st->step())) return std::nullopt;
    std::unordered_map<std::string, int> col;
    // Maps names to positions so the reads below don't depend on the column order of SELECT *. A
    // name that isn't there reads as 0.
    for (int i = 0; i < st->column_count(); ++i) col[st->column_name(i)] = i;
    const auto num = [&](const char* name) -> std::int64_t {
      auto it = col.find(name);
      return it == col.end() ? 0 : st->column_int64(it->second);
    };
    s.timestamp_ms = unsigned_of(num("ts"));
    s.cpu.usage_percent = percent_of(num("cpu"));
    s.cpu.unattributed_percent = percent_of(num("cpu_unattr"));
    s.cpu.logical_cores = unsigned_of(num("cores"));
    s.memory.used_bytes = unsigned_of(num("mem_used"));
    s.memory.total_bytes = unsigned_of(num("mem_total"));
    s.memory.swap_used_bytes = unsigned_of(num("swap_used"));
    s.memory.swap_total_bytes = unsigned_of(num("swap_total"));
    s.disk.read_bps = unsigned_of(num("disk_r"));
    s.disk.write_bps = unsigned_of(num("disk_w"));
    s.network.rx_bps = unsigned_of(num("net_rx"));
    s.network.tx_bps = unsigned_of(num("net_tx"));
    s.process_count = unsigned_of(num("procs"));
    if (auto it = col.find("per_app_net"); it != col.end()) {
      // An unreadable status falls back to the default value, so one bad text doesn't hide the
      // rest of the sample.
      auto status = read_per_app_net_status(st->column_text(it->second));
      s.network.per_app = status ? *status : PerAppNetStatus{};
    }
    out.rest.app_count = unsigned_of(num("rest_apps"));
    out.rest.process_count = unsigned_of(num("rest_procs"));
    out.rest.cpu_percent = percent_of(num("rest_cpu"));
    out.rest.memory_bytes = unsigned_of(num("rest_mem"));
    out.rest.disk_read_bps = unsigned_of(num("rest_disk_r"));
    out.rest.disk_write_bps = unsigned_of(num("rest_disk_w"));
    out.rest.net_rx_bps = unsigned_of(num("rest_net_rx"));
    out.rest.net_tx_bps = unsigned_of(num("rest_net_tx"));
  }
  // The apps come back by CPU and then memory, highest first, whatever order they were written in.
  auto st = TRY(db.cached(kAppsAt));
  TRY(st->bind_all(stored(*pick)));
  while (TRY(st->step())) {
    AppUsage a;
    a.id = TRY(st->text(0));
    a.name = TRY(st->text(1));
    a.cpu_percent = percent_of(st->column_int64(2));
    a.memory_bytes = unsigned_of(st->column_int64(3));
    a.disk_read_bps = unsigned_of(st->column_int64(4));
    a.disk_write_bps = unsigned_of(st->column_int64(5));
    a.net_rx_bps = unsigned_of(st->column_int64(6));
    a.net_tx_bps = unsigned_of(st->column_int64(7));
    a.process_count = unsigned_of(st->column_int64(8));
    a.is_self = st->column_int64(9) != 0;
    s.apps.push_back(std::move(a));
  }
  return out;
}

core::Result<std::vector<TimelinePoint>> timeline_points(core::Database& db, std::uint64_t from,
                                                         std::uint64_t to, std::uint32_t n) {
  // The step is the width of a bucket: one hour with n = 360 gives 3,600,000 / 360 = 10,000 ms. A
  // zero n counts as 1, and a step of 0 is raised to 1 because the query divides by it. A reversed
  // range matches no rows and gives an empty list.
  std::uint64_t step = (to > from ? to - from : 0) / std::max<std::uint32_t>(n, 1);
  if (step == 0) step = 1;
  auto st = TRY(db.cached(kTimeline));
  TRY(st->bind_all(stored(from), stored(to), stored(step)));
  std::vector<TimelinePoint> out;
  while (TRY(st->step())) {
    TimelinePoint p;
    // The time is the start of the bucket, not that of a row: with from = 0 and step = 10,000, a
    // row at 25,000 falls in bucket 2 and is reported at 20,000. Buckets without rows give no
    // point, so gaps stay visible.
    p.ts_ms = from + unsigned_of(st->column_int64(0)) * step;
    p.cpu_percent = percent_of(st->column_int64(1));
    p.memory_ratio = static_cast<float>(st->column_double(2));
    p.net_bps = unsigned_of(st->column_int64(3));
    out.push_back(p);
  }
  return out;
}

std::string history_info_json(History& h) {
  OrderedJson out = OrderedJson::object();
  std::optional<std::string> error;
  std::optional<std::uint64_t> start, end;
  std::uint64_t size = 0;
  // Three outcomes are kept apart: a poisoned lock, no connection, and a connection to read from.
  // Each still yields a full JSON object, with the problem in its error field.
  if (auto locked = h.db.lock(); !locked) {
    error = std::string(kPoisoned);
  } else if (!**locked) {
    error = h.error.value_or("history unavailable");
  } else {
    core::Database& db = ***locked;
    auto read = [&]() -> core::Status {
      auto st = TRY(db.prepare("SELECT MIN(ts), MAX(ts) FROM samples"));
      // MIN and MAX over an empty table give one row of NULLs, so the row alone doesn't prove that
      // there are samples.
      if (TRY(st.step()) && !st.is_null(0)) {
        start = unsigned_of(st.column_int64(0));
        end = unsigned_of(st.column_int64(1));
      }
      const std::int64_t pages = TRY(db.pragma_int("page_count"));
      const std::int64_t page = TRY(db.pragma_int("page_size"));
      // Counts the pages of the main database file, including free ones that haven't been vacuumed
      // yet; the separate WAL file isn't part of it.
      size = pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages * page) : 0;
      return {};
    };
    if (auto ok = read(); !ok) {
      error = ok.error().message;
      // Drops what was read before the failure, so the answer never mixes an error with half of
      // the figures.
      start = end = std::nullopt;
      size = 0;
    } else {
      error = h.error;
    }
  }
  // Tells whether there is a queue to a writer, not whether reads work. A History built on a
  // reader connection alone reports false here and can still give its range and size.
  out["available"] = h.sender != nullptr;
  out["error"] = error ? OrderedJson(*error) : OrderedJson(nullptr);
  out["path"] = h.path ? OrderedJson(*h.path) : OrderedJson(nullptr);
  out["startMs"] = start ? OrderedJson(*start) : OrderedJson(nullptr);
  out["endMs"] = end ? OrderedJson(*end) : OrderedJson(nullptr);
  out["retentionDays"] = h.retention->load();
  out["sizeBytes"] = size;
  out["rowIntervalMs"] = kRowIntervalMs;
  return core::to_json_text(out);
}

core::Result<std::string> history_timeline_json(History& h, std::uint64_t from, std::uint64_t to,
                                                std::uint32_t points) {
  auto locked = h.db.lock();
  if (!locked) return core::fail(core::ErrorKind::Poisoned, std::string(kPoisoned));
  if (!**locked) return std::unexpected(no_reader(h));
  core::Database& db = ***locked;
  // The lock stays held from here through the span query, since both use the one reader
  // connection.
  auto list = TRY(timeline_points(db, from, to, std::min(points, kMaxPoints)));
  std::string out = "{\"points\":[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& p = list[i];
    if (i) out += ',';
    out += fmt::format("{{\"tsMs\":{},\"cpuPercent\":{},\"memoryRatio\":{},\"netBps\":{}}}",
                       p.ts_ms, float32_text(p.cpu_percent), float32_text(p.memory_ratio),
                       p.net_bps);
  }
  out += "],\"background\":[";
  auto st = TRY(db.cached(kSpans));
  TRY(st->bind_all(stored(from), stored(to)));
  bool first = true;
  while (TRY(st->step())) {
    // Clips the span to the requested range: 5,000 to 30,000 within 10,000 to 20,000 becomes
    // [10000,20000].
    const std::uint64_t a = std::max(unsigned_of(st->column_int64(0)), from);
    const std::uint64_t b = std::min(unsigned_of(st->column_int64(1)), to);
    if (!first) out += ',';
    first = false;
    out += fmt::format("[{},{}]", a, b);
  }
  out += "]}";
  return out;
}

core::Result<std::string> history_at_json(History& h, std::uint64_t ts) {
  auto locked = h.db.lock();
  if (!locked) return core::fail(core::ErrorKind::Poisoned, std::string(kPoisoned));
  if (!**locked) return std::unexpected(no_reader(h));
  auto sample = TRY(history_snapshot_at(***locked, ts, kAtToleranceMs));
  // No sample near enough is a valid answer, given as the JSON text null, and not an error.
  if (!sample) return std::string("null");
  return write_history_sample_json(*sample);
}

core::Result<std::string> set_history_retention(History& h, std::uint32_t days) {
  const std::uint32_t clamped = clamp_days(days);
  {
    // The lock is confined to this block because history_info_json takes it again at the end.
    auto locked = h.db.lock();
    if (!locked) return core::fail(core::ErrorKind::Poisoned, std::string(kPoisoned));
    if (!**locked) return std::unexpected(no_reader(h));
    TRY((**locked)->execute("INSERT INTO meta (key, value) VALUES ('retention_days', ?1) "
                            "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                            std::to_string(clamped)));
  }
  // The order matters: the database first, so a failed write leaves the running value unchanged,
  // and the atomic before the Prune message, so the writer already reads the new number of days
  // when it handles it.
  h.retention->store(clamped);
  (void)history_send(h.sender, Prune{});
  return history_info_json(h);
}

namespace {

core::Result<HistoryDigest> read_digest(core::Database& db, std::uint64_t now) {
  constexpr std::uint64_t kMinute = 60'000;
  // Stops at 0 instead of wrapping around when now is smaller than the offset.
  const auto ago = [now](std::uint64_t ms) { return now > ms ? now - ms : 0; };
  HistoryDigest digest;
  for (std::uint64_t minutes : {5, 10, 15, 30, 60}) {
    // Searches a minute to either side, so a moment without a close enough row is left out and the
    // list can hold fewer than five samples.
    auto sample = TRY(history_snapshot_at(db, ago(minutes * kMinute), kMinute));
    if (sample) digest.recent.push_back(std::move(*sample));
  }
  std::vector<std::int64_t> picks;
  {
    auto st = TRY(db.cached(
        "SELECT ts FROM samples WHERE ts >= ?1 AND ts <= ?2 ORDER BY cpu DESC LIMIT 50"));
    TRY(st->bind_all(stored(ago(60 * kMinute)), stored(now)));
    // Goes through the rows from the highest CPU down and keeps one only if it is far enough from
    // those already kept. With candidates at 0, 60,000 and 240,000 ms in that order, the second is
    // dropped for being under 180,000 from the first, and the third is kept. Fewer than three may
    // remain after the 50 candidates.
    while (picks.size() < 3 && TRY(st->step())) {
      const std::int64_t ts = TRY(st->int64(0));
      const bool apart = std::all_of(picks.begin(), picks.end(), [ts](std::int64_t p) {
        return (ts > p ? ts - p : p - ts) >= 3 * static_cast<std::int64_t>(kMinute);
      });
      if (apart) picks.push_back(ts);
    }
  }
  for (std::int64_t ts : picks) {
    // Zero tolerance asks for exactly the picked row; if it was pruned in the meantime, the peak
    // is skipped rather than replaced by a neighbour.
    auto sample = TRY(history_snapshot_at(db, unsigned_of(ts), 0));
    if (sample) digest.peaks.push_back(std::move(*sample));
  }
  return digest;
}

}  // namespace

HistoryDigest history_digest(History& history, std::uint64_t now_ms) {
  auto locked = history.db.lock();
  if (!locked || !**locked) return {};
  auto digest = read_digest(***locked, now_ms);
  // An error part way through discards the whole digest, including the samples already read.
  return digest ? std::move(*digest) : HistoryDigest{};
}

core::Result<std::vector<std::int64_t>> busy_bucket_starts(History& history, std::string_view app,
                                                           std::int64_t since_ms,
                                                           std::int64_t min_cpu) {
  auto locked = TRY(history.db.lock());
  if (!*locked) return core::fail(core::ErrorKind::Unavailable, "history database isn't open");
  auto query = TRY((*locked)->cached(kBusyBucketsSql));
  // The threshold is in the stored unit, so 5 percent is passed as 500. The app is matched by its
  // current name, as app_names keeps only the latest one.
  TRY(query->bind_all(app, since_ms, min_cpu));
  std::vector<std::int64_t> out;
  while (TRY(query->step())) out.push_back(TRY(query->int64(0)));
  return out;
}

}  // namespace talvick::monitor
