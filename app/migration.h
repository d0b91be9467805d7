// The carry-over of Orvane's data: the earlier product kept its folders under the name
// "com.orvane.app"; this program keeps them as "app.talvick". The first start that finds the old
// data folder and no new one copies every old folder into its new place, once, before anything
// else of the program runs. The old folders stay where they are.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/time.h"

namespace talvick::app {

// An old folder and the new one beside it (<base>/com.orvane.app and <base>/app.talvick).
struct FolderPair {
  std::filesystem::path old_dir;
  std::filesystem::path new_dir;
  friend bool operator==(const FolderPair&, const FolderPair&) = default;
};

// The pairs to bring over, the gate pair first: the data base's pair (its new folder existing
// marks the migration as done), then the local and the configuration bases' pairs, a pair
// already in the list left out.
[[nodiscard]] std::vector<FolderPair> migration_pairs();

// Runs the migration over `pairs`: when the gate pair's new folder does not exist and its old
// folder is a directory, copies every other pair and then the gate pair. Answers the failure
// line's message, or none. `clock` names the set-aside folders of new folders in the way.
[[nodiscard]] std::optional<std::string> migrate_pairs(const std::vector<FolderPair>& pairs,
                                                       const core::Clock& clock);

// The start-up step: with HOME set (to anything, even empty), migrates the pairs of this
// account and writes a failure as one line on standard error. Start-up always goes on.
void migrate_earlier_data(const core::Clock& clock = core::system_clock());

enum class TopLevel { Yes, No };

// Copies the tree at `source` into `target` (created with its parents): directories and regular
// files only (no links, FIFOs, sockets or devices; a top-level "run" folder is left behind),
// SQLite databases through "VACUUM INTO" and without their -wal, -shm and -journal files, other
// files byte for byte. The first failure is the answer.
[[nodiscard]] core::Status migrate_data_folder(const std::filesystem::path& source,
                                               const std::filesystem::path& target,
                                               TopLevel top);

}  // namespace talvick::app
