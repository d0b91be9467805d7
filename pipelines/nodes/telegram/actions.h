// Telegram's text sends through the user's bot: the "To" setting, the Bot API call through the
// host (the accounts service puts the token into the address and "me"'s chat in place), the
// approval card and the output.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/registry.h"

namespace talvick::pipelines::nodes::telegram {

using core::Json;

// "me" (blank or any case of me), a chat id as a JSON integer, or "@name"; else the "To" error.
[[nodiscard]] std::expected<Json, registry::StepError> resolve_chat_target(std::string_view text);
// Cuts at `limit` code points: after the last line break among them when it is past half the
// limit, else exactly at the limit.
// (The shared splitter of the chat sends, registry::split_message_text.)
[[nodiscard]] inline std::vector<std::string> split_message_parts(std::string_view text, std::size_t limit) {
  return registry::split_message_text(text, limit);
}
// "you" for "me", a name as itself, a chat id as "chat {id}".
[[nodiscard]] std::string chat_display_text(const Json& chat);
// The channel's public link for "@name", else none.
[[nodiscard]] std::optional<std::string> telegram_chat_link(const Json& data);
[[nodiscard]] inline Json pass_on_output_base(const Json& input) { return registry::item_as_object(input); }
// The length of a text in UTF-16 code units, as Telegram counts entity offsets.
[[nodiscard]] std::size_t utf16_length(std::string_view text);

[[nodiscard]] registry::StepOutcome run_send_message(const registry::StepContext& context, const Json& settings,
                                                     const Json& input);
[[nodiscard]] registry::StepOutcome run_notify_phone(const registry::StepContext& context, const Json& settings,
                                                     const Json& input);
[[nodiscard]] std::vector<std::string> check_send_message(const Json& settings);

// Photo and file sends: one upload with the mode's method, part name and largest file.
enum class UploadMode { Photo, File };
inline constexpr std::uint64_t kLargestPhoto = 10'485'760;
inline constexpr std::uint64_t kLargestFile = 52'428'800;
[[nodiscard]] registry::StepOutcome send_telegram_upload(const registry::StepContext& context, const Json& settings,
                                                         const Json& input, UploadMode mode);
[[nodiscard]] registry::StepOutcome send_photo_run(const registry::StepContext& context, const Json& settings,
                                                   const Json& input);
[[nodiscard]] registry::StepOutcome send_file_run(const registry::StepContext& context, const Json& settings,
                                                  const Json& input);

// Saves a received photo or file (named by its Telegram file id) into a folder on this computer.
inline constexpr std::uint64_t kLargestDownload = 20'971'520;
[[nodiscard]] registry::StepOutcome run_download_file(const registry::StepContext& context, const Json& settings,
                                                      const Json& input);
// The name a download is saved under: the text after the last "/" or "\" of the rendered name
// setting, trimmed; else the same of Telegram's file path; else "telegram-file".
[[nodiscard]] std::string download_file_name(std::string_view name_setting, std::string_view file_path);

// The builders of the sending actions: the common shape of every Telegram send, and the photo
// ("telegram.action.photo") or file (any other id) upload on top of it.
[[nodiscard]] registry::NodeType telegram_action_type(std::string_view type_id, std::string_view name,
                                                      std::string_view description, std::string_view icon,
                                                      Json config_schema, Json default_config);
[[nodiscard]] registry::NodeType telegram_media_action_type(std::string_view type_id);

[[nodiscard]] std::vector<registry::NodeType> telegram_catalog();

}  // namespace talvick::pipelines::nodes::telegram
