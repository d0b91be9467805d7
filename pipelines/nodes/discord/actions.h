// Discord's sending steps through the user's bot (or a channel's webhook): send, reply, a direct
// message to the bot's owner, webhook posts, reactions and uploads. Every one shows its card and
// passes the confirm-or-practice gate before anything is sent; the accounts service adds the
// token and fills the owner and webhook placeholders. Ids that go into a request path are
// digits only, the card's edited channel included.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/nodes/discord/links.h"
#include "pipelines/registry/registry.h"

namespace talvick::pipelines::nodes::discord {

inline constexpr std::size_t kDiscordMessageLimit = 2000;
inline constexpr std::uint64_t kLargestUpload = 20'971'520;

// The settings checks of the catalog.
[[nodiscard]] std::vector<std::string> check_discord_send_settings(const Json& settings);
[[nodiscard]] std::vector<std::string> check_message_settings(const Json& settings);

// A rendered channel setting as a channel id: 15 to 25 digits as they are, else the first listed
// channel whose name (lower-cased, leading "#" removed) matches.
[[nodiscard]] StepOr<std::string> resolve_discord_channel(engine::PipelineHost& host,
                                                          const std::string& account,
                                                          std::string_view rendered);

// {"parse": ["users"]}: a message pings the users it names and no one else.
[[nodiscard]] Json discord_allowed_mentions();
// One message: an embed card when the title isn't blank, else plain content.
[[nodiscard]] Json discord_message_body(std::string_view piece, std::string_view title);

// What a send's or reply's card links to.
struct DiscordPostLink {
  std::string channel;
  std::string link;      // the input's "link", when it is a text
  std::string reply_to;  // empty for a send
  std::optional<std::string> guild;
};
[[nodiscard]] std::optional<std::string> discord_post_link(const DiscordPostLink& post,
                                                           const Json& data);

// A reaction's emoji as its path segment: a server emoji's mention form ("<a:name:id>") reduced
// to "name:id", then percent-encoded byte by byte (letters, digits, "-", ".", "_", "~" and ":"
// kept). None for what would read as "." or ".." in a path.
[[nodiscard]] std::optional<std::string> reaction_path_emoji(std::string_view emoji);

// A file part of an upload: the field name, the file name, "application/octet-stream".
[[nodiscard]] engine::MultipartPart file_part(std::string field, std::string file_name,
                                              std::string bytes);

[[nodiscard]] registry::StepOutcome discord_send_run(const registry::StepContext& context,
                                                     const Json& settings, const Json& input);
[[nodiscard]] registry::StepOutcome discord_reply_run(const registry::StepContext& context,
                                                      const Json& settings, const Json& input);
[[nodiscard]] registry::StepOutcome discord_dm_me_run(const registry::StepContext& context,
                                                      const Json& settings, const Json& input);
[[nodiscard]] registry::StepOutcome discord_webhook_run(const registry::StepContext& context,
                                                        const Json& settings, const Json& input);
[[nodiscard]] registry::StepOutcome discord_react_run(const registry::StepContext& context,
                                                      const Json& settings, const Json& input);
[[nodiscard]] registry::StepOutcome discord_upload_run(const registry::StepContext& context,
                                                       const Json& settings, const Json& input);

// The catalog's builders and the thirteen entries.
[[nodiscard]] registry::NodeType discord_trigger_type(std::string_view type_id,
                                                      std::string_view name,
                                                      std::string_view description, Json schema,
                                                      Json defaults);
[[nodiscard]] std::pair<Json, Json> discord_text_title_settings();
[[nodiscard]] registry::NodeType discord_action_type(std::string_view type_id,
                                                     std::string_view name,
                                                     std::string_view description,
                                                     std::string_view icon, Json schema,
                                                     Json defaults);
[[nodiscard]] std::vector<registry::NodeType> discord_catalog();

}  // namespace talvick::pipelines::nodes::discord
