// The folder watcher trigger: the files that appear in, change in or leave a folder.
//
// A check compares a listing of the folder (its files directly in it, by name, size and
// modified time) with what the watcher already knows, and reports a file once two checks in a
// row saw it unchanged, at most 20 per check. A change watch on the folder (platform/
// folder_watch.h) lets a check that nothing could have changed skip the listing; the listing
// stays the only source of what is reported.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"
#include "platform/folder_watch.h"

namespace talvick::pipelines::nodes::local {

// One listed file. Entries order by name (bytes of the UTF-8 text), then size, then time.
struct FileEntry {
  std::string name;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // last write, ms since 1970; 0 for a time before 1970
  friend auto operator<=>(const FileEntry&, const FileEntry&) = default;
};

// The name fields of the settings: prefix and suffix trimmed and lower-cased, the pattern text
// as typed.
struct NameFilter {
  std::string prefix;
  std::string suffix;
  std::string pattern;
  friend bool operator==(const NameFilter&, const NameFilter&) = default;
};

[[nodiscard]] NameFilter read_name_filter(const core::Json& settings);

// Whether a name in the folder counts at all: not hidden, not an office lock file, not a
// partial download, and passing the filter. Decided on the name alone.
[[nodiscard]] bool name_counts(std::string_view name, const NameFilter& filter);

// The matching regular files directly in `folder` (no folders, no links), sorted; the system's
// reason when the folder can't be read.
[[nodiscard]] core::Result<std::vector<FileEntry>> list_matching_files(
    const std::filesystem::path& folder, const NameFilter& filter);

enum class FolderEvents { New, NewOrChanged };

struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A check's listing is trusted for at most this long of check time while the change watch stays
// quiet: a backstop for changes inotify does not send (writes through a memory map).
inline constexpr std::uint64_t kQuietListingMs = 60'000;

// What the watcher keeps between checks, in memory only.
struct FolderWatchState {
  std::filesystem::path folder;
  NameFilter filter;
  std::map<std::string, FileStamp> known;    // reported, or there when the trigger was set up
  std::map<std::string, FileStamp> pending;  // seen once, waiting to be seen again unchanged
  FolderEvents mode = FolderEvents::New;
  bool error_reported = false;  // the last failed listing is on standard error

  // The change watch on the folder, while one is open.
  std::unique_ptr<platform::FolderWatch> watch;
  // The tables hold the last listing, made while `watch` was open, so a quiet watch means a new
  // listing would find the same.
  bool listed_with_watch = false;
  std::uint64_t listed_at_ms = 0;  // the check time of that listing (0: set-up)
};

// The state of a trigger being set up: everything in the folder now counts as known. Never
// fails; an unreadable folder counts as empty.
[[nodiscard]] FolderWatchState folder_watch_start(const core::Json& settings);

// One check at `at_ms` (ms since 1970, which becomes `detectedAt`): the file items to start runs
// for, in name order, or the failure's text.
[[nodiscard]] core::Result<std::vector<core::Json>> folder_changes(FolderWatchState& state,
                                                                   std::uint64_t at_ms);

// The trigger step: the event's item as it is, or without one the newest matching file.
[[nodiscard]] registry::StepOutcome folder_watch_run(const registry::StepContext& context,
                                                     const core::Json& settings,
                                                     const core::Json& input);

[[nodiscard]] std::vector<std::string> folder_watch_check(const core::Json& settings);

// Sets the run functions and checks of this family's entries in `types` (found by type id).
void attach_folder_watch(std::vector<registry::NodeType>& types);
// Adds the watchers of this family's scheduled triggers.
void add_folder_watchers(engine::TriggerWatchers& watchers);

}  // namespace talvick::pipelines::nodes::local
