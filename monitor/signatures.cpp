/*
 * Puts code-signature verdicts on process rows without making the sampler wait for a check.
 * merge_signatures copies the verdicts already known onto the rows and queues the paths that have
 * none; signature_checker, on its own thread, takes paths off the queue, asks the history file's
 * cache or the package checker, and stores each verdict for a later merge. The two meet in
 * SignatureShared, whose pending set keeps a waiting path from being queued twice. Closing the
 * queue ends the checker.
 */
#include "monitor/signatures.h"

#include <algorithm>
#include <chrono>

#include "core/thread.h"
#include "core/time.h"
#include "monitor/history.h"

namespace talvick::monitor {

namespace {

// The mtime column is matched against the key's ctime, so a file whose size or status-change time
// has moved on misses the cache and is checked again.
constexpr std::string_view kSelectCached =
    "SELECT result FROM signatures WHERE path = ?1 AND size = ?2 AND mtime = ?3";
constexpr std::string_view kInsertCached = "INSERT OR REPLACE INTO signatures VALUES (?1, ?2, ?3, ?4, ?5)";

// Turns a cached signature back into a verdict. Adhoc has no matching kind, so it gives nullopt,
// which the checker's lookup passes on as a miss.
std::optional<platform::CodeVerdict> verdict_of(const Signature& s) {
  using K = platform::CodeVerdict::Kind;
  switch (s.status) {
    case Signature::Status::Verified: return platform::CodeVerdict{K::Verified, s.text};
    case Signature::Status::Invalid: return platform::CodeVerdict{K::Invalid, s.text};
    case Signature::Status::Unsigned: return platform::CodeVerdict{K::Unsigned, ""};
    case Signature::Status::Unknown: return platform::CodeVerdict{K::Unknown, ""};
    case Signature::Status::Unsupported: return platform::CodeVerdict{K::Unsupported, ""};
    case Signature::Status::Adhoc: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Signature signature_of(const platform::CodeVerdict& v) {
  using K = platform::CodeVerdict::Kind;
  switch (v.kind) {
    case K::Verified: return {Signature::Status::Verified, v.text};
    case K::Invalid: return {Signature::Status::Invalid, v.text};
    case K::Unsigned: return {Signature::Status::Unsigned, ""};
    case K::Unknown: return {Signature::Status::Unknown, ""};
    case K::Unsupported: return {Signature::Status::Unsupported, ""};
  }
  return {};
}

namespace {

// Drops the verdicts shown longest ago, none shown by this merge, down to three quarters of the
// limit, so that the sort runs once per many new programs rather than on every one.
void evict_unshown(std::unordered_map<std::string, SignatureShared::Kept>& results, std::size_t keep,
                   std::uint64_t merge) {
  if (results.size() <= keep) return;
  std::vector<std::pair<std::uint64_t, const std::string*>> old;
  for (const auto& [path, kept] : results)
    if (kept.shown != merge) old.emplace_back(kept.shown, &path);
  const std::size_t target = keep - keep / 4;
  // With keep 1024 and 1100 verdicts the target is 1024 - 256 = 768, so 332 go; if this merge left
  // fewer than that unshown, just those go and the map stays above the target.
  const std::size_t drop = std::min(old.size(), results.size() - std::min(results.size(), target));
  std::nth_element(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(drop), old.end());
  std::vector<std::string> gone;
  gone.reserve(drop);
  // The names are copied because the pointers lead to keys inside the map: erase would otherwise
  // be handed a reference to the very key it destroys.
  for (std::size_t i = 0; i < drop; ++i) gone.push_back(*old[i].second);
  for (const auto& path : gone) results.erase(path);
}

}  // namespace

void merge_signatures(std::vector<AppUsage>& apps, SignatureShared& shared) {
  std::vector<std::string> wanted;
  const std::uint64_t merge = ++shared.merges;
  {
    auto results = shared.results.lock();
    if (!results) return;
    for (auto& app : apps) {
      app.trust.reset();
      for (auto& row : app.processes) {
        if (!row.exe || row.exe->empty()) continue;
        auto it = (*results)->find(*row.exe);
        if (it == (*results)->end()) {
          wanted.push_back(*row.exe);
          continue;
        }
        it->second.shown = merge;
        const Signature& found = it->second.signature;
        row.signature = found;
        if (row.ai_runtime) continue;
        std::optional<Trust> t;
        switch (found.status) {
          case Signature::Status::Verified: t = Trust::Verified; break;
          case Signature::Status::Adhoc:
          case Signature::Status::Unsigned: t = Trust::Unverified; break;
          case Signature::Status::Invalid: t = Trust::Invalid; break;
          default: break;
        }
        // The highest Trust value among the rows wins: one Unverified row beside two Verified ones
        // makes the app Unverified. Unknown and Unsupported leave t empty and change nothing.
        if (t && (!app.trust || static_cast<int>(*t) > static_cast<int>(*app.trust))) app.trust = t;
      }
    }
    // Has to follow the loop, since the stamps set there are what protects the verdicts in use.
    evict_unshown(**results, shared.keep, merge);
  }
  if (wanted.empty()) return;
  auto pending = shared.pending.lock();
  if (!pending) return;
  for (auto& path : wanted)
    if ((*pending)->insert(path).second) shared.queue.send(std::move(path));
}

void signature_checker(std::shared_ptr<SignatureShared> shared,
                       std::optional<std::filesystem::path> history_path, std::filesystem::path root,
                       int pause_ms) {
  std::optional<core::Database> db;
  if (history_path) {
    if (auto opened = open_history_db(*history_path)) db = std::move(*opened);
  }
  platform::PackageChecker checker(std::move(root));
  while (auto path = shared->queue.receive()) {
    // Whatever else waits is looked for in the same read of the package lists.
    if (auto pending = shared->pending.lock()) {
      checker.expect(std::vector<std::string>((*pending)->begin(), (*pending)->end()));
    }
    // Any failure on the way, from no database to text that read_signature rejects, counts as a
    // miss and leads to a real check.
    const auto cached = [&](const platform::FileKey& key) -> std::optional<platform::CodeVerdict> {
      if (!db) return std::nullopt;
      auto st = db->cached(kSelectCached);
      if (!st) return std::nullopt;
      // SQLite integers are signed 64-bit, so a larger size is clamped, here and in the insert
      // alike, or the two would not match.
      if (!(*st)->bind_all(*path, static_cast<std::int64_t>(std::min<std::uint64_t>(key.size, INT64_MAX)),
                           key.ctime))
        return std::nullopt;
      auto row = (*st)->step();
      if (!row || !*row) return std::nullopt;
      auto sig = read_signature((*st)->column_text(0));
      if (!sig) return std::nullopt;
      return verdict_of(*sig);
    };
    platform::CodeCheck check = checker.check(*path, cached);
    Signature verdict = signature_of(check.verdict);
    if (!check.from_cache) {
      using K = platform::CodeVerdict::Kind;
      // Unknown and Unsupported stay in memory only, so a checker started later asks again, say
      // about a file that was missing.
      if (check.key && db &&
          (check.verdict.kind == K::Verified || check.verdict.kind == K::Unsigned ||
           check.verdict.kind == K::Invalid)) {
        (void)db->execute(kInsertCached, *path,
                          static_cast<std::int64_t>(std::min<std::uint64_t>(check.key->size, INT64_MAX)),
                          check.key->ctime, write_signature(verdict), core::now_ms());
      }
      if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    // A fresh verdict counts as shown by the latest merge, so that it lives until the next one.
    if (auto results = shared->results.lock()) (**results)[*path] = {verdict, shared->merges.load()};
    // Erased after the result is stored: the other way round, a merge in between would find
    // neither and queue the path again.
    if (auto pending = shared->pending.lock()) (*pending)->erase(*path);
  }
}

// The caller owns the thread and has to close the queue before joining it, or the join waits
// forever.
std::thread start_signature_checker(std::shared_ptr<SignatureShared> shared,
                                    std::optional<std::filesystem::path> history_path) {
  return core::spawn_thread("signature-checker", [shared = std::move(shared),
                                                  path = std::move(history_path)]() mutable {
    signature_checker(std::move(shared), std::move(path));
  });
}

}  // namespace talvick::monitor
