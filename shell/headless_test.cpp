/*
 * Drives a HeadlessApp as a page, a user or the application would, then compares what it recorded
 * with what should have happened. Most tests take a Builder from a Fixture, sometimes swap one
 * callback, hand it to the app and call start before anything else. A page's call goes through the
 * permission check first and then to the shell's own operations or the command handler, whose
 * reply comes back as an Answer. The Builder's callbacks write into the Fixture through its
 * address, so the Fixture is declared before the app and outlives it. The last two tests need no
 * app.
 */
#include "shell/headless.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "shell/bridge.h"
#include "shell/image.h"

namespace talvick::shell::headless {
namespace {

using core::Json;

// Each pattern becomes its own CommandGrant under the command's name, so "echo" ends up with two
// entries. A command with no entry is refused, as "never_granted" is in the tests. Every grant is
// for PageOrigin::Local, which is why the same call from a remote page fails.
std::shared_ptr<ResolvedPermissions> test_permissions() {
  auto p = std::make_shared<ResolvedPermissions>();
  auto grant = [&](std::string_view name, std::vector<std::string> patterns) {
    for (auto& pattern : patterns) {
      p->allowed[std::string(name)].push_back(
          CommandGrant{PageOrigin::Local, {pattern}, {}, std::nullopt});
    }
  };
  grant("echo", {"main", "pipeline-*"});
  grant("later", {"main"});
  // Granted here but declined by the Fixture's handler, so a test can tell "not found" from "not
  // allowed by ACL".
  grant("unknown_to_handler", {"main"});
  grant("feed_only", {"feed-*"});
  for (std::string_view op : event_operations()) {
    // "drag-ghost" gets the event operations here but not the opener operations below, and the
    // permission test relies on that difference.
    grant(op, {"main", "pipeline-*", "approvals", "feed-*", "drag-ghost"});
  }
  for (std::string_view op : opener_operations()) grant(op, {"main", "pipeline-*"});
  // Holding the command grant is not enough to open an address: "main" has one, and a file address
  // is still refused.
  p->opener.allow = {"mailto:*", "tel:*", "http://*", "https://*"};
  return p;
}

// Collects what the callbacks saw. The lambdas in builder() capture this, so a Fixture must stay
// where it is for as long as an app built from it lives.
struct Fixture {
  std::vector<std::string> handled;
  std::vector<WindowEvent> window_events;
  std::vector<std::optional<int>> exit_requests;
  // Read at the moment of each close request, so a test may change it after the app is built.
  bool keep_main_open = false;
  bool prevent_codeless_exit = true;
  int exits = 0;
  std::vector<std::string> tray_items;

  // Returns a fresh Builder on each call, but all of them report into this one Fixture. A test
  // that replaces a callback loses the recording that callback did.
  Builder builder() {
    Builder b;
    b.context.info = {"Talvick", "0.1.1", "app.talvick"};
    WindowSettings main;
    main.label = "main";
    main.inner_size = {1280, 800};
    // Starts hidden so that a later visible state can be put down to show_window.
    main.visible = false;
    b.context.windows = {main};
    b.context.permissions = test_permissions();
    // Returning true means the handler took the call; false makes the app answer "not found". The
    // call is logged before that choice, so a declined call also shows up in handled, in the form
    // "echo@main".
    b.commands = [this](Call&& call) {
      handled.push_back(call.name + "@" + call.window);
      if (call.name == "echo") {
        // std::get throws if the arguments are a raw body, so a test that sends raw bytes to
        // "echo" needs its own handler.
        call.reply->resolve(Json{{"args", std::get<Json>(call.args)}, {"window", call.window}});
        return true;
      }
      if (call.name == "later") {
        // The thread keeps its own copy of reply, because the handler returns at once and call may
        // be gone before the thread runs.
        std::thread([reply = call.reply] { reply->resolve("late"); }).detach();
        return true;
      }
      if (call.name == "feed_only") {
        call.reply->reject("Feed “x” failed.");
        return true;
      }
      return false;
    };
    // Records the event first and then decides, so a refused close still appears in window_events.
    b.on_window_event = [this](App&, const WindowEvent& e) {
      window_events.push_back(e);
      if (e.kind == WindowEventKind::CloseRequested && e.label == "main" && keep_main_open) {
        return CloseDecision::KeepOpen;
      }
      return CloseDecision::Close;
    };
    b.on_exit_requested = [this](App&, std::optional<int> code) {
      exit_requests.push_back(code);
      // Tests for a missing code, not for zero: exit(0) carries a code and proceeds, while an exit
      // request without one is prevented.
      if (!code && prevent_codeless_exit) return ExitDecision::Prevent;
      return ExitDecision::Proceed;
    };
    b.on_exit = [this](App&) { ++exits; };
    b.on_tray_item = [this](App&, std::string_view id) { tray_items.emplace_back(id); };
    return b;
  }
};

TEST(Headless, StartBuildsTheWindowsThenRunsSetupOnce) {
  Fixture f;
  Builder b = f.builder();
  std::vector<std::string> seen;
  b.setup = [&](App& app) -> core::Status {
    // Writes down whether the window exists when setup runs, which fixes the order: windows first,
    // setup second.
    seen.push_back(app.has_window("main") ? "main exists" : "no main");
    app.show_window("main");
    return {};
  };
  HeadlessApp app(std::move(b));
  ASSERT_TRUE(app.start());
  // A second start must succeed without running setup again; otherwise seen would hold two
  // entries.
  ASSERT_TRUE(app.start());
  EXPECT_EQ(seen, std::vector<std::string>{"main exists"});
  EXPECT_TRUE(app.window_state("main")->visible);
  EXPECT_EQ(app.requests(), (std::vector<WindowRequest>{{RequestKind::Create, "main"},
                                                        {RequestKind::Show, "main"}}));
}

TEST(Headless, SetupFailureText) {
  Fixture f;
  Builder b = f.builder();
  b.setup = [](App&) -> core::Status { return core::fail("the database is locked"); };
  HeadlessApp app(std::move(b));
  // An error from setup comes back as start's own result, with a prefix put before the original
  // message.
  auto s = app.start();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Failed to setup app: the database is locked");
}

TEST(Headless, CallsPassThePermissionCheckThenTheHandler) {
  Fixture f;
  HeadlessApp app(f.builder());
  ASSERT_TRUE(app.start());
  struct Case {
    const char* label;
    const char* command;
    bool ok;
    const char* error;
  };
  // Only "main" exists as a window here; the other labels are still judged by their patterns.
  // "feed-*" matches "feed-1" but not "feed", because the hyphen is part of the pattern.
  // "feed_only" from "feed-1" passes the check, so its error is the handler's own text.
  const Case cases[] = {
      {"main", "echo", true, ""},
      {"pipeline-3", "echo", true, ""},
      {"feed-1", "echo", false, "Command echo not allowed by ACL"},
      {"feed", "feed_only", false, "Command feed_only not allowed by ACL"},
      {"feed-1", "feed_only", false, "Feed “x” failed."},
      {"main", "unknown_to_handler", false, "Command unknown_to_handler not found"},
      {"main", "never_granted", false, "Command never_granted not allowed by ACL"},
      {"drag-ghost", "plugin:opener|open_url", false,
       "Command plugin:opener|open_url not allowed by ACL"},
      {"main", "plugin:window|close", false, "Command plugin:window|close not allowed by ACL"},
  };
  for (const Case& c : cases) {
    Answer a = app.call(c.label, c.command, Json{{"k", 1}});
    EXPECT_EQ(a.ok, c.ok) << c.label << " " << c.command;
    if (c.ok) {
      EXPECT_EQ(a.value, (Json{{"args", {{"k", 1}}}, {"window", c.label}}));
    } else {
      EXPECT_EQ(a.error, c.error) << c.label << " " << c.command;
    }
  }
  // Refused calls never reached the handler.
  EXPECT_EQ(f.handled, (std::vector<std::string>{"echo@main", "echo@pipeline-3", "feed_only@feed-1",
                                                 "unknown_to_handler@main"}));
}

TEST(Headless, PagesFromElsewhereHaveNoGrants) {
  Fixture f;
  HeadlessApp app(f.builder());
  ASSERT_TRUE(app.start());
  // The same label and command succeed for a local page, so the origin alone causes the refusal.
  Answer a = app.call("main", "echo", Json::object(), PageOrigin::Remote);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "Command echo not allowed by ACL");
  EXPECT_FALSE(
      app.call("main", kEventListen, Json{{"event", "x"}, {"handler", 1}}, PageOrigin::Remote).ok);
  EXPECT_TRUE(f.handled.empty());
  EXPECT_EQ(origin_of("talvick://localhost/index.html?feed=1"), PageOrigin::Local);
  EXPECT_EQ(origin_of("talvick://localhost"), PageOrigin::Local);
  // The host has to match as a whole: one that merely begins with "localhost" is remote. The right
  // host under another scheme is remote too, and so is an empty address.
  EXPECT_EQ(origin_of("talvick://localhost.evil/"), PageOrigin::Remote);
  EXPECT_EQ(origin_of("https://localhost/"), PageOrigin::Remote);
  EXPECT_EQ(origin_of(""), PageOrigin::Remote);
}

TEST(Headless, AnswersFromAnotherThreadAndRawBodies) {
  Fixture f;
  Builder b = f.builder();
  b.commands = [](Call&& call) {
    if (call.name == "later") {
      std::thread([reply = call.reply] { reply->resolve("late"); }).detach();
      return true;
    }
    if (call.name == "echo") {
      // get_if gives null when the arguments are JSON, so the answer shows which form arrived: a
      // byte count for raw, "json" otherwise.
      const RawBody* raw = std::get_if<RawBody>(&call.args);
      call.reply->resolve(raw ? Json(raw->bytes.size()) : Json("json"));
      return true;
    }
    if (call.name == "unknown_to_handler") return true;  // takes the call, never answers
    return false;
  };
  HeadlessApp app(std::move(b));
  ASSERT_TRUE(app.start());
  // The answer comes from a detached thread, so call has to wait for it before it returns.
  EXPECT_EQ(app.call("main", "later").value, "late");
  // The explicit length is needed because the first byte is zero; building the string from the
  // literal alone would give an empty one.
  EXPECT_EQ(app.call_raw("main", "echo", std::string("\0\1\2", 3)).value, 3);
  // The page's own message format: args, or a base64 raw body.
  EXPECT_EQ(app.post_message("main", R"({"cmd":"echo","args":{}})").value, "json");
  // Eight base64 characters stand for six bytes, and the two padding signs take off two, which
  // leaves 4.
  EXPECT_EQ(app.post_message("main", R"({"cmd":"echo","raw":"AAEC/w=="})").value, 4);
  EXPECT_EQ(app.post_message("main", R"({"cmd":"echo"})").value, "json");
  EXPECT_EQ(app.post_message("main", R"({"args":{}})").error,
            "The page sent a call without a command.");
  EXPECT_EQ(app.post_message("main", "not json").error,
            "The page sent a call the shell can't read.");
  EXPECT_EQ(app.post_message("main", R"({"cmd":"echo","raw":"***"})").error,
            "The page sent a call the shell can't read.");
  // A handler that drops the call still ends the page's wait.
  EXPECT_EQ(app.call("main", "unknown_to_handler").error, "The command ended without an answer.");
}

TEST(Headless, EventsReachTheirListeners) {
  Fixture f;
  HeadlessApp app(f.builder());
  ASSERT_TRUE(app.start());
  Answer a1 = app.listen("main", "tick");
  Answer a2 = app.listen("feed-1", "tick");
  // The third argument changes whose events are heard, not where they are delivered: these still
  // arrive at "feed-1".
  Answer a3 = app.listen("feed-1", "tick", "main");  // hears what goes to main
  Answer a4 = app.listen("pipeline-2", "other");
  ASSERT_TRUE(a1.ok && a2.ok && a3.ok && a4.ok);
  std::uint64_t main_id = a1.value.get<std::uint64_t>();
  std::uint64_t feed_id = a2.value.get<std::uint64_t>();
  std::uint64_t feed_main_id = a3.value.get<std::uint64_t>();

  // With no target, this reaches all three "tick" listeners. The emit to "main" reaches two, its
  // own listener and the one in "feed-1" that listens for "main"; the emit to "feed-1" reaches one
  // and the emit to "nobody" none. That makes six deliveries, and the "other" listener gets
  // nothing.
  app.emit("tick", Json{{"n", 1}});
  app.emit("tick", Json{{"n", 2}}, EventTarget::window("main"));
  app.emit("tick", Json{{"n", 3}}, EventTarget::window("feed-1"));
  app.emit("tick", Json{{"n", 4}}, EventTarget::window("nobody"));

  std::vector<std::tuple<std::string, std::uint64_t, int>> got;
  for (const PageDelivery& d : app.deliveries()) {
    got.emplace_back(d.label, d.listener, d.payload["n"].get<int>());
  }
  using T = std::tuple<std::string, std::uint64_t, int>;
  EXPECT_EQ(got, (std::vector<T>{T{"main", main_id, 1}, T{"feed-1", feed_id, 1},
                                 T{"feed-1", feed_main_id, 1}, T{"main", main_id, 2},
                                 T{"feed-1", feed_main_id, 2}, T{"feed-1", feed_id, 3}}));
  // Emits are recorded even if nobody hears them, so the one to "nobody" counts here.
  EXPECT_EQ(app.emitted().size(), 4u);
  EXPECT_EQ(app.emitted()[1].target, "main");
}

TEST(Headless, PagesEmitToEachOtherAndUnlisten) {
  Fixture f;
  HeadlessApp app(f.builder());
  ASSERT_TRUE(app.start());
  std::uint64_t id = app.listen("approvals", "ping").value.get<std::uint64_t>();
  // Every window may emit, to all and to one label (the drag ghost included).
  EXPECT_TRUE(app.call("drag-ghost", kEventEmit, Json{{"event", "ping"}, {"payload", 7}}).ok);
  EXPECT_TRUE(app.call("feed-2", kEventEmitTo,
                       Json{{"target", "approvals"}, {"event", "ping"}, {"payload", "x"}})
                  .ok);
  // Succeeds although nothing in "main" listens, so it adds to emitted but not to deliveries. Its
  // missing payload is recorded as null.
  EXPECT_TRUE(app.call("feed-2", kEventEmitTo, Json{{"target", "main"}, {"event", "ping"}}).ok);
  ASSERT_EQ(app.deliveries().size(), 2u);
  EXPECT_EQ(app.deliveries()[0].payload, 7);
  EXPECT_EQ(app.deliveries()[1].payload, "x");
  EXPECT_EQ(app.emitted()[2].payload, nullptr);

  EXPECT_TRUE(app.call("approvals", kEventUnlisten, Json{{"event", "ping"}, {"id", id}}).ok);
  app.emit("ping", 1);
  EXPECT_EQ(app.deliveries().size(), 2u);

  // A reloaded page loses its listeners.
  EXPECT_TRUE(app.listen("main", "ping").ok);
  app.reload_page("main");
  app.emit("ping", 2);
  EXPECT_EQ(app.deliveries().size(), 2u);
}

// "main" holds the grants for these calls, so the refusals come from the argument checks that
// follow the permission check.
TEST(Headless, ShellOperationArgumentsAreChecked) {
  Fixture f;
  HeadlessApp app(f.builder());
  ASSERT_TRUE(app.start());
  EXPECT_EQ(app.call("main", kEventListen, Json{{"handler", 1}}).error,
            "invalid args `event` for command `plugin:event|listen`: command "
            "plugin:event|listen missing required key event");
  EXPECT_EQ(app.call("main", kEventListen, Json{{"event", "a b"}, {"handler", 1}}).error,
            "Event names may hold only letters, digits, “-”, “/”, “:” and “_”.");
  EXPECT_EQ(app.call("main", kEventListen, Json{{"event", "a"}, {"handler", -1}}).error,
            "invalid args `handler` for command `plugin:event|listen`: integer `-1`, expected "
            "u64");
  // A number written as 3.0 is accepted because it is whole and not negative.
  EXPECT_TRUE(app.call("main", kEventListen, Json{{"event", "a"}, {"handler", 3.0}}).ok);
  EXPECT_EQ(app.call("main", kEventEmit, Json{{"event", ""}}).error,
            "Event names may hold only letters, digits, “-”, “/”, “:” and “_”.");
  EXPECT_EQ(app.call("main", kEventEmit, Json::array()).error,
            "invalid args for command `plugin:event|emit`: expected an object");
  EXPECT_EQ(app.call_raw("main", kEventEmit, "x").error,
            "invalid args for command `plugin:event|emit`: expected an object");
  // The refused emits must leave no record behind.
  EXPECT_TRUE(app.emitted().empty());
}

TEST(Headless, OpenerKeepsToItsScope) {
  Fixture f;
  HeadlessApp app(f.builder());
  ASSERT_TRUE(app.start());
  EXPECT_TRUE(app.call("main", kOpenerOpenUrl, Json{{"url", "https://example.com/a"}}).ok);
  EXPECT_TRUE(app.call("pipeline-1", kOpenerOpenUrl, Json{{"url", "mailto:a@b.c"}}).ok);
  EXPECT_EQ(app.call("main", kOpenerOpenUrl, Json{{"url", "file:///etc/passwd"}}).error,
            "The address “file:///etc/passwd” can't be opened: only web, mail and phone "
            "addresses are allowed.");
  EXPECT_EQ(app.call("feed-1", kOpenerOpenUrl, Json{{"url", "https://example.com"}}).error,
            "Command plugin:opener|open_url not allowed by ACL");
  // The application's own request is held to a scope as well, not just calls from pages.
  EXPECT_FALSE(app.open_url("javascript:alert(1)"));
  EXPECT_EQ(app.opened_urls(), (std::vector<std::string>{"https://example.com/a", "mailto:a@b.c"}));
  // The process id in the name keeps test runs at the same time from sharing one file.
  const auto shown = std::filesystem::temp_directory_path() / ("reveal-" + std::to_string(::getpid()) + ".json");
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // reveal call looks for it.
  std::ofstream(shown) << "{}";
  EXPECT_TRUE(app.call("main", kOpenerReveal, Json{{"path", shown.string()}}).ok);
  EXPECT_EQ(app.call("main", kOpenerReveal, Json{{"path", "relative"}}).error,
            "“relative” is not a full path.");
  // A file that is gone is said to be gone rather than some folder opened.
  std::filesystem::remove(shown);
  EXPECT_EQ(app.call("main", kOpenerReveal, Json{{"path", shown.string()}}).error,
            "“" + shown.string() + "” isn't there any more.");
  // One entry only: the relative path and the removed file were refused without being recorded.
  EXPECT_EQ(app.revealed_paths(), std::vector<std::filesystem::path>{shown});
}

TEST(Headless, CloseRequestsAndTheLastWindow) {
  Fixture f;
  f.keep_main_open = true;
  HeadlessApp app(f.builder());
  ASSERT_TRUE(app.start());
  // The handler keeps main open (the application hides it instead).
  app.user_closes("main");
  EXPECT_TRUE(app.has_window("main"));
  ASSERT_EQ(f.window_events.size(), 1u);
  EXPECT_EQ(f.window_events[0].kind, WindowEventKind::CloseRequested);

  // Destroying skips the handler's close decision; the last window gone asks to exit without a
  // code, which the handler refuses.
  WindowSettings feed;
  feed.label = "feed-1";
  ASSERT_TRUE(app.create_window(feed));
  EXPECT_EQ(app.create_window(feed).error().message,
            "a window with the label “feed-1” already exists");
  app.destroy_window("feed-1");
  // Goes last on purpose. While "main" was still there, destroying "feed-1" asked for no exit, so
  // exactly one request is expected.
  app.destroy_window("main");
  EXPECT_FALSE(app.has_window("main"));
  EXPECT_EQ(f.exit_requests, std::vector<std::optional<int>>{std::nullopt});
  EXPECT_FALSE(app.exit_code().has_value());
  EXPECT_EQ(f.exits, 0);

  // This exit has a code, so the handler lets it proceed and on_exit runs once.
  app.exit(0);
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_EQ(f.exits, 1);
  app.exit(5);  // after the end nothing more happens
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_EQ(f.exits, 1);
}

TEST(Headless, WindowRequestsForMissingLabelsDoNothing) {
  Fixture f;
  HeadlessApp app(f.builder());
  ASSERT_TRUE(app.start());
  app.show_window("nope");
  app.hide_window("nope");
  app.focus_window("nope");
  app.close_window("nope");
  EXPECT_FALSE(app.window_state("nope").has_value());
  // The four requests above left no trace, since none of them found a window.
  EXPECT_EQ(app.requests().size(), 1u);  // main's creation

  WindowSettings bad;
  bad.label = "has space";
  EXPECT_FALSE(app.create_window(bad));
  // A valid label is put back so that the next refusal can only come from the page address.
  bad.label = "ok";
  bad.page = "https://example.com/";
  EXPECT_FALSE(app.create_window(bad));
}

TEST(Headless, TrayDialogsAndClipboard) {
  Fixture f;
  {
    // The inner scope ends this app before the next one starts using the same Fixture.
    HeadlessApp app(f.builder(), TrayHost::Absent);
    auto s = app.create_tray(TraySettings{});
    EXPECT_EQ(s.error().message, "no tray host is running on this desktop");
    EXPECT_FALSE(app.has_tray());
  }
  HeadlessApp app(f.builder(), TrayHost::Present);
  ASSERT_TRUE(app.start());
  EXPECT_EQ(app.create_tray(TraySettings{"not an image", "Talvick", {}}).error().message,
            "the tray icon is not an image");
  // Four by four pixels at four bytes each, so 64 bytes, encoded to give the tray an icon it can
  // accept.
  auto png = encode_png(Image{std::string(4 * 4 * 4, '\x7f'), 4, 4});
  ASSERT_TRUE(png);
  ASSERT_TRUE(app.create_tray(TraySettings{*png, "Talvick", {{"talvick-tray-quit", "Quit"}}}));
  EXPECT_TRUE(app.has_tray());
  app.user_chooses_tray_item("talvick-tray-quit");
  EXPECT_EQ(f.tray_items, std::vector<std::string>{"talvick-tray-quit"});

  // Starts with a value so that finding it empty later proves the callback ran and passed on the
  // cancel.
  std::optional<std::filesystem::path> chosen = "unset";
  app.pick_save_path(SaveDialogSettings{"Export", "a.json", {}, {}, "main"},
                     [&](std::optional<std::filesystem::path> p) { chosen = std::move(p); });
  EXPECT_EQ(app.open_dialogs(), 1u);
  EXPECT_TRUE(app.answer_save_dialog(std::nullopt));
  EXPECT_FALSE(chosen.has_value());
  // No dialog is waiting any more, so there is nothing to answer.
  EXPECT_FALSE(app.answer_save_dialog(std::nullopt));

  std::uint32_t first = app.write_clipboard_text("one").value();
  app.other_program_copies("theirs");
  std::uint32_t second = app.write_clipboard_text("two").value();
  // Another program's copy moves the sequence on as well: if the first write gives n, the copy
  // makes it n + 1 and the second write n + 2.
  EXPECT_EQ(second, first + 2);
  EXPECT_EQ(app.clipboard_sequence(), second);
  EXPECT_EQ(app.read_clipboard_text().value(), "two");
}

TEST(Headless, OpenDialogsWaitApartFromSaveDialogs) {
  Fixture f;
  HeadlessApp app(f.builder(), TrayHost::Absent);
  ASSERT_TRUE(app.start());
  std::optional<std::filesystem::path> saved = "unset";
  // Starts empty, unlike saved, because this dialog is answered with a path and the change has to
  // show.
  std::optional<std::filesystem::path> opened;
  app.pick_save_path(SaveDialogSettings{"Export", "a.json", {}, {}, "main"},
                     [&](std::optional<std::filesystem::path> p) { saved = std::move(p); });
  app.pick_open_path(OpenDialogSettings{"Import", {{"Pipelines", {"*.json"}}}, "main"},
                     [&](std::optional<std::filesystem::path> p) { opened = std::move(p); });
  EXPECT_EQ(app.open_dialogs(), 2u);
  // Guards the dereferences below, which need a waiting dialog.
  ASSERT_TRUE(app.oldest_open_dialog());
  EXPECT_EQ(app.oldest_open_dialog()->title, "Import");
  EXPECT_EQ(app.oldest_open_dialog()->filters.at(0).patterns, std::vector<std::string>{"*.json"});
  EXPECT_EQ(app.oldest_save_dialog()->suggested_name, "a.json");

  EXPECT_TRUE(app.answer_open_dialog(std::filesystem::path("/tmp/a.json")));
  EXPECT_EQ(opened, std::filesystem::path("/tmp/a.json"));
  EXPECT_EQ(saved, std::filesystem::path("unset"));  // the save dialog still waits
  // The waiting save dialog must not be used up by an answer meant for an open dialog, so this
  // fails and one dialog stays open.
  EXPECT_FALSE(app.answer_open_dialog(std::nullopt));
  EXPECT_EQ(app.open_dialogs(), 1u);
  EXPECT_TRUE(app.answer_save_dialog(std::nullopt));
  EXPECT_FALSE(saved.has_value());
  EXPECT_FALSE(app.oldest_open_dialog());
}

// Of the values tried, just "1" together with the argument turns automation on; a null pointer,
// "0" and "true" do not.
TEST(Automation, NeedsBothTheEnvironmentAndTheArgument) {
  std::vector<std::string> with{"--automation"};
  std::vector<std::string> without{"--background"};
  EXPECT_TRUE(automation_requested(with, "1"));
  EXPECT_FALSE(automation_requested(with, nullptr));
  EXPECT_FALSE(automation_requested(with, "0"));
  EXPECT_FALSE(automation_requested(with, "true"));
  EXPECT_FALSE(automation_requested(without, "1"));
}

TEST(BridgeScript, CarriesTheLabelAsAStringLiteral) {
  std::string script = bridge_script("pipeline-4");
  // The script is searched as text and not run, so a change to the spacing or quotes of this line
  // in the script breaks the test.
  EXPECT_NE(script.find("var label = \"pipeline-4\";"), std::string::npos);
  EXPECT_NE(script.find("window.webkit.messageHandlers"), std::string::npos);
  EXPECT_NE(script.find("'plugin:event|listen'"), std::string::npos);
}

}  // namespace
}  // namespace talvick::shell::headless
