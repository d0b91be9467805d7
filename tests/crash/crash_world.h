// What the crash test's child program and the test itself share: a keychain kept in a file (so
// that the run-history key outlives a killed process), the node catalog, the two pipelines and
// the start-up parts over a data folder.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/files.h"
#include "pipelines/engine/startup.h"
#include "pipelines/nodes/local/local.h"
#include "pipelines/nodes/logic/logic.h"
#include "pipelines/registry/catalog.h"
#include "platform/fake/notifications.h"
#include "platform/secret_store.h"

namespace talvick::test::crash {

namespace fs = std::filesystem;
using core::Json;
namespace registry = pipelines::registry;

// A keychain of one file per entry in a folder.
class FileKeychain final : public platform::SecretStore {
 public:
  // Doesn't touch the disk: the folder is made by the first set, and until then a get finds no
  // entry.
  explicit FileKeychain(fs::path folder) : folder_(std::move(folder)) {}
  // A missing file means "no such entry" and gives an empty optional. Any other read failure stays
  // an error, so that an unreadable key isn't mistaken for one that was never stored.
  core::Result<std::optional<std::string>> get(std::string_view name) override {
    auto text = core::read_file(folder_ / std::string(name));
    if (!text) {
      if (text.error().kind == core::ErrorKind::NotFound) return std::optional<std::string>();
      return std::unexpected(text.error());
    }
    return std::optional<std::string>(std::move(*text));
  }
  // Uses the atomic write because the child can be killed at any moment, and a half-written key
  // would be of no use to the next start.
  core::Status set(std::string_view name, std::string_view value) override {
    if (auto made = core::ensure_dir(folder_); !made) return made;
    return core::write_file_atomic(folder_ / std::string(name), value);
  }
  // Removing an entry that doesn't exist counts as success. The error code overload keeps the call
  // from throwing.
  core::Status remove(std::string_view name) override {
    std::error_code ec;
    fs::remove(folder_ / std::string(name), ec);
    return {};
  }

 private:
  fs::path folder_;
};

// The workflow ids under which both pipelines are saved. The child also looks for waiting runs by
// kApprovalPipeline, to avoid starting another approval when one is already parked.
inline constexpr std::string_view kFilesPipeline = "files";
inline constexpr std::string_view kApprovalPipeline = "approval";

// The This-computer and logic families and a trigger that passes its item on.
inline registry::Registry crash_registry() {
  registry::Registry r;
  for (auto& t : pipelines::nodes::local::local_catalog()) r.types.push_back(std::move(t));
  for (auto& t : pipelines::nodes::logic::logic_catalog()) r.types.push_back(std::move(t));
  auto trigger = registry::new_node_type("crash.trigger.item", "Item", pipelines::store::NodeKind::Trigger);
  // The input goes out unchanged, so the {"tag": ...} given to start_run is what the later nodes
  // fill their {{tag}} from.
  trigger.run_fn = [](const registry::StepContext&, const Json&, const Json& input) {
    return registry::StepOutcome{registry::StepOutput{input, {}}};
  };
  r.types.push_back(std::move(trigger));
  return r;
}

inline pipelines::store::Node crash_node(std::string id, std::string type,
                                         pipelines::store::NodeKind kind, Json config) {
  pipelines::store::Node n;
  n.id = std::move(id);
  n.type_id = std::move(type);
  n.kind = kind;
  n.config = std::move(config);
  return n;
}

// With the item {"tag": "ab12"} the step writes "run-ab12.txt" holding "run ab12". Tags must
// differ between runs: the test takes a name with " 2." in it as proof that a step ran twice, and
// a repeated tag would look the same. The step is told to create the folder, as neither program
// does so itself.
inline Json write_settings(const fs::path& out) {
  return Json{{"folder", out.string()},
              {"name", "run-{{tag}}.txt"},
              {"text", "run {{tag}}"},
              {"createFolder", true}};
}

// trigger → "local.file.write" one new file per run, named by the item's tag.
inline pipelines::store::Workflow files_pipeline(const fs::path& out) {
  using pipelines::store::NodeKind;
  pipelines::store::Workflow w;
  w.id = std::string(kFilesPipeline);
  w.name = "Write files";
  w.enabled = false;  // started by the test, not by a schedule
  // The id "write" is also used by the test, which counts finished steps by it and compares that
  // with the files on disk. The approval pipeline's file step has the same id, so its files are
  // counted too.
  w.nodes = {crash_node("t", "crash.trigger.item", NodeKind::Trigger, Json::object()),
             crash_node("write", "local.file.write", NodeKind::Action, write_settings(out))};
  w.edges = {{"e1", "t", "out", "write", "in"}};
  // Constant times, so that each restart of the child saves the same definition again.
  w.created_at = 1000;
  w.updated_at = 1000;
  return w;
}

// trigger → "logic.approval" → "local.file.write".
inline pipelines::store::Workflow approval_pipeline(const fs::path& out) {
  using pipelines::store::NodeKind;
  pipelines::store::Workflow w;
  w.id = std::string(kApprovalPipeline);
  w.name = "Ask, then write";
  w.enabled = false;
  w.nodes = {crash_node("t", "crash.trigger.item", NodeKind::Trigger, Json::object()),
             crash_node("ask", "logic.approval", NodeKind::Approval,
                        Json{{"title", "Write {{tag}}?"}, {"hours", 24}, {"notify", false}}),
             crash_node("write", "local.file.write", NodeKind::Action, write_settings(out))};
  // The file step is reached only through "ask", so a run parked on its approval has written
  // nothing yet.
  w.edges = {{"e1", "t", "out", "ask", "in"}, {"e2", "ask", "out", "write", "in"}};
  w.created_at = 1001;
  w.updated_at = 1001;
  return w;
}

// The child writes here and the test lists the same folder, so both must get the path from this
// function.
inline fs::path out_folder(const fs::path& data) { return data / "out"; }

// Owns what the pipelines borrow. The parts carry plain pointers to the catalog and the
// notification settings, so a CrashWorld must outlive the pipelines started from it; both programs
// declare it first.
struct CrashWorld {
  registry::Registry catalog = crash_registry();
  pipelines::engine::NotificationSettings notifications{
      std::make_shared<platform::fake::RecordingNotifications>()};

  // Can be called again for each restart. Every call makes a new keychain object, but over the
  // same folder inside the data folder, so the test finds the key that the killed child stored.
  pipelines::engine::StartupParts parts(const fs::path& data) {
    pipelines::engine::StartupParts p;
    p.data_dir = data;
    p.keychain = std::make_shared<FileKeychain>(data / "keychain");
    p.registry = &catalog;
    p.notifications = &notifications;
    p.watchdog = pipelines::engine::ConsoleWatchdog::Skip;
    return p;
  }
};

}  // namespace talvick::test::crash
