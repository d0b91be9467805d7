/*
 * Spots a pipeline whose own output keeps setting it off, and turns such a pipeline off.
 * remember_step_writes files the new long texts of a finished run's action steps under the
 * workflow id, and check_self_trigger looks for them in an incoming item and keeps a streak for
 * each trigger node. Both work on the guard's entries under one lock and drop expired writes
 * before using them. A returned step name only reports the loop; switching off is a separate call
 * that works on the stored pipeline and leaves the guard's entries alone.
 */
#include "pipelines/engine/loop_guard.h"

#include "core/text.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/host_services.h"
#include "pipelines/store/triggers.h"
#include "shell/app.h"

namespace talvick::pipelines::engine {

namespace {

constexpr std::string_view kHiddenMark = "‹hidden›";

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" is the two bytes C3 A9
// and counts once.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

const registry::NodeType* type_of(const std::vector<registry::NodeType>& types,
                                  std::string_view type_id) {
  for (const auto& t : types) {
    if (t.type_id == type_id) return &t;
  }
  return nullptr;
}

// A clock that went back makes a difference of 0.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// A write aged exactly kLoopWindowMs goes, and one stamped later than `now` has age 0 and stays.
// The whole deque is scanned because a clock that went back can leave the times out of order.
void drop_old_writes(LoopGuardEntry& entry, std::uint64_t now) {
  std::erase_if(entry.writes,
                [&](const StepWrite& w) { return elapsed(now, w.written_at) >= kLoopWindowMs; });
}

}  // namespace

void collect_long_texts(const core::Json& value, std::set<std::string>& texts) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // Trimming only serves the measurement: "  1234567 " measures 7 and is left out, while a
    // longer text is stored with its spaces, since later matching is by exact equality.
    if (scalar_count(trim_unicode_space(text)) > kLoopShortestText &&
        text.find(kHiddenMark) == std::string::npos) {
      texts.insert(text);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) collect_long_texts(element, texts);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) collect_long_texts(member, texts);
  }
}

void remember_step_writes(LoopGuard& guard, const std::vector<registry::NodeType>& types,
                          const store::RunRecord& run, std::uint64_t now_ms) {
  if (run.status == store::RunStatus::Running || run.status == store::RunStatus::Waiting) return;
  // Gathered in a pass of its own, so the trigger's texts are complete before any action step is
  // judged, wherever the trigger stands among the steps.
  std::set<std::string> trigger_texts;
  for (const auto& step : run.steps) {
    const auto* type = type_of(types, step.type_id);
    if (type && type->kind == store::NodeKind::Trigger)
      collect_long_texts(step.output, trigger_texts);
  }
  std::vector<StepWrite> written;
  for (const auto& step : run.steps) {
    if (step.status != store::StepStatus::Succeeded) continue;
    const auto* type = type_of(types, step.type_id);
    if (!type || type->kind != store::NodeKind::Action) continue;
    std::set<std::string> in, out;
    collect_long_texts(step.input, in);
    collect_long_texts(step.output, out);
    for (const auto& text : out) {
      // Only whole strings are compared, so a passed-on text wrapped in other words counts as new.
      if (!in.contains(text) && !trigger_texts.contains(text))
        written.push_back({text, step.name, now_ms});
    }
  }
  // Leaving here keeps the index operator below from creating an empty entry for a pipeline that
  // wrote nothing.
  if (written.empty()) return;
  auto lock = guard.entries.lock();
  if (!lock) return;
  auto& entry = (**lock)[run.workflow_id];
  drop_old_writes(entry, now_ms);
  for (auto& w : written) entry.writes.push_back(std::move(w));
  while (entry.writes.size() > kLoopWritesKept) entry.writes.pop_front();
}

std::optional<std::string> check_self_trigger(LoopGuard& guard, std::string_view workflow_id,
                                              std::string_view trigger_node_id,
                                              const core::Json& item, std::uint64_t now_ms) {
  auto lock = guard.entries.lock();
  if (!lock) return std::nullopt;
  auto found = (*lock)->find(std::string(workflow_id));
  if (found == (*lock)->end()) return std::nullopt;
  LoopGuardEntry& entry = found->second;
  drop_old_writes(entry, now_ms);
  std::set<std::string> texts;
  collect_long_texts(item, texts);
  std::string trigger(trigger_node_id);
  // An item without long texts counts as a miss and ends the streak, just like one whose texts
  // match nothing.
  if (entry.writes.empty() || texts.empty()) {
    entry.hits.erase(trigger);
    return std::nullopt;
  }
  const StepWrite* match = nullptr;
  // Newest first, so when several steps wrote the same text the latest one is named.
  for (auto it = entry.writes.rbegin(); it != entry.writes.rend(); ++it) {
    if (texts.contains(it->text)) {
      match = &*it;
      break;
    }
  }
  if (!match) {
    entry.hits.erase(trigger);
    return std::nullopt;
  }
  std::uint32_t count = 1;
  if (auto hit = entry.hits.find(trigger);
      hit != entry.hits.end() && elapsed(now_ms, hit->second.last_at) <= kLoopWindowMs - 1) {
    count = hit->second.count + 1;
  }
  // With a limit of 3, counts 1 and 2 are stored and the third match returns the name. Erasing the
  // streak makes the next match count as 1 again. `match` points into the entry's writes, so the
  // name is copied out while the lock is still held.
  if (count >= kLoopStreakLimit) {
    entry.hits.erase(trigger);
    return match->step;
  }
  entry.hits[trigger] = TriggerHits{count, now_ms};
  return std::nullopt;
}

void forget_pipeline(LoopGuard& guard, std::string_view workflow_id) {
  auto lock = guard.entries.lock();
  if (!lock) return;
  (*lock)->erase(std::string(workflow_id));
}

void switch_off_looping_pipeline(store::SharedStore& shared, store::TriggerRefresh* refresh,
                                 shell::App* app, PipelineHost* host, core::Clock& clock,
                                 const std::string& workflow_id, const std::string& reason) {
  // Declared outside the block so that the notice can use it after the store's lock is released;
  // the refresh, the event and the notice run only once the commit has succeeded.
  std::string name;
  {
    // One transaction reads the switch and writes it with the note; only the switch and the
    // change time are written, so an edit saved since the run started stays as it is.
    auto lock = store::try_lock_open_store(shared);
    if (!lock) return;
    core::Database& db = *(*lock)->db;
    auto tx = db.begin(core::TransactionKind::Immediate);
    if (!tx) return;
    auto loaded = store::load_workflow(db, workflow_id);
    // A pipeline that is already off ends the call here, so a repeated call neither replaces the
    // note nor shows a second notice.
    if (!loaded || !*loaded || !(*loaded)->enabled) return;
    name = (*loaded)->name;
    auto now = static_cast<std::uint64_t>(clock.now_ms());
    if (!store::set_workflow_switch(db, workflow_id, false, now)) return;
    if (!store::write_cursor(db, store::loop_note_key(workflow_id), reason, now)) return;
    if (!tx->commit()) return;
  }
  if (refresh) refresh->refresh();
  if (app) emit_pipelines_changed(*app, "loop");
  if (host) {
    (void)host->notify_desktop(
        std::string(kLoopNoticeTitle),
        core::curly_quoted(name) + " kept starting itself. Open it to see why.");
  }
}

SwitchOffPipeline make_switch_off_looping_pipeline(std::shared_ptr<store::SharedStore> store,
                                                   std::shared_ptr<store::TriggerRefresh> refresh,
                                                   shell::App* app,
                                                   std::weak_ptr<PipelineHost> host,
                                                   core::Clock& clock) {
  // The function shares ownership of the store and the refresh, but holds `app` as a plain pointer
  // and the clock by reference, so those two must outlive it.
  return [store = std::move(store), refresh = std::move(refresh), app, host = std::move(host),
          &clock](const std::string& workflow_id, const std::string& reason) {
    // Keeps the host alive for the length of the call; if it is already gone, the pointer is null
    // and only the notice is left out.
    auto held = host.lock();
    switch_off_looping_pipeline(*store, refresh.get(), app, held.get(), clock, workflow_id, reason);
  };
}

}  // namespace talvick::pipelines::engine
