// Undo of steps: what a run's set-clipboard and write-text-file steps changed, listed from the
// step-write memory and taken back one step at a time (the earlier clipboard text put back, the
// written file moved to the Trash).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "pipelines/engine/cursors.h"
#include "pipelines/engine/host.h"

namespace talvick::pipelines::service {

inline constexpr std::string_view kUndoClipboardLabel = "Put the previous clipboard back";
inline constexpr std::string_view kUndoFileLabel = "Move the file to the Trash";
inline constexpr std::string_view kUndoGone = "Undo isn't available for this step any more.";
inline constexpr std::string_view kUndoClipboardDone = "Put the previous clipboard text back.";
inline constexpr std::string_view kUndoFileMissing = "The file isn't there any more.";
inline constexpr std::string_view kUndoFileChanged =
    "The file changed after the pipeline wrote it, so Talvick leaves it alone.";

// One step of a run that can be undone.
struct UndoOffer {
  std::string node_id;
  std::string label;
  friend bool operator==(const UndoOffer&, const UndoOffer&) = default;
};

// The run's steps still in the memory, by node id in byte order (expired ones are dropped).
[[nodiscard]] std::vector<UndoOffer> undo_offers(engine::StepWriteMemory& memory,
                                                 std::string_view run_id);
// [{"label", "nodeId"}, …].
[[nodiscard]] core::Json undo_offers_json(const std::vector<UndoOffer>& offers);

// Takes back one step: its record leaves the memory first, so it is tried once whatever
// happens. The clipboard text goes back through the host (which marks it as the program's own);
// a file that is still as the step left it (size and modified time) goes to the Trash. Blocks
// (file checks, the Trash); not for the window thread. Answers the sentence to show, or fails
// with one.
[[nodiscard]] core::Result<std::string> undo_step(engine::StepWriteMemory& memory,
                                                  engine::PipelineHost& host,
                                                  std::string_view run_id,
                                                  std::string_view node_id);

}  // namespace talvick::pipelines::service
