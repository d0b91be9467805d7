// Approval cards: a step that must not go on without the user's yes raises a card and its thread
// waits until the user approves it (as it is or with edited data), rejects it, or it expires.
// Decided cards stay in the same list as short records, so that the approvals window can show
// what was decided and how the approved step ended. Waiting cards survive a restart: each new
// card is kept with its parked run, and when the resumed run's step asks again the card comes
// back with its first id, request time and expiry.
//
// The list has four locks (waiting cards, restored cards, decided cards, dismissed ids) that are
// never held together, and a notifier that runs the waiting-changed hook on one thread at a time.
// Hooks run with none of the four locks held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::engine {

using core::Json;

// A card as the list holds it: the stored card (written as JSON by store::approval_json) and
// whether it came back after a restart, which is never written.
struct ApprovalCard {
  store::ApprovalInfo info;
  bool restored = false;
  friend bool operator==(const ApprovalCard&, const ApprovalCard&) = default;
};

// The page link that belongs to a card's data.
using LinkOf = std::function<std::optional<std::string>(const Json&)>;

// What a step hands over when it asks.
struct ApprovalRequest {
  std::optional<store::CloudPreview> cloud;  // the card asks to send data to a cloud model
  std::string runId;
  std::string workflowId;
  std::string workflowName;
  std::string nodeId;
  std::string title;
  std::string message;
  // How long the step waits at most (24 hours for the confirm gate, 30 minutes for cloud sends).
  std::chrono::duration<std::uint64_t, std::milli> timeout{0};
  Json data;  // what the user approves and may edit
  LinkOf linkOf;
  // Whether a desktop notification announces the card.
  enum class Notify { No, Yes } notify = Notify::No;
  // Asked each time the waiting step looks at the clock: true once the card's run was stopped or
  // the program is stopping. The card is then withdrawn: it leaves the waiting cards without a
  // decided record, and the step gets a rejection marked `withdrawn`.
  std::function<bool()> withdraw_when;
};

struct ApprovalDecision {
  enum class Kind { Approved, Rejected, Expired };
  Kind kind = Kind::Expired;
  Json data;  // the approved value: the card's data or the edited data
  bool withdrawn = false;  // nobody decided: the run stopped while the card waited

  static ApprovalDecision approved(Json value) { return {Kind::Approved, std::move(value)}; }
  static ApprovalDecision rejected() { return {Kind::Rejected, nullptr}; }
  static ApprovalDecision expired() { return {Kind::Expired, nullptr}; }
  static ApprovalDecision withdrawal() { return {Kind::Rejected, nullptr, true}; }
  friend bool operator==(const ApprovalDecision&, const ApprovalDecision&) = default;
};

enum class ApprovalOutcome { Approved, ApprovedWithEdits, Rejected, Expired };
// "approved", "approvedWithEdits", "rejected", "expired".
[[nodiscard]] std::string_view approval_outcome_text(ApprovalOutcome outcome);

// One decided card.
struct DecidedApproval {
  store::ApprovalInfo card;  // as it was decided; approved with edits: the edited data
  ApprovalOutcome outcome = ApprovalOutcome::Expired;
  std::uint64_t decidedAt = 0;
  // True while an approved step still runs; false for rejected and expired cards.
  bool running = false;
  std::optional<std::string> failed;  // the approved step's failure
  friend bool operator==(const DecidedApproval&, const DecidedApproval&) = default;
};

// The card's keys, then "outcome", "decidedAt", "running" and, when there is one, "failed".
[[nodiscard]] core::OrderedJson decided_approval_json(const DecidedApproval& decided);
// The cards as an array of the store's card objects (the "pipelines_approvals" payload).
[[nodiscard]] core::OrderedJson approval_cards_json(const std::vector<ApprovalCard>& cards);

// How an approved step ended.
struct StepApprovalEnd {
  enum class Kind { Failed, Finished };
  Kind kind = Kind::Finished;
  std::string failure;              // Failed: the step's failure
  std::optional<std::string> link;  // Finished: the page the step made, if any
  static StepApprovalEnd failed(std::string text) { return {Kind::Failed, std::move(text), {}}; }
  static StepApprovalEnd finished(std::optional<std::string> link = std::nullopt) {
    return {Kind::Finished, {}, std::move(link)};
  }
};

// The most decided cards kept (the largest number the approvals window shows).
inline constexpr std::size_t kDecidedApprovalsKept = 200;

// A link as a card may carry it: the rule of every link the user may open from Talvick
// (`safe_open_link`), the address in its normal form, or none.
[[nodiscard]] std::optional<std::string> accept_link(std::string_view link);

struct ApprovalsSettings {
  core::Clock* clock = &core::system_clock();
  // A waiting step looks at the clock at least this often, so that a clock that is moved by hand
  // (in tests) ends its wait; with the system clock the wait ends on time regardless.
  core::Millis clock_check_ms = 1000;
};

class Approvals;

// Every change to the waiting cards hands the hook the list of all of them.
using WaitingChangedHook = std::function<void(const std::vector<ApprovalCard>&)>;
// A new card, without its link: start-up keeps it with the card's parked run.
using NewCardHook = std::function<void(const store::ApprovalInfo&)>;
using DecidedChangedHook = std::function<void()>;
// A card left the waiting cards (answered, expired or dismissed): start-up forgets the card kept
// with the run's parked state, so that an answered card does not come back after a restart.
using CardAnsweredHook = std::function<void(std::string_view run_id)>;
// Checks edited data before an approval takes it: the data the step gave and the edited value
// in, the failure the user sees out.
using EditCheck = std::function<core::Status(const store::ApprovalInfo& card, const Json& edited)>;

// The application's one approvals list, shared by the engine host and the pipelines service.
class Approvals {
 public:
  explicit Approvals(WaitingChangedHook waiting_changed, ApprovalsSettings settings = {});
  Approvals(const Approvals&) = delete;
  Approvals& operator=(const Approvals&) = delete;
  ~Approvals();

  // Each hook is set once, at start-up; a second set keeps the first (false).
  bool set_new_card_hook(NewCardHook hook);
  bool set_decided_changed_hook(DecidedChangedHook hook);
  bool set_card_answered_hook(CardAnsweredHook hook);

  [[nodiscard]] core::Clock& clock() const { return *settings_.clock; }

  // The list's state, with its locks; only the functions below reach it.
  struct State;

 private:
  friend ApprovalDecision raise_approval(Approvals&, ApprovalRequest, std::uint64_t);
  friend void restore_approval(Approvals&, store::ApprovalInfo);
  friend bool has_restored_approval(Approvals&, std::string_view, std::string_view);
  friend void close_step_approval(Approvals&, std::string_view, std::string_view,
                                  const StepApprovalEnd&);
  friend std::vector<ApprovalCard> pending_approvals(Approvals&);
  friend std::vector<DecidedApproval> decided_approvals(Approvals&);
  friend void notify_waiting_changed(Approvals&);
  friend core::Status decide_approval(Approvals&, std::string_view, ApprovalDecision,
                                      const EditCheck&);
  friend void dismiss_pipeline_approvals(Approvals&, std::string_view);
  friend bool clear_decided_approvals(Approvals&);

  const WaitingChangedHook waiting_changed_;
  const ApprovalsSettings settings_;
  const std::unique_ptr<State> state_;
};

// A card's whole life, from raising to its decided record, on the asking step's thread: returns
// when the user decided or the card expired. `now_ms` is the wall-clock time of the request.
[[nodiscard]] ApprovalDecision raise_approval(Approvals& approvals, ApprovalRequest request,
                                              std::uint64_t now_ms);

// Start-up: a card kept with a parked run, to come back when that run's step asks again.
void restore_approval(Approvals& approvals, store::ApprovalInfo card);
// Whether a restored card waits for (run, node): it was announced before the restart.
[[nodiscard]] bool has_restored_approval(Approvals& approvals, std::string_view run_id,
                                         std::string_view node_id);

// A step whose thread received an approval ended: the newest running record of (run, node) stops
// running, with the failure or the page link the step made. The decided-changed hook runs
// whether or not a record matched.
void close_step_approval(Approvals& approvals, std::string_view run_id, std::string_view node_id,
                         const StepApprovalEnd& end);

// Copies of the waiting cards, by request time, then id (byte order, a prefix first).
[[nodiscard]] std::vector<ApprovalCard> pending_approvals(Approvals& approvals);
// Copies of the decided cards, newest first.
[[nodiscard]] std::vector<DecidedApproval> decided_approvals(Approvals& approvals);

// Runs the waiting-changed hook with a fresh list; changes that come while it runs are folded into
// one more run, and the hook never runs on two threads at once.
void notify_waiting_changed(Approvals& approvals);

// The user's decision on a waiting card. An approval whose value differs from the card's data is
// checked first, while the card still waits: a value that is not an object for a card whose data
// is one fails with "The edited data must stay a set of fields.", and `check` may refuse it with
// its own text; a refused decision leaves the card waiting. A card that no longer waits fails
// with "That approval is no longer waiting."; a broken lock with "approvals poisoned".
[[nodiscard]] core::Status decide_approval(Approvals& approvals, std::string_view id,
                                           ApprovalDecision decision, const EditCheck& check = {});

// A deleted pipeline's waiting cards: each is rejected without leaving a decided card.
void dismiss_pipeline_approvals(Approvals& approvals, std::string_view workflow_id);

// Keeps only the decided cards whose approved step still runs; true when that dropped any.
bool clear_decided_approvals(Approvals& approvals);

// The mark of the current thread that its step received an approval: raise_approval sets it
// whenever it answers Approved; the step walk clears it before a step and reads it after.
[[nodiscard]] bool approved_in_step();
void clear_approved_in_step();
// Reads and clears the mark.
[[nodiscard]] bool take_approved_in_step();

// ---------------------------------------------------------------------------------------------
// The host's notify_approval

// The time of the last approval notification, kept by the engine host.
struct ApprovalNotices {
  std::mutex mutex;
  std::optional<core::Millis> last_monotonic_ms;
};

// A desktop notification with the host's identity: title and body in, a failure text out.
using DesktopNotify = std::function<core::Status(std::string_view title, std::string_view body)>;

inline constexpr core::Millis kApprovalNoticeGapMs = 10'000;

// The notification's body: "{pipeline}: {title}. Open Talvick → Pipelines → Approvals.", without
// a second mark after a title that ends in its own (“Go ahead?”).
[[nodiscard]] std::string approval_notice_body(std::string_view pipeline, std::string_view title);

// The host's notify_approval after it took the run's request out of the local-AI queue: a card
// that asks for it and was not announced before a restart gets the desktop notification "Approval
// needed" (at most one per 10 seconds; a failure only goes to standard error), then the card is
// raised at the wall-clock time of now.
[[nodiscard]] ApprovalDecision notify_approval(Approvals& approvals, ApprovalNotices& notices,
                                               const DesktopNotify& notify,
                                               ApprovalRequest request);

}  // namespace talvick::pipelines::engine
