// OneDrive: paths typed by the user, the item a path names, the file record every OneDrive step
// gives, the new or changed file trigger (a delta query of the drive kept to one folder), and the
// upload and download steps.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/microsoft/graph_checker.h"
#include "pipelines/nodes/microsoft/json_reading.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::microsoft {

inline constexpr std::uint64_t kLargestOneDriveUpload = 104'857'600;
inline constexpr std::uint64_t kLargestOneDriveDownload = 262'144'000;
inline constexpr std::size_t kMostOneDriveDeltaPages = 10;
inline constexpr std::size_t kMostChangedFiles = 25;

inline constexpr std::string_view kNoOneDriveTriggerAccount =
    "Connect this trigger to a Microsoft account's OneDrive.";
inline constexpr std::string_view kNoOneDriveStepAccount = kNoMicrosoftStepAccount;
inline constexpr std::string_view kNoOneDriveFile =
    "There's no OneDrive file here. Name one in this step's settings, or connect it after the "
    "OneDrive file trigger.";
inline constexpr std::string_view kNoLocalFile =
    "There's no file here. Connect this after a folder watcher or another step that gives a file.";

// The pieces between "/", each trimmed, empty ones dropped, joined with "/".
[[nodiscard]] std::string normalize_onedrive_path(std::string_view text);
// Each piece of a normalised path as one URL path segment, joined with "/". None when a piece
// reads as "." or ".." (also written "%2e"): such a path would leave "/me/drive/root:" for
// another of the account's endpoints.
[[nodiscard]] std::optional<std::string> encode_onedrive_path(std::string_view normalized);

// The driveItem at the path ("id,name,folder,file,webUrl"); the top of the drive for an empty
// one. A missing item (or a path no item can have) fails with "There's no “{path}” in this
// OneDrive." and status 404.
[[nodiscard]] std::expected<core::Json, engine::ApiError> find_onedrive_item(
    engine::PipelineHost& host, const std::string& account, std::string_view path);

[[nodiscard]] core::Json onedrive_file_record(const core::Json& item, std::string_view folder,
                                              std::string_view change);

// The name a file is stored under: the part after the last "/" or "\", trimmed, with the
// characters OneDrive refuses replaced by "_", without trailing dots and spaces.
[[nodiscard]] std::expected<std::string, registry::StepError> clean_onedrive_file_name(
    std::string_view text);

// One OneDrive trigger between its checks; its SeenMemory lives under
// "onedrive/{workflow}/{node}/{account}".
class OneDriveFileChecker final : public GraphChecker {
 public:
  OneDriveFileChecker(const core::Json& settings, std::string_view trigger_key,
                      std::optional<std::string> account,
                      std::shared_ptr<engine::PipelineHost> host)
      : GraphChecker("onedrive", "OneDrive", settings, trigger_key, std::move(account),
                     std::move(host)) {}

 private:
  std::expected<std::vector<core::Json>, engine::ApiError> walk(std::int64_t at_ms) override;
  void forget() override { folder_id_.reset(); }

  std::optional<std::string> folder_id_;
};

[[nodiscard]] std::unique_ptr<engine::TriggerState> new_onedrive_checker(
    const engine::TriggerStart& start);

[[nodiscard]] registry::StepOutcome onedrive_file_trigger_run(const registry::StepContext& context,
                                                              const core::Json& settings,
                                                              const core::Json& input);
[[nodiscard]] registry::StepOutcome onedrive_upload_run(const registry::StepContext& context,
                                                        const core::Json& settings,
                                                        const core::Json& input);
[[nodiscard]] registry::StepOutcome onedrive_download_run(const registry::StepContext& context,
                                                          const core::Json& settings,
                                                          const core::Json& input);

}  // namespace talvick::pipelines::nodes::microsoft
