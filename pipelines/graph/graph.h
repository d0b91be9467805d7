// What every Microsoft Graph step shares: the Graph v1.0 address of a path, ids from data as one
// path segment, a delta query read page by page (its links followed only under the Graph base),
// whether a failed delta request means starting over, and Graph's date-time objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/registry/node_ops.h"

namespace talvick::pipelines::graph {

using engine::ApiError;
using engine::ApiRequest;
using engine::PipelineHost;

// The Graph v1.0 base address (no trailing slash), from the endpoints table.
[[nodiscard]] std::string graph_base();
// The full address of a path that begins with "/".
[[nodiscard]] std::string graph_address(std::string_view path);

// Whether a link Graph handed back (a nextLink or deltaLink) lies under the Graph base: the
// account's token goes only there, and not to another of the provider's API addresses. A link
// whose path holds a "." or ".." part (also written "%2e") is refused, since URL parsing would
// walk it out of "/v1.0/".
[[nodiscard]] bool graph_link_allowed(std::string_view link);

inline constexpr std::string_view kLinkOutsideGraph =
    "Microsoft Graph gave a link outside its own address.";
inline constexpr std::string_view kNoCarryOn = "Microsoft Graph didn't say where to carry on.";

// The OData text literal of a value: in single quotes, each single quote doubled.
[[nodiscard]] std::string odata_quoted(std::string_view text);

struct DeltaPages {
  std::vector<core::Json> items;
  std::string link;       // the deltaLink at the end, else the nextLink the limit stopped at
  bool complete = false;  // true when `link` is a deltaLink
};

// Reads a delta query from `start` (a full Graph address), at most `page_limit` pages (at least
// 1), each with the "Prefer" header when `prefer` is not empty. A failed request's error comes
// back unchanged; a page with neither link fails with `kNoCarryOn` and status 502, and a link
// outside the Graph base with `kLinkOutsideGraph` and status 502, before anything is sent there.
[[nodiscard]] std::expected<DeltaPages, ApiError> graph_delta_pages(PipelineHost& host,
                                                                    const std::string& account,
                                                                    const std::string& start,
                                                                    std::string_view prefer,
                                                                    std::size_t page_limit);

// Whether a failed delta request says the saved link has expired and the query must start over:
// status 410, or an error code (ASCII case ignored) that Graph uses for a lost sync state.
[[nodiscard]] bool delta_needs_resync(const ApiError& error);

// A Graph {"dateTime", "timeZone"} object asked for in UTC as ms since 1970: the zone must be
// "UTC" in any case (a missing one counts as UTC); none for anything else.
[[nodiscard]] std::optional<std::int64_t> graph_utc_time_ms(const core::Json& value);

// A delta trigger's memory under `key`, kept only when it was made for `watched` (the folder or
// list the trigger watches now): a link made for another one would hand on that one's items, so
// the trigger starts afresh. What it was made for is kept beside it, under `key` + "/watch".
[[nodiscard]] std::optional<registry::SeenMemory> read_watch_memory(PipelineHost& host,
                                                                    const std::string& key,
                                                                    std::string_view watched);
void save_watch_memory(PipelineHost& host, const std::string& key, std::string_view watched,
                       const registry::SeenMemory& memory);

}  // namespace talvick::pipelines::graph
