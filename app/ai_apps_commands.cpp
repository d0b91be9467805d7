#include "app/ai_apps_commands.h"

#include "ai/redaction.h"
#include "app/ai_apps_tools.h"
#include "app/clipboard.h"
#include "app/instance.h"
#include "mcp_server/listener/listener.h"
#include "mcp_server/registry.h"
#include "mcp_server/status.h"

namespace talvick::app {

namespace {

using mcp_server::AiAppsRegistry;

constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";
constexpr std::string_view kNoSuggestion = "This suggestion isn't waiting any more.";

core::Json status_answer(AiAppsRegistry& registry) {
  return core::Json::parse(core::to_json_text(mcp_server::build_ai_apps_status(registry)));
}

std::optional<platform::StopSubscription> quit_signal(States& states) {
  if (auto instance = states.get<Instance>()) return instance->stop.subscribe();
  return std::nullopt;
}

core::Result<std::shared_ptr<AiAppsRegistry>> registry_of(Invocation& in) {
  return in.state<AiAppsRegistry>("registry");
}

}  // namespace

void start_ai_apps(shell::App& app, SetupEnv& env) {
  auto emit = [&app] { app.emit("ai_apps_changed", nullptr); };
  auto registry = mcp_server::load_ai_apps_registry(env.data_folder, emit, env.clock, ai::identifying_strings());
  mcp_server::server::set_tool_bodies(ai_app_tool_bodies(env.states, env.clock));
  // Whatever the switch says: it starts the listener only when the switch is on.
  mcp_server::listener::set_mcp_listener_running(*registry, env.runtime, quit_signal(env.states));
  env.states.manage(std::move(registry));
}

Answer ai_apps_status(Invocation& in) {
  auto registry = TRY(registry_of(in));
  return status_answer(*registry);
}

Answer ai_apps_set_enabled(Invocation& in) {
  auto enabled = TRY(in.arg<bool>("enabled"));
  auto registry = TRY(registry_of(in));
  {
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
    std::erase_if(grants, [&](const mcp_server::Grant& g) { return g.client == client && g.launcher == launcher; });
    TRY(mcp_server::save_ai_apps_file(registry->store->settings_path, mcp_server::ai_apps_settings_text(**locked)));
    app_left = std::ranges::none_of(grants, [&](const mcp_server::Grant& g) { return g.client == client; });
  }
  if (app_left && registry->withdraw_client) registry->withdraw_client(client);
  if (registry->emit_changed) registry->emit_changed();
  return status_answer(*registry);
}

Answer ai_apps_copy_config(Invocation& in) {
  auto claude = TRY(in.optional_arg<bool>("claudeCode"));
  const std::string program = mcp_server::program_path_text();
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
  auto locked = registry->store->log.lock();
  if (!locked) return core::fail(core::ErrorKind::Poisoned, std::string(kPoisoned));
  (*locked)->clear();
  TRY(mcp_server::save_ai_apps_file(registry->store->log_path, mcp_server::ai_apps_log_text(**locked)));
  return nullptr;
}

// Suggestions don't wait in this build yet: no id names a waiting one.
Answer ai_apps_open_proposal(Invocation& in) {
  TRY(in.arg<std::string>("id"));
  TRY(registry_of(in));
  return core::fail(core::ErrorKind::NotFound, std::string(kNoSuggestion));
}
Answer ai_apps_dismiss_proposal(Invocation& in) { return ai_apps_open_proposal(in); }
Answer ai_apps_open_change(Invocation& in) { return ai_apps_open_proposal(in); }
Answer ai_apps_accept_change(Invocation& in) { return ai_apps_open_proposal(in); }
Answer ai_apps_undo_change(Invocation& in) { return ai_apps_open_proposal(in); }
Answer ai_apps_close_change(Invocation& in) {
  TRY(in.arg<std::string>("id"));
  TRY(registry_of(in));
  return nullptr;
}

}  // namespace talvick::app
