#include "platform/channel.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/diag.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/random.h"
#include "core/text.h"

namespace talvick::platform {

namespace fs = std::filesystem;
using core::ErrorKind;
using stream_protocol = asio::local::stream_protocol;

namespace {

constexpr int kBusyRetries = 20;
constexpr auto kBusyPause = std::chrono::milliseconds(50);
// How long a claim waits for another claim of the same name to finish before it takes that
// claimer to be a running copy.
constexpr int kLockTries = 40;
constexpr auto kLockPause = std::chrono::milliseconds(25);
constexpr int kClaimRounds = 20;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

ErrorKind kind_for_errno(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::PermissionDenied;
    case EAGAIN:
      return ErrorKind::Busy;
    case ECONNREFUSED:
      return ErrorKind::Unavailable;
    case ENAMETOOLONG:
      return ErrorKind::InvalidInput;
    default:
      return ErrorKind::Io;
  }
}

core::Error errno_error(int err) { return core::Error(kind_for_errno(err), core::errno_text(err)); }

// The socket address for `path`, or none when the path does not fit sun_path.
std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.empty() || s.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return addr;
}

// The user id of the process at the other end of a connected Unix socket.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return std::nullopt;
  return cred.uid;
}

std::string cant_listen(const fs::path& path, int err) {
  return fmt::format("can't listen at {}: {}", path.native(), core::errno_text(err));
}

std::string cant_save(std::string_view what) {
  return fmt::format("can't save the pipe name: {}", what);
}

// Makes sure the socket folder exists, belongs to this user and is reachable by nobody else.
// A folder of ours with a wider mode is narrowed; one of someone else is not used.
ChannelResult<void> prepare_socket_dir(const fs::path& dir, const fs::path& socket_path) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    // Something that is not a plain folder sits where ours belongs.
    if (!S_ISDIR(st.st_mode)) {
      if (st.st_uid != ::geteuid()) return std::unexpected(ChannelError::name_held());
      return std::unexpected(ChannelError::other(cant_listen(socket_path, ENOTDIR)));
    }
  } else if (auto r = core::ensure_dir(dir, fs::perms::owner_all); !r) {
    return std::unexpected(ChannelError::other(
        fmt::format("can't listen at {}: {}", socket_path.native(), r.error().message)));
  }
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) {
    int err = errno;
    return std::unexpected(
        ChannelError::other(cant_listen(socket_path, err == ELOOP ? ENOTDIR : err)));
  }
  if (::fstat(d.get(), &st) != 0)
    return std::unexpected(ChannelError::other(cant_listen(socket_path, errno)));
  if (st.st_uid != ::geteuid()) return std::unexpected(ChannelError::name_held());
  if ((st.st_mode & 0077) != 0 && ::fchmod(d.get(), 0700) != 0)
    return std::unexpected(ChannelError::other(cant_listen(socket_path, errno)));
  return {};
}

// An exclusive lock on "<socket>.lock", held while the claim probes and binds.
class ClaimLock {
 public:
  enum class Wait { Patiently, Once };

  // The locked file, or none when another claim holds it (after waiting as told); an error
  // when the lock file cannot be opened.
  static core::Result<std::optional<ClaimLock>> take(const fs::path& socket_path, Wait wait) {
    fs::path lock_path = socket_path;
    lock_path += ".lock";
    Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(errno_error(errno));
    int tries = wait == Wait::Patiently ? kLockTries : 1;
    for (int i = 0; i < tries; ++i) {
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return ClaimLock(std::move(fd));
      if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(errno_error(errno));
      if (i + 1 < tries) std::this_thread::sleep_for(kLockPause);
    }
    return std::optional<ClaimLock>();
  }

 private:
  explicit ClaimLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;  // closing it releases the lock
};

enum class Probe { Served, OtherUser, Stale, Gone, Unreachable };

// Who holds the socket file at `path`: connects to it as a client (as any client would) and
// reads the server's user.
Probe probe_socket(const fs::path& path, const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Probe::Gone : Probe::Unreachable;
  if (st.st_uid != ::geteuid() || !S_ISSOCK(st.st_mode)) return Probe::OtherUser;
  for (int busy = 0;; ++busy) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return Probe::Unreachable;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      auto uid = peer_uid(fd.get());
      if (!uid) return Probe::Unreachable;
      return *uid == ::geteuid() ? Probe::Served : Probe::OtherUser;
    }
    switch (errno) {
      case ECONNREFUSED:
        return Probe::Stale;
      case ENOENT:
        return Probe::Gone;
      case EAGAIN:
        if (busy + 1 >= kBusyRetries) return Probe::Unreachable;
        std::this_thread::sleep_for(kBusyPause);
        continue;
      default:
        return Probe::Unreachable;
    }
  }
}

}  // namespace

// ---- ChannelError ----

std::string ChannelError::message() const {
  switch (kind) {
    case Kind::AlreadyListening:
      return "another copy of Talvick is already listening";
    case Kind::NameHeld:
      return "another program holds Talvick's pipe name";
    case Kind::Other:
      break;
  }
  return text;
}

core::Error ChannelError::to_error() const {
  switch (kind) {
    case Kind::AlreadyListening:
      return core::Error(ErrorKind::AlreadyExists, message());
    case Kind::NameHeld:
      return core::Error(ErrorKind::PermissionDenied, message());
    case Kind::Other:
      break;
  }
  return core::Error(ErrorKind::Other, message());
}

// ---- Tokens and names ----

std::string_view channel_kind_name(ChannelKind kind) {
  switch (kind) {
    case ChannelKind::Tabs:
      return "tabs";
    case ChannelKind::Mcp:
      return "mcp";
    case ChannelKind::App:
      return "app";
  }
  return "app";
}

std::optional<fs::path> channel_token_path(ChannelKind kind) {
  auto base = core::local_data_dir();
  if (!base) return std::nullopt;
  return *base / "run" / fmt::format("{}.pipe", channel_kind_name(kind));
}

bool is_channel_token(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

namespace {

std::optional<std::string> read_token_file(const fs::path& path) {
  auto bytes = core::read_file(path);
  if (!bytes || !core::is_valid_utf8(*bytes)) return std::nullopt;
  auto token = core::trim(*bytes);
  if (!is_channel_token(token)) return std::nullopt;
  return std::string(token);
}

}  // namespace

std::optional<std::string> read_channel_token(ChannelKind kind) {
  auto path = channel_token_path(kind);
  if (!path) return std::nullopt;
  return read_token_file(*path);
}

std::string new_channel_token(std::size_t bytes) { return core::random_hex(bytes); }

ChannelResult<std::string> ensure_channel_token(ChannelKind kind, KeepExisting keep) {
  auto path = channel_token_path(kind);
  if (!path) return std::unexpected(ChannelError::other("no app data folder"));
  auto dir = path->parent_path();
  if (auto r = core::ensure_dir(dir, fs::perms::owner_all); !r)
    return std::unexpected(ChannelError::other(cant_save(r.error().message)));

  std::string token = new_channel_token(16);
  fs::path tmp = dir / fmt::format("{}.tmp", new_channel_token(4));
  {
    Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f) return std::unexpected(ChannelError::other(cant_save(core::errno_text(errno))));
    std::string_view rest = token;
    while (!rest.empty()) {
      auto n = ::write(f.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int err = n < 0 ? errno : EIO;
        ::unlink(tmp.c_str());
        return std::unexpected(ChannelError::other(cant_save(core::errno_text(err))));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(f.get()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(ChannelError::other(cant_save(core::errno_text(err))));
    }
  }

  bool replace = true;
  std::string in_force = token;
  if (keep == KeepExisting::Yes) {
    // link(2) never replaces an existing name, so of two first-time writers exactly one wins and
    // the other adopts the winner's token.
    if (::link(tmp.c_str(), path->c_str()) == 0) {
      replace = false;
    } else if (errno == EEXIST) {
      if (auto existing = read_token_file(*path)) {
        in_force = *existing;
        replace = false;
      }
    }
  }
  if (replace && ::rename(tmp.c_str(), path->c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(ChannelError::other(cant_save(core::errno_text(err))));
  }
  ::unlink(tmp.c_str());  // after a link it still exists under this name; after a move it is gone
  return in_force;
}

std::optional<fs::path> channel_socket_dir() {
  if (auto rt = core::xdg_runtime_dir()) return *rt / "talvick";
  fs::path run_user = fs::path("/run/user") / std::to_string(::geteuid());
  struct stat st {};
  if (::stat(run_user.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return run_user / "talvick";
  if (auto local = core::local_data_dir()) return *local / "run";
  return std::nullopt;
}

std::optional<fs::path> channel_socket_path(ChannelKind kind, std::string_view token) {
  auto dir = channel_socket_dir();
  if (!dir) return std::nullopt;
  return *dir / fmt::format("talvick-{}-{}", token, channel_kind_name(kind));
}

// ---- Listener ----

struct ChannelListener::Impl {
  ChannelKind kind = ChannelKind::App;
  fs::path path;
  uid_t uid = 0;
  Fd fd;  // until the first accept attaches it
  std::optional<stream_protocol::acceptor> acceptor;
  dev_t dev = 0;
  ino_t ino = 0;

  ~Impl() {
    if (acceptor) {
      boost::system::error_code ec;
      acceptor->close(ec);
    }
    fd.reset();
    // Remove the socket file so the name disappears, but only while it is still ours: under the
    // claim lock, so a claim that took the name over in between keeps its socket. A claim that
    // holds the lock right now finds the socket refusing and takes it over itself.
    auto lock = ClaimLock::take(path, ClaimLock::Wait::Once);
    if (!lock || !*lock) return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
      ::unlink(path.c_str());
  }
};

ChannelListener::ChannelListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChannelListener::ChannelListener(ChannelListener&&) noexcept = default;
ChannelListener& ChannelListener::operator=(ChannelListener&&) noexcept = default;
ChannelListener::~ChannelListener() = default;

ChannelKind ChannelListener::kind() const { return impl_->kind; }
const fs::path& ChannelListener::path() const { return impl_->path; }

ChannelResult<ChannelListener> create_channel_pipe(ChannelKind kind, const fs::path& path) {
  auto addr = socket_address(path);
  if (!addr) return std::unexpected(ChannelError::other(cant_listen(path, ENAMETOOLONG)));
  if (auto r = prepare_socket_dir(path.parent_path(), path); !r) return std::unexpected(r.error());

  auto lock = ClaimLock::take(path, ClaimLock::Wait::Patiently);
  if (!lock)
    return std::unexpected(ChannelError::other(
        fmt::format("can't listen at {}: {}", path.native(), lock.error().message)));
  // Another process of this user is in the middle of claiming the name and does not finish:
  // treat it like a running copy, so the caller retries or hands over instead of renaming.
  if (!*lock) return std::unexpected(ChannelError::already_listening());

  for (int round = 0; round < kClaimRounds; ++round) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(ChannelError::other(cant_listen(path, errno)));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      // The folder already keeps everyone else out; the mode is the second fence.
      if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        return std::unexpected(ChannelError::other(cant_listen(path, err)));
      }
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        return std::unexpected(ChannelError::other(cant_listen(path, err)));
      }
      auto impl = std::make_unique<ChannelListener::Impl>();
      impl->kind = kind;
      impl->path = path;
      impl->uid = ::geteuid();
      impl->fd = std::move(fd);
      impl->dev = st.st_dev;
      impl->ino = st.st_ino;
      return ChannelListener(std::move(impl));
    }
    int err = errno;
    if (err != EADDRINUSE) return std::unexpected(ChannelError::other(cant_listen(path, err)));
    switch (probe_socket(path, *addr)) {
      case Probe::Served:
        return std::unexpected(ChannelError::already_listening());
      case Probe::OtherUser:
      case Probe::Unreachable:
        return std::unexpected(ChannelError::name_held());
      case Probe::Stale:
        // A socket of ours that nobody serves (its server ended without cleaning up).
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
          return std::unexpected(ChannelError::other(cant_listen(path, errno)));
        continue;
      case Probe::Gone:
        continue;
    }
  }
  return std::unexpected(ChannelError::already_listening());
}

ChannelResult<ChannelListener> claim_channel_pipe(ChannelKind kind) {
  auto token = read_channel_token(kind);
  if (!token) {
    auto fresh = ensure_channel_token(kind, KeepExisting::Yes);
    if (!fresh) return std::unexpected(fresh.error());
    token = std::move(*fresh);
  }
  auto path = channel_socket_path(kind, *token);
  if (!path) return std::unexpected(ChannelError::other("no app data folder"));
  auto r = create_channel_pipe(kind, *path);
  if (r || r.error().kind != ChannelError::Kind::NameHeld) return r;

  core::diag("talvick: ", fmt::format("another program held the {} pipe; using a new name",
                                      channel_kind_name(kind)));
  auto fresh = ensure_channel_token(kind, KeepExisting::No);
  if (!fresh) return std::unexpected(fresh.error());
  path = channel_socket_path(kind, *fresh);
  if (!path) return std::unexpected(ChannelError::other("no app data folder"));
  return create_channel_pipe(kind, *path);
}

asio::awaitable<core::Result<ChannelStream>> check_pipe_client_user(ChannelListener& listener) {
  if (!listener.impl_) co_return core::fail(ErrorKind::Other, "no pipe instance");
  auto& l = *listener.impl_;
  if (!l.acceptor) {
    auto ex = co_await asio::this_coro::executor;
    stream_protocol::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.assign(stream_protocol(), l.fd.get(), ec);
    if (ec) co_return core::fail(ErrorKind::Io, ec.message());
    (void)l.fd.release();  // the acceptor owns it now
    l.acceptor.emplace(std::move(acceptor));
  }
  for (;;) {
    auto [ec, stream] = co_await l.acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted)
      co_return core::fail(ErrorKind::Cancelled, "accept cancelled");
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
        ec == asio::error::would_block)
      continue;
    if (ec) co_return core::fail(ErrorKind::Io, ec.message());
    auto uid = peer_uid(stream.native_handle());
    // Another user's client: dropped without a word.
    if (!uid || *uid != l.uid) continue;
    co_return std::move(stream);
  }
}

// ---- Stop signal ----

namespace detail {

struct StopWaiter {
  explicit StopWaiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

struct StopState {
  std::mutex mutex;
  bool value = false;
  bool owner_gone = false;
  // Weak: a waiting coroutine owns its waiter, so a coroutine destroyed with its runtime takes
  // its channel with it instead of leaving it here after the runtime's services are gone.
  std::vector<std::weak_ptr<StopWaiter>> waiters;

  void wake_all() {
    std::vector<std::weak_ptr<StopWaiter>> woken;
    {
      std::lock_guard lock(mutex);
      woken.swap(waiters);
    }
    for (auto& w : woken)
      if (auto waiter = w.lock()) waiter->channel.try_send(boost::system::error_code());
  }
};

}  // namespace detail

StopSignal::StopSignal() : state_(std::make_shared<detail::StopState>()) {}

StopSignal::~StopSignal() {
  {
    std::lock_guard lock(state_->mutex);
    state_->owner_gone = true;
  }
  state_->wake_all();
}

void StopSignal::set() {
  {
    std::lock_guard lock(state_->mutex);
    state_->value = true;
  }
  state_->wake_all();
}

bool StopSignal::is_set() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

StopSubscription StopSignal::subscribe() const { return StopSubscription(state_); }

bool StopSubscription::is_set() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool StopSubscription::owner_gone() const {
  std::lock_guard lock(state_->mutex);
  return state_->owner_gone;
}

asio::awaitable<void> wait_watch_changed(StopSubscription stop) {
  auto& state = *stop.state_;
  auto waiter = std::make_shared<detail::StopWaiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(state.mutex);
    if (state.value || state.owner_gone) co_return;
    state.waiters.push_back(waiter);
  }
  // Cancelled or woken: either way this waiter is done; a cancelled one leaves the list.
  co_await waiter->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(state.mutex);
  std::erase_if(state.waiters, [&](const auto& w) {
    auto p = w.lock();
    return !p || p == waiter;
  });
}

// ---- Client ----

asio::awaitable<core::Result<ChannelStream>> connect_channel_pipe(fs::path path) {
  auto ex = co_await asio::this_coro::executor;
  auto addr = socket_address(path);
  if (!addr) co_return std::unexpected(errno_error(ENAMETOOLONG));
  for (int attempt = 0;; ++attempt) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) co_return std::unexpected(errno_error(errno));
    // A Unix stream connect completes at once: connected, refused, or EAGAIN when the server's
    // backlog is full.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      auto uid = peer_uid(fd.get());
      if (!uid || *uid != ::geteuid())
        co_return core::fail(ErrorKind::PermissionDenied,
                             "the pipe isn't served by Talvick under this user account");
      ChannelStream stream(ex);
      boost::system::error_code ec;
      stream.assign(stream_protocol(), fd.get(), ec);
      if (ec) co_return core::fail(ErrorKind::Io, ec.message());
      (void)fd.release();  // the stream owns it now
      co_return std::move(stream);
    }
    int err = errno;
    if (err != EAGAIN || attempt >= kBusyRetries) co_return std::unexpected(errno_error(err));
    asio::steady_timer pause(ex, kBusyPause);
    auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return core::fail(ErrorKind::Cancelled, "connect cancelled");
  }
}

}  // namespace talvick::platform
