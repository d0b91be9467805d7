// The IMAP response parser: cuts one whole server response (status line, data line with its
// literals, or continuation request) from the front of a read buffer.
//
// It never allocates from a size the server announces: a literal is taken only once all of its
// bytes are in the buffer, and one larger than the caller allows is refused at its announcement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvick::pipelines::mailbox {

// One value of a data response.
struct ImapValue {
  enum class Type : std::uint8_t { Atom, String, Nil, List };
  Type type = Type::Atom;
  std::string text;              // Atom (as sent, including "[…]" sections), String (quoted or literal)
  std::vector<ImapValue> items;  // List
  friend bool operator==(const ImapValue&, const ImapValue&) = default;
};

enum class ResponseKind : std::uint8_t { Tagged, Untagged, Continuation };

struct ImapResponse {
  ResponseKind kind = ResponseKind::Untagged;
  std::string tag;  // Tagged only
  // Status responses (tagged, or untagged OK, NO, BAD, PREAUTH, BYE): the status upper-cased,
  // the response code when it is one this layer knows (unknown codes stay at the start of the
  // text), and the human text (none when the line ends after the status).
  std::string status;
  std::optional<std::string> code;
  std::optional<std::string> text;
  // Data responses: "* 12 EXISTS" has number 12 and name EXISTS; "* CAPABILITY …" has only the
  // name. The name is upper-cased; `values` hold the rest of the line.
  std::optional<std::uint32_t> number;
  std::string name;
  std::vector<ImapValue> values;

  [[nodiscard]] bool is_status() const { return !status.empty(); }
};

struct ParseLimits {
  // Deep enough for any message structure a real mailbox holds; the parser recurses per level.
  static constexpr std::size_t kMaxListDepth = 128;
  std::size_t max_literal = 1 << 20;  // the largest literal the caller can use
  std::size_t max_line = 1 << 20;     // the longest run of a response outside its literals
  std::size_t max_depth = kMaxListDepth;  // lists inside lists, counting the outermost
};

struct ParseOutcome {
  enum class State : std::uint8_t { Done, NeedMore, Failed };
  State state = State::NeedMore;
  ImapResponse response;  // Done
  std::size_t consumed = 0;  // Done: bytes of the buffer the response took
  std::size_t values = 0;    // Done: how many values it holds, lists and their items included
  std::size_t wanted = 0;    // NeedMore: read until the buffer holds at least this many bytes
  std::string error;         // Failed: what was wrong, for "… : {}" texts
};

// Parses the response at the front of `buffer`.
[[nodiscard]] ParseOutcome parse_response(std::string_view buffer, const ParseLimits& limits);

// The server's own words of a NO or BAD completion, for the user: what follows the status as
// sent (a response code in brackets included), cleaned by `server_text`; empty when it gave none.
[[nodiscard]] std::string refusal_text(const ImapResponse& completion);
// The response code's atom of a status response, upper-cased ("UNAVAILABLE" of
// "NO [UNAVAILABLE] …"), whether or not this layer reads the code; empty when there is none.
[[nodiscard]] std::string response_code_atom(const ImapResponse& status);

// Capability names as the session keeps them: ASCII letters upper-cased.
[[nodiscard]] std::string normalise_capability(std::string_view name);

}  // namespace talvick::pipelines::mailbox
