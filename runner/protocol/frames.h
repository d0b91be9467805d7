// The frames between the desktop and talvick-sandbox: a 4-byte little-endian length, then one
// compact JSON message. Both programs build their messages from these records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace talvick::runner::protocol {

using core::Json;

inline constexpr std::size_t kMaxFrameBody = 4'194'304;
inline constexpr std::string_view kFrameTooLarge = "frame too large";

struct Limits {
  std::uint64_t ms = 0;
  std::uint32_t memory_mb = 0;
  std::uint64_t fuel = 0;
  friend bool operator==(const Limits&, const Limits&) = default;
};

enum class FailureKind { Time, Fuel, Memory, Stack, Output, Script, Internal };
[[nodiscard]] std::string_view failure_name(FailureKind kind);
[[nodiscard]] std::optional<FailureKind> failure_from_name(std::string_view name);

struct RunResult {
  Json output;  // null when the run failed
  std::optional<FailureKind> failure;
  std::optional<std::string> message;
  std::vector<std::string> logs;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t fuel_used = 0;
  friend bool operator==(const RunResult&, const RunResult&) = default;
};

// Desktop → runner.
struct Run {
  std::uint64_t id = 0;
  std::string source;
  Json input;
  bool files = false;
  Limits limits;
  friend bool operator==(const Run&, const Run&) = default;
};
struct File {
  std::uint64_t id = 0;
  std::optional<std::string> text;
  std::optional<std::string> error;
  friend bool operator==(const File&, const File&) = default;
};
using ToRunner = std::variant<Run, File>;

// Runner → desktop.
struct Ready {
  bool sandboxed = true;
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct ReadFile {
  std::uint64_t id = 0;
  std::string handle;
  friend bool operator==(const ReadFile&, const ReadFile&) = default;
};
struct Done {
  std::uint64_t id = 0;
  RunResult result;
  friend bool operator==(const Done&, const Done&) = default;
};
using FromRunner = std::variant<Ready, ReadFile, Done>;

// Message bodies: compact JSON, members in the order of their records.
[[nodiscard]] std::string encode(const ToRunner& message);
[[nodiscard]] std::string encode(const FromRunner& message);
[[nodiscard]] core::Result<ToRunner> decode_to_runner(std::string_view body);
[[nodiscard]] core::Result<FromRunner> decode_from_runner(std::string_view body);

[[nodiscard]] core::OrderedJson run_result_json(const RunResult& result);

// Frames on a blocking descriptor. Writing refuses a body over the limit and sends nothing then.
// Reading gives none at a clean end (the stream ends before or inside the length prefix); a body
// cut short, an over-long length or a read failure is an error.
[[nodiscard]] core::Status write_frame(int fd, std::string_view body);
[[nodiscard]] core::Result<std::optional<std::string>> read_frame(int fd);

// The same over in-memory bytes, for tests and fuzzing: consumes one frame from the front.
[[nodiscard]] core::Result<std::optional<std::string>> take_frame(std::string_view& bytes);
[[nodiscard]] core::Result<std::string> frame_bytes(std::string_view body);

}  // namespace talvick::runner::protocol
