// Notion's follow-up tracker: the pages of one database as follow-up items, their comments, and
// the done watch (Notion keeps no completion time, so the done trigger remembers the pages it saw
// open and reports those it later sees in a done option).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pipelines/nodes/notion/notion.h"
#include "pipelines/trackers/followup.h"

namespace talvick::pipelines::nodes::notion {

struct NotionScope {
  std::string data_source_id;
  std::string title;
  std::optional<PropertyRef> date_property;
  std::optional<PropertyRef> status_property;
  std::optional<PropertyRef> people_property;
  std::set<std::string> done_names;
};

// The done watch restarts when this changes: {"dataSource", "status" (id or null), "done"}.
[[nodiscard]] Json watching_fingerprint(const NotionScope& scope);
[[nodiscard]] bool is_done_page(const NotionScope& scope, const Json& page);
[[nodiscard]] ApiOr<NotionScope> resolve_notion_scope(PipelineHost& host, const std::string& account,
                                                      const Json& settings);
using UserNames = std::map<std::string, std::string>;
// The people of a People property value; a person without a name is looked up once (403 and 404
// leave the name empty).
[[nodiscard]] ApiOr<std::vector<trackers::TrackerPerson>> page_people(UserNames& names, PipelineHost& host,
                                                                      const std::string& account, const Json& value);
[[nodiscard]] ApiOr<trackers::FollowedItem> page_to_followup_item(const NotionScope& scope, PipelineHost& host,
                                                                  const std::string& account, UserNames& names,
                                                                  const Json& page);

struct QueriedPages {
  std::vector<Json> pages;
  bool complete = true;
};
// POST …/query pages of 100 following the cursor; stops past `most_items` or after
// `most_requests` (then incomplete).
[[nodiscard]] ApiOr<QueriedPages> query_data_source(PipelineHost& host, const std::string& account,
                                                    const std::string& data_source, const Json& filter,
                                                    const Json& sorts, std::optional<std::size_t> most_items,
                                                    std::optional<int> most_requests);
// At most 151 open pages: a filter leaves out the done names (1 to 100 of them), the reader
// drops trashed, archived and done ones.
[[nodiscard]] ApiOr<std::vector<Json>> query_open_pages(PipelineHost& host, const std::string& account,
                                                        const NotionScope& scope);

inline constexpr std::size_t kMostOpenPages = 150;
inline constexpr std::size_t kMostWatchedEntries = 300;

class NotionFollowupTracker final : public trackers::FollowupTracker {
 public:
  [[nodiscard]] std::string_view service_key() const override { return "notion"; }
  [[nodiscard]] std::string_view display_name() const override { return "Notion"; }
  [[nodiscard]] ApiOr<std::vector<trackers::FollowedItem>> list_open_items(PipelineHost& host,
                                                                           const std::string& account,
                                                                           const Json& settings) const override;
  [[nodiscard]] ApiOr<trackers::FollowedItem> fetch_followed_item(PipelineHost& host, const std::string& account,
                                                                  const std::string& task) const override;
  [[nodiscard]] ApiOr<std::optional<trackers::TrackerComment>> comments_since(
      PipelineHost& host, const std::string& account, const trackers::FollowedItem& item,
      const std::set<std::string>& skip, std::int64_t now) const override;
  [[nodiscard]] ApiOr<std::vector<trackers::FollowedItem>> done_since(PipelineHost& host, const std::string& account,
                                                                      const Json& settings,
                                                                      std::int64_t since) const override;
  [[nodiscard]] ApiOr<std::monostate> done_items(PipelineHost& host, const std::string& account, const Json& settings,
                                                 std::int64_t now, Json& memory) const override;
  [[nodiscard]] ApiOr<std::vector<trackers::FollowedItem>> done_since_list(PipelineHost& host,
                                                                           const std::string& account,
                                                                           const Json& settings, std::int64_t since,
                                                                           Json& memory) const override;
  [[nodiscard]] std::string scope_kind(const Json&) const override { return "database"; }
  [[nodiscard]] Json people_property(const Json& settings) const override;
  [[nodiscard]] ApiOr<std::optional<std::string>> own_account_id(PipelineHost& host,
                                                                 const std::string& account) const override;
};

}  // namespace talvick::pipelines::nodes::notion
