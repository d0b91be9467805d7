// The program in its native-messaging host mode, as Chrome runs it: frames on standard input and
// output, the application's bridge listener in this test process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "browser/bridge.h"
#include "browser/messages.h"
#include "core/files.h"
#include "core/json.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_env.h"

// The spawned host receives this process's environment, so the folders HostMode sets reach it too.
extern char** environ;

namespace talvick::browser {
namespace {

namespace fs = std::filesystem;

const std::string kOrigin = "chrome-extension://" + std::string(kExtensionId) + "/";

// The program started with pipes on its standard input and output and its standard error in a
// file.
class HostProcess {
 public:
  HostProcess(const std::string& origin, const fs::path& err) : err_(err) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child must not keep the writing end of its own input: the pipe would still have a
    // writer, and the host would never see it end after close_input().
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string program = TALVICK_PROGRAM;
    char* argv[] = {program.data(), const_cast<char*>(origin.c_str()), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // With the parent's copy of out[1] closed, the host's exit leaves that pipe without a writer,
    // so read_exactly() sees the end instead of waiting out its poll.
    to_ = in[1];
    from_ = out[0];
  }
  ~HostProcess() {
    close_input();
    if (from_ >= 0) ::close(from_);
    // Once wait() has collected the exit, the pid may belong to another process, so it must not be
    // signalled.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void write(std::string_view bytes) {
    // The write blocks until the pipe has taken everything, so a frame larger than the pipe goes
    // out only as fast as the host reads it.
    ASSERT_EQ(::write(to_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_input() {
    if (to_ >= 0) ::close(to_);
    // The destructor calls this again; -1 keeps it from closing a descriptor number that may have
    // been reused by then.
    to_ = -1;
  }
  // The next frame the host wrote, within 10 s; none at the end or the time.
  std::optional<std::string> frame() {
    auto bytes = read_exactly(4);
    if (!bytes) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes->data());
    std::uint32_t n = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    return read_exactly(n);
  }
  // The exit code, within 10 s; -1 when the host is still running.
  int wait() {
    // 1000 tries 10 ms apart make the 10 s. A host ended by a signal gives -2, which matches no
    // exit code and differs from the -1 for one still running.
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      }
      ::usleep(10'000);
    }
    return -1;
  }
  std::string error_text() const { return core::read_file(err_).value_or(""); }

 private:
  std::optional<std::string> read_exactly(std::size_t n) {
    std::string out;
    while (out.size() < n) {
      pollfd p{from_, POLLIN, 0};
      // Each poll gets its own 10 s, so bytes that arrive in pieces restart the wait.
      if (::poll(&p, 1, 10'000) <= 0) return std::nullopt;
      char buf[4096];
      // Asking for no more than is still missing leaves the next frame's bytes in the pipe for the
      // next call.
      ssize_t got = ::read(from_, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) return std::nullopt;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

  fs::path err_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool exited_ = false;
};

std::string length_only(std::uint32_t n) {
  return {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
          static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
}

class HostMode : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvh-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directory(root_ / "rt");
    // The XDG base directory specification requires the runtime directory to be accessible to its
    // owner alone.
    fs::permissions(root_ / "rt", fs::perms::owner_all);
    env_.set("XDG_RUNTIME_DIR", (root_ / "rt").string());
    env_.set("LOCALAPPDATA", (root_ / "la").string());
  }
  void TearDown() override {
    // The listener runs on runtime_ and holds a subscription to stop_, so the signal goes first
    // and the runtime second. The folder that the environment names is removed after both.
    stop_.reset();
    runtime_.reset();
    fs::remove_all(root_);
  }
  // This is not part of SetUp, so a test can start a host while no application is there. It
  // returns once the bridge reports that it is listening, so a host started afterwards finds it.
  void listen() {
    bridge::BridgeContext c;
    c.tabs = tabs_;
    c.bridge = bridge_;
    c.emit_tabs_changed = [] {};
    c.stop = stop_->subscribe();
    bridge::spawn_browser_bridge(*runtime_, std::move(c));
    ASSERT_TRUE(test::eventually([&] { return bridge_->get().listening; }));
  }
  fs::path err() const { return root_ / "stderr.txt"; }

  fs::path root_;
  test::ScopedEnv env_;
  std::shared_ptr<BrowserTabs> tabs_ = std::make_shared<BrowserTabs>();
  std::shared_ptr<bridge::Bridge> bridge_ = std::make_shared<bridge::Bridge>();
  std::unique_ptr<core::Runtime> runtime_ = std::make_unique<core::Runtime>(2, 1);
  std::unique_ptr<platform::StopSignal> stop_ = std::make_unique<platform::StopSignal>();
};

TEST_F(HostMode, EndingsAndTheirCodes) {
  const std::string body = R"({"type":"tabs"})";
  // No listener runs here, so the codes hold without an application. The frame at the limit holds
  // a JSON string, not an object, and still ends with 0: unusable content is no error for the
  // host.
  const struct {
    std::string what;
    std::string origin;
    std::string input;
    int code;
    std::string error;
  } cases[] = {
      {"another extension", "chrome-extension://" + std::string(32, 'a') + "/", "", 1,
       "talvick: native messaging from an unknown extension (chrome-extension://" +
           std::string(32, 'a') + "/) was refused\n"},
      {"input closed at once, no slash", "chrome-extension://" + std::string(kExtensionId), "", 0, ""},
      {"a frame, then the end", kOrigin, native_frame(body) + native_frame(""), 0, ""},
      {"ends after 2 length bytes", kOrigin, std::string("\x05\x00", 2), 0, ""},
      {"ends inside a body", kOrigin, length_only(10) + "abc", 1,
       "talvick: native messaging: the input ended inside a message\n"},
      {"over the limit", kOrigin, length_only(5000000), 1,
       "talvick: native messaging: message of 5000000 bytes is over the limit\n"},
      {"at the limit", kOrigin,
       native_frame("\"" + std::string(kMaxFrameBytes - 2, 'a') + "\""), 0, ""},
  };
  for (const auto& c : cases) {
    // The cases share one error file, which is emptied as each host is spawned. It is read only
    // after wait(), when the host has written all it will.
    HostProcess host(c.origin, err());
    host.write(c.input);
    host.close_input();
    EXPECT_EQ(host.wait(), c.code) << c.what;
    EXPECT_EQ(host.error_text(), c.error) << c.what;
  }
}

TEST_F(HostMode, RelaysBetweenTheExtensionAndTheApplication) {
  // No application yet: one status with "connected" false.
  HostProcess host(kOrigin, err());
  EXPECT_EQ(host.frame(), R"({"connected":false,"type":"status"})");

  // The application comes: within the 3 s reconnect, "connected" true, then the refresh.
  listen();
  EXPECT_EQ(host.frame(), R"({"connected":true,"type":"status"})");
  EXPECT_EQ(host.frame(), R"({"type":"refresh"})");
  ASSERT_EQ(tabs_->copy().size(), 1u);
  // This process spawned the host directly, so it stands in the browser's place as the parent. The
  // entry exists before any tab report, from the hello alone.
  EXPECT_EQ(tabs_->copy()[0].browser_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_FALSE(tabs_->copy()[0].version.empty());

  // Not an object: dropped; the report after it arrives.
  host.write(native_frame("[1,2]"));
  host.write(native_frame(R"({"tabs":[{"id":3,"title":"Three"}],"browser":"Chromium","type":"tabs"})"));
  // The entry has been there since the hello, so waiting for one entry would succeed too early;
  // the tab inside it shows that the report arrived.
  ASSERT_TRUE(test::eventually([&] {
    auto e = tabs_->copy();
    return e.size() == 1 && e[0].tabs.size() == 1;
  }));
  EXPECT_EQ(tabs_->copy()[0].tabs[0].title, "Three");

  // Chrome closes standard input: the host ends with 0 and its entry goes.
  host.close_input();
  EXPECT_EQ(host.wait(), 0);
  // The application notices the closed connection on its own threads, possibly after the host has
  // exited.
  EXPECT_TRUE(test::eventually([&] { return tabs_->copy().empty(); }));
}

}  // namespace
}  // namespace talvick::browser
