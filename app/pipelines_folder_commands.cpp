/*
 * Creates the directory that a stored folder-watching step names, given only the pipeline's id and
 * the step's id. The pipeline is loaded and the step found, then its folder text is checked and
 * expanded, all before the disk is touched. A directory that already exists counts as success, so
 * the call can be repeated.
 */
#include "app/pipelines_folder_commands.h"

#include <filesystem>
#include <string>

#include "core/files.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/service/service.h"
#include "pipelines/store/store.h"
#include "pipelines/store/template.h"

namespace talvick::app {

namespace fs = std::filesystem;

// The folder comes from the stored step, never from the page: the page names the step only.
Answer pipelines_make_folder(Invocation& in) {
  namespace store = pipelines::store;
  namespace registry = pipelines::registry;
  auto p = TRY(in.state<pipelines::engine::Pipelines>("p"));
  auto id = TRY(in.arg<std::string>("id"));
  auto node_id = TRY(in.arg<std::string>("nodeId"));

  if (!p->store) return core::fail("Pipelines are unavailable: no database");
  const store::Workflow workflow = TRY(pipelines::service::load_stored(*p, id));
  const store::Node* node = nullptr;
  for (const auto& n : workflow.nodes) {
    if (n.id == node_id) node = &n;
  }
  if (node == nullptr || node->type_id != "local.folder.watch") {
    return core::fail(core::ErrorKind::NotFound, "That step no longer watches a folder.");
  }
  // A config that isn't an object, lacks the key or holds another type gives an empty text, so it
  // meets the same refusal as a blank folder.
  const auto typed = node->config.is_object() && node->config.contains("folder") && node->config["folder"].is_string()
                         ? node->config["folder"].get<std::string>()
                         : std::string();
  if (store::trim_unicode_space(typed).empty()) {
    return core::fail(core::ErrorKind::InvalidInput, "Choose the folder to watch first.");
  }
  // The checks look at the expanded path, while the messages further down quote the text as
  // stored.
  const fs::path folder = registry::expand_home(typed);
  if (auto refused = registry::guard_hidden_folders(folder)) {
    return core::fail(core::ErrorKind::PermissionDenied, *refused);
  }
  if (!folder.is_absolute()) {
    return core::fail(core::ErrorKind::InvalidInput, typed + " isn't a full path.");
  }
  std::error_code ec;
  // With an error code these lookups answer false instead of throwing, so a path that can't be
  // examined falls through to the creation, whose error is then reported.
  if (fs::is_directory(folder, ec)) return core::Json(nullptr);
  if (fs::exists(folder, ec)) {
    return core::fail(core::ErrorKind::AlreadyExists, typed + " is a file, not a folder.");
  }
  if (auto made = core::ensure_dir(folder, fs::perms::all); !made) {
    return core::fail(core::ErrorKind::Io, "Couldn't create " + typed + ": " + made.error().message);
  }
  return core::Json(nullptr);
}

}  // namespace talvick::app
