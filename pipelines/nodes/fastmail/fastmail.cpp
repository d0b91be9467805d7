/*
 * Carries out the mail steps of a Fastmail account by building JMAP method calls and reading their
 * answers. An operation gets a session, which holds the JMAP account id and the API and upload
 * addresses, and hands it to helpers that list mailboxes, choose an identity or upload a message.
 * Folder texts become mailbox ids through mailbox_by_role before they go into a call. Saving and
 * sending share one chain: upload the raw message as a blob, import the blob into Drafts and, for
 * a send, submit the imported email in that same request. Lower helpers report ApiError, which
 * their callers convert to the StepError a step returns.
 */
#include "pipelines/nodes/fastmail/fastmail.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/shared_text.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/email/actions.h"
#include "pipelines/email/addresses.h"
#include "pipelines/email/envelope.h"
#include "pipelines/email/text_util.h"
#include "pipelines/engine/invoke.h"

namespace talvick::pipelines::nodes::fastmail {
namespace {

using engine::step_error_from_api;

// The result points into `object`, so it is valid only while that object lives unchanged. Null
// means "not an object" or "no such key"; a key holding JSON null still gives a pointer, which is
// why callers test the value's type as well.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The mailbox's path from the top ("Work/Clients"), following at most 21 parents.
std::string mailbox_path(const std::vector<JmapMailbox>& all, const JmapMailbox& box) {
  // Names are gathered from the mailbox upwards, so the topmost one ends up last.
  std::vector<std::string> names{box.name};
  const JmapMailbox* at = &box;
  // The hop limit ends the climb when parents form a cycle: two mailboxes that name each other as
  // parent yield 22 names and then stop.
  for (int hops = 0; hops < 21 && at->parent_id; ++hops) {
    auto parent = std::find_if(all.begin(), all.end(),
                               [&](const JmapMailbox& m) { return m.id == *at->parent_id; });
    // A parent id that isn't in the list ends the climb, and the path starts at the highest
    // mailbox found.
    if (parent == all.end()) break;
    names.push_back(parent->name);
    at = &*parent;
  }
  std::string path;
  // Reading backwards puts the top first: {"Clients", "Work"} becomes "Work/Clients". The slash is
  // left out only before the first name.
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += (path.empty() ? "" : "/") + *it;
  return path;
}

// Compares exactly, so `role` must be lower case; jmap_mailboxes lowers the stored roles to match.
// When several mailboxes carry the role, the first in list order wins.
std::optional<JmapMailbox> first_with_role(const std::vector<JmapMailbox>& all, std::string_view role) {
  for (const auto& m : all)
    if (m.role && *m.role == role) return m;
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<JmapMailbox>, ApiError> jmap_mailboxes(PipelineHost& host,
                                                                 const std::string& account_id,
                                                                 const JmapSession& session) {
  // Null ids ask for all mailboxes of the account. The closing "m" is the call id, and the lookup
  // of the answer below must use the same one.
  Json call = Json::array({"Mailbox/get",
                           Json{{"accountId", session.account_id},
                                {"ids", nullptr},
                                {"properties", Json::array({"id", "name", "role", "parentId"})}},
                           "m"});
  auto responses = jmap::jmap_call(host, account_id, session.api_url, jmap::mail_capabilities(), {std::move(call)});
  if (!responses) return std::unexpected(std::move(responses.error()));
  auto args = jmap::jmap_method_response(*responses, "Mailbox/get", "m");
  if (!args) return std::unexpected(std::move(args.error()));
  std::vector<JmapMailbox> out;
  const Json* list = member(**args, "list");
  // An answer without a list counts as an account with no mailboxes, so callers end up reporting a
  // missing folder and not a failed call.
  if (!list || !list->is_array()) return out;
  for (const auto& entry : *list) {
    JmapMailbox m;
    m.id = core::json_text_member(entry, "id");
    // Dropping entries without an id keeps the promise that JmapMailbox::id is never empty.
    if (m.id.empty()) continue;
    m.name = core::json_text_member(entry, "name");
    // Ordinary folders have a null role, which leaves the optional empty. Lowering the case here
    // is what lets first_with_role compare exactly.
    if (const Json* role = member(entry, "role"); role && role->is_string())
      m.role = email::ascii_lower(role->get<std::string>());
    if (const Json* parent = member(entry, "parentId"); parent && parent->is_string())
      m.parent_id = parent->get<std::string>();
    out.push_back(std::move(m));
  }
  return out;
}

// Tries the inbox role, then roles written with a backslash, then full paths, then bare names. A
// word recognised as a role is answered by role alone, so a missing role gives nothing even if a
// folder happens to have that name.
std::optional<JmapMailbox> mailbox_by_role(const std::vector<JmapMailbox>& mailboxes,
                                           std::string_view folder) {
  const std::string_view trimmed = email::trim_unicode(folder);
  // `trimmed` keeps its backslashes because they decide below whether a role is meant; `bare`
  // loses them all, so "\\JUNK" with two backslashes still reads as "junk".
  std::string_view bare = trimmed;
  while (bare.starts_with('\\')) bare.remove_prefix(1);
  const std::string word = email::ascii_lower(bare);
  // Inbox counts as a role with or without a backslash. A folder merely named "Inbox" isn't
  // accepted in its place.
  if (word == "inbox") return first_with_role(mailboxes, "inbox");
  if (trimmed.starts_with('\\')) {
    // These words already are JMAP role names. An unknown word such as "\Flagged" passes through
    // to the path and name search with its backslash still on.
    for (std::string_view role : {"sent", "junk", "trash", "drafts", "archive"})
      if (word == role) return first_with_role(mailboxes, role);
    // JMAP's role for the spam folder is "junk", so the common word needs translating.
    if (word == "spam") return first_with_role(mailboxes, "junk");
  }
  // Outer slashes are dropped, so "/Work/Clients" and "work/clients/" both compare as
  // "work/clients".
  std::string_view target_view = trimmed;
  while (target_view.starts_with('/')) target_view.remove_prefix(1);
  while (target_view.ends_with('/')) target_view.remove_suffix(1);
  const std::string target = core::to_lower(target_view);
  // Paths are tried on all mailboxes before any name. "Clients" therefore finds a top-level
  // Clients even when Work/Clients stands earlier in the list, since that one's path is
  // "work/clients".
  for (const auto& m : mailboxes)
    if (core::to_lower(mailbox_path(mailboxes, m)) == target) return m;
  // This lets a nested folder be found by its last name alone; among equal names the first in list
  // order wins.
  for (const auto& m : mailboxes)
    if (core::to_lower(m.name) == target) return m;
  return std::nullopt;
}

ApiError no_folder_error(std::string_view folder) {
  return ApiError::plain(fmt::format("There's no folder “{}” in this Fastmail account.", folder), 404);
}

// Looks the email up by id first and searches by Message-ID only when that id is gone. A failed
// call is returned at once and doesn't start the search; finding nothing either way is final and
// not retryable.
StepOr<std::string> fetch_fastmail_email(PipelineHost& host, const std::string& account_id,
                                         const Json& input) {
  auto session = jmap::jmap_session(host, account_id);
  if (!session) return std::unexpected(step_error_from_api(std::move(session.error())));
  const std::string id = core::json_text_member(input, "jmapId");
  // Asking for just the id makes this an existence check: an email that is gone shows up as an
  // empty result, not as an error.
  auto got = jmap::jmap_email_get(host, account_id, *session, {id}, {"id"});
  if (!got) return std::unexpected(step_error_from_api(std::move(got.error())));
  if (!got->empty()) return id;
  const std::string message_id = core::json_text_member(input, "messageId");
  if (!message_id.empty() && message_id.size() <= 998 && message_id.starts_with('<')) {
    auto found = jmap::jmap_email_query(host, account_id, *session,
                                        Json{{"header", Json::array({"Message-ID", message_id})}}, 1);
    if (!found) return std::unexpected(step_error_from_api(std::move(found.error())));
    if (!found->ids.empty()) return found->ids.front();
  }
  return std::unexpected(registry::not_retryable(std::string(kEmailGone)));
}

// The folder text is resolved against a fresh mailbox list on each move. A text that matches
// nothing becomes the 404 error before anything is changed.
StepOr<void> move_fastmail_email(PipelineHost& host, const std::string& account_id,
                                 const std::string& email_id, std::string_view folder) {
  auto session = jmap::jmap_session(host, account_id);
  if (!session) return std::unexpected(step_error_from_api(std::move(session.error())));
  auto boxes = jmap_mailboxes(host, account_id, *session);
  if (!boxes) return std::unexpected(step_error_from_api(std::move(boxes.error())));
  auto box = mailbox_by_role(*boxes, folder);
  if (!box) return std::unexpected(step_error_from_api(no_folder_error(folder)));
  // Setting the whole mailboxIds map, and not one key in it, takes the email out of all the other
  // mailboxes it was in.
  return jmap::jmap_email_set(host, account_id, email_id, Json{{"mailboxIds", Json{{box->id, true}}}});
}

StepOr<void> set_fastmail_keyword(PipelineHost& host, const std::string& account_id,
                                  const std::string& email_id, Keyword keyword, bool on) {
  // Indexed by the numeric value of Keyword, so the order here must stay Seen, Flagged, Answered
  // as in the enum.
  static constexpr std::string_view kKeywords[] = {"$seen", "$flagged", "$answered"};
  const std::string key = fmt::format("keywords/{}", kKeywords[static_cast<int>(keyword)]);
  // The key is a patch path such as "keywords/$flagged", so the email's other keywords stay as
  // they are. Null removes a keyword; JMAP doesn't store one as false.
  return jmap::jmap_email_set(host, account_id, email_id, Json{{key, on ? Json(true) : Json(nullptr)}});
}

StepOr<std::string> incoming_fastmail_email(PipelineHost& host, const std::string& account_id,
                                            const Json& input) {
  // The jmapId marks an email that came from a Fastmail trigger. Input that has only a folder and
  // uid stops here, before any call is made.
  if (core::json_text_member(input, "jmapId").empty()) return std::unexpected(registry::not_retryable(std::string(kNoEmail)));
  auto id = fetch_fastmail_email(host, account_id, input);
  if (!id) return std::unexpected(std::move(id.error()));
  auto session = jmap::jmap_session(host, account_id);
  if (!session) return std::unexpected(step_error_from_api(std::move(session.error())));
  // The id may differ from the input's jmapId if the Message-ID search found the email, so the
  // blob is looked up by the id just returned.
  auto got = jmap::jmap_email_get(host, account_id, *session, {*id}, {"blobId", "size"});
  if (!got) return std::unexpected(step_error_from_api(std::move(got.error())));
  // The email can still be deleted between the lookup above and this call.
  if (got->empty()) return std::unexpected(registry::not_retryable(std::string(kEmailGone)));
  const Json& found = got->front();
  const auto too_big = [] { return std::unexpected(registry::not_retryable(std::string(email::kRawTooBig))); };
  // Checking the reported size first avoids downloading a message that can't be used. A missing or
  // non-integer size isn't an error, because the download has the same limit.
  if (const Json* size = member(found, "size");
      size && size->is_number_integer() && size->get<std::int64_t>() > static_cast<std::int64_t>(email::kLargestRawMessage))
    return too_big();
  auto raw = jmap::jmap_download_blob(host, account_id, *session, core::json_text_member(found, "blobId"),
                                      email::kLargestRawMessage);
  // This must come before the general error test; otherwise a message over the limit would be
  // reported as an ordinary API failure.
  if (!raw && raw.error().status == jmap::kOverCapStatus) return too_big();
  if (!raw) return std::unexpected(step_error_from_api(std::move(raw.error())));
  if (raw->empty() || raw->size() > email::kLargestRawMessage) return too_big();
  return std::move(*raw);
}

// Returns one identity: the one whose address equals `wanted`, ignoring ASCII case, or the first
// in the list when none matches. An account without identities gives an error that isn't
// retryable.
StepOr<Identity> jmap_identities(PipelineHost& host, const std::string& account_id,
                                 const JmapSession& session, std::string_view wanted) {
  Json call = Json::array({"Identity/get", Json{{"accountId", session.account_id}, {"ids", nullptr}}, "id"});
  auto responses = jmap::jmap_call(host, account_id, session.api_url, jmap::sending_capabilities(), {std::move(call)});
  if (!responses) return std::unexpected(step_error_from_api(std::move(responses.error())));
  auto args = jmap::jmap_method_response(*responses, "Identity/get", "id");
  if (!args) return std::unexpected(step_error_from_api(std::move(args.error())));
  const Json* list = member(**args, "list");
  if (!list || !list->is_array() || list->empty())
    return std::unexpected(registry::not_retryable("This Fastmail account has no sending identity."));
  const Json* chosen = &list->front();
  for (const auto& entry : *list) {
    if (const Json* e = member(entry, "email"); e && e->is_string() &&
                                                core::iequals_ascii(e->get_ref<const std::string&>(), wanted)) {
      chosen = &entry;
      break;
    }
  }
  return Identity{core::json_text_member(*chosen, "id"), core::json_text_member(*chosen, "email")};
}

StepOr<std::string> sending_identity(PipelineHost& host, const std::string& account_id) {
  auto session = jmap::jmap_session(host, account_id);
  if (!session) return std::unexpected(step_error_from_api(std::move(session.error())));
  auto identity = jmap_identities(host, account_id, *session, session->username);
  // A failed or empty identity lookup isn't reported here. A send looks the identity up again
  // before it uploads, and the error comes out there.
  if (!identity) return session->username;
  return identity->email;
}

StepOr<DraftsAndSent> fastmail_drafts_and_sent(PipelineHost& host, const std::string& account_id,
                                               const JmapSession& session) {
  auto boxes = jmap_mailboxes(host, account_id, session);
  if (!boxes) return std::unexpected(step_error_from_api(std::move(boxes.error())));
  // The backslash form asks for the role, so a folder only named "Drafts" isn't used. Drafts is
  // required because messages are imported into it; Sent is optional, and without it a sent copy
  // stays in Drafts.
  auto drafts = mailbox_by_role(*boxes, "\\Drafts");
  if (!drafts) return std::unexpected(registry::not_retryable("This Fastmail account has no Drafts folder."));
  DraftsAndSent out{drafts->id, std::nullopt};
  if (auto sent = mailbox_by_role(*boxes, "\\Sent")) out.sent = sent->id;
  return out;
}

// Posts the raw message to the session's upload address and returns the blob id that the import
// call needs. An answer without a text blobId is treated as not coming from a JMAP server.
std::expected<std::string, ApiError> jmap_upload_message(PipelineHost& host,
                                                         const std::string& account_id,
                                                         const JmapSession& session,
                                                         const std::string& raw) {
  std::string address = session.upload_url;
  const std::string account = core::encode_path_segment(session.account_id);
  // The search resumes after the inserted id, so the replacement itself is never scanned again. 11
  // is the length of "{accountId}".
  for (auto at = address.find("{accountId}"); at != std::string::npos;
       at = address.find("{accountId}", at + account.size()))
    address.replace(at, 11, account);
  engine::ApiRequest request;
  request.path = std::move(address);
  request.method = "POST";
  request.headers = {{"content-type", "message/rfc822"}};
  request.body = engine::BytesBody{raw};
  auto answer = host.account_call(account_id, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const std::string blob = core::json_text_member(answer->body, "blobId");
  // `contains` is tested before the subscript because subscripting a mutable JSON object adds a
  // missing key.
  if (!answer->body.is_object() || !answer->body.contains("blobId") || !answer->body["blobId"].is_string())
    return std::unexpected(ApiError::plain(std::string(jmap::kForeignAnswer), 500));
  return blob;
}

// Builds the import shared by drafts and sends. Callers depend on two names in it: the creation id
// "draft", under which results and refusals are listed and which a submission refers to as
// "#draft", and the call id "i", by which the answer is found.
Json email_import_call(const std::string& session_account, const std::string& blob_id,
                       const std::string& drafts_id) {
  return Json::array(
      {"Email/import",
       Json{{"accountId", session_account},
            {"emails", Json{{"draft", Json{{"blobId", blob_id},
                                           {"keywords", Json{{"$draft", true}, {"$seen", true}}},
                                           {"mailboxIds", Json{{drafts_id, true}}}}}}}},
       "i"});
}

StepOr<void> save_fastmail_draft(PipelineHost& host, const std::string& account_id,
                                 const std::string& raw) {
  auto session = jmap::jmap_session(host, account_id);
  if (!session) return std::unexpected(step_error_from_api(std::move(session.error())));
  // Resolving Drafts first means an account without that folder fails before anything is uploaded.
  auto folders = fastmail_drafts_and_sent(host, account_id, *session);
  if (!folders) return std::unexpected(std::move(folders.error()));
  auto blob = jmap_upload_message(host, account_id, *session, raw);
  if (!blob) return std::unexpected(step_error_from_api(std::move(blob.error())));
  auto responses = jmap::jmap_call(host, account_id, session->api_url, jmap::mail_capabilities(),
                                   {email_import_call(session->account_id, *blob, folders->drafts)});
  if (!responses) return std::unexpected(step_error_from_api(std::move(responses.error())));
  auto args = jmap::jmap_method_response(*responses, "Email/import", "i");
  if (!args) return std::unexpected(step_error_from_api(std::move(args.error())));
  // A method can succeed as a whole and still refuse the single email, so the per-item errors are
  // read too.
  if (auto reason = jmap::jmap_set_error(**args, "notCreated", "draft"))
    return std::unexpected(registry::not_retryable(fmt::format("Fastmail didn't save the draft: {}", *reason)));
  return {};
}

// Everything up to the sending request only prepares, so failures there are ordinary step errors.
// Once that request is made, the answer is read in order: import, submission, then the move to
// Sent. After an accepted submission the result is a success, with at most a warning about the
// copy.
StepOr<Json> send_fastmail_email(PipelineHost& host, const std::string& account_id,
                                 std::int64_t now_ms, const OutgoingEmail& email,
                                 const MessageBuilder& builder, Json extra) {
  auto from = sending_identity(host, account_id);
  if (!from) return std::unexpected(std::move(from.error()));
  // Made before the message is built so that the same id goes into the headers and into the step's
  // output.
  const std::string message_id = email::new_message_id(*from);
  auto built = builder(email);
  if (!built) return std::unexpected(registry::not_retryable(built.error()));
  std::string raw = email::finalize_email_message(*built, *from, now_ms, message_id);
  // Decided from the parsed addresses, not from whether the field has text. It controls both the
  // removal of the Bcc line and the explicit envelope, which have to go together.
  const bool has_bcc = !email::parse_address_list(email.bcc).empty();
  if (has_bcc) raw = email::without_bcc(raw);

  auto session = jmap::jmap_session(host, account_id);
  if (!session) return std::unexpected(step_error_from_api(std::move(session.error())));
  // Normally finds the identity that `from` came from. If `from` was only the user name fallback,
  // a missing identity stops the send here.
  auto identity = jmap_identities(host, account_id, *session, *from);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto folders = fastmail_drafts_and_sent(host, account_id, *session);
  if (!folders) return std::unexpected(std::move(folders.error()));
  auto blob = jmap_upload_message(host, account_id, *session, raw);
  if (!blob) return std::unexpected(step_error_from_api(std::move(blob.error())));

  // The server applies this patch only if the submission succeeds. Removing $draft leaves $seen,
  // so the copy ends up as a read message.
  Json patch = {{"keywords/$draft", nullptr}};
  // Moving takes both keys: null takes the copy out of Drafts and true puts it in Sent. Without a
  // Sent folder neither is set and the copy remains in Drafts.
  if (folders->sent) {
    patch[fmt::format("mailboxIds/{}", folders->drafts)] = nullptr;
    patch[fmt::format("mailboxIds/{}", *folders->sent)] = true;
  }
  // "#draft" stands for the email that the import creates earlier in the same request, so the
  // import has to be listed first.
  Json submission = {{"emailId", "#draft"}, {"identityId", identity->id}};
  // Without an envelope the server takes the recipients from the message headers. The Bcc line is
  // gone from those, so the hidden recipients would get nothing unless all recipients are named
  // here.
  if (has_bcc) {
    Json rcpt = Json::array();
    for (const auto& a : email::envelope_recipients(email)) rcpt.push_back(Json{{"email", a}});
    submission["envelope"] = Json{{"mailFrom", Json{{"email", *from}}}, {"rcptTo", std::move(rcpt)}};
  }
  // "#send" refers to the submission created under "send" in this same call, tying the patch to
  // its success.
  Json submit = Json::array({"EmailSubmission/set",
                             Json{{"accountId", session->account_id},
                                  {"create", Json{{"send", std::move(submission)}}},
                                  {"onSuccessUpdateEmail", Json{{"#send", std::move(patch)}}}},
                             "s"});
  auto responses = jmap::jmap_call(host, account_id, session->api_url, jmap::sending_capabilities(),
                                   {email_import_call(session->account_id, *blob, folders->drafts),
                                    std::move(submit)});
  // No answer: the submission may have gone out, so this send is never repeated.
  if (!responses) return std::unexpected(engine::send_error_from_api(std::move(responses.error())));

  // The import is checked before the submission because a refused import also makes the submission
  // fail, and the import's reason is the useful one.
  auto imported = jmap::jmap_method_response(*responses, "Email/import", "i");
  if (!imported) return std::unexpected(step_error_from_api(std::move(imported.error())));
  if (auto reason = jmap::jmap_set_error(**imported, "notCreated", "draft"))
    return std::unexpected(registry::not_retryable(fmt::format("Fastmail didn't take the message: {}", *reason)));
  // The new email's id is needed twice: to delete the copy after a refusal and to confirm that it
  // was moved.
  std::string created;
  if (const Json* c = member(**imported, "created"))
    if (const Json* d = member(*c, "draft")) created = core::json_text_member(*d, "id");

  auto submitted = jmap::jmap_method_response(*responses, "EmailSubmission/set", "s");
  std::optional<std::string> refusal;
  // A refusal can arrive as an error for the whole method or as an error for the one submission;
  // both end in the same message.
  if (!submitted) {
    refusal = submitted.error().message;
  } else if (auto reason = jmap::jmap_set_error(**submitted, "notCreated", "send")) {
    refusal = *reason;
  }
  if (refusal) {
    if (!created.empty()) {
      // The import succeeded even though the submission didn't, so the copy would be left in
      // Drafts. The result of the deletion is ignored so that the refusal stays the reported
      // error.
      Json destroy = Json::array({"Email/set",
                                  Json{{"accountId", session->account_id}, {"destroy", Json::array({created})}},
                                  "d"});
      (void)jmap::jmap_call(host, account_id, session->api_url, jmap::mail_capabilities(), {std::move(destroy)});
    }
    return std::unexpected(registry::not_retryable(fmt::format("Fastmail didn't send it (nobody got it): {}", *refusal)));
  }

  Json out = {{"sent", true}, {"to", email.to}, {"cc", email.cc}, {"subject", email.subject},
              {"messageId", message_id}};
  // Extra values are merged over the fixed ones and can replace "subject", for example. "sentCopy"
  // is written afterwards, so the outcome found here wins. A null `extra` adds nothing.
  if (extra.is_object())
    for (auto& [key, value] : extra.items()) out[key] = value;
  if (!folders->sent) {
    out["sentCopy"] = "drafts";
    out["warning"] = "Sent, but this account has no Sent folder: the copy is in Drafts.";
  } else {
    // The patch is answered by an implicit Email/set that carries the submission's call id, hence
    // "s" again.
    auto moved = jmap::jmap_method_response(*responses, "Email/set", "s");
    const Json* updated = moved ? member(**moved, "updated") : nullptr;
    // Only the copy's id under "updated" proves the move. If the import gave no id, the empty text
    // isn't expected there and the copy is reported as in Drafts.
    if (updated && updated->is_object() && updated->contains(created)) {
      out["sentCopy"] = "server";
      out.erase("warning");
    } else {
      out["sentCopy"] = "drafts";
      out["warning"] = "Sent, but Fastmail didn't move the copy to Sent: it's in Drafts.";
    }
  }
  return out;
}

std::optional<std::string> fastmail_actions_how_it_works(const store::Workflow& pipeline,
                                                         std::string_view node_id) {
  auto node = std::find_if(pipeline.nodes.begin(), pipeline.nodes.end(),
                           [&](const store::Node& n) { return n.id == node_id; });
  if (node == pipeline.nodes.end()) return std::nullopt;
  std::string text(kFastmailHints);
  // Only steps that send can hit a sending limit; other nodes, whatever their type, get the plain
  // hints.
  if (node->type_id == "fastmail.action.send" || node->type_id == "fastmail.action.reply" ||
      node->type_id == "fastmail.action.forward")
    text += "; a refusal that mentions a limit or quota means the provider's daily sending limit "
            "was reached: it lifts after a day";
  return text;
}

}  // namespace talvick::pipelines::nodes::fastmail
