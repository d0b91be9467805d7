/*
 * Sends the engine's commands through dispatch_command to a headless application, so command
 * names, argument decoding, state lookup and error text are tested together with the handlers. The
 * Commands fixture holds the runtime, states and application, and its call() blocks on a future
 * that PromiseReply fulfils. Many checks compare messages word for word, so rewording an error
 * means changing them too.
 */
#include "app/engine_commands.h"

#include <gtest/gtest.h>

#include <future>

#include "app/command_table.h"
#include "pipelines/engine/approvals_window.h"
#include "shell/headless.h"

namespace talvick::app {
namespace {

using core::Json;
namespace engine = pipelines::engine;

class PromiseReply : public shell::Reply {
 public:
  void resolve(Json value) override {
    // Shares once_ with reject, so the first outcome wins; setting the promise a second time would
    // throw std::future_error.
    std::call_once(once_, [&] { promise_.set_value({true, std::move(value), {}}); });
  }
  void reject(std::string message) override {
    std::call_once(once_, [&] { promise_.set_value({false, nullptr, std::move(message)}); });
  }
  struct Answer {
    bool ok;
    Json value;
    std::string message;
  };
  // Call once per reply: a promise hands out its future a single time and throws after that.
  std::future<Answer> future() { return promise_.get_future(); }

 private:
  std::once_flag once_;
  std::promise<Answer> promise_;
};

struct Commands {
  core::Runtime runtime{1, 2};
  States states;
  // Starts with one window, "main"; an "approvals" window exists only after the open command has
  // run.
  std::unique_ptr<shell::headless::HeadlessApp> app = [] {
    shell::Builder builder;
    builder.context.info = {"Talvick", "0.1.1", "app.talvick"};
    shell::WindowSettings main;
    main.label = "main";
    builder.context.windows = {main};
    auto app = std::make_unique<shell::headless::HeadlessApp>(std::move(builder));
    EXPECT_TRUE(app->start());
    return app;
  }();
  // Declared before approvals, whose initialiser takes its address; members are built in
  // declaration order.
  core::ManualClock clock;
  std::shared_ptr<engine::Approvals> approvals =
      std::make_shared<engine::Approvals>(nullptr, engine::ApprovalsSettings{&clock, 1});
  // These preferences are the ones the tests expect back: 25 as "keep" and false as
  // "openInWindow".
  std::shared_ptr<engine::ApprovalsWindowState> aw = std::make_shared<engine::ApprovalsWindowState>(
      std::nullopt, engine::ApprovalsPrefs{25, false});

  Commands() {
    // The state gets its approvals before it is managed, so no command can find it half set up.
    // The fixture keeps its own pointer for tests to inspect.
    aw->attach(approvals);
    states.manage(aw);
  }
  // The destructor body runs before any member is destroyed, so the runtime shuts down while the
  // states and application still exist.
  ~Commands() { runtime.shutdown(); }

  PromiseReply::Answer call(std::string name, Json args, std::string window = "main") {
    auto reply = std::make_shared<PromiseReply>();
    auto answer = reply->future();
    shell::Call call{std::move(name), std::move(args), std::move(window), reply, app.get()};
    EXPECT_TRUE(dispatch_command(std::move(call), CommandContext{states, runtime}));
    // Waits until the reply is settled, so commands that run as tasks can be tested like plain
    // calls.
    return answer.get();
  }
};

TEST(EngineCommands, NotificationPermissionIsUnknownHere) {
  Commands c;
  EXPECT_EQ(c.call("notifications_permission", Json::object()).value, "unknown");
  EXPECT_EQ(c.call("notifications_request", Json::object()).value, "unknown");
  auto settings = c.call("notifications_open_settings", Json::object());
  EXPECT_FALSE(settings.ok);
  EXPECT_EQ(settings.message, "Unsupported on this system");
}

TEST(EngineCommands, TheApprovalsWindowsCommands) {
  Commands c;
  // No approvals window is open yet: the label carried by the call is enough to pass the check.
  auto view = c.call("pipelines_approvals_view", Json::object(), "approvals");
  ASSERT_TRUE(view.ok) << view.message;
  EXPECT_EQ(view.value, (Json{{"waiting", Json::array()},
                              {"decided", Json::array()},
                              {"prefs", {{"keep", 25}, {"openInWindow", false}}}}));
  // The same command from "main" is refused, although "main" may read the preferences just below.
  auto refused = c.call("pipelines_approvals_view", Json::object(), "main");
  EXPECT_EQ(refused.message, "This window can't do that.");

  EXPECT_EQ(c.call("pipelines_approvals_prefs", Json::object()).value,
            (Json{{"keep", 25}, {"openInWindow", false}}));

  ASSERT_TRUE(c.call("pipelines_approvals_panel", Json{{"open", true}}).ok);
  EXPECT_TRUE(c.aw->panelOpen.load());
  auto bad = c.call("pipelines_approvals_panel", Json{{"open", "yes"}});
  EXPECT_EQ(bad.message,
            "invalid args `open` for command `pipelines_approvals_panel`: invalid type: string "
            "\"yes\", expected a boolean");

  // "pipeline-3" passes the window check, so the error concerns the unknown id and not the caller.
  auto link = c.call("pipelines_approval_open_link", Json{{"id", "nope"}}, "pipeline-3");
  EXPECT_EQ(link.message, "This step doesn't have a page to open.");

  // The reply comes after the window is built, which lets the next line look it up at once.
  ASSERT_TRUE(c.call("pipelines_approvals_open_window", Json::object()).ok);
  EXPECT_TRUE(c.app->window("approvals"));
  ASSERT_TRUE(c.call("pipelines_approvals_clear_decided", Json::object(), "approvals").ok);
}

TEST(EngineCommands, WithoutTheWindowStateTheMissingStateIsNamed) {
  Commands c;
  // Replaces only the states; runtime and application still come from the fixture. call() always
  // uses the fixture's states, so the call is put together by hand here.
  States empty;
  auto reply = std::make_shared<PromiseReply>();
  auto answer = reply->future();
  shell::Call call{"pipelines_approvals_prefs", Json::object(), "main", reply, c.app.get()};
  ASSERT_TRUE(dispatch_command(std::move(call), CommandContext{empty, c.runtime}));
  auto a = answer.get();
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.message.find("`aw`"), std::string::npos) << a.message;
}

TEST(EngineCommands, SoundAndVoiceArguments) {
  Commands c;
  auto unknown = c.call("pipelines_play_sound", Json{{"sound", "Chime"}, {"volume", "loud"}});
  EXPECT_EQ(unknown.message, "\u201cChime\u201d isn't one of Talvick's sounds: choose another");
  // Both arguments are read before the sound is looked up, so the missing key is what gets
  // reported.
  auto missing = c.call("pipelines_play_sound", Json{{"sound", "chime"}});
  EXPECT_EQ(missing.message,
            "invalid args `volume` for command `pipelines_play_sound`: command "
            "pipelines_play_sound missing required key volume");
  // The tab is legal in a JSON string, so decoding succeeds and the refusal comes from the voice
  // name check.
  auto voice = c.call("pipelines_voice_preview", Json{{"voice", "Eng\tlish"}, {"speed", "normal"}});
  EXPECT_EQ(voice.message, "that voice name isn't valid");
}

}  // namespace
}  // namespace talvick::app
