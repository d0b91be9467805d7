// A WebSocket client for live connections to services (Socket Mode and the like): encrypted
// only (wss), the process's TLS configuration, the system's roots plus the test run's CA, the
// server's host name checked and sent as SNI. Pings are answered while a read is waiting; no
// compression is offered; a message over the size cap ends the connection.
//
// The address usually carries a one-time ticket in its query: no error text, diagnostic or
// close reason written here holds more of the address than its host.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/asio.h"
#include "core/held_text.h"
#include "core/result.h"

namespace talvick::core {

struct WsOptions {
  // Covers the TCP connect, the TLS handshake and the HTTP upgrade together.
  std::chrono::milliseconds connect_timeout{30000};
  std::size_t max_message_bytes = 16u * 1024u * 1024u;
  // Whether the address may lead to this computer or the local network. When not, a host that
  // is such an address, or that resolves only to such addresses, is refused before anything is
  // sent (host names the test run answers on loopback are its stand-ins, and pass).
  bool local_peers = false;
  // Extra request headers of the upgrade (an Authorization header, say).
  std::vector<std::pair<std::string, std::string>> headers;
  // Above 0: a message that came whole in one frame is handed as a view of the bytes it was
  // read with (WsMessage::held) instead of a copy, while at most this many blocks of read bytes
  // are held by messages; past that, messages are copied again. However long the messages are
  // kept, the bytes they hold so stay within this many blocks (WsFrameReader).
  std::size_t shared_blocks = 0;
};

// One message from the server, or the server's closing handshake.
struct WsMessage {
  enum class Kind { Text, Binary, Closed };
  Kind kind = Kind::Text;
  std::string data;
  // For Closed: the code the server sent (1005 when it sent none) and its reason.
  std::uint16_t close_code = 0;
  std::string close_reason;
  // With WsOptions::shared_blocks: a message that came in one frame, as a view of the read's
  // bytes (`data` is then empty).
  HeldText held;
  // The message's bytes, whichever way they came.
  [[nodiscard]] std::string_view bytes() const { return held.or_own(data); }
};

// What a server's frames bring, read by WsFrameReader: a whole message (its fragments joined),
// a ping or pong with its payload, the closing frame with its code (1005 when it has none) and
// reason, or a fault that ends the connection: the code the client closes with (1002 for a
// frame against the protocol, 1007 for a text that isn't UTF-8, 1009 for a message over the
// cap) and, in `data`, what was wrong. A closing code is taken only where the protocol allows
// one: 1000 to 1003, 1007 to 1014, 3000 to 4999.
struct WsFrameEvent {
  enum class Kind { Text, Binary, Ping, Pong, Close, Failed };
  Kind kind = Kind::Text;
  std::string data;  // the message, the ping's or pong's payload, or the closing reason
  std::uint16_t code = 0;  // Close: the server's code; Failed: the code to close with
  // A message of one frame from a reader that shares its reads: a view of the block of read
  // bytes (`data` is then empty).
  HeldText held;
  [[nodiscard]] std::string_view bytes() const { return held.or_own(data); }
};

// The reading half of a client's WebSocket: server frames (unmasked; no extension is agreed,
// so no reserved bit may be set) read from bytes as they arrive, many frames to one read of the
// connection. It checks what a conforming client checks (opcodes, fragmentation, control frame
// sizes, canonical lengths, UTF-8 of texts and closing reasons, closing codes) and keeps at most
// one frame and one message, each bounded by the message cap: a frame that would carry a
// message past the cap fails as soon as its header is read. After a Close or a Failed event
// it reads nothing more.
//
// With `shared_blocks` above 0, a message that comes whole in one frame is handed as a view of
// the block its bytes were read into, and that block is never written over while an event holds
// it: the bytes still to be read move to a fresh block instead. Only `shared_blocks` blocks may
// be held by events at once (a block of kSharedBlockBytes, or of one large frame); past that a
// message is copied, as it is with 0, so a consumer that keeps its events long holds no more.
class WsFrameReader {
 public:
  static constexpr std::size_t kSharedBlockBytes = 120u * 1024u;
  explicit WsFrameReader(std::size_t max_message, std::size_t shared_blocks = 0)
      : max_message_(max_message), shared_blocks_(shared_blocks) {}

  // Room for the next read of the connection, at least `least` bytes, after what waits.
  [[nodiscard]] std::pair<char*, std::size_t> room(std::size_t least);
  // `n` bytes were read into the room.
  void commit(std::size_t n) { end_ += n; }
  // Copies bytes in (room and commit in one).
  void feed(std::string_view bytes);

  // The next event of the bytes read so far; none until more bytes come (or after the end).
  [[nodiscard]] std::optional<WsFrameEvent> next();
  [[nodiscard]] bool ended() const { return ended_; }
  // How many blocks of read bytes events hold now (the one being read counts once an event
  // holds it).
  [[nodiscard]] std::size_t blocks_held() const { return held_->load(std::memory_order_relaxed); }
  // The room a read of the connection asks for.
  [[nodiscard]] std::size_t read_size() const { return shared_blocks_ ? 16u * 1024u + 64u : 64u * 1024u; }

 private:
  struct Block {
    std::string bytes;
    // Set once an event holds the block: it counts toward the limit until it is freed.
    std::shared_ptr<std::atomic<std::size_t>> held;
    Block() = default;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() {
      if (held) held->fetch_sub(1, std::memory_order_relaxed);
    }
  };
  WsFrameEvent fail(std::uint16_t code, std::string what);
  // The message of one frame as a view of the block, when the limit allows.
  bool share(WsFrameEvent& event, std::string_view payload);

  std::size_t max_message_;
  std::size_t shared_blocks_ = 0;
  std::shared_ptr<std::atomic<std::size_t>> held_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<Block> block_ = std::make_shared<Block>();
  std::size_t begin_ = 0, end_ = 0;
  std::size_t frame_size_ = 0;  // the whole frame waited for, once its header is read
  // The message whose fragments are being joined.
  bool in_message_ = false;
  bool text_ = false;
  std::string message_;
  std::size_t checked_ = 0;  // of message_, checked as UTF-8
  bool ended_ = false;
};

// Whether the bytes are UTF-8 as far as they go: nullopt when they aren't, else how many of
// them end whole characters (when not `last`, a character cut off at the end may still be
// completed by what follows; when `last` it counts as wrong).
[[nodiscard]] std::optional<std::size_t> utf8_checked_prefix(std::string_view bytes, bool last);

// Every call on one client must come from coroutines on the executor that called connect (a
// strand when the io_context runs on several threads): the stream is not safe across threads.
class WsClient {
 public:
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Opens "wss://host[:port]/path?query". Any other scheme is refused before anything is sent.
  // The upgrade's HTTP status is kept on the error when the server declines it.
  [[nodiscard]] static asio::awaitable<Result<std::unique_ptr<WsClient>>> connect(
      std::string url, WsOptions options = {});

  // Waits for the next message for at most `deadline`. A lapsed deadline fails with
  // ErrorKind::Timeout and leaves the connection as it was: the next read waits on. After the
  // closing message or a failure, every later read answers the same.
  [[nodiscard]] asio::awaitable<Result<WsMessage>> read(std::chrono::milliseconds deadline);

  // Writes one text message. Safe to call while a read is waiting (one write at a time).
  [[nodiscard]] asio::awaitable<Status> send_text(std::string text);

  // Sends the closing handshake and waits (briefly) for the server's answer.
  [[nodiscard]] asio::awaitable<Status> close(std::uint16_t code = 1000,
                                              std::string_view reason = {});

  // Whether a message (or the connection's end) waits already: read answers it at once.
  [[nodiscard]] bool ready() const;
  // A message that waits already, as read would answer it, taken without suspending; none when
  // read would wait (or the connection ended: read answers the end again).
  [[nodiscard]] std::optional<Result<WsMessage>> take_ready();

  // From here on, written messages (and the pongs the reads answer with) are gathered and
  // send_text completes at once; release_writes sends them in one TLS write and answers once
  // they are written, with the failure if the connection broke. For answering a run of
  // messages in one go.
  void hold_writes();
  [[nodiscard]] asio::awaitable<Status> release_writes();

  // TLS writes made so far (a gathered run counts one).
  [[nodiscard]] std::uint64_t tls_writes() const;

  // Drops the connection at once, without a closing handshake; a waiting read ends.
  void abort();

  // Pings the server sent since the connection opened. Each is answered, but a ping that comes
  // while the answer to an earlier one still waits to be written takes that answer's place: at
  // most one pong waits, however fast the pings come.
  [[nodiscard]] std::uint64_t pings_answered() const;
  // Pongs written so far, and the most writes (messages, pongs, closing frames) that were ever
  // waiting their turn at once.
  [[nodiscard]] std::uint64_t pongs_written() const;
  [[nodiscard]] std::size_t most_writes_waiting() const;

  [[nodiscard]] const std::string& host() const;

  struct Impl;

 private:
  explicit WsClient(std::shared_ptr<Impl> impl);
  static asio::awaitable<Result<WsMessage>> read_waiting(std::shared_ptr<Impl> impl,
                                                         std::chrono::milliseconds deadline);
  std::shared_ptr<Impl> impl_;
};

}  // namespace talvick::core
