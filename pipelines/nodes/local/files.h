// The file steps: read a text file, write one, move or rename one, and the guard that keeps
// steps out of hidden folders and out of Talvick's own data.
//
// Also the helpers other parts of the program share with them: the file item that describes one
// file on disk (the folder watcher and the download and save steps output it too), "~" expansion,
// the free "name 2.ext" look-up and the move that never replaces a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::local {

// Sets the run functions of "local.file.move", "local.file.read" and "local.file.write" in
// `types` (found by type id); entries that are not in the list are left alone.
void attach_file_steps(std::vector<registry::NodeType>& types);

// The guard of every file step, "~" expansion and the free-name look-up are the registry's
// (pipelines/registry/node_ops.h), shared with the other families that save files.
using registry::guard_hidden_folders;
using registry::holds_nul;
using registry::guard_opened_file;
using registry::is_program_file;
using registry::kNulInPath;
using registry::expand_home;
using registry::free_file_path;

using registry::saved_file_output;

// Whether the name ends in a short extension: its last dot is not its first character and 1 to
// 10 letters or digits (in the Unicode sense) follow it. "Meeting 12.30" has one; "notes",
// ".env", "file." and "Budget 1.5 final" have none.
[[nodiscard]] bool has_extension(std::string_view name);


// "Couldn't create {path}: {error}".
[[nodiscard]] std::string couldnt_create_message(const std::filesystem::path& path,
                                                 std::string_view error);

// How a move is first tried; each way falls back to the next when the file system can't do it.
enum class MoveWay {
  Rename,  // one rename that refuses to replace the target
  Link,    // a hard link under the new name, then the old name removed
  Copy,    // a copy into a new file, then the source removed
};

// Moves `source` to `target` without ever replacing a file there: a rename that refuses an
// existing target; where the file system can't refuse, a hard link and an unlink; across file
// systems (or without hard links) a copy into a newly created file (mode and times kept, synced)
// and then the source removed. A target that exists fails with ErrorKind::AlreadyExists and
// changes nothing. Other failures carry the system's error text: for a failed copy the copy's
// (the partial copy is removed), for a failed delete after a good copy the delete's (both files
// stay). `first` chooses where to start, so the fallbacks can be exercised on one file system.
[[nodiscard]] core::Status move_or_copy(const std::filesystem::path& source,
                                        const std::filesystem::path& target,
                                        MoveWay first = MoveWay::Rename);

// The run functions of the three steps.
[[nodiscard]] registry::StepOutcome read_text_file_run(const registry::StepContext& context,
                                                       const core::Json& settings,
                                                       const core::Json& input);
[[nodiscard]] registry::StepOutcome write_text_file_run(const registry::StepContext& context,
                                                        const core::Json& settings,
                                                        const core::Json& input);
[[nodiscard]] registry::StepOutcome move_file_run(const registry::StepContext& context,
                                                  const core::Json& settings,
                                                  const core::Json& input);

}  // namespace talvick::pipelines::nodes::local
