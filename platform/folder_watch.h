// Watching one folder for changes to the entries directly in it, so that a caller that compares
// listings can tell "nothing happened" without reading the folder again.
//
// On Linux this is inotify on the folder itself: names created, written, changed in size or
// times, moved in or out, and deleted. Files inside sub-folders are not watched. The watch only
// hints: a caller that must be exact still lists the folder whenever a drain says anything at
// all, and whenever events were lost.
//
// inotify sends nothing for writes through a shared memory map: a caller that must see those
// too looks at the folder now and then whatever the watch says.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace talvick::platform {

// What happened in the folder since the watch opened or last drained.
struct FolderChanges {
  // The names (bytes as the file system holds them) that were created, written, changed in size
  // or times, moved in or out, or deleted; each once, in the order first seen.
  std::vector<std::string> names;
  // Changes that name no entry: events were lost (the queue overflowed, or the folder was too
  // busy to read in one go), or the folder's own permissions or owner changed. Anything in the
  // folder may differ.
  bool whole_folder = false;
  // The watch sees no further changes at its path: the folder was removed, moved away or
  // replaced by another, its file system was unmounted, or the events could not be read. The
  // watch is of no more use; open a new one.
  bool ended = false;

  [[nodiscard]] bool quiet() const { return names.empty() && !whole_folder && !ended; }
};

class FolderWatch {
 public:
  virtual ~FolderWatch() = default;
  // The changes pending now; never waits. After `ended`, every later drain says ended too.
  [[nodiscard]] virtual FolderChanges drain() = 0;
};

// Starts watching the folder at `folder` (links followed). Fails for a path that is not a
// readable folder, when the system's limit of watches is reached, and with ErrorKind::Unsupported
// for a network or user-space file system, where changes made by other machines or by the file
// system's own process send no events. The watch ends when the returned object is destroyed.
[[nodiscard]] core::Result<std::unique_ptr<FolderWatch>> open_folder_watch(
    const std::filesystem::path& folder);

}  // namespace talvick::platform
