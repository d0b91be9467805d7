/*
 * Runs the Discord steps: posting, replying, messaging the owner, webhooks, reactions and uploads.
 * A run renders its settings against the input, checks ids and content, and asks the confirmation
 * gate. Once the gate lets it proceed, it takes over what was edited on the card and sends its
 * request. Before the gate, requests are limited to looking up channels and guilds; whatever
 * changes something in Discord comes after it. Posting and replying share one function, and the
 * direct message reuses its piece-by-piece sending. The output is the input item with a record of
 * what was done added to it.
 */
#include "pipelines/nodes/discord/actions.h"

#include <fmt/format.h>

#include <filesystem>

#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/registry/gate.h"
#include "pipelines/registry/local_files.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::discord {

namespace {

using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;

constexpr std::string_view kNoBot =
    "Choose a Discord bot in this step's settings, or put it after a Discord trigger.";
constexpr std::string_view kNoWebhook =
    "Choose a Discord webhook in this step's settings (add one in Pipelines \u2192 Accounts \u2192 "
    "Discord).";
constexpr std::string_view kNothingToPost = "There's nothing to post: the message is empty.";
constexpr std::string_view kNothingToSend = "There's nothing to send: the message is empty.";
constexpr std::string_view kNotAnId = "That isn't a Discord channel or message ID (only digits).";

// For failures found here, such as a missing setting: marked as not retryable. Errors from the
// service go through api_failure instead, where step_error_from_api turns the ApiError into the
// step's error.
StepOutcome plain(std::string_view message) {
  return StepFailed{registry::not_retryable(std::string(message))};
}
StepOutcome api_failure(engine::ApiError error) {
  return StepFailed{engine::step_error_from_api(std::move(error))};
}

// An empty account name counts as none. The run functions dereference context.account without
// another test, so this check has to come first.
bool has_account(const registry::StepContext& context) {
  return context.account && !context.account->empty();
}
bool blank(std::string_view text) { return core::trim_white_space(text).empty(); }
std::string trimmed(std::string_view text) { return std::string(core::trim_white_space(text)); }
std::string rendered(const Json& settings, std::string_view key, const Json& input) {
  return store::render_template(text_of(settings, key), input);
}

registry::GateContext gate_of(const registry::StepContext& context) {
  return registry::GateContext{
      engine::pipeline_host(context), context.run, context.node_id, context.testing, {}};
}

// Whether the gate will show a card: not in a dry run, practice or with "confirm" switched off.
// Only then is the channel's guild looked up for the card's link.
bool card_will_be_shown(const registry::StepContext& context, const Json& settings) {
  if (context.testing == registry::DryRun::Yes) return false;
  if (member_of(settings, "practice") == true) return false;
  // Anything but false itself means a card, so a step that never set "confirm" is treated as
  // asking.
  return member_of(settings, "confirm") != false;
}

registry::LinkMaker link_maker(std::function<std::string(const Json&)> make) {
  return std::make_shared<const std::function<std::string(const Json&)>>(std::move(make));
}

// An edited card may change the channel; it still has to be an id.
registry::DataCheck channel_id_check() {
  // A channel that is missing or isn't text passes, because replace_texts ignores such values too
  // and the original channel then stays in use.
  return [](const Json& data) -> std::vector<std::string> {
    const Json& channel = member_of(data, "channel");
    if (channel.is_string() && !is_discord_id(channel.get<std::string>()))
      return {"\u201cchannel\u201d must be a Discord channel ID (digits only)"};
    return {};
  };
}

// Keeps the card short: the text, or the title when there is no text, cut at 200.
std::string snippet(const std::string& text, const std::string& title) {
  return core::truncate_marked(text.empty() ? title : text, 200);
}

// Overwrites a variable only where the card's data holds a string under that key; the others keep
// what was rendered before the gate.
void replace_texts(const Json& data,
                   std::initializer_list<std::pair<const char*, std::string*>> members) {
  for (auto [key, value] : members)
    if (const Json& v = member_of(data, key); v.is_string()) *value = v.get<std::string>();
}

// With a title the message becomes one embed, which discord_message_body cuts to size, so the text
// isn't split. Without a title it is split at the message limit and may become several posts.
std::vector<std::string> pieces_of(const std::string& text, const std::string& title) {
  if (!blank(title)) return {text};
  return registry::split_message_text(text, kDiscordMessageLimit);
}

engine::ApiRequest json_post(std::string path, Json body) {
  engine::ApiRequest request;
  request.method = "POST";
  request.path = std::move(path);
  request.body = engine::JsonBody{std::move(body)};
  return request;
}

// Posts the pieces into the channel one after another; the first carries the reply reference.
// A failure stops at once: pieces already posted stay posted.
std::expected<Json, registry::StepError> post_pieces(
    engine::PipelineHost& host, const std::string& account, const std::string& channel,
    const std::string& text, const std::string& title, const std::string& reply_to) {
  Json ids = Json::array();
  const auto pieces = pieces_of(text, title);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Json body = discord_message_body(pieces[i], title);
    // Only the first piece is tied to the message being answered. With fail_if_not_exists false,
    // Discord still posts it as an ordinary message when the original is gone.
    if (i == 0 && !reply_to.empty())
      body["message_reference"] = {{"message_id", reply_to}, {"fail_if_not_exists", false}};
    auto answer = engine::call_service_json(
        host, account, json_post("channels/" + channel + "/messages", std::move(body)));
    if (!answer) return std::unexpected(engine::step_error_from_api(std::move(answer.error())));
    // The ids are gathered in posting order, which gives the step's output one entry for each
    // piece.
    const Json& id = member_of(*answer, "id");
    ids.push_back(id);
  }
  return ids;
}

// The shared path for posting and replying; an empty reply_to means a plain post. The channel is
// taken by value because an edit on the card may replace it.
StepOutcome post_discord_message(const registry::StepContext& context, const Json& settings,
                                 const Json& input, std::string channel, const std::string& label,
                                 const std::string& reply_to, std::string_view approval_title) {
  if (!has_account(context)) return plain(kNoBot);
  std::string text = rendered(settings, "text", input);
  std::string title = rendered(settings, "title", input);
  // Tested on the rendered text, since a template that looks filled in the settings can come out
  // empty for a given input.
  if (blank(text) && blank(title)) return plain(kNothingToPost);
  // The ids go into the request path and the message reference, so both are checked before
  // anything is looked up.
  if (!is_discord_id(channel) || (!reply_to.empty() && !is_discord_id(reply_to)))
    return plain(kNotAnId);

  engine::PipelineHost& host = engine::pipeline_host(context);
  // The guild stays empty unless a card will be shown, which saves the lookup when nobody would
  // see the link.
  DiscordPostLink post{channel, text_of(input, "link"), reply_to, std::nullopt};
  if (card_will_be_shown(context, settings))
    post.guild = discord_channel_guild(host, *context.account, channel);

  registry::GateAsk ask;
  ask.confirm_default = registry::ConfirmDefault::Ask;
  ask.title = std::string(approval_title);
  ask.message = fmt::format("The bot {} in {}: \u201c{}\u201d",
                            reply_to.empty() ? "posts" : "replies", label, snippet(text, title));
  ask.data = {{"channel", channel}, {"title", title}, {"text", text}, {"replyTo", reply_to}};
  // Captures post by value, so the link maker doesn't depend on this function's locals. It takes
  // the card's data as an argument and can follow an edited channel.
  ask.link =
      link_maker([post](const Json& data) { return discord_post_link(post, data).value_or(""); });
  ask.check = channel_id_check();
  auto decided = registry::confirm_or_practice(gate_of(context), settings, std::move(ask));
  // The gate may settle the step by itself; its outcome is returned as it is, and nothing is
  // posted.
  if (auto* finished = std::get_if<registry::Finished>(&decided))
    return std::move(finished->outcome);
  // What is posted from here on is the version on the card, not the one rendered earlier.
  replace_texts(std::get<registry::Proceed>(decided).data(),
                {{"text", &text}, {"title", &title}, {"channel", &channel}});
  // Checked a second time because the channel may just have come from the card, and it is about to
  // become part of the request path.
  if (!is_discord_id(channel)) return plain(kNotAnId);

  auto ids = post_pieces(host, *context.account, channel, text, title, reply_to);
  if (!ids) return StepFailed{std::move(ids.error())};
  Json out = registry::item_as_object(input);
  out["posted"] = {{"channel", channel}, {"messageIds", std::move(*ids)}, {"text", text}};
  return StepOutput{std::move(out), {}};
}

}  // namespace

// Lists problems with the channel first and those with the message after them, so both show at
// once.
std::vector<std::string> check_discord_send_settings(const Json& settings) {
  auto problems = registry::check_channel_setting(settings);
  for (auto& p : check_message_settings(settings)) problems.push_back(std::move(p));
  return problems;
}

// Sees the settings before templates are filled in: "{{text}}" passes here even if it later
// renders to nothing, which is why the run functions test again. A title alone is enough.
std::vector<std::string> check_message_settings(const Json& settings) {
  if (blank(text_of(settings, "text")) && blank(text_of(settings, "title")))
    return {"Write the message"};
  return {};
}

// Accepts an id or a channel name. An id comes back without a request; a name costs a listing of
// the bot's channels and is compared without regard to case.
StepOr<std::string> resolve_discord_channel(engine::PipelineHost& host, const std::string& account,
                                            std::string_view text) {
  std::string_view t = core::trim_white_space(text);
  if (t.empty())
    return std::unexpected(registry::not_retryable("Choose a channel in this step's settings."));
  // The length test separates ids from channels whose names are just digits: "2024" is looked up
  // as a name, while 18 digits are taken as an id.
  if (t.size() >= 15 && t.size() <= 25 && is_discord_id(t)) return std::string(t);
  while (t.starts_with('#')) t.remove_prefix(1);
  const std::string wanted = core::to_lower(t);
  auto listed = list_discord_channels(host, account);
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (const auto& channel : *listed) {
    const Json& name = member_of(channel, "name");
    // The first channel of that name wins. If its id isn't text the search stops there, and the
    // error below is returned.
    if (!name.is_string() || core::to_lower(name.get<std::string>()) != wanted) continue;
    const Json& id = member_of(channel, "id");
    if (id.is_string()) return id.get<std::string>();
    break;
  }
  return std::unexpected(
      registry::not_retryable("The bot sees no channel called #" + wanted + "."));
}

// Lets a message notify the users it mentions, but not roles, @everyone or @here, even when such
// words arrive through a template.
Json discord_allowed_mentions() { return {{"parse", {"users"}}}; }

Json discord_message_body(std::string_view piece, std::string_view title) {
  Json body = Json::object();
  // The two cuts stay below Discord's embed limits of 256 characters for a title and 4,096 for a
  // description. Plain content isn't cut here, because pieces_of has already split it.
  if (!blank(title))
    body["embeds"] = Json::array({{{"title", core::truncate_marked(title, 250)},
                                   {"description", core::truncate_marked(piece, 4000)}}});
  else
    body["content"] = std::string(piece);
  body["allowed_mentions"] = discord_allowed_mentions();
  return body;
}

// Prefers the link that came with the input, if it matches the channel and the message replied to.
// Otherwise one is built from the guild, which was looked up for the original channel; after a
// change of channel it wouldn't fit, so there is no link.
std::optional<std::string> discord_post_link(const DiscordPostLink& post, const Json& data) {
  const Json& edited = member_of(data, "channel");
  const std::string channel = edited.is_string() ? edited.get<std::string>() : post.channel;
  if (auto link = matching_discord_link(post.link, channel, post.reply_to)) return link;
  if (channel == post.channel) return discord_link(post.guild, channel, post.reply_to);
  return std::nullopt;
}

// Turns an emoji as written into one segment of a request path. "<:blob:12>" and "<a:blob:12>"
// both give "blob:12", and U+1F440 gives "%F0%9F%91%80". Empty text gives an empty string, which
// the caller has to refuse.
std::optional<std::string> reaction_path_emoji(std::string_view emoji) {
  std::string_view e = core::trim_white_space(emoji);
  if (e.size() >= 2 && e.front() == '<' && e.back() == '>') e = e.substr(1, e.size() - 2);
  while (e.starts_with("a:")) e.remove_prefix(2);
  while (e.starts_with(':')) e.remove_prefix(1);
  // Dots aren't escaped below, and a segment of one or two dots means the current or parent folder
  // in a path, so these two are turned away.
  if (e == "." || e == "..") return std::nullopt;
  std::string out;
  // Goes byte by byte through the UTF-8 text. The unsigned type matters: a negative char would not
  // format as two hex digits. A slash becomes %2F and so can't start a new segment.
  for (unsigned char c : e) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == ':')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

engine::MultipartPart file_part(std::string field, std::string file_name, std::string bytes) {
  return {std::move(field), std::move(bytes), std::move(file_name), "application/octet-stream"};
}

StepOutcome discord_send_run(const registry::StepContext& context, const Json& settings,
                             const Json& input) {
  if (!has_account(context)) return plain(kNoBot);
  // The channel has to be known before the card is made, because the card names it and links to
  // it.
  auto channel = resolve_discord_channel(engine::pipeline_host(context), *context.account,
                                         rendered(settings, "channel", input));
  if (!channel) return StepFailed{std::move(channel.error())};
  const std::string name = text_of(settings, "channelName");
  // The label is for reading only. The request uses the resolved id, even when a channel name is
  // stored beside it.
  const std::string label = name.empty() ? *channel : "#" + name;
  return post_discord_message(context, settings, input, *channel, label, "", "Post in Discord?");
}

// Channel and message normally come from the trigger's fields through templates, so blank ones are
// explained as a missing trigger. The account and the form of the ids are checked in
// post_discord_message.
StepOutcome discord_reply_run(const registry::StepContext& context, const Json& settings,
                              const Json& input) {
  const std::string channel = trimmed(rendered(settings, "channel", input));
  const std::string message = trimmed(rendered(settings, "message", input));
  if (channel.empty() || message.empty())
    return plain("There's no message to reply to. Put this after a Discord trigger.");
  return post_discord_message(context, settings, input, channel, "the conversation", message,
                              "Reply in Discord?");
}

StepOutcome discord_dm_me_run(const registry::StepContext& context, const Json& settings,
                              const Json& input) {
  if (!has_account(context)) return plain(kNoBot);
  std::string text = rendered(settings, "text", input);
  std::string title = rendered(settings, "title", input);
  if (blank(text) && blank(title)) return plain(kNothingToSend);

  registry::GateAsk ask;
  ask.confirm_default = registry::ConfirmDefault::Ask;
  ask.title = "Send yourself a Discord message?";
  ask.message = fmt::format("The bot messages you: \u201c{}\u201d", snippet(text, title));
  ask.data = {{"title", title}, {"text", text}};
  // The gate comes before the direct channel is opened, so a step that isn't approved makes no
  // request at all.
  auto decided = registry::confirm_or_practice(gate_of(context), settings, std::move(ask));
  if (auto* finished = std::get_if<registry::Finished>(&decided))
    return std::move(finished->outcome);
  replace_texts(std::get<registry::Proceed>(decided).data(), {{"text", &text}, {"title", &title}});

  engine::PipelineHost& host = engine::pipeline_host(context);
  auto opened = engine::call_service_json(
      host, *context.account, json_post("users/@me/channels", {{"recipient_id", "owner"}}));
  if (!opened) return api_failure(std::move(opened.error()));
  const std::string channel = text_of(*opened, "id");
  // The id comes from the service's answer and goes into the next request path, so it is checked
  // like one that was typed in.
  if (!is_discord_id(channel)) {
    registry::StepError e = registry::not_retryable("Discord didn't open a direct message.");
    // Built with the usual helper for its message and then switched: unlike the setting errors
    // above, this one may be tried again.
    e.retryable = true;
    return StepFailed{std::move(e)};
  }
  auto ids = post_pieces(host, *context.account, channel, text, title, "");
  if (!ids) return StepFailed{std::move(ids.error())};
  Json out = registry::item_as_object(input);
  out["posted"] = {{"channel", channel}, {"messageIds", std::move(*ids)}, {"text", text}};
  return StepOutput{std::move(out), {}};
}

// Posts through a webhook account, so there is no channel to resolve, no card link and no reply.
StepOutcome discord_webhook_run(const registry::StepContext& context, const Json& settings,
                                const Json& input) {
  if (!has_account(context)) return plain(kNoWebhook);
  std::string text = rendered(settings, "text", input);
  std::string title = rendered(settings, "title", input);
  const std::string username = trimmed(rendered(settings, "username", input));
  if (blank(text) && blank(title)) return plain(kNothingToPost);

  registry::GateAsk ask;
  ask.confirm_default = registry::ConfirmDefault::Ask;
  ask.title = "Post in Discord?";
  ask.message = fmt::format("Post through the webhook: \u201c{}\u201d", snippet(text, title));
  ask.data = {{"title", title}, {"text", text}, {"username", username}};
  auto decided = registry::confirm_or_practice(gate_of(context), settings, std::move(ask));
  if (auto* finished = std::get_if<registry::Finished>(&decided))
    return std::move(finished->outcome);
  replace_texts(std::get<registry::Proceed>(decided).data(), {{"text", &text}, {"title", &title}});

  engine::PipelineHost& host = engine::pipeline_host(context);
  Json ids = Json::array();
  // Pieces go out one at a time. If one fails the step fails at once, and those already posted
  // stay in the channel.
  for (const auto& piece : pieces_of(text, title)) {
    Json body = discord_message_body(piece, title);
    // Left out when blank, so the webhook's own name is used. The cut at 79 keeps within Discord's
    // limit of 80.
    if (!username.empty()) body["username"] = core::truncate_marked(username, 79);
    engine::ApiRequest request = json_post("webhooks/@self", std::move(body));
    // With wait set, Discord answers with the created message; without it the answer has no body,
    // and there would be no id to record.
    request.query = {{"wait", "true"}};
    auto answer = engine::call_service_json(host, *context.account, std::move(request));
    if (!answer) return api_failure(std::move(answer.error()));
    ids.push_back(member_of(*answer, "id"));
  }
  Json out = registry::item_as_object(input);
  out["posted"] = {{"messageIds", std::move(ids)}, {"text", text}};
  return StepOutput{std::move(out), {}};
}

StepOutcome discord_react_run(const registry::StepContext& context, const Json& settings,
                              const Json& input) {
  if (!has_account(context)) return plain(kNoBot);
  const std::string emoji = trimmed(rendered(settings, "emoji", input));
  if (emoji.empty()) return plain("Choose the emoji, such as \U0001F440.");
  const std::string channel = trimmed(rendered(settings, "channel", input));
  const std::string message = trimmed(rendered(settings, "message", input));
  if (channel.empty() || message.empty())
    return plain("There's no message to react to. Put this after a Discord trigger.");
  if (!is_discord_id(channel) || !is_discord_id(message)) return plain(kNotAnId);

  engine::PipelineHost& host = engine::pipeline_host(context);
  // A link from the input is used if it matches this message. The guild is looked up just when
  // there is none and a card will be shown.
  std::optional<std::string> link = matching_discord_link(text_of(input, "link"), channel, message);
  if (!link && card_will_be_shown(context, settings))
    link = discord_link(discord_channel_guild(host, *context.account, channel), channel, message);

  registry::GateAsk ask;
  ask.confirm_default = registry::ConfirmDefault::Ask;
  ask.title = "React in Discord?";
  ask.message = fmt::format("The bot adds {} to the message.", emoji);
  ask.data = {{"channel", channel}, {"message", message}, {"emoji", emoji}};
  // The link is fixed here, since this step doesn't take another channel or message from the card.
  ask.link = link_maker([fixed = link.value_or("")](const Json&) { return fixed; });
  auto decided = registry::confirm_or_practice(gate_of(context), settings, std::move(ask));
  if (auto* finished = std::get_if<registry::Finished>(&decided))
    return std::move(finished->outcome);
  std::string chosen = emoji;
  // Only the emoji is taken back; channel and message stay the ids that were checked above.
  replace_texts(std::get<registry::Proceed>(decided).data(), {{"emoji", &chosen}});
  auto segment = reaction_path_emoji(chosen);
  // Done after the gate, because the emoji on the card may have been emptied or changed to
  // something that can't stand in a path.
  if (!segment || segment->empty()) return plain("Choose the emoji, such as \U0001F440.");

  engine::ApiRequest request;
  request.method = "PUT";
  request.path = "channels/" + channel + "/messages/" + message + "/reactions/" + *segment + "/@me";
  auto answer = engine::call_service_json(host, *context.account, std::move(request));
  if (!answer) return api_failure(std::move(answer.error()));
  Json out = registry::item_as_object(input);
  out["reacted"] = chosen;
  return StepOutput{std::move(out), {}};
}

StepOutcome discord_upload_run(const registry::StepContext& context, const Json& settings,
                               const Json& input) {
  if (!has_account(context)) return plain(kNoBot);
  const std::string written = trimmed(rendered(settings, "file", input));
  if (written.empty()) return plain("There's no file. Put this after a step that gives one.");
  constexpr std::string_view kTooBig =
      "Discord takes files up to 20 MB (more on boosted servers, which Talvick doesn't check).";
  // Comes before the channel lookup, so a file that is missing or too big is reported without a
  // request.
  auto file =
      registry::check_upload_file(std::filesystem::path(written), written, kLargestUpload, kTooBig);
  if (!file) return StepFailed{std::move(file.error())};

  engine::PipelineHost& host = engine::pipeline_host(context);
  auto channel =
      resolve_discord_channel(host, *context.account, rendered(settings, "channel", input));
  if (!channel) return StepFailed{std::move(channel.error())};
  // resolve_discord_channel may return an id taken from the listing, which hasn't been through
  // this check yet.
  if (!is_discord_id(*channel)) return plain(kNotAnId);
  std::string comment = rendered(settings, "comment", input);
  const std::string name = text_of(settings, "channelName");
  const std::string label = name.empty() ? *channel : "#" + name;

  std::optional<std::string> link = matching_discord_link(text_of(input, "link"), *channel, "");
  if (!link && card_will_be_shown(context, settings))
    link = discord_link(discord_channel_guild(host, *context.account, *channel), *channel, "");

  registry::GateAsk ask;
  ask.confirm_default = registry::ConfirmDefault::Ask;
  ask.title = "Upload to Discord?";
  // The size is rounded up to whole KB: 1 byte shows as 1 KB, and 1,025 bytes as 2.
  ask.message = fmt::format("The bot shares {} ({} KB) in {}.", file->name,
                            (file->size + 1023) / 1024, label);
  ask.data = {{"channel", *channel},
              {"file", file->name},
              {"path", file->shown},
              {"size", file->size},
              {"comment", comment}};
  ask.link = link_maker([fixed = link.value_or("")](const Json&) { return fixed; });
  auto decided = registry::confirm_or_practice(gate_of(context), settings, std::move(ask));
  if (auto* finished = std::get_if<registry::Finished>(&decided))
    return std::move(finished->outcome);
  // Only the comment is read back. The file is the one already checked, and the channel the one
  // already resolved.
  replace_texts(std::get<registry::Proceed>(decided).data(), {{"comment", &comment}});

  // Read only now, through the descriptor that was checked, and only once.
  auto bytes = registry::read_upload_file(*file, kLargestUpload, kTooBig);
  if (!bytes) return StepFailed{std::move(bytes.error())};
  // The attachment's id 0 refers to the part named files[0] below, so the two numbers must stay in
  // step. The cut at 1,999 keeps the comment within Discord's limit of 2,000 characters; it isn't
  // split into further messages.
  const Json payload = {{"content", core::truncate_marked(comment, 1999)},
                        {"allowed_mentions", discord_allowed_mentions()},
                        {"attachments", Json::array({{{"id", 0}, {"filename", file->name}}})}};
  engine::MultipartBody body;
  body.parts.push_back({"payload_json", payload.dump(), std::nullopt, "application/json"});
  // The bytes are moved, not copied, as a file can be many megabytes.
  body.parts.push_back(file_part("files[0]", file->name, std::move(*bytes)));
  engine::ApiRequest request;
  request.method = "POST";
  request.path = "channels/" + *channel + "/messages";
  request.body = std::move(body);
  auto answer = engine::call_service_json(host, *context.account, std::move(request));
  if (!answer) return api_failure(std::move(answer.error()));
  Json out = registry::item_as_object(input);
  // Records the id and the file name under "uploaded", beside the fields the item already had.
  out["uploaded"] = {
      {"channel", *channel}, {"messageId", member_of(*answer, "id")}, {"name", file->name}};
  return StepOutput{std::move(out), {}};
}

}  // namespace talvick::pipelines::nodes::discord
