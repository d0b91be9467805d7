/*
 * Tests the folder-making command by storing a pipeline with one step, calling the command with
 * the two ids and looking at the disk or the refusal text. The good case comes first and leaves
 * its pipeline stored for the last check; the table then spoils one thing at a time.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/pipelines_commands.h"
#include "tests/support/temp_dir.h"

namespace talvick::test {
namespace {

using core::Json;
namespace fs = std::filesystem;

// The step id is fixed to "watch", which the calls pass as nodeId. Type and config stay open, so
// that the helper can also build steps the command must refuse.
store::Workflow watcher(const std::string& id, const std::string& type, Json config) {
  store::Workflow w;
  w.id = id;
  w.name = "PDFs";
  store::Node node;
  node.id = "watch";
  node.type_id = type;
  node.kind = store::NodeKind::Trigger;
  node.config = std::move(config);
  w.nodes.push_back(std::move(node));
  return w;
}

TEST(PipelinesMakeFolder, MakesTheWatchedFolderOfTheStoredStepOnly) {
  TempDir dir;
  PipelinesCommands c;
  const fs::path downloads = dir.path() / "home" / "Downloads";
  c.store_workflow(watcher("w1", "local.folder.watch", Json{{"folder", downloads.string()}}));
  for (const char* window : {"main", "pipeline-1"}) {
    EXPECT_EQ(c.ok("pipelines_make_folder", Json{{"id", "w1"}, {"nodeId", "watch"}}, window), Json(nullptr));
    EXPECT_TRUE(fs::is_directory(downloads));  // made with its missing parent; a second time is no failure
  }

  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // last case needs it.
  std::ofstream(dir.path() / "plain") << "x";
  struct Case {
    std::string what;
    std::string type;
    Json config;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"another step type", "local.file.read", Json{{"folder", (dir.path() / "a").string()}},
       "That step no longer watches a folder."},
      {"no folder yet", "local.folder.watch", Json{{"folder", "  "}}, "Choose the folder to watch first."},
      {"a hidden folder", "local.folder.watch", Json{{"folder", (dir.path() / ".secret" / "in").string()}},
       "Pipelines don't read or write in hidden folders (" + (dir.path() / ".secret" / "in").string() + ")."},
      {"a relative path", "local.folder.watch", Json{{"folder", "Downloads"}}, "Downloads isn't a full path."},
      {"a file in the way", "local.folder.watch", Json{{"folder", (dir.path() / "plain").string()}},
       (dir.path() / "plain").string() + " is a file, not a folder."},
  };
  for (const auto& k : cases) {
    // Each case stores its step under the same id, so the refusal has to follow from the step as
    // stored at that moment.
    c.store_workflow(watcher("w2", k.type, k.config));
    EXPECT_EQ(c.refused("pipelines_make_folder", Json{{"id", "w2"}, {"nodeId", "watch"}}), k.refusal) << k.what;
  }
  // The refusal has to come before any creation, so not even the hidden parent may exist.
  EXPECT_FALSE(fs::exists(dir.path() / ".secret"));
  EXPECT_EQ(c.refused("pipelines_make_folder", Json{{"id", "gone"}, {"nodeId", "watch"}}),
            "That pipeline no longer exists.");
  // The pipeline exists but the step doesn't, which reads the same as a step of another type.
  EXPECT_EQ(c.refused("pipelines_make_folder", Json{{"id", "w1"}, {"nodeId", "other"}}),
            "That step no longer watches a folder.");
}

}  // namespace
}  // namespace talvick::test
