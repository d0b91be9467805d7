// The user's Trash (the freedesktop Trash): moving a file there, and finding it there again.
//
// The home Trash is $XDG_DATA_HOME/Trash (~/.local/share/Trash without it); a file on another
// mount goes to that mount's .Trash/$UID or .Trash-$UID. Every trashed file has a record
// Trash/info/<name>.trashinfo beside its copy Trash/files/<name>; the record's [Trash Info] group
// holds Path= (URL-escaped) and DeletionDate= (local time, YYYY-MM-DDThh:mm:ss).
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/result.h"

namespace talvick::platform {

// Moves a file to the Trash through GIO; it asks nothing. Success gives where the file now lies
// in the Trash, when it can be found there. A failure's message is the reason as a lower-case
// phrase without a final stop, made to follow "Couldn't move it to the Trash: ":
// "it isn't there any more", "this place has no Trash" (the file's mount has no Trash and none
// can be made there), "it wasn't moved to the Trash" (GIO said yes but the file is still there),
// else the reason GIO gave. A relative path counts from the current folder.
[[nodiscard]] core::Result<std::optional<std::filesystem::path>> recycle_file(
    const std::filesystem::path& path);

// Where the Trash holds the file that lay at `path` (absolute, compared exactly: Linux file
// names are case-sensitive): of the records naming that path whose copy is still in the Trash,
// the copy of the latest deleted (the first found wins a tie). Looks in the home Trash and, for
// a path on another mount, in that mount's Trash folders. None when nothing matches;
// unreadable folders and records count as no match.
[[nodiscard]] std::optional<std::filesystem::path> find_in_trash(const std::filesystem::path& path);

// The home Trash folder, as GIO sees it (GIO reads HOME and XDG_DATA_HOME once per process).
[[nodiscard]] std::filesystem::path home_trash();

// One Trash folder to look in: the records in `folder`/info, the copies in `folder`/files; a
// record's relative path counts from `top`.
struct TrashFolder {
  std::filesystem::path folder;
  std::filesystem::path top;
};

// The look-up of find_in_trash over the given folders, searched in their order.
[[nodiscard]] std::optional<std::filesystem::path> find_in_trash_folders(
    const std::filesystem::path& path, const std::vector<TrashFolder>& folders);

}  // namespace talvick::platform
