/*
 * Tests the update flow from the saved answer to the restarted program. Plain tests cover
 * updates.json, version order, the built-in configuration and the restart. The others share a
 * fixture in which a TLS server on loopback plays the update server, a manual clock replaces time,
 * and commands run in a headless app. Such a test sets the server's reply fields, calls start() so
 * the commands can find the Updates object, runs commands, then looks at the answers, the emitted
 * events, the saved file, the server's request list and the program on disk.
 */
#include "app/updates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/background.h"
#include "app/context.h"
#include "app/update_install.h"
#include "core/files.h"
#include "tests/support/app_commands.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_http.h"
#include "tests/support/minisign.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::app {
namespace {

namespace fs = std::filesystem;
using test::HttpExchange;
using test::HttpReply;
using test::eventually;

// ---------------------------------------------------------------------------------------------
// updates.json and versions

TEST(UpdatesPrefs, ReadingGivesNullsForAnyTroubleAndTheTextHasItsForm) {
  test::TempDir dir;
  const fs::path file = dir.path() / "updates.json";
  EXPECT_EQ(read_updates_prefs(std::nullopt), Prefs{});
  EXPECT_EQ(read_updates_prefs(file), Prefs{});
  // Each text breaks one rule: a missing brace, a key given twice, "found" without a version, two
  // wrong types, an array at the top, a byte that isn't UTF-8, and text after the object. Several
  // hold a readable "consent": true, which must not survive, because one bad part voids all four
  // fields.
  const char* broken[] = {
      R"({"consent": true)",
      R"({"consent": true, "consent": false})",
      R"({"consent": true, "found": {"notes": "x"}})",
      R"({"consent": "yes"})",
      R"({"lastCheck": 1.5})",
      R"([true])",
      "{\"lastError\": \"caf\xE9\"}",
      R"({"consent": true} x)",
  };
  for (const char* text : broken) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before it is read back. Binary mode keeps the bytes exact.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(read_updates_prefs(file), Prefs{}) << text;
    EXPECT_EQ(core::read_file(file).value(), text);  // untouched
  }

  // One null sits at the top level (lastError) and one inside found (date), so the expected text
  // shows that nulls are written at both levels.
  Prefs prefs{true, 1700000000, std::nullopt, Found{"0.2.0", "Notes", std::nullopt}};
  const std::string text = updates_prefs_text(prefs);
  EXPECT_EQ(text,
            "{\n  \"consent\": true,\n  \"lastCheck\": 1700000000,\n  \"lastError\": null,\n"
            "  \"found\": {\n    \"version\": \"0.2.0\",\n    \"notes\": \"Notes\",\n"
            "    \"date\": null\n  }\n}");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  EXPECT_EQ(read_updates_prefs(file), prefs);
  // Unknown keys and white space around the object are no trouble: the answer is still read.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << R"( {"other": 1, "consent": false} )";
  EXPECT_EQ(read_updates_prefs(file).consent, false);
}

TEST(UpdatesVersions, NewerReleases) {
  struct Case {
    const char* found;
    bool newer;
  };
  const Case cases[] = {{"0.2", true},     {"v0.2", true},    {"vv0.2.0", true}, {"0.1.1", false},
                        {"0.1.01", false}, {"0.1", false},    {"0.1.1.1", true}, {"0.2-beta", false},
                        {"", false},       {"1..0", false},   {"+1.0", true},    {"V0.2", false},
                        {"0.1.0", false},  {"99999999999999999999.0", false}};
  for (const auto& c : cases) EXPECT_EQ(is_newer_release(c.found, "0.1.1"), c.newer) << c.found;
}

// ---------------------------------------------------------------------------------------------
// The flow against a loopback update server

constexpr std::string_view kOldProgram = "#!/bin/sh\necho old program\n";

// Member order matters here: ca_ must be built before trust_, which reads its certificate, and
// before server_, which takes it. The trust_ override makes the fetcher accept the loopback
// server's certificate for as long as the fixture lives.
class UpdateFlow : public ::testing::Test {
 public:
  // Puts a stand-alone program in a folder of its own, so an install can replace it and leftovers
  // beside it are easy to see. The release is 300 * 1024 + 11 = 307,211 bytes, far more than the
  // 1,000 bytes after which some tests stall the download. Its signature covers these exact bytes
  // and names the manifest's version in the trusted comment.
  void SetUp() override {
    program_ = dir_.path() / "bin" / "talvick";
    fs::create_directories(program_.parent_path());
    std::ofstream(program_, std::ios::binary) << kOldProgram;
    fs::permissions(program_, fs::perms(0755));
    release_bytes_ = std::string(300 * 1024, 'x') + "new program";
    manifest_ = manifest_for("0.2.0", server_.url("/download/talvick"),
                             signer_.sign(release_bytes_, "timestamp:1\tversion:0.2.0"));
  }

  // The publication time is late evening at -05:00, which is already 5 March in UTC. Tests expect
  // "2026-03-04", so the date must be taken as written and not converted.
  std::string manifest_for(std::string_view version, std::string url, std::string signature) {
    core::Json m = {{"version", version},
                    {"notes", "Faster."},
                    {"pub_date", "2026-03-04T23:30:00-05:00"},
                    {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
    return m.dump();
  }

  // Answers by path, with mutex_ held. A manifest request is counted before it may be held back,
  // so a test can see that it arrived while its reply is still outstanding. The wait gives up the
  // mutex, which lets the test read the count and clear hold_manifest_.
  HttpReply serve(const HttpExchange& request) {
    std::unique_lock lock(mutex_);
    if (request.target == "/updates/latest.json") {
      ++manifests_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return !hold_manifest_; });
      return manifest_reply_ ? *manifest_reply_ : HttpReply{200, manifest_};
    }
    if (request.target.starts_with("/hop/")) {
      // A redirect per hop left: /hop/2 → /hop/1 → /download/talvick
      const int left = std::stoi(request.target.substr(5));
      // With left = 5 the client is sent to /hop/4 and so on down to /hop/1, then to the download:
      // five redirects in all.
      std::string next = left > 1 ? "/hop/" + std::to_string(left - 1) : "/download/talvick";
      if (plain_redirect_) next = plain_redirect_->url("/download/talvick");
      return HttpReply{302, "", "text/plain", {{"Location", next}}};
    }
    if (request.target == "/download/talvick") {
      // download_reply_ says only how to answer (status, length, cut, stall). The body is filled
      // in at request time, so a change to release_bytes_ after signing reaches the client.
      HttpReply reply = download_reply_;
      reply.body = release_bytes_;
      reply.content_type = "application/octet-stream";
      return reply;
    }
    return {404, "no such thing"};
  }

  // Each call builds a fresh configuration that trusts the fixture's signer and names the
  // temporary program, so an install replaces that file. The stall limit is one second to keep the
  // stall test short; a test that needs a longer pause raises it before start().
  UpdateConfig config() {
    UpdateConfig c;
    c.endpoint = server_.url("/updates/latest.json");
    c.public_key = signer_.public_key_file();
    c.fetch.limits.stall_time = std::chrono::seconds(1);
    c.program = program_;
    c.program_args = {program_.string(), "--background"};
    return c;
  }

  // Updates registered in a headless app, with updates.json in the data folder.
  std::shared_ptr<Updates> start(UpdateConfig c, Prefs prefs = {}) {
    // Made in a statement of its own because c is moved from in the next one, and the order in
    // which call arguments are evaluated isn't fixed.
    auto fetcher = make_update_fetcher(c.fetch);
    updates_ = std::make_shared<Updates>(data() / "updates.json", prefs, std::move(c), fetcher,
                                         clock_);
    // Takes the place of a real restart, so the test process goes on and can look at the result.
    // It counts each call, and fails with restart_failure_ when a test has set one.
    updates_->restart = [this]() -> core::Status {
      ++restarts_;
      if (restart_failure_) return core::fail(*restart_failure_);
      return {};
    };
    commands_.states.manage(updates_);
    return updates_;
  }
  std::shared_ptr<Updates> start(Prefs prefs = {}) { return start(config(), prefs); }

  fs::path data() const { return dir_.path() / "data"; }
  // Reads the file afresh each time, so it shows what a restarted program would find. A missing
  // file gives all nulls, the same as an empty Prefs.
  Prefs saved() const { return read_updates_prefs(data() / "updates.json"); }
  std::string program_bytes() const { return core::read_file(program_).value_or(""); }
  std::vector<fs::path> program_folder() const {
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(program_.parent_path()))
      names.push_back(e.path().filename());
    // Directory iteration has no fixed order; sorting lets tests compare the whole folder, so an
    // unexpected leftover file fails them too.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Takes the lock because the server's handler raises this count while the test is running.
  int manifests() {
    std::lock_guard lock(mutex_);
    return manifests_;
  }
  std::vector<core::Json> events(std::string_view name) {
    std::vector<core::Json> out;
    for (const auto& e : commands_.app().emitted())
      if (e.event == name) out.push_back(e.payload);
    return out;
  }

  test::TempDir dir_{"talvick-updates-"};
  test::MinisignSigner signer_;
  test::TestCa ca_;
  test::ScopedEndpoints trust_{[this](core::Endpoints& e) { e.test.extra_ca_pem = ca_.ca_pem(); }};
  test::LoopbackTlsServer server_{ca_, [this](const HttpExchange& r) { return serve(r); }};
  // Milliseconds: 1,800,000,000 s in Unix time, the same moment the loop test uses as its start.
  core::ManualClock clock_{1'800'000'000'000};
  test::AppCommands commands_;
  std::shared_ptr<Updates> updates_;
  fs::path program_;
  std::string release_bytes_;
  std::string manifest_;

  std::mutex mutex_;
  std::condition_variable cv_;
  int manifests_ = 0;
  // Guarded by mutex_. After clearing it, notify cv_, or the handler goes on waiting.
  bool hold_manifest_ = false;
  // When set, it replaces the normal manifest reply, status included.
  std::optional<HttpReply> manifest_reply_;
  HttpReply download_reply_;
  int restarts_ = 0;
  std::optional<std::string> restart_failure_;
  // Not owned: it points to a plain http server local to one test. While set, each hop redirects
  // there and not to the next https step.
  test::LoopbackHttpServer* plain_redirect_ = nullptr;
};

TEST_F(UpdateFlow, StatusOfAFirstStart) {
  start();
  core::Json s = commands_.ok("updates_status");
  EXPECT_EQ(s.at("unavailable"), nullptr);
  EXPECT_EQ(s.at("consent"), nullptr);
  EXPECT_EQ(s.at("lastCheck"), nullptr);
  EXPECT_EQ(s.at("lastError"), nullptr);
  EXPECT_EQ(s.at("found"), nullptr);
  EXPECT_EQ(s.at("checking"), false);
  EXPECT_EQ(s.at("installing"), false);
  EXPECT_EQ(s.at("currentVersion"), "0.1.1");
  EXPECT_EQ(s.at("endpoint"), server_.url("/updates/latest.json"));
  EXPECT_EQ(s.at("sends"), core::Json::array({"Your IP address (as with any visit to a website)",
                                              "Talvick's version and your OS: \"Talvick/0.1.1 "
                                              "(linux; x86_64)\""}));
  // Looks at the text because lookups by key say nothing of order: the record must begin with
  // "unavailable", which with its brace, quotes and colon takes 15 characters.
  EXPECT_EQ(core::to_json_text(build_updates_status(*updates_)).substr(0, 15), R"({"unavailable":)");
}

TEST_F(UpdateFlow, WithoutAServerOrWithThePlaceholderKeyNothingIsContacted) {
  UpdateConfig no_host = config();
  no_host.endpoint.reset();
  EXPECT_EQ(updates_unavailable(no_host), "This build of Talvick has no update server.");
  UpdateConfig placeholder = config();
  placeholder.public_key = std::string(built_in_updater_public_key());
  EXPECT_EQ(updates_unavailable(placeholder), "This build of Talvick has no update signing key.");

  // Consent is given here, so the automatic check below stays silent because of the key and not
  // for want of a yes.
  start(placeholder, Prefs{true, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(commands_.ok("updates_status").at("unavailable"),
            "This build of Talvick has no update signing key.");
  EXPECT_EQ(commands_.refused("updates_check_now"),
            "This build of Talvick has no update signing key.");
  // An automatic check in a build that can't check answers success, since nobody asked for it;
  // only the check by hand is refused with the reason.
  EXPECT_TRUE(update_check(commands_.app(), *updates_, false));
  EXPECT_NE(commands_.refused("updates_install"), "");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdateFlow, ConsentIsSavedAndAnnounced) {
  start();
  core::Json s = commands_.ok("updates_set_consent", {{"on", true}});
  EXPECT_EQ(s.at("consent"), true);
  EXPECT_EQ(saved().consent, true);
  EXPECT_EQ(events("updates-changed").size(), 1u);
  commands_.ok("updates_set_consent", {{"on", true}});
  // The event follows each saved answer, even one that equals the last.
  EXPECT_EQ(events("updates-changed").size(), 2u);
  EXPECT_NE(commands_.refused("updates_set_consent", {{"on", "yes"}}), "");
  EXPECT_TRUE(server_.requests().empty());  // consent starts no check

  // Without a data folder the answer lives in memory only.
  auto memory = std::make_shared<Updates>(std::nullopt, Prefs{}, config(),
                                          make_update_fetcher(config().fetch), clock_);
  // With no path there is nothing to write, and that counts as success.
  EXPECT_TRUE(save_updates_prefs(*memory, Prefs{false}));
}

TEST_F(UpdateFlow, AnUnwritableFileKeepsTheValuesInMemoryAndSaysSo) {
  // An ordinary file stands where the data folder should be, so the save fails whatever the user's
  // file permissions are.
  std::ofstream(dir_.path() / "not-a-folder") << "a file where the data folder should be";
  updates_ = std::make_shared<Updates>(dir_.path() / "not-a-folder" / "updates.json", Prefs{},
                                       config(), make_update_fetcher(config().fetch), clock_);
  commands_.states.manage(updates_);
  EXPECT_TRUE(commands_.refused("updates_set_consent", {{"on", true}})
                  .starts_with("Couldn't save the update setting: "));
  // No event goes out when the save failed, although the new value is already in memory, as the
  // status below shows.
  EXPECT_TRUE(events("updates-changed").empty());
  EXPECT_TRUE(commands_.refused("updates_check_now")
                  .starts_with("Couldn't save the update setting: "));
  core::Json s = commands_.ok("updates_status");
  EXPECT_EQ(s.at("consent"), true);
  EXPECT_EQ(s.at("lastCheck"), clock_.now_ms() / 1000);
  EXPECT_EQ(s.at("found").at("version"), "0.2.0");
}

TEST_F(UpdateFlow, TheLoopChecksDailyWithConsentOnly) {
  struct Case {
    const char* what;
    Prefs prefs;
    bool checks;
  };
  // The loop's first turn comes 120 s after the start, so ages are counted from now + 120. A check
  // 86,399 s old is one second too fresh and one 86,400 s old is due. A last check at now + 130
  // gives an age of -10 s, which isn't due either.
  const std::int64_t now = 1'800'000'000;
  const Case cases[] = {
      {"no answer yet", Prefs{}, false},
      {"said no", Prefs{false}, false},
      {"allowed, never checked", Prefs{true}, true},
      {"allowed, checked 86,399 s before the turn", Prefs{true, now + 120 - 86'399}, false},
      {"allowed, checked 86,400 s before the turn", Prefs{true, now + 120 - 86'400}, true},
      {"allowed, a check in the future", Prefs{true, now + 130}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock_.set_wall(now * 1000);
    // Removes the file an earlier case saved; otherwise the wait for last_check below would end at
    // once on the old content.
    fs::remove_all(data());
    auto updates = std::make_shared<Updates>(data() / "updates.json", c.prefs, config(),
                                             make_update_fetcher(config().fetch), clock_);
    const int before = manifests();
    {
      UpdateLoop loop(commands_.app(), updates);
      // Time may move only once the loop's thread is asleep on the manual clock; an advance before
      // that could be missed or counted differently.
      ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
      clock_.advance(119'999);
      // A real pause, which gives a check made too early the time to reach the server and be seen.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(manifests(), before);  // not before 120 s
      // The wall time is set before the last millisecond wakes the loop, because the woken thread
      // reads it to work out the last check's age.
      clock_.set_wall(now * 1000 + 120'000);
      clock_.advance(1);
      if (c.checks) {
        // The outcome is saved at the end of a check, so a saved time means the request has been
        // answered too.
        ASSERT_TRUE(eventually([&] { return saved().last_check.has_value(); }));
        EXPECT_EQ(manifests(), before + 1);
        EXPECT_EQ(saved().last_check, now + 120);
        EXPECT_EQ(saved().found->version, "0.2.0");
        EXPECT_EQ(saved().found->date, "2026-03-04");
        // The next turn an hour later finds the check fresh.
        ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
        clock_.advance(3'600'000);
        ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
        EXPECT_EQ(manifests(), before + 1);
      } else {
        ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(manifests(), before);
        // A turn that decides not to check writes nothing, not even the preferences it was given.
        EXPECT_FALSE(fs::exists(data() / "updates.json"));
      }
    }
  }
}

TEST_F(UpdateFlow, FailedChecksAreRecordedAndKeepWhatWasFound) {
  start();
  core::Json s = commands_.ok("updates_check_now");
  EXPECT_EQ(s.at("found").at("version"), "0.2.0");
  EXPECT_EQ(s.at("found").at("notes"), "Faster.");
  EXPECT_EQ(s.at("found").at("date"), "2026-03-04");
  EXPECT_EQ(s.at("lastError"), nullptr);
  EXPECT_EQ(server_.requests().at(0).headers.at("user-agent"), "Talvick/0.1.1 (linux; x86_64)");

  struct Case {
    HttpReply reply;
    const char* error;
  };
  // The manifest request follows no redirect, so a 302 is an error like a 500. The 0.3.0 manifest
  // is newer but has no entry for this system; it must not replace the 0.2.0 already found.
  const Case cases[] = {
      {{500, "oops"}, "The update check failed: the update server answered with status 500"},
      {{302, ""}, "The update check failed: the update server answered with status 302"},
      {{200, "{not json"}, "The update check failed: the release manifest isn't valid JSON"},
      {{200, R"({"version":"0.3.0","platforms":{"windows-x86_64":{}}})"},
       "The update check failed: the release manifest has no entry for linux-x86_64"},
      {{200, R"({"notes":"x"})"}, "The update check failed: the release manifest has no version"},
  };
  for (const auto& c : cases) {
    manifest_reply_ = c.reply;
    // Moves the time on by 5 s per case, so lastCheck proves that a failed check is dated as well.
    clock_.set_wall(clock_.now_ms() + 5000);
    s = commands_.ok("updates_check_now");
    EXPECT_TRUE(s.at("lastError").get<std::string>().starts_with(c.error)) << s.dump();
    EXPECT_EQ(s.at("lastCheck"), clock_.now_ms() / 1000);
    EXPECT_EQ(s.at("found").at("version"), "0.2.0");
  }

  // Nothing newer: found and the pending release are cleared.
  manifest_reply_ = HttpReply{200, R"({"version":"0.1.1"})"};
  s = commands_.ok("updates_check_now");
  EXPECT_EQ(s.at("found"), nullptr);
  EXPECT_EQ(s.at("lastError"), nullptr);
  // Nothing is pending now, so the install has to ask the server first; one more request and no
  // download is the expected trace.
  const auto seen = server_.requests().size();
  EXPECT_EQ(commands_.refused("updates_install"), "There's no update to install right now.");
  EXPECT_EQ(server_.requests().size(), seen + 1);  // it checked, and downloaded nothing
}

TEST_F(UpdateFlow, ACheckByHandWaitsForTheRunningCheck) {
  start();
  {
    std::lock_guard lock(mutex_);
    hold_manifest_ = true;
  }
  auto first = commands_.call_async("updates_check_now");
  // Once the request has arrived, the first check surely holds check_lock, so the second call has
  // to queue behind it.
  ASSERT_TRUE(eventually([&] { return manifests() == 1; }));
  EXPECT_EQ(commands_.ok("updates_status").at("checking"), true);
  auto second = commands_.call_async("updates_check_now");
  // Still unanswered after 100 ms, and the count below is still 1: the second check waits before
  // it contacts the server.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(manifests(), 1);
  {
    std::lock_guard lock(mutex_);
    hold_manifest_ = false;
  }
  cv_.notify_all();
  EXPECT_TRUE(first.get().ok);
  auto answer = second.get();
  ASSERT_TRUE(answer.ok) << answer.error;
  // The second check asks the server itself once the first is done; it doesn't reuse the first
  // one's result.
  EXPECT_EQ(manifests(), 2);
  EXPECT_EQ(answer.value.at("checking"), false);
}

TEST_F(UpdateFlow, InstallReplacesTheProgramAndRestarts) {
  auto updates = start();
  auto background = std::make_shared<Background>(data());
  // The window is off screen before the install, which is why restartHidden is expected to be true
  // afterwards.
  background->window_shown = false;
  commands_.states.manage(background);
  commands_.ok("updates_check_now");
  const auto seen = server_.requests().size();
  const struct stat before = [&] {
    struct stat st {};
    ::stat(program_.c_str(), &st);
    return st;
  }();

  EXPECT_EQ(commands_.ok("updates_install"), nullptr);
  // Pending: no second look at the manifest, only the download.
  ASSERT_EQ(server_.requests().size(), seen + 1);
  EXPECT_EQ(server_.requests().back().target, "/download/talvick");
  EXPECT_EQ(restarts_, 1);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 300 KB of bytes.
  EXPECT_TRUE(program_bytes() == release_bytes_) << program_bytes().size();
  struct stat after {};
  ::stat(program_.c_str(), &after);
  // The new file must take over the old one's mode, above all the execute bits, or it couldn't be
  // started.
  EXPECT_EQ(after.st_mode, before.st_mode);
  // The replaced program stays beside the new one under the name previous_copy_of gives, until a
  // restarted program removes it.
  EXPECT_EQ(core::read_file(previous_copy_of(program_)).value_or(""), kOldProgram);
  EXPECT_EQ(program_folder(), (std::vector<fs::path>{"talvick", "talvick.previous"}));

  auto progress = events("updates-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().at("downloaded"), release_bytes_.size());
  EXPECT_EQ(progress.back().at("total"), release_bytes_.size());
  // Progress must rise strictly: no event repeats a count or goes back, and the last one equals
  // the full 307,211 bytes.
  for (std::size_t i = 1; i < progress.size(); ++i)
    EXPECT_GT(progress[i].at("downloaded"), progress[i - 1].at("downloaded"));
  auto note = background->settings_copy();
  EXPECT_EQ(note.restartHidden, true);
  EXPECT_EQ(note.restartNotedMs, static_cast<std::uint64_t>(clock_.now_ms()));

  // The restarted program removes the old copy once it has set up.
  remove_previous_copy(program_);
  EXPECT_EQ(program_folder(), (std::vector<fs::path>{"talvick"}));
}

// The restart note of an install never writes defaults over a background.json start-up couldn't
// read: that file is set aside with its bytes first.
TEST_F(UpdateFlow, TheRestartNoteSetsAnUnreadableBackgroundFileAside) {
  start();
  fs::create_directories(data());
  {
    std::ofstream(data() / "background.json", std::ios::binary) << "{\"dontOpenAtLogin\": tru";
  }
  auto background = std::make_shared<Background>(data());
  // Tells the state what start-up would have noted, so the first save knows that the file on disk
  // must be kept.
  background->note_unreadable_file();
  commands_.states.manage(background);
  EXPECT_EQ(commands_.ok("updates_install"), nullptr);
  EXPECT_EQ(restarts_, 1);

  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(data()))
    if (e.path().filename().string().starts_with("background.json.unreadable-"))
      aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(core::read_file(aside[0]).value_or(""), "{\"dontOpenAtLogin\": tru");
  auto saved = parse_background_settings(core::read_file(data() / "background.json").value_or(""));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->restartNotedMs);
}

TEST_F(UpdateFlow, ProgressWithoutALength) {
  start();
  // Without a length the total is unknown and stays null in each event, but the bytes received are
  // still counted to the end.
  download_reply_.no_length = true;
  EXPECT_EQ(commands_.ok("updates_install"), nullptr);  // checks first: nothing was pending
  auto progress = events("updates-progress");
  ASSERT_FALSE(progress.empty());
  for (const auto& p : progress) EXPECT_EQ(p.at("total"), nullptr);
  EXPECT_EQ(progress.back().at("downloaded"), release_bytes_.size());
  EXPECT_TRUE(program_bytes() == release_bytes_) << program_bytes().size();
}

TEST_F(UpdateFlow, FailedInstallsLeaveTheProgramAsItWas) {
  test::MinisignSigner stranger;
  struct Case {
    const char* what;
    std::string signature;
    std::string version = "0.2.0";
    std::function<void(UpdateFlow&)> arrange = [](UpdateFlow&) {};
    const char* reason;
  };
  const std::string good = signer_.sign(release_bytes_, "timestamp:1\tversion:0.2.0");
  // Each case has one fault, and the message must name it. The signatures are made over the good
  // bytes, before any case changes them; the tampered file differs in its last byte only, so its
  // length gives nothing away. A signature that names 0.1.9 is valid for the bytes but must not
  // pass for a release announced as 0.2.0.
  const Case cases[] = {
      {"tampered file", good, "0.2.0",
       [](UpdateFlow& f) { f.release_bytes_.back() = 'X'; },
       "the signature doesn't match the download"},
      {"another key", stranger.sign(release_bytes_, "version:0.2.0"), "0.2.0", {},
       "the update was signed with another key than this build's"},
      {"no version in the trusted comment", signer_.sign(release_bytes_, "timestamp:1"), "0.2.0",
       {}, "the signature names no version"},
      {"another version", signer_.sign(release_bytes_, "version:0.1.9"), "0.2.0", {},
       "the signature is for version 0.1.9, not 0.2.0"},
      {"legacy signature", signer_.sign(release_bytes_, "version:0.2.0", "Ed"), "0.2.0", {},
       "the update has a legacy signature, which isn't accepted"},
      {"not a signature", "bm90IGEgc2lnbmF0dXJl", "0.2.0", {},
       "the signature isn't a minisign signature"},
      {"the server fails", good, "0.2.0",
       [](UpdateFlow& f) { f.download_reply_.status = 503; },
       "the update server answered with status 503"},
      {"a cut body", good, "0.2.0",
       [](UpdateFlow& f) { f.download_reply_.cut_short = true; },
       "couldn't reach the update server"},
      {"a stall", good, "0.2.0",
       [](UpdateFlow& f) {
         // After 1,000 bytes the server pauses for 5 s, longer than the fixture's limit of one
         // second, so the client gives up first.
         f.download_reply_.stall_after = 1000;
         f.download_reply_.stall = std::chrono::milliseconds(5000);
       },
       "the download stalled"},
      {"the restart fails", good, "0.2.0",
       [](UpdateFlow& f) { f.restart_failure_ = "can't start the new version: nope"; },
       "can't start the new version: nope"},
  };
  auto updates = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes what the case before changed; the same fixture and Updates object serve all cases.
    release_bytes_ = std::string(300 * 1024, 'x') + "new program";
    download_reply_ = HttpReply{};
    restart_failure_.reset();
    // An empty {} in the table overrides the member's default with an empty function, and calling
    // that would throw.
    if (c.arrange) c.arrange(*this);
    manifest_ = manifest_for(c.version, server_.url("/download/talvick"), c.signature);
    commands_.ok("updates_check_now");
    const std::string error = commands_.refused("updates_install");
    EXPECT_TRUE(error.starts_with(std::string("The update couldn't be installed: ") + c.reason))
        << error;
    // Holds for the failed restart too: there the new program was already in place, so the old one
    // must be put back and no second copy may stay.
    EXPECT_TRUE(program_bytes() == kOldProgram) << program_bytes().size();
    EXPECT_EQ(program_folder(), (std::vector<fs::path>{"talvick"}));
    core::Json s = commands_.ok("updates_status");
    EXPECT_EQ(s.at("installing"), false);
    EXPECT_EQ(s.at("found").at("version"), "0.2.0");
    // The release is pending again: a second attempt downloads without checking.
    const auto manifests_before = manifests();
    (void)commands_.refused("updates_install");
    EXPECT_EQ(manifests(), manifests_before);
  }
}

TEST_F(UpdateFlow, ASecondInstallDuringTheDownloadIsRefusedAndTheFirstGoesOn) {
  UpdateConfig c = config();
  // Longer than the 2.5 s pause below, so the first download is slow but doesn't count as stalled.
  c.fetch.limits.stall_time = std::chrono::seconds(30);
  start(c);
  commands_.ok("updates_check_now");
  download_reply_.stall_after = 1000;
  download_reply_.stall = std::chrono::milliseconds(2500);
  auto first = commands_.call_async("updates_install");
  // Waits until the download has begun; only then is the install surely under way with its release
  // taken.
  ASSERT_TRUE(eventually([&] {
    auto seen = server_.requests();
    return !seen.empty() && seen.back().target == "/download/talvick";
  }));
  EXPECT_EQ(commands_.ok("updates_status").at("installing"), true);
  // The first took the pending release: the second checks by hand, then finds an install running.
  const int manifests_before = manifests();
  EXPECT_EQ(commands_.refused("updates_install"), "An update is already being installed.");
  EXPECT_EQ(manifests(), manifests_before + 1);
  auto answer = first.get();
  ASSERT_TRUE(answer.ok) << "[" << answer.error << "] " << answer.value.dump();
  EXPECT_EQ(restarts_, 1);
  EXPECT_TRUE(program_bytes() == release_bytes_);
}

TEST_F(UpdateFlow, TheManifestComesOverHttpsOnly) {
  test::LoopbackHttpServer plain([](const HttpExchange&) { return HttpReply{200, "{}"}; });
  UpdateConfig c = config();
  c.endpoint = plain.url("/updates/latest.json");
  start(c);
  // The address is rejected as the check's outcome, not as a refused command, and the plain server
  // must see no request at all.
  EXPECT_EQ(commands_.ok("updates_check_now").at("lastError"),
            "The update check failed: the address isn't https");
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(UpdateFlow, DownloadsFollowHttpsRedirectsOnly) {
  test::LoopbackHttpServer plain([](const HttpExchange&) { return HttpReply{200, "{}"}; });
  start();
  // Five redirects are followed; a sixth, or one to plain http, is not.
  const struct {
    const char* what;
    std::string url;
    bool plain_hop;
    const char* error;
  } cases[] = {
      {"to plain http", server_.url("/hop/1"), true, "the address isn't https"},
      {"six redirects", server_.url("/hop/6"), false, "the update server answered with status 302"},
      {"five redirects", server_.url("/hop/5"), false, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    plain_redirect_ = k.plain_hop ? &plain : nullptr;
    manifest_ = manifest_for("0.2.0", k.url,
                             signer_.sign(release_bytes_, "timestamp:1\tversion:0.2.0"));
    commands_.ok("updates_check_now");
    if (k.error) {
      EXPECT_EQ(commands_.refused("updates_install"),
                std::string("The update couldn't be installed: ") + k.error);
      EXPECT_TRUE(program_bytes() == kOldProgram);
    } else {
      EXPECT_EQ(commands_.ok("updates_install"), nullptr);
      EXPECT_TRUE(program_bytes() == release_bytes_);
    }
  }
  EXPECT_TRUE(plain.requests().empty());
}

TEST(UpdateConfigInForce, TheServerIsTheEndpointsTablesAndTheKeyTheOneSet) {
  EXPECT_EQ(core::endpoints()->talvick_updates, core::built_in_update_origin());
  {
    test::ScopedEndpoints none([](core::Endpoints& e) { e.talvick_updates.clear(); });
    EXPECT_FALSE(built_in_update_config({}).endpoint);
  }
  test::ScopedEndpoints local([](core::Endpoints& e) { e.talvick_updates = "https://127.0.0.1:4431"; });
  EXPECT_EQ(built_in_update_config({}).public_key, built_in_updater_public_key());
  set_updater_public_key("a test key");
  UpdateConfig c = built_in_update_config({"--background"});
  // The key is set for the whole process, so the built-in one is put back at once, before an
  // expectation can fail; c keeps its own copy.
  set_updater_public_key(std::string(built_in_updater_public_key()));
  EXPECT_EQ(c.endpoint, "https://127.0.0.1:4431/updates/latest.json");
  EXPECT_EQ(c.public_key, "a test key");
  EXPECT_EQ(c.program_args.back(), "--background");
}

TEST_F(UpdateFlow, AnUnwritableFolderFailsBeforeTheDownload) {
  UpdateConfig c = config();
  // The program's folder doesn't exist, so nothing can be written beside it. The request count
  // shows that this is found out before any byte is downloaded.
  c.program = dir_.path() / "missing-folder" / "talvick";
  start(c);
  commands_.ok("updates_check_now");
  const auto seen = server_.requests().size();
  EXPECT_TRUE(commands_.refused("updates_install")
                  .starts_with("The update couldn't be installed: can't write beside the program"));
  EXPECT_EQ(server_.requests().size(), seen);
}

TEST(UpdateRestart, TheSameProcessRunsTheNewProgramWithItsArguments) {
  test::TempDir dir;
  const fs::path program = dir.path() / "talvick";
  const fs::path out = dir.path() / "out.txt";
  // The script writes its own process id and arguments. The id can equal the forked child's only
  // if the program was replaced within the same process, not started as a new one.
  std::ofstream(program) << "#!/bin/sh\necho \"$$ $*\" > '" << out.string() << "'\n";
  fs::permissions(program, fs::perms(0755));
  pid_t child = ::fork();
  if (child == 0) {
    (void)restart_program(program, {program.string(), "--background", "two words"});
    ::_exit(99);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // The child leaves with 99 if restart_program comes back, so 0 means the script itself ran to
  // its end.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(core::read_file(out).value_or(""),
            std::to_string(child) + " --background two words\n");

  // A program that can't be started: the call comes back with the reason.
  auto failed = restart_program(dir.path() / "missing", {"missing"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("can't start the new version: "));
}

}  // namespace
}  // namespace talvick::app
