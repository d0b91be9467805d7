// The follow-up triggers every task tracker shares ("No update for a while", "Past due", "Done"):
// the tracker interface they read through, the trigger memory, the rules of one check, the
// output objects, and the memory of comments the program posted itself (so that they never end
// a quiet stretch or start a comment trigger).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/step.h"
#include "pipelines/trackers/status.h"

namespace talvick::pipelines::trackers {

struct TrackerPerson {
  std::string id;
  std::string name;
  std::optional<std::string> username;
  friend bool operator==(const TrackerPerson&, const TrackerPerson&) = default;
};

struct TrackerComment {
  std::string id;
  std::optional<TrackerPerson> author;
  std::int64_t written_at = 0;
  friend bool operator==(const TrackerComment&, const TrackerComment&) = default;
};

// No due; a due moment (ms); or a due text as the tracker gave it (a plain date in practice).
using ItemDue = std::variant<std::monostate, std::int64_t, std::string>;

struct FollowedItem {
  std::string id;
  std::string title;
  std::string link;
  std::string project;
  std::string status;
  std::vector<TrackerPerson> assignees;
  std::optional<std::string> key;
  ItemDue due;
  std::int64_t created_at = 0;
  bool done = false;
  bool cancelled = false;
  std::optional<std::int64_t> done_at;
  // Only for the tracker's own `done_at_test`.
  std::optional<std::int64_t> latest_comment_at;
  friend bool operator==(const FollowedItem&, const FollowedItem&) = default;
};

enum class FollowupKind : std::uint8_t { Quiet = 0, PastDue = 1, Done = 2 };
// "quiet", "pastDue", "done".
[[nodiscard]] std::string_view followup_kind_word(FollowupKind kind);

// What each tracker implements for the follow-up triggers. One instance per service serves
// every poll; a tracker with a cache guards it itself and never holds its lock across a request.
class FollowupTracker {
 public:
  virtual ~FollowupTracker() = default;
  [[nodiscard]] virtual std::string_view service_key() const = 0;
  [[nodiscard]] virtual std::string_view display_name() const = 0;
  [[nodiscard]] virtual ApiOr<std::vector<FollowedItem>> list_open_items(
      PipelineHost& host, const std::string& account, const Json& settings) const = 0;
  // 404: the item doesn't exist for this account.
  [[nodiscard]] virtual ApiOr<FollowedItem> fetch_followed_item(PipelineHost& host,
                                                                const std::string& account,
                                                                const std::string& task) const = 0;
  // The newest comment whose id is not in `skip`; `now` is the check's own time, so a tracker
  // that reads a window of recent comments reads it on the same clock as the rules.
  [[nodiscard]] virtual ApiOr<std::optional<TrackerComment>> comments_since(
      PipelineHost& host, const std::string& account, const FollowedItem& item,
      const std::set<std::string>& skip, std::int64_t now) const = 0;
  [[nodiscard]] virtual ApiOr<std::vector<FollowedItem>> done_since(PipelineHost& host,
                                                                    const std::string& account,
                                                                    const Json& settings,
                                                                    std::int64_t since) const = 0;
  // The first check of a done trigger: may check the settings and set its starting memory.
  [[nodiscard]] virtual ApiOr<std::monostate> done_items(PipelineHost&, const std::string&,
                                                         const Json&, std::int64_t,
                                                         Json& /*memory*/) const {
    return std::monostate{};
  }
  [[nodiscard]] virtual ApiOr<std::vector<FollowedItem>> done_since_list(
      PipelineHost& host, const std::string& account, const Json& settings, std::int64_t since,
      Json& /*memory*/) const {
    return done_since(host, account, settings, since);
  }
  // True when the item's own record shows no comment after `at`, so no comment read is needed.
  [[nodiscard]] virtual bool done_at_test(const FollowedItem&, std::int64_t /*at*/) const {
    return false;
  }
  [[nodiscard]] virtual std::size_t max_open_items() const { return 150; }
  [[nodiscard]] virtual std::uint32_t min_check_minutes() const { return 30; }
  [[nodiscard]] virtual std::string scope_kind(const Json& settings) const = 0;
  [[nodiscard]] virtual Json people_property(const Json&) const { return Json::object(); }
  [[nodiscard]] virtual ApiOr<std::optional<std::string>> own_account_id(
      PipelineHost& host, const std::string& account) const = 0;
};

// The trigger's memory under "followup/{kind}/{trigger key}/{account id}".
struct FollowupMemory {
  std::map<std::string, Json> fired;
  std::optional<std::int64_t> done_since;
  std::map<std::string, Json> seen;
  Json memory = nullptr;
  friend bool operator==(const FollowupMemory&, const FollowupMemory&) = default;
};
// A missing or unreadable value gives the empty memory.
[[nodiscard]] FollowupMemory read_followup_memory(const std::optional<std::string>& stored);
[[nodiscard]] std::string write_followup_memory(const FollowupMemory& memory);
[[nodiscard]] std::string followup_memory_key(FollowupKind kind, std::string_view trigger_key,
                                              std::string_view account);
// The memory as its written text reads back in, for a memory the poll changed: its entries' whole
// numbers that are not negative become unsigned (the rest of a memory without a tracker's own
// part already reads back as it is).
void as_read_back(FollowupMemory& memory);

// Items missing from the watch list are remembered for 30 days after the last check saw them.
// `watched`: the watched ids in order, each once.
void forget_unwatched(FollowupMemory& memory, const std::vector<std::string_view>& watched, std::int64_t now);

// One pasted task ("target": "one") or, otherwise, the open items of the settings' scope.
struct FollowupTarget {
  std::optional<std::string> one_task;  // trimmed; set only for "one"
};
[[nodiscard]] FollowupTarget followup_target(const Json& settings);

[[nodiscard]] std::expected<std::vector<FollowedItem>, registry::StepError> followup_items_to_watch(
    const FollowupTracker& tracker, PipelineHost& host, const std::string& account,
    const Json& settings, const std::optional<std::string>& own_user);

// The moment a due becomes past due: a due moment as it is; a plain date from the local
// midnight that starts the next day (the zone's offset on that date); any other text never.
[[nodiscard]] std::int64_t due_moment(const ItemDue& due);

[[nodiscard]] ApiOr<std::optional<TrackerComment>> last_counted_comment(
    const FollowupTracker& tracker, PipelineHost& host, const std::string& account,
    const FollowedItem& item, const std::set<std::string>& own_ids, bool only_assignee,
    std::int64_t now);

[[nodiscard]] Json followup_item_json(const FollowedItem& item, std::string_view change);
[[nodiscard]] Json done_item_json(const FollowedItem& item);
[[nodiscard]] Json done_item_jsons(const std::vector<FollowedItem>& items);
[[nodiscard]] Json followup_list_item(const Json& objects, std::string_view kind_text);
[[nodiscard]] Json quiet_output(const FollowedItem& item,
                                const std::optional<TrackerComment>& comment, std::int64_t now);
void add_tracker_extras(const FollowupTracker& tracker, const Json& settings,
                        std::vector<Json>& items);

// The quiet time of the "quietFor" setting (hours as text), 72 hours otherwise.
[[nodiscard]] std::int64_t quiet_time_ms(const Json& settings);

// ---------------------------------------------------------------------------------------------
// Own comments

inline constexpr std::size_t kMostRememberedIds = 2000;
[[nodiscard]] std::set<std::string> read_own_comment_ids(PipelineHost& host,
                                                         std::string_view service,
                                                         std::string_view account);
// Adds the id to the list under the key (at most 2000, oldest dropped). One lock covers the
// read, the append and the write, so two steps remembering at once lose neither id.
void remember_id_in_list(PipelineHost& host, const std::string& key, const std::string& id);
void remember_own_comment(PipelineHost& host, std::string_view service, std::string_view account,
                          const std::string& comment_id);
// Whether any comment step of this program posted the comment (the service's list under
// "own-comments/{service}"); a missing or unreadable list holds none.
[[nodiscard]] bool is_own_comment(PipelineHost& host, std::string_view service,
                                  const std::string& comment_id);
// The "Mention the assignee" setting of the comment steps.
[[nodiscard]] Json add_mention_setting();
[[nodiscard]] std::vector<TrackerPerson> mention_targets(std::string_view choice,
                                                         const std::vector<TrackerPerson>& people);

// ---------------------------------------------------------------------------------------------
// The poll

// Postponed checks wait at least this and at most this, whatever the service asked.
inline constexpr std::int64_t kShortestWaitMs = 1'000;
inline constexpr std::int64_t kLongestWaitMs = 86'400'000;

class FollowupPoll final : public engine::TriggerState {
 public:
  FollowupPoll(std::shared_ptr<const FollowupTracker> tracker, FollowupKind kind, Json settings,
               std::string trigger_key, std::optional<std::string> account,
               std::shared_ptr<PipelineHost> host);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override;

  // One check of the service (no wait handling).
  [[nodiscard]] std::expected<std::vector<Json>, registry::StepError> check_service(
      std::int64_t now);

 private:
  std::shared_ptr<const FollowupTracker> tracker_;
  FollowupKind kind_;
  Json settings_;
  std::string memory_key_;
  std::optional<std::string> account_;
  std::shared_ptr<PipelineHost> host_;
  bool waiting_ = false;
  std::int64_t wait_until_ = 0;
  std::string wait_text_;
  std::optional<std::optional<std::string>> own_user_;  // outer: asked yet
};

// Registers a follow-up poll on the family's tracker for each trigger type and its kind.
void add_followup_watchers(engine::TriggerWatchers& watchers, std::shared_ptr<const FollowupTracker> tracker,
                           std::initializer_list<std::pair<const char*, FollowupKind>> types);

}  // namespace talvick::pipelines::trackers
