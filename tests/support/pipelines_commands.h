// The pipelines commands as a page calls them, for tests: a headless window shell with the
// application's permission sets and command table, and the pipelines started for real on a
// database in a fresh temporary folder (scheduler and run threads included; no console
// watchdog, an in-memory keychain, recorded desktop notifications).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "ai/ai.h"
#include "app/cloud_auth_commands.h"
#include "app/cloud_step.h"
#include "app/context.h"
#include "app/dispatch.h"
#include "app/node_families.h"
#include "app/states.h"
#include "core/http.h"
#include "core/random.h"
#include "core/runtime.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/engine/startup.h"
#include "pipelines/mailbox/email_lists.h"
#include "pipelines/registry/registry.h"
#include "pipelines/store/records.h"
#include "pipelines/store/store.h"
#include "platform/fake/memory_secret_store.h"
#include "platform/fake/notifications.h"
#include "shell/headless.h"
#include "tests/support/app_commands.h"
#include "tests/support/eventually.h"

namespace talvick::test {

namespace engine = pipelines::engine;
namespace store = pipelines::store;

class PipelinesCommands {
 public:
  struct Options {
    // The catalog the pipelines run with; the process's catalog when null.
    const pipelines::registry::Registry* registry = nullptr;
    // False: the database folder is left unusable, so the store opens without a connection.
    bool database = true;
    // Where the AI settings are saved; none: saving them fails.
    bool ai_settings_file = false;
    // The host's bridges to the async runtime, as the program has them: steps' web fetches and
    // other async requests then run on `runtime`. Off: they fail as when shutting down.
    bool bridges = false;
  };

  PipelinesCommands() : PipelinesCommands(Options{}) {}
  explicit PipelinesCommands(Options options)
      : folder_{std::filesystem::temp_directory_path() / ("talvick-commands-" + core::random_hex(8))} {
    std::filesystem::create_directories(dir_);
    // The catalog is built on its first use; the families join it before that.
    app::register_node_families();
    app_ = std::make_unique<shell::headless::HeadlessApp>(app_window_builder(states, runtime));
    EXPECT_TRUE(app_->start());

    ai_ = options.ai_settings_file ? std::make_shared<ai::Ai>(ai::AiSettings{}, dir_ / "settings.json")
                                   : std::make_shared<ai::Ai>();
    states.manage(ai_);

    engine::StartupParts parts;
    if (options.database) {
      parts.data_dir = dir_ / "data";
    } else {
      // A file where the data folder should be: the folder cannot be made.
      std::ofstream(dir_ / "data") << "not a folder";
      parts.data_dir = dir_ / "data" / "inner";
    }
    parts.keychain = keychain;
    parts.app = app_.get();
    parts.registry = options.registry;
    parts.notifications = &notifications;
    parts.watchdog = engine::ConsoleWatchdog::Skip;
    parts.email_lists = pipelines::mailbox::email_list_reader();
    if (options.bridges) parts.bridges = std::make_shared<engine::BridgeRuntime>(runtime);
    pipelines_ = engine::start_pipelines(std::move(parts));
    engine::wait_for_history_key(*pipelines_);
    states.manage(pipelines_);
    // The cloud keys and sign-ins on the in-memory keychain, and the cloud steps' service.
    states.manage(app::make_cloud_auth(*app_, runtime, keychain, core::system_clock()));
    ai_->cloud_client = std::make_shared<core::HttpClient>(runtime);
    ai_->cloud_credentials = app::cloud_credentials_source(states.get<ai::CloudAuth>());
    (void)app::connect_cloud_steps(*pipelines_, ai_, states.get<ai::CloudAuth>(), runtime);
  }

  ~PipelinesCommands() {
    runtime.shutdown();
    // The states hold the pipelines too: their threads end before the shell goes.
    pipelines_.reset();
  }
  PipelinesCommands(const PipelinesCommands&) = delete;
  PipelinesCommands& operator=(const PipelinesCommands&) = delete;

  // A call from the page of the window `window`, through its permission set.
  shell::headless::Answer call(std::string_view command, core::Json args = core::Json::object(),
                               std::string_view window = "main") {
    return app_->call(window, command, std::move(args));
  }
  // The success value, failing the test (and answering null) otherwise.
  core::Json ok(std::string_view command, core::Json args = core::Json::object(),
                std::string_view window = "main") {
    auto answer = call(command, std::move(args), window);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.error;
    return answer.ok ? answer.value : core::Json();
  }
  // The failure sentence, failing the test when the call succeeded.
  std::string refused(std::string_view command, core::Json args = core::Json::object(),
                      std::string_view window = "main") {
    auto answer = call(command, std::move(args), window);
    EXPECT_FALSE(answer.ok) << command << " answered " << answer.value.dump();
    return answer.error;
  }

  // Writes a pipeline straight into the database, as if saved earlier.
  void store_workflow(const store::Workflow& workflow) {
    auto locked = store::lock_open_store(*pipelines_->store);
    ASSERT_TRUE(locked) << locked.error().message;
    ASSERT_TRUE(store::save_workflow(*(**locked).db, workflow));
  }
  // The database connection under the store lock, for reading and arranging rows.
  store::StoreLock lock_store() {
    auto locked = store::lock_open_store(*pipelines_->store);
    EXPECT_TRUE(locked) << locked.error().message;
    return std::move(*locked);
  }

  [[nodiscard]] engine::Pipelines& p() { return *pipelines_; }
  [[nodiscard]] std::shared_ptr<engine::Pipelines> p_shared() { return pipelines_; }
  [[nodiscard]] ai::Ai& ai() { return *ai_; }
  [[nodiscard]] shell::headless::HeadlessApp& app() { return *app_; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

  // Removes the folder last, once everything that wrote into it is gone.
  struct Folder {
    std::filesystem::path path;
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };

 private:
  Folder folder_;
  std::filesystem::path& dir_ = folder_.path;
  std::unique_ptr<shell::headless::HeadlessApp> app_;

 public:
  std::shared_ptr<platform::SecretStore> keychain =
      std::make_shared<platform::fake::MemorySecretStore>();
  engine::NotificationSettings notifications{
      std::make_shared<platform::fake::RecordingNotifications>()};
  core::Runtime runtime{2, 4};
  app::States states;

 private:
  std::shared_ptr<ai::Ai> ai_;
  std::shared_ptr<engine::Pipelines> pipelines_;
};

}  // namespace talvick::test
