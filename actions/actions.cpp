/*
 * Keeps the proposals that wait for the user's answer and the decisions made on them, and turns
 * kinds, risks and statuses into the words that go out. A proposal leaves the waiting map once,
 * either through take_waiting on approval or through dismiss, and record_decision notes the
 * outcome under the same id. Code that holds both locks must take waiting before decisions, the
 * order dismiss uses; the reverse order could deadlock.
 */
#include "actions/actions.h"

#include "actions/kill.h"

namespace talvick::actions {

// The switch has no default, so a compiler that checks enum switches can point out a new kind; the
// last return serves only values outside the enum.
std::string_view kind_word(ActionKind kind) {
  switch (kind) {
    case ActionKind::EndApp: return "endApp";
    case ActionKind::DisableStartup: return "disableStartup";
    case ActionKind::ClearCache: return "clearCache";
    case ActionKind::KillTree: return "killTree";
  }
  return "endApp";
}

std::string_view risk_word(Risk risk) {
  switch (risk) {
    case Risk::Low: return "low";
    case Risk::Medium: return "medium";
    case Risk::High: return "high";
  }
  return "low";
}

std::string_view status_word(LogStatus status) {
  switch (status) {
    case LogStatus::Done: return "done";
    case LogStatus::StillRunning: return "stillRunning";
    case LogStatus::Failed: return "failed";
    case LogStatus::Refused: return "refused";
    case LogStatus::Undone: return "undone";
  }
  return "failed";
}

Actions::Actions(core::Clock& clock)
    : clock_(&clock), kill_plans_(std::make_unique<KillPlanTable>()) {}
Actions::~Actions() = default;

std::string Actions::make_id(char prefix) {
  const core::Millis now = clock_->now_ms();
  // The counter keeps ids distinct even when two are made in the same millisecond or the wall
  // clock is set back.
  const std::uint64_t n = next_number();
  return std::string(1, prefix) + std::to_string(now < 0 ? 0 : now) + "-" + std::to_string(n);
}

bool Actions::older_than(core::Millis since, core::Millis life) const {
  const core::Millis now = clock_->monotonic_ms();
  if (now < since) return false;
  // The limit itself counts as old: with a life of 600'000 and since at 1'000, 600'999 is still
  // young and 601'000 isn't.
  return now - since >= life;
}

core::Result<std::optional<WaitingProposal>> Actions::take_waiting(const std::string& id) {
  auto lock = waiting.lock();
  if (!lock) return core::fail(core::ErrorKind::Poisoned, "poisoned lock: another task failed inside");
  auto it = (*lock)->find(id);
  if (it == (*lock)->end()) return std::optional<WaitingProposal>();
  std::optional<WaitingProposal> out(std::move(it->second));
  (*lock)->erase(it);
  return out;
}

void Actions::record_decision(const std::string& proposal_id,
                              std::optional<std::string> log_entry_id) {
  auto lock = decisions.lock();
  if (!lock) return;
  std::erase_if(**lock, [&](const auto& kv) { return older_than(kv.second.at_ms, kDecisionLifeMs); });
  (**lock)[proposal_id] = Decision{clock_->monotonic_ms(), std::move(log_entry_id)};
}

core::OrderedJson proposal_json(const ActionProposal& p) {
  core::OrderedJson o = core::OrderedJson::object();
  o["id"] = p.id;
  o["kind"] = kind_word(p.kind);
  o["title"] = p.title;
  o["reason"] = p.reason;
  o["effect"] = p.effect;
  o["undo"] = p.undo;
  o["risk"] = risk_word(p.risk);
  o["facts"] = p.facts ? core::OrderedJson(*p.facts) : core::OrderedJson(nullptr);
  o["refused"] = p.refused ? core::OrderedJson(*p.refused) : core::OrderedJson(nullptr);
  if (p.from) o["from"] = *p.from;
  return o;
}

void dismiss(Actions& actions, const std::string& id) {
  auto lock = actions.waiting.lock();
  if (!lock) return;
  auto it = (*lock)->find(id);
  // An id that is no longer waiting records nothing, so a late dismissal can't overwrite an
  // approval's log entry id.
  if (it == (*lock)->end()) return;
  (*lock)->erase(it);
  // Recorded while the waiting lock is held, so a status read never sees the id in neither map.
  actions.record_decision(id, std::nullopt);
}

}  // namespace talvick::actions
