// The pipelines and changes AI apps propose, waiting as cards in the AI-apps panel until the user
// opens, adds, accepts or dismisses them, or they run out after 30 minutes. At most one waiting
// suggestion per app, one waiting change per pipeline and 20 suggestions an hour from one app.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "mcp_server/registry.h"
#include "pipelines/service/exchange_change.h"

namespace talvick::mcp_server {

enum class SuggestionStatus { WaitingForUser, Added, Dismissed, Expired, Withdrawn, Accepted, Stale, Undone };
// "waiting_for_user", "added", …: the texts pipeline_status gives.
[[nodiscard]] std::string_view suggestion_status_name(SuggestionStatus status);

struct SuggestionCard {
  std::string id;  // "p{ms}-{n}"
  std::string client;
  std::string name;
  std::vector<std::string> steps;
  std::size_t more_steps = 0;
  std::size_t binds = 0;
  std::uint64_t created_ms = 0;
  std::uint64_t expires_ms = 0;
  bool has_code = false;
  bool opened = false;
  bool out_of_date = false;
  // For a change: the pipeline's name as the app read it, and what the change does.
  std::optional<std::pair<std::string, std::vector<std::string>>> change;
};

struct WaitingSuggestion {
  SuggestionStatus status = SuggestionStatus::WaitingForUser;
  std::string status_text;  // the pipeline's name, for added and accepted
  SuggestionCard card;
  core::Json document;  // the proposed pipeline as checked
  std::optional<std::string> open_draft_id;
  // A change: the stored pipeline's id, its fingerprint when the app read it, and the change's
  // id among the waiting changes.
  std::optional<std::string> pipeline_id;
  std::uint64_t read_fingerprint = 0;
  std::optional<std::string> change_id;
  bool laid_out_by_talvick = false;
  bool notice = false;
};

// What get_pipeline showed one app, under the handle it gave that app.
struct PipelineHandle {
  std::string handle;
  std::string client;
  pipelines::service::SharedPipeline reading;
  std::uint64_t created_ms = 0;
};

inline constexpr std::size_t kQueueRecords = 50;
inline constexpr std::size_t kProposalsPerHour = 20;
inline constexpr std::size_t kPipelineHandles = 50;
inline constexpr std::uint64_t kHandleLifetimeMs = 7'200'000;

class WaitingSuggestions {
 public:
  WaitingSuggestions(std::function<void()> changed, core::Clock& clock,
                     std::chrono::milliseconds lifetime = std::chrono::seconds(1800))
      : changed_(std::move(changed)), clock_(clock), lifetime_(lifetime) {}

  // Admission of one new suggestion: none, or the refusal sentence for the app.
  [[nodiscard]] std::optional<std::string> admit(std::string_view client, const std::optional<std::string>& pipeline_id,
                                                 AiAppsStore& log);
  // A card with a new id and its times (called once a suggestion was admitted).
  [[nodiscard]] SuggestionCard make_card(std::string client, std::string name);
  void push(WaitingSuggestion record);
  // The sweeps; each logs what it changed after the lock is released and tells the panel.
  void expire_due(AiAppsStore& log);
  void withdraw(std::optional<std::string_view> client, AiAppsStore& log);
  // Marks stale every waiting, unopened change whose pipeline `still_current` says has moved.
  void mark_stale(const std::function<bool(const WaitingSuggestion&)>& still_current, AiAppsStore& log);
  // A copy of the app's own suggestion with this id (after the expiry sweep).
  [[nodiscard]] std::optional<WaitingSuggestion> find(std::string_view id, std::string_view client, AiAppsStore& log);
  // Any suggestion by id, for the panel.
  [[nodiscard]] std::optional<WaitingSuggestion> get(std::string_view id);
  // Changes one record under the lock; false when there is none with the id.
  bool update(std::string_view id, const std::function<void(WaitingSuggestion&)>& change);
  // Reads the first record `match` picks, under the lock (no change notice).
  void update_matching(const std::function<bool(const WaitingSuggestion&)>& match,
                       const std::function<void(WaitingSuggestion&)>& change);
  // Sets a status from the panel and logs it; false when the id isn't waiting.
  bool answer(std::string_view id, SuggestionStatus status, std::string text, AiAppsStore& log,
              bool require_waiting = true);
  // The cards the panel shows: waiting ones and those with a notice, in queue order.
  [[nodiscard]] core::OrderedJson cards_json();
  [[nodiscard]] std::chrono::milliseconds lifetime() const { return lifetime_; }
  [[nodiscard]] std::uint64_t next_number() { return next_.fetch_add(1); }

  // "h{ms}-{n}", numbered by the same counter as the cards.
  [[nodiscard]] std::string new_handle();
  // Keeps what the app was shown under its handle: two hours at most, the 50 newest.
  void remember_handle(std::string client, std::string handle, pipelines::service::SharedPipeline reading);
  // The reading behind a handle that this app was given and that is younger than two hours.
  [[nodiscard]] std::optional<pipelines::service::SharedPipeline> find_handle(std::string_view client,
                                                                             std::string_view handle);

 private:
  struct Noted {
    std::string client;
    std::string tool;
    std::string id;
    Outcome outcome;
  };
  void log_all(const std::vector<Noted>& noted, AiAppsStore& log);

  std::function<void()> changed_;
  core::Clock& clock_;
  std::chrono::milliseconds lifetime_;
  std::atomic<std::uint64_t> next_{1};
  core::Guarded<std::map<std::string, std::vector<std::uint64_t>>> app_times_{"ai-apps proposal times"};
  core::Guarded<std::vector<WaitingSuggestion>> queue_{"ai-apps suggestions"};
  core::Guarded<std::vector<PipelineHandle>> handles_{"ai-apps pipeline handles"};
};

// The tool a suggestion's log entries name.
[[nodiscard]] std::string_view suggestion_tool(const WaitingSuggestion& s);

}  // namespace talvick::mcp_server
