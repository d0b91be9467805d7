// JSON-RPC 2.0 as MCP uses it: one message per line, requests, notifications, results and errors.
//
// Every message is read through the strict JSON reader with a size and depth cap, so nothing a
// peer sends can grow memory or the stack without bound. Batches (JSON arrays) are not part of
// MCP since 2025-06-18 and are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "core/result.h"

namespace talvick::pipelines::mcp {

using core::Json;

// One line holds at most this many bytes, its line feed not counted.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;
// Arrays and objects nest at most this deep; one level more is refused.
inline constexpr std::size_t kMaxDepth = 128;

// The error codes of JSON-RPC 2.0.
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;

// A request id: an integer or a text (null only in an error answer to an unreadable request).
using RequestId = Json;

struct Request {
  RequestId id;
  std::string method;
  std::optional<Json> params;  // an object or an array when present
};

struct Notification {
  std::string method;
  std::optional<Json> params;
};

struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<Json> data;
};

struct Response {
  RequestId id;
  std::variant<Json, RpcError> outcome;  // the result, or the error
};

using Message = std::variant<Request, Notification, Response>;

// One message from the text of one line. Failures are InvalidInput with a plain text.
[[nodiscard]] core::Result<Message> parse_message(std::string_view text);

// The two halves of parse_message, for a reader that answers them apart (JSON-RPC's Parse error
// and Invalid Request): the line as JSON under the same caps, then that value as one message.
[[nodiscard]] core::Result<Json> parse_message_json(std::string_view text);
[[nodiscard]] core::Result<Message> message_from_json(Json value);

// The integer id of a message that parse_message refused, when its outermost object has one: a
// plain scan (no values built, no nesting limit, constant memory) that lets the one waiting for
// that answer hear why it won't come.
[[nodiscard]] std::optional<std::int64_t> unreadable_message_id(std::string_view text);

// What a caller is told of an answer that parse_message refused for `error`.
[[nodiscard]] std::string unreadable_answer_text(const core::Error& error);

// The compact JSON text of a message, without a line feed.
[[nodiscard]] std::string message_text(const Message& message);

// How an error answer reads in a failure: "Mcp error: -32601: Method not found", followed by the
// data as compact JSON in parentheses when it carries some.
[[nodiscard]] std::string describe(const RpcError& error);

// Cuts a byte stream into lines at "\n" (a "\r" before it is dropped too). A line longer than
// kMaxLineBytes fails the stream: the reader can't resynchronise on a peer it no longer trusts.
class LineFramer {
 public:
  explicit LineFramer(std::size_t max_line = kMaxLineBytes) : max_line_(max_line) {}

  // Adds bytes read from the peer.
  void feed(std::string_view bytes) { buffer_.append(bytes); }

  // The next whole line, none until one is complete, or the failure of an overlong line (which
  // stays failed).
  [[nodiscard]] core::Result<std::optional<std::string>> next();

  // Bytes of an unfinished line.
  [[nodiscard]] std::size_t pending() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  std::size_t max_line_;
  bool failed_ = false;
};

}  // namespace talvick::pipelines::mcp
