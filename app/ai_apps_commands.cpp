/*
 * Serves the AI-apps panel: its switch, grants, activity log, and the pipelines and changes that
 * AI apps propose. Setup loads one registry, hands the tool bodies to the MCP server and shares
 * the registry through the states, where the commands look it up. A suggestion stays waiting while
 * its card is opened and closed, until a command here or a note from the draft code answers it. A
 * new pipeline goes through a real draft, while a change is viewed, accepted and undone by its
 * change id. Commands report failures as errors that TRY passes straight to the caller.
 */
#include "app/ai_apps_commands.h"

#include "ai/redaction.h"
#include "app/ai_apps_tools.h"
#include "app/clipboard.h"
#include "app/instance.h"
#include "mcp_server/listener/listener.h"
#include "mcp_server/registry.h"
#include "mcp_server/status.h"
#include "mcp_server/suggestions.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/service/drafts.h"
#include "pipelines/service/service.h"
#include "core/time.h"

namespace talvick::app {

namespace {

using mcp_server::AiAppsRegistry;

constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";
// Also the answer for an unknown id, and for a command used on the wrong kind of suggestion, such
// as opening a change as a proposal.
constexpr std::string_view kNoSuggestion = "This suggestion isn't waiting any more.";

core::Json status_answer(AiAppsRegistry& registry) {
  return core::Json::parse(core::to_json_text(mcp_server::build_ai_apps_status(registry)));
}

// Gives the listener a subscription to the instance's stop signal, or nothing when no Instance is
// among the states.
std::optional<platform::StopSubscription> quit_signal(States& states) {
  if (auto instance = states.get<Instance>()) return instance->stop.subscribe();
  return std::nullopt;
}

core::Result<std::shared_ptr<AiAppsRegistry>> registry_of(Invocation& in) {
  return in.state<AiAppsRegistry>("registry");
}

}  // namespace

void start_ai_apps(shell::App& app, SetupEnv& env) {
  // The callback holds the app by reference, so the app has to outlive the registry that keeps it.
  auto emit = [&app] { app.emit("ai_apps_changed", nullptr); };
  auto registry = mcp_server::load_ai_apps_registry(env.data_folder, emit, env.clock, ai::identifying_strings());
  // Set before the listener can start, so that the first call to arrive already finds the tool
  // bodies.
  mcp_server::server::set_tool_bodies(ai_app_tool_bodies(
      env.states, env.clock, env.runtime,
      [&app](std::string_view event, const core::Json& payload) { app.emit(event, payload); }));
  // Whatever the switch says: it starts the listener only when the switch is on. Tests of the
  // set-up leave the user's real channel alone.
  if (env.mcp_listener) mcp_server::listener::set_mcp_listener_running(*registry, env.runtime, quit_signal(env.states));
  // Has to stay last: the move empties the local pointer, which the listener's start still
  // dereferences.
  env.states.manage(std::move(registry));
}

void flush_ai_apps_log(const States& states) {
  if (auto registry = states.get<AiAppsRegistry>()) (void)registry->store->flush_log();
}

Answer ai_apps_status(Invocation& in) {
  auto registry = TRY(registry_of(in));
  // The sweep runs before the status is built, so a change gone stale shows as out of date in this
  // same answer. Without a Pipelines state there is nothing to compare with and the sweep is
  // skipped.
  if (auto p = in.states().get<pipelines::engine::Pipelines>()) mark_stale_changes(*registry, *p);
  return status_answer(*registry);
}

Answer ai_apps_set_enabled(Invocation& in) {
  auto enabled = TRY(in.arg<bool>("enabled"));
  auto registry = TRY(registry_of(in));
  {
    // The file is written while the lock is held, so two switches at once can't save their texts
    // in the opposite order to their changes in memory. The block ends the lock before the
    // listener, the event and the status.
    auto locked = registry->store->settings.lock();
    if (!locked) return core::fail(core::ErrorKind::Poisoned, std::string(kPoisoned));
    (*locked)->enabled = enabled;
    TRY(mcp_server::save_ai_apps_file(registry->store->settings_path, mcp_server::ai_apps_settings_text(**locked)));
  }
  mcp_server::listener::set_mcp_listener_running(*registry, in.runtime(), quit_signal(in.states()));
  if (registry->emit_changed) registry->emit_changed();
  return status_answer(*registry);
}

Answer ai_apps_decide(Invocation& in) {
  auto id = TRY(in.arg<std::string>("id"));
  auto allow = TRY(in.arg<bool>("allow"));
  auto registry = TRY(registry_of(in));
  TRY(registry->pending->answer(id, allow));
  return nullptr;
}

Answer ai_apps_revoke(Invocation& in) {
  auto client = TRY(in.arg<std::string>("client"));
  auto launcher = TRY(in.arg<std::string>("launcher"));
  auto registry = TRY(registry_of(in));
  bool app_left = false;
  {
    auto locked = registry->store->settings.lock();
    if (!locked) return core::fail(core::ErrorKind::Poisoned, std::string(kPoisoned));
    auto& grants = (*locked)->grants;
    // A grant is the pair of client and launcher. With grants (A, x) and (A, y), revoking A with x
    // leaves (A, y) in place.
    std::erase_if(grants, [&](const mcp_server::Grant& g) { return g.client == client && g.launcher == launcher; });
    TRY(mcp_server::save_ai_apps_file(registry->store->settings_path, mcp_server::ai_apps_settings_text(**locked)));
    // Worked out inside the block because grants refers into the locked settings. In the example
    // above one grant of A remains, so this is false and the client isn't withdrawn.
    app_left = std::ranges::none_of(grants, [&](const mcp_server::Grant& g) { return g.client == client; });
  }
  if (app_left && registry->withdraw_client) registry->withdraw_client(client);
  if (registry->emit_changed) registry->emit_changed();
  return status_answer(*registry);
}

Answer ai_apps_copy_config(Invocation& in) {
  auto claude = TRY(in.optional_arg<bool>("claudeCode"));
  const std::string program = mcp_server::program_path_text();
  // A missing claudeCode argument counts as false and copies the configuration snippet.
  const std::string text = claude.value_or(false) ? mcp_server::claude_code_command(program)
                                                  : mcp_server::mcp_config_snippet(program);
  TRY(write_clipboard_text(in.app(), text));
  return nullptr;
}

Answer ai_apps_log(Invocation& in) {
  auto registry = TRY(registry_of(in));
  return core::Json::parse(core::to_json_text(mcp_server::ai_apps_log_json(*registry->store)));
}

Answer ai_apps_clear_log(Invocation& in) {
  auto registry = TRY(registry_of(in));
  {
    auto locked = registry->store->log.lock();
    if (!locked) return core::fail(core::ErrorKind::Poisoned, std::string(kPoisoned));
    (*locked)->clear();
  }
  // Through the log's writer, so that an older text being written can't land after this one.
  TRY(registry->store->save_log_now());
  return nullptr;
}

namespace {

// A clock before the epoch is clamped to 0 first; cast directly, -1 would become the largest
// 64-bit value and push expiry times out of reach.
std::uint64_t wall_now() { return static_cast<std::uint64_t>(std::max<core::Millis>(0, core::now_ms())); }

// Returns a copy, so callers keep the state as it was at the lookup; later changes have to go
// through the suggestions' update or answer.
core::Result<mcp_server::WaitingSuggestion> waiting_suggestion(AiAppsRegistry& registry, const std::string& id) {
  auto found = registry.suggestions->get(id);
  if (!found || found->status != mcp_server::SuggestionStatus::WaitingForUser)
    return core::fail(core::ErrorKind::NotFound, std::string(kNoSuggestion));
  return *found;
}

// A change whose pipeline was edited or deleted since the app read it is stale: the card says
// so. Any other failure leaves it waiting.
core::Error stale_or(AiAppsRegistry& registry, const std::string& id, core::Error error) {
  // Staleness is recognised by the exact message text. Wrapping or rewording that error on its way
  // here would leave the suggestion waiting.
  if (error.message == pipelines::service::kChangeNoLongerFits)
    (void)registry.suggestions->answer(id, mcp_server::SuggestionStatus::Stale, "", *registry.store);
  return error;
}

}  // namespace

void note_ai_app_draft_added(States& states, std::string_view draft_id, std::string_view name) {
  auto registry = states.get<AiAppsRegistry>();
  if (!registry) return;
  std::optional<std::string> id;
  // Changes are left out because their open_draft_id holds the suggestion's own id, not a draft's.
  // A draft that came from no suggestion matches nothing, and id stays empty.
  registry->suggestions->update_matching(
      [&](const mcp_server::WaitingSuggestion& w) { return w.open_draft_id && *w.open_draft_id == draft_id && !w.change_id; },
      [&](mcp_server::WaitingSuggestion& w) { id = w.card.id; });
  if (id) (void)registry->suggestions->answer(*id, mcp_server::SuggestionStatus::Added, std::string(name), *registry->store);
}

void note_ai_app_draft_closed(States& states, std::string_view draft_id) {
  auto registry = states.get<AiAppsRegistry>();
  if (!registry) return;
  bool closed = false;
  registry->suggestions->update_matching(
      [&](const mcp_server::WaitingSuggestion& w) { return w.open_draft_id && *w.open_draft_id == draft_id; },
      [&](mcp_server::WaitingSuggestion& w) {
        w.open_draft_id.reset();
        w.card.opened = false;
        // The later of the two times wins: at 990,000 an expiry of 1,000,000 becomes 1,050,000,
        // while one of 2,000,000 stays.
        w.card.expires_ms = std::max<std::uint64_t>(w.card.expires_ms, wall_now() + 60'000);
        closed = true;
      });
  if (closed && registry->emit_changed) registry->emit_changed();
}

Answer ai_apps_open_proposal(Invocation& in) {
  auto id = TRY(in.arg<std::string>("id"));
  auto registry = TRY(registry_of(in));
  auto p = TRY(in.state<pipelines::engine::Pipelines>("p"));
  auto s = TRY(waiting_suggestion(*registry, id));
  if (s.change_id) return core::fail(core::ErrorKind::NotFound, std::string(kNoSuggestion));
  auto view = TRY(pipelines::service::draft_from_proposal(*p, s.document, s.card.client));
  const std::string draft_id = view.value("id", std::string());
  // This id ties the draft to its suggestion: note_ai_app_draft_added and note_ai_app_draft_closed
  // find the card by it. It is stored after the draft exists, so a failed draft leaves the card
  // unopened.
  registry->suggestions->update(id, [&](mcp_server::WaitingSuggestion& w) {
    w.open_draft_id = draft_id;
    w.card.opened = true;
  });
  return view;
}

Answer ai_apps_dismiss_proposal(Invocation& in) {
  auto id = TRY(in.arg<std::string>("id"));
  auto registry = TRY(registry_of(in));
  auto found = registry->suggestions->get(id);
  if (!found) return core::fail(core::ErrorKind::NotFound, std::string(kNoSuggestion));
  // An answered suggestion may still show a notice, such as a stale change. Dismissing it clears
  // the flag and keeps the status, so stale stays stale; a second dismissal finds no notice and is
  // refused.
  if (found->status != mcp_server::SuggestionStatus::WaitingForUser) {
    if (!found->notice) return core::fail(core::ErrorKind::NotFound, std::string(kNoSuggestion));
    registry->suggestions->update(id, [](mcp_server::WaitingSuggestion& w) { w.notice = false; });
    return nullptr;
  }
  if (found->change_id)
    if (auto p = in.states().get<pipelines::engine::Pipelines>()) pipelines::service::dismiss_proposed_change(*p, *found->change_id);
  // For an opened change this field holds the suggestion's id, which names no draft, hence the
  // test on change_id.
  if (found->open_draft_id && !found->change_id)
    if (auto p = in.states().get<pipelines::engine::Pipelines>()) pipelines::service::remove_draft(*p, *found->open_draft_id);
  (void)registry->suggestions->answer(id, mcp_server::SuggestionStatus::Dismissed, "", *registry->store);
  return nullptr;
}

Answer ai_apps_open_change(Invocation& in) {
  auto id = TRY(in.arg<std::string>("id"));
  auto registry = TRY(registry_of(in));
  auto p = TRY(in.state<pipelines::engine::Pipelines>("p"));
  auto s = TRY(waiting_suggestion(*registry, id));
  if (!s.change_id) return core::fail(core::ErrorKind::NotFound, std::string(kNoSuggestion));
  auto view = ai_app_change_view(*p, *s.change_id, id, s.card.client);
  if (!view) return std::unexpected(stale_or(*registry, id, view.error()));
  registry->suggestions->update(id, [&](mcp_server::WaitingSuggestion& w) {
    // A change has no draft behind it; its own id merely marks the card as opened, which
    // ai_apps_close_change checks.
    w.open_draft_id = id;
    w.card.opened = true;
  });
  return *view;
}

Answer ai_apps_accept_change(Invocation& in) {
  auto id = TRY(in.arg<std::string>("id"));
  auto registry = TRY(registry_of(in));
  auto p = TRY(in.state<pipelines::engine::Pipelines>("p"));
  auto s = TRY(waiting_suggestion(*registry, id));
  if (!s.change_id) return core::fail(core::ErrorKind::NotFound, std::string(kNoSuggestion));
  // The fingerprint is compared again under the store lock right before the save: a canvas save
  // in between wins, and the change reports stale.
  auto item = pipelines::service::accept_proposed_change({&in.app(), in.window()}, *p, *s.change_id, wall_now());
  // The suggestion becomes accepted after the save has succeeded. A failure returns here, leaving
  // it stale or still waiting to be accepted again.
  if (!item) return std::unexpected(stale_or(*registry, id, item.error()));
  (void)registry->suggestions->answer(id, mcp_server::SuggestionStatus::Accepted, item->workflow.name, *registry->store);
  return core::Json(pipelines::service::list_item_json(*item));
}

Answer ai_apps_undo_change(Invocation& in) {
  auto id = TRY(in.arg<std::string>("id"));
  auto registry = TRY(registry_of(in));
  auto p = TRY(in.state<pipelines::engine::Pipelines>("p"));
  auto found = registry->suggestions->get(id);
  // Looks the suggestion up directly, since waiting_suggestion would refuse an accepted one. After
  // an undo the status is Undone, so a second undo ends here.
  if (!found || !found->change_id || found->status != mcp_server::SuggestionStatus::Accepted)
    return core::fail(core::ErrorKind::NotFound, "There's nothing to undo for this change any more.");
  // A refused undo, for instance after the user's own edit, returns at this line and the
  // suggestion remains accepted.
  auto item = TRY(pipelines::service::undo_accepted_change({&in.app(), in.window()}, *p, *found->change_id, wall_now()));
  (void)registry->suggestions->answer(id, mcp_server::SuggestionStatus::Undone, "", *registry->store, false);
  return core::Json(pipelines::service::list_item_json(item));
}

Answer ai_apps_close_change(Invocation& in) {
  auto id = TRY(in.arg<std::string>("id"));
  auto registry = TRY(registry_of(in));
  registry->suggestions->update(id, [](mcp_server::WaitingSuggestion& w) {
    // Closing a card that isn't open does nothing, so repeated closes can't keep pushing the
    // expiry back.
    if (!w.open_draft_id) return;
    w.open_draft_id.reset();
    w.card.opened = false;
    w.card.expires_ms = std::max<std::uint64_t>(w.card.expires_ms, wall_now() + 60'000);
  });
  return nullptr;
}

}  // namespace talvick::app
