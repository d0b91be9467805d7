// What crosses the browser bridge's two legs: the extension ↔ host leg in Chrome's native
// messaging frames (a 32-bit little-endian length, then UTF-8 JSON), and the host ↔ application
// leg on the "tabs" channel as one JSON message per line. Everything written here is compact
// JSON with its keys in ascending order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "browser/tabs.h"
#include "core/result.h"

namespace talvick::browser {

// The id of the one extension this program accepts. The "key" in the extension's manifest
// pins it, so an unpacked copy and a store copy get the same id.
inline constexpr std::string_view kExtensionId = "cgpbhpkfgimaeepjpmhjfbkgejmiibld";

// Frames from Chrome up to this size are read; a longer one ends the host.
inline constexpr std::size_t kMaxFrameBytes = 4194304;
// Each line on the channel is read with this limit.
inline constexpr std::size_t kMaxLineBytes = 4194304;

// The refresh request, as the application writes it on the channel.
inline constexpr std::string_view kRefreshLine = "{\"type\":\"refresh\"}\n";

// "chrome-extension://" followed by the accepted id and any number of "/" (also none).
[[nodiscard]] bool is_allowed_extension_origin(std::string_view origin);

// The first line of every host connection.
struct Hello {
  std::uint32_t browser_pid = 0;
  std::string origin;
  std::string version;  // empty when the host sent none
};

// The extension's tab report, after the message rules but before the storing limits.
struct TabsMessage {
  std::string browser;
  std::vector<ReportedTab> tabs;
};

// The hello text without its line break.
[[nodiscard]] std::string hello_text(const Hello& hello);
// {"connected":…,"type":"status"}
[[nodiscard]] std::string status_text(bool connected);

// One line of the channel (its line break already gone): trailing white space trimmed, then one
// JSON value that fills the line, then the "type" and the variant's members. A member given
// twice, a missing required member or a number of the wrong kind or range rejects the message.
[[nodiscard]] core::Result<Hello> parse_hello_line(std::string_view line);
[[nodiscard]] core::Result<TabsMessage> parse_extension_line(std::string_view line);

// The text again as compact JSON with sorted keys when it is a JSON object; none otherwise.
// The host forwards only what this gives.
[[nodiscard]] std::optional<std::string> reserialize_object(std::string_view text);

// The text without trailing Unicode white space.
[[nodiscard]] std::string_view trim_trailing_white_space(std::string_view text);

// A frame to Chrome: the length in little-endian order, then the bytes.
[[nodiscard]] std::string native_frame(std::string_view body);

// One frame read from Chrome's side.
struct FrameEnd {};  // input ended before a frame began (also after 1 to 3 length bytes)
using FrameRead = std::variant<std::string, FrameEnd>;

// Reads one frame from the descriptor. Failures: "message of {} bytes is over the limit", input
// that ends inside a frame's body, a read error.
[[nodiscard]] core::Result<FrameRead> read_native_frame(int fd);

}  // namespace talvick::browser
