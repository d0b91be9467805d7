/*
 * Builds and checks the messages exchanged by extension, host and application. Frames from Chrome
 * come in through read_native_frame() and are normalized by reserialize_object(); the strict
 * parsers then turn channel lines into Hello or TabsMessage values. Those parsers share one set of
 * helpers, which report the first broken rule as an error that TRY passes up, so a message is
 * accepted whole or not at all. In the other direction, hello_text() and status_text() give only
 * the JSON, and the line break or the frame has to be added around it.
 */
#include "browser/messages.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <unistd.h>

#include "core/files.h"
#include "core/json.h"
#include "core/unicode.h"

namespace talvick::browser {

namespace {

constexpr std::string_view kOriginPrefix = "chrome-extension://";

// A message that breaks a rule gives InvalidInput; failed reads and input cut off inside a body
// give Io.
core::Error bad(std::string text) { return {core::ErrorKind::InvalidInput, std::move(text)}; }

// The line as one JSON object; a member given twice anywhere rejects it.
core::Result<core::Json> parse_object_line(std::string_view line) {
  core::JsonReadOptions options;
  // Without this, which of two equal members counts would be up to the reader; {"id":1,"id":2} has
  // no single meaning, so it is refused.
  options.duplicates = core::DuplicateMembers::Refused;
  auto value = TRY(core::parse_json<core::Json>(trim_trailing_white_space(line), options));
  if (!value.is_object()) return std::unexpected(bad("not a JSON object"));
  return value;
}

// An absent optional member and an empty text give the same result. A member that is present but
// null is an error, since null isn't text.
core::Result<std::string> text_member(const core::Json& object, const char* name, bool required) {
  auto it = object.find(name);
  if (it == object.end()) {
    if (required) return std::unexpected(bad(std::string("missing field `") + name + "`"));
    return std::string();
  }
  if (!it->is_string()) return std::unexpected(bad(std::string("`") + name + "` isn't text"));
  return it->get<std::string>();
}

// False means only that the member has the wrong type. When it is absent, `out` keeps the default
// it came with.
bool bool_member(const core::Json& object, const char* name, bool& out) {
  auto it = object.find(name);
  if (it == object.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// JSON integers only: the reader keeps whole numbers as integers and everything else as doubles.
std::optional<std::int64_t> signed_value(const core::Json& v) {
  // Unsigned values are tested first because is_number_integer() is true for them as well.
  // 9223372036854775807 passes; one more would turn negative in the cast, so it gives none.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Unknown members are ignored, but one broken member fails the tab and, through
// parse_extension_line(), the whole report.
core::Result<ReportedTab> read_tab(const core::Json& v) {
  if (!v.is_object()) return std::unexpected(bad("a tab isn't an object"));
  ReportedTab tab;
  auto id = v.find("id");
  if (id == v.end()) return std::unexpected(bad("missing field `id`"));
  auto id_value = signed_value(*id);
  if (!id_value) return std::unexpected(bad("`id` isn't a 64-bit integer"));
  tab.id = *id_value;
  if (auto w = v.find("windowId"); w != v.end()) {
    auto wv = signed_value(*w);
    if (!wv) return std::unexpected(bad("`windowId` isn't a 64-bit integer"));
    tab.window_id = *wv;
  }
  tab.title = TRY(text_member(v, "title", false));
  tab.site = TRY(text_member(v, "site", false));
  if (!bool_member(v, "active", tab.active) || !bool_member(v, "audible", tab.audible) ||
      !bool_member(v, "muted", tab.muted) || !bool_member(v, "discarded", tab.sleeping) ||
      !bool_member(v, "frozen", tab.frozen) || !bool_member(v, "pinned", tab.pinned) ||
      !bool_member(v, "loading", tab.loading))
    return std::unexpected(bad("a tab's flag isn't a boolean"));
  if (auto p = v.find("processIds"); p != v.end()) {
    if (!p->is_array()) return std::unexpected(bad("`processIds` isn't an array"));
    for (const auto& item : *p) {
      auto pid = signed_value(item);
      // A value such as 1.0 rejects the whole message, whereas an integer outside the process
      // range, such as 5000000000, is merely skipped.
      if (!pid) return std::unexpected(bad("a process id isn't a 64-bit integer"));
      // Values that can't be a process are removed here, before the storing limits collapse
      // repeats, so [3, 0, 3] is stored as [3].
      if (*pid >= 1 && *pid <= 4294967295) tab.pids.push_back(static_cast<std::uint32_t>(*pid));
    }
  }
  return tab;
}

}  // namespace

bool is_allowed_extension_origin(std::string_view origin) {
  if (!origin.starts_with(kOriginPrefix)) return false;
  std::string_view rest = origin.substr(kOriginPrefix.size());
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return rest == kExtensionId;
}

std::string hello_text(const Hello& hello) {
  core::Json o = core::Json::object();
  o["browserPid"] = hello.browser_pid;
  o["origin"] = hello.origin;
  o["type"] = "hello";
  o["version"] = hello.version;
  return core::to_json_text(o);
}

std::string status_text(bool connected) {
  // No serializer runs here, so the literals themselves must stay compact with their keys in
  // ascending order.
  return connected ? R"({"connected":true,"type":"status"})" : R"({"connected":false,"type":"status"})";
}

core::Result<Hello> parse_hello_line(std::string_view line) {
  auto object = TRY(parse_object_line(line));
  if (TRY(text_member(object, "type", true)) != "hello")
    return std::unexpected(bad("not a hello"));
  Hello hello;
  auto pid = object.find("browserPid");
  if (pid == object.end()) return std::unexpected(bad("missing field `browserPid`"));
  // The reader keeps -1 as a signed integer and 7.5 as a double, so both fail the first test. The
  // range test before the cast lets 4294967295 through and stops 4294967296.
  if (!pid->is_number_unsigned() || pid->get<std::uint64_t>() > 0xFFFFFFFFu)
    return std::unexpected(bad("`browserPid` isn't an unsigned 32-bit integer"));
  hello.browser_pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>());
  hello.origin = TRY(text_member(object, "origin", true));
  hello.version = TRY(text_member(object, "version", false));
  return hello;
}

core::Result<TabsMessage> parse_extension_line(std::string_view line) {
  auto object = TRY(parse_object_line(line));
  if (TRY(text_member(object, "type", true)) != "tabs") return std::unexpected(bad("not tabs"));
  TabsMessage message;
  message.browser = TRY(text_member(object, "browser", true));
  auto tabs = object.find("tabs");
  if (tabs == object.end()) return std::unexpected(bad("missing field `tabs`"));
  if (!tabs->is_array()) return std::unexpected(bad("`tabs` isn't an array"));
  // The cap limits only the memory reserved up front on the sender's word; a longer array is still
  // read in full.
  message.tabs.reserve(std::min<std::size_t>(tabs->size(), kMaxTabs));
  for (const auto& item : *tabs) message.tabs.push_back(TRY(read_tab(item)));
  return message;
}

std::optional<std::string> reserialize_object(std::string_view text) {
  auto value = core::parse_json<core::Json>(text);
  if (!value || !value->is_object()) return std::nullopt;
  return core::to_json_text(*value);
}

std::string_view trim_trailing_white_space(std::string_view text) {
  std::string_view trimmed = core::trim_white_space(text);
  if (trimmed.empty()) return {};
  // The trimmed view points into `text`, so its end gives the length to keep, and leading white
  // space stays. For "  ab " it starts at 2 and has size 2, so the first 4 characters remain. An
  // all-white text returned earlier, as its empty view need not point into `text`.
  return text.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - text.data()));
}

std::string native_frame(std::string_view body) {
  std::string out;
  out.reserve(4 + body.size());
  // The length field has 32 bits, so the body must be shorter than 4 GiB; kMaxFrameBytes is not
  // checked here.
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out.append(body);
  return out;
}

namespace {

// Reads until `size` bytes or the end; how many came, or the read error.
core::Result<std::size_t> read_full(int fd, char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    // A pipe may deliver fewer bytes than asked for, hence the loop. A short count at the end is
    // no error here: the caller decides what it means.
    ssize_t n = ::read(fd, data + got, size - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::Error(core::ErrorKind::Io, core::errno_text(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

core::Result<FrameRead> read_native_frame(int fd) {
  unsigned char length_bytes[4];
  std::size_t got = TRY(read_full(fd, reinterpret_cast<char*>(length_bytes), 4));
  if (got < 4) return FrameEnd{};
  // Unsigned bytes keep values from 0x80 up from being sign-extended, and the top byte is widened
  // first so that its shift can't reach an int's sign bit. 0A 00 00 00 gives 10.
  const std::uint32_t length = length_bytes[0] | (length_bytes[1] << 8) | (length_bytes[2] << 16) |
                               (static_cast<std::uint32_t>(length_bytes[3]) << 24);
  // The check comes before the allocation, so a false length can't claim up to 4 GiB of memory.
  if (length > kMaxFrameBytes)
    return std::unexpected(
        core::Error(core::ErrorKind::InvalidInput,
                    "message of " + std::to_string(length) + " bytes is over the limit"));
  // Length 0 is a valid frame: read_full() returns at once and the body is empty text, distinct
  // from FrameEnd.
  std::string body(length, '\0');
  got = TRY(read_full(fd, body.data(), length));
  if (got < length)
    return std::unexpected(core::Error(core::ErrorKind::Io, "the input ended inside a message"));
  return body;
}

}  // namespace talvick::browser
