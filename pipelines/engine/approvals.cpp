/*
 * Implements the approvals list as a rendezvous between two threads: the asking step blocks in
 * raise_approval on a reply slot, and decide_approval, on another thread, takes the card out of
 * the waiting map and sends the decision through it. The step's own thread then does the
 * bookkeeping: it writes the decided record, fires the hooks and sets a thread-local mark. When
 * the approved step ends, close_step_approval must be called to take its record out of the running
 * state. Each map or list sits behind its own lock, released before a hook runs, so hooks may read
 * the lists.
 */
#include "pipelines/engine/approvals.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <map>
#include <set>

#include "core/diag.h"
#include "core/guarded.h"
#include "core/random.h"
#include "pipelines/engine/open_link.h"
#include "pipelines/store/document.h"

namespace talvick::pipelines::engine {

namespace {

constexpr std::uint64_t kMaxMs = std::numeric_limits<std::uint64_t>::max();

// Stops at the largest value instead of wrapping, so a huge timeout cannot give a card an expiry
// in the past. With a = kMaxMs - 5 and b = 10, b exceeds the 5 that are left and the result is
// kMaxMs.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > kMaxMs - a ? kMaxMs : a + b;
}

// Deep equality in which numbers are equal only with the same stored kind (1 is not 1.0).
bool same_json(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // The two objects are walked in step, which is enough only because both iterate their keys
      // in the same order; the size check above keeps ib from running past its end.
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (ia.key() != ib.key() || !same_json(*ia, *ib)) return false;
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_json(a[i], b[i])) return false;
      return true;
    }
    default:
      return a == b;
  }
}

// A value that is set once and then read without a lock.
template <class F>
class SetOnce {
 public:
  // The claim and the ready flag are separate so that a losing thread returns false without
  // touching value_, while readers get nothing until the move is complete. The release store pairs
  // with the acquire load in get().
  bool set(F value) {
    bool expected = false;
    if (!claimed_.compare_exchange_strong(expected, true)) return false;
    value_ = std::move(value);
    ready_.store(true, std::memory_order_release);
    return true;
  }
  [[nodiscard]] const F* get() const {
    // An empty function also reads as null, so callers may invoke what they get without a second
    // check. Setting an empty one still uses up the single set.
    return ready_.load(std::memory_order_acquire) && value_ ? &value_ : nullptr;
  }

 private:
  std::atomic<bool> claimed_{false};
  std::atomic<bool> ready_{false};
  F value_;
};

// The one-message reply channel between a deciding thread and the waiting step.
struct ReplySlot {
  // Guards both fields below; the condition variable is notified after either one changes.
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<ApprovalDecision> decision;
  bool senders_gone = false;
};

// The sending end; when it goes without having sent, the waiting step stops waiting.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) noexcept = default;
  ~ReplySender() { close(); }

  // The first decision stays and the sender closes itself afterwards, so a second send does
  // nothing. The decision is stored before senders_gone is set, and the waiting step looks at the
  // decision first, so a sent answer is not mistaken for an abandoned wait.
  void send(ApprovalDecision decision) {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mutex);
      if (!slot_->decision) slot_->decision = std::move(decision);
    }
    slot_->cv.notify_all();
    close();
  }

 private:
  void close() {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mutex);
      slot_->senders_gone = true;
    }
    slot_->cv.notify_all();
    slot_.reset();
  }
  std::shared_ptr<ReplySlot> slot_;
};

// Owns the sending end of the step's reply slot: destroying an entry without sending wakes the
// step, which then counts the card as expired.
struct WaitingApproval {
  ApprovalCard card;
  ReplySender reply;
  LinkOf linkOf;
};

using RestoredKey = std::pair<std::string, std::string>;

// Belongs to the thread that ran raise_approval, so the step walk has to read and clear it on that
// same thread. It stays set until cleared, even across steps.
thread_local bool t_approved_in_step = false;

// Inside the body the name link_of means the callback parameter, not this function, so the call
// below does not recurse. A missing callback, no link from it, or a link that accept_link refuses
// all give a card without a link.
std::optional<std::string> link_of(const LinkOf& link_of, const Json& data) {
  if (!link_of) return std::nullopt;
  auto link = link_of(data);
  if (!link) return std::nullopt;
  return accept_link(*link);
}

}  // namespace

// A failed lock() on one of the guarded members tests false. Most functions here then skip that
// piece of work and carry on, while decide_approval passes the error to its caller.
struct Approvals::State {
  SetOnce<NewCardHook> new_card;
  SetOnce<DecidedChangedHook> decided_changed;
  SetOnce<CardAnsweredHook> card_answered;
  core::Guarded<std::map<std::string, WaitingApproval>> waiting{"approvals"};
  core::Guarded<std::map<RestoredKey, store::ApprovalInfo>> restored{"restored approvals"};
  core::Guarded<std::vector<DecidedApproval>> decided{"decided approvals"};
  core::Guarded<std::set<std::string>> dismissed{"dismissed approvals"};
  // Protects no data: holding it marks the one thread that currently runs the waiting-changed
  // hook. The dirty flag tells that thread that another run is due.
  std::mutex notifier;
  std::atomic<bool> dirty{false};

  // Call it only after the decided lock is released, because the hook may well read the decided
  // cards.
  void decided_changed_now() const {
    if (auto* hook = decided_changed.get()) (*hook)();
  }
};

Approvals::Approvals(WaitingChangedHook waiting_changed, ApprovalsSettings settings)
    : waiting_changed_(std::move(waiting_changed)),
      settings_(settings),
      state_(std::make_unique<State>()) {}

Approvals::~Approvals() = default;

bool Approvals::set_new_card_hook(NewCardHook hook) {
  return state_->new_card.set(std::move(hook));
}
bool Approvals::set_decided_changed_hook(DecidedChangedHook hook) {
  return state_->decided_changed.set(std::move(hook));
}
bool Approvals::set_card_answered_hook(CardAnsweredHook hook) {
  return state_->card_answered.set(std::move(hook));
}

std::string_view approval_outcome_text(ApprovalOutcome outcome) {
  switch (outcome) {
    case ApprovalOutcome::Approved:
      return "approved";
    case ApprovalOutcome::ApprovedWithEdits:
      return "approvedWithEdits";
    case ApprovalOutcome::Rejected:
      return "rejected";
    case ApprovalOutcome::Expired:
      return "expired";
  }
  // Reached only by a value outside the enum, since every named outcome returns above.
  return "expired";
}

core::OrderedJson decided_approval_json(const DecidedApproval& d) {
  core::OrderedJson o = store::approval_json(d.card);
  o["outcome"] = approval_outcome_text(d.outcome);
  o["decidedAt"] = d.decidedAt;
  o["running"] = d.running;
  if (d.failed) o["failed"] = *d.failed;
  return o;
}

core::OrderedJson approval_cards_json(const std::vector<ApprovalCard>& cards) {
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& c : cards) out.push_back(store::approval_json(c.info));
  return out;
}

std::optional<std::string> accept_link(std::string_view link) { return safe_open_link(link); }

ApprovalDecision raise_approval(Approvals& approvals, ApprovalRequest request,
                                std::uint64_t now_ms) {
  auto& state = *approvals.state_;
  core::Clock& clock = approvals.clock();
  // Durations are measured on the monotonic clock and now_ms is used only for stamps, so a change
  // of the wall clock during the wait moves neither the deadline nor the decision time.
  const core::Millis start = clock.monotonic_ms();
  auto slot = std::make_shared<ReplySlot>();

  // A step that asks again after an approval replaces the record of that approval.
  bool removed = false;
  if (auto decided = state.decided.lock()) {
    auto& list = **decided;
    auto before = list.size();
    std::erase_if(list, [&](const DecidedApproval& d) {
      return d.running && d.card.run_id == request.runId && d.card.node_id == request.nodeId;
    });
    removed = list.size() != before;
  }
  if (removed) state.decided_changed_now();

  ApprovalCard card;
  std::uint64_t wait_ms = 0;
  std::optional<store::ApprovalInfo> restored;
  if (auto map = state.restored.lock()) {
    // Extracting uses the restored card up: if the same step asks again later in the run, it gets
    // a new id and a full timeout.
    if (auto node = (*map)->extract({request.runId, request.nodeId}))
      restored = std::move(node.mapped());
  }
  if (restored) {
    // Only the identity and the times come from the kept card; the texts, data and link below are
    // built from the new request. With an expiry of 90,000, a restart at 60,000 leaves 30,000 ms
    // to wait, and one at 95,000 leaves 0, so the card expires on the first look at the clock
    // unless a decision is already there.
    card.info.id = restored->id;
    card.info.requested_at = restored->requested_at;
    card.info.expires_at = restored->expires_at;
    card.restored = true;
    wait_ms = restored->expires_at > now_ms ? restored->expires_at - now_ms : 0;
  } else {
    card.info.id = core::new_id();
    card.info.requested_at = now_ms;
    card.info.expires_at = saturating_add(now_ms, request.timeout.count());
    wait_ms = request.timeout.count();
  }
  card.info.link = link_of(request.linkOf, request.data);
  card.info.cloud = request.cloud;
  card.info.run_id = request.runId;
  card.info.workflow_id = request.workflowId;
  card.info.workflow_name = request.workflowName;
  card.info.node_id = request.nodeId;
  card.info.title = request.title;
  card.info.message = request.message;
  card.info.data = request.data;
  const std::string id = card.info.id;

  // Runs before the card can be decided, so keeping the card comes before the card-answered hook
  // that forgets it.
  if (auto* hook = state.new_card.get()) {
    store::ApprovalInfo kept = card.info;
    kept.link.reset();
    (*hook)(kept);
  }

  {
    // The sender lives in this block on purpose. If the waiting lock fails, it is destroyed at the
    // closing brace, which marks the slot as abandoned, and the loop below ends as expired instead
    // of waiting for an answer nobody can send.
    ReplySender sender(slot);
    if (auto waiting = state.waiting.lock()) {
      (*waiting)->insert_or_assign(id, WaitingApproval{card, std::move(sender), request.linkOf});
    }
  }
  notify_waiting_changed(approvals);

  // The wait: a decision, the deadline, or every sender gone (which counts as expired).
  ApprovalDecision decision = ApprovalDecision::expired();
  {
    const core::Millis begin = clock.monotonic_ms();
    std::optional<core::Millis> deadline;
    // A wait too long to be added to the monotonic time without overflow gets no deadline at all;
    // the step then ends only by a decision, a withdrawal or a lost sender.
    if (wait_ms <= static_cast<std::uint64_t>(std::numeric_limits<core::Millis>::max() - begin))
      deadline = begin + static_cast<core::Millis>(wait_ms);
    std::unique_lock lock(slot->mutex);
    for (;;) {
      if (slot->decision) {
        decision = std::move(*slot->decision);
        break;
      }
      if (slot->senders_gone) break;
      if (request.withdraw_when) {
        // The callback is foreign code, so it runs without the slot's mutex; otherwise a deciding
        // thread would block in send() for as long as it takes.
        lock.unlock();
        const bool withdraw = request.withdraw_when();
        lock.lock();
        // A decision that arrived while the mutex was free wins over the withdrawal.
        if (withdraw && !slot->decision) {
          decision = ApprovalDecision::withdrawal();
          break;
        }
        // The notification for that decision went out while this thread was not waiting, so the
        // loop goes round at once instead of sleeping through a step.
        if (slot->decision) continue;
      }
      // The sleep is the shorter of the check interval and the time left: with an interval of
      // 1000, 5000 ms left sleeps 1000 and 250 ms left sleeps 250. The floor of 1 ms below keeps a
      // zero interval from turning this into a busy loop.
      core::Millis step = approvals.settings_.clock_check_ms;
      if (deadline) {
        core::Millis left = *deadline - clock.monotonic_ms();
        if (left <= 0) break;
        step = std::min(step, left);
      }
      slot->cv.wait_for(lock, std::chrono::milliseconds(std::max<core::Millis>(step, 1)));
    }
  }

  bool was_waiting = false;
  // After a decision the card is already gone, because decide_approval extracted it and notifies
  // on its own. Here it is normally found only after an expiry or a withdrawal, and only then is a
  // notification due.
  if (auto waiting = state.waiting.lock()) was_waiting = (*waiting)->erase(id) > 0;
  if (was_waiting) notify_waiting_changed(approvals);

  if (auto* hook = state.card_answered.get()) (*hook)(request.runId);

  bool dismissed = false;
  // dismiss_pipeline_approvals puts the id in before it sends the rejection, so it is visible by
  // now. Erasing it here keeps the set from growing.
  if (auto ids = state.dismissed.lock()) dismissed = (*ids)->erase(id) > 0;

  if (!dismissed && !decision.withdrawn) {
    DecidedApproval d;
    d.card = card.info;
    core::Millis elapsed = clock.monotonic_ms() - start;
    // A request made at 1,000,000 and decided 2,500 ms later is stamped 1,002,500; a monotonic
    // difference below zero counts as none.
    d.decidedAt = saturating_add(now_ms, elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0);
    switch (decision.kind) {
      case ApprovalDecision::Kind::Rejected:
        d.outcome = ApprovalOutcome::Rejected;
        break;
      case ApprovalDecision::Kind::Expired:
        d.outcome = ApprovalOutcome::Expired;
        break;
      case ApprovalDecision::Kind::Approved:
        // same_json is strict about number kinds, so changing 1 to 1.0 is recorded as an edit. For
        // an edit, the record takes the new data and a link worked out from it, not the card's
        // first link.
        if (same_json(decision.data, card.info.data)) {
          d.outcome = ApprovalOutcome::Approved;
        } else {
          d.outcome = ApprovalOutcome::ApprovedWithEdits;
          d.card.data = decision.data;
          d.card.link = link_of(request.linkOf, decision.data);
        }
        d.running = true;
        break;
    }
    if (auto decided = state.decided.lock()) {
      auto& list = **decided;
      // New records go to the front, so the resize drops the oldest one: the 201st record pushes
      // out the one at the back.
      list.insert(list.begin(), std::move(d));
      if (list.size() > kDecidedApprovalsKept) list.resize(kDecidedApprovalsKept);
    }
    state.decided_changed_now();
  }

  if (decision.kind == ApprovalDecision::Kind::Approved) t_approved_in_step = true;
  return decision;
}

void restore_approval(Approvals& approvals, store::ApprovalInfo card) {
  if (auto map = approvals.state_->restored.lock()) {
    RestoredKey key{card.run_id, card.node_id};
    (*map)->insert_or_assign(std::move(key), std::move(card));
  }
}

bool has_restored_approval(Approvals& approvals, std::string_view run_id,
                           std::string_view node_id) {
  auto map = approvals.state_->restored.lock();
  if (!map) return false;
  return (*map)->contains({std::string(run_id), std::string(node_id)});
}

void close_step_approval(Approvals& approvals, std::string_view run_id, std::string_view node_id,
                         const StepApprovalEnd& end) {
  auto& state = *approvals.state_;
  if (auto decided = state.decided.lock()) {
    for (auto& d : **decided) {
      // The list is newest first, so the first match is the step's latest approval, and the break
      // below leaves older records alone.
      if (!d.running || d.card.run_id != run_id || d.card.node_id != node_id) continue;
      d.running = false;
      if (end.kind == StepApprovalEnd::Kind::Failed) {
        d.failed = end.failure;
      } else if (end.link) {
        // A step that made no link, or one that accept_link refuses, leaves the record with the
        // link it had when it was decided.
        if (auto accepted = accept_link(*end.link)) d.card.link = std::move(accepted);
      }
      break;
    }
  }
  state.decided_changed_now();
}

std::vector<ApprovalCard> pending_approvals(Approvals& approvals) {
  std::vector<ApprovalCard> out;
  if (auto waiting = approvals.state_->waiting.lock()) {
    out.reserve((*waiting)->size());
    for (const auto& [id, w] : **waiting) out.push_back(w.card);
  }
  // The map is ordered by id, so the copies are sorted again by request time; the id breaks ties
  // and keeps the order stable between calls. Sorting happens after the waiting lock is released.
  std::sort(out.begin(), out.end(), [](const ApprovalCard& a, const ApprovalCard& b) {
    if (a.info.requested_at != b.info.requested_at)
      return a.info.requested_at < b.info.requested_at;
    return a.info.id < b.info.id;
  });
  return out;
}

std::vector<DecidedApproval> decided_approvals(Approvals& approvals) {
  auto decided = approvals.state_->decided.lock();
  if (!decided) return {};
  return **decided;
}

// Each caller sets the flag first and then tries for the notifier. If B changes a card while A is
// in the hook, B returns at once and A runs the hook again with a fresh list. Do not call it with
// the waiting lock held, since pending_approvals takes that lock, and the hook must not cause a
// notification on its own thread, which already owns the notifier mutex.
void notify_waiting_changed(Approvals& approvals) {
  auto& state = *approvals.state_;
  state.dirty.store(true);
  for (;;) {
    std::unique_lock lock(state.notifier, std::try_to_lock);
    if (!lock.owns_lock()) return;  // the holder sees the flag
    bool expected = true;
    while (state.dirty.compare_exchange_strong(expected, false)) {
      if (approvals.waiting_changed_) approvals.waiting_changed_(pending_approvals(approvals));
      expected = true;
    }
    lock.unlock();
    // Closes a gap: another thread may set the flag after the last exchange above yet fail to get
    // the mutex before it is unlocked. Without this second look, its change would not be reported
    // until the next one.
    if (!state.dirty.load()) return;
  }
}

core::Status decide_approval(Approvals& approvals, std::string_view id, ApprovalDecision decision,
                             const EditCheck& check) {
  auto& state = *approvals.state_;
  const std::string key(id);
  constexpr std::string_view kGone = "That approval is no longer waiting.";
  if (decision.kind == ApprovalDecision::Kind::Approved) {
    // The edited data is checked while the card still waits, so that a refused value leaves it
    // there for another try.
    store::ApprovalInfo card;
    {
      // The card is copied and the lock dropped, so check may take its time or read the list. The
      // card can be decided or expire meanwhile, which is why it is looked up again below.
      auto waiting = TRY(state.waiting.lock());
      auto it = waiting->find(key);
      if (it == waiting->end()) return core::fail(core::ErrorKind::NotFound, std::string(kGone));
      card = it->second.card.info;
    }
    if (card.data.is_object() && !decision.data.is_object())
      return core::fail(core::ErrorKind::InvalidInput,
                        "The edited data must stay a set of fields.");
    // Unchanged data skips the check, and so do rejections, which never enter this branch.
    if (check && !same_json(decision.data, card.data)) TRY(check(card, decision.data));
  }
  std::optional<WaitingApproval> entry;
  {
    auto waiting = TRY(state.waiting.lock());
    // Extracting under the lock settles a race between two deciders: one gets the entry, the other
    // gets NotFound.
    auto node = waiting->extract(key);
    if (!node) return core::fail(core::ErrorKind::NotFound, std::string(kGone));
    entry.emplace(std::move(node.mapped()));
  }
  entry->reply.send(std::move(decision));
  entry.reset();
  notify_waiting_changed(approvals);
  return {};
}

void dismiss_pipeline_approvals(Approvals& approvals, std::string_view workflow_id) {
  auto& state = *approvals.state_;
  // Works on a copy of the cards because decide_approval takes the waiting lock itself.
  for (const auto& card : pending_approvals(approvals)) {
    if (card.info.workflow_id != workflow_id) continue;
    // The mark must be in place before the rejection is sent, because the step's thread may wake
    // and look for it at once; set later, the card could still leave a decided record.
    if (auto ids = state.dismissed.lock()) (*ids)->insert(card.info.id);
    if (!decide_approval(approvals, card.info.id, ApprovalDecision::rejected())) {
      // The card was answered or expired first, so its step may already be past the point where it
      // removes the mark; taking it back avoids a leftover id.
      if (auto ids = state.dismissed.lock()) (*ids)->erase(card.info.id);
    }
  }
}

bool clear_decided_approvals(Approvals& approvals) {
  auto& state = *approvals.state_;
  bool changed = false;
  if (auto decided = state.decided.lock()) {
    auto before = (*decided)->size();
    std::erase_if(**decided, [](const DecidedApproval& d) { return !d.running; });
    changed = (*decided)->size() != before;
  }
  if (changed) state.decided_changed_now();
  return changed;
}

bool approved_in_step() { return t_approved_in_step; }
void clear_approved_in_step() { t_approved_in_step = false; }
bool take_approved_in_step() { return std::exchange(t_approved_in_step, false); }

ApprovalDecision notify_approval(Approvals& approvals, ApprovalNotices& notices,
                                 const DesktopNotify& notify, ApprovalRequest request) {
  core::Clock& clock = approvals.clock();
  if (request.notify == ApprovalRequest::Notify::Yes &&
      !has_restored_approval(approvals, request.runId, request.nodeId)) {
    bool show = false;
    {
      std::lock_guard lock(notices.mutex);
      // With the last notice at 50,000, a card at 55,000 stays silent and one at 60,000 is
      // announced. The time is stored before the notification is sent, so one that fails still
      // counts towards the gap, and the mutex is free again while it is shown.
      core::Millis now = clock.monotonic_ms();
      // A clock that went backwards counts as too soon.
      if (!notices.last_monotonic_ms || now - *notices.last_monotonic_ms >= kApprovalNoticeGapMs) {
        show = true;
        notices.last_monotonic_ms = now;
      }
    }
    if (show && notify) {
      auto shown = notify("Approval needed",
                          approval_notice_body(request.workflowName, request.title));
      if (!shown)
        core::diag("pipelines: ", "approval notification failed: " + shown.error().message);
    }
  }
  // Read after the notification, so the time that took does not shorten the card's timeout.
  core::Millis now = clock.now_ms();
  return raise_approval(approvals, std::move(request),
                        now > 0 ? static_cast<std::uint64_t>(now) : 0);
}

std::string approval_notice_body(std::string_view pipeline, std::string_view title) {
  // Only the very end of the title counts, so a title with a space after its question mark still
  // gets a full stop.
  const bool marked = title.ends_with('.') || title.ends_with('?') || title.ends_with('!') ||
                      title.ends_with("\u2026");
  return fmt::format("{}: {}{} Open Talvick \u2192 Pipelines \u2192 Approvals.", pipeline, title,
                     marked ? "" : ".");
}

}  // namespace talvick::pipelines::engine
