// The readers of what Microsoft Graph sends the Outlook and To Do steps: delta pages and their
// links, error codes, date-time objects, messages as email records, tasks as task items, and the
// stored trigger memory. Checks besides no crash: a delta walk sends nothing outside the Graph
// base and reads at most its page limit; a record keeps its service word and cuts its text; a
// task's day is at most ten bytes unless it was shorter whole; memory reads back as written;
// OneDrive paths encode to plain segments that never read as "." or "..", cleaned names keep no
// refused character, and a OneDrive check sends a bounded number of requests and hands on at
// most 25 files.
#include <cctype>

#include "core/json.h"
#include "core/text.h"
#include "core/url.h"
#include "pipelines/engine/host.h"
#include "pipelines/graph/graph.h"
#include "pipelines/nodes/microsoft/onedrive.h"
#include "pipelines/nodes/microsoft/outlook_mail.h"
#include "pipelines/nodes/microsoft/todo.h"
#include "pipelines/registry/node_ops.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace core = talvick::core;
namespace engine = talvick::pipelines::engine;
namespace graph = talvick::pipelines::graph;
namespace microsoft = talvick::pipelines::nodes::microsoft;
namespace registry = talvick::pipelines::registry;

std::optional<std::string> check(std::string_view input) {
  // The scheme and the host read the same in any case ("HTTPS://GRAPH.microsoft.com/v1.0/me" is
  // a Graph link), so an allowed link begins with the base but for ASCII case, and one that parses
  // as an address is on the base's host.
  if (graph::graph_link_allowed(input)) {
    const std::string base = graph::graph_base() + "/";
    if (input.size() < base.size() || !core::iequals_ascii(input.substr(0, base.size()), base))
      return "a link outside the base allowed";
    const auto url = core::parse_url(input);
    const auto base_url = core::parse_url(base);
    if (url && base_url &&
        (url->scheme != base_url->scheme || url->host != base_url->host || url->port != base_url->port))
      return "a link to another host allowed";
  }
  if (auto memory = registry::seen_ids_from_memory(std::string(input))) {
    if (registry::seen_ids_from_memory(registry::seen_ids_to_memory(*memory)) != memory)
      return "a memory that doesn't read back";
  }
  const std::string normalized = microsoft::normalize_onedrive_path(input);
  if (auto encoded = microsoft::encode_onedrive_path(normalized)) {
    for (char c : *encoded)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~%/").find(c) != std::string_view::npos))
        return "an encoded path with a raw character";
    for (std::string_view part : registry::path_parts(*encoded))
      if (part == "." || part == "..") return "an encoded path that walks out";
  }
  if (auto name = microsoft::clean_onedrive_file_name(input)) {
    if (name->empty() || name->back() == '.' || name->back() == ' ' ||
        name->find_first_of("\"/\\#%*:<>?|") != std::string::npos)
      return "a cleaned name OneDrive refuses";
  }

  core::JsonReadOptions options;
  auto json = core::parse_json<core::Json>(input, options);
  if (!json) return std::nullopt;

  const core::Json file = microsoft::onedrive_file_record(*json, "Docs", "new");
  if (file["service"] != "onedrive" || !file["path"].get_ref<const std::string&>().starts_with("Docs/"))
    return "a file record without its words";

  // The page is every page of a walk: its links are followed until the limit.
  auto host = std::make_shared<engine::TestHost>();
  std::size_t sent = 0;
  bool outside = false;
  host->on_account_call = [&](const std::string&, engine::ApiRequest r) -> engine::ApiResult {
    ++sent;
    if (!graph::graph_link_allowed(r.path)) outside = true;
    engine::ApiResponse a;
    a.status = 200;
    a.body = *json;
    return a;
  };
  auto pages = graph::graph_delta_pages(*host, "m1", graph::graph_address("/me/delta"), "", 3);
  if (outside) return "a request outside the Graph base";
  if (sent > 3) return "more pages than the limit";
  if (pages && pages->link.empty() && pages->complete) return "a finished walk without a link";

  engine::ApiError error = engine::ApiError::plain("x", 400);
  error.body = *json;
  (void)graph::delta_needs_resync(error);
  (void)graph::graph_utc_time_ms(*json);

  // Every OneDrive request answered with the page: a lookup, a delta walk, a listing.
  sent = 0;
  microsoft::OneDriveFileChecker checker({{"folder", "Docs"}, {"changed", true}}, "w/n", std::string("m1"), host);
  (void)checker.check(1'800'000'000'000);
  auto files = checker.check(1'800'000'060'000);
  if (outside) return "a OneDrive request outside the Graph base";
  if (sent > 2 + 2 * (1 + microsoft::kMostOneDriveDeltaPages) + 1) return "a OneDrive check past its page limit";
  if (files && files->size() > microsoft::kMostChangedFiles) return "more files than a check hands on";

  const core::Json record = microsoft::outlook_email_record(*json, "ann@example.com");
  if (record["service"] != "outlook" || !record["text"].is_string() || !record["receivedAt"].is_number_integer())
    return "a record without its words";
  if (record["text"].get_ref<const std::string&>().size() > 4 * microsoft::kLongestText + 64)
    return "a record text past the cut";
  (void)microsoft::outlook_email_matches(*json, record);
  (void)microsoft::outlook_message_link(*json);

  const core::Json item = microsoft::todo_task_item(*json, {"L1", "Tasks"}, "new");
  if (item["service"] != "todo" || item["listId"] != "L1" || !item["due"].is_string())
    return "a task item without its words";
  if (item["due"].get_ref<const std::string&>().size() > 10) {
    const core::Json& d = (*json)["dueDateTime"]["dateTime"];
    if (!d.is_string() || d.get_ref<const std::string&>() != item["due"]) return "a due day longer than ten bytes";
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"graph_answer", check,
       {"\"value\":[", "\"@odata.nextLink\":\"https://graph.microsoft.com/v1.0/me/delta?x\"",
        "\"@odata.deltaLink\":\"https://graph.microsoft.com/v1.0/me/delta?t\"", "%2e", "%2E", "/../", "\\",
        "\"error\":{\"code\":\"syncStateNotFound\"}", "\"dateTime\":\"2026-10-30T00:00:00.0000000\"",
        "\"timeZone\":\"UTC\"", "\"body\":{\"contentType\":\"html\",\"content\":\"<p>", "\"emailAddress\":{",
        "\"@removed\":{}", "\"dueDateTime\":{", "\"link\":\"", "\"seen\":[", "\xc3\xa4", " ",
        "\"parentReference\":{\"id\":\"", "\"file\":{}", "\"folder\":{}", "\"deleted\":{}",
        "\"lastModifiedDateTime\":\"2027-01-15T08:00:00Z\"", "\"createdDateTime\":\"2027-01-15T08:00:00Z\""},
       nullptr,
       16384});
}
