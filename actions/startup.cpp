/*
 * Lists the desktop entries of the session's autostart folders and switches single ones off and
 * on. An item's id is a prefix plus its file name, and switching turns that id back into a path.
 * Only the user's folder is written; system folders are just read. `turn_off_startup_item` returns
 * the record that `turn_on_startup_item` needs to restore the earlier state. Listings are kept in
 * the scan slot of `Actions`, and Talvick's own item is handed to a callback instead of being
 * edited here.
 */
#include "actions/startup.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "core/files.h"
#include "core/unicode.h"
#include "platform/autostart.h"

namespace talvick::actions {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "autostart:";
// A larger file counts as unreadable: it's neither listed nor rewritten.
constexpr std::size_t kMaxEntryBytes = 256 * 1024;

std::optional<std::string> read_text(const fs::path& path) {
  struct stat st {};
  // `stat` follows links, so a link to a regular file is read. Checking the type before opening
  // matters because opening a named pipe could block.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxEntryBytes)
    return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The [Desktop Entry] group's Name= (untranslated), last one winning as GLib reads keys.
std::optional<std::string> entry_name(std::string_view text) {
  std::optional<std::string> name;
  bool in_group = false;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("[")) {
      // Any other header ends the group, so a Name= in a desktop action's group isn't taken for
      // the entry's own.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group || !line.starts_with("Name")) continue;
    // Only spaces may stand between "Name" and "=", which leaves out "Name[de]=" and longer keys
    // that begin with Name.
    auto rest = line.substr(4);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (!rest.starts_with("=")) continue;
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // An empty value replaces an earlier one too; the listing then falls back to the file name.
    name = std::string(rest);
  }
  return name;
}

// The text with Hidden=true in its [Desktop Entry] group: an existing Hidden line changed, else
// one added after the group's last key. A text without the group gets one.
std::string hidden_text(std::string_view text) {
  std::vector<std::string> lines;
  {
    std::string_view t = text;
    while (!t.empty()) {
      auto end = t.find('\n');
      lines.emplace_back(t.substr(0, end));
      t = end == std::string_view::npos ? std::string_view() : t.substr(end + 1);
    }
  }
  // Line indexes, -1 while not found: the group's header and the last line in it that is neither
  // empty nor a comment.
  int group = -1, last_key = -1;
  bool replaced = false;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    std::string_view l = lines[i];
    if (l.starts_with("[")) {
      // A group without keys ends just before this header, so the new line lands above it and not
      // in the next group.
      if (group >= 0 && last_key < 0) last_key = i - 1;
      if (l == "[Desktop Entry]" || l == "[Desktop Entry]\r") group = i;
      else if (group >= 0) break;
      continue;
    }
    if (group < 0) continue;
    if (!l.empty() && l.front() != '#') last_key = i;
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    // Spaces before "=" are dropped, so "Hidden = false" matches. The loop goes on after a match
    // because the last of several Hidden lines would win.
    std::string_view key = l.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    if (key == "Hidden") {
      lines[i] = "Hidden=true";
      replaced = true;
    }
  }
  if (group < 0) {
    lines.insert(lines.begin(), {"[Desktop Entry]", "Type=Application", "Hidden=true"});
  } else if (!replaced) {
    // With the header at 0, keys at 1 and 2, a blank line at 3 and another group at 4, the line
    // goes in at 3, right after the last key. For a lone header `last_key` is still -1, so the
    // header's index is used and the line goes in at 1.
    lines.insert(lines.begin() + (last_key < group ? group : last_key) + 1, "Hidden=true");
  }
  std::string out;
  // Ends the last line with a line feed even if the source had none.
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Byte for byte: the platform writer would end every line with a line feed.
core::Status write_text(const fs::path& file, std::string_view text) {
  // The user's folder may not exist yet when the first system entry is shadowed.
  TRY(core::ensure_dir(file.parent_path()));
  using P = fs::perms;
  return core::write_file_atomic(file, text,
                                 P::owner_read | P::owner_write | P::group_read | P::others_read);
}

}  // namespace

core::Result<AutostartFolders> autostart_folders() {
  AutostartFolders out;
  out.user = TRY(platform::autostart_dir());
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  // A variable that is set but empty counts as unset.
  std::string_view all = dirs && *dirs ? dirs : "/etc/xdg";
  while (!all.empty()) {
    auto end = all.find(':');
    std::string_view one = all.substr(0, end);
    // Relative and empty parts are skipped: "/a::b:/c" gives /a/autostart and /c/autostart.
    if (!one.empty() && one.front() == '/') out.system.push_back(fs::path(one) / "autostart");
    all = end == std::string_view::npos ? std::string_view() : all.substr(end + 1);
  }
  return out;
}

std::vector<StartupItem> list_startup_items(const AutostartFolders& folders) {
  // File name → its text, the user's folder first: the first folder that has a name wins.
  std::map<std::string, std::string> entries;
  std::vector<fs::path> order{folders.user};
  order.insert(order.end(), folders.system.begin(), folders.system.end());
  for (const auto& dir : order) {
    std::error_code ec;
    // A missing folder sets `ec` and the loop never starts; an error midway ends this folder but
    // keeps what was found.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string file = it->path().filename().string();
      // ".desktop" alone is 8 characters long, so requiring more keeps the fallback name below
      // from being empty.
      if (!file.ends_with(".desktop") || file.size() <= 8 || entries.contains(file)) continue;
      if (auto text = read_text(it->path())) entries.emplace(file, std::move(*text));
    }
  }
  std::vector<StartupItem> items;
  for (const auto& [file, text] : entries) {
    StartupItem item;
    item.id = std::string(kPrefix) + file;
    auto name = entry_name(text);
    item.name = name && !name->empty() ? *name : file.substr(0, file.size() - 8);
    item.enabled = !platform::AutostartFile::parse(text).turned_off();
    items.push_back(std::move(item));
  }
  // The map hands out entries by file name, so items with equal names stay in that order.
  std::stable_sort(items.begin(), items.end(), [](const StartupItem& a, const StartupItem& b) {
    return core::to_lower(a.name) < core::to_lower(b.name);
  });
  return items;
}

std::vector<StartupItem> scan_startup_items(Actions& actions) {
  // The lock ends with this `if`, so the folders are read without holding it. Two callers may then
  // both scan, and the later one's result stays.
  if (auto lock = actions.startup_scan.lock();
      lock && **lock && !actions.older_than((**lock)->taken_ms, kStartupScanLifeMs))
    return (**lock)->list;
  std::vector<StartupItem> list;
  // When the folders can't be determined the list is empty, and that is stored like any other
  // result.
  if (auto folders = autostart_folders()) list = list_startup_items(*folders);
  // Talvick's own login item is the background settings' open-at-login choice, not a card.
  std::erase_if(list, [](const StartupItem& item) { return is_own_login_item(item.id); });
  if (auto lock = actions.startup_scan.lock())
    **lock = Scan<std::vector<StartupItem>>{actions.clock().monotonic_ms(), list};
  return list;
}

bool is_own_login_item(std::string_view id) { return id == "autostart:app.talvick.desktop"; }

core::Result<UndoEnable> turn_off_startup_item(const std::string& id, const OwnLoginItem& own) {
  constexpr std::string_view kNotOne = "that isn't a startup item Talvick can switch";
  // `own` may be empty, as it is by default, and then the item is refused. No text is saved, since
  // undoing is just `own(true)`.
  if (is_own_login_item(id)) {
    if (!own) return core::fail(std::string(kNotOne));
    TRY(own(false));
    return UndoEnable{id, std::nullopt};
  }
  if (!id.starts_with(kPrefix)) return core::fail(std::string(kNotOne));
  const std::string file = id.substr(kPrefix.size());
  // The rest of the id is joined to folder paths, so it must be a plain file name:
  // "autostart:../x.desktop" fails on its slash.
  if (file.find('/') != std::string::npos || file == "." || file == ".." || !file.ends_with(".desktop"))
    return core::fail(std::string(kNotOne));
  auto folders = autostart_folders();
  if (!folders) return core::fail("no home folder");
  const fs::path user_file = folders->user / file;
  if (auto text = read_text(user_file)) {
    TRY(write_text(user_file, hidden_text(*text)));
    return UndoEnable{id, *text};
  }
  std::error_code ec;
  // Something is there that `read_text` refused, such as a folder, an oversized file or a dangling
  // link, which `symlink_status` still sees. Writing would replace it with nothing saved for undo.
  if (fs::exists(fs::symlink_status(user_file, ec))) return core::fail(std::string(kNotOne));
  for (const auto& dir : folders->system) {
    if (auto text = read_text(dir / file)) {
      TRY(write_text(user_file, hidden_text(*text)));
      // No saved text tells the undo to remove the copy, which brings the system entry back into
      // effect.
      return UndoEnable{id, std::nullopt};
    }
  }
  return core::fail(std::string(kNotOne));
}

core::Status turn_on_startup_item(const UndoEnable& undo, const OwnLoginItem& own) {
  constexpr std::string_view kNotOne = "that isn't a startup item Talvick can switch";
  if (is_own_login_item(undo.label)) {
    if (!own) return core::fail(std::string(kNotOne));
    return own(true);
  }
  if (!undo.label.starts_with(kPrefix)) return core::fail(std::string(kNotOne));
  const std::string file = undo.label.substr(kPrefix.size());
  // This name becomes a path that is written or removed, so it's checked again. "." and ".." need
  // no test of their own, as neither ends in ".desktop".
  if (file.find('/') != std::string::npos || !file.ends_with(".desktop"))
    return core::fail(std::string(kNotOne));
  auto folders = autostart_folders();
  if (!folders) return core::fail("no home folder");
  const fs::path user_file = folders->user / file;
  // Tests for presence, not content: a file that was empty is restored as empty, not removed.
  if (undo.before) return write_text(user_file, *undo.before);
  return platform::remove_autostart(user_file);
}

}  // namespace talvick::actions
