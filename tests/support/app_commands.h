// The application's commands as a page calls them, without the pipelines: a headless window
// shell with the application's permission sets and command table, a runtime, and the shared
// states a test registers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "app/context.h"
#include "app/dispatch.h"
#include "app/states.h"
#include "core/runtime.h"
#include "shell/headless.h"

namespace talvick::test {

// A headless shell of the window "main" with the application's permission sets, whose calls
// go through the application's dispatcher with `states` and `runtime`.
inline shell::Builder app_window_builder(app::States& states, core::Runtime& runtime) {
  shell::Builder builder;
  builder.context.info = {"Talvick", "0.1.1", "app.talvick"};
  builder.context.permissions = app::resolve_permissions();
  shell::WindowSettings main;
  main.label = "main";
  builder.context.windows = {main};
  builder.commands = [&states, &runtime](shell::Call&& call) {
    return app::dispatch_command(std::move(call), app::CommandContext{states, runtime});
  };
  return builder;
}

class AppCommands {
 public:
  AppCommands() {
    app_ = std::make_unique<shell::headless::HeadlessApp>(app_window_builder(states, runtime));
    EXPECT_TRUE(app_->start());
  }
  ~AppCommands() { runtime.shutdown(); }
  AppCommands(const AppCommands&) = delete;
  AppCommands& operator=(const AppCommands&) = delete;

  shell::headless::Answer call(std::string_view command, core::Json args = core::Json::object(),
                               std::string_view window = "main") {
    return app_->call(window, command, std::move(args));
  }
  std::future<shell::headless::Answer> call_async(std::string_view command,
                                                  core::Json args = core::Json::object(),
                                                  std::string_view window = "main") {
    return app_->call_async(window, command, std::move(args));
  }
  core::Json ok(std::string_view command, core::Json args = core::Json::object()) {
    auto answer = call(command, std::move(args));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.error;
    return answer.ok ? answer.value : core::Json();
  }
  std::string refused(std::string_view command, core::Json args = core::Json::object()) {
    auto answer = call(command, std::move(args));
    EXPECT_FALSE(answer.ok) << command << " answered " << answer.value.dump();
    return answer.error;
  }
  shell::headless::HeadlessApp& app() { return *app_; }

  // The runtime outlives the states: their HTTP clients read its event loop as they end.
  core::Runtime runtime;
  app::States states;

 private:
  std::unique_ptr<shell::headless::HeadlessApp> app_;
};

}  // namespace talvick::test
