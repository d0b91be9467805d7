// The per-user channels between the desktop application and the short-lived programs of the same
// user (a second launch, the "--mcp" bridge, the browser host). The running application serves
// each channel; the other programs connect to it.
//
// On Linux a channel is a Unix-domain stream socket in a private folder:
//   $XDG_RUNTIME_DIR/talvick/, else /run/user/<uid>/talvick/, else <local data folder>/run/,
// named "talvick-{token}-{kind}". The token is 32 random lower-case hex digits kept in the
// per-user file <local data folder>/run/<kind>.pipe, so a name cannot be guessed by someone who
// cannot read the user's files. Four checks guard a channel, each one on its own:
//   - the unguessable token in the name;
//   - the folder is the user's own with mode 0700 and the socket has mode 0600;
//   - the server drops every client whose user id (SO_PEERCRED) is not its own, without a word;
//   - the client refuses a server whose user id (SO_PEERCRED) is not its own.
// Claims of one name are serialised by a lock file ("<socket>.lock", flock) beside the socket.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/asio.h"
#include "core/result.h"

namespace talvick::platform {

namespace asio = core::asio;

// The channels, in index order.
enum class ChannelKind { Tabs = 0, Mcp = 1, App = 2 };

// "tabs", "mcp", "app": used verbatim in the token file name, the socket name and messages.
[[nodiscard]] std::string_view channel_kind_name(ChannelKind kind);

// Why a claim (or the writing of a token file) failed.
struct ChannelError {
  enum class Kind {
    // The name is served by a process of the same user: another copy of the application.
    AlreadyListening,
    // The name exists but is not served by this user, or its server cannot be reached.
    NameHeld,
    // Anything else; `text` says what.
    Other,
  };
  Kind kind = Kind::Other;
  std::string text;  // for Other

  [[nodiscard]] static ChannelError already_listening() { return {Kind::AlreadyListening, {}}; }
  [[nodiscard]] static ChannelError name_held() { return {Kind::NameHeld, {}}; }
  [[nodiscard]] static ChannelError other(std::string text) {
    return {Kind::Other, std::move(text)};
  }

  // "another copy of Talvick is already listening", "another program holds Talvick's pipe name",
  // or the Other text.
  [[nodiscard]] std::string message() const;
  [[nodiscard]] core::Error to_error() const;
};

template <class T>
using ChannelResult = std::expected<T, ChannelError>;

// ---- Tokens and names ----

// <local data folder>/run/<kind>.pipe, or none without a local data folder.
[[nodiscard]] std::optional<std::filesystem::path> channel_token_path(ChannelKind kind);

// Exactly 32 characters of "0123456789abcdef".
[[nodiscard]] bool is_channel_token(std::string_view text);

// The kind's token from its file, trimmed; none when there is no path, the file cannot be read,
// is not UTF-8 or does not hold a token. Clients read it each time they connect.
[[nodiscard]] std::optional<std::string> read_channel_token(ChannelKind kind);

// `bytes` random bytes as 2*bytes lower-case hex digits (16 for tokens, 4 for temporary names).
[[nodiscard]] std::string new_channel_token(std::size_t bytes);

enum class KeepExisting {
  // First-time write: never replace a valid token another process wrote in the meantime, so
  // two racing first-time claims agree on one token.
  Yes,
  // The name was found held by someone else: always replace the token.
  No,
};

// Writes a fresh token file and returns the token in force; errors are Other with
// "no app data folder" or "can't save the pipe name: {system text}".
[[nodiscard]] ChannelResult<std::string> ensure_channel_token(ChannelKind kind, KeepExisting keep);

// The private folder that holds the sockets (see the top of this header); none without any.
[[nodiscard]] std::optional<std::filesystem::path> channel_socket_dir();

// <socket folder>/talvick-{token}-{kind}; none without a socket folder.
[[nodiscard]] std::optional<std::filesystem::path> channel_socket_path(ChannelKind kind,
                                                                       std::string_view token);

// ---- Server side ----

// A connected channel: a duplex byte stream. Dropping it closes the connection.
using ChannelStream = asio::local::stream_protocol::socket;

// A claimed, listening channel; owned by the task that serves it. Dropping it stops listening
// and removes the socket file (when it is still this listener's), so the next claim succeeds.
class ChannelListener {
 public:
  ChannelListener(ChannelListener&&) noexcept;
  ChannelListener& operator=(ChannelListener&&) noexcept;
  ~ChannelListener();

  [[nodiscard]] ChannelKind kind() const;
  // The socket's path, the channel's "pipe name".
  [[nodiscard]] const std::filesystem::path& path() const;

  struct Impl;

 private:
  explicit ChannelListener(std::unique_ptr<Impl> impl);
  friend ChannelResult<ChannelListener> create_channel_pipe(ChannelKind kind,
                                                            const std::filesystem::path& path);
  friend asio::awaitable<core::Result<ChannelStream>> check_pipe_client_user(ChannelListener&);
  std::unique_ptr<Impl> impl_;
};

// Claims the kind's channel: reads (or first writes) the token and creates the socket. When the
// name is held by someone else it writes "talvick: another program held the {kind} pipe; using a
// new name" to standard error and tries once more under a new token; that result is final.
// Blocks for at most a few short waits.
[[nodiscard]] ChannelResult<ChannelListener> claim_channel_pipe(ChannelKind kind);

// Creates the listening socket at `path` (one name, no retry with a new token): checks the
// folder, takes the claim lock, probes an existing socket (same user: AlreadyListening; another
// user or not a socket: NameHeld; nobody listening: removed and taken over), binds and listens.
[[nodiscard]] ChannelResult<ChannelListener> create_channel_pipe(ChannelKind kind,
                                                                 const std::filesystem::path& path);

// Accepts the next connection whose client runs under the listener's user. Clients of other
// users are closed without a word and the wait goes on. The first call attaches the listener to
// the calling coroutine's executor. The listener must outlive the call.
[[nodiscard]] asio::awaitable<core::Result<ChannelStream>> check_pipe_client_user(
    ChannelListener& listener);

// ---- Stop signal ----

namespace detail {
struct StopState;
}

class StopSubscription;

// A watched boolean that starts false and is set to true once; any number of subscribers can
// wait for it. Serving loops wait for whichever comes first: the next client or the stop.
class StopSignal {
 public:
  StopSignal();
  // Gone owner: every waiter wakes as if the signal had been set.
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Sets the value to true and wakes every waiter. It never goes back to false.
  void set();
  [[nodiscard]] bool is_set() const;
  [[nodiscard]] StopSubscription subscribe() const;

 private:
  std::shared_ptr<detail::StopState> state_;
};

class StopSubscription {
 public:
  // True once the signal was set (false while its owner lives and has not set it).
  [[nodiscard]] bool is_set() const;
  // True once the signal's owner has gone.
  [[nodiscard]] bool owner_gone() const;

 private:
  friend class StopSignal;
  friend asio::awaitable<void> wait_watch_changed(StopSubscription stop);
  explicit StopSubscription(std::shared_ptr<detail::StopState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::StopState> state_;
};

// Completes when the signal is set (at once if it already is) or when its owner has gone.
// Cancellable (for example by `accept || wait_watch_changed(stop)`).
[[nodiscard]] asio::awaitable<void> wait_watch_changed(StopSubscription stop);

// ---- Client side ----

// Connects to the channel socket at `path`. A server whose backlog is full is retried 20 times,
// 50 ms apart (then Busy). A server of another user is refused with PermissionDenied, "the pipe
// isn't served by Talvick under this user account". Other failures carry the system's text.
[[nodiscard]] asio::awaitable<core::Result<ChannelStream>> connect_channel_pipe(
    std::filesystem::path path);

}  // namespace talvick::platform
