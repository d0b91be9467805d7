// Drive's upload step: one file of this computer into the Drive folder picked for the step, as a
// resumable upload in two requests (the session, then the bytes to the address Drive gave).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::google {

inline constexpr std::uint64_t kLargestDriveUpload = 104'857'600;
inline constexpr std::size_t kLongestDriveName = 300;

// The Drive v3 upload API address ("…/upload/drive/v3").
[[nodiscard]] std::string drive_upload_base();
// The text, bytes that are not UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string lossy_text(std::string_view os_text);
[[nodiscard]] std::string read_failed_message(std::string_view path, const std::error_code& error);
// The first "location" header, any letter case.
[[nodiscard]] std::optional<std::string> location_header(const engine::Pairs& headers);
// The address only when it lies under the Drive upload API address.
[[nodiscard]] std::optional<std::string> drive_upload_address(const std::optional<std::string>& address);
// The name without control characters, at most 300 characters.
[[nodiscard]] std::string clean_drive_name(std::string_view name);

[[nodiscard]] std::vector<std::string> drive_upload_check(const core::Json& settings);
[[nodiscard]] registry::StepOutcome drive_upload_run(const registry::StepContext& context,
                                                     const core::Json& settings, const core::Json& input);
[[nodiscard]] registry::NodeType drive_upload_definition();

}  // namespace talvick::pipelines::nodes::google
