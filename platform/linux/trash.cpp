// The freedesktop Trash: GIO moves the file and writes its record; the look-up reads the records.
#include "platform/trash.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "core/files.h"

namespace talvick::platform {

namespace fs = std::filesystem;

namespace {

// A message turned into a phrase that follows a lead-in: first letter lower-case, no final stop.
std::string as_reason(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n'))
    text.pop_back();
  if (!text.empty() && text.front() >= 'A' && text.front() <= 'Z')
    text.front() = static_cast<char>(text.front() - 'A' + 'a');
  return text;
}

bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The path as GIO records it: absolute, without "." and ".." parts or a trailing separator.
core::Result<fs::path> absolute_clean(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return core::fail(core::ErrorKind::InvalidInput, as_reason(ec.message()));
  fs::path clean = absolute.lexically_normal();
  if (clean.has_relative_path() && !clean.has_filename()) clean = clean.parent_path();
  return clean;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes the record's %XX escapes; none for a broken escape.
std::optional<std::string> url_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_digit(text[i + 1]);
    int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// DeletionDate's YYYY-MM-DDThh:mm:ss as one number that orders like the time; none when the
// text does not start that way.
std::optional<std::int64_t> deletion_order(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (text.size() < kShape.size()) return std::nullopt;
  std::int64_t order = 0;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    char c = text[i];
    if (kShape[i] == 'd') {
      if (c < '0' || c > '9') return std::nullopt;
      order = order * 10 + (c - '0');
    } else if (c != kShape[i]) {
      return std::nullopt;
    }
  }
  return order;
}

struct TrashRecord {
  std::string path;  // as recorded, escapes undone
  std::int64_t deleted = 0;
};

// The Path and DeletionDate of the [Trash Info] group; none when either is missing or broken.
std::optional<TrashRecord> parse_record(std::string_view text) {
  std::optional<std::string> path;
  std::optional<std::int64_t> deleted;
  bool in_group = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('[')) {
      in_group = line == "[Trash Info]";
      continue;
    }
    if (!in_group) continue;
    if (line.starts_with("Path=") && !path) {
      path = url_unescape(line.substr(5));
      if (!path) return std::nullopt;
    } else if (line.starts_with("DeletionDate=") && !deleted) {
      deleted = deletion_order(line.substr(13));
      if (!deleted) return std::nullopt;
    }
  }
  if (!path || path->empty() || !deleted) return std::nullopt;
  return TrashRecord{std::move(*path), *deleted};
}

std::optional<dev_t> device_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}

// The nearest folder at or above `path` that exists.
fs::path existing_ancestor(fs::path path) {
  while (!exists_following_links(path) && path.has_relative_path()) path = path.parent_path();
  return path;
}

// The top of the mount that holds `path`: the highest folder above it on the same device.
std::optional<fs::path> mount_top(const fs::path& path) {
  fs::path at = existing_ancestor(path);
  auto device = device_of(at);
  if (!device) return std::nullopt;
  while (at.has_relative_path()) {
    fs::path parent = at.parent_path();
    if (device_of(parent) != device) break;
    at = parent;
  }
  return at;
}

}  // namespace

fs::path home_trash() { return fs::path(g_get_user_data_dir()) / "Trash"; }

std::optional<fs::path> find_in_trash_folders(const fs::path& path,
                                              const std::vector<TrashFolder>& folders) {
  const std::string wanted = path.string();
  std::optional<fs::path> best;
  std::int64_t best_deleted = 0;
  for (const auto& trash : folders) {
    std::error_code ec;
    fs::directory_iterator it(trash.folder / "info", ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& info = it->path();
      std::string name = info.filename().string();
      constexpr std::string_view kSuffix = ".trashinfo";
      if (!name.ends_with(kSuffix) || name.size() == kSuffix.size()) continue;
      auto text = core::read_file(info);
      if (!text) continue;
      auto record = parse_record(*text);
      if (!record) continue;
      fs::path recorded(record->path);
      if (recorded.is_relative()) recorded = trash.top / recorded;
      if (recorded.string() != wanted) continue;
      fs::path copy = trash.folder / "files" / name.substr(0, name.size() - kSuffix.size());
      std::error_code status_ec;
      if (!fs::exists(fs::symlink_status(copy, status_ec))) continue;
      if (!best || record->deleted > best_deleted) {
        best = std::move(copy);
        best_deleted = record->deleted;
      }
    }
  }
  return best;
}

std::optional<fs::path> find_in_trash(const fs::path& path) {
  fs::path home = home_trash();
  std::vector<TrashFolder> folders{{home, home.parent_path()}};
  // A file on another mount went to that mount's own Trash.
  auto top = mount_top(path.parent_path());
  auto home_device = device_of(existing_ancestor(home));
  if (top && home_device && device_of(*top) != home_device) {
    std::string uid = std::to_string(::getuid());
    folders.push_back({*top / ".Trash" / uid, *top});
    folders.push_back({*top / (".Trash-" + uid), *top});
  }
  return find_in_trash_folders(path, folders);
}

core::Result<std::optional<fs::path>> recycle_file(const fs::path& path) {
  fs::path absolute = TRY(absolute_clean(path));
  if (!exists_following_links(absolute))
    return core::fail(core::ErrorKind::NotFound, "it isn't there any more");

  GFile* file = g_file_new_for_path(absolute.c_str());
  GError* error = nullptr;
  gboolean trashed = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (!trashed) {
    core::Error failure;
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)) {
      failure = core::Error(core::ErrorKind::Unsupported, "this place has no Trash");
    } else if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) {
      failure = core::Error(core::ErrorKind::NotFound, "it isn't there any more");
    } else {
      failure = core::Error(core::ErrorKind::Io,
                            as_reason(error ? error->message : "the Trash refused it"));
    }
    if (error) g_error_free(error);
    return core::fail(std::move(failure));
  }
  if (exists_following_links(absolute))
    return core::fail(core::ErrorKind::Io, "it wasn't moved to the Trash");
  return find_in_trash(absolute);
}

}  // namespace talvick::platform
