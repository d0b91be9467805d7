/*
 * Turns a step's settings and the incoming email into calls on the Gmail API. Each run function
 * refuses a missing account before anything else. Send, reply and forward build an email, try its
 * headers, put it through the send gate and only then post what the gate gave back, which may
 * differ from what went in. Drafts skip the gate, since nothing leaves the mailbox, and handle
 * test and practice runs themselves. The label steps all end in gmail_modify_labels. No state is
 * kept here between runs: everything arrives in the context, the settings and the input.
 */
#include "pipelines/nodes/google/gmail_actions.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/endpoints.h"
#include "core/oauth_loopback.h"
#include "core/text.h"
#include "pipelines/email/actions.h"
#include "pipelines/email/send_gate.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/google/gmail.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::google {

namespace {

// For failures worded in this file, always of kind Other. Failures of an API call go through
// send_error_from_api or step_error_from_api instead, which build the step error from the API's
// own.
StepError plain(std::string_view message) {
  return StepError{core::ErrorKind::Other, std::string(message), false};
}
StepOutcome failed(StepError error) { return registry::StepFailed{std::move(error)}; }
StepOutcome output(Json value) { return registry::StepOutput{std::move(value), std::nullopt}; }

// The setting is read first and then filled from the input, so a setting such as "{{subject}}" can
// bring in any text, line breaks included. That is why the composed headers are checked after this
// and not the settings before it.
std::string rendered(const Json& settings, std::string_view key, const Json& input) {
  return store::render_template(registry::text_setting(settings, key), input);
}

// A trial run of the header builder whose result is thrown away; only its error counts. It runs
// before confirm_send, so nobody is asked to approve an email that can't be composed, such as one
// with a line break in its subject.
std::optional<StepOutcome> compose_check(const email::OutgoingEmail& e) {
  auto headers = email::build_email_headers(e, email::kSingleEmailRecipients);
  if (!headers) return failed(plain(headers.error()));
  return std::nullopt;
}

// Sends the approved email (composed again: the approver may have edited it).
StepOutcome send_approved(const StepContext& context, const email::OutgoingEmail& approved,
                          std::string_view thread_id) {
  auto raw = email::build_plain_email(approved);
  if (!raw) return failed(plain(raw.error()));
  // An empty thread_id starts a new conversation, as gmail_send_raw then leaves the member out.
  auto answer = gmail_send_raw(engine::pipeline_host(context), *context.account, *raw, thread_id);
  if (!answer) return failed(std::move(answer.error()));
  return output(sent_gmail_output(*answer, approved));
}

}  // namespace

// Also the test for "is this an email at all": input that isn't an object, an id that is a number
// such as 5, and an empty id all give the same failure. An id such as ".." passes here and is
// refused later by id_segment, where the id becomes part of a path.
std::expected<std::string, StepError> gmail_message_id_from_input(const Json& input) {
  if (input.is_object()) {
    auto it = input.find("id");
    if (it != input.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return std::unexpected(plain(kNoGmailEmail));
}

std::expected<GmailReply, StepError> build_gmail_reply(const Json& settings, const Json& input) {
  // The id isn't used in the reply itself; asking for it only makes sure that the input is a Gmail
  // email.
  auto id = gmail_message_id_from_input(input);
  if (!id) return std::unexpected(std::move(id.error()));
  GmailReply reply;
  // reply_headers reads "replyAll" only when it is the yes/no value true.
  reply.email = email::reply_headers(input, settings);
  // These three are reset whatever reply_headers took from the input or the settings, so a reply
  // or a reply draft starts with no Bcc, no From and auto_reply off.
  reply.email.bcc.clear();
  reply.email.from.clear();
  reply.email.auto_reply = false;
  reply.thread_id = registry::text_setting(input, "threadId");
  return reply;
}

std::expected<Json, StepError> gmail_send_raw(PipelineHost& host, const std::string& account,
                                              std::string_view raw, std::string_view thread_id) {
  // The message is a member of a JSON body here, so its bytes travel as base64url text. The
  // forward step posts the bytes themselves and needs no such encoding.
  Json body{{"raw", core::base64url(raw)}};
  if (!thread_id.empty()) body["threadId"] = std::string(thread_id);
  ApiRequest request;
  request.method = "POST";
  request.path = gmail_address("/messages/send");
  request.body = engine::JsonBody{std::move(body)};
  auto answer = engine::call_service_json(host, account, std::move(request));
  // Requests that send or save a message use send_error_from_api; reads and label changes use
  // step_error_from_api, as repeating those leaves no second message behind. Keep the two apart
  // when adding a call.
  if (!answer) return std::unexpected(engine::send_error_from_api(std::move(answer.error())));
  return std::move(*answer);
}

// Built from the approved email, so the output shows the approver's edits and not the text first
// composed. A member that Gmail's answer lacks becomes null, so "id" and "threadId" are present
// either way.
Json sent_gmail_output(const Json& answer, const email::OutgoingEmail& sent) {
  auto member = [&](const char* name) {
    return answer.is_object() && answer.contains(name) ? answer[name] : Json(nullptr);
  };
  Json out = email::sent_email_fields(sent);
  // The output is handed on to later steps, which get neither the hidden recipients nor the body.
  out.erase("bcc");
  out.erase("body");
  out["sent"] = true;
  out["id"] = member("id");
  out["threadId"] = member("threadId");
  return out;
}

StepOutcome gmail_send_run(const StepContext& context, const Json& settings, const Json& input) {
  if (!context.account) return failed(plain(kNoGmailAccount));
  email::OutgoingEmail e;
  e.to = rendered(settings, "to", input);
  e.cc = rendered(settings, "cc", input);
  e.bcc = rendered(settings, "bcc", input);
  e.subject = rendered(settings, "subject", input);
  e.body = rendered(settings, "body", input);
  // From here the order matters: check, ask, send. The gate answers with one of two things: a
  // FinishStep, whose outcome ends this run without a send, or a SendIt with the email to post.
  if (auto refused = compose_check(e)) return *refused;
  auto decision = email::confirm_send(context, settings, "Send this email?", std::move(e));
  if (auto* finish = std::get_if<email::FinishStep>(&decision)) return std::move(finish->outcome);
  return send_approved(context, std::get<email::SendIt>(decision).email, "");
}

StepOutcome gmail_reply_run(const StepContext& context, const Json& settings, const Json& input) {
  if (!context.account) return failed(plain(kNoGmailAccount));
  auto reply = build_gmail_reply(settings, input);
  if (!reply) return failed(std::move(reply.error()));
  // Checked on the rendered text, so a body of " {{nothing}} " with no such member in the input
  // counts as empty too. Spaces are trimmed only for this test; the body is sent as it was
  // written.
  if (store::trim_unicode_space(reply->email.body).empty())
    return failed(plain(
        "The reply is empty. Put an AI \u201cDraft a reply\u201d step before this, or write the "
        "reply here."));
  if (auto refused = compose_check(reply->email)) return *refused;
  // The email isn't moved into the gate, as its threading headers are read again below.
  auto decision = email::confirm_send(context, settings, "Send this reply?", reply->email);
  if (auto* finish = std::get_if<email::FinishStep>(&decision)) return std::move(finish->outcome);
  // The approver edits the text and the recipients, never the conversation or its threading.
  email::OutgoingEmail approved = std::get<email::SendIt>(decision).email;
  // Gmail is told of the conversation twice: by these two headers, which other mail programs
  // thread by, and by the thread id. Both come from the reply as it was built and overwrite
  // whatever the gate handed back.
  approved.in_reply_to = reply->email.in_reply_to;
  approved.references = reply->email.references;
  return send_approved(context, approved, reply->thread_id);
}

// Shared by the forwarded message and the saved attachments, which both arrive as base64url text.
// Both callers turn an empty result into "Gmail didn't return ...".
std::optional<std::string> decode_raw_message(std::string_view text) {
  return decode_base64url(store::trim_unicode_space(text));
}

StepOutcome gmail_forward_run(const StepContext& context, const Json& settings, const Json& input) {
  if (!context.account) return failed(plain(kNoGmailAccount));
  auto id = gmail_message_id_from_input(input);
  if (!id) return failed(std::move(id.error()));
  email::OutgoingEmail e;
  e.to = rendered(settings, "to", input);
  e.subject = email::forward_subject(registry::text_setting(input, "subject"));
  e.body = rendered(settings, "note", input);
  // The note, recipients and subject are settled first; the original is fetched only after
  // approval, so a declined, practice or refused forward downloads nothing.
  if (auto refused = compose_check(e)) return *refused;
  auto decision = email::confirm_send(context, settings, "Forward this email?", std::move(e));
  if (auto* finish = std::get_if<email::FinishStep>(&decision)) return std::move(finish->outcome);
  const email::OutgoingEmail& approved = std::get<email::SendIt>(decision).email;

  PipelineHost& host = engine::pipeline_host(context);
  // The id comes from the input, so it must become a single path segment before it joins the
  // address; otherwise an id such as ".." would change which address is called.
  auto segment = id_segment(*id);
  if (!segment) return failed(plain(kNoGmailEmail));
  ApiRequest fetch;
  fetch.path = gmail_address("/messages/" + *segment);
  // With format=raw Gmail answers with the whole message as one text instead of parsed parts,
  // which lets the forward attach the original unchanged.
  fetch = engine::with_query(std::move(fetch), "format", "raw");
  auto answer = engine::call_service_json(host, *context.account, std::move(fetch));
  if (!answer) return failed(engine::step_error_from_api(std::move(answer.error())));
  std::optional<std::string> raw;
  if (answer->is_object() && answer->contains("raw") && (*answer)["raw"].is_string())
    raw = decode_raw_message((*answer)["raw"].get_ref<const std::string&>());
  if (!raw) return failed(plain("Gmail didn't return the email to forward."));
  // Measured on the decoded bytes: the base64url text is about a third longer, so testing that
  // would refuse messages that still fit.
  if (raw->size() > email::kLargestRawMessage)
    return failed(plain("The email is over 25 MB with its attachments; Gmail can't send it on."));
  auto message = email::build_forward_with_attachment(approved, *raw, email::multipart_boundary());
  if (!message) return failed(plain(message.error()));

  ApiRequest upload;
  upload.method = "POST";
  // The upload address takes the message bytes as the request body, typed message/rfc822. That
  // leaves no room for a "threadId", so the forward starts its own conversation.
  upload.path = core::endpoints()->gmail_api + "/upload/gmail/v1/users/me/messages/send";
  upload = engine::with_query(std::move(upload), "uploadType", "media");
  upload = engine::with_header(std::move(upload), "Content-Type", "message/rfc822");
  upload.body = engine::BytesBody{std::move(*message)};
  auto sent = engine::call_service_json(host, *context.account, std::move(upload));
  if (!sent) return failed(engine::send_error_from_api(std::move(sent.error())));
  return output(sent_gmail_output(*sent, approved));
}

StepOutcome gmail_draft_run(const StepContext& context, const Json& settings, const Json& input) {
  if (!context.account) return failed(plain(kNoGmailAccount));
  // Only the exact text "new" makes a fresh email. A missing or different mode means a reply,
  // which needs a Gmail email as input; a new draft works with no input at all.
  const bool fresh = settings.is_object() && settings.contains("mode") && settings["mode"] == Json("new");
  email::OutgoingEmail e;
  std::string thread_id;
  if (fresh) {
    e.to = rendered(settings, "to", input);
    e.subject = rendered(settings, "subject", input);
    e.body = rendered(settings, "body", input);
  } else {
    auto reply = build_gmail_reply(settings, input);
    if (!reply) return failed(std::move(reply.error()));
    e = std::move(reply->email);
    thread_id = std::move(reply->thread_id);
  }
  // Composed before the test and practice branches, so a dry run fails on the same bad recipients
  // or line breaks as a real one. The body may be empty here, unlike in a reply that is sent.
  auto composed = email::build_plain_email(e);
  if (!composed) return failed(plain(composed.error()));
  const Json preview = email::sent_email_fields(e);
  // The test run is looked at first: with practice also switched on, the output says dryRun true
  // and practice false.
  if (context.testing == registry::DryRun::Yes)
    return output(Json{{"dryRun", true}, {"practice", false}, {"wouldSave", preview}});
  if (settings.is_object() && settings.contains("practice") && settings["practice"] == Json(true))
    return output(Json{{"dryRun", false}, {"practice", true}, {"wouldSave", preview}});
  Json message{{"raw", core::base64url(*composed)}};
  if (!thread_id.empty()) message["threadId"] = thread_id;
  ApiRequest request;
  request.method = "POST";
  request.path = gmail_address("/drafts");
  request.body = engine::JsonBody{Json{{"message", std::move(message)}}};
  auto saved = engine::call_service_json(engine::pipeline_host(context), *context.account, std::move(request));
  if (!saved) return failed(engine::send_error_from_api(std::move(saved.error())));
  return output(Json{{"draftId", saved->is_object() && saved->contains("id") ? (*saved)["id"] : Json(nullptr)},
                     {"to", e.to},
                     {"subject", e.subject},
                     {"body", e.body}});
}

StepOutcome gmail_save_attachments_run(const StepContext& context, const Json& settings,
                                       const Json& input) {
  namespace fs = std::filesystem;
  if (!context.account) return failed(plain(kNoGmailAccount));
  auto id = gmail_message_id_from_input(input);
  if (!id) return failed(std::move(id.error()));
  // The folder is checked as the mail steps check it: inside the home folder, outside hidden
  // folders and the program's data, links resolved.
  auto folder_text = email::attachment_folder(registry::text_setting(settings, "folder"), input);
  if (!folder_text) return failed(plain(folder_text.error()));
  const fs::path folder(*folder_text);
  const std::string pattern = registry::text_setting(settings, "pattern");
  const bool dry = context.testing == registry::DryRun::Yes;
  Json files = Json::array();
  // Declared outside the loop because all the saves of one run share it.
  bool made_folder = false;
  // Input without an attachment list isn't a failure: the loop is skipped and the output has no
  // files and a count of 0. The same comes out when no name fits the pattern.
  const Json list = input.is_object() && input.contains("attachments") ? input["attachments"] : Json();
  if (list.is_array()) {
    for (const Json& a : list) {
      const std::string raw_name = registry::text_setting(a, "name");
      // The pattern sees the name as the sender wrote it; only then is it turned into a file name.
      // An attachment called "../../.bashrc" is matched under that text and saved as "bashrc".
      if (!registry::matches_any_pattern(pattern, raw_name)) continue;
      const std::string name = email::attachment_file_name(raw_name);
      // A dry run only works out the path that would be free now; it downloads nothing and writes
      // nothing.
      if (dry) {
        files.push_back(Json{{"path", registry::shown_path(registry::free_file_path(folder, name))},
                             {"name", name},
                             {"size", a.is_object() && a.contains("size") ? a["size"] : Json(nullptr)}});
        continue;
      }
      auto message_segment = id_segment(*id);
      auto attachment_segment = id_segment(registry::text_setting(a, "attachmentId"));
      if (!message_segment) return failed(plain(kNoGmailEmail));
      if (!attachment_segment) return failed(plain(fmt::format("Gmail didn't return {}.", name)));
      ApiRequest request;
      // Each attachment is a request of its own, made just before its file is saved, so only one
      // attachment's bytes are held at a time. The first failure ends the step, and files saved
      // before it stay in the folder.
      request.path = gmail_address("/messages/" + *message_segment + "/attachments/" + *attachment_segment);
      auto answer = engine::call_service_json(engine::pipeline_host(context), *context.account, std::move(request));
      if (!answer) return failed(engine::step_error_from_api(std::move(answer.error())));
      std::optional<std::string> bytes;
      if (answer->is_object() && answer->contains("data") && (*answer)["data"].is_string())
        bytes = decode_raw_message((*answer)["data"].get_ref<const std::string&>());
      if (!bytes) return failed(plain(fmt::format("Gmail didn't return {}.", name)));
      auto saved = email::save_attachment_bytes(folder, name, *bytes, made_folder);
      if (!saved) return failed(std::move(saved.error()));
      files.push_back(std::move(*saved));
    }
  }
  Json out{{"files", files}, {"count", files.size()}};
  if (dry) out["dryRun"] = true;
  return output(std::move(out));
}

// Adds and removes go in one request, by label id and not by name. Gmail's answer isn't used;
// success is all that callers learn.
std::expected<void, StepError> gmail_modify_labels(PipelineHost& host, const std::string& account,
                                                   const std::string& message_id,
                                                   const std::vector<std::string>& add,
                                                   const std::vector<std::string>& remove) {
  auto segment = id_segment(message_id);
  if (!segment) return std::unexpected(plain(kNoGmailEmail));
  ApiRequest request;
  request.method = "POST";
  request.path = gmail_address("/messages/" + *segment + "/modify");
  request.body = engine::JsonBody{Json{{"addLabelIds", add}, {"removeLabelIds", remove}}};
  auto answer = engine::call_service_json(host, account, std::move(request));
  if (!answer) return std::unexpected(engine::step_error_from_api(std::move(answer.error())));
  return {};
}

// Passes the email on with a note of what was done, so label steps can be chained: the next one
// still finds "id". Input that isn't an object is returned as it is, and an earlier "changed" is
// replaced.
Json with_changed(const Json& input, Json change) {
  if (!input.is_object()) return input;
  Json out = input;
  out["changed"] = std::move(change);
  return out;
}

std::vector<std::string> split_label_names(std::string_view text) {
  std::vector<std::string> names;
  std::size_t begin = 0;
  // The test is <= so that the empty piece after a last comma is still visited, where substr at
  // the very end is allowed. For "a," the pieces are "a" and "", then begin is 3, past the size of
  // 2, and the loop ends.
  while (begin <= text.size()) {
    std::size_t end = text.find(',', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view name = store::trim_unicode_space(text.substr(begin, end - begin));
    // A name written twice is one label: asking twice would create it twice.
    const bool repeated = std::any_of(names.begin(), names.end(),
                                      [&](const std::string& n) { return core::iequals_ascii(n, name); });
    if (!name.empty() && !repeated) names.emplace_back(name);
    begin = end + 1;
  }
  return names;
}

namespace {

// The common path of archive, mark read and star, whose labels have fixed ids, so no lookup is
// needed. Account and id are checked before the dry-run branch, so a test run reports those
// mistakes too.
StepOutcome change_labels(const StepContext& context, const Json& input, Json change,
                          std::vector<std::string> add, std::vector<std::string> remove) {
  if (!context.account) return failed(plain(kNoGmailAccount));
  auto id = gmail_message_id_from_input(input);
  if (!id) return failed(std::move(id.error()));
  if (context.testing == registry::DryRun::Yes)
    return output(with_changed(input, Json{{"dryRun", true}, {"wouldChange", change}}));
  auto done = gmail_modify_labels(engine::pipeline_host(context), *context.account, *id, add, remove);
  if (!done) return failed(std::move(done.error()));
  return output(with_changed(input, std::move(change)));
}

}  // namespace

StepOutcome gmail_label_run(const StepContext& context, const Json& settings, const Json& input) {
  if (!context.account) return failed(plain(kNoGmailAccount));
  auto id = gmail_message_id_from_input(input);
  if (!id) return failed(std::move(id.error()));
  // Rendering comes before splitting, so a value from the email that holds commas becomes several
  // labels.
  const auto add = split_label_names(rendered(settings, "add", input));
  const auto remove = split_label_names(rendered(settings, "remove", input));
  if (add.empty() && remove.empty()) return failed(plain("Name a label to add or remove."));
  // Reports the names as asked for, not the ids that were applied: a name to remove that has no
  // label is still listed.
  Json change{{"added", add}, {"removed", remove}};
  if (context.testing == registry::DryRun::Yes)
    return output(with_changed(input, Json{{"dryRun", true}, {"wouldChange", change}}));
  PipelineHost& host = engine::pipeline_host(context);
  auto labels = gmail_labels(host, *context.account);
  if (!labels) return failed(engine::step_error_from_api(std::move(labels.error())));
  // Missing labels are made unless "create" is exactly false; leaving the setting out means yes.
  const bool create = !(settings.is_object() && settings.contains("create") && settings["create"] == Json(false));
  std::vector<std::string> add_ids;
  std::vector<std::string> remove_ids;
  // The label table is read once and isn't updated when a label is made. That works because
  // split_label_names has already dropped repeats, so no name here is looked up again after its
  // label was created.
  for (const std::string& name : add) {
    if (auto found = find_gmail_label(*labels, name)) {
      add_ids.push_back(*found);
      continue;
    }
    if (!create)
      return failed(plain(fmt::format("There's no Gmail label called {}.", core::curly_quoted(name))));
    ApiRequest request;
    request.method = "POST";
    request.path = gmail_address("/labels");
    request.body = engine::JsonBody{Json{{"name", name}}};
    auto made = engine::call_service_json(host, *context.account, std::move(request));
    if (!made) return failed(engine::step_error_from_api(std::move(made.error())));
    if (made->is_object() && made->contains("id") && (*made)["id"].is_string())
      add_ids.push_back((*made)["id"].get<std::string>());
  }
  // An unknown label can't be on the email, so it is passed over and never created.
  for (const std::string& name : remove) {
    if (auto found = find_gmail_label(*labels, name)) remove_ids.push_back(*found);
  }
  auto done = gmail_modify_labels(host, *context.account, *id, add_ids, remove_ids);
  if (!done) return failed(std::move(done.error()));
  return output(with_changed(input, std::move(change)));
}

StepOutcome gmail_archive_run(const StepContext& context, const Json&, const Json& input) {
  // Gmail has no archive call: an archived email is one without the INBOX label.
  return change_labels(context, input, Json{{"archived", true}}, {}, {"INBOX"});
}

StepOutcome gmail_mark_read_run(const StepContext& context, const Json& settings, const Json& input) {
  // The label marks unread mail, so reading takes it off. Any "as" other than "unread" marks the
  // email read.
  const bool unread = settings.is_object() && settings.contains("as") && settings["as"] == Json("unread");
  if (unread) return change_labels(context, input, Json{{"read", false}}, {"UNREAD"}, {});
  return change_labels(context, input, Json{{"read", true}}, {}, {"UNREAD"});
}

StepOutcome gmail_star_run(const StepContext& context, const Json& settings, const Json& input) {
  // Any "star" other than "remove" adds the star.
  const bool remove = settings.is_object() && settings.contains("star") && settings["star"] == Json("remove");
  if (remove) return change_labels(context, input, Json{{"starred", false}}, {}, {"STARRED"});
  return change_labels(context, input, Json{{"starred", true}}, {"STARRED"}, {});
}

}  // namespace talvick::pipelines::nodes::google
