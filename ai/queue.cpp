/*
 * Hands one slot to one ticket at a time and wakes whoever waits for it. A request enters under
 * the mutex with a fresh ticket number, grant() picks a holder if the slot is free, and the waiter
 * sleeps until holder_ equals its number or its run has a decision. The AiTicket then owns the
 * place: finish() ends a turn normally, while leave() runs when a ticket is dropped. Code that
 * changes who may hold the slot, or records a decision someone may be waiting for, has to call
 * grant() before unlocking, because that is where waiters are woken and the view is published.
 */
#include "ai/queue.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "core/diag.h"
#include "core/time.h"

namespace talvick::ai {

namespace asio = core::asio;

namespace {

// A callback's own failure stays inside it; the queue goes on as if it had worked.
template <class F>
void call_quietly(std::string_view what, F&& f) {
  // Used from the middle of grant(): an exception escaping here would skip the wakeups that
  // follow, and a request that had just been given the slot would sleep on.
  try {
    f();
  } catch (const std::exception& e) {
    core::diag("work queue: ", std::string(what) + " failed: " + e.what());
  } catch (...) {
    core::diag("work queue: ", std::string(what) + " failed");
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The view as JSON

core::OrderedJson queue_view_json(const QueueView& view) {
  // The lists are created as arrays so that an empty queue still writes [] for both members; the
  // row objects below start as null and become objects with their first key.
  core::OrderedJson you = core::OrderedJson::array();
  for (const auto& item : view.you) {
    core::OrderedJson o;
    o["label"] = item.label;
    o["working"] = item.working;
    you.push_back(std::move(o));
  }
  core::OrderedJson runs = core::OrderedJson::array();
  for (const auto& run : view.runs) {
    core::OrderedJson o;
    o["runId"] = run.run_id;
    o["workflowId"] = run.workflow_id;
    o["pipeline"] = run.pipeline;
    o["trigger"] = run.trigger;
    o["startedAt"] = run.started_at;
    o["working"] = run.working;
    o["holding"] = run.holding;
    core::OrderedJson steps = core::OrderedJson::array();
    for (const auto& step : run.steps) {
      core::OrderedJson s;
      s["name"] = step.name;
      s["state"] = step.state;
      steps.push_back(std::move(s));
    }
    o["steps"] = std::move(steps);
    runs.push_back(std::move(o));
  }
  core::OrderedJson out;
  out["you"] = std::move(you);
  out["runs"] = std::move(runs);
  return out;
}

std::string queue_view_to_json(const QueueView& view) {
  // Compact output; with the replace handler, invalid UTF-8 in a label or name becomes a
  // replacement character, where the default handler would throw.
  return queue_view_json(view).dump(-1, ' ', false, core::OrderedJson::error_handler_t::replace);
}

// ---------------------------------------------------------------------------------------------
// Tickets

AiTicket::AiTicket(std::shared_ptr<AiQueue> queue, std::uint64_t ticket,
                   std::optional<std::string> run)
    : queue_(std::move(queue)), ticket_(ticket), run_(std::move(run)) {}

// A place has one owner: the source ends up without a queue, so its destructor does nothing.
AiTicket::AiTicket(AiTicket&& other) noexcept
    : queue_(std::move(other.queue_)), ticket_(other.ticket_), run_(std::move(other.run_)) {
  other.queue_.reset();
}

AiTicket& AiTicket::operator=(AiTicket&& other) noexcept {
  if (this != &other) {
    // The place held so far must be given up first; overwriting its number would leave an entry in
    // the queue that no ticket could remove.
    leave();
    queue_ = std::move(other.queue_);
    other.queue_.reset();
    ticket_ = other.ticket_;
    run_ = std::move(other.run_);
  }
  return *this;
}

AiTicket::~AiTicket() { leave(); }

void AiTicket::leave() {
  if (!queue_) return;
  // Moving the pointer out makes a second call a no-op, and the local copy keeps the queue alive
  // through the call even if this ticket was its last owner.
  auto queue = std::move(queue_);
  queue_.reset();
  queue->leave(ticket_, run_);
}

void finish_ai_turn(AiTicket ticket) {
  if (!ticket.queue_) return;
  // Emptying the ticket disarms its destructor, which would otherwise call leave(). The difference
  // matters for a run: finish() keeps its entry for the next step, leave() removes the entry.
  auto queue = std::move(ticket.queue_);
  ticket.queue_.reset();
  queue->finish(ticket.ticket_, ticket.run_);
}

void keep_ai_turn(core::Guarded<std::optional<KeptAiTurn>>& slot, std::string chat_id, AiTicket ticket) {
  std::optional<KeptAiTurn> before;
  {
    auto locked = slot.lock();
    if (!locked) {
      finish_ai_turn(std::move(ticket));
      return;
    }
    // The earlier turn is swapped out here and not finished yet, so the queue's mutex is never
    // taken while the slot is locked by this function.
    before = std::exchange(**locked, KeptAiTurn{std::move(chat_id), std::move(ticket)});
  }
  // Released after the lock: the queue hands the slot on and may publish its view.
  if (before) finish_ai_turn(std::move(before->ticket));
}

std::optional<AiTicket> take_kept_queue_turn(core::Guarded<std::optional<KeptAiTurn>>& slot,
                                             std::optional<std::string_view> chat_id) {
  auto locked = slot.lock();
  if (!locked || !**locked) return std::nullopt;
  if (chat_id && (**locked)->chat_id != *chat_id) return std::nullopt;
  // The ticket has to move out before the reset: destroying a KeptAiTurn that still owned its
  // ticket would leave the queue and free the turn the caller is about to use.
  AiTicket ticket = std::move((**locked)->ticket);
  (*locked)->reset();
  return ticket;
}

// ---------------------------------------------------------------------------------------------
// The queue

AiQueue::AiQueue(ChangeCallback on_change, NowFunction now)
    : on_change_(std::move(on_change)), now_(std::move(now)) {
  if (!now_) now_ = [] { return static_cast<std::uint64_t>(core::now_ms()); };
}

// Nothing is published here; the new callback first hears of the queue at the next grant().
void AiQueue::set_on_change(ChangeCallback on_change) {
  std::lock_guard lock(mutex_);
  on_change_ = std::move(on_change);
}

// Runs already queued are not rearranged. The saved list is read by place_new_run() when a run
// enters, and later saves do not update it.
void AiQueue::install_order(std::vector<std::string> saved_order, SaveCallback save_order) {
  std::lock_guard lock(mutex_);
  saved_order_ = std::move(saved_order);
  save_order_ = std::move(save_order);
}

QueueView AiQueue::view() {
  std::lock_guard lock(mutex_);
  return view_locked();
}

std::vector<AiQueue::RunEntry>::iterator AiQueue::find_run(const std::string& run_id) {
  return std::find_if(runs_.begin(), runs_.end(),
                      [&](const RunEntry& e) { return e.step.run_id == run_id; });
}

// Age counts from the later of run start and step start, so a long run with a fresh step is not
// too old: run started at 0, step at 50,000,000, now 130,000,000 gives an age of 80,000,000, below
// the limit. A start time in the future gives age 0, which avoids unsigned wraparound.
bool AiQueue::too_old(const AiStepContext& step, std::uint64_t now) const {
  const std::uint64_t from = std::max(step.started, step.step_started);
  const std::uint64_t age = now > from ? now - from : 0;
  return age > kQueueMaxAgeMs;
}

// The first index a run may be inserted at or moved to: 1 while the served run sits in front, so
// that nothing gets ahead of it, else 0.
std::size_t AiQueue::top_position() const {
  return served_run_ && !runs_.empty() && runs_.front().step.run_id == *served_run_ ? 1 : 0;
}

void AiQueue::remove_run_entries(const std::string& run_id) {
  std::erase_if(runs_, [&](const RunEntry& e) { return e.step.run_id == run_id; });
}

// Call it in the same locked section that found the condition unmet. The buffer of one keeps a
// wakeup sent after unlocking but before async_receive starts, so it is not lost. The queue stores
// a weak pointer, so a waiter that was destroyed is simply skipped.
std::shared_ptr<AiQueue::Channel> AiQueue::next_wakeup(const asio::any_io_executor& ex) {
  auto channel = std::make_shared<Channel>(ex, 1);
  wakeup_.push_back(channel);
  return channel;
}

// Fills the slot if it is free, then saves, publishes and wakes. While someone holds the slot the
// choice is skipped, but the rest still runs, since the line itself may have changed.
void AiQueue::grant(bool save) {
  if (!holder_) {
    if (!direct_.empty()) {
      // The entry stays at the front of direct_ while it holds the slot; finish() or leave() takes
      // it out.
      holder_ = direct_.front().ticket;
    } else {
      bool served_present = false;
      if (served_run_) {
        auto it = find_run(*served_run_);
        if (it != runs_.end()) {
          // Set even when the served run is not waiting: between two of its steps the slot stays
          // empty for it and no other run is chosen, until it asks again or is removed.
          served_present = true;
          if (it->waiting) {
            it->holding = std::exchange(it->waiting, std::nullopt);
            holder_ = it->holding;
          }
        } else {
          served_run_.reset();
        }
      }
      if (!served_present) {
        auto it = std::find_if(runs_.begin(), runs_.end(),
                               [](const RunEntry& e) { return e.waiting.has_value(); });
        if (it != runs_.end()) {
          // The chosen run moves to index 0, because top_position() recognises the served run only
          // at the front.
          RunEntry entry = std::move(*it);
          runs_.erase(it);
          entry.holding = std::exchange(entry.waiting, std::nullopt);
          holder_ = entry.holding;
          served_run_ = entry.step.run_id;
          runs_.insert(runs_.begin(), std::move(entry));
        }
      }
    }
  }
  if (save && save_order_) {
    std::vector<std::string> ids;
    ids.reserve(runs_.size());
    for (const auto& e : runs_) ids.push_back(e.step.run_id);
    call_quietly("keeping the order", [&] { save_order_(ids); });
  }
  if (on_change_) {
    // The view is built after the slot was assigned, so subscribers see the new holder.
    const QueueView view = view_locked();
    call_quietly("publishing the queue", [&] { on_change_(view); });
  }
  // All registered waiters are woken, not just the new holder. They recheck their own condition
  // under the lock and register a new channel if it is still unmet, which is why the list can be
  // cleared.
  for (auto& weak : wakeup_) {
    if (auto channel = weak.lock()) (void)channel->try_send(boost::system::error_code{});
  }
  wakeup_.clear();
  wakeup_cv_.notify_all();
}

QueueView AiQueue::view_locked() const {
  QueueView view;
  const bool direct_holds =
      holder_ && std::any_of(direct_.begin(), direct_.end(),
                             [&](const DirectEntry& d) { return d.ticket == *holder_; });
  for (const auto& d : direct_) view.you.push_back({d.label, holder_ && *holder_ == d.ticket});
  for (const auto& e : runs_) {
    QueueRunItem item;
    item.run_id = e.step.run_id;
    item.workflow_id = e.step.workflow_id;
    item.pipeline = e.step.pipeline;
    item.trigger = e.step.trigger;
    item.started_at = e.step.started;
    const bool served = served_run_ && *served_run_ == e.step.run_id;
    // The served run also counts as working between its steps, unless a direct request has the
    // slot at that moment.
    item.working = e.holding.has_value() || (served && !direct_holds);
    item.holding = served;
    for (const auto& label : e.done) item.steps.push_back({label, "done"});
    // A run between steps has no current one: finish() has already moved its label to `done`. With
    // done [A], current B waiting and next [C], the list reads A done, B next, C next.
    if (e.waiting || e.holding) {
      item.steps.push_back({e.step.label, e.holding ? "working" : "next"});
    }
    for (const auto& label : e.step.next) item.steps.push_back({label, "next"});
    view.runs.push_back(std::move(item));
  }
  return view;
}

// ---------------------------------------------------------------------------------------------
// Direct turns

asio::awaitable<AiTicket> AiQueue::wait_for_turn(std::string label) {
  DirectPlace place = join_for_turn(std::move(label));
  // The ticket lives in this coroutine's frame, so destroying the coroutine while it waits drops
  // the ticket and leaves the line.
  if (!place.granted) co_await wait_until_granted(place.ticket);
  co_return std::move(place.ticket);
}

AiQueue::DirectPlace AiQueue::join_for_turn(std::string label) {
  std::uint64_t number = 0;
  bool granted = false;
  {
    std::lock_guard lock(mutex_);
    number = next_ticket_++;
    direct_.push_back({std::move(label), number});
    grant(false);
    // Read under the same lock as the grant, so a free slot is reported at once and the caller
    // need not wait.
    granted = holder_ == number;
  }
  return DirectPlace{AiTicket(shared_from_this(), number, std::nullopt), granted};
}

asio::awaitable<void> AiQueue::wait_until_granted(const AiTicket& ticket) {
  const std::uint64_t number = ticket.number();
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Channel> wake;
    {
      std::lock_guard lock(mutex_);
      // Checking and registering share one lock; a grant in between could otherwise go unnoticed.
      if (holder_ == number) co_return;
      wake = next_wakeup(ex);
    }
    co_await wake->async_receive(asio::use_awaitable);
  }
}

AiTicket AiQueue::wait_for_turn_blocking(std::string label) {
  std::unique_lock lock(mutex_);
  const std::uint64_t number = next_ticket_++;
  direct_.push_back({std::move(label), number});
  grant(false);
  // The wait releases the mutex while it sleeps, and the predicate is needed because notify_all
  // also wakes threads whose turn has not come.
  wakeup_cv_.wait(lock, [&] { return holder_ == number; });
  lock.unlock();
  return AiTicket(shared_from_this(), number, std::nullopt);
}

void AiQueue::finish(std::uint64_t ticket, const std::optional<std::string>& run) {
  std::lock_guard lock(mutex_);
  // A ticket that is not the holder must not free someone else's slot.
  if (holder_ == ticket) holder_.reset();
  if (run) {
    auto it = std::find_if(runs_.begin(), runs_.end(),
                           [&](const RunEntry& e) { return e.holding == ticket; });
    if (it != runs_.end()) {
      // The entry stays in place and served_run_ is untouched, so the run keeps its claim on the
      // slot for its next step.
      it->holding.reset();
      it->done.push_back(it->step.label);
    }
  } else {
    std::erase_if(direct_, [&](const DirectEntry& d) { return d.ticket == ticket; });
  }
  grant(false);
}

void AiQueue::leave(std::uint64_t ticket, const std::optional<std::string>& run) {
  std::lock_guard lock(mutex_);
  bool cleared = false;
  if (holder_ == ticket) {
    holder_.reset();
    cleared = true;
  }
  // A direct ticket has no further state, so the slot is handed on only if something was actually
  // released.
  if (!run) {
    const auto removed =
        std::erase_if(direct_, [&](const DirectEntry& d) { return d.ticket == ticket; });
    if (cleared || removed > 0) grant(false);
    return;
  }
  auto it = std::find_if(runs_.begin(), runs_.end(), [&](const RunEntry& e) {
    return e.waiting == ticket || e.holding == ticket;
  });
  // Dropping a run's ticket takes out the whole run, including its claim as the served one;
  // otherwise the slot would stay reserved for it.
  if (it != runs_.end()) {
    if (served_run_ == it->step.run_id) served_run_.reset();
    runs_.erase(it);
    // The entry may be gone already, for example after cancel_run(), while this ticket still held
    // the slot. Freeing the slot then still has to reach the next waiter.
    grant(true);
  } else if (cleared) {
    grant(false);
  }
}

// ---------------------------------------------------------------------------------------------
// Runs

std::size_t AiQueue::place_new_run(const AiStepContext& step) const {
  // The search starts behind the last queued run of the same workflow, so runs of one workflow
  // stay in the order they entered.
  std::size_t start = 0;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    if (runs_[i].step.workflow_id == step.workflow_id) start = i + 1;
  }
  start = std::max(start, top_position());
  // With a saved order, two runs found in it compare by position: saved [A, B, C], queue [A, C],
  // new B stops at C (1 < 2) and enters at index 1. A run found in it goes before one that is not,
  // and two unknown runs compare by start time. An unknown run passes over the known ones.
  if (!saved_order_.empty()) {
    auto index = [&](const std::string& id) -> std::optional<std::size_t> {
      auto it = std::find(saved_order_.begin(), saved_order_.end(), id);
      if (it == saved_order_.end()) return std::nullopt;
      return static_cast<std::size_t>(it - saved_order_.begin());
    };
    const auto k = index(step.run_id);
    for (std::size_t i = start; i < runs_.size(); ++i) {
      const auto l = index(runs_[i].step.run_id);
      if (l) {
        if (k && *k < *l) return i;
      } else if (k || runs_[i].step.started > step.started) {
        return i;
      }
    }
    return runs_.size();
  }
  // The comparison is strict, so runs with equal start times keep their order of arrival.
  for (std::size_t i = start; i < runs_.size(); ++i) {
    if (runs_[i].step.started > step.started) return i;
  }
  return runs_.size();
}

asio::awaitable<std::expected<AiTicket, RunDecision>> AiQueue::wait_for_run_turn(
    AiStepContext context) {
  // Copied because `context` is moved into the entry below while the id is still needed.
  const std::string run_id = context.run_id;
  std::optional<RunDecision> decided;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t now = now_();
    // A decision outlives the entry: later requests of that run are refused at once until
    // minute_sweep() forgets it.
    if (auto d = run_decisions_.find(run_id); d != run_decisions_.end()) {
      decided = d->second.decision;
    } else if (served_run_ != run_id && too_old(context, now)) {
      remove_run_entries(run_id);
      kept_runs_.erase(run_id);
      run_decisions_[run_id] = {RunDecision::Expired, now};
      grant(true);
      decided = RunDecision::Expired;
    } else {
      number = next_ticket_++;
      if (auto it = find_run(run_id); it != runs_.end()) {
        // A step that asks again right after finishing is taken back out of `done`, so it is not
        // listed twice: done [A, B] with label B becomes [A] plus the current B.
        if (!it->done.empty() && it->done.back() == context.label) it->done.pop_back();
        it->step = std::move(context);
        it->waiting = number;
        grant(false);
      } else if (auto kept = kept_runs_.find(run_id); kept != kept_runs_.end()) {
        // A run that stepped out returns with its finished steps and enters directly behind the
        // served run, or first if there is none, without being placed as a new one.
        RunEntry entry{number, std::nullopt, std::move(context), std::move(kept->second.done)};
        kept_runs_.erase(kept);
        runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(top_position()),
                     std::move(entry));
        grant(true);
      } else {
        const std::size_t at = place_new_run(context);
        runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(at),
                     RunEntry{number, std::nullopt, std::move(context), {}});
        grant(true);
      }
    }
  }
  if (decided) co_return std::unexpected(*decided);

  // From here the ticket guards the entry: destroying the coroutine during the wait removes the
  // run from the queue.
  AiTicket ticket(shared_from_this(), number, run_id);
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Channel> wake;
    {
      std::lock_guard lock(mutex_);
      // The decision is checked before the slot, so a run that was cancelled while waiting never
      // goes on to work.
      if (auto d = run_decisions_.find(run_id); d != run_decisions_.end()) {
        decided = d->second.decision;
      } else if (holder_ == number) {
        break;
      } else {
        wake = next_wakeup(ex);
      }
    }
    if (decided) {
      AiTicket dropped = std::move(ticket);  // leaves the queue outside the lock
      (void)dropped;
      co_return std::unexpected(*decided);
    }
    co_await wake->async_receive(asio::use_awaitable);
  }
  co_return std::move(ticket);
}

asio::awaitable<RunDecision> AiQueue::wait_for_run_decision(const AiTicket& ticket) {
  const auto ex = co_await asio::this_coro::executor;
  // Copied so that the loop does not read the caller's ticket again after a suspension.
  const std::optional<std::string> run = ticket.run();
  std::optional<RunDecision> decided;
  for (;;) {
    std::shared_ptr<Channel> wake;
    {
      std::lock_guard lock(mutex_);
      if (run) {
        if (auto d = run_decisions_.find(*run); d != run_decisions_.end()) {
          decided = d->second.decision;
          break;
        }
      }
      wake = next_wakeup(ex);
    }
    co_await wake->async_receive(asio::use_awaitable);
  }
  co_return *decided;
}

std::uint8_t AiQueue::run_decision(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  auto d = run_decisions_.find(run_id);
  return d == run_decisions_.end() ? kNoRunDecision : static_cast<std::uint8_t>(d->second.decision);
}

// The slot itself is not freed here: if the run's ticket is the holder, it stays so until that
// ticket is finished or dropped.
void AiQueue::release_run(const std::string& run_id, bool finished) {
  std::lock_guard lock(mutex_);
  bool changed = false;
  if (auto it = find_run(run_id); it != runs_.end()) {
    if (!finished) {
      Kept kept{std::move(it->done), now_()};
      // A step that has the slot when the run steps out is recorded as done; one that was merely
      // waiting is not.
      if (it->holding) kept.done.push_back(it->step.label);
      kept_runs_[run_id] = std::move(kept);
    }
    runs_.erase(it);
    changed = true;
  }
  // A run can end while it is stepped out; then no entry exists and just its kept steps have to
  // go.
  if (finished && kept_runs_.erase(run_id) > 0) changed = true;
  if (served_run_ == run_id) {
    served_run_.reset();
    changed = true;
  }
  if (changed) grant(true);
}

// ---------------------------------------------------------------------------------------------
// The Work Queue's commands

bool AiQueue::move_run(const std::string& run_id, bool up) {
  std::lock_guard lock(mutex_);
  auto it = find_run(run_id);
  if (it == runs_.end()) return false;
  const auto i = static_cast<std::size_t>(it - runs_.begin());
  const std::size_t top = top_position();
  // The served run cannot be moved, and the check on `top` below stops others from passing it.
  // With [A served, B, C], moving B up is refused, while moving C up gives [A, C, B].
  if (i < top) return false;
  std::size_t target = 0;
  if (up) {
    if (i == top) return false;
    target = i - 1;
  } else {
    target = i + 1;
    if (target >= runs_.size()) return false;
  }
  // Neighbours of the same workflow do not trade places, which preserves the order place_new_run()
  // gave them.
  if (runs_[target].step.workflow_id == runs_[i].step.workflow_id) return false;
  std::swap(runs_[i], runs_[target]);
  grant(true);
  return true;
}

bool AiQueue::cancel_run(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  auto it = find_run(run_id);
  if (it == runs_.end()) return false;
  runs_.erase(it);
  if (served_run_ == run_id) served_run_.reset();
  // The decision is what ends the run's pending waits, once grant() wakes them. A ticket that
  // holds the slot keeps it until its owner lets go, so the next request starts after that.
  run_decisions_[run_id] = {RunDecision::Cancelled, now_()};
  grant(true);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The minute sweep

void AiQueue::minute_sweep() {
  std::lock_guard lock(mutex_);
  const std::uint64_t now = now_();
  std::vector<std::string> expired;
  for (const auto& e : runs_) {
    // Runs that hold the slot, are being served or are between steps do not expire; the ids are
    // collected first because removing entries would invalidate this loop.
    if (e.waiting && !e.holding && served_run_ != e.step.run_id && too_old(e.step, now)) {
      expired.push_back(e.step.run_id);
    }
  }
  for (const auto& id : expired) {
    remove_run_entries(id);
    run_decisions_[id] = {RunDecision::Expired, now};
  }
  // The `at < now` test keeps the unsigned subtraction from wrapping if the clock was set back.
  const auto stale = [&](std::uint64_t at) { return at < now && now - at > kQueueMaxAgeMs; };
  std::erase_if(run_decisions_, [&](const auto& kv) { return stale(kv.second.at); });
  std::erase_if(kept_runs_, [&](const auto& kv) { return stale(kv.second.at); });
  // Forgetting old decisions and kept runs changes nothing in the view, so waiters are woken only
  // for expired runs.
  if (!expired.empty()) grant(true);
}

asio::awaitable<void> ai_queue_minute_tick(std::shared_ptr<AiQueue> queue) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    queue->minute_sweep();
    // Counting from the previous deadline and not from the present keeps the rhythm from drifting;
    // a deadline already past completes immediately.
    next += std::chrono::seconds(60);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace talvick::ai
