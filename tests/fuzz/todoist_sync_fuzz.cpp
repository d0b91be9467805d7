// The reader of Todoist's sync answers (the "New or completed task" trigger), with each filter it
// can run under. Checks besides no crash: every item is a Todoist item of the filter's kind, no
// task comes twice, an answer gives at most 25 items, the memory keeps at most 200 keys, and a
// first answer only gives its token.
#include <set>

#include "core/json.h"
#include "pipelines/nodes/todoist/trigger.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace core = talvick::core;
namespace todoist = talvick::pipelines::nodes::todoist;

std::optional<std::string> check(std::string_view input) {
  core::JsonReadOptions options;
  auto answer = core::parse_json<core::Json>(input, options);
  if (!answer) return std::nullopt;
  for (int variant = 0; variant < 4; ++variant) {
    todoist::TodoistSyncFilter filter;
    filter.first = variant == 0;
    filter.completed = variant == 2;
    filter.since = variant == 3 ? 1'800'000'000'000 : 0;
    if (variant == 3) {
      filter.title_contains = "Fix";
      filter.project = "P1";
      filter.user = "u1";
    }
    std::vector<std::string> seen = {"new:1", "completed:2"};
    const auto changes = todoist::todoist_sync_changes(*answer, filter, seen);
    if (changes.token.empty() && !(answer->is_object() && answer->contains("sync_token")))
      return "no token without a sync_token";
    if (filter.first && !changes.items.empty()) return "items from a first answer";
    if (changes.items.size() > 25) return "more than 25 items";
    if (seen.size() > 200) return "more than 200 keys kept";
    std::set<std::string> keys(seen.begin(), seen.end());
    if (keys.size() != seen.size()) return "a key kept twice";
    const char* kind = filter.completed ? "completed" : "new";
    for (const core::Json& item : changes.items) {
      if (item["service"] != "todoist" || item["change"] != kind || !item["id"].is_string())
        return "an item without its words";
      if (variant == 3 && item["projectId"] != "P1") return "an item from another project";
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"todoist_sync", check,
       {"{\"sync_token\":\"", "\"items\":[", "{\"id\":\"", "\"project_id\":\"P1\"", "\"responsible_uid\":\"u1\"",
        "\"checked\":true", "\"is_deleted\":true", "\"added_at\":\"2027-01-15T08:00:00Z\"",
        "\"completed_at\":\"2027-01-15T08:00:00Z\"", "\"content\":\"Fix", "\"due\":{\"date\":\"", "null", "]", "}",
        ",", "\xc3\xa9"},
       nullptr,
       8192});
}
