#include "monitor/history.h"

namespace talvick::monitor {

namespace {

constexpr std::string_view kBusyBucketsSql =
    "SELECT DISTINCT s.ts FROM app_samples s JOIN app_names n ON n.id = s.app "
    "WHERE n.name = ?1 AND s.ts >= ?2 AND s.cpu >= ?3 ORDER BY s.ts";

}  // namespace

core::Result<std::vector<std::int64_t>> busy_bucket_starts(History& history, std::string_view app,
                                                           std::int64_t since_ms,
                                                           std::int64_t min_cpu) {
  auto locked = TRY(history.db.lock());
  if (!*locked) return core::fail(core::ErrorKind::Unavailable, "history database isn't open");
  auto query = TRY((*locked)->cached(kBusyBucketsSql));
  TRY(query->bind_all(app, since_ms, min_cpu));
  std::vector<std::int64_t> out;
  while (TRY(query->step())) out.push_back(TRY(query->int64(0)));
  return out;
}

}  // namespace talvick::monitor
