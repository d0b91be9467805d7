// The "--mcp" mode: a thin relay between an AI app's standard input and output and the running
// application's per-user "mcp" channel. It opens each connection with its Hello line, forwards
// lines unchanged both ways, and answers requests itself with one fixed error while the
// application can't be reached.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace talvick::mcp_server::bridge {

// Lines longer than this (line end included) are not passed on: a request among them is
// answered that it is too large.
inline constexpr std::size_t kMaxLineBytes = 4 * 1024 * 1024;

inline constexpr std::string_view kNotAccepting =
    "Talvick isn't accepting AI apps right now. Open Talvick and turn on \u201cLet AI apps use Talvick\u201d in its "
    "AI settings, then try again.";
inline constexpr std::string_view kTooManyApps =
    "Too many AI apps are connected to Talvick at once. Close one you aren't using, then try again.";
inline constexpr std::string_view kTooLarge = "The request is too large: Talvick reads at most 4 MiB in one message.";
inline constexpr std::string_view kNotUtf8 = "Parse error: the message isn't valid UTF-8.";

// What the listener sends instead of serving a bridge when every place is taken; the bridge
// answers the AI app's requests on that connection with kTooManyApps.
inline constexpr std::string_view kBusyLine = R"({"talvickMcpBridge":1,"busy":true})";

// What an input line too large to keep says of itself, read byte by byte as it passes: the id
// of the top-level object and whether it has a method, a few hundred bytes kept at most whatever
// the line's size.
class OverlongLine {
 public:
  void feed(std::string_view bytes);
  // The answer the line is owed: kTooLarge with the request's id; with a null id when neither
  // an id nor a method could be told; none for a notification or an answer.
  [[nodiscard]] std::optional<std::string> answer() const;

 private:
  enum class At { Start, Key, Colon, Value, InValue, After, Other };
  void byte(char c);
  void keep(char c);
  void begin_value(char first);
  void end_value();

  At at_ = At::Start;
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  bool in_key_ = false;
  std::string key_;
  bool capturing_ = false;
  std::string value_;
  std::optional<std::string> id_;  // the id's text as written
  std::optional<bool> method_;     // whether the method is a text
};

// {"talvickMcpBridge":1,"launcher":…} and a line feed.
[[nodiscard]] std::string hello_line(std::string_view launcher);

// The refusal line for a request that could not be delivered; none for notifications, answers,
// a null id and lines that are not JSON objects.
[[nodiscard]] std::optional<std::string> refusal_line(std::string_view line,
                                                      std::string_view message = kNotAccepting);

// The bridge's own error answer, compact with its members in name order, and a line feed.
[[nodiscard]] std::string error_line(const core::Json& id, int code, std::string_view message);

// The id of an answer from Talvick (an object with a non-null "id" and no "method"), as
// `Json::dump` writes it; none for anything else.
[[nodiscard]] std::optional<std::string> answer_id(std::string_view line);

// Runs the bridge on standard input and output, on this thread; 0 once the input has ended, 1
// when the runtime can't be made.
int mcp_bridge_main();

}  // namespace talvick::mcp_server::bridge
