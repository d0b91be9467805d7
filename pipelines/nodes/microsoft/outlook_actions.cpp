/*
 * Turns a step's settings and its input email into Microsoft Graph requests and turns the answers
 * into step outcomes. Settings text is rendered against the input, and the id of an existing email
 * becomes an encoded path segment before it goes into a request. Single sends, replies and
 * forwards then pass through gate, which either ends the step or hands back the approved email;
 * what follows must use that copy, because approval may have changed it. Drafts don't use the
 * gate, and marking read and flagging share one PATCH helper. Errors travel as StepError values
 * until a step wraps them in its outcome, and no state is kept between calls.
 */
#include "pipelines/nodes/microsoft/outlook_actions.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <utility>

#include "pipelines/email/actions.h"
#include "pipelines/email/send_gate.h"
#include "pipelines/email/text_util.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/graph/graph.h"
#include "pipelines/list_send/list_send.h"
#include "pipelines/nodes/microsoft/outlook_mail.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::microsoft {

using core::Json;
using engine::ApiRequest;
using registry::StepContext;
using registry::StepOutcome;

namespace {

// For failures the step finds itself; errors answered by Graph go through the engine's converters
// instead.
StepError plain(std::string_view message) {
  return StepError{core::ErrorKind::Other, std::string(message), false};
}
StepOutcome failed(StepError error) { return registry::StepFailed{std::move(error)}; }
StepOutcome output(Json value) { return registry::StepOutput{std::move(value), std::nullopt}; }

std::string rendered(const Json& settings, std::string_view key, const Json& input) {
  return store::render_template(registry::text_setting(settings, key), input);
}
// Whitespace counts as nothing, so a Cc of three spaces is treated like an empty one.
bool blank(std::string_view text) { return email::trim_unicode(text).empty(); }

// The composer's refusal of the email, if any (50 recipients at most, no stray line breaks).
std::optional<StepOutcome> refused(const email::OutgoingEmail& e) {
  // The composed email is thrown away: composing serves only as the check, and Graph gets the JSON
  // from graph_message instead.
  auto composed = email::build_plain_email(e);
  if (!composed) return failed(plain(composed.error()));
  return std::nullopt;
}

// Callers pass the path from "/me" on. An id in it has already been through id_path_segment, so
// "AAMk+a=" arrives here as "AAMk%2Ba%3D".
ApiRequest post(std::string path, Json body) {
  ApiRequest r;
  r.method = "POST";
  r.path = graph::graph_address(path);
  r.body = engine::JsonBody{std::move(body)};
  return r;
}

// A request that sends mail: without an answer it may have gone out, so it is never repeated.
std::expected<void, StepError> send_request(const StepContext& context, ApiRequest request) {
  // The account is dereferenced without a check, so each step must have refused a missing account
  // before it gets here. A good answer is dropped, because only success matters to the callers.
  auto answer = engine::call_service_json(engine::pipeline_host(context), *context.account,
                                          std::move(request));
  // This conversion keeps may_have_arrived on the step error, which is how the engine learns not
  // to repeat the step.
  if (!answer) return std::unexpected(engine::send_error_from_api(std::move(answer.error())));
  return {};
}

ApiRequest send_mail_request(const email::OutgoingEmail& e) {
  return post("/me/sendMail", Json{{"message", graph_message(e)}, {"saveToSentItems", true}});
}

// Describes the email as it was approved, edits included. Bcc is left out, so later steps don't
// see those addresses. Members of extra are written last and would replace one of the same name.
Json sent_output(const email::OutgoingEmail& e, Json extra) {
  Json out{{"sent", true}, {"to", e.to}, {"cc", e.cc}, {"subject", e.subject}};
  for (auto& [k, v] : extra.items()) out[k] = v;
  return out;
}

// The gate and the composer around a send: the final email, or how the step ends.
std::variant<email::OutgoingEmail, StepOutcome> gate(const StepContext& context, const Json& settings,
                                                     std::string_view title, email::OutgoingEmail e,
                                                     std::optional<std::string> link) {
  // Checked before anyone is asked, so an email with 51 recipients fails without an approval card
  // being shown.
  if (auto no = refused(e)) return *no;
  auto decision = email::confirm_send(context, settings, title, std::move(e), std::move(link));
  // The step ends here without sending, with whatever outcome confirm_send chose. The sending
  // steps don't look at context.testing themselves, so this is also where a test run of a single
  // send stops.
  if (auto* finish = std::get_if<email::FinishStep>(&decision)) return std::move(finish->outcome);
  email::OutgoingEmail approved = std::move(std::get<email::SendIt>(decision).email);
  // Checked again because the card can change the email: recipients added there could take it past
  // the limit the first check enforced.
  if (auto no = refused(approved)) return *no;
  return approved;
}

// The message the step acts on, as one Graph path segment.
std::expected<std::string, StepError> message_segment(const Json& input) {
  // Fails when the input isn't an Outlook email, for instance when its service is "gmail".
  auto id = outlook_message_id(input);
  if (!id) return std::unexpected(std::move(id.error()));
  // The id becomes exactly one path segment, so characters such as "+" and "=" can't change the
  // address. An id that can't be one gets the same message as an input that is no Outlook email.
  auto segment = registry::id_path_segment(*id);
  if (!segment) return std::unexpected(plain(kNoOutlookEmail));
  return *segment;
}

// Takes two objects for one change: change is what Graph receives, extra is how the same fact is
// named in the step's output. For marking unread they are {"isRead": false} and {"unread": true}.
StepOutcome patch_message(const StepContext& context, const Json& input, Json change, Json extra) {
  if (!context.account) return failed(plain(kNoSendAccount));
  auto segment = message_segment(input);
  if (!segment) return failed(std::move(segment.error()));
  // Comes after the account and message checks, so a test run still reports those problems, and
  // before the PATCH, so it changes nothing.
  if (context.testing == registry::DryRun::Yes)
    return output(Json{{"dryRun", true}, {"wouldChange", change}});
  ApiRequest request;
  request.method = "PATCH";
  request.path = graph::graph_address("/me/messages/" + *segment);
  request.body = engine::JsonBody{std::move(change)};
  auto answer = engine::call_service_json(engine::pipeline_host(context), *context.account,
                                          std::move(request));
  if (!answer) return failed(engine::step_error_from_api(std::move(answer.error())));
  // The output is the input email with extra added, not Graph's answer, so later steps keep the
  // members they rely on, such as subject and fromAddress.
  return output(email::extend_json_object(input, extra));
}

// Only the boolean false turns a yes/no setting off.
bool on_unless_false(const Json& settings, std::string_view key) {
  // A missing setting, null or the text "false" all leave it on. contains has to come first,
  // because reading a missing key from a const Json isn't allowed.
  return !(settings.is_object() && settings.contains(key) && settings[std::string(key)] == Json(false));
}

}  // namespace

Json graph_message(const email::OutgoingEmail& e) {
  // With contentType "Text" Graph takes the body as plain characters, so angle brackets in it are
  // shown and not read as HTML.
  Json m{{"subject", e.subject},
         {"body", {{"contentType", "Text"}, {"content", e.body}}},
         {"toRecipients", graph_recipients(e.to)}};
  // Tested with blank, so a template that rendered to spaces leaves the key out instead of adding
  // a list with nobody in it.
  if (!blank(e.cc)) m["ccRecipients"] = graph_recipients(e.cc);
  if (!blank(e.bcc)) m["bccRecipients"] = graph_recipients(e.bcc);
  return m;
}

// An empty result means there is no problem. The settings are looked at before rendering: a To of
// "{{x}}" passes here even if it later renders to nothing, and the composer check in the run
// catches that case.
std::vector<std::string> check_send_recipients(const Json& settings) {
  if (settings.is_object() && settings.contains("sendTo") && settings["sendTo"] == Json("list")) {
    if (blank(registry::text_setting(settings, "list"))) return {"Choose an email list"};
    return {};
  }
  // Reached only when sendTo isn't "list"; in list mode To isn't looked at.
  if (blank(registry::text_setting(settings, "to"))) return {"To is empty"};
  return {};
}

StepOutcome outlook_send_run(const StepContext& context, const Json& settings, const Json& input) {
  if (!context.account) return failed(plain(kNoSendAccount));
  // The same test as in check_send_recipients, so the check and the run agree on which recipients
  // count. Any other value of sendTo means the addresses in To.
  if (settings.is_object() && settings.contains("sendTo") && settings["sendTo"] == Json("list")) {
    list_send::ListSender sender;
    // Gives list_send the way to send one email, with the same request and error handling as a
    // single send. It holds context by reference, so sender must not outlive this call.
    sender.send = [&context](const email::OutgoingEmail& e) { return send_request(context, send_mail_request(e)); };
    sender.pause = std::chrono::milliseconds(2100);
    return list_send::send_to_email_list(context, settings, input, sender);
  }
  email::OutgoingEmail e;
  e.to = rendered(settings, "to", input);
  e.cc = rendered(settings, "cc", input);
  e.bcc = rendered(settings, "bcc", input);
  e.subject = rendered(settings, "subject", input);
  e.body = rendered(settings, "body", input);
  // There is no link for the card, because a new email has no existing message to open. e is moved
  // away here and must not be read afterwards.
  auto gated = gate(context, settings, "Send this email?", std::move(e), std::nullopt);
  if (auto* end = std::get_if<StepOutcome>(&gated)) return std::move(*end);
  // Both the request and the output are built from this copy, so the output says what was really
  // sent.
  const auto& approved = std::get<email::OutgoingEmail>(gated);
  if (auto sent = send_request(context, send_mail_request(approved)); !sent) return failed(std::move(sent.error()));
  return output(sent_output(approved, Json::object()));
}

// Graph's reply action works from the original message, so normally only the new text is sent. The
// recipients worked out here are for the card and the output, unless they are changed on the card.
StepOutcome outlook_reply_run(const StepContext& context, const Json& settings, const Json& input) {
  if (!context.account) return failed(plain(kNoSendAccount));
  auto segment = message_segment(input);
  if (!segment) return failed(std::move(segment.error()));
  // Only the boolean true counts. The text "true" gives a reply to the sender alone, so an unclear
  // setting never widens the audience.
  const bool reply_all = settings.is_object() && settings.contains("replyAll") && settings["replyAll"] == Json(true);
  email::OutgoingEmail e;
  std::tie(e.to, e.cc) = email::reply_recipients(input, reply_all);
  e.subject = email::reply_subject(registry::text_setting(input, "subject"));
  e.body = rendered(settings, "body", input);
  // Tested after rendering, so "  {{nothing}} " is caught too, and before the gate, so nobody is
  // asked to approve an empty reply.
  if (blank(e.body))
    return failed(plain("The reply is empty. Put an AI \u201cDraft a reply\u201d step before this, or "
                        "write the reply here."));
  // Copied before e is moved into the gate; they are the only record of the recipients before
  // approval.
  const std::string kept_to = e.to, kept_cc = e.cc;
  auto gated = gate(context, settings, "Send this reply?", std::move(e), outlook_message_link(input));
  if (auto* end = std::get_if<StepOutcome>(&gated)) return std::move(*end);
  const auto& approved = std::get<email::OutgoingEmail>(gated);
  Json body{{"comment", approved.body}};
  if (approved.to != kept_to || approved.cc != kept_cc)
    body["message"] = {{"toRecipients", graph_recipients(approved.to)},
                       {"ccRecipients", graph_recipients(approved.cc)}};
  const std::string path = "/me/messages/" + *segment + (reply_all ? "/replyAll" : "/reply");
  if (auto sent = send_request(context, post(path, std::move(body))); !sent) return failed(std::move(sent.error()));
  // The id goes out as the input had it, not in its encoded path form, so it can be compared with
  // other emails' ids.
  return output(sent_output(approved, {{"inReplyTo", input["id"]}}));
}

// Unlike a reply, a forward has no blank-body check of its own, since the forwarded message brings
// its own content.
StepOutcome outlook_forward_run(const StepContext& context, const Json& settings, const Json& input) {
  if (!context.account) return failed(plain(kNoSendAccount));
  auto segment = message_segment(input);
  if (!segment) return failed(std::move(segment.error()));
  email::OutgoingEmail e;
  e.to = rendered(settings, "to", input);
  e.subject = email::forward_subject(registry::text_setting(input, "subject"));
  e.body = rendered(settings, "body", input);
  auto gated = gate(context, settings, "Forward this email?", std::move(e), outlook_message_link(input));
  if (auto* end = std::get_if<StepOutcome>(&gated)) return std::move(*end);
  const auto& approved = std::get<email::OutgoingEmail>(gated);
  // Recipients are always sent here, because a forward has none that Graph could take from the
  // original.
  Json body{{"comment", approved.body}, {"toRecipients", graph_recipients(approved.to)}};
  if (auto sent = send_request(context, post("/me/messages/" + *segment + "/forward", std::move(body))); !sent)
    return failed(std::move(sent.error()));
  return output(sent_output(approved, {{"forwarded", input["id"]}}));
}

// Only a new draft to a list is checked ahead. A reply gets its recipients from the input email,
// so a leftover sendTo of "list" is ignored, and a new draft with an empty To is refused when the
// step runs.
std::vector<std::string> check_draft_recipients(const Json& settings) {
  if (registry::text_setting(settings, "mode") == "new" && registry::text_setting(settings, "sendTo") == "list")
    return check_send_recipients(settings);
  return {};
}

StepOutcome outlook_draft_run(const StepContext& context, const Json& settings, const Json& input) {
  if (!context.account) return failed(plain(kNoSendAccount));
  const bool fresh = registry::text_setting(settings, "mode") == "new";
  engine::PipelineHost& host = engine::pipeline_host(context);
  // Returns Graph's answer, which send_request drops, because the draft's id and link are in it.
  // Errors are converted as for a send: without an answer the draft may already exist, and
  // repeating could save a second one.
  auto save = [&](ApiRequest request) -> std::expected<Json, StepError> {
    auto answer = engine::call_service_json(host, *context.account, std::move(request));
    if (!answer) return std::unexpected(engine::send_error_from_api(std::move(answer.error())));
    return std::move(*answer);
  };
  if (fresh && registry::text_setting(settings, "sendTo") == "list") {
    list_send::ListDrafter drafter;
    drafter.save = [&](const email::OutgoingEmail& e) { return save(post("/me/messages", graph_message(e))); };
    return list_send::save_list_drafts(context, settings, input, drafter);
  }
  email::OutgoingEmail e;
  // A blank body is accepted, unlike in a reply that is sent, because the draft can still be
  // written in Outlook.
  e.body = rendered(settings, "body", input);
  std::string segment;
  const bool reply_all = settings.is_object() && settings.contains("replyAll") && settings["replyAll"] == Json(true);
  // A new draft needs nothing from the input email itself, so segment stays empty and goes unused.
  // A reply draft must have a valid Outlook message, and fails here even in a test run if it
  // doesn't.
  if (fresh) {
    e.to = rendered(settings, "to", input);
    e.subject = rendered(settings, "subject", input);
  } else {
    std::tie(e.to, e.cc) = email::reply_recipients(input, reply_all);
    e.subject = email::reply_subject(registry::text_setting(input, "subject"));
    auto id = message_segment(input);
    if (!id) return failed(std::move(id.error()));
    segment = std::move(*id);
  }
  const bool practice = settings.is_object() && settings.contains("practice") && settings["practice"] == Json(true);
  if (context.testing == registry::DryRun::Yes || practice) {
    // Either reason stops the step before it saves. If both apply the test run wins, and the
    // output says dryRun true and practice false.
    const bool dry = context.testing == registry::DryRun::Yes;
    return output(Json{{"dryRun", dry}, {"practice", !dry}, {"wouldSave", email::sent_email_fields(e)}});
  }
  // A reply draft goes to Graph's own reply, which fills in its recipients; only a new one is composed.
  if (fresh)
    if (auto no = refused(e)) return *no;
  // Only one side of the choice is evaluated, so exactly one request is made.
  auto saved = fresh ? save(post("/me/messages", graph_message(e)))
                     : save(post("/me/messages/" + segment + (reply_all ? "/createReplyAll" : "/createReply"),
                                 {{"comment", e.body}}));
  if (!saved) return failed(std::move(saved.error()));
  // By now the draft is saved, so a member missing from the answer becomes null in the output
  // instead of failing the step.
  auto of = [&](const char* name) { return saved->is_object() && saved->contains(name) ? (*saved)[name] : Json(); };
  return output(Json{{"draftId", of("id")}, {"link", of("webLink")}, {"to", e.to}, {"subject", e.subject}, {"body", e.body}});
}

// Lists the attachments first, then filters them and fetches each file with its own request. The
// first failure ends the step, and files saved before it stay in the folder.
StepOutcome outlook_attachments_run(const StepContext& context, const Json& settings, const Json& input) {
  if (!context.account) return failed(plain(kNoSendAccount));
  auto segment = message_segment(input);
  if (!segment) return failed(std::move(segment.error()));
  // The folder is checked as the mail steps check it: inside the home folder, outside hidden
  // folders and the program's data, links resolved.
  auto folder_text = email::attachment_folder(registry::text_setting(settings, "folder"), input);
  if (!folder_text) return failed(plain(folder_text.error()));
  const std::filesystem::path folder(*folder_text);
  const std::string pattern = registry::text_setting(settings, "pattern");
  const bool dry = context.testing == registry::DryRun::Yes;
  engine::PipelineHost& host = engine::pipeline_host(context);
  ApiRequest list;
  list.path = graph::graph_address("/me/messages/" + *segment + "/attachments");
  // Asking for these members only keeps the file contents out of the listing; they are fetched one
  // at a time below.
  list.query = {{"$select", "id,name,size,isInline,contentType"}};
  auto answer = engine::call_service_json(host, *context.account, std::move(list));
  if (!answer) return failed(engine::step_error_from_api(std::move(answer.error())));
  Json files = Json::array();
  // Declared outside the loop and handed to each download, so what one call records there is still
  // known to the next.
  bool made_folder = false;
  // An answer without a "value" array counts as no attachments: the step succeeds with count 0.
  const Json* value = answer->is_object() && answer->contains("value") ? &(*answer)["value"] : nullptr;
  if (value && value->is_array()) {
    for (const Json& a : *value) {
      const std::string type = registry::text_setting(a, "@odata.type");
      // "#microsoft.graph.fileAttachment" passes; "#microsoft.graph.itemAttachment", an Outlook
      // item attached to the email, is skipped.
      if (type.size() <= 13 || !type.ends_with("fileAttachment")) continue;
      const Json* given = a.is_object() && a.contains("name") && a["name"].is_string() ? &a["name"] : nullptr;
      const std::string raw_name = given ? given->get<std::string>() : "attachment";
      // Inline files are pictures shown within the body, such as a logo in a signature. They are
      // skipped even if the pattern fits.
      if (a.is_object() && a.contains("isInline") && a["isInline"] == Json(true)) continue;
      if (!registry::matches_any_pattern(pattern, raw_name)) continue;
      // Matching used the name as sent; the file gets only its last part. "../../invoice-2.png"
      // fits "*invoice*" and is saved as "invoice-2.png", inside the chosen folder.
      const std::string name = email::attachment_file_name(raw_name);
      const Json size = a.is_object() && a.contains("size") ? a["size"] : Json(nullptr);
      // Works from the listing alone and fetches nothing. The path shows a name that is free now:
      // with invoice.pdf already there it ends in "invoice 2.pdf", while name stays "invoice.pdf".
      if (dry) {
        files.push_back(Json{{"path", registry::shown_path(registry::free_file_path(folder, name))},
                             {"name", name}, {"size", size}});
        continue;
      }
      // Exactly 26,214,400 bytes still passes; one more fails the step before that file is
      // fetched. A size that is missing or not a number skips this test and is left to the cap on
      // the download.
      if (size.is_number_unsigned() && size.get<std::uint64_t>() > kLargestAttachment)
        return failed(plain(fmt::format("{} is over {} MB; Talvick doesn't save attachments that big.", name, 25)));
      auto attachment = registry::id_path_segment(registry::text_setting(a, "id"));
      if (!attachment) return failed(plain(fmt::format("Outlook didn't return {}.", name)));
      // Streamed into the new file under the cap; a transfer that fails leaves no file.
      auto saved = email::download_attachment_file(folder, name, made_folder, [&](int fd) -> std::expected<void, StepError> {
        ApiRequest download;
        download.path = graph::graph_address("/me/messages/" + *segment + "/attachments/" + *attachment + "/$value");
        // Holds even when the listed size was too low or absent, so the listing alone never
        // decides how much is written.
        download.size_cap = kLargestAttachment;
        // The bytes go straight to the open file instead of into memory. The descriptor is only
        // borrowed and isn't closed here.
        download.sink = fd;
        auto got = host.account_call(*context.account, std::move(download));
        if (!got) return std::unexpected(engine::step_error_from_api(std::move(got.error())));
        return {};
      });
      if (!saved) return failed(std::move(saved.error()));
      files.push_back(std::move(*saved));
    }
  }
  Json out{{"files", files}, {"count", files.size()}};
  if (dry) out["dryRun"] = true;
  return output(std::move(out));
}

StepOutcome outlook_move_run(const StepContext& context, const Json& settings, const Json& input) {
  if (!context.account) return failed(plain(kNoSendAccount));
  auto segment = message_segment(input);
  if (!segment) return failed(std::move(segment.error()));
  const std::string folder_text = rendered(settings, "folder", input);
  engine::PipelineHost& host = engine::pipeline_host(context);
  // Looked up before the test-run exit: finding a folder changes nothing, and a wrong name should
  // show up in a test run too.
  auto folder = resolve_outlook_folder(host, *context.account, folder_text);
  if (!folder) return failed(engine::step_error_from_api(std::move(folder.error())));
  if (context.testing == registry::DryRun::Yes)
    return output(Json{{"dryRun", true}, {"wouldMoveTo", folder_text}});
  auto answer = engine::call_service_json(
      host, *context.account, post("/me/messages/" + *segment + "/move", {{"destinationId", *folder}}));
  if (!answer) return failed(engine::step_error_from_api(std::move(answer.error())));
  // Moving gives a message a new id in Graph, and later steps need that one to find it. The old id
  // is only the fallback for an answer without an id, and folderId stays null if the answer
  // doesn't name the folder.
  Json extra{{"id", input["id"]}, {"folder", folder_text}, {"folderId", nullptr}};
  if (answer->is_object()) {
    if (answer->contains("id") && (*answer)["id"].is_string()) extra["id"] = (*answer)["id"];
    if (answer->contains("parentFolderId")) extra["folderId"] = (*answer)["parentFolderId"];
  }
  return output(email::extend_json_object(input, extra));
}

StepOutcome outlook_mark_read_run(const StepContext& context, const Json& settings, const Json& input) {
  const bool read = on_unless_false(settings, "read");
  // Graph stores "read" while the output says "unread", so the value is turned round for the
  // output.
  return patch_message(context, input, {{"isRead", read}}, {{"unread", !read}});
}

StepOutcome outlook_flag_run(const StepContext& context, const Json& settings, const Json& input) {
  const bool flagged = on_unless_false(settings, "flagged");
  // Graph wants a word here, not a boolean. The output carries the value under two names, so a
  // later step can read either.
  return patch_message(context, input, {{"flag", {{"flagStatus", flagged ? "flagged" : "notFlagged"}}}},
                       {{"flagged", flagged}, {"starred", flagged}});
}

}  // namespace talvick::pipelines::nodes::microsoft
