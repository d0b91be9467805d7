#include "app/setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "ai/ai.h"
#include "ai/cloud_credentials.h"
#include "ai/cloud_router.h"
#include "ai/ollama_client.h"
#include "ai/ollama_runtime.h"
#include "ai/step_chat.h"
#include "app/ai_queue_commands.h"
#include "app/background.h"
#include "app/browser_commands.h"
#include "app/pending_saves.h"
#include "app/cloud_auth_commands.h"
#include "app/ai_apps_commands.h"
#include "app/cloud_step.h"
#include "app/sandbox_step.h"
#include "app/startup_probe.h"
#include "app/hardware_info.h"

#include "app/computer_setup.h"
#include "app/instance.h"
#include "app/node_families.h"
#include "app/updates.h"
#include "app/update_install.h"
#include "connections/connections.h"
#include "core/asio.h"
#include "core/diag.h"
#include "core/paths.h"
#include "monitor/history.h"
#include "pipelines/engine/approvals_window.h"
#include "pipelines/engine/startup.h"
#include "pipelines/mailbox/email_lists.h"
#include "pipelines/mailbox/pool.h"
#include "pipelines/mcp/services.h"
#include "pipelines/service/ai_queue_link.h"
#include "pipelines/service/drag_ghost.h"
#include "pipelines/service/readiness.h"
#include "pipelines/service/upkeep.h"
#include "pipelines/web/services.h"
#include "platform/memory.h"

namespace talvick::app {

// Defined only in talvick-e2e: stores the accounts of the test's set-up file.
[[gnu::weak]] void seed_test_accounts(pipelines::auth::AccountsContext& accounts);

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMain = "main";
constexpr std::string_view kDiag = "background: ";

std::atomic<bool> g_setup_ran{false};

// Step 1: a main window larger than its monitor's work area is maximized.
void maximize_when_oversized(shell::App& app) {
  if (!app.has_window(kMain)) return;
  auto monitor = app.window_monitor(kMain);
  auto state = app.window_state(kMain);
  if (!monitor || !state) return;
  if (state->outer_size.width > monitor->work_area_size.width ||
      state->outer_size.height > monitor->work_area_size.height)
    app.maximize_window(kMain);
}

// Step 3: background.json, and the registered Background (an earlier registration stays).
std::shared_ptr<Background> register_background(SetupEnv& env, bool& file_read) {
  LoadedBackground loaded = load_background_settings(env.data_folder);
  if (loaded.message) core::diag(kDiag, *loaded.message);
  file_read = loaded.read;
  env.states.manage(std::make_shared<Background>(env.data_folder, loaded.settings));
  auto background = env.states.get<Background>();
  if (!loaded.read && background) background->note_unreadable_file();
  return background;
}

// Step 4.
bool build_tray(shell::App& app) {
  if (auto tray = app.create_tray(tray_settings()); !tray) {
    core::diag(kDiag, fmt::format("no tray icon: {}", tray.error().message));
    return false;
  }
  return true;
}

// Step 5: whether window "main" is shown, with the restart note an update install left.
void decide_visibility(shell::App& app, SetupEnv& env, Background& background, bool tray_present,
                       bool file_read) {
  bool hidden_asked = std::ranges::find(env.args, "--background") != env.args.end();
  background.tray_present = tray_present;

  std::optional<bool> restart_hidden;
  std::optional<std::uint64_t> restart_noted;
  BackgroundSettings copy;
  {
    auto settings = background.settings();
    restart_hidden = std::exchange(settings->restartHidden, std::nullopt);
    restart_noted = std::exchange(settings->restartNotedMs, std::nullopt);
    if ((restart_hidden || restart_noted) && file_read) {
      if (auto saved = save_background(background, settings, *settings); !saved)
        core::diag(kDiag,
                   fmt::format("couldn't clear the restart note: {}", saved.error().message));
    }
    copy = *settings;
  }

  // A note from the future or older than the limit is not about this start.
  bool counted = false;
  if (restart_noted) {
    const core::Millis now = env.clock.now_ms();
    if (*restart_noted <= static_cast<std::uint64_t>(std::max<core::Millis>(now, 0))) {
      counted = static_cast<std::uint64_t>(now) - *restart_noted <=
                static_cast<std::uint64_t>(kRestartNoteLimitMs);
    }
  }
  bool force_show = false;
  if (counted && restart_hidden) {
    if (*restart_hidden)
      hidden_asked = true;
    else
      force_show = true;
  }
  const bool stay_hidden = !force_show && tray_present && hidden_asked && !copy.dontRunInBackground;
  if (!stay_hidden && app.has_window(kMain)) app.show_window(kMain);
  background.window_shown = !stay_hidden;
}

// Step 6: the claimed "app" channel is served from now on.
void start_instance_listener(shell::App& app, SetupEnv& env) {
  auto instance = env.states.get<Instance>();
  if (!instance) return;
  auto listener = instance->take_listener();
  if (!listener) return;
  const States& states = env.states;
  spawn_instance_listener(env.runtime, std::move(*listener), instance->stop.subscribe(),
                          [&app, &states] { show_main_window(app, states, OpenSettings::No); });
}

// Step 21: the first start registers the login item once; later starts only check it (which
// points a moved program's entry at this one).
void register_or_check_login_item(SetupEnv& env, Background& background, bool file_read) {
  auto settings = background.settings();
  bool changed = false;

  const fs::path marker = env.data_folder.value_or(core::temp_dir()) / kLoginItemMarker;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(marker, ec))) {
    if (settings->loginItemSetUp) {
      settings->loginItemSetUp = false;
      changed = true;
    }
    if (!fs::remove(marker, ec) && ec)
      core::diag(kDiag,
                 fmt::format("couldn't remove a test build's login item file: {}", ec.message()));
  }

  if (settings->loginItemSetUp || settings->dontOpenAtLogin) {
    [[maybe_unused]] bool off = env.check_login_item();
  } else {
    if (auto set = env.set_login_item(LoginItemChange::TurnOn); !set)
      core::diag(kDiag, fmt::format("couldn't register the login item: {}", set.error().message));
    // A failed attempt is not retried at the next start.
    settings->loginItemSetUp = true;
    changed = true;
  }

  // A file start-up could not read stays as the user left it.
  if (changed && file_read) {
    if (auto saved = save_background(background, settings, *settings); !saved)
      core::diag(kDiag, fmt::format("couldn't save the settings: {}", saved.error().message));
  }
}

// Step 17: the pipelines start-up, with the approvals window's state it connects to; both are
// registered whether or not the pipelines database opened (start-up says why it did not).
void start_pipelines_step(shell::App& app, SetupEnv& env) {
  namespace engine = pipelines::engine;
  std::optional<fs::path> prefs_file;
  engine::ApprovalsPrefs prefs;
  if (env.data_folder) {
    prefs_file = *env.data_folder / engine::kApprovalsWindowFile;
    prefs = engine::read_approvals_prefs_file(*prefs_file);
  }
  // A state registered before (by an earlier start in the process) stays; the new one is dropped.
  env.states.manage(std::make_shared<engine::ApprovalsWindowState>(prefs_file, prefs, env.clock));

  engine::StartupParts parts;
  if (env.data_folder)
    parts.data_dir = *env.data_folder;
  else
    parts.data_dir = core::fail(core::ErrorKind::NotFound, "the data folder is unknown");
  parts.keychain = env.keychain;
  parts.app = &app;
  parts.clock = &env.clock;
  parts.approvals_window = env.states.get<engine::ApprovalsWindowState>();
  parts.badge = env.badge;
  parts.sounds_folder = env.sounds_folder;
  parts.watchdog = env.console_watchdog;
  // Steps wait on the runtime through it for their accounts', mail, web and MCP calls.
  parts.bridges = std::make_shared<engine::BridgeRuntime>(env.runtime);
  parts.email_lists = pipelines::mailbox::email_list_reader();
  auto started = engine::start_pipelines(std::move(parts));
  if (started) add_family_option_sources(*started);
  env.states.manage(std::move(started));
}

// How long after start-up its one-time work is given back: the first page has loaded and the
// first sample is in by then.
constexpr auto kSettleAfterStart = std::chrono::seconds(6);

asio::awaitable<void> settle_after_start() {
  asio::steady_timer wait(co_await asio::this_coro::executor, kSettleAfterStart);
  co_await wait.async_wait(asio::use_awaitable);
  (void)platform::trim_idle_memory();
}

}  // namespace

SetupEnv program_setup_env(States& states, core::Runtime& runtime, std::vector<std::string> args) {
  SetupEnv env{states, runtime, std::move(args)};
  env.data_folder = core::app_data_dir();
  env.setup_ran = &g_setup_ran;
  env.keychain = platform::make_system_keychain();
  env.badge = platform::make_launcher_badge("app.talvick.desktop");
  env.resource_folder = core::program_dir();
  if (env.resource_folder) env.sounds_folder = *env.resource_folder / "sounds";
  env.updates = built_in_update_config(env.args);

  env.sampler = SamplerStart::Start;
  env.ai_tasks = true;
  env.browser_bridge = true;
  env.mcp_listener = true;
  return env;
}

core::Status setup_app(shell::App& app, SetupEnv& env) {
  startup_mark("gtk-and-window");
  // 1. A main window larger than its monitor is maximized.
  maximize_when_oversized(app);

  // 2. The main window's native handle: Windows keeps it as the owner of its file-operation
  // dialogs; on this desktop the Trash needs no owner window, so there is nothing to keep.

  // 3. background.json → Background.
  bool background_read = true;
  auto background = register_background(env, background_read);

  // Edits pages hold back are saved before their windows go.
  env.states.manage(std::make_shared<PendingSaves>());

  // 4. The tray.
  const bool tray_present = build_tray(app);

  startup_mark("tray");
  // 5. The main window's visibility.
  decide_visibility(app, env, *background, tray_present, background_read);

  // 6. The single-instance listener.
  start_instance_listener(app, env);

  // 7. What follows runs once per process.
  std::atomic<bool>& ran = env.setup_ran ? *env.setup_ran : g_setup_ran;
  if (ran.exchange(true)) return {};

  startup_mark("visibility-and-listener");
  // 8. The hardware probe (thread "hardware-probe"); a thread that cannot start is not reported.
  (void)start_hardware_probe();

  // 9. settings.json → the AI settings and the local-AI offline flag, with the local AI. Read
  // once; any trouble with the file gives the default record, says so, and the first save sets
  // the file aside.
  const std::optional<fs::path> ai_settings_file = ai::ai_settings_path();
  ai::LoadedAiSettings loaded_ai = ai::read_ai_settings_file(ai_settings_file);
  if (loaded_ai.message) core::diag("ai: ", *loaded_ai.message);
  ai::AiSettings ai_settings = std::move(loaded_ai.settings);
  ai::set_local_ai_offline(ai_settings.ollama_offline);

  // 10. The two HTTP clients (connect time-outs 3 s and 10 s, no redirects).

  // 11. The parts of Ai: the local-AI queue, the Ollama status and the other tables.

  // 12. Connections (the "geoip" resource folder, the reverse-DNS switch), then Ai. An Ai
  // registered earlier stays and this one is dropped.
  {
    auto connections = std::make_shared<connections::Connections>();
    connections->geo_folder = connections::find_geo_folder(env.resource_folder);
    connections->reverse_dns->set_enabled(ai_settings.reverse_dns);
    env.states.manage(std::move(connections));
  }
  {
    auto made = std::make_shared<ai::Ai>(std::move(ai_settings), ai_settings_file);
    made->settings_file_unreadable = loaded_ai.message.has_value();
    // The Ollama client: 3 s to connect; each request sets its own limit.
    made->ollama_client = std::make_shared<core::HttpClient>(env.runtime);
    // The cloud client: every cloud send sets its own limits (Ai::cloud_limits).
    made->cloud_client = std::make_shared<core::HttpClient>(env.runtime);
    made->keychain = env.keychain;
    env.states.manage(std::move(made));
  }
  auto ai_state = env.states.get<ai::Ai>();
  // The cloud keys and sign-ins. One registered earlier stays.
  env.states.manage(make_cloud_auth(app, env.runtime, env.keychain, env.clock));
  // Each cloud send's one authentication header: the stored key, or the sign-in's token renewed
  // when it is about to end.
  ai_state->cloud_credentials = cloud_credentials_source(env.states.get<ai::CloudAuth>());
  auto ai_steps = start_ai_queue(app, *ai_state, env.runtime);
  // Step requests reach the chosen model through the Ollama client; a restart of Ollama is
  // waited out through its counter.
  ai_steps->chat = [weak = std::weak_ptr<ai::Ai>(ai_state)](ai::LocalAiPrompt prompt,
                                                          std::shared_ptr<std::atomic<bool>>) {
    return ai::local_ai_chat(weak, std::move(prompt));
  };
  ai_steps->restart_count = [weak = std::weak_ptr<ai::Ai>(ai_state)]() -> std::uint64_t {
    auto ai = weak.lock();
    return ai ? ai->ollama_restart_count.load() : 0;
  };
  env.states.manage(ai_steps);

  // 13. The three AI tasks: poll_ollama_status, launch_ollama, ai_queue_minute_tick.
  if (env.ai_tasks) {
    ai::AiHost host;
    host.ai = ai_state;
    host.runtime = &env.runtime;
    host.emit = [&app](std::string_view event, const core::Json& payload) { app.emit(event, payload); };
    host.data_folder = env.data_folder;
    ai::spawn_model_poller(host);
    ai::spawn_launch_task(host);
  }
  spawn_queue_sweep(env.runtime, *ai_state);

  startup_mark("ai");
  // 14. The browser bridge: its initial status, then its task.
  if (env.browser_bridge) start_browser_bridge(app, env.states, env.runtime);

  startup_mark("browser-bridge");
  // 15. history.sqlite3 and the history writer (thread "history-writer").
  // 16. The signature checker (thread "signature-checker").
  auto signatures = start_history_and_signatures(env);

  startup_mark("history-and-signatures");
  // 17. History is registered (by step 15); then the pipelines start-up, and Pipelines is
  // registered. Its machine triggers read the sampler's snapshots.
  start_pipelines_step(app, env);
  // A pipeline step's cloud sends: resolved, approved on a card and sent through the same
  // credentials, client and usage records as the Ask panel's.
  if (auto p = env.states.get<pipelines::engine::Pipelines>())
    (void)connect_cloud_steps(*p, ai_state, env.states.get<ai::CloudAuth>(), env.runtime);
  // Custom code steps run in talvick-sandbox, started on their first run.
  if (auto p = env.states.get<pipelines::engine::Pipelines>()) (void)connect_sandbox(*p);
  connect_pipelines_to_sampler(env);
  if (auto p = env.states.get<pipelines::engine::Pipelines>()) {
    (void)pipelines::service::connect_pipelines_to_ai(*p, ai_steps);
  }
  startup_mark("pipelines");
  // The pipelines' runtime tasks, after the scheduler thread: the account upkeep.
  // The accounts service is a shared state of its own: the Accounts page's commands find it.
  env.states.manage(pipelines::service::start_pipelines_background_tasks(
      {&env.runtime, env.states.get<pipelines::engine::Pipelines>(), env.keychain, &app,
       &env.clock}));
  // talvick-e2e stores the accounts its test's user connected earlier.
  if (seed_test_accounts != nullptr)
    if (auto accounts = env.states.get<pipelines::auth::AccountsContext>()) seed_test_accounts(*accounts);
  // The mail jobs of steps reach the user's mailboxes through the accounts service.
  if (auto p = env.states.get<pipelines::engine::Pipelines>(); p && p->host) {
    if (auto accounts = env.states.get<pipelines::auth::AccountsContext>()) {
      pipelines::mailbox::MailContext mail;
      mail.clock = &env.clock;
      (void)p->host->set_mail(std::make_shared<pipelines::mailbox::MailPool>(
          pipelines::mailbox::accounts_core_mail_accounts(accounts), mail));
    }
  }
  env.states.manage(std::make_shared<pipelines::service::Ghost>());
  // The host-side web fetch and the web credentials, once the pipelines store is known.
  if (auto p = env.states.get<pipelines::engine::Pipelines>()) {
    env.states.manage(pipelines::web::start_web_services(env.runtime, *p, env.keychain,
                                                            &pipelines::web::is_public_address_here));
    env.states.manage(pipelines::web::start_feed_windows(&app, *p, env.data_folder));
  }
  // The user's MCP servers: their connections, the `mcp.tool` steps' calls and the readiness of
  // those steps against the saved tools.
  if (auto p = env.states.get<pipelines::engine::Pipelines>()) {
    if (auto mcp = pipelines::mcp::start_mcp_client(env.runtime, *p, env.keychain,
                                                    [&app] { app.emit("pipelines_mcp", core::Json()); })) {
      env.states.manage(mcp);
      mcp->manager->set_browser([&app](std::string_view url) { return app.open_url(url); });
      pipelines::service::set_mcp_step_problems(
          [store = p->store](const std::vector<pipelines::store::Node>& nodes) {
            return pipelines::mcp::mcp_step_problems(*store, nodes);
          });
    }
  }

  startup_mark("accounts-web-mcp");
  // 18. The AI-apps registry and the MCP listener.
  start_ai_apps(app, env);

  // 19. updates.json → Updates, and the update loop.
  if (env.updates) start_updates(app, env.states, env.data_folder, *env.updates, env.clock);

  startup_mark("updates");
  // 20. The activity sampler (thread "stats-sampler"); a thread that cannot start stops start-up
  // with "failed to spawn stats sampler thread".
  if (env.sampler == SamplerStart::Start) TRY(start_sampler_step(app, env, std::move(signatures)));


  startup_mark("sampler");
  // 21. The login item.
  register_or_check_login_item(env, *background, background_read);

  // 22. An update installed before this start left the old program beside this one, in case
  // the restart failed; it did not.
  if (env.updates && env.updates->program) remove_previous_copy(*env.updates->program);

  startup_mark("set-up-done");
  // 23. Once start-up has settled, what it touched only once (the catalog's and the set-up's
  // code, the allocator's free pages) goes back; what runs again comes back from the file.
  env.runtime.spawn(settle_after_start());
  return {};
}

}  // namespace talvick::app
