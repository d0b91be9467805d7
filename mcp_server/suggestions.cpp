/*
 * Keeps the proposals of AI apps in a locked queue and moves each from waiting to a final status.
 * A new one passes admit, gets its card from make_card and enters the queue through push; after
 * that a sweep or an answer from the panel ends it. Methods that end suggestions collect what they
 * changed under the queue lock and hand it to log_all once the lock is gone. A second, separate
 * list holds pipeline readings under handles, each tied to the app it was given to.
 */
#include "mcp_server/suggestions.h"

#include <algorithm>

namespace talvick::mcp_server {

namespace {
// Both tables are indexed by the enum's numeric value, so their order must follow
// SuggestionStatus: Expired is 3 and finds "expired" here and Outcome::Expired below. A new status
// needs an entry in both.
constexpr std::string_view kStatusNames[] = {"waiting_for_user", "added",     "dismissed", "expired",
                                             "withdrawn",        "accepted",  "stale",     "undone"};
constexpr Outcome kStatusOutcomes[] = {Outcome::CardShown, Outcome::Added,     Outcome::Dismissed, Outcome::Expired,
                                       Outcome::Withdrawn, Outcome::Accepted,  Outcome::Stale,     Outcome::Undone};

// A clock before 1970 counts as 0. Cast directly, -1 would become the largest 64-bit number and
// every waiting card would look run out.
std::uint64_t wall_ms(core::Clock& clock) {
  auto ms = clock.now_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A suggestion the user has open as a draft is left alone by all three sweeps, so it can't expire,
// be withdrawn or go stale until open_draft_id is cleared.
bool waiting_unopened(const WaitingSuggestion& s) {
  return s.status == SuggestionStatus::WaitingForUser && !s.open_draft_id;
}
}  // namespace

std::string_view suggestion_status_name(SuggestionStatus status) {
  return kStatusNames[static_cast<std::size_t>(status)];
}

std::string_view suggestion_tool(const WaitingSuggestion& s) {
  return s.change_id ? "propose_change" : "propose_pipeline";
}

// Call this with the queue lock released, because the changed_ callback may want to read the queue
// again. A whole batch gives one notice, and an empty batch gives none.
void WaitingSuggestions::log_all(const std::vector<Noted>& noted, AiAppsStore& log) {
  for (const auto& n : noted)
    log_ai_app_activity(log, n.client, n.tool, core::Json{{"id", n.id}}, n.outcome);
  if (!noted.empty() && changed_) changed_();
}

std::optional<std::string> WaitingSuggestions::admit(std::string_view client,
                                                     const std::optional<std::string>& pipeline_id,
                                                     AiAppsStore& log) {
  // Runs before the locks below because it takes the queue lock itself. It also frees the places
  // of cards that have run out, so they don't block this app.
  expire_due(log);
  const std::uint64_t now = wall_ms(clock_);
  // This is the one place that holds two of the locks together. Code that needs both must take
  // them in this order, or two threads could wait for each other.
  auto times = app_times_.lock();
  auto queue = queue_.lock();
  if (!times || !queue) return std::string("Too many proposals: at most 20 an hour from one app.");
  auto& mine = (**times)[std::string(client)];
  // An admission counts until it is a full hour old: at 3'599'999 ms it stays, at 3'600'000 it
  // goes. A time ahead of now, left by a clock set back, stays too, and testing t <= now first
  // keeps the unsigned subtraction from wrapping.
  std::erase_if(mine, [&](std::uint64_t t) { return t <= now && now - t > 3'599'999; });
  for (const auto& s : **queue) {
    if (s.status != SuggestionStatus::WaitingForUser) continue;
    if (s.card.client == client)
      return std::string(
          "A suggestion from this app is already waiting for the user in Talvick. Check it with pipeline_status; "
          "suggest another once it's answered or expired.");
    // The first test matters because two empty optionals compare equal: without it, new pipelines
    // from two different apps would be taken for changes to the same one.
    if (pipeline_id && s.pipeline_id == pipeline_id)
      return std::string("A change to this pipeline is already waiting for the user in Talvick.");
  }
  if (mine.size() >= kProposalsPerHour)
    return "Too many proposals: at most " + std::to_string(kProposalsPerHour) + " an hour from one app.";
  // Reached only after all checks pass, so a refused attempt uses up none of the hourly allowance.
  mine.push_back(now);
  return std::nullopt;
}

SuggestionCard WaitingSuggestions::make_card(std::string client, std::string name) {
  SuggestionCard card;
  const std::uint64_t now = wall_ms(clock_);
  // The counter keeps ids apart when two cards are made in the same millisecond.
  card.id = "p" + std::to_string(now) + "-" + std::to_string(next_number());
  card.client = std::move(client);
  card.name = std::move(name);
  card.created_ms = now;
  card.expires_ms = now + static_cast<std::uint64_t>(lifetime_.count());
  return card;
}

void WaitingSuggestions::push(WaitingSuggestion record) {
  if (auto queue = queue_.lock()) {
    auto& q = **queue;
    // A new suggestion clears the notices on the same app's older records, so an out-of-date card
    // goes away once the app proposes again.
    for (auto& s : q)
      if (s.card.client == record.card.client) s.notice = false;
    q.push_back(std::move(record));
    while (q.size() > kQueueRecords) {
      // Records are appended, so the first match is the oldest answered one. Waiting records are
      // never dropped: if all are waiting, the queue is allowed to grow past kQueueRecords.
      auto answered = std::ranges::find_if(q, [](const auto& s) { return s.status != SuggestionStatus::WaitingForUser; });
      if (answered == q.end()) break;
      q.erase(answered);
    }
  }
  if (changed_) changed_();
}

void WaitingSuggestions::expire_due(AiAppsStore& log) {
  const std::uint64_t now = wall_ms(clock_);
  std::vector<Noted> noted;
  if (auto queue = queue_.lock())
    for (auto& s : **queue)
      if (waiting_unopened(s) && now >= s.card.expires_ms) {
        s.status = SuggestionStatus::Expired;
        noted.push_back({s.card.client, std::string(suggestion_tool(s)), s.card.id, Outcome::Expired});
      }
  log_all(noted, log);
}

void WaitingSuggestions::withdraw(std::optional<std::string_view> client, AiAppsStore& log) {
  std::vector<Noted> noted;
  if (auto queue = queue_.lock())
    for (auto& s : **queue)
      if (waiting_unopened(s) && (!client || s.card.client == *client)) {
        s.status = SuggestionStatus::Withdrawn;
        noted.push_back({s.card.client, std::string(suggestion_tool(s)), s.card.id, Outcome::Withdrawn});
      }
  log_all(noted, log);
}

// still_current runs while the queue is locked, so it must not call back into methods that lock
// the queue. New pipelines have no change_id and are passed over. The notice flag keeps the card
// on show although it no longer waits.
void WaitingSuggestions::mark_stale(const std::function<bool(const WaitingSuggestion&)>& still_current,
                                    AiAppsStore& log) {
  std::vector<Noted> noted;
  if (auto queue = queue_.lock())
    for (auto& s : **queue)
      if (s.change_id && waiting_unopened(s) && !still_current(s)) {
        s.status = SuggestionStatus::Stale;
        s.notice = true;
        s.card.out_of_date = true;
        noted.push_back({s.card.client, "propose_change", s.card.id, Outcome::Stale});
      }
  log_all(noted, log);
}

std::optional<WaitingSuggestion> WaitingSuggestions::find(std::string_view id, std::string_view client,
                                                          AiAppsStore& log) {
  expire_due(log);
  auto queue = queue_.lock();
  if (!queue) return std::nullopt;
  for (const auto& s : **queue)
    if (s.card.id == id && s.card.client == client) return s;
  return std::nullopt;
}

std::optional<WaitingSuggestion> WaitingSuggestions::get(std::string_view id) {
  auto queue = queue_.lock();
  if (!queue) return std::nullopt;
  for (const auto& s : **queue)
    if (s.card.id == id) return s;
  return std::nullopt;
}

// The change function also runs under the queue lock and must not call back into the queue. The
// panel is told after the lock is released.
bool WaitingSuggestions::update(std::string_view id, const std::function<void(WaitingSuggestion&)>& change) {
  bool found = false;
  if (auto queue = queue_.lock())
    for (auto& s : **queue)
      if (s.card.id == id) {
        change(s);
        found = true;
        break;
      }
  if (found && changed_) changed_();
  return found;
}

void WaitingSuggestions::update_matching(const std::function<bool(const WaitingSuggestion&)>& match,
                                         const std::function<void(WaitingSuggestion&)>& change) {
  if (auto queue = queue_.lock())
    for (auto& s : **queue)
      if (match(s)) {
        change(s);
        return;
      }
}

bool WaitingSuggestions::answer(std::string_view id, SuggestionStatus status, std::string text, AiAppsStore& log,
                                bool require_waiting) {
  std::vector<Noted> noted;
  if (auto queue = queue_.lock())
    for (auto& s : **queue)
      if (s.card.id == id) {
        // Leaving here keeps noted empty, which makes the method return false with nothing logged.
        // This is how a second answer to the same card is turned away.
        if (require_waiting && s.status != SuggestionStatus::WaitingForUser) break;
        s.status = status;
        s.status_text = std::move(text);
        // The draft no longer belongs to a waiting suggestion once the answer is in.
        s.open_draft_id.reset();
        if (status == SuggestionStatus::Stale) {
          s.notice = true;
          s.card.out_of_date = true;
        }
        noted.push_back({s.card.client, std::string(suggestion_tool(s)), s.card.id,
                         kStatusOutcomes[static_cast<std::size_t>(status)]});
        break;
      }
  log_all(noted, log);
  return !noted.empty();
}

std::string WaitingSuggestions::new_handle() {
  return "h" + std::to_string(wall_ms(clock_)) + "-" + std::to_string(next_number());
}

namespace {
// A handle made "in the future" (the clock was set back) counts as new.
std::uint64_t age_ms(std::uint64_t now, std::uint64_t created) { return created > now ? 0 : now - created; }
}  // namespace

void WaitingSuggestions::remember_handle(std::string client, std::string handle,
                                         pipelines::service::SharedPipeline reading) {
  const std::uint64_t now = wall_ms(clock_);
  auto handles = handles_.lock();
  if (!handles) return;
  auto& list = **handles;
  // Handles that have run out go first, then the oldest from the front until 49 are left, so the
  // one added below makes at most 50.
  std::erase_if(list, [&](const PipelineHandle& h) { return age_ms(now, h.created_ms) >= kHandleLifetimeMs; });
  while (list.size() >= kPipelineHandles) list.erase(list.begin());
  list.push_back({std::move(handle), std::move(client), std::move(reading), now});
}

std::optional<pipelines::service::SharedPipeline> WaitingSuggestions::find_handle(std::string_view client,
                                                                                 std::string_view handle) {
  const std::uint64_t now = wall_ms(clock_);
  auto handles = handles_.lock();
  if (!handles) return std::nullopt;
  // Age is tested again here because old handles are removed only when a new one is remembered. A
  // wrong app, an unknown handle and an old one all give the same empty result.
  for (const auto& h : **handles)
    if (h.handle == handle && h.client == client && age_ms(now, h.created_ms) < kHandleLifetimeMs) return h.reading;
  return std::nullopt;
}

core::OrderedJson WaitingSuggestions::cards_json() {
  core::OrderedJson out = core::OrderedJson::array();
  auto queue = queue_.lock();
  if (!queue) return out;
  for (const auto& s : **queue) {
    // Answered records stay in the queue so that find can still report their status, but they are
    // shown only while they carry a notice.
    if (s.status != SuggestionStatus::WaitingForUser && !s.notice) continue;
    const auto& c = s.card;
    core::OrderedJson o = core::OrderedJson::object();
    o["id"] = c.id;
    o["client"] = c.client;
    o["name"] = c.name;
    o["steps"] = c.steps;
    o["moreSteps"] = c.more_steps;
    o["hasCode"] = c.has_code;
    o["binds"] = c.binds;
    o["opened"] = c.opened;
    o["createdMs"] = c.created_ms;
    o["expiresMs"] = c.expires_ms;
    if (c.change) o["change"] = {{"pipeline", c.change->first}, {"lines", c.change->second}};
    if (c.out_of_date) o["outOfDate"] = true;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace talvick::mcp_server
