#include "app/run.h"
#include "app/startup_probe.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "app/context.h"
#include "app/dispatch.h"
#include "app/instance.h"
#include "app/migration.h"
#include "app/node_families.h"
#include "app/setup.h"
#include "browser/tabs.h"
#include "monitor/sampler.h"
#include "app/states.h"
#include "app/tray.h"
#include "core/diag.h"
#include "core/runtime.h"
#include "shell/gtk.h"

namespace talvick::app {

namespace {

// The process ends here: shared states are not torn down one by one, and threads that still run
// (the runtime's, the shell's helpers) must not meet destroyed globals.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

[[noreturn]] void fatal(std::string_view text) {
  core::diag("talvick: ", text);
  end_process(101);
}

struct ContextBuild {
  const shell::AssetTable* assets = nullptr;
  std::optional<AppContext> context;
};

void* build_context_on_thread(void* arg) {
  pthread_setname_np(pthread_self(), "context-build");
  auto* build = static_cast<ContextBuild*>(arg);
  // An exception must not leave the thread: the start-up reports the failure itself.
  try {
    build->context = generate_context(*build->assets);
  } catch (const std::exception&) {
    build->context.reset();
  }
  return nullptr;
}

// Builds the context on a thread with a large stack (the context is big) and waits for it.
AppContext build_context(const shell::AssetTable& assets) {
  ContextBuild build{&assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_on_thread, &build);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_join(thread, nullptr);
  if (!build.context) {
    core::diag("talvick: ", "the generated application context failed during creation");
    end_process(101);
  }
  return std::move(*build.context);
}

}  // namespace

shell::Builder application_builder(shell::Context context, States& states, core::Runtime& runtime,
                                   SetupEnv& env) {
  shell::Builder builder;
  builder.context = std::move(context);
  builder.args = env.args;
  builder.link_opener = shell::LinkOpener::On;
  builder.setup = [&env](shell::App& app) { return setup_app(app, env); };
  builder.commands = [ctx = CommandContext{states, runtime}](shell::Call&& call) {
    return dispatch_command(std::move(call), ctx);
  };
  builder.on_window_event = [&states, &env](shell::App& app, const shell::WindowEvent& event) {
    return on_main_window_event(app, states, event, env.close_notice);
  };
  builder.on_exit_requested = [&states](shell::App& app, std::optional<int> code) {
    return on_exit_requested(app, states, code);
  };
  builder.on_exit = [&states](shell::App& app) { on_app_exit(app, states); };
  builder.on_tray_item = [&states](shell::App& app, std::string_view id) {
    on_tray_menu_event(app, states, id);
  };
  return builder;
}

void run(std::span<const std::string> args, const shell::AssetTable& assets) {
  startup_mark("main");
  register_node_families();
  startup_mark("node-families");

  // The earlier product's data, before the claim (a second start runs it too; once the data
  // folder exists it does nothing).
  migrate_earlier_data();
  startup_mark("earlier-data");

  Launch launch = claim_single_instance();
  startup_mark("single-instance");
  if (launch.outcome == LaunchOutcome::HandedOver || launch.outcome == LaunchOutcome::NoAnswer)
    return;

  // Everything below lives until the process ends.
  auto* states = new States;
  auto* runtime = new core::Runtime;

  // The shared states of the start, before the application exists, so that every command, task
  // and thread started later finds them. The sampler's, the browser bridge's, the actions', the
  // AI apps' and the drag ghost's states join these with their subsystems.
  states->manage(std::make_shared<Instance>(std::move(launch.listener)));
  states->manage(std::make_shared<monitor::LatestSnapshot>());
  states->manage(std::make_shared<monitor::DetailApps>());
  states->manage(std::make_shared<browser::BrowserTabs>());

  AppContext context = build_context(assets);
  startup_mark("context");

  auto* setup_env = new SetupEnv(program_setup_env(*states, *runtime, {args.begin(), args.end()}));
  shell::Builder builder =
      application_builder(context.shell_context(), *states, *runtime, *setup_env);

  auto code = shell::gtk::run(std::move(builder));
  if (!code) fatal(code.error().message);
  end_process(*code);
}

}  // namespace talvick::app
