/*
 * Reads and edits the desktop entry that starts a program at login, kept as raw lines so that
 * comments, unknown keys and other groups survive a rewrite. Lookups and edits work within the
 * first [Desktop Entry] group. Values stay escaped in the lines: exec unescapes on the way out and
 * set_exec escapes on the way in. Edits change only the object in memory until write_autostart
 * saves it.
 */
#include "platform/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/files.h"
#include "core/paths.h"

namespace talvick::platform {

namespace {

constexpr std::string_view kGroup = "Desktop Entry";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_left(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The group name of a "[Group]" line.
std::optional<std::string_view> group_of(std::string_view line) {
  if (line.empty() || line.front() != '[') return std::nullopt;
  auto close = line.rfind(']');
  if (close == std::string_view::npos) return std::nullopt;
  return line.substr(1, close - 1);
}

struct KeyValue {
  std::string_view key;
  std::string_view value;  // still escaped
};

std::optional<KeyValue> key_value_of(std::string_view line) {
  auto body = trim_left(line);
  if (body.empty() || body.front() == '#' || body.front() == '[') return std::nullopt;
  auto eq = body.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  // Blanks around the "=" go, but trailing ones stay part of the value, so "Exec = a " gives
  // "Exec" and "a ".
  return KeyValue{trim_right(body.substr(0, eq)), trim_left(body.substr(eq + 1))};
}

std::string escape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      // key_value_of strips leading blanks from a value, so a first space is written as \s to
      // survive: two spaces and "a" become "\s a".
      case ' ':
        out += i == 0 ? "\\s" : " ";
        break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c != '\\' || i + 1 == value.size()) {
      out += c;
      continue;
    }
    char n = value[++i];
    switch (n) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default:
        // An unknown escape keeps its backslash, so "\;" comes back unchanged.
        out += '\\';
        out += n;
    }
  }
  return out;
}

// The [Desktop Entry] group: the index of its header line and the end of its lines.
struct GroupRange {
  std::size_t header;
  std::size_t end;
};

std::optional<GroupRange> find_group(const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (group_of(lines[i]) != kGroup) continue;
    std::size_t end = i + 1;
    while (end < lines.size() && !group_of(lines[end])) ++end;
    return GroupRange{i, end};
  }
  return std::nullopt;
}

// The last raw value of `key` in the group.
std::optional<std::string_view> raw_value(const std::vector<std::string>& lines,
                                          std::string_view key) {
  auto range = find_group(lines);
  if (!range) return std::nullopt;
  std::optional<std::string_view> found;
  for (std::size_t i = range->header + 1; i < range->end; ++i) {
    auto kv = key_value_of(lines[i]);
    if (kv && kv->key == key) found = kv->value;
  }
  return found;
}

// Trailing blanks, such as the \r of a CRLF line, are ignored. Any other spelling gives no value
// rather than false.
std::optional<bool> boolean_of(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  auto v = trim_right(*raw);
  if (v == "true" || v == "1") return true;
  if (v == "false" || v == "0") return false;
  return std::nullopt;
}

// Replaces the key's line (dropping repeats of it) or adds one after the group's last entry.
void set_raw(std::vector<std::string>& lines, std::string_view key, const std::string& raw) {
  auto range = find_group(lines);
  if (!range) return;
  std::string line = std::string(key) + "=" + raw;
  std::optional<std::size_t> first;
  // Walking backwards leaves the topmost match in `first`. The line erased each time lies after i,
  // so indexes still to visit stay valid: with the key at 2 and 5, 5 is recorded, then erased when
  // 2 is found, and 2 gets the new text.
  for (std::size_t i = range->end; i-- > range->header + 1;) {
    auto kv = key_value_of(lines[i]);
    if (!kv || kv->key != key) continue;
    if (first) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*first));
    first = i;
  }
  if (first) {
    lines[*first] = std::move(line);
    return;
  }
  // Nothing was erased on this path, so range->end still holds. Blank lines that close the group
  // stay after the new entry: with the header at 0, an entry at 1, a blank at 2 and the next
  // header at 3, it goes in at 2.
  std::size_t at = range->end;
  while (at > range->header + 1 && trim_left(lines[at - 1]).empty()) --at;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
}

}  // namespace

core::Result<std::filesystem::path> autostart_dir() {
  if (auto config = core::xdg_home(core::XdgBase::Config)) return *config / "autostart";
  return core::fail(core::ErrorKind::NotFound, "Neither XDG_CONFIG_HOME nor HOME is set.");
}

core::Result<std::filesystem::path> autostart_file(std::string_view app_id) {
  auto dir = TRY(autostart_dir());
  return dir / (std::string(app_id) + ".desktop");
}

// This is the command line's own quoting, with "%" doubled so that it isn't read as a field code.
// The file's escaping comes on top in set_exec: "$" becomes "\$" here and "\\$" in the file.
std::string quote_exec_argument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

AutostartFile AutostartFile::parse(std::string_view text) {
  AutostartFile f;
  std::size_t start = 0;
  // A final newline adds no empty line, and text() ends each line with one, so a file that lacked
  // it gains it.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    f.lines_.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return f;
}

std::string AutostartFile::text() const {
  std::string out;
  for (auto& line : lines_) {
    out += line;
    out += '\n';
  }
  return out;
}

std::optional<std::string> AutostartFile::exec() const {
  auto raw = raw_value(lines_, "Exec");
  if (!raw) return std::nullopt;
  return unescape_value(*raw);
}

bool AutostartFile::turned_off() const {
  // A missing or unreadable key compares equal to neither true nor false, so it doesn't turn the
  // entry off.
  return boolean_of(raw_value(lines_, "Hidden")) == true ||
         boolean_of(raw_value(lines_, "X-GNOME-Autostart-enabled")) == false;
}

void AutostartFile::set_exec(std::string_view exec, const AutostartNames& names) {
  // The names are used only when the group is missing; an existing group keeps its own Name and
  // Comment.
  if (!find_group(lines_)) {
    std::vector<std::string> head = {
        "[" + std::string(kGroup) + "]",
        "Type=Application",
        "Name=" + escape_value(names.name),
        "Comment=" + escape_value(names.comment),
    };
    if (!lines_.empty()) head.emplace_back();
    lines_.insert(lines_.begin(), head.begin(), head.end());
  }
  set_raw(lines_, "Exec", escape_value(exec));
}

void AutostartFile::turn_on() {
  // Only keys already present are rewritten, since an absent one doesn't turn the entry off.
  if (raw_value(lines_, "Hidden")) set_raw(lines_, "Hidden", "false");
  if (raw_value(lines_, "X-GNOME-Autostart-enabled"))
    set_raw(lines_, "X-GNOME-Autostart-enabled", "true");
}

core::Result<std::optional<AutostartFile>> read_autostart(const std::filesystem::path& file) {
  auto text = core::read_file(file);
  if (!text) {
    // No file is an ordinary answer, an empty optional; other read failures are passed on as
    // errors.
    if (text.error().kind == core::ErrorKind::NotFound) return std::optional<AutostartFile>();
    return std::unexpected(std::move(text).error());
  }
  return std::optional<AutostartFile>(AutostartFile::parse(*text));
}

core::Status write_autostart(const std::filesystem::path& file, const AutostartFile& entry) {
  TRY(core::ensure_dir(file.parent_path()));
  using P = std::filesystem::perms;
  return core::write_file_atomic(file, entry.text(),
                                 P::owner_read | P::owner_write | P::group_read | P::others_read);
}

core::Status remove_autostart(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) == 0) return {};
  int err = errno;
  // A file that is already gone counts as removed, also when part of its path is not a directory.
  if (err == ENOENT || err == ENOTDIR) return {};
  return core::fail(err == EACCES || err == EPERM ? core::ErrorKind::PermissionDenied
                                                  : core::ErrorKind::Io,
                    core::errno_text(err));
}

}  // namespace talvick::platform
