/*
 * Wires the sampler to the rest of the program through the shared states.
 * start_history_and_signatures registers the history and gives the checker's structures, which
 * start_sampler_step takes along with the other inputs before it starts the thread. The inputs are
 * looked up once, so History, Background, Ai and the others must be registered before that step,
 * or the sampler runs without them. connect_pipelines_to_sampler lets the pipelines read the same
 * LatestSnapshot and wake the same sampler.
 */
#include "app/computer_setup.h"

#include <unistd.h>

#include "actions/actions.h"
#include "ai/ai.h"
#include "ai/cloud_router.h"
#include "ai/ollama_state.h"
#include "app/background.h"
#include "browser/tabs.h"
#include "connections/connection_list.h"
#include "connections/connections.h"
#include "monitor/connections_lookup.h"
#include "core/paths.h"
#include "monitor/history.h"
#include "monitor/sampler.h"
#include "pipelines/engine/pipelines_state.h"

namespace talvick::app {

namespace {

// Both setup steps call this, so either finds the states. The second call relies on manage keeping
// what is registered: the pipelines' callbacks may already hold the first LatestSnapshot.
void ensure_snapshot_states(States& states) {
  states.manage(std::make_shared<monitor::LatestSnapshot>());
  states.manage(std::make_shared<monitor::DetailApps>());
  states.manage(std::make_shared<monitor::WantedApps>());
  states.manage(std::make_shared<browser::BrowserTabs>());
  states.manage(std::make_shared<actions::Actions>());
}

}  // namespace

std::shared_ptr<monitor::SignatureShared> start_history_and_signatures(SetupEnv& env) {
  ensure_snapshot_states(env.states);
  // An unknown folder is handed on as an error instead of ending the step, so History is still
  // registered and can be asked.
  core::Result<std::filesystem::path> folder =
      env.data_folder ? core::Result<std::filesystem::path>(*env.data_folder)
                      : core::fail(core::ErrorKind::NotFound, "the data folder is unknown");
  monitor::HistoryStart started = monitor::start_history(folder);
  // A std::thread destroyed while joinable ends the program, so a started writer is detached.
  if (started.writer.joinable()) started.writer.detach();
  std::optional<std::filesystem::path> path;
  // The checker gets the file only when the history has both a sender and a path; otherwise it
  // starts without one.
  if (started.history->sender && started.history->path) path = *started.history->path;
  env.states.manage(started.history);

  auto signatures = std::make_shared<monitor::SignatureShared>();
  try {
    monitor::start_signature_checker(signatures, path).detach();
  } catch (const std::system_error&) {
    // A checker that can't start leaves every program without a verdict.
  }
  return signatures;
}

core::Result<std::shared_ptr<monitor::Sampler>> start_sampler_step(shell::App& app, SetupEnv& env,
                                std::shared_ptr<monitor::SignatureShared> signatures) {
  ensure_snapshot_states(env.states);
  auto background = env.states.get<Background>();
  monitor::SamplerInputs in;
  in.clock = &core::system_clock();
  // Without Background the sampler has no wake, window or pause input.
  if (background) {
    // A plain pointer into Background: the two callbacks below hold the shared pointer that keeps
    // it alive.
    in.wake = &background->sampler_wake;
    in.window_live = [background] {
      return background->window_shown.load() && background->page_on_screen.load();
    };
    in.paused = [background] { return std::optional<bool>(background->settings()->pauseThisComputer); };
  }
  // Holds app by reference, so app must outlive the sampler's thread. A payload that doesn't parse
  // is dropped.
  in.emit_tick = [&app](const std::string& payload) {
    auto json = core::parse_json<core::Json>(payload);
    if (json) app.emit("stats_tick", *json, shell::EventTarget::window("main"));
  };
  in.latest = env.states.get<monitor::LatestSnapshot>();
  in.detail = env.states.get<monitor::DetailApps>();
  in.wanted = env.states.get<monitor::WantedApps>();
  if (auto history = env.states.get<monitor::History>()) in.history = history->sender;
  in.signatures = std::move(signatures);
  auto connections = env.states.get<connections::Connections>();
  in.network = connections::system_app_network(connections);
  in.tabs = env.states.get<browser::BrowserTabs>();
  // What the model poller last saw of Ollama.
  if (auto ai = env.states.get<ai::Ai>()) {
    // Holds the usage alone, not the Ai state. If its lock fails there is no Ollama text for that
    // call.
    in.ollama_json = [usage = ai->usage]() -> std::optional<std::string> {
      auto locked = usage->lock();
      if (!locked) return std::nullopt;
      return core::to_json_text(ai::ollama_usage_json(**locked));
    };
    // This session's cloud sends, by provider.
    in.cloud_json = [weak = std::weak_ptr<ai::Ai>(ai)]() -> std::optional<std::string> {
      // Held weakly, so the sampler doesn't keep Ai alive; once it is gone there is no cloud text.
      auto state = weak.lock();
      return state ? ai::cloud_usage_snapshot_json(state->cloud_usage) : std::nullopt;
    };
  }

  monitor::CollectorParts parts{platform::ProcReader(), static_cast<std::uint32_t>(::getpid()),
                                static_cast<std::uint32_t>(::getuid()),
                                monitor::DesktopNames::load(monitor::DesktopNames::standard_folders()),
                                nullptr};
  auto sampler = std::make_shared<monitor::Sampler>(std::move(in), monitor::Collector(std::move(parts)));
  try {
    // Nobody can join a detached thread: whoever must end it sets stop on the returned sampler and
    // waits for finished.
    monitor::start_sampler(sampler).detach();
  } catch (const std::system_error&) {
    return core::fail(core::ErrorKind::Other, "failed to spawn stats sampler thread");
  }
  return sampler;
}

void connect_pipelines_to_sampler(SetupEnv& env) {
  auto p = env.states.get<pipelines::engine::Pipelines>();
  auto latest = env.states.get<monitor::LatestSnapshot>();
  if (!p || !p->host || !latest) return;
  auto background = env.states.get<Background>();
  monitor::SamplerWake* wake = background ? &background->sampler_wake : nullptr;
  // The callbacks outlive this function and reach this clock by reference, so it must live as long
  // as the host uses them.
  core::Clock& clock = env.clock;
  // Wakes the sampler, then answers at once with what is there. background is captured only to
  // keep wake's target alive.
  p->host->set_snapshot([latest, background, wake, &clock]() -> pipelines::engine::SnapshotRef {
    if (wake) wake->wake(clock.now_ms());
    return latest->with_processes();
  });
  // Waits for a new sample first. The wait's outcome is ignored, so after a failed wait the
  // pipelines get the latest snapshot there is.
  p->host->set_fresh_snapshot([latest, background, wake, &clock]() -> pipelines::engine::SnapshotRef {
    (void)monitor::await_fresh_snapshot(latest.get(), wake, clock);
    return latest->with_processes();
  });
  p->host->set_connections([latest, background, wake, &clock](const std::string& app)
                               -> core::Result<std::vector<core::Json>> {
    auto remotes = TRY(monitor::app_connections_lookup(latest.get(), wake, clock, app));
    std::vector<core::Json> out;
    out.reserve(remotes.size());
    for (const auto& r : remotes) out.push_back(monitor::app_remote_json(r));
    return out;
  });
}

}  // namespace talvick::app
