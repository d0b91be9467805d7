#include "pipelines/nodes/local/folder_watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <utility>

#include "core/diag.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/nodes/local/files.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::local {

namespace fs = std::filesystem;
using core::Json;

namespace {

// A check reports at most this many files; the rest follow on later checks.
constexpr std::size_t kMostPerCheck = 20;

std::string setting_text(const Json& settings, std::string_view key) {
  if (!settings.is_object()) return {};
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// File names are bytes on Linux; a name that is not UTF-8 gets U+FFFD for each bad sequence
// (a maximal bad sequence counting once), so that it can travel as JSON text.
std::string lossy_text(std::string_view bytes) {
  if (core::is_valid_utf8(bytes)) return std::string(bytes);
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    }
    std::size_t good = length == 0 ? 0 : 1;
    while (good > 0 && good < length && i + good < bytes.size()) {
      auto c = static_cast<unsigned char>(bytes[i + good]);
      bool fits = good == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
      if (!fits) break;
      ++good;
    }
    if (length > 0 && good == length) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += kReplacement;
      i += std::max<std::size_t>(good, 1);
    }
  }
  return out;
}

// ASCII letters lower-cased, nothing else touched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A browser's or downloader's file that is still being written under a name of its own.
bool partial_download(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  static constexpr std::array<std::string_view, 5> kPartial = {"tmp", "part", "partial", "download",
                                                               "crdownload"};
  std::string ext = ascii_lower(name.substr(dot + 1));
  return std::find(kPartial.begin(), kPartial.end(), ext) != kPartial.end();
}

std::int64_t modified_ms(fs::file_time_type when) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::file_clock::to_sys(when).time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

core::Error listing_error(const std::error_code& ec) {
  core::ErrorKind kind = core::ErrorKind::Io;
  if (ec == std::errc::no_such_file_or_directory) kind = core::ErrorKind::NotFound;
  if (ec == std::errc::permission_denied) kind = core::ErrorKind::PermissionDenied;
  if (ec == std::errc::not_a_directory) kind = core::ErrorKind::InvalidInput;
  return core::Error(kind, ec.message());
}

// Whether any of the changes the watch saw can make a listing differ from the last one.
bool may_change_listing(const platform::FolderChanges& changes, const NameFilter& filter) {
  if (changes.whole_folder || changes.ended) return true;
  return std::any_of(changes.names.begin(), changes.names.end(), [&](const std::string& name) {
    return name_counts(lossy_text(name), filter);
  });
}

// Whether this check can do without listing the folder: the change watch has been open since
// the last listing, saw nothing that could alter it, nothing waits to be seen a second time, and
// that listing is recent. The algorithm then gives no item and leaves the tables as they are.
// Drains the watch; drops a watch that has ended, and opens one when there is none (a new watch
// vouches only for what comes after the next listing).
bool can_skip_listing(FolderWatchState& state, std::uint64_t at_ms) {
  bool quiet = false;
  if (state.watch) {
    platform::FolderChanges changes = state.watch->drain();
    if (changes.ended) {
      state.watch.reset();
      state.listed_with_watch = false;
    } else {
      quiet = state.listed_with_watch && !may_change_listing(changes, state.filter);
    }
  }
  if (!state.watch) {
    if (auto watch = platform::open_folder_watch(state.folder)) {
      state.watch = std::move(*watch);
      state.listed_with_watch = false;
    }
    return false;
  }
  bool recent = at_ms >= state.listed_at_ms && at_ms - state.listed_at_ms < kQuietListingMs;
  return quiet && recent && state.pending.empty();
}

}  // namespace

NameFilter read_name_filter(const Json& settings) {
  NameFilter filter;
  filter.prefix = core::to_lower(store::trim_unicode_space(setting_text(settings, "startsWith")));
  filter.suffix = core::to_lower(store::trim_unicode_space(setting_text(settings, "endsWith")));
  filter.pattern = setting_text(settings, "pattern");
  return filter;
}

bool name_counts(std::string_view name, const NameFilter& filter) {
  if (name.starts_with(".") || name.starts_with("~$")) return false;
  if (partial_download(name)) return false;
  if (!filter.prefix.empty() || !filter.suffix.empty()) {
    std::string lower = core::to_lower(name);
    if (!lower.starts_with(filter.prefix) || !lower.ends_with(filter.suffix)) return false;
  }
  return registry::matches_any_pattern(filter.pattern, name);
}

core::Result<std::vector<FileEntry>> list_matching_files(const fs::path& folder,
                                                         const NameFilter& filter) {
  if (holds_nul(folder)) return core::fail(core::ErrorKind::InvalidInput, std::string(kNulInPath));
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(listing_error(ec));
  std::vector<FileEntry> out;
  for (const fs::directory_iterator end; it != end;) {
    const fs::directory_entry& entry = *it;
    std::string name = lossy_text(entry.path().filename().native());
    if (name_counts(name, filter)) {
      // Folders and links are never reported; an entry that can't be looked at is skipped.
      std::error_code entry_ec;
      fs::file_status status = entry.symlink_status(entry_ec);
      if (!entry_ec && status.type() == fs::file_type::regular) {
        std::uintmax_t size = entry.file_size(entry_ec);
        fs::file_time_type when{};
        if (!entry_ec) when = entry.last_write_time(entry_ec);
        if (!entry_ec) out.push_back(FileEntry{std::move(name), size, modified_ms(when)});
      }
    }
    // A listing cut short would make the watcher forget the files after the cut and report
    // them again as new: a folder that fails midway fails the whole listing.
    it.increment(ec);
    if (ec) return std::unexpected(listing_error(ec));
  }
  std::sort(out.begin(), out.end());
  return out;
}

FolderWatchState folder_watch_start(const Json& settings) {
  FolderWatchState state;
  state.folder = expand_home(setting_text(settings, "folder"));
  state.filter = read_name_filter(settings);
  state.mode = setting_text(settings, "events") == "new_or_changed" ? FolderEvents::NewOrChanged
                                                                    : FolderEvents::New;
  // The watch opens before the listing, so that nothing that happens after the listing is
  // missed.
  if (auto watch = platform::open_folder_watch(state.folder)) state.watch = std::move(*watch);
  if (auto listing = list_matching_files(state.folder, state.filter)) {
    for (const FileEntry& entry : *listing)
      state.known[entry.name] = FileStamp{entry.size, entry.modified};
    state.listed_with_watch = state.watch != nullptr;
  }
  return state;
}

core::Result<std::vector<Json>> folder_changes(FolderWatchState& state, std::uint64_t at_ms) {
  if (can_skip_listing(state, at_ms)) return std::vector<Json>{};
  auto listing = list_matching_files(state.folder, state.filter);
  if (!listing) {
    state.listed_with_watch = false;
    if (!state.error_reported) {
      core::diag("pipelines: ",
                 fmt::format("can't read {}: {}", state.folder.string(), listing.error().message));
      state.error_reported = true;
    }
    return core::fail(listing.error().kind, fmt::format("Can't read {}: {}", state.folder.string(),
                                                        listing.error().message));
  }
  state.error_reported = false;
  state.listed_with_watch = state.watch != nullptr;
  state.listed_at_ms = at_ms;

  auto listed = [&](const std::string& name) {
    return std::ranges::binary_search(*listing, name, {}, &FileEntry::name);
  };
  std::erase_if(state.known, [&](const auto& item) { return !listed(item.first); });
  std::erase_if(state.pending, [&](const auto& item) { return !listed(item.first); });

  std::vector<Json> items;
  for (const FileEntry& entry : *listing) {
    FileStamp stamp{entry.size, entry.modified};
    std::string_view change = "new";
    if (auto known = state.known.find(entry.name); known != state.known.end()) {
      if (state.mode == FolderEvents::New || known->second == stamp) continue;
      change = "changed";
    }
    auto pending = state.pending.find(entry.name);
    if (pending != state.pending.end() && pending->second == stamp) {
      // Held still since the last check; past the cap it waits for a later check.
      if (items.size() >= kMostPerCheck) continue;
      state.pending.erase(pending);
      state.known[entry.name] = stamp;
      items.push_back(saved_file_output(state.folder / entry.name, entry.size, change,
                                        static_cast<std::int64_t>(at_ms)));
    } else {
      state.pending[entry.name] = stamp;
    }
  }
  return items;
}

registry::StepOutcome folder_watch_run(const registry::StepContext& context, const Json& settings,
                                       const Json& input) {
  if (!input.is_null()) return registry::StepOutput{input, std::nullopt};
  fs::path folder = expand_home(setting_text(settings, "folder"));
  auto listing = list_matching_files(folder, read_name_filter(settings));
  if (!listing) {
    return registry::StepFailed{registry::StepError{
        listing.error().kind, fmt::format("Can't read the folder: {}", listing.error().message),
        false, std::nullopt}};
  }
  if (listing->empty()) {
    return registry::StepFailed{registry::StepError{
        core::ErrorKind::NotFound, "The folder has no matching files to try this with.", false,
        std::nullopt}};
  }
  // The newest; among equal times the last in name order.
  const FileEntry* newest = &listing->front();
  for (const FileEntry& entry : *listing)
    if (entry.modified >= newest->modified) newest = &entry;
  return registry::StepOutput{
      saved_file_output(folder / newest->name, newest->size, "existing", context.now_ms),
      std::nullopt};
}

std::vector<std::string> folder_watch_check(const Json& settings) {
  std::string typed = setting_text(settings, "folder");
  if (store::trim_unicode_space(typed).empty()) return {};
  fs::path folder = expand_home(typed);
  if (holds_nul(folder)) return {std::string(kNulInPath)};
  std::error_code ec;
  if (fs::is_directory(folder, ec) && !ec) return {};
  return {fmt::format("{} isn't a folder on this computer", typed)};
}

void attach_folder_watch(std::vector<registry::NodeType>& types) {
  for (registry::NodeType& type : types) {
    if (type.type_id != "local.folder.watch") continue;
    type.run_fn = folder_watch_run;
    type.check_fn = folder_watch_check;
  }
}

namespace {

class FolderWatchTrigger final : public engine::TriggerState {
 public:
  explicit FolderWatchTrigger(const Json& settings) : state_(folder_watch_start(settings)) {}
  engine::TriggerItems poll(std::uint64_t at_ms) override { return folder_changes(state_, at_ms); }
  std::optional<std::uint64_t> retry_at() override { return std::nullopt; }

 private:
  FolderWatchState state_;
};

}  // namespace

void add_folder_watchers(engine::TriggerWatchers& watchers) {
  watchers.add("local.folder.watch", [](const engine::TriggerStart& start) {
    return std::make_unique<FolderWatchTrigger>(start.settings);
  });
}

}  // namespace talvick::pipelines::nodes::local
