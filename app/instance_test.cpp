/*
 * Exercises the single-instance hand-over from both ends: claiming the channel, serving show
 * requests on it and releasing it. run_copy plays the running copy inside the test process, with
 * its listener on rt_, while Peer runs launches as separate processes. Where exact bytes or timing
 * matter, a socket pair, answer_with or RawClient takes the place of one side. The test thread
 * makes the blocking calls while the handlers run on rt_, which is why the counters raised by the
 * show hooks are atomic.
 */
#include "app/instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>

#include "core/files.h"
#include "tests/support/peer_process.h"

extern char** environ;

namespace talvick::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ChannelKind;

using test::Peer;

// Every test has its own runtime and local data folders under a short /tmp name (socket paths
// must fit in 108 bytes).
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvk-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directory(root_ / "rt");
    // Owner-only access is what the XDG rules ask of a runtime folder.
    fs::permissions(root_ / "rt", fs::perms::owner_all);
    // HOME and XDG_STATE_HOME are not changed here but are saved as well, because
    // ClaimFailureRunsWithoutSingleInstance unsets them. An unset variable is kept as nullopt, so
    // that TearDown can tell it from one set to an empty text.
    for (const char* name : {"XDG_RUNTIME_DIR", "LOCALAPPDATA", "XDG_STATE_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    ::setenv("XDG_RUNTIME_DIR", (root_ / "rt").c_str(), 1);
    ::setenv("LOCALAPPDATA", (root_ / "la").c_str(), 1);
  }
  void TearDown() override {
    for (auto& [name, v] : saved_) {
      if (v)
        ::setenv(name.c_str(), v->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // The error code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Claims "app" in this process and serves it as the running copy would, with `show` as the
  // hook that brings the main window forward.
  std::shared_ptr<Instance> run_copy(ShowMainWindow show) {
    auto launch = claim_single_instance();
    EXPECT_EQ(launch.outcome, LaunchOutcome::RunningCopy);
    // An ASSERT macro needs a function returning void, so failure is reported as a null pointer,
    // which callers check with ASSERT_TRUE.
    if (!launch.listener) return nullptr;
    auto instance = std::make_shared<Instance>(std::move(launch.listener));
    // Registering the instance lets release_instance(states_) find it. The listener is still
    // inside at this point, so the take below gets it, and a later release only has the stop
    // signal to set.
    states_.manage(instance);
    auto listener = instance->take_listener();
    spawn_instance_listener(rt_, std::move(*listener), instance->stop.subscribe(), std::move(show));
    return instance;
  }

  fs::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
  States states_;
  // Declared last and so destroyed first: the runtime goes before states_ and the other members.
  core::Runtime rt_{2, 1};
};

TEST_F(InstanceTest, FirstLaunchBecomesTheRunningCopyQuietly) {
  testing::internal::CaptureStderr();
  auto launch = claim_single_instance();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(launch.outcome, LaunchOutcome::RunningCopy);
  ASSERT_TRUE(launch.listener);
  EXPECT_EQ(launch.listener->kind(), ChannelKind::App);
}

// With these three unset as well as no usable data folder, the claim fails for a reason other than
// AlreadyListening. The claim loop then returns in its first round instead of retrying for the 5 s
// window.
TEST_F(InstanceTest, ClaimFailureRunsWithoutSingleInstance) {
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("HOME");
  testing::internal::CaptureStderr();
  auto launch = claim_single_instance();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "background: second launches won't be handled: no app data folder\n");
  EXPECT_EQ(launch.outcome, LaunchOutcome::WithoutSingleInstance);
  EXPECT_FALSE(launch.listener);
}

TEST_F(InstanceTest, SecondLaunchHandsOverToTheRunningCopy) {
  std::atomic<int> shown = 0;
  auto instance = run_copy([&] { ++shown; });
  ASSERT_TRUE(instance);
  Peer second({TALVICK_CHANNEL_PEER, "start"});
  second.write_line("go");
  EXPECT_EQ(second.read_line(), "handed-over");
  EXPECT_EQ(second.wait(), 0);
  // No waiting is needed: the copy calls the hook before it writes "ok", so the count is already
  // raised when the peer reports the hand-over.
  EXPECT_EQ(shown.load(), 1);
}

TEST_F(InstanceTest, ThreeLaunchesAtOnceLeaveOneRunningCopy) {
  std::vector<std::unique_ptr<Peer>> launches;
  // All three processes are started before the first one is told to go, so that their claims come
  // close together and really compete.
  for (int i = 0; i < 3; ++i) {
    launches.push_back(
        std::make_unique<Peer>(std::vector<std::string>{TALVICK_CHANNEL_PEER, "start"}));
    ASSERT_TRUE(launches.back()->started());
  }
  for (auto& l : launches) l->write_line("go");
  std::vector<std::string> outcomes;
  for (auto& l : launches) outcomes.push_back(l->read_line().value_or("<none>"));
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "running"), 1);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "handed-over"), 2);
  // The two launches that handed over are waited for at once; the running one is first read for
  // its two "shown" lines and is waited for only after its stdin is closed.
  for (std::size_t i = 0; i < launches.size(); ++i) {
    if (outcomes[i] != "running") {
      EXPECT_EQ(launches[i]->wait(), 0);
      continue;
    }
    // The running copy showed its window once for each of the other two.
    EXPECT_EQ(launches[i]->read_line(), "shown");
    EXPECT_EQ(launches[i]->read_line(), "shown");
  }
  for (auto& l : launches) l->close_stdin();
  for (std::size_t i = 0; i < launches.size(); ++i) {
    if (outcomes[i] == "running") {
      EXPECT_EQ(launches[i]->wait(), 0);
    }
  }
}

TEST_F(InstanceTest, QuittingCopyDoesNotAnswerAndTheNewLaunchTakesOver) {
  std::atomic<int> shown = 0;
  // The copy begins to quit while it handles the request.
  auto instance = run_copy([&] {
    // The stop is set before the hook returns, so serve_connection sees it in its second check and
    // closes without "ok". The accept loop wakes on the same signal and drops the listener. The
    // second launch reads an empty line, pauses and claims again, this time with success.
    ++shown;
    release_instance(states_);
  });
  ASSERT_TRUE(instance);
  Peer second({TALVICK_CHANNEL_PEER, "start"});
  second.write_line("go");
  EXPECT_EQ(second.read_line(), "running");
  EXPECT_EQ(shown.load(), 1);
  EXPECT_TRUE(instance->stop.is_set());
  EXPECT_EQ(second.wait(), 0);
}

TEST_F(InstanceTest, SilentCopyEndsTheLaunchAfterTheClaimWindow) {
  // A copy that holds the channel but never serves it.
  auto held = platform::claim_channel_pipe(ChannelKind::App);
  ASSERT_TRUE(held) << held.error().message();
  // If each exchange uses its full 150 ms, rounds start at about 0, 250 and 500 ms. The third ends
  // near 650 ms, past the 600 ms window, and gives NoAnswer. The deadline is checked only after an
  // exchange, so the window can be overrun by one.
  InstanceTiming timing;
  timing.claim_window = 600ms;
  timing.claim_pause = 100ms;
  timing.exchange_limit = 150ms;
  testing::internal::CaptureStderr();
  auto launch = claim_single_instance(timing);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "talvick: another copy of Talvick holds the app channel but isn't answering\n");
  EXPECT_EQ(launch.outcome, LaunchOutcome::NoAnswer);
  EXPECT_FALSE(launch.listener);
}

// One connection against handle_instance_connection, over a connected socket pair.
struct Exchange {
  std::string request;
  bool close_after_request = true;  // the end of the stream follows the request
  // Before sets the stop ahead of the connection, so the hook must not run; DuringShow sets it
  // inside the hook, so the window is shown but no answer follows.
  enum class Stop { Never, Before, DuringShow } stop = Stop::Never;
  // All bytes sent before the handler closes; empty means closed without an answer.
  std::string answer;
  int shown = 0;
};

TEST_F(InstanceTest, ConnectionAnswersOnlyAShowWhileNotStopping) {
  // The whole trimmed line must equal "show": " show\r\n" passes after trimming, "show please"
  // does not. "\xffshow" is rejected earlier, since read_line returns nothing for text that is not
  // UTF-8.
  const Exchange cases[] = {
      {"show\n", false, Exchange::Stop::Never, "ok\n", 1},
      {"show", true, Exchange::Stop::Never, "ok\n", 1},  // no final line feed
      {" show\r\n", false, Exchange::Stop::Never, "ok\n", 1},
      {"SHOW\n", false, Exchange::Stop::Never, "", 0},
      {"show please\n", false, Exchange::Stop::Never, "", 0},
      {"", true, Exchange::Stop::Never, "", 0},
      {"\xffshow\n", false, Exchange::Stop::Never, "", 0},
      {"show\n", false, Exchange::Stop::Before, "", 0},
      {"show\n", false, Exchange::Stop::DuringShow, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    platform::StopSignal stop;
    if (c.stop == Exchange::Stop::Before) stop.set();
    std::atomic<int> shown = 0;
    platform::ChannelStream server(rt_.io()), client(rt_.io());
    asio::local::connect_pair(server, client);
    auto handled = asio::co_spawn(rt_.io(),
                                  handle_instance_connection(
                                      std::move(server),
                                      [&] {
                                        ++shown;
                                        if (c.stop == Exchange::Stop::DuringShow) stop.set();
                                      },
                                      stop.subscribe()),
                                  asio::use_future);
    asio::write(client, asio::buffer(c.request));
    // Only the sending half is shut down, so the client can still read the answer.
    if (c.close_after_request) client.shutdown(asio::socket_base::shutdown_send);
    // Waiting here gives shown its final value and keeps stop and shown alive for as long as the
    // hook refers to them.
    handled.get();
    std::string answer;
    // Reading to the end finishes with an error such as eof by design, so ec is not checked.
    boost::system::error_code ec;
    asio::read(client, asio::dynamic_buffer(answer), ec);  // to the end: the handler closed it
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(shown.load(), c.shown);
  }
}

// A running copy that answers each request with fixed bytes; returns the request it read.
asio::awaitable<std::string> answer_with(platform::ChannelListener& l, std::string answer) {
  // The listener is only borrowed, so the caller has to wait for this coroutine before using the
  // listener again or dropping it.
  auto pipe = co_await platform::check_pipe_client_user(l);
  if (!pipe) co_return "accept failed";
  std::string request;
  auto [ec, n] = co_await asio::async_read_until(*pipe, asio::dynamic_buffer(request), '\n',
                                                 asio::as_tuple(asio::use_awaitable));
  // The two failure texts differ from any real request, so the caller's comparison shows which
  // step failed.
  if (ec) co_return "read failed";
  // With an empty answer nothing is sent, and the client just sees the stream end when the pipe is
  // dropped.
  co_await asio::async_write(*pipe, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  co_return request;
}

TEST_F(InstanceTest, OnlyAnExactOkCountsAsAnswer) {
  auto l = platform::claim_channel_pipe(ChannelKind::App);
  ASSERT_TRUE(l) << l.error().message();
  // Only the first line counts: "no\nok\n" is cut to "no" and refused. "ok" without a line feed
  // passes because the end of the stream also ends the line.
  const struct {
    std::string answer;
    bool accepted;
  } cases[] = {
      {"ok\n", true},  {"ok\r\n", true},  {"ok", true}, {" ok \n", true},
      {"OK\n", false}, {"okay\n", false}, {"", false},  {"no\nok\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto served = asio::co_spawn(rt_.io(), answer_with(*l, c.answer), asio::use_future);
    bool ok = rt_.block_on(send_show_to_running_copy(l->path()));
    // Getting the result also makes sure this round has let go of the listener before the next one
    // accepts on it.
    EXPECT_EQ(served.get(), "show\n");
    EXPECT_EQ(ok, c.accepted);
  }
}

// A raw client of the running copy's socket, as any local program could be.
class RawClient {
 public:
  // A constructor can't report failure here, so a missing token, path or server leaves fd_ at -1;
  // tests look at connected() before relying on the client.
  RawClient() {
    auto token = platform::read_channel_token(ChannelKind::App);
    if (!token) return;
    auto path = platform::channel_socket_path(ChannelKind::App, *token);
    if (!path) return;
    // Close-on-exec keeps the descriptor out of child processes, where a copy would hold the
    // connection open.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path->c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  // The server may have closed the connection already: no SIGPIPE for that.
  void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything the server sends until it closes the connection; "<still open>" when it has
  // not closed it within `patience` (a limit that only keeps a broken test from hanging).
  std::string read_to_end(std::chrono::milliseconds patience = 10s) {
    std::string out;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // The limit applies to each wait for data, not to the whole read.
      if (::poll(&p, 1, static_cast<int>(patience.count())) <= 0) return "<still open>";
      char buf[256];
      auto n = ::read(fd_, buf, sizeof buf);
      // A read error counts as closed too: when the server closes with request bytes still unread,
      // this end can get a reset instead of a plain end of stream.
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

TEST_F(InstanceTest, AConnectionThatSendsNothingIsClosed) {
  std::atomic<int> shown = 0;
  auto instance = run_copy([&] { ++shown; });
  ASSERT_TRUE(instance);
  RawClient silent;
  ASSERT_TRUE(silent.connected());
  // The copy closes after its default read limit of 1 s, well inside the 10 s patience.
  EXPECT_EQ(silent.read_to_end(), "");
  EXPECT_EQ(shown.load(), 0);
  // The copy still serves the next launch.
  EXPECT_TRUE(rt_.block_on(send_show_to_running_copy(
      *platform::channel_socket_path(ChannelKind::App,
                                     *platform::read_channel_token(ChannelKind::App)))));
  EXPECT_EQ(shown.load(), 1);
}

TEST_F(InstanceTest, ConnectionsBeyondTheCapAreClosedUnanswered) {
  auto launch = claim_single_instance();
  ASSERT_TRUE(launch.listener);
  auto instance = std::make_shared<Instance>(std::move(launch.listener));
  states_.manage(instance);
  std::atomic<int> shown = 0;
  // A read limit long enough that the held connections stay for the whole test.
  spawn_instance_listener(rt_, *instance->take_listener(), instance->stop.subscribe(),
                          [&] { ++shown; }, 1s, InstanceServing{60s, 3});
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(held.back()->connected());
  }
  // The held ones are accepted in the order they came; the next one finds no room.
  RawClient beyond;
  // The kernel completes a connect before the server accepts it, so even a connection over the cap
  // counts as connected; the refusal shows only as a close.
  ASSERT_TRUE(beyond.connected());
  beyond.send("show\n");
  EXPECT_EQ(beyond.read_to_end(), "");
  EXPECT_EQ(shown.load(), 0);
  // A held connection that speaks is answered, and its place is free again afterwards.
  held[0]->send("show\n");
  // Reading to the end matters: serve_counted gives the place back before it closes the pipe, so
  // once the close is seen, the next client is sure to find room beside the two still held.
  EXPECT_EQ(held[0]->read_to_end(), "ok\n");
  RawClient next;
  next.send("show\n");
  EXPECT_EQ(next.read_to_end(), "ok\n");
  // One for held[0] and one for next; the connection over the cap was dropped before its line was
  // read.
  EXPECT_EQ(shown.load(), 2);
}

TEST_F(InstanceTest, ReleaseSetsTheStopAndFreesAnUntakenListener) {
  release_instance(states_);  // nothing registered: nothing happens
  auto launch = claim_single_instance();
  ASSERT_TRUE(launch.listener);
  // Copied before the listener is moved away, to check the socket file after the release.
  auto path = launch.listener->path();
  auto instance = std::make_shared<Instance>(std::move(launch.listener));
  states_.manage(instance);
  release_instance(states_);
  EXPECT_TRUE(instance->stop.is_set());
  EXPECT_FALSE(instance->take_listener());
  // symlink_status looks at the entry itself without following a link, so a leftover of any type
  // would be found.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  // The next launch becomes the running copy.
  auto next = claim_single_instance();
  EXPECT_EQ(next.outcome, LaunchOutcome::RunningCopy);
}

TEST_F(InstanceTest, RunningCopyOfAnotherUserIsNotAskedToShow) {
  if (::geteuid() != 0 || !::getpwnam("nobody") || ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root to run a process as the user nobody";
  // The other user's program lives in a folder that user can pass.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::others_exec);
  // The copy gives the other user a program it can reach and run, wherever the built one lies.
  auto peer = root_ / "peer";
  fs::copy_file(TALVICK_CHANNEL_PEER, peer);
  fs::permissions(peer, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const passwd* nobody = ::getpwnam("nobody");
  // The other user must own its runtime and data folders to create its channel in them.
  for (const char* d : {"nrt", "nla"}) {
    fs::create_directory(root_ / d);
    ASSERT_EQ(::chown((root_ / d).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  Peer other(
      {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", peer.native(),
       "start"},
      {{"XDG_RUNTIME_DIR", (root_ / "nrt").native()}, {"LOCALAPPDATA", (root_ / "nla").native()}});
  other.write_line("go");
  ASSERT_EQ(other.read_line(), "running");
  // The token is read straight from the other user's data folder, and the socket path is put
  // together by hand, because this process's own variables point at different folders.
  auto token = core::read_file(root_ / "nla" / "app.talvick" / "run" / "app.pipe");
  ASSERT_TRUE(token);
  auto path = root_ / "nrt" / "talvick" / ("talvick-" + *token + "-app");
  // Root is not held back by folder permissions, so the refusal has to come from the check of the
  // user the server runs under.
  EXPECT_FALSE(rt_.block_on(send_show_to_running_copy(path)));
  EXPECT_EQ(other.wait(), 0);
  // Read after the process has ended, so no line can still be on its way.
  EXPECT_EQ(other.read_line(), std::nullopt);  // it never printed "shown"
}

}  // namespace
}  // namespace talvick::app
