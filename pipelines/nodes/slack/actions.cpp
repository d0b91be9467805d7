/*
 * Runs the Slack steps: post, reply, direct message, reaction, file upload, status change and
 * reading a channel. The steps that change something share one path: render the settings against
 * the input item, resolve the target, hand a GateAsk to registry::confirm_or_practice, and call
 * Slack only if that answers Proceed, using the fields the user may have edited. Their output is
 * the input item with one member added for what was done, whereas reading a channel builds a new
 * item and asks for no approval. Each run function checks for an account before it reads
 * *context.account, and failures come back as StepFailed values.
 */
#include "pipelines/nodes/slack/actions.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/slack/api.h"
#include "pipelines/nodes/slack/links.h"
#include "pipelines/nodes/slack/render.h"
#include "pipelines/nodes/slack/status.h"
#include "pipelines/registry/gate.h"
#include "pipelines/registry/local_files.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::slack {

namespace {

using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;

constexpr std::string_view kNoAccount =
    "Choose a Slack account in this step's settings, or put it after a Slack trigger.";
// Used before the approval card and again after it, since the user can empty the text there.
constexpr std::string_view kNothingToPost = "There's nothing to post: the message is empty.";
constexpr std::string_view kNothingToSend = "There's nothing to send: the message is empty.";

// For problems in the settings or the input, where running the step again unchanged would end the
// same way.
StepOutcome plain(std::string_view message) { return StepFailed{registry::not_retryable(std::string(message))}; }
// For calls other than chat.postMessage. Failures of that one go through
// engine::send_error_from_api instead.
StepOutcome api_failed(ApiError error) { return StepFailed{engine::step_error_from_api(std::move(error))}; }

// An empty account string counts as none. This has to pass before *context.account is read,
// because reading an empty optional is undefined.
bool has_account(const registry::StepContext& context) { return context.account && !context.account->empty(); }

// Keeps the spaces and line breaks of the result, which matter in message text. Ids, timestamps,
// paths and emoji names go through rendered_trimmed below.
std::string rendered(const Json& settings, std::string_view key, const Json& input) {
  return store::render_template(text_of(settings, key), input);
}
std::string rendered_trimmed(const Json& settings, std::string_view key, const Json& input) {
  return std::string(core::trim(rendered(settings, key, input)));
}

// ":eyes:" becomes "eyes", and a string of colons alone becomes empty. Colons inside stay, so
// ":wave::skin-tone-2:" gives "wave::skin-tone-2", the form Slack takes for a skin tone.
std::string strip_colons(std::string_view v) {
  while (v.starts_with(':')) v.remove_prefix(1);
  while (v.ends_with(':')) v.remove_suffix(1);
  return std::string(v);
}

std::string as_whom(bool me) { return me ? "As you," : "As the Talvick app,"; }

// For the card's wording only. Without a stored channel name it shows the resolved channel value,
// so the sentence never lacks a place.
std::string place(const Json& settings, const std::string& channel) {
  const std::string name = text_of(settings, "channelName");
  return name.empty() ? channel : "#" + name;
}

// Ignores the card's data, so the link stays the same whatever the user edits. It suits cards
// whose target can't be changed. The string is moved into the function, which therefore doesn't
// depend on the caller's variables.
registry::LinkMaker fixed_link(std::string link) {
  return std::make_shared<const std::function<std::string(const Json&)>>(
      [link = std::move(link)](const Json&) { return link; });
}

// Whether a card will really be shown: the workspace is looked up only then.
bool card_will_show(const registry::StepContext& context, const Json& settings) {
  // Compared with the booleans themselves: a value that is neither, such as null, leaves practice
  // off and confirmation on.
  return context.testing == registry::DryRun::No && member_of(settings, "practice") != true &&
         member_of(settings, "confirm") != false;
}

// The channel's app-redirect link, for cards whose input item links nowhere that fits.
std::string approval_link(const std::optional<std::string>& found, const registry::StepContext& context,
                          const Json& settings, const std::string& channel) {
  // A link that fits the message wins and costs no lookup. With no card to show the answer is
  // empty, again without asking for the team.
  if (found) return *found;
  if (!card_will_show(context, settings)) return {};
  engine::PipelineHost& host = engine::pipeline_host(context);
  return slack_channel_link(slack_team_id(host, *context.account), channel).value_or("");
}

registry::GateContext gate_of(const registry::StepContext& context) {
  return registry::GateContext{engine::pipeline_host(context), context.run, context.node_id, context.testing, {}};
}

// Whatever the item already holds under the key is replaced, so after two posts in a row "posted"
// describes the later one.
Json with_member(const Json& input, const char* key, Json value) {
  Json out = pass_on_item(input);
  out[key] = std::move(value);
  return out;
}

StepOutcome post_slack_message(const registry::StepContext& context, const Json& settings, const Json& input,
                               const std::string& channel_template, const std::string& thread,
                               const std::string& title) {
  // Shared by post and reply; an empty thread means a new message in the channel. The checks that
  // need no network come first, then the channel lookup, then the card, and the post itself comes
  // last.
  if (!has_account(context)) return plain(kNoAccount);
  const std::string text = rendered(settings, "text", input);
  // Trimming serves only this test. The text goes on with its spacing as rendered.
  if (core::trim(text).empty()) return plain(kNothingToPost);
  engine::PipelineHost& host = engine::pipeline_host(context);
  const std::string account = *context.account;
  // Resolved before the card is built, so that a channel that can't be found fails the step
  // without troubling the user.
  auto channel = resolve_slack_channel(host, account, store::render_template(channel_template, input));
  if (!channel) return StepFailed{std::move(channel.error())};
  const bool me = posts_as_me(settings);

  registry::GateAsk ask;
  ask.confirm_default = registry::ConfirmDefault::Ask;
  ask.title = title;
  // Reads for example: As you, reply in #general: “On it”. Only this preview is cut to 200
  // characters; the data below carries the full text.
  ask.message = fmt::format("{} {} in {}: \u201c{}\u201d", as_whom(me), thread.empty() ? "post" : "reply",
                            place(settings, *channel), core::truncate_chars(text, 200));
  ask.data = {{"channel", *channel}, {"text", text}, {"threadTs", thread}, {"postAs", me ? "me" : "bot"}};
  // The card's link follows the channel and thread as the user edits them.
  std::optional<std::string> team;
  // Fetched once, ahead of the link function, which captures the result and needs neither host nor
  // context. It stays empty when no card will be shown.
  if (card_will_show(context, settings)) team = slack_team_id(host, account);
  // Captures copies and no references, because the function is handed on with the ask and mustn't
  // lean on the local variables of this call.
  ask.link = std::make_shared<const std::function<std::string(const Json&)>>(
      [link = text_of(input, "link"), channel = *channel, thread, team](const Json& data) {
        const Json& c = member_of(data, "channel");
        const Json& t = member_of(data, "threadTs");
        const std::string ch = c.is_string() ? c.get<std::string>() : channel;
        const std::string th = t.is_string() ? t.get<std::string>() : thread;
        // The input item's own link is kept while it fits the channel and thread now on the card.
        // Once an edit moves either away from it, the card links to the channel instead.
        if (auto matched = matching_message_link(link, ch, th)) return *matched;
        return slack_channel_link(team, ch).value_or("");
      });
  auto decided = registry::confirm_or_practice(gate_of(context), settings, std::move(ask));
  // Finished means the gate has already settled the step's outcome. It is returned as it is, and
  // nothing is posted.
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  const Json& data = std::get<registry::Proceed>(decided).data();
  // Reads a field after the card, falling back to the earlier value only when it isn't a string.
  // An emptied field is still a string and counts as the user's choice: clearing threadTs turns a
  // reply into a post in the channel.
  auto back = [&](const char* key, const std::string& earlier) {
    const Json& v = member_of(data, key);
    return v.is_string() ? v.get<std::string>() : earlier;
  };
  const std::string sent = back("text", text);
  const std::string to = back("channel", *channel);
  const std::string in_thread = back("threadTs", thread);
  if (core::trim(sent).empty()) return plain(kNothingToPost);
  // Judged by the thread after editing. Slack's reply_broadcast applies to thread replies only, so
  // a plain post never asks for it.
  const bool broadcast = member_of(settings, "broadcast") == true && !in_thread.empty();
  auto answer = slack_post(host, account, "chat.postMessage",
                           {{"channel", to}, {"text", sent}, {"thread_ts", in_thread},
                            {"reply_broadcast", broadcast ? "true" : ""}},
                           me ? AsUser::Yes : AsUser::No);
  if (!answer) return StepFailed{engine::send_error_from_api(std::move(answer.error()))};
  // Channel and ts come from Slack's answer and the text from what was really sent, so later steps
  // see the message as posted and not as first drafted.
  return StepOutput{with_member(input, "posted",
                                {{"channel", member_of(*answer, "channel")}, {"ts", member_of(*answer, "ts")},
                                 {"text", sent}}),
                    {}};
}

// users.list pages, every match counted, so that a name two people share is refused.
StepOr<std::string> find_member_by_name(engine::PipelineHost& host, const std::string& account,
                                        const std::string& typed) {
  const std::string wanted = core::to_lower(typed);
  std::vector<std::string> matches;
  std::string cursor;
  // Stops after ten pages of up to 200 entries, 2000 at most, even if Slack keeps handing out
  // cursors.
  for (int page = 0; page < 10; ++page) {
    engine::Pairs query = {{"limit", "200"}};
    if (!cursor.empty()) query.emplace_back("cursor", cursor);
    auto answer = slack_get(host, account, "users.list", std::move(query));
    if (!answer) return std::unexpected(engine::step_error_from_api(std::move(answer.error())));
    const Json& members = member_of(*answer, "members");
    // An answer without a list counts as an empty page. The conditional yields a temporary, which
    // the loop keeps alive until it ends, so m stays valid throughout.
    for (const Json& m : members.is_array() ? members : Json::array()) {
      // Left out before names are compared, so a former member or a bot with the same name doesn't
      // make a person's name ambiguous.
      if (member_of(m, "deleted") == true || member_of(m, "is_bot") == true) continue;
      const std::string id = text_of(m, "id");
      if (id.empty()) continue;
      const Json& profile = member_of(m, "profile");
      bool match = false;
      // Any one of the four names is enough, but it must match as a whole, ignoring case: "ann"
      // doesn't find "Ann Lee".
      for (const Json* v : {&member_of(m, "name"), &member_of(m, "real_name"), &member_of(profile, "display_name"),
                            &member_of(profile, "real_name")})
        match = match || (v->is_string() && core::to_lower(v->get<std::string>()) == wanted);
      // Ids are kept once each, so a person who turns up on two pages isn't counted as two people.
      if (match && std::find(matches.begin(), matches.end(), id) == matches.end()) matches.push_back(id);
    }
    cursor = text_of(member_of(*answer, "response_metadata"), "next_cursor");
    if (cursor.empty()) break;
  }
  if (matches.size() == 1) return matches.front();
  if (matches.empty())
    return std::unexpected(registry::not_retryable(
        fmt::format("Slack has nobody called @{} in this workspace. Try their email or member ID.", typed)));
  return std::unexpected(registry::not_retryable(
      fmt::format("{} people in this workspace are called @{}. Use their email or member ID.", matches.size(), typed)));
}

// Turns what the user wrote into a member id. "Me", an email and a name each need Slack to answer,
// while a member id is used as written, so a wrong one shows up only when the message is sent.
StepOr<std::string> resolve_dm_recipient(engine::PipelineHost& host, const std::string& account,
                                         const std::string& to) {
  auto read = read_dm_recipient(to);
  if (!read) return std::unexpected(registry::not_retryable(read.error().message));
  switch (read->kind) {
    case DmRecipient::Kind::Me: return slack_my_user_id(host, account);
    case DmRecipient::Kind::MemberId: return read->value;
    case DmRecipient::Kind::Name: return find_member_by_name(host, account, read->value);
    case DmRecipient::Kind::Email: {
      auto answer = slack_get(host, account, "users.lookupByEmail", {{"email", read->value}});
      if (!answer) return std::unexpected(engine::step_error_from_api(std::move(answer.error())));
      const std::string id = text_of(member_of(*answer, "user"), "id");
      // A successful answer without a string id is treated as nobody found, so the message isn't
      // sent to an empty recipient.
      if (!member_of(member_of(*answer, "user"), "id").is_string())
        return std::unexpected(registry::not_retryable(fmt::format("Slack has nobody with the email {}.", read->value)));
      return id;
    }
  }
  // Reached only for a kind the switch doesn't name, since each case above returns.
  return std::unexpected(registry::not_retryable("Slack didn't say who you are."));
}

constexpr std::string_view kTooBig = "Talvick sends files up to 100 MB to Slack.";

}  // namespace

StepOutcome slack_post_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  // The empty thread makes this a new message. The channel is passed as an unrendered template,
  // which post_slack_message fills in.
  return post_slack_message(context, settings, input, text_of(settings, "channel"), "", "Post in Slack?");
}

StepOutcome slack_reply_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  const std::string thread = rendered_trimmed(settings, "thread", input);
  // Must stop here: post_slack_message takes an empty thread to mean a new post, so a reply
  // without a target would land in the open channel.
  if (thread.empty()) return plain("There's no message to reply to. Put this after a Slack trigger.");
  return post_slack_message(context, settings, input, text_of(settings, "channel"), thread, "Reply in Slack?");
}

StepOutcome slack_dm_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!has_account(context)) return plain(kNoAccount);
  const std::string text = rendered(settings, "text", input);
  if (core::trim(text).empty()) return plain(kNothingToSend);
  engine::PipelineHost& host = engine::pipeline_host(context);
  const std::string to = rendered_trimmed(settings, "to", input);
  // A failed lookup ends the step before the card, so the user is never asked to approve a message
  // that has no recipient.
  auto member = resolve_dm_recipient(host, *context.account, to);
  if (!member) return StepFailed{std::move(member.error())};
  // Affects the card's wording alone. An empty setting, "me" and "ME" are shown as "you"; anything
  // else appears as typed, not as the member id it resolved to.
  const bool to_me = to.empty() || (to.size() == 2 && core::to_lower(to) == "me");
  registry::GateAsk ask;
  ask.title = "Send a Slack message?";
  ask.message = fmt::format("The Talvick app messages {}: \u201c{}\u201d", to_me ? std::string("you") : to,
                            core::truncate_chars(text, 200));
  ask.data = {{"to", *member}, {"text", text}};
  auto decided = registry::confirm_or_practice(gate_of(context), settings, std::move(ask));
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  const Json& data = std::get<registry::Proceed>(decided).data();
  const std::string sent = text_of(data, "text");
  if (core::trim(sent).empty()) return plain(kNothingToSend);
  // The recipient is a member id passed as the channel, which Slack accepts for a direct message.
  // Both it and the text are read from the card's data, so edits to either take effect.
  auto answer = slack_post(host, *context.account, "chat.postMessage", {{"channel", text_of(data, "to")}, {"text", sent}});
  if (!answer) return StepFailed{engine::send_error_from_api(std::move(answer.error()))};
  return StepOutput{with_member(input, "posted",
                                {{"channel", member_of(*answer, "channel")}, {"ts", member_of(*answer, "ts")},
                                 {"text", sent}}),
                    {}};
}

StepOutcome slack_react_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!has_account(context)) return plain(kNoAccount);
  const std::string emoji = strip_colons(rendered_trimmed(settings, "emoji", input));
  if (emoji.empty()) return plain("Name the emoji, such as eyes or white_check_mark.");
  // Slack identifies a message by its channel together with its timestamp, so both are needed for
  // the reaction.
  const std::string ts = rendered_trimmed(settings, "message", input);
  if (ts.empty()) return plain("There's no message to react to. Put this after a Slack trigger.");
  engine::PipelineHost& host = engine::pipeline_host(context);
  auto channel = resolve_slack_channel(host, *context.account, rendered(settings, "channel", input));
  if (!channel) return StepFailed{std::move(channel.error())};
  const bool me = posts_as_me(settings);
  registry::GateAsk ask;
  ask.title = "React in Slack?";
  ask.message = fmt::format("{} add :{}: to the message.", as_whom(me), emoji);
  ask.data = {{"channel", *channel}, {"message", ts}, {"emoji", emoji}};
  std::optional<std::string> found;
  // The item's link is used only if it names this very channel and timestamp. Otherwise the card
  // would open a different message from the one getting the reaction, and approval_link falls back
  // to the channel.
  if (auto link = parse_slack_message_link(text_of(input, "link")); link && link->channel == *channel && link->ts == ts)
    found = std::string(core::trim(text_of(input, "link")));
  ask.link = fixed_link(approval_link(found, context, settings, *channel));
  auto decided = registry::confirm_or_practice(gate_of(context), settings, std::move(ask));
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  // The emoji is the one field read back. Channel and timestamp stay as resolved above, which is
  // why a fixed link is enough for this card.
  const Json& edited = member_of(std::get<registry::Proceed>(decided).data(), "emoji");
  // Stripped a second time, because the user may type ":tada:" on the card while Slack wants the
  // bare name.
  const std::string name = strip_colons(edited.is_string() ? edited.get<std::string>() : emoji);
  auto answer = slack_post(host, *context.account, "reactions.add",
                           {{"channel", *channel}, {"timestamp", ts}, {"name", name}}, me ? AsUser::Yes : AsUser::No);
  // A reaction that is already there is the wanted result, so running the step twice still
  // succeeds. The test relies on the wording of the error message and has to change along with it.
  if (!answer && answer.error().message.find("already there") == std::string::npos) return api_failed(answer.error());
  return StepOutput{with_member(input, "reacted", name), {}};
}

// Checks the file and channel, asks, and only then reads the bytes. The upload takes three calls
// in a fixed order: one for an address and file id, one that sends the bytes there, and one that
// shares the file in the channel.
StepOutcome slack_upload_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!has_account(context)) return plain(kNoAccount);
  const std::string written = rendered_trimmed(settings, "file", input);
  if (written.empty()) return plain("There's no file. Put this after a step that gives one.");
  // Refuses an unsuitable file before any Slack call and before the user is asked.
  auto file = registry::check_upload_file(std::filesystem::path(written), written, kMostUploadBytes, kTooBig);
  if (!file) return StepFailed{std::move(file.error())};
  const std::string& name = file->name;
  engine::PipelineHost& host = engine::pipeline_host(context);
  auto channel = resolve_slack_channel(host, *context.account, rendered(settings, "channel", input));
  if (!channel) return StepFailed{std::move(channel.error())};
  const std::string comment = rendered(settings, "comment", input);
  const std::string thread = rendered_trimmed(settings, "thread", input);
  const bool me = posts_as_me(settings);
  registry::GateAsk ask;
  ask.title = "Upload to Slack?";
  // Kilobytes are rounded up, so a small file doesn't show as 0 KB: 1 byte gives 1024 / 1024 = 1,
  // and 1025 bytes give 2048 / 1024 = 2.
  ask.message = fmt::format("{} share {} ({} KB) in {}.", as_whom(me), name,
                            (file->size + 1023) / 1024, place(settings, *channel));
  ask.data = {{"channel", *channel}, {"file", name}, {"comment", comment}, {"thread", thread}};
  ask.link = fixed_link(approval_link(matching_message_link(text_of(input, "link"), *channel, thread), context,
                                      settings, *channel));
  auto decided = registry::confirm_or_practice(gate_of(context), settings, std::move(ask));
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  // Only the comment is taken from the card. File, channel and thread remain those checked before
  // it, and a comment the user cleared stays empty.
  const Json& edited = member_of(std::get<registry::Proceed>(decided).data(), "comment");
  const std::string posted_comment = edited.is_string() ? edited.get<std::string>() : comment;

  // Opened only now and checked again (registry::read_upload_file); the size sent is that of
  // the bytes read.
  auto read = registry::read_upload_file(*file, kMostUploadBytes, kTooBig);
  if (!read) return StepFailed{std::move(read.error())};
  std::string bytes = std::move(*read);

  const AsUser as = me ? AsUser::Yes : AsUser::No;
  // The length must be taken while bytes still holds the content, which is moved into the upload
  // request further down.
  auto address = slack_post(host, *context.account, "files.getUploadURLExternal",
                            {{"filename", name}, {"length", std::to_string(bytes.size())}}, as);
  if (!address) return api_failed(address.error());
  const Json& url = member_of(*address, "upload_url");
  const Json& id = member_of(*address, "file_id");
  if (!url.is_string() || !id.is_string()) {
    // Built as a final failure for its plain message, then marked retryable: the call itself
    // succeeded, so asking again may bring a complete answer.
    registry::StepError e = registry::not_retryable("Slack didn't give an upload address.");
    e.retryable = true;
    return StepFailed{std::move(e)};
  }
  engine::ApiRequest upload;
  upload.method = "POST";
  // The address from Slack's answer goes in whole as the path, and the body is the raw file and
  // not a form.
  upload.path = url.get<std::string>();
  upload.headers = {{"Content-Type", "application/octet-stream"}};
  upload.body = engine::BytesBody{std::move(bytes)};
  upload.as_user = me;
  if (auto sent = host.account_call(*context.account, std::move(upload)); !sent) return api_failed(sent.error());
  // Slack shows the file in the channel only after this call. If the step fails before it, nothing
  // has been shared.
  auto done = slack_post(host, *context.account, "files.completeUploadExternal",
                         {{"files", Json::array({{{"id", id}, {"title", name}}}).dump()},
                          {"channel_id", *channel},
                          {"initial_comment", posted_comment},
                          {"thread_ts", thread}},
                         as);
  if (!done) return api_failed(done.error());
  return StepOutput{with_member(input, "uploaded", {{"channel", *channel}, {"fileId", id}, {"name", name}}), {}};
}

StepOutcome slack_status_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!has_account(context)) return plain(kNoAccount);
  const std::string text = rendered_trimmed(settings, "text", input);
  std::string emoji = rendered_trimmed(settings, "emoji", input);
  // Gives the name the colons a status emoji needs: "eyes" and "eyes:" both become ":eyes:". One
  // that starts with a colon is taken as written, and an empty one stays empty, which means no
  // emoji.
  if (!emoji.empty() && !emoji.starts_with(':')) {
    while (emoji.ends_with(':')) emoji.pop_back();
    emoji = ":" + emoji + ":";
  }
  // If cutting to 100 characters changes the text, it was longer. It is refused and not shortened,
  // so the user never gets a status that breaks off.
  if (core::truncate_chars(text, 100) != text) return plain("Slack statuses are at most 100 characters.");
  const std::string clear = text_of(settings, "clear");
  registry::GateAsk ask;
  ask.title = "Change your Slack status?";
  // With text and emoji both empty the step clears the status, and the card says so instead of
  // quoting an empty text.
  ask.message = text.empty() && emoji.empty() ? std::string("Clear your Slack status.")
                                              : fmt::format("Set your Slack status to {} \u201c{}\u201d.", emoji, text);
  ask.data = {{"text", text}, {"emoji", emoji}};
  auto decided = registry::confirm_or_practice(gate_of(context), settings, std::move(ask));
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  const Json& data = std::get<registry::Proceed>(decided).data();
  // The string test comes first because data is const, and indexing a const object by a key it
  // lacks is undefined.
  const std::string new_text = member_of(data, "text").is_string() ? data["text"].get<std::string>() : text;
  const std::string new_emoji = member_of(data, "emoji").is_string() ? data["emoji"].get<std::string>() : emoji;
  // Worked out after the card, because clearing both fields there turns a change into a removal.
  // The time is the run's own now_ms, not a fresh clock reading.
  const std::int64_t until =
      slack_status_expiration(clear, new_text.empty() && new_emoji.empty(), context.now_ms);
  const Json profile = {{"status_text", new_text}, {"status_emoji", new_emoji}, {"status_expiration", until}};
  // Set as the user in every case, without asking posts_as_me, because the status is part of the
  // person's own profile.
  auto answer = slack_post(engine::pipeline_host(context), *context.account, "users.profile.set",
                           {{"profile", profile.dump()}}, AsUser::Yes);
  if (!answer) return api_failed(answer.error());
  return StepOutput{with_member(input, "status", {{"text", new_text}, {"emoji", new_emoji}, {"until", until}}), {}};
}

// Collects pages of raw messages, filters and sorts them, keeps the latest, and then turns them
// into records and a transcript. Nothing in Slack changes, so there is no gate.
StepOutcome slack_read_channel_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!has_account(context)) return plain(kNoAccount);
  engine::PipelineHost& host = engine::pipeline_host(context);
  const std::string account = *context.account;
  auto channel = resolve_slack_channel(host, account, rendered(settings, "channel", input));
  if (!channel) return StepFailed{std::move(channel.error())};
  // Reads a whole number within bounds. For hours, a missing, fractional or negative value gives
  // 24, 0 is raised to 1, and 500 is lowered to 168.
  auto whole = [&](const char* key, std::int64_t fallback, std::int64_t most) {
    const Json& v = member_of(settings, key);
    if (!v.is_number_integer() || v.get<std::int64_t>() < 0) return fallback;
    return std::clamp<std::int64_t>(v.get<std::int64_t>(), 1, most);
  };
  const std::int64_t hours = whole("hours", 24, 168);
  const std::size_t most = static_cast<std::size_t>(whole("max", 300, 1000));
  // Hours to milliseconds: 24 × 3,600,000 = 86,400,000 before now. The floor at 0 keeps the start
  // from going negative when now_ms is small.
  const std::int64_t since = std::max<std::int64_t>(context.now_ms - hours * 3'600'000, 0);
  // Slack writes times as seconds with six decimals. 1760000123456 ms becomes "1760000123.000000";
  // the division drops the milliseconds, so the window may open up to a second early.
  const std::string oldest = fmt::format("{}.000000", since / 1000);
  std::vector<Json> collected;
  std::string cursor;
  while (true) {
    engine::Pairs query = {{"channel", *channel}, {"oldest", oldest}, {"limit", "200"}};
    if (!cursor.empty()) query.emplace_back("cursor", cursor);
    auto answer = slack_get(host, account, "conversations.history", std::move(query));
    if (!answer) return api_failed(answer.error());
    const Json& messages = member_of(*answer, "messages");
    if (messages.is_array())
      for (const Json& m : messages) collected.push_back(m);
    cursor = text_of(member_of(*answer, "response_metadata"), "next_cursor");
    // Any one of these ends the paging. The limit counts raw messages and is tested after a whole
    // page, so with 300 wanted and full pages of 200 the loop ends at 400; the surplus is cut
    // further down.
    if (cursor.empty() || member_of(*answer, "has_more") != true || collected.size() >= most) break;
  }
  const bool replies = member_of(settings, "replies") == true;
  std::vector<Json> kept;
  // Moves the messages out, so collected isn't to be used after this loop.
  for (Json& m : collected)
    if (keeps_slack_message(replies, m)) kept.push_back(std::move(m));
  // Oldest first, so that the transcript reads downwards and the cut below can drop from the
  // front. Messages with equal timestamps keep the order Slack gave them.
  std::stable_sort(kept.begin(), kept.end(), [](const Json& a, const Json& b) {
    return parse_slack_ts(text_of(a, "ts")) < parse_slack_ts(text_of(b, "ts"));
  });
  // Removes the oldest: with 400 kept and 300 wanted, the first 100 go. The size test matters,
  // since stepping back further than the list is long would leave its range.
  if (kept.size() > most) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(most));
  // Messages count as private unless the setting is exactly false, so a missing setting hides
  // them.
  const bool keep_private = member_of(settings, "private") != false;
  const std::string channel_name = text_of(settings, "channelName");
  SlackLookupCache cache;
  Json records = Json::array();
  std::string transcript;
  for (const Json& m : kept) {
    Json record = slack_record(host, account, cache, m, *channel, channel_name, "message");
    if (!transcript.empty()) transcript += "\n";
    transcript += text_of(record, "userName") + ": " + text_of(record, "text");
    // Each text is added by itself and the joined transcript after the loop, because the output
    // carries both forms. Empty texts are skipped.
    if (keep_private && !text_of(record, "text").empty()) context.hidden.push_back(text_of(record, "text"));
    records.push_back(std::move(record));
  }
  // Comes before the placeholder is filled in, so that "(No messages in this time.)" isn't listed
  // among the hidden texts.
  if (keep_private && !transcript.empty()) context.hidden.push_back(transcript);
  if (records.empty()) transcript = "(No messages in this time.)";
  // Braced lists are evaluated from left to right, so "count" reads the size before "messages"
  // takes the records. Swapping the two would count a moved-from array. The input item isn't
  // merged in but travels whole under "trigger".
  return StepOutput{{{"channel", *channel},
                     {"channelName", channel_name},
                     {"since", since},
                     {"hours", hours},
                     {"count", records.size()},
                     {"messages", std::move(records)},
                     {"transcript", transcript},
                     {"trigger", input}},
                    {}};
}

std::vector<std::string> channel_setting_check(const Json& settings) {
  return registry::check_channel_setting(settings);
}

// Looks at the template as written, before rendering. A message of only "{{text}}" passes here and
// may still come out empty for some item, which is why the run functions test the rendered text
// again.
std::vector<std::string> text_setting_check(const Json& settings) {
  if (core::trim(text_of(settings, "text")).empty()) return {"Write the message"};
  return {};
}

// Gathers the problems of both checks instead of stopping at the first, channel before text, so
// the user sees everything to fix at once. An empty list means there is nothing to report.
std::vector<std::string> slack_post_check(const Json& settings) {
  auto problems = channel_setting_check(settings);
  for (auto& p : text_setting_check(settings)) problems.push_back(std::move(p));
  return problems;
}

}  // namespace talvick::pipelines::nodes::slack
