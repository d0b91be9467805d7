/*
 * Turns the records in the step-write memory into undo offers and carries out one chosen undo. A
 * record is a variant of clipboard or file write, and that alternative decides both the label in
 * the offer and the branch undo_step follows. Failures travel back as error results holding a
 * sentence, so callers need no other channel.
 */
#include "pipelines/service/undo.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <type_traits>
#include <variant>

#include "core/files.h"
#include "core/text.h"
#include "platform/trash.h"

namespace talvick::pipelines::service {

namespace fs = std::filesystem;

namespace {


// The file's last component for the sentence; "file" when the path has none.
std::string display_name(const std::string& path) {
  fs::path p(path);
  fs::path name = p.filename();
  // A path ending in a slash has an empty filename: "notes/" gives "", and its parent's last
  // component, "notes", is used instead.
  if (name.empty() && p.has_relative_path()) name = p.parent_path().filename();
  if (name.empty() || name == "." || name == "..") return "file";
  return core::valid_utf8(name.string());
}

core::Result<std::string> undo_file(const engine::FileWrite& written) {
  struct stat st {};
  if (::stat(written.path.c_str(), &st) != 0) return core::fail(std::string(kUndoFileMissing));
  // Either difference is enough to refuse, and the times are compared in milliseconds because the
  // record holds them so.
  if (static_cast<std::uint64_t>(st.st_size) != written.size ||
      core::file_modified_ms(st) != written.modified_ms)
    return core::fail(std::string(kUndoFileChanged));
  std::string name = display_name(written.path);
  auto moved = platform::recycle_file(written.path);
  if (!moved) return core::fail("Couldn't move it to the Trash: " + moved.error().message);
  return "Moved " + name + " to the Trash.";
}

}  // namespace

std::vector<UndoOffer> undo_offers(engine::StepWriteMemory& memory, std::string_view run_id) {
  std::vector<UndoOffer> offers;
  for (auto& entry : memory.for_run(run_id)) {
    bool clipboard = std::holds_alternative<engine::ClipboardWrite>(entry.undo);
    // The id is moved out of the entry, which is sound only because the label was chosen from
    // entry.undo beforehand.
    offers.push_back({std::move(entry.step_id),
                      std::string(clipboard ? kUndoClipboardLabel : kUndoFileLabel)});
  }
  return offers;
}

core::Json undo_offers_json(const std::vector<UndoOffer>& offers) {
  core::Json out = core::Json::array();
  for (const auto& offer : offers)
    out.push_back(core::Json{{"nodeId", offer.node_id}, {"label", offer.label}});
  return out;
}

core::Result<std::string> undo_step(engine::StepWriteMemory& memory, engine::PipelineHost& host,
                                    std::string_view run_id, std::string_view node_id) {
  // Out of the memory before anything is tried: a failed undo is not offered again.
  auto undo = memory.take(run_id, node_id);
  if (!undo) return core::fail(std::string(kUndoGone));
  if (const auto* clipboard = std::get_if<engine::ClipboardWrite>(&*undo)) {
    // A refusal by the host returns from here with the host's own error.
    TRY(host.write_clipboard_text_step(clipboard->previous_text));
    return std::string(kUndoClipboardDone);
  }
  return undo_file(std::get<engine::FileWrite>(*undo));
}

}  // namespace talvick::pipelines::service
