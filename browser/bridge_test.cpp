#include "browser/bridge.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "browser/messages.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_env.h"

namespace talvick::browser::bridge {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kOtherUsersBrowser = 99999;

// A host's side of the channel, as a blocking socket.
class Host {
 public:
  Host() {
    auto token = platform::read_channel_token(platform::ChannelKind::Tabs);
    auto path = platform::channel_socket_path(platform::ChannelKind::Tabs, token.value_or(""));
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path->c_str());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Host() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  void send(std::string_view line) { ASSERT_EQ(::send(fd_, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size())); }
  void hello(std::uint32_t pid, std::string origin = "chrome-extension://" + std::string(kExtensionId) + "/") {
    send(hello_text({pid, std::move(origin), "9.9"}) + "\n");
  }
  // What the application wrote until it closed the connection or 10 s passed.
  std::string read_some(std::size_t want) {
    std::string out;
    char buf[256];
    while (out.size() < want) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Whether the application closed the connection (end of stream).
  bool closed_by_peer() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvb-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directory(root_ / "rt");
    fs::permissions(root_ / "rt", fs::perms::owner_all);
    env_.set("XDG_RUNTIME_DIR", (root_ / "rt").string());
    env_.set("LOCALAPPDATA", (root_ / "la").string());
  }
  void TearDown() override {
    stop_.reset();
    runtime_.reset();
    fs::remove_all(root_);
  }

  BridgeContext context(BridgeTimes times = {}) {
    BridgeContext c;
    c.tabs = tabs_;
    c.bridge = bridge_;
    c.emit_tabs_changed = [this] { ++events_; };
    c.stop = stop_->subscribe();
    c.is_own_process = [](std::uint32_t pid) { return pid != kOtherUsersBrowser; };
    c.times = times;
    return c;
  }
  void start(BridgeTimes times = {}) {
    spawn_browser_bridge(*runtime_, context(times));
    ASSERT_TRUE(test::eventually([&] { return bridge_->get().listening; }));
  }

  fs::path root_;
  test::ScopedEnv env_;
  std::shared_ptr<BrowserTabs> tabs_ = std::make_shared<BrowserTabs>();
  std::shared_ptr<Bridge> bridge_ = std::make_shared<Bridge>();
  std::atomic<int> events_{0};
  std::unique_ptr<core::Runtime> runtime_ = std::make_unique<core::Runtime>(2, 1);
  std::unique_ptr<platform::StopSignal> stop_ = std::make_unique<platform::StopSignal>();
};

TEST_F(BridgeTest, AHostIsAcceptedAskedForTabsAndRemovedWhenItGoes) {
  start();
  EXPECT_EQ(bridge_->get(), (BridgeStatus{true, true, std::nullopt}));
  Host host;
  ASSERT_TRUE(host.connected());
  host.hello(4242);
  EXPECT_EQ(host.read_some(kRefreshLine.size()), kRefreshLine);
  ASSERT_TRUE(test::eventually([&] { return tabs_->copy().size() == 1; }));
  EXPECT_EQ(events_, 1);
  EXPECT_EQ(tabs_->copy()[0].version, "9.9");
  EXPECT_EQ(tabs_->copy()[0].browser_pid, 4242u);

  // Garbage after the hello is skipped; the connection stays.
  host.send("nonsense\n");
  host.send("{\"type\":\"tabs\",\"browser\":\"Chromium\",\"tabs\":[{\"id\":1,\"title\":\"One\"}]}\r\n");
  ASSERT_TRUE(test::eventually([&] {
    auto e = tabs_->copy();
    return e.size() == 1 && e[0].tabs.size() == 1;
  }));
  EXPECT_EQ(tabs_->copy()[0].browser, "Chromium");
  // Without "browser" the message is ignored and the earlier tabs stay.
  host.send("{\"type\":\"tabs\",\"tabs\":[]}\n");
  host.send("{\"type\":\"tabs\",\"browser\":\"Chromium\",\"tabs\":[{\"id\":1},{\"id\":2}]}\n");
  ASSERT_TRUE(test::eventually([&] { return tabs_->copy()[0].tabs.size() == 2; }));
  EXPECT_EQ(events_, 1);  // no event for a report

  host.close();
  ASSERT_TRUE(test::eventually([&] { return tabs_->copy().empty(); }));
  EXPECT_TRUE(test::eventually([&] { return events_ == 2; }));
}

TEST_F(BridgeTest, HostsThatFailTheirHelloLeaveNoTrace) {
  BridgeTimes times;
  times.hello_within = std::chrono::milliseconds(300);
  start(times);
  const std::string other_extension = "chrome-extension://" + std::string(32, 'b') + "/";
  const struct {
    const char* what;
    std::string first;
  } cases[] = {
      {"another extension", hello_text({4242, other_extension, "1"}) + "\n"},
      {"not a hello", "{\"type\":\"tabs\",\"browser\":\"B\",\"tabs\":[]}\n"},
      {"garbage", "hello\n"},
      {"another user's browser",
       hello_text({kOtherUsersBrowser, "chrome-extension://" + std::string(kExtensionId), "1"}) + "\n"},
      {"silent", ""},
  };
  for (const auto& c : cases) {
    Host host;
    ASSERT_TRUE(host.connected()) << c.what;
    if (!c.first.empty()) host.send(c.first);
    EXPECT_TRUE(host.closed_by_peer()) << c.what;
    EXPECT_TRUE(tabs_->copy().empty()) << c.what;
    EXPECT_EQ(events_, 0) << c.what;
  }
}

TEST_F(BridgeTest, TwoProfilesAndAClosedRightAfterHello) {
  start();
  Host a, b;
  a.hello(100);
  b.hello(100);
  EXPECT_EQ(a.read_some(kRefreshLine.size()), kRefreshLine);
  EXPECT_EQ(b.read_some(kRefreshLine.size()), kRefreshLine);
  ASSERT_TRUE(test::eventually([&] { return tabs_->copy().size() == 2; }));
  a.close();
  ASSERT_TRUE(test::eventually([&] { return tabs_->copy().size() == 1; }));
  EXPECT_TRUE(test::eventually([&] { return events_ == 3; }));
  {
    Host c;
    c.hello(100);
  }  // closed right after the hello: still accepted and ended
  EXPECT_TRUE(test::eventually([&] { return events_ == 5; }));
  EXPECT_EQ(tabs_->copy().size(), 1u);
}

TEST_F(BridgeTest, AnotherCopyHoldingTheChannelIsReportedAfterTheWait) {
  auto held = platform::claim_channel_pipe(platform::ChannelKind::Tabs);
  ASSERT_TRUE(held);
  BridgeTimes times;
  times.claim_for = std::chrono::milliseconds(400);
  times.claim_every = std::chrono::milliseconds(50);
  spawn_browser_bridge(*runtime_, context(times));
  EXPECT_EQ(bridge_->get(), (BridgeStatus{true, false, std::nullopt}));  // still claiming
  ASSERT_TRUE(test::eventually([&] { return bridge_->get().error.has_value(); }));
  EXPECT_EQ(bridge_->get(),
            (BridgeStatus{true, false, "another copy of Talvick is already receiving browser tabs"}));
}

TEST_F(BridgeTest, AChannelLetGoWithinTheWaitIsTakenOver) {
  auto held = std::make_optional(platform::claim_channel_pipe(platform::ChannelKind::Tabs));
  ASSERT_TRUE(*held);
  BridgeTimes times;
  times.claim_every = std::chrono::milliseconds(50);
  spawn_browser_bridge(*runtime_, context(times));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  held.reset();
  EXPECT_TRUE(test::eventually([&] { return bridge_->get().listening; }));
}

TEST(BridgeState, PoisonedReadsEmpty) {
  Bridge b;
  b.set({true, true, std::nullopt});
  b.poison();
  b.set({true, false, "x"});
  EXPECT_EQ(b.get(), BridgeStatus{});
  EXPECT_TRUE(is_process_of_this_user(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(is_process_of_this_user(0));
  EXPECT_FALSE(is_process_of_this_user(4'000'000'000u));
}

}  // namespace
}  // namespace talvick::browser::bridge
