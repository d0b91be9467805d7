/*
 * Checks the context that generate_context assembles, the version parser, and the permission sets
 * both as data and in use. The first tests read the built context field by field and start a
 * headless shell from it to see that the settings survive the hand-over. The permission tests
 * count the grants, then send calls from differently labelled windows through the headless shell,
 * where a call reaches the handler only if the real sets let it pass. The expected counts are
 * written out as numbers, so adding or moving a command means changing them here too.
 */
#include "app/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "core/crypto.h"
#include "core/thread.h"
#include "shell/bridge.h"
#include "shell/headless.h"

namespace talvick::app {
namespace {

using core::Json;

TEST(Context, Configuration) {
  // Static because the asset table only views this array. The address comparison further down
  // relies on that: equal data pointers show that the context passes on the caller's hashes rather
  // than a copy.
  static constexpr std::string_view hashes[] = {"'sha256-X='"};
  shell::AssetTable assets{{}, hashes, {}};
  AppContext ctx = generate_context(assets);
  const AppConfig& c = ctx.config;
  EXPECT_EQ(c.product_name, "Talvick");
  EXPECT_EQ(c.version, "0.1.1");
  EXPECT_EQ(c.identifier, "app.talvick");
  EXPECT_EQ(c.security.policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; font-src 'self'; connect-src ipc: http://ipc.localhost");
  EXPECT_FALSE(c.security.development_policy.has_value());
  EXPECT_EQ(c.security.rewriting, PolicyRewriting::On);
  EXPECT_EQ(c.development_url, "http://localhost:1420/");
  EXPECT_EQ(c.frontend_folder, "../dist");
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));
  EXPECT_EQ(c.bundle.helper_programs,
            (std::vector<std::string>{"binaries/talvick-sandbox", "binaries/talvick-nethelper"}));
  // The context keeps the caller's table.
  EXPECT_EQ(ctx.assets.script_hashes.data(), assets.script_hashes.data());

  EXPECT_EQ(ctx.package_info.name, "Talvick");
  EXPECT_EQ(ctx.package_info.version, (SemanticVersion{0, 1, 1, "", ""}));
  EXPECT_EQ(ctx.package_info.authors, "Talvick contributors");
  EXPECT_EQ(ctx.package_info.description, "Live pipeline view of what your computer is doing");
  EXPECT_EQ(ctx.package_info.short_name, "talvick");
}

TEST(Context, MainWindowIsHiddenAtItsSize) {
  AppContext ctx = generate_context({});
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const shell::WindowSettings& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Talvick");
  EXPECT_EQ(w.inner_size, (shell::LogicalSize{1280, 800}));
  EXPECT_FALSE(w.visible);
  EXPECT_EQ(w.background, (shell::Rgba{6, 18, 31, 255}));
  EXPECT_FALSE(w.position.has_value());
  EXPECT_FALSE(w.center);
  EXPECT_EQ(w.min_inner_size, (shell::LogicalSize{800, 600}));
  EXPECT_FALSE(w.max_inner_size.has_value());
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations);
  EXPECT_TRUE(w.focus && w.focusable && w.drag_drop && w.javascript);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top ||
               w.always_on_bottom || w.visible_on_all_workspaces || w.content_protected ||
               w.skip_taskbar || w.incognito || w.zoom_hotkeys || w.browser_extensions);

  // What the shell builds from it: the window exists and stays hidden until setup shows it.
  shell::Builder b;
  b.context = ctx.shell_context();
  shell::headless::HeadlessApp app(std::move(b));
  ASSERT_TRUE(app.start());
  auto state = app.window_state("main");
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->visible);
  // The window asks for a logical size and the state reports a physical one. The numbers are equal
  // because the headless shell runs at scale 1 here.
  EXPECT_EQ(state->inner_size, (shell::PhysicalSize{1280, 800}));
  EXPECT_EQ(app.info().identifier, "app.talvick");
}

TEST(Context, UpdaterSettings) {
  AppContext ctx = generate_context({});
  const Json& updater = ctx.config.facilities.at("updater");
  EXPECT_EQ(ctx.config.facilities.size(), 1u);
  EXPECT_EQ(updater.size(), 3u);
  EXPECT_EQ(updater.at("endpoints"), Json::array());
  EXPECT_EQ(updater.at("requireSignedVersion"), true);
  std::string key = updater.at("pubkey").get<std::string>();
  // Compared with the key in force rather than the built-in one, since set_updater_public_key
  // changes the key for the whole process. The checks below hold for any key of the right form.
  EXPECT_EQ(key, updater_public_key());
  EXPECT_EQ(key.size(), 152u);
  // A minisign public key file: a comment line naming the key id, then the key line.
  auto file = core::base64_decode(key);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->starts_with("untrusted comment: minisign public key "));
  std::size_t nl = file->find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string line = file->substr(nl + 1);
  // The text is base64 twice over: the outer layer gives the two-line file, and its second line is
  // base64 again. The line break ending that line is optional and is removed so that only the
  // encoded key is decoded.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  auto raw = core::base64_decode(line);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 42u);  // "Ed", 8 bytes of key id, 32 bytes of key
  EXPECT_EQ(raw->substr(0, 2), "Ed");
}

TEST(Context, NoIconBesideTheProgramMeansNoDefaultIcon) {
  auto path = default_icon_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "128x128.png");
  EXPECT_EQ(path->parent_path().filename(), "icons");
  // default_icon_path looks beside the running program, here the test itself, so the result
  // depends on the build folder. With an icon there, the missing-icon case can't be shown and the
  // test is skipped.
  if (std::filesystem::exists(*path)) GTEST_SKIP() << "an icon lies beside the test program";
  EXPECT_FALSE(generate_context({}).default_window_icon.has_value());
}

TEST(Context, BuiltOnAThreadWithAnEightMebibyteStack) {
  // Filled in by the other thread and read only after join, which makes the write visible here
  // without a lock. The optional also shows whether the thread got as far as building the context.
  std::optional<AppContext> ctx;
  std::thread t = core::spawn_thread(
      "generated context creation", [&] { ctx = generate_context({}); }, 8 * 1024 * 1024);
  t.join();
  ASSERT_TRUE(ctx);
  // `allowed` has one entry per command name, however many windows may call it: 235 application
  // commands, four event operations and two opener operations, 241 in all.
  EXPECT_EQ(ctx->permissions->allowed.size(), 235u + 6u);
}

TEST(SemanticVersion, Parsing) {
  EXPECT_EQ(parse_semantic_version("0.1.1"), (SemanticVersion{0, 1, 1, "", ""}));
  // The parser cuts at '+' first and then at '-', so a hyphen inside the build part never starts a
  // pre-release. Here "build.5" comes off, then "rc.1", and "1.20.300" is left for the three
  // numbers.
  EXPECT_EQ(parse_semantic_version("1.20.300-rc.1+build.5"),
            (SemanticVersion{1, 20, 300, "rc.1", "build.5"}));
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01",
                          "1.2.3+", "v1.2.3", "1..3"}) {
    EXPECT_FALSE(parse_semantic_version(bad).has_value()) << bad;
  }
}

// ---------------------------------------------------------------------------------------------
// The permission sets

TEST(Permissions, TheFiveSets) {
  // The list and the set made from it having the same size shows that no command is listed twice.
  // A new command for the main window alone raises 235 and the grant total by one; one for the
  // pipeline windows as well also raises 172, and the total by two.
  auto all = application_commands();
  std::set<std::string_view> distinct(all.begin(), all.end());
  EXPECT_EQ(all.size(), 235u);
  EXPECT_EQ(distinct.size(), 235u);
  EXPECT_EQ(commands_of("main").size(), 235u);
  EXPECT_EQ(commands_of("pipeline-*").size(), 172u);
  // These comparisons are sensitive to order: commands_of has to return the names in the
  // alphabetical order written here.
  EXPECT_EQ(commands_of("approvals"),
            (std::vector<std::string_view>{
                "pipelines_approval_open_link", "pipelines_approvals_clear_decided",
                "pipelines_approvals_set_prefs", "pipelines_approvals_view", "pipelines_decide"}));
  EXPECT_EQ(commands_of("feed-*"),
            (std::vector<std::string_view>{"pipelines_feed_clear", "pipelines_feed_get",
                                           "pipelines_feed_open_link", "pipelines_feed_rename",
                                           "pipelines_feed_set_prefs"}));
  EXPECT_EQ(commands_of("drag-ghost"), std::vector<std::string_view>{"pipelines_ghost_ready"});

  auto p = resolve_permissions();
  EXPECT_TRUE(p->denied.empty());
  std::size_t grants = 0;
  for (const auto& [name, list] : p->allowed) {
    for (const shell::CommandGrant& g : list) {
      ++grants;
      EXPECT_EQ(g.context, shell::PageOrigin::Local) << name;
      // A command open to several kinds of window has one grant for each pattern, not one grant
      // with several windows. The total below counts on this: pipelines_run_now, for example, adds
      // one for main and one for pipeline-*.
      EXPECT_EQ(g.windows.size(), 1u) << name;
      EXPECT_TRUE(g.webviews.empty());
      EXPECT_FALSE(g.scope.has_value());
    }
  }
  // 235 + 172 + 5 + 5 + 1 command grants, the four event operations for five patterns, the two
  // opener operations for two.
  EXPECT_EQ(grants, 418u + 20u + 4u);
  EXPECT_EQ(p->opener.allow.size(), 8u);
  EXPECT_TRUE(p->opener.deny.empty());
}

TEST(Permissions, DefinitionNames) {
  EXPECT_EQ(permission_identifier(PermissionKind::Allow, "actions_force_quit"),
            "allow-actions-force-quit");
  EXPECT_EQ(permission_identifier(PermissionKind::Deny, "actions_force_quit"),
            "deny-actions-force-quit");
}

// Calls from every kind of window through the headless shell with the real sets: a call that
// passes reaches the handler, which answers "handled".
class WindowCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::Builder b;
    b.context = generate_context({}).shell_context();
    // Stands in for all command handlers. It records the call and answers at once, so no command
    // does its real work, not even kill_run, and "ok" means only that the permission check let the
    // call through.
    b.commands = [this](shell::Call&& call) {
      reached.push_back(call.name + "@" + call.window);
      call.reply->resolve("handled");
      return true;
    };
    app = std::make_unique<shell::headless::HeadlessApp>(std::move(b));
    ASSERT_TRUE(app->start());
  }
  std::string outcome(std::string_view label, std::string_view command) {
    auto a = app->call(label, command, Json::object());
    return a.ok ? "ok" : a.error;
  }
  // Declared before `app` so that it is destroyed after it: the handler inside the shell writes to
  // this list.
  std::vector<std::string> reached;
  std::unique_ptr<shell::headless::HeadlessApp> app;
};

TEST_F(WindowCalls, LabelByCommandTable) {
  struct Case {
    const char* label;
    const char* command;
    const char* outcome;  // "ok" or the refusal
  };
  // The label has to match a whole pattern: "feed-abc" fits feed-*, while "feed" lacks the hyphen
  // and gets nothing. Permissions don't add up by importance either: pipeline-3 may run a pipeline
  // but not read a feed. Window operations such as close are refused even to main, because no set
  // grants them.
  const Case cases[] = {
      {"feed-abc", "pipelines_run_now", "Command pipelines_run_now not allowed by ACL"},
      {"pipeline-3", "pipelines_run_now", "ok"},
      {"pipeline-3", "updates_check_now", "Command updates_check_now not allowed by ACL"},
      {"pipeline-3", "cloud_send", "Command cloud_send not allowed by ACL"},
      {"pipeline-3", "kill_run", "Command kill_run not allowed by ACL"},
      {"main", "updates_check_now", "ok"},
      {"main", "cloud_send", "ok"},
      {"main", "kill_run", "ok"},
      {"feed-abc", "pipelines_feed_get", "ok"},
      {"feed", "pipelines_feed_get", "Command pipelines_feed_get not allowed by ACL"},
      {"pipeline-3", "pipelines_feed_get", "Command pipelines_feed_get not allowed by ACL"},
      {"approvals", "pipelines_decide", "ok"},
      {"approvals", "pipelines_run_now", "Command pipelines_run_now not allowed by ACL"},
      {"drag-ghost", "pipelines_ghost_ready", "ok"},
      {"drag-ghost", "pipelines_ghost_show", "Command pipelines_ghost_show not allowed by ACL"},
      {"main", "no_such_command", "Command no_such_command not allowed by ACL"},
      {"main", "plugin:window|close", "Command plugin:window|close not allowed by ACL"},
      {"main", "plugin:window|hide", "Command plugin:window|hide not allowed by ACL"},
      {"main", "plugin:window|set_size", "Command plugin:window|set_size not allowed by ACL"},
      {"feed-abc", "plugin:opener|open_url", "Command plugin:opener|open_url not allowed by ACL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.label, c.command), c.outcome) << c.label << " " << c.command;
  }
}

TEST_F(WindowCalls, TheMainWindowMayCallEveryCommand) {
  for (std::string_view c : application_commands()) EXPECT_EQ(outcome("main", c), "ok") << c;
  // The list starts empty for each test, so 235 entries mean that every call got to the handler
  // exactly once.
  EXPECT_EQ(reached.size(), 235u);
}

TEST_F(WindowCalls, SmallWindowsMayCallOnlyTheirOwn) {
  for (const char* label : {"drag-ghost", "approvals", "feed-1", "feed", "pipeline-1"}) {
    // Turns a label into the pattern whose commands it should have. "approvals" and "drag-ghost"
    // are their own patterns; "feed" is passed on as it is and belongs to none of the five.
    std::string pattern = std::string(label) == "feed-1"       ? "feed-*"
                          : std::string(label) == "pipeline-1" ? "pipeline-*"
                                                               : std::string(label);
    auto own = commands_of(pattern);
    for (std::string_view c : application_commands()) {
      bool granted = std::find(own.begin(), own.end(), c) != own.end();
      // Compared both ways, so a command that is wrongly allowed fails just as one that is wrongly
      // refused.
      EXPECT_EQ(outcome(label, c) == "ok", granted) << label << " " << c;
    }
  }
}

TEST_F(WindowCalls, EveryWindowMayListenAndEmit) {
  for (const char* label : {"main", "pipeline-9", "approvals", "feed-2", "drag-ghost"}) {
    EXPECT_TRUE(app->listen(label, "pipelines_changed").ok) << label;
    EXPECT_TRUE(app->call(label, shell::kEventEmit, Json{{"event", "x"}}).ok) << label;
    EXPECT_TRUE(app->call(label, shell::kEventEmitTo, Json{{"target", "main"}, {"event", "x"}}).ok)
        << label;
  }
  EXPECT_FALSE(app->listen("feed", "pipelines_changed").ok);
  app->emit("pipelines_changed", "main");
  // One delivery for each of the five windows that listened. The refused listener "feed" adds
  // none, and neither do the "x" events sent in the loop, as nobody listens for them.
  EXPECT_EQ(app->deliveries().size(), 5u);
  // A complaint about the missing url, not a refusal by the ACL, shows that main may call the
  // opener. The two calls after it test the address scope: tel: is inside it, file: is not.
  EXPECT_EQ(outcome("main", shell::kOpenerOpenUrl),
            "invalid args `url` for command `plugin:opener|open_url`: command "
            "plugin:opener|open_url missing required key url");
  EXPECT_TRUE(app->call("pipeline-9", shell::kOpenerOpenUrl, Json{{"url", "tel:+49301234"}}).ok);
  EXPECT_FALSE(app->call("main", shell::kOpenerOpenUrl, Json{{"url", "file:///home/user/x"}}).ok);
}

}  // namespace
}  // namespace talvick::app
