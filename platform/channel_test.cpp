/*
 * Exercises the per-user channel end to end: the token file that names a socket, the claim that
 * binds and listens on it, and the connects that reach it. In the fixture tests environment
 * variables point at a throwaway folder, so token and socket paths can be predicted and files
 * planted there beforehand. Server coroutines run on the fixture's runtime while the test body
 * blocks on a peer process or a future. They borrow the listener by reference, so a test collects
 * the future before the listener goes. Tests involving another user need root and skip themselves
 * otherwise.
 */
#include "platform/channel.h"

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

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "core/files.h"
#include "tests/support/peer_process.h"
#include "core/runtime.h"

extern char** environ;

namespace talvick::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- A second process ----

using test::Peer;

// Root is needed to switch users and to give files away; the account and the setpriv program are
// needed to start a peer as that user. Tests call this first and skip when it is false.
bool can_run_as_nobody() {
  return ::geteuid() == 0 && ::getpwnam("nobody") && ::access("/usr/bin/setpriv", X_OK) == 0;
}

// Dereferences the lookup result directly, so the account must exist: call this and nobody_gid()
// after can_run_as_nobody() has returned true.
uid_t nobody_uid() { return ::getpwnam("nobody")->pw_uid; }
gid_t nobody_gid() { return ::getpwnam("nobody")->pw_gid; }

// Prefixes a command so that setpriv changes user and group and then becomes the given program.
// Clearing the supplementary groups matters because root's groups would otherwise carry over and
// could still open files to the peer.
std::vector<std::string> as_nobody(std::vector<std::string> argv) {
  std::vector<std::string> all{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                               "--clear-groups"};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

// Replaces any earlier content. The temporary stream closes at the end of the statement, so the
// text can be read back as soon as this returns; binary mode keeps line ends exactly as given.
void write_text(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A failed read turns into a visible marker, so a comparison with the expected content fails with
// a readable message instead of dereferencing an empty result.
std::string read_text(const fs::path& p) { return core::read_file(p).value_or("<missing>"); }

// Looks at the name itself and doesn't follow a symbolic link. The result carries the file type as
// well as the permissions, so callers mask with 0777 or ask S_ISSOCK. For a missing path the
// zeroed struct yields 0, which is no socket.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode;
}

// A socket file with nobody listening, as a server that ended without cleaning up leaves it.
void leave_stale_socket(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies no terminating zero; the zero-initialised address supplies it. The path must therefore
  // be shorter than sun_path.
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Binding creates the file, and closing the descriptor doesn't remove it. As nothing ever
  // listened, a later connect is refused. The ASSERT leaves just this function on failure, not the
  // calling test.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
}

// A valid token: 32 lower-case hex digits. Near misses in the tables below are cut from it or
// extended from it.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// Every test has its own runtime folder and local data folder under a short /tmp name, so that
// socket paths stay well inside the 108 bytes of a Unix socket address.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tvk-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    runtime_dir_ = root_ / "rt";
    fs::create_directory(runtime_dir_);
    // Sets 0700 explicitly, because the mode from create_directory depends on the umask.
    fs::permissions(runtime_dir_, fs::perms::owner_all);
    // Saved before anything is changed. The last two names aren't set here, but a test unsets
    // them, so they need restoring as well.
    for (const char* name : {"XDG_RUNTIME_DIR", "LOCALAPPDATA", "XDG_STATE_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      // An empty optional records "was not set", which differs from "set to an empty string" and
      // is restored differently.
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    ::setenv("XDG_RUNTIME_DIR", runtime_dir_.c_str(), 1);
    ::setenv("LOCALAPPDATA", (root_ / "la").c_str(), 1);
  }
  // Runs after the test body's locals are gone, so listeners have been dropped before their folder
  // is deleted.
  void TearDown() override {
    for (auto& [name, v] : saved_) {
      if (v)
        ::setenv(name.c_str(), v->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // The error_code form keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Where the tests expect sockets. Nothing creates it in SetUp: tests that plant a file there
  // make it first, the others leave that to the claim.
  fs::path socket_dir() const { return runtime_dir_ / "talvick"; }
  fs::path run_dir() const { return root_ / "la" / "app.talvick" / "run"; }

  // A copy of the peer program that another user can run, in a folder that user can pass.
  std::string shared_peer() {
    // mkdtemp makes the folder 0700. Execute permission without read lets another user pass
    // through to a known path but not list the folder.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    auto dest = root_ / "peer";
    fs::copy_file(TALVICK_CHANNEL_PEER, dest, fs::copy_options::overwrite_existing);
    // Set explicitly so that the copy can be read and run by others whatever the mode of the built
    // program or the umask.
    fs::permissions(dest, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return dest.native();
  }

  // A folder owned by nobody, for another user's files.
  fs::path nobody_dir(std::string_view name) {
    // Giving the folder away takes root, so callers check can_run_as_nobody() first. It ends as
    // 0700 under the new owner, as a private runtime or data folder would be.
    auto d = root_ / name;
    fs::create_directory(d);
    EXPECT_EQ(::chown(d.c_str(), nobody_uid(), nobody_gid()), 0);
    fs::permissions(d, fs::perms::owner_all);
    return d;
  }

  fs::path root_, runtime_dir_;
  // Variable name to its value before the test; an empty optional means it was unset.
  std::map<std::string, std::optional<std::string>> saved_;
  // Runs the server coroutines while the test body blocks. It outlives the body's locals, so a
  // coroutine that borrows one of those must be finished before the body returns.
  core::Runtime rt_{2, 1};
};

// Accepts one same-user client, reads one line and answers "echo:<line>"; returns the line.
asio::awaitable<std::string> serve_one_echo(ChannelListener& l) {
  // The listener is used across suspensions, so the caller has to keep it alive until this
  // coroutine's future is ready.
  auto pipe = co_await check_pipe_client_user(l);
  // Failures come back as text in place of the line, so the test's comparison prints the cause.
  if (!pipe) co_return "accept failed: " + pipe.error().message;
  std::string buf;
  // The buffer may hold bytes beyond the line end; n counts up to and including '\n', which is why
  // the code below cuts at n.
  auto [ec, n] = co_await asio::async_read_until(*pipe, asio::dynamic_buffer(buf), '\n',
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec) co_return "read failed: " + ec.message();
  // The line end is part of n: "hello\n" gives "echo:hello\n", and the peer's line-wise read then
  // completes.
  std::string answer = "echo:" + buf.substr(0, n);
  // The answer lives in the coroutine frame until the write has finished. A write error is ignored
  // here, since the peer's missing answer makes the test fail anyway.
  co_await asio::async_write(*pipe, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  // Returned with its line end, hence the "\n" in the values that tests expect from the future.
  co_return buf.substr(0, n);
}

// Accepts one same-user client and returns everything it sent before closing.
asio::awaitable<std::string> read_one_client(ChannelListener& l) {
  // Same borrowing rule as serve_one_echo(). An accept failure is returned as text, so an empty
  // result really means a client connected and sent nothing.
  auto pipe = co_await check_pipe_client_user(l);
  if (!pipe) co_return "accept failed: " + pipe.error().message;
  std::string all;
  // Read to the end of the stream; the end is the expected outcome.
  (void)co_await asio::async_read(*pipe, asio::dynamic_buffer(all),
                                  asio::as_tuple(asio::use_awaitable));
  co_return all;
}

// A connect whose stream is dropped at once: only whether it worked, and why not.
asio::awaitable<core::Status> try_connect(fs::path path) {
  // The path is taken by value because the coroutine may outlive the caller's expression; moving
  // it on hands over that copy.
  auto r = co_await connect_channel_pipe(std::move(path));
  if (!r) co_return std::unexpected(r.error());
  co_return core::Status{};
}

// ---- Kinds and tokens ----

TEST(ChannelKind, NamesInIndexOrder) {
  // Pins the numeric values as well as the names, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(ChannelKind::Tabs), 0);
  EXPECT_EQ(static_cast<int>(ChannelKind::Mcp), 1);
  EXPECT_EQ(static_cast<int>(ChannelKind::App), 2);
  EXPECT_EQ(channel_kind_name(ChannelKind::Tabs), "tabs");
  EXPECT_EQ(channel_kind_name(ChannelKind::Mcp), "mcp");
  EXPECT_EQ(channel_kind_name(ChannelKind::App), "app");
}

TEST(ChannelError, Texts) {
  // The first two errors have fixed texts; other() passes its text through unchanged.
  EXPECT_EQ(ChannelError::already_listening().message(),
            "another copy of Talvick is already listening");
  EXPECT_EQ(ChannelError::name_held().message(), "another program holds Talvick's pipe name");
  EXPECT_EQ(ChannelError::other("no app data folder").message(), "no app data folder");
}

TEST(ChannelToken, Recognition) {
  // Each rejected row breaks the rule in its own way: case, length one short or one over, a letter
  // past 'f', a blank within the right length, and no text.
  struct Case {
    std::string text;
    bool token;
  } cases[] = {
      {kToken, true},
      {"ffffffffffffffffffffffffffffffff", true},
      {"0123456789ABCDEF0123456789abcdef", false},  // upper case
      {kToken.substr(1), false},                    // 31
      {kToken + "0", false},                        // 33
      {"0123456789abcdef0123456789abcdeg", false},
      {" " + kToken.substr(1), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_channel_token(c.text), c.token) << c.text;
}

TEST(ChannelToken, NewTokensAreLowerCaseHex) {
  // The argument counts bytes, at two hex digits each: 16 gives the 32 digits of a valid token, 4
  // gives 8.
  auto t = new_channel_token(16);
  EXPECT_TRUE(is_channel_token(t)) << t;
  // Two draws must differ; a constant or a fixed seed per call would fail here.
  EXPECT_NE(t, new_channel_token(16));
  auto short_one = new_channel_token(4);
  EXPECT_EQ(short_one.size(), 8u);
  // isxdigit also accepts 'A' to 'F', so upper case is excluded separately.
  EXPECT_TRUE(std::all_of(short_one.begin(), short_one.end(),
                          [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
}

TEST_F(ChannelTest, TokenFileContents) {
  // The path is worked out without the file or its folder being there.
  EXPECT_EQ(channel_token_path(ChannelKind::App), run_dir() / "app.pipe");
  EXPECT_EQ(channel_token_path(ChannelKind::Tabs), run_dir() / "tabs.pipe");
  EXPECT_EQ(read_channel_token(ChannelKind::App), std::nullopt);  // no file yet
  fs::create_directories(run_dir());
  // Blanks and line ends around the token are dropped before it is judged. In the "\xff" row the
  // length is still right, 16 + 1 + 15 = 32 bytes, so the odd byte alone must cause the refusal.
  struct Case {
    std::string content;
    std::optional<std::string> token;
  } cases[] = {
      {kToken, kToken},
      {kToken + "\n", kToken},
      {"  " + kToken + "\r\n", kToken},
      {"0123456789ABCDEF0123456789ABCDEF", std::nullopt},
      {kToken.substr(0, 31), std::nullopt},
      {kToken + "a", std::nullopt},
      {kToken.substr(0, 16) + "\xff" + kToken.substr(17), std::nullopt},
      {"", std::nullopt},
  };
  // The rows overwrite one file, so a value remembered from an earlier read would show up as a
  // wrong token.
  for (const auto& c : cases) {
    write_text(run_dir() / "mcp.pipe", c.content);
    EXPECT_EQ(read_channel_token(ChannelKind::Mcp), c.token) << c.content;
  }
}

TEST_F(ChannelTest, FirstTokenIsWrittenPrivatelyWithoutLineEnd) {
  // Neither the run folder nor the file exists yet, so this call has to create both, and the modes
  // checked below are the ones it chose.
  auto t = ensure_channel_token(ChannelKind::App, KeepExisting::Yes);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(is_channel_token(*t));
  // Compares the raw file, not the trimmed reading, so an added line end would be noticed.
  EXPECT_EQ(read_text(run_dir() / "app.pipe"), *t);
  EXPECT_EQ(mode_of(run_dir() / "app.pipe") & 0777, 0600u);
  EXPECT_EQ(mode_of(run_dir()) & 0777, 0700u);
}

TEST_F(ChannelTest, EnsureTokenKeepsOnlyAValidExistingToken) {
  fs::create_directories(run_dir());
  // The old token survives under two conditions together: it is valid and the caller asked to keep
  // it. A valid one with KeepExisting::No is replaced, and so is an invalid one with
  // KeepExisting::Yes.
  struct Case {
    std::optional<std::string> existing;
    KeepExisting keep;
    bool expect_existing;
  } cases[] = {
      {kToken, KeepExisting::Yes, true},
      {kToken + "\n", KeepExisting::Yes, true},
      {"0123456789ABCDEF0123456789ABCDEF", KeepExisting::Yes, false},
      {"not a token", KeepExisting::Yes, false},
      {kToken, KeepExisting::No, false},
      {std::nullopt, KeepExisting::No, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing.value_or("<none>"));
    // Clears the previous row's file, so the row without an existing token really starts with
    // none. Removing a missing file is no error.
    fs::remove(run_dir() / "tabs.pipe");
    if (c.existing) write_text(run_dir() / "tabs.pipe", *c.existing);
    auto t = ensure_channel_token(ChannelKind::Tabs, c.keep);
    ASSERT_TRUE(t) << t.error().message();
    // The raw file isn't compared in this branch because the row with a line end keeps more bytes
    // than the token itself.
    if (c.expect_existing) {
      EXPECT_EQ(*t, kToken);
    } else {
      EXPECT_NE(*t, kToken);
      EXPECT_TRUE(is_channel_token(*t));
      EXPECT_EQ(read_text(run_dir() / "tabs.pipe"), *t);
    }
    // Whichever way the token came about, a later reader must get the one that was returned.
    EXPECT_EQ(read_channel_token(ChannelKind::Tabs), *t);
  }
  // No temporary file is left behind.
  for (auto& e : fs::directory_iterator(run_dir()))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST_F(ChannelTest, WithoutAnyDataFolderThereIsNoToken) {
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("HOME");
  // With no folder to build on, the path is absent rather than relative or empty.
  EXPECT_EQ(channel_token_path(ChannelKind::App), std::nullopt);
  EXPECT_EQ(read_channel_token(ChannelKind::App), std::nullopt);
  auto t = ensure_channel_token(ChannelKind::App, KeepExisting::Yes);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, ChannelError::Kind::Other);
  EXPECT_EQ(t.error().message(), "no app data folder");
  // A claim needs a token for its socket name, so the token's error reaches the caller unchanged.
  auto l = claim_channel_pipe(ChannelKind::App);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "no app data folder");
}

TEST_F(ChannelTest, UnwritableRunFolderFailsWithTheSystemText) {
  // A file where the run folder belongs.
  fs::create_directories(run_dir().parent_path());
  // A plain file in place of the folder makes the save fail for root too, which a folder without
  // write permission would not.
  write_text(run_dir(), "x");
  auto t = ensure_channel_token(ChannelKind::App, KeepExisting::Yes);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "can't save the pipe name: Not a directory");
}

TEST_F(ChannelTest, RacingFirstTimeWritersAgreeOnOneToken) {
  // Separate processes, so agreement has to come from the file and not from state shared in one
  // process.
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(
        std::make_unique<Peer>(std::vector<std::string>{TALVICK_CHANNEL_PEER, "token", "app"}));
    // The whole group is started before the first is released; releasing them in this loop would
    // let early ones finish before later ones begin.
    ASSERT_TRUE(peers.back()->started());
  }
  // Released together, so their first-time writes overlap as closely as processes allow.
  for (auto& p : peers) p->write_line("go");
  std::vector<std::string> tokens;
  for (auto& p : peers) tokens.push_back(p->read_line().value_or("<none>"));
  for (auto& p : peers) EXPECT_EQ(p->wait(), 0);
  // One validity check is enough, as the loop below compares the rest with this token.
  EXPECT_TRUE(is_channel_token(tokens[0])) << tokens[0];
  for (auto& t : tokens) EXPECT_EQ(t, tokens[0]);
  // The file must hold the agreed token too: a peer that lost the race has to return what is
  // stored, not the token it made itself.
  EXPECT_EQ(read_text(run_dir() / "app.pipe"), tokens[0]);
}

// ---- Claiming ----

TEST_F(ChannelTest, SocketFolderFollowsTheRuntimeFolder) {
  EXPECT_EQ(channel_socket_dir(), runtime_dir_ / "talvick");
  EXPECT_EQ(channel_socket_path(ChannelKind::App, kToken),
            runtime_dir_ / "talvick" / ("talvick-" + kToken + "-app"));
  EXPECT_EQ(channel_socket_path(ChannelKind::Mcp, kToken),
            runtime_dir_ / "talvick" / ("talvick-" + kToken + "-mcp"));
  // A relative runtime folder is no runtime folder; without one the per-user /run/user folder
  // or the local data folder's run folder serves.
  for (const char* value : {"relative/dir", ""}) {
    // The two values are a relative path and an empty one; both count as not set.
    SCOPED_TRACE(value);
    ::setenv("XDG_RUNTIME_DIR", value, 1);
    // Whether this folder exists depends on the machine, so both outcomes are accepted. User id
    // 1000 with the folder present gives /run/user/1000/talvick; without it the run folder itself
    // is used, with no "talvick" level added.
    fs::path run_user = fs::path("/run/user") / std::to_string(::geteuid());
    if (fs::is_directory(run_user))
      EXPECT_EQ(channel_socket_dir(), run_user / "talvick");
    else
      EXPECT_EQ(channel_socket_dir(), run_dir());
  }
}

TEST_F(ChannelTest, ClaimMakesAPrivateSocketNamedWithTheToken) {
  // A folder of ours that others could enter is narrowed, not refused.
  fs::create_directory(socket_dir());
  // Starts at 0755, so the 0700 checked at the end must come from the claim.
  fs::permissions(socket_dir(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  auto l = claim_channel_pipe(ChannelKind::App);
  ASSERT_TRUE(l) << l.error().message();
  // No token was written beforehand: the claim made it, and clients find the socket by reading the
  // same file.
  auto token = read_channel_token(ChannelKind::App);
  ASSERT_TRUE(token);
  EXPECT_EQ(l->path(), socket_dir() / ("talvick-" + *token + "-app"));
  EXPECT_EQ(l->kind(), ChannelKind::App);
  EXPECT_TRUE(S_ISSOCK(mode_of(l->path())));
  EXPECT_EQ(mode_of(l->path()) & 0777, 0600u);
  // The folder was 0755 before the claim, so this shows it was tightened in place.
  EXPECT_EQ(mode_of(socket_dir()) & 0777, 0700u);
}

TEST_F(ChannelTest, UpperCaseTokenIsReplacedByTheClaim) {
  fs::create_directories(run_dir());
  // Right length and hex digits throughout; the case is the sole reason to reject it.
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  write_text(run_dir() / "app.pipe", upper);
  auto l = claim_channel_pipe(ChannelKind::App);
  ASSERT_TRUE(l) << l.error().message();
  // Reads the file directly, so the check covers what was stored and not how the reader interprets
  // it.
  auto written = read_text(run_dir() / "app.pipe");
  EXPECT_TRUE(is_channel_token(written)) << written;
  EXPECT_EQ(l->path(), channel_socket_path(ChannelKind::App, written));
}

TEST_F(ChannelTest, TokenWithALineEndIsUsedAsItIs) {
  fs::create_directories(run_dir());
  write_text(run_dir() / "app.pipe", kToken + "\n");
  auto l = claim_channel_pipe(ChannelKind::App);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->path(), channel_socket_path(ChannelKind::App, kToken));
  // The line end is still there, so accepting a valid token doesn't rewrite the file.
  EXPECT_EQ(read_text(run_dir() / "app.pipe"), kToken + "\n");
}

TEST_F(ChannelTest, SecondProcessOfTheSameUserTalksOverTheChannel) {
  auto l = claim_channel_pipe(ChannelKind::Mcp);
  ASSERT_TRUE(l) << l.error().message();
  auto served = asio::co_spawn(rt_.io(), serve_one_echo(*l), asio::use_future);
  // The peer is given the kind but no path, so it has to find the socket through the token file
  // and the runtime folder, as a real client does.
  Peer peer({TALVICK_CHANNEL_PEER, "client", "mcp", "hello"});
  EXPECT_EQ(peer.read_line(), "answer: echo:hello");
  EXPECT_EQ(peer.wait(), 0);
  EXPECT_EQ(served.get(), "hello\n");
}

TEST_F(ChannelTest, SecondClaimFindsTheChannelServedAndItsProbeSendsNothing) {
  auto l = claim_channel_pipe(ChannelKind::App);
  ASSERT_TRUE(l) << l.error().message();
  // The other claim probes by connecting: the server sees a same-user client that sends nothing.
  auto probe = asio::co_spawn(rt_.io(), read_one_client(*l), asio::use_future);
  // The accept above is already started, so the probe's connection is taken by read_one_client()
  // and its whole content recorded.
  Peer peer({TALVICK_CHANNEL_PEER, "claim", "app"});
  EXPECT_EQ(peer.read_line(), "already-listening");
  EXPECT_EQ(peer.wait(), 0);
  // Empty means accepted, recognised as the same user, and closed without a byte. A failed accept
  // would have given a text here.
  EXPECT_EQ(probe.get(), "");
  // And in this process too.
  auto again = claim_channel_pipe(ChannelKind::App);
  // No accept is running now. The connection still completes, because the listening socket queues
  // it.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ChannelError::Kind::AlreadyListening);
  EXPECT_EQ(again.error().message(), "another copy of Talvick is already listening");
}

TEST_F(ChannelTest, StaleSocketIsTakenOver) {
  // The token is fixed first so that the stale file can be put at exactly the path the claim will
  // try.
  auto token = ensure_channel_token(ChannelKind::App, KeepExisting::Yes);
  ASSERT_TRUE(token);
  auto path = *channel_socket_path(ChannelKind::App, *token);
  fs::create_directory(socket_dir());
  fs::permissions(socket_dir(), fs::perms::owner_all);
  leave_stale_socket(path);
  // Taking over a stale socket of our own must be silent, unlike moving to a new name, which
  // prints a line.
  testing::internal::CaptureStderr();
  auto l = claim_channel_pipe(ChannelKind::App);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->path(), path);
  // The token is unchanged too, so clients that had already read it still arrive at the right
  // socket.
  EXPECT_EQ(read_channel_token(ChannelKind::App), *token);
  auto served = asio::co_spawn(rt_.io(), serve_one_echo(*l), asio::use_future);
  Peer peer({TALVICK_CHANNEL_PEER, "client", "app", "still here"});
  EXPECT_EQ(peer.read_line(), "answer: echo:still here");
  EXPECT_EQ(served.get(), "still here\n");
}

TEST_F(ChannelTest, DroppingTheListenerReleasesTheName) {
  auto l = claim_channel_pipe(ChannelKind::Tabs);
  ASSERT_TRUE(l) << l.error().message();
  auto path = l->path();
  // Assigning an error destroys the listener held in the result, which is what should remove the
  // socket file.
  l = std::unexpected(ChannelError::other("dropped"));
  // symlink_status examines the name itself, so nothing at all may be left under it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  auto again = claim_channel_pipe(ChannelKind::Tabs);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->path(), path);
}

TEST_F(ChannelTest, DroppedListenerLeavesALaterServersSocketAlone) {
  auto first = claim_channel_pipe(ChannelKind::Tabs);
  ASSERT_TRUE(first) << first.error().message();
  auto path = first->path();
  // The name is taken over while the first listener still exists (its file was removed).
  fs::remove(path);
  // Binds at the given path without going through the token, so both listeners have used the same
  // name one after the other.
  auto second = create_channel_pipe(ChannelKind::Tabs, path);
  ASSERT_TRUE(second) << second.error().message();
  // The first listener's cleanup must notice that the file now at its path isn't the one it
  // created. Deleting by name alone would cut the second server off.
  first = std::unexpected(ChannelError::other("dropped"));
  EXPECT_TRUE(S_ISSOCK(mode_of(path)));
  // A file still being there isn't proof enough; a client must also reach the second listener
  // through it.
  auto served = asio::co_spawn(rt_.io(), serve_one_echo(*second), asio::use_future);
  Peer peer({TALVICK_CHANNEL_PEER, "client", "tabs", "second"});
  EXPECT_EQ(peer.read_line(), "answer: echo:second");
  EXPECT_EQ(served.get(), "second\n");
}

TEST_F(ChannelTest, FileOfOursUnderTheNameIsHeldAndTheClaimMovesToANewName) {
  auto token = ensure_channel_token(ChannelKind::Mcp, KeepExisting::Yes);
  ASSERT_TRUE(token);
  auto old_path = *channel_socket_path(ChannelKind::Mcp, *token);
  fs::create_directory(socket_dir());
  fs::permissions(socket_dir(), fs::perms::owner_all);
  // Owned by us but no socket, so it can't be a leftover server and mustn't be deleted like one.
  write_text(old_path, "not a socket");
  testing::internal::CaptureStderr();
  auto l = claim_channel_pipe(ChannelKind::Mcp);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "talvick: another program held the mcp pipe; using a new name\n");
  ASSERT_TRUE(l) << l.error().message();
  auto fresh = read_channel_token(ChannelKind::Mcp);
  ASSERT_TRUE(fresh);
  // The way out of a held name is a new token, saved in the token file, which changes the socket
  // name for server and clients alike.
  EXPECT_NE(*fresh, *token);
  EXPECT_EQ(l->path(), channel_socket_path(ChannelKind::Mcp, *fresh));
  EXPECT_EQ(read_text(old_path), "not a socket");  // never removed
}

TEST_F(ChannelTest, OverlongSocketPathIsRefused) {
  // A usual path here has 71 bytes: 18 for the runtime folder, 9 for "/talvick/", 44 for the
  // socket name. The extra level adds 91 and makes it 162, past the 108 of the address, though
  // still fine as a folder name.
  auto deep = runtime_dir_ / std::string(90, 'd');
  fs::create_directories(deep);
  ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  auto l = claim_channel_pipe(ChannelKind::App);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, ChannelError::Kind::Other);
  // The token is saved before the bind is tried, so it exists after the failure and can be used to
  // rebuild the path in the message.
  auto token = read_channel_token(ChannelKind::App);
  ASSERT_TRUE(token);
  EXPECT_EQ(l.error().message(), "can't listen at " +
                                     channel_socket_path(ChannelKind::App, *token)->native() +
                                     ": File name too long");
}

// ---- Another user ----

TEST_F(ChannelTest, NameHeldByAnotherUserMovesTheClaimToANewName) {
  if (!can_run_as_nobody()) GTEST_SKIP() << "needs root to run a process as the user nobody";
  auto peer_bin = shared_peer();
  fs::create_directory(socket_dir());
  fs::permissions(socket_dir(), fs::perms::owner_all);

  // The two rows need different evidence. A stale file shows its owner in the file system; a live
  // server behind a file of ours shows it through the connection.
  struct Case {
    ChannelKind kind;
    bool live_server;  // else a stale socket file of nobody's
  } cases[] = {{ChannelKind::Tabs, false}, {ChannelKind::App, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(channel_kind_name(c.kind)));
    auto token = ensure_channel_token(c.kind, KeepExisting::Yes);
    ASSERT_TRUE(token);
    auto old_path = *channel_socket_path(c.kind, *token);
    // Declared outside the branch so that the foreign server keeps running until this round is
    // over.
    std::unique_ptr<Peer> holder;
    if (c.live_server) {
      // nobody listens on a socket made in a folder of its own; the socket is then moved under
      // our name and given to us, so only the server's user (read through the connection) tells
      // that it is not ours.
      auto drop = root_ / "drop";
      fs::create_directory(drop);
      // Open to everyone, since the peer must create its socket file in here as another user.
      fs::permissions(drop, fs::perms::all);
      holder = std::make_unique<Peer>(as_nobody({peer_bin, "listen-raw", (drop / "s").native()}));
      // Waiting for this line ensures the socket exists and listens before it is moved.
      ASSERT_EQ(holder->read_line(), "listening");
      // A rename keeps the same socket behind the new name, so connecting to old_path reaches the
      // peer's server.
      ASSERT_EQ(::rename((drop / "s").c_str(), old_path.c_str()), 0) << std::strerror(errno);
      ASSERT_EQ(::lchown(old_path.c_str(), ::geteuid(), ::getegid()), 0);
    } else {
      leave_stale_socket(old_path);
      // The file was bound by us; changing its owner makes it look like one left behind by the
      // other user.
      ASSERT_EQ(::lchown(old_path.c_str(), nobody_uid(), nobody_gid()), 0);
    }
    testing::internal::CaptureStderr();
    auto l = claim_channel_pipe(c.kind);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "talvick: another program held the " +
                                                          std::string(channel_kind_name(c.kind)) +
                                                          " pipe; using a new name\n");
    ASSERT_TRUE(l) << l.error().message();
    auto fresh = read_channel_token(c.kind);
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, *token);
    EXPECT_EQ(l->path(), channel_socket_path(c.kind, *fresh));
    // The foreign file has to stay: the claim steps aside and doesn't clear the name.
    EXPECT_TRUE(fs::exists(fs::symlink_status(old_path)));
    // Clients read the new token and reach the new name.
    auto served = asio::co_spawn(rt_.io(), serve_one_echo(*l), asio::use_future);
    Peer client({TALVICK_CHANNEL_PEER, "client", std::string(channel_kind_name(c.kind)), "new"});
    EXPECT_EQ(client.read_line(), "answer: echo:new");
    EXPECT_EQ(served.get(), "new\n");
  }
}

TEST_F(ChannelTest, SocketFolderOfAnotherUserIsNotUsed) {
  if (!can_run_as_nobody()) GTEST_SKIP() << "needs root to own a folder as the user nobody";
  fs::create_directory(socket_dir());
  // The tests run as root here, whom the folder's mode wouldn't stop, so the refusal must come
  // from comparing the owner.
  ASSERT_EQ(::chown(socket_dir().c_str(), nobody_uid(), nobody_gid()), 0);
  testing::internal::CaptureStderr();
  auto l = claim_channel_pipe(ChannelKind::App);
  // The line is printed once: the first refusal leads to a new name, but that lies in the same
  // folder and is refused again, and this time the error is returned.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "talvick: another program held the app pipe; using a new name\n");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, ChannelError::Kind::NameHeld);
  EXPECT_EQ(l.error().message(), "another program holds Talvick's pipe name");
  EXPECT_TRUE(fs::is_empty(socket_dir()));
}

TEST_F(ChannelTest, ServerDropsAClientOfAnotherUserSilently) {
  if (!can_run_as_nobody()) GTEST_SKIP() << "needs root to run a process as the user nobody";
  // Also opens the fixture's root folder for passing through, without which the stranger couldn't
  // reach the socket path.
  auto peer_bin = shared_peer();
  auto l = claim_channel_pipe(ChannelKind::App);
  ASSERT_TRUE(l) << l.error().message();
  // The folder (0700) and the socket (0600) keep every other user out: that is the second check.
  // To reach the server's own check at all, this test opens them to everyone.
  fs::permissions(runtime_dir_, fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(socket_dir(), fs::perms::owner_all | fs::perms::others_exec);
  // Connecting to a Unix socket needs write permission on its file, so 0600 would stop the
  // stranger before the server saw it.
  fs::permissions(l->path(), fs::perms::all);

  // One call serves both peers below: the check has to drop the stranger and go on accepting
  // instead of returning an error.
  auto served = asio::co_spawn(rt_.io(), serve_one_echo(*l), asio::use_future);
  Peer stranger(as_nobody({peer_bin, "raw", l->path().native(), "show"}));
  EXPECT_EQ(stranger.read_line(), "closed");  // closed without a word
  EXPECT_EQ(stranger.wait(), 0);
  // The server kept waiting, and the next client of its own user is the one it returns.
  Peer own({TALVICK_CHANNEL_PEER, "connect", l->path().native(), "mine"});
  EXPECT_EQ(own.read_line(), "answer: echo:mine");
  // Had the stranger been returned, this would hold "show" or a read failure instead.
  EXPECT_EQ(served.get(), "mine\n");
}

TEST_F(ChannelTest, ClientRefusesAServerOfAnotherUser) {
  if (!can_run_as_nobody()) GTEST_SKIP() << "needs root to run a process as the user nobody";
  auto peer_bin = shared_peer();
  // The server runs as the other user and can't write to this test's folders, so it gets a runtime
  // and a data folder of its own.
  auto their_runtime = nobody_dir("nrt");
  auto their_data = nobody_dir("nla");
  Peer server(as_nobody({peer_bin, "claim", "app"}),
              {{"XDG_RUNTIME_DIR", their_runtime.native()}, {"LOCALAPPDATA", their_data.native()}});
  auto line = server.read_line().value_or("");
  ASSERT_TRUE(line.starts_with("listening ")) << line;
  // "listening " is ten characters long; the rest of the line is the socket path.
  fs::path path = line.substr(10);
  // Root may open the other user's socket; the client's own check must refuse it.
  auto r = rt_.block_on(try_connect(path));
  ASSERT_FALSE(r);
  // The connect itself succeeds for root, so this error comes from looking at who serves the
  // socket.
  EXPECT_EQ(r.error().kind, core::ErrorKind::PermissionDenied);
  EXPECT_EQ(r.error().message, "the pipe isn't served by Talvick under this user account");
  EXPECT_EQ(server.wait(), 0);
}

// ---- Connecting ----

struct RawServer {
  int fd = -1;
  fs::path path;
  // Failures are reported with ADD_FAILURE because ASSERT macros return from the function, which a
  // constructor can't do. The backlog goes straight to listen().
  explicit RawServer(fs::path p, int backlog) : path(std::move(p)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, backlog) != 0)
      ADD_FAILURE() << std::strerror(errno);
  }
  // Closes the descriptor but leaves the socket file, which goes when the fixture deletes its root
  // folder.
  ~RawServer() { ::close(fd); }
  // Fills the backlog; true when a further connect is refused as busy.
  bool fill(std::vector<int>& held) const {
    // Connections that succeed are added to held and stay open to keep their places in the queue;
    // the caller closes them.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    // With a backlog of 0 Linux queues one connection, so the first connect succeeds and the
    // second gets EAGAIN, because the socket is non-blocking. The limit of 8 keeps the loop finite
    // if the queue doesn't fill.
    for (int i = 0; i < 8; ++i) {
      int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved at once, as close() may change errno.
        int err = errno;
        ::close(c);
        return err == EAGAIN;
      }
      held.push_back(c);
    }
    // The queue still had room after the last attempt, so the server isn't busy and the test can't
    // go on.
    return false;
  }
};

TEST_F(ChannelTest, BusyServerIsRetriedUntilItAccepts) {
  RawServer server(root_ / "busy", 0);
  std::vector<int> held;
  ASSERT_TRUE(server.fill(held));
  // Runs on the runtime's side, leaving this thread free to accept while the connect is retried.
  auto connecting = asio::co_spawn(rt_.io(), try_connect(server.path), asio::use_future);
  // Let the client meet the full backlog before room is made.
  std::this_thread::sleep_for(150ms);
  // Takes the connection queued by fill(), which frees the place that the retrying client is
  // waiting for.
  int accepted = ::accept(server.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  auto r = connecting.get();
  EXPECT_TRUE(r) << r.error().message;
  ::close(accepted);
  for (int c : held) ::close(c);
}

TEST_F(ChannelTest, BusyServerThatNeverAcceptsGivesABusyError) {
  RawServer server(root_ / "busy", 0);
  std::vector<int> held;
  ASSERT_TRUE(server.fill(held));
  // Nothing accepts here, so this returns only because the retries come to an end; endless
  // retrying would hang the test.
  auto r = rt_.block_on(try_connect(server.path));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::ErrorKind::Busy);
  EXPECT_EQ(r.error().message, core::errno_text(EAGAIN));
  for (int c : held) ::close(c);
}

TEST_F(ChannelTest, ConnectFailuresCarryTheSystemText) {
  auto missing = rt_.block_on(try_connect(root_ / "nothing-here"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message, core::errno_text(ENOENT));
  // Bound, closed and never listened on: the file exists, so the answer is "refused" and not "not
  // found".
  leave_stale_socket(root_ / "stale");
  auto refused = rt_.block_on(try_connect(root_ / "stale"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, core::errno_text(ECONNREFUSED));
}

// ---- Stop signal and the serving loop ----

TEST_F(ChannelTest, StopWaitEndsWhenSetOrWhenTheOwnerGoes) {
  // AlreadySet fires before the wait is started. The other two race with the coroutine's start, so
  // the wait must end whether the change comes just before or during it.
  enum class How { AlreadySet, SetLater, OwnerGone };
  for (How how : {How::AlreadySet, How::SetLater, How::OwnerGone}) {
    SCOPED_TRACE(static_cast<int>(how));
    // Held by pointer so that the OwnerGone round can destroy it while the subscription lives on.
    auto signal = std::make_unique<StopSignal>();
    auto sub = signal->subscribe();
    EXPECT_FALSE(sub.is_set());
    if (how == How::AlreadySet) signal->set();
    auto waiting = asio::co_spawn(rt_.io(), wait_watch_changed(sub), asio::use_future);
    if (how == How::SetLater) signal->set();
    if (how == How::OwnerGone) signal.reset();
    waiting.get();
    // The waiter tells the two endings apart by these flags: after set() is_set() is true and
    // owner_gone() false, after the owner's destruction the reverse.
    EXPECT_EQ(sub.is_set(), how != How::OwnerGone);
    EXPECT_EQ(sub.owner_gone(), how == How::OwnerGone);
  }
}

// The serving loop's race: whichever comes first, the next client or the stop.
asio::awaitable<int> serve_until_stopped(ChannelListener& l, StopSubscription stop) {
  using namespace asio::experimental::awaitable_operators;
  int clients = 0;
  for (;;) {
    // The operator runs both and cancels the one that loses, so a stop also ends a pending accept.
    // Index 0 holds the client result, index 1 means the stop came first.
    auto next = co_await (check_pipe_client_user(l) || wait_watch_changed(stop));
    if (next.index() == 1) co_return clients;
    // A failed accept isn't counted and the loop goes on. An accepted stream is closed when next
    // goes out of scope, which the peer sees as "closed".
    if (std::get<0>(next)) ++clients;
  }
}

TEST_F(ChannelTest, ServingLoopEndsOnTheStopSignal) {
  auto l = claim_channel_pipe(ChannelKind::Mcp);
  ASSERT_TRUE(l) << l.error().message();
  StopSignal stop;
  // The subscription is passed by value into the coroutine, while the listener is borrowed and
  // must outlast the loop.
  auto loop = asio::co_spawn(rt_.io(), serve_until_stopped(*l, stop.subscribe()), asio::use_future);
  for (int i = 0; i < 2; ++i) {
    Peer peer({TALVICK_CHANNEL_PEER, "raw", l->path().native(), "x"});
    // Waiting for the close before going on means the client was accepted before the stop is set,
    // so the count is exactly 2.
    EXPECT_EQ(peer.read_line(), "closed");  // accepted, then dropped by the loop
  }
  stop.set();
  EXPECT_EQ(loop.get(), 2);
  // The listener is still usable after a cancelled accept.
  auto served = asio::co_spawn(rt_.io(), serve_one_echo(*l), asio::use_future);
  Peer peer({TALVICK_CHANNEL_PEER, "client", "mcp", "after"});
  EXPECT_EQ(peer.read_line(), "answer: echo:after");
  EXPECT_EQ(served.get(), "after\n");
}

}  // namespace
}  // namespace talvick::platform
