/*
 * Answers the app's local AI commands by passing them to the ai and pipelines::service functions
 * and turning what comes back into an Answer. A typical command reads its arguments, fetches the
 * shared "ai" or "p" state, and stops at the first error before any work starts. Commands that
 * talk to Ollama are coroutines holding a reference to the Invocation, so it must stay alive until
 * they finish. Their AiHost carries the state, runtime, data folder and event channel to the
 * called function.
 */
#include "app/ai_commands.h"

#include "ai/ollama_runtime.h"
#include "core/paths.h"
#include "pipelines/service/local_ai.h"
#include "shell/app.h"

namespace talvick::app {

namespace asio = core::asio;

namespace {

// Both the status check and the web search setting use this entry name; changing it would leave
// keys already stored out of reach.
constexpr std::string_view kWebSearchEntry = "ollama-web-search";

// Builds a fresh host for one call. It shares ownership of the Ai state but only points at the
// runtime and the app, so those two must outlive the work started with it.
ai::AiHost host_of(Invocation& in, std::shared_ptr<ai::Ai> ai) {
  ai::AiHost host;
  host.ai = std::move(ai);
  host.runtime = &in.runtime();
  // The callback captures the app pointer rather than the Invocation, so emitting an event doesn't
  // depend on the Invocation.
  shell::App* app = &in.app();
  host.emit = [app](std::string_view event, const core::Json& payload) { app->emit(event, payload); };
  host.data_folder = core::app_data_dir();
  return host;
}

// Goes through text to turn the ordered JSON type into the plain one that an Answer takes.
core::Json plain(const core::OrderedJson& o) { return core::Json::parse(core::to_json_text(o)); }

// Success has no value to report, so it becomes JSON null; a failure keeps its error.
Answer status_answer(const core::Status& s) {
  if (!s) return std::unexpected(s.error());
  return nullptr;
}

}  // namespace

asio::awaitable<Answer> ai_status(Invocation& in) {
  auto ai = in.state<ai::Ai>("ai");
  // A coroutine can't use a plain return, so the coroutines here test each result and co_return
  // its error, where the plain functions use TRY.
  if (!ai) co_return std::unexpected(ai.error());
  auto keychain = (*ai)->keychain;
  // Holds its own copy of the keychain pointer. No keychain, a failed read and a missing entry all
  // give false, and the key itself never goes into the result.
  auto has_key = [keychain] {
    if (!keychain) return false;
    auto value = keychain->get(kWebSearchEntry);
    return value && value->has_value();
  };
  auto status = co_await ai::ai_status(host_of(in, *ai), has_key);
  co_return plain(status);
}

asio::awaitable<Answer> ai_advice(Invocation& in) {
  auto ai = in.state<ai::Ai>("ai");
  if (!ai) co_return std::unexpected(ai.error());
  auto advice = co_await ai::ai_advice(host_of(in, *ai));
  co_return plain(advice);
}

asio::awaitable<Answer> ai_start_ollama(Invocation& in) {
  auto ai = in.state<ai::Ai>("ai");
  if (!ai) co_return std::unexpected(ai.error());
  auto state = co_await ai::launch_ollama(host_of(in, *ai), true);
  // The launch gives a state rather than an error, so an Ollama on another computer is still a
  // successful answer, with state "remote".
  co_return plain(ai::launch_state_to_json(state));
}

asio::awaitable<Answer> ai_restart_ollama(Invocation& in) {
  auto defaults = in.optional_arg<bool>("defaults");
  if (!defaults) co_return std::unexpected(defaults.error());
  auto ai = in.state<ai::Ai>("ai");
  if (!ai) co_return std::unexpected(ai.error());
  // An absent flag counts as false, while an unreadable one has already ended the command above.
  auto state = co_await ai::ai_restart_ollama(host_of(in, *ai), defaults->value_or(false));
  if (!state) co_return std::unexpected(state.error());
  co_return plain(ai::launch_state_to_json(*state));
}

asio::awaitable<Answer> ai_restart_plan(Invocation& in) {
  auto ai = in.state<ai::Ai>("ai");
  if (!ai) co_return std::unexpected(ai.error());
  auto plan = co_await ai::ai_restart_plan(host_of(in, *ai));
  if (!plan) co_return std::unexpected(plan.error());
  co_return plain(*plan);
}

Answer ai_set_autostart(Invocation& in) {
  auto enabled = TRY(in.arg<bool>("enabled"));
  auto ai = TRY(in.state<ai::Ai>("ai"));
  return status_answer(ai::ai_set_autostart(*ai, enabled));
}

asio::awaitable<Answer> ai_set_keep_alive(Invocation& in) {
  auto minutes = in.arg<std::uint32_t>("minutes");
  if (!minutes) co_return std::unexpected(minutes.error());
  auto ai = in.state<ai::Ai>("ai");
  if (!ai) co_return std::unexpected(ai.error());
  // Only the type was checked so far; a number such as 3 is refused by this call.
  auto saved = co_await ai::ai_set_keep_alive(host_of(in, *ai), *minutes);
  co_return status_answer(saved);
}

asio::awaitable<Answer> ai_set_settings(Invocation& in) {
  auto url = in.optional_arg<std::string>("ollamaUrl");
  if (!url) co_return std::unexpected(url.error());
  auto model = in.optional_arg<std::string>("model");
  if (!model) co_return std::unexpected(model.error());
  auto ai = in.state<ai::Ai>("ai");
  if (!ai) co_return std::unexpected(ai.error());
  // Absent values are passed on as absent, not replaced by the saved ones: a call without
  // ollamaUrl clears the saved address.
  auto saved = co_await ai::ai_set_settings(host_of(in, *ai), *url, *model);
  co_return status_answer(saved);
}

Answer ai_open_download(Invocation& in) {
  return status_answer(in.app().open_url(ai::kOllamaDownloadUrl));
}

asio::awaitable<Answer> ai_unload(Invocation& in) {
  auto model = in.arg<std::string>("model");
  if (!model) co_return std::unexpected(model.error());
  auto ai = in.state<ai::Ai>("ai");
  if (!ai) co_return std::unexpected(ai.error());
  auto done = co_await ai::ai_unload(host_of(in, *ai), *model);
  co_return status_answer(done);
}

asio::awaitable<Answer> ai_pull(Invocation& in) {
  auto model = in.arg<std::string>("model");
  if (!model) co_return std::unexpected(model.error());
  auto ai = in.state<ai::Ai>("ai");
  if (!ai) co_return std::unexpected(ai.error());
  // The command answers only when the download ends or is cancelled; progress reaches the windows
  // through the host's emit meanwhile.
  auto done = co_await ai::ai_pull(host_of(in, *ai), *model);
  co_return status_answer(done);
}

Answer ai_cancel_pull(Invocation& in) {
  auto ai = TRY(in.state<ai::Ai>("ai"));
  ai::ai_cancel_pull(*ai);
  return nullptr;
}

Answer ai_cancel_chat(Invocation& in) {
  auto id = TRY(in.arg<std::string>("id"));
  auto ai = TRY(in.state<ai::Ai>("ai"));
  // The answer is null either way, so the caller doesn't learn whether a chat with this id was
  // running.
  ai::ai_cancel_chat(*ai, id);
  return nullptr;
}

Answer ai_set_web_search(Invocation& in) {
  auto key = TRY(in.optional_arg<std::string>("key"));
  auto always = TRY(in.arg<bool>("alwaysAllow"));
  auto ai = TRY(in.state<ai::Ai>("ai"));
  auto keychain = ai->keychain;
  // The callback receives the trimmed key: "  secret  " is stored as "secret", and a blank one
  // removes the entry. It captures locals by reference, so it must run before this call returns.
  return status_answer(ai::ai_set_web_search(*ai, key, always, [&](const std::string& trimmed) -> core::Status {
    if (!keychain) return core::fail(core::ErrorKind::Unavailable, "The keyring isn't available.");
    if (trimmed.empty()) return keychain->remove(kWebSearchEntry);
    return keychain->set(kWebSearchEntry, trimmed);
  }));
}

Answer ollama_offline_preview(Invocation& in) {
  auto p = TRY(in.state<pipelines::engine::Pipelines>("p"));
  return pipelines::service::pipeline_refs_json(TRY(pipelines::service::ollama_offline_preview(*p)));
}

Answer ollama_paused_pipelines(Invocation& in) {
  auto p = TRY(in.state<pipelines::engine::Pipelines>("p"));
  auto ai = TRY(in.state<ai::Ai>("ai"));
  return pipelines::service::pipeline_refs_json(TRY(pipelines::service::ollama_paused_pipelines(*p, *ai)));
}

asio::awaitable<Answer> ollama_set_offline(Invocation& in) {
  auto p = in.state<pipelines::engine::Pipelines>("p");
  if (!p) co_return std::unexpected(p.error());
  auto ai = in.state<ai::Ai>("ai");
  if (!ai) co_return std::unexpected(ai.error());
  pipelines::service::Caller caller{&in.app(), in.window()};
  auto result = co_await pipelines::service::ollama_set_offline(caller, *p, host_of(in, *ai));
  if (!result) co_return std::unexpected(result.error());
  co_return plain(*result);
}

asio::awaitable<Answer> ollama_set_online(Invocation& in) {
  // Read first, so a call without a valid list fails before any pipeline is touched.
  auto restore = in.arg<std::vector<std::string>>("restore");
  if (!restore) co_return std::unexpected(restore.error());
  auto ai = in.state<ai::Ai>("ai");
  if (!ai) co_return std::unexpected(ai.error());
  auto p = in.state<pipelines::engine::Pipelines>("p");
  if (!p) co_return std::unexpected(p.error());
  pipelines::service::Caller caller{&in.app(), in.window()};
  auto result = co_await pipelines::service::ollama_set_online(caller, *p, host_of(in, *ai), *restore);
  if (!result) co_return std::unexpected(result.error());
  co_return plain(*result);
}

}  // namespace talvick::app
