/*
 * Turns Microsoft Graph messages into the email records that pipelines work on, and finds new mail
 * in an Outlook folder. A scheduled check goes from poll through check to walk, which resolves the
 * folder, follows the saved delta link, filters and sorts what came back, builds records and saves
 * the new link with the ids seen. That memory is written only at the end, so a check that fails
 * midway starts again from the old position. The poller also keeps the folder id and the mailbox's
 * own address between checks. A run without input looks through the latest messages instead, using
 * the same record builder and filter, and the auto-reply functions reuse both ways.
 */
#include "pipelines/nodes/microsoft/outlook_mail.h"

#include "pipelines/nodes/microsoft/json_reading.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/diag.h"
#include "core/endpoints.h"
#include "core/local_time.h"
#include "core/shared_text.h"
#include "core/text.h"
#include "core/time.h"
#include "core/unicode.h"
#include "core/url.h"
#include "pipelines/email/addresses.h"
#include "pipelines/email/automated.h"
#include "pipelines/email/html_text.h"
#include "pipelines/email/record.h"
#include "pipelines/email/text_util.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/graph/graph.h"
#include "pipelines/registry/node_ops.h"

namespace talvick::pipelines::nodes::microsoft {

using core::Json;
using engine::ApiRequest;

namespace {

StepError plain(std::string_view message) {
  return StepError{core::ErrorKind::Other, std::string(message), false};
}

// The name as typed, trimmed, lower-cased and without inner spaces, for the well-known folders.
std::optional<std::string_view> well_known_folder(std::string_view typed) {
  // " Sent Items " is trimmed, lower-cased and stripped of its space to "sentitems", which the
  // table maps to Graph's own folder name.
  std::string folded = core::to_lower(email::trim_unicode(typed));
  std::erase(folded, ' ');
  struct Name {
    std::string_view typed;
    std::string_view folder;
  };
  // The table is static because the function returns a view into it, which has to stay valid after
  // the call.
  static constexpr Name names[] = {
      {"", "inbox"},           {"inbox", "inbox"},         {"sent", "sentitems"},
      {"sentitems", "sentitems"}, {"junk", "junkemail"},   {"spam", "junkemail"},
      {"junkemail", "junkemail"}, {"trash", "deleteditems"}, {"deleted", "deleteditems"},
      {"deleteditems", "deleteditems"}, {"drafts", "drafts"}, {"archive", "archive"},
  };
  for (const auto& n : names)
    if (folded == n.typed) return n.folder;
  return std::nullopt;
}

// An empty list, a missing "value" and an id that isn't a string all give nullopt, so the caller
// can treat "no such folder" apart from a failed request.
std::optional<std::string> first_id(const Json& answer) {
  const Json* value = member(answer, "value");
  if (!value || !value->is_array() || value->empty()) return std::nullopt;
  const Json* id = member(value->front(), "id");
  if (!id || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// The query's parameters read as form data, in order.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view text) {
    std::string plus(text);
    // Must happen before percent-decoding: "a+b%2Bc" becomes "a b+c". The other way round, the
    // encoded plus would turn into a space too.
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return core::percent_decode(plus);
  };
  // For "a=1&&b" the pieces are "a=1", an empty one that is skipped, and "b", which gets an empty
  // value. The last step sets at to query.size() + 1, which ends the loop.
  for (std::size_t at = 0; at <= query.size();) {
    const std::size_t end = std::min(query.find('&', at), query.size());
    const std::string_view pair = query.substr(at, end - at);
    const std::size_t eq = pair.find('=');
    if (!pair.empty())
      out.emplace_back(decode(pair.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)));
    at = end + 1;
  }
  return out;
}

std::string host_of(const std::string& origin) {
  const std::size_t at = origin.find("://");
  return at == std::string::npos ? origin : origin.substr(at + 3);
}

// The limit counts characters, not bytes. The note is added after the cut, so a shortened text is
// longer than kLongestText by the length of the note.
std::string cut_text(std::string text) {
  if (email::char_count(text) <= kLongestText) return text;
  std::string out(email::first_chars(text, kLongestText));
  out += "\n[\u2026 cut: the message is longer]";
  return out;
}

// A missing or unreadable date counts as 0, the start of 1970, which puts the message before the
// poller's time window, so walk skips it.
std::int64_t received_ms(const Json& message) {
  return core::parse_timestamp_ms(text_of(message, "receivedDateTime")).value_or(0);
}

std::string folder_path(std::string_view folder) {
  return "/me/mailFolders/" + core::encode_path_segment(folder);
}

}  // namespace

// Well-known names need no request, since Graph accepts them in place of an id. Any other name is
// looked up among the top-level folders and then directly below the inbox; the first match wins,
// and folders nested deeper aren't searched.
std::expected<std::string, ApiError> resolve_outlook_folder(PipelineHost& host,
                                                            const std::string& account,
                                                            std::string_view folder) {
  if (auto known = well_known_folder(folder)) return std::string(*known);
  // Only trimmed, unlike the folded form used for the well-known names: inner spaces belong to the
  // display name Graph compares with.
  const std::string name(email::trim_unicode(folder));
  const std::string filter = "displayName eq " + graph::odata_quoted(name);
  for (std::string_view where : {"/me/mailFolders", "/me/mailFolders/inbox/childFolders"}) {
    ApiRequest request;
    request.path = graph::graph_address(where);
    request.query = {{"$filter", filter}, {"$select", "id,displayName"}};
    auto answer = engine::call_service_json(host, account, std::move(request));
    // A failed request ends the search at once. Going on could report a folder as missing when the
    // lookup simply didn't work.
    if (!answer) return std::unexpected(std::move(answer.error()));
    // An id that would read as "." or ".." is no folder this step can name in a path.
    if (auto id = first_id(*answer); id && registry::id_path_segment(*id)) return *id;
  }
  return std::unexpected(
      ApiError::plain(fmt::format("There's no Outlook folder called \u201c{}\u201d.", name), 404));
}

// Checks the service as well as the id, because a record from another mail service can also have
// an id, which would mean nothing to Graph.
std::expected<std::string, StepError> outlook_message_id(const Json& input) {
  const Json* id = member(input, "id");
  const Json* service = member(input, "service");
  if (id && id->is_string() && !id->get_ref<const std::string&>().empty() && service &&
      *service == Json("outlook"))
    return id->get<std::string>();
  return std::unexpected(plain(kNoOutlookEmail));
}

// Returns a link only if it is https, on one of the three Outlook web hosts, and its ItemID names
// this very message. Anything else gives nullopt, so a link to a different message isn't passed
// on.
std::optional<std::string> outlook_message_link(const Json& input) {
  const Json* id = member(input, "id");
  if (!id || !id->is_string() || !member(input, "service") || input["service"] != Json("outlook"))
    return std::nullopt;
  const std::string& own_id = id->get_ref<const std::string&>();
  if (own_id.empty()) return std::nullopt;
  const auto& e = *core::endpoints();
  const std::string hosts[] = {host_of(e.outlook_web), host_of(e.outlook_web_office365),
                               host_of(e.outlook_web_live)};
  // These views point into hosts, which therefore has to live until the link has been checked.
  const std::string_view host_views[] = {hosts[0], hosts[1], hosts[2]};
  const std::string link = text_of(input, "link");
  auto normal = registry::https_link_on_hosts(link, host_views);
  if (!normal) return std::nullopt;
  const std::size_t q = normal->find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view query = std::string_view(*normal).substr(q + 1);
  // Without this, a fragment such as "#top" would be read as part of the last value, and the id
  // would no longer match.
  query = query.substr(0, std::min(query.find('#'), query.size()));
  for (const auto& [name, value] : form_pairs(query)) {
    if (!core::iequals_ascii(name, "itemid")) continue;
    // The link and the record may write the same id in different base64 alphabets. "ItemID=AB%2FC"
    // decodes to "AB/C", which becomes "AB_C" and matches a record id of "AB_C". The first ItemID
    // decides; later ones aren't read.
    if (url_safe_base64(value) == url_safe_base64(own_id)) return *normal;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string email_thread_id(const Json& input) { return text_of(input, "threadId"); }

// Maps '+' to '-' and '/' to '_' and leaves the rest, padding included. Text already in the
// URL-safe form comes back unchanged, so both sides of a comparison can go through it.
std::string url_safe_base64(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

// Starts from an explicit empty array, so text without addresses gives [] and not null.
Json graph_recipients(std::string_view addresses) {
  Json out = Json::array();
  for (const std::string& a : email::parse_address_list(addresses))
    out.push_back({{"emailAddress", {{"address", a}}}});
  return out;
}

std::string graph_recipient_text(const Json& recipient) {
  const Json* address = member(recipient, "emailAddress");
  const std::string name(email::trim_unicode(address ? text_of(*address, "name") : ""));
  const std::string mail(email::trim_unicode(address ? text_of(*address, "address") : ""));
  if (!name.empty() && mail.empty()) return name;
  if (name == mail || name.empty()) return mail;
  return name + " <" + mail + ">";
}

// Entries that give no text are left out, so they don't leave stray commas. Anything other than an
// array gives an empty string.
std::string graph_recipients_text(const Json& recipients) {
  std::vector<std::string> texts;
  if (recipients.is_array())
    for (const Json& r : recipients)
      if (std::string t = graph_recipient_text(r); !t.empty()) texts.push_back(std::move(t));
  return email::comma_joined(texts);
}

// Sets the same keys whatever Graph left out, with empty strings, false, 0 or empty arrays in
// place of missing values. The filters and later steps can then read a record without knowing
// which fields the request selected.
Json outlook_email_record(const Json& message, std::string_view own_address) {
  // Static so that field can return a reference even when the message lacks the name.
  static const Json kNull;
  auto field = [&](std::string_view name) -> const Json& {
    const Json* v = member(message, name);
    return v ? *v : kNull;
  };
  const std::string from = graph_recipient_text(field("from"));
  // Parsed from the text made above, so fromName and fromAddress are read from the same string
  // that the record shows as "from".
  const email::Mailbox sender = email::parse_mailbox(from);
  std::string text;
  if (const Json* body = member(message, "body")) {
    text = text_of(*body, "content");
    if (core::iequals_ascii(text_of(*body, "contentType"), "html")) text = email::html_to_text(text);
  }
  const Json& headers = field("internetMessageHeaders");
  const Json& categories = field("categories");
  const bool flagged = member(message, "flag") && text_of(message["flag"], "flagStatus") == "flagged";
  Json o = Json::object();
  o["id"] = text_of(message, "id");
  o["threadId"] = text_of(message, "conversationId");
  o["account"] = std::string(own_address);
  o["from"] = from;
  o["fromName"] = sender.name;
  o["fromAddress"] = sender.address;
  o["replyTo"] = graph_recipients_text(field("replyTo"));
  o["to"] = graph_recipients_text(field("toRecipients"));
  o["cc"] = graph_recipients_text(field("ccRecipients"));
  o["deliveredTo"] = "";
  // The reason is worked out from the internet headers, so a message that arrived without them
  // gets an empty one.
  o["automated"] = headers.is_array() ? email::automated_mail_reason(headers) : std::string();
  o["subject"] = text_of(message, "subject");
  o["date"] = text_of(message, "receivedDateTime");
  o["receivedAt"] = received_ms(message);
  o["snippet"] = text_of(message, "bodyPreview");
  // Cut after the HTML was turned into text, so markup doesn't use up the limit.
  o["text"] = cut_text(std::move(text));
  o["labels"] = categories.is_array() ? categories : Json::array();
  const Json& read = field("isRead");
  // A missing isRead counts as read: only an explicit false makes the record unread.
  o["unread"] = read.is_boolean() ? !read.get<bool>() : false;
  o["starred"] = flagged;
  o["flagged"] = flagged;
  o["hasAttachments"] = is_true(message, "hasAttachments");
  // Stays empty even if hasAttachments is true, since nothing here asks Graph for the attachment
  // list.
  o["attachments"] = Json::array();
  o["messageId"] = text_of(message, "internetMessageId");
  o["references"] = "";
  o["folderId"] = text_of(message, "parentFolderId");
  o["link"] = text_of(message, "webLink");
  o["service"] = "outlook";
  return o;
}

// Works on the finished record, not on Graph's message, so the poller and the run without input
// apply the same rules. A sentTo of nothing but spaces doesn't filter.
bool outlook_email_matches(const Json& settings, const Json& record) {
  if (!email::mail_filter_accepts(email::read_mail_filter(settings), record)) return false;
  if (is_true(settings, "hasAttachment") && !is_true(record, "hasAttachments")) return false;
  const std::string sent_to(email::trim_unicode(text_of(settings, "sentTo")));
  if (!sent_to.empty() && !email::sent_to_matches(record, sent_to)) return false;
  return true;
}

std::expected<std::string, ApiError> outlook_own_address(PipelineHost& host,
                                                         const std::string& account) {
  ApiRequest request;
  request.path = graph::graph_address("/me");
  request.query = {{"$select", "mail,userPrincipalName"}};
  auto answer = engine::call_service_json(host, account, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Graph can return null for mail, as for accounts without that property set; the sign-in name
  // then takes its place.
  if (const Json* mail = member(*answer, "mail"); mail && mail->is_string()) return mail->get<std::string>();
  return text_of(*answer, "userPrincipalName");
}

// ---------------------------------------------------------------------------------------------
// The new-email trigger

OutlookPoller::OutlookPoller(const Json& settings, std::string_view trigger_key,
                             std::optional<std::string> account, std::shared_ptr<PipelineHost> host)
    : cursor_key_("outlook/" + std::string(trigger_key) + "/" + account.value_or("")),
      account_(std::move(account)),
      settings_(settings),
      host_(std::move(host)) {}

engine::TriggerItems OutlookPoller::poll(std::uint64_t at_ms) {
  return trigger_items(check(static_cast<std::int64_t>(at_ms)));
}

// Dereferences folder_, so walk has to resolve the folder first. The result is a whole address,
// which is why the filter's spaces are already written as %20. changeType=created asks for new
// messages and leaves out later edits, such as one being marked read.
std::string OutlookPoller::start_address(std::int64_t from_ms) const {
  return graph::graph_address(folder_path(*folder_)) +
         "/messages/delta?changeType=created&$select=" + std::string(kMessageSelect) +
         "&$filter=receivedDateTime%20ge%20" + core::rfc3339_ms(from_ms);
}

std::expected<std::vector<Json>, std::string> OutlookPoller::check(std::int64_t at_ms) {
  if (!account_) return std::unexpected(std::string(kNoMicrosoftAccount));
  auto walked = walk(at_ms);
  // Makes the next check look the folder up again, so an id that has stopped working, say because
  // the folder was deleted and made anew, isn't kept for good.
  if (!walked) folder_.reset();
  return check_outcome("Outlook", std::move(walked));
}

// Every early return comes before save_watch_memory, so a failure leaves the old link and seen ids
// in place and the next check covers the same mail again.
std::expected<std::vector<Json>, ApiError> OutlookPoller::walk(std::int64_t at_ms) {
  if (!folder_) {
    auto folder = resolve_outlook_folder(*host_, *account_, text_of(settings_, "folder"));
    if (!folder) return std::unexpected(std::move(folder.error()));
    folder_ = std::move(*folder);
  }
  std::optional<registry::SeenMemory> memory = graph::read_watch_memory(*host_, cursor_key_, *folder_);

  std::int64_t window_start = at_ms - kCheckWindowMs;
  std::vector<std::string> seen;
  std::expected<graph::DeltaPages, ApiError> pages;
  if (memory) {
    // Counted from the last saved check, not from now. If that was at 10:00 and this one runs at
    // 15:00, a message from 12:00 still passes.
    window_start = memory->at - kCheckWindowMs;
    seen = memory->seen;
    pages = graph::graph_delta_pages(*host_, *account_, memory->link, kCheckPrefer, kMostCheckPages);
    // Only an error that calls for a resync starts a fresh walk; others go back to the caller. The
    // new walk begins at window_start and so can bring back old messages, which the seen ids hold
    // back.
    if (!pages && graph::delta_needs_resync(pages.error()))
      pages = graph::graph_delta_pages(*host_, *account_, start_address(window_start), kCheckPrefer,
                                       kMostCheckPages);
  } else {
    // With no memory the walk starts at the present moment, so mail already in the folder isn't
    // reported as new.
    pages = graph::graph_delta_pages(*host_, *account_, start_address(at_ms), kCheckPrefer,
                                     kMostCheckPages);
  }
  if (!pages) return std::unexpected(std::move(pages.error()));

  std::vector<const Json*> candidates;
  for (const Json& item : pages->items) {
    // A delta answer also lists messages that left the folder, marked "@removed", and drafts;
    // neither is newly arrived mail.
    if (!item.is_object() || item.contains("@removed") || is_true(item, "isDraft")) continue;
    const Json* subject = member(item, "subject");
    if (!subject || !subject->is_string() || received_ms(item) < window_start) continue;
    // Points into pages->items, which must stay unchanged until the records are built.
    candidates.push_back(&item);
  }
  // Oldest first, so records are passed on in order of arrival and the cut below can take from the
  // front. Messages with equal times keep Graph's order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Json* a, const Json* b) { return received_ms(*a) < received_ms(*b); });
  if (candidates.size() > kMostNewEmails) {
    core::diag("pipelines: ", fmt::format("{} new Outlook emails at once; passing on the newest {}",
                                          candidates.size(), kMostNewEmails));
    // With 60 candidates and a limit of 25, the first 35 go. Their ids aren't added to seen, and
    // the link saved below already lies beyond them.
    candidates.erase(candidates.begin(), candidates.end() - kMostNewEmails);
  }
  std::vector<Json> records;
  for (const Json* message : candidates) {
    // Remembered before the filter runs, so a message that doesn't match isn't examined again when
    // a later walk overlaps this one.
    if (!registry::add_seen_id(seen, text_of(*message, "id"))) continue;
    // Asked for only once there is a new message to record, then kept for the poller's lifetime,
    // so quiet checks cost no extra request.
    if (!address_) {
      auto address = outlook_own_address(*host_, *account_);
      if (!address) return std::unexpected(std::move(address.error()));
      address_ = std::move(*address);
    }
    Json record = outlook_email_record(*message, *address_);
    if (outlook_email_matches(settings_, record)) records.push_back(std::move(record));
  }
  // Saved even when nothing matched, so the next check moves on. at_ms becomes the base of its
  // time window.
  graph::save_watch_memory(*host_, cursor_key_, *folder_, {pages->link, at_ms, std::move(seen)});
  return records;
}

std::unique_ptr<engine::TriggerState> new_outlook_poller(const engine::TriggerStart& start) {
  return std::make_unique<OutlookPoller>(start.settings, start.key, start.account, start.host);
}

// Input from the trigger is passed through unchanged. Without input, as when the auto-reply's find
// calls it, it fetches the latest mail and returns the newest match.
registry::StepOutcome outlook_new_email_run(const registry::StepContext& context,
                                            const Json& settings, const Json& input) {
  auto failed = [](StepError e) -> registry::StepOutcome { return registry::StepFailed{std::move(e)}; };
  if (!input.is_null()) return registry::StepOutput{input, std::nullopt};
  if (!context.account) return failed(plain(kNoOutlookTriggerAccount));
  PipelineHost& host = engine::pipeline_host(context);
  auto folder = resolve_outlook_folder(host, *context.account, text_of(settings, "folder"));
  if (!folder) return failed(engine::step_error_from_api(std::move(folder.error())));
  ApiRequest request;
  request.path = graph::graph_address(folder_path(*folder) + "/messages");
  // Only the 20 latest messages are looked at, so an older match ends in kNoMatchingEmail. Newest
  // first lets the loop below stop at the first record that passes.
  request.query = {{"$top", "20"}, {"$select", std::string(kMessageSelect)}, {"$orderby", "receivedDateTime desc"}};
  request.headers = {{"Prefer", std::string(kTextBodyPrefer)}};
  auto answer = engine::call_service_json(host, *context.account, std::move(request));
  if (!answer) return failed(engine::step_error_from_api(std::move(answer.error())));
  auto address = outlook_own_address(host, *context.account);
  if (!address) return failed(engine::step_error_from_api(std::move(address.error())));
  if (const Json* value = member(*answer, "value"); value && value->is_array()) {
    for (const Json& message : *value) {
      if (is_true(message, "isDraft")) continue;
      Json record = outlook_email_record(message, *address);
      if (outlook_email_matches(settings, record)) return registry::StepOutput{std::move(record), std::nullopt};
    }
  }
  return failed(plain(kNoMatchingEmail));
}

// Gives the shared auto-reply code its Outlook side: a watcher, a one-off search and a link for
// approvals. The lambdas capture nothing, so the returned object depends on no local state.
auto_reply::AutoReplyMailbox outlook_auto_reply_mailbox() {
  auto_reply::AutoReplyMailbox m;
  m.is_outlook = true;
  m.new_watch = [](const Json& watch, const engine::TriggerStart& start) -> std::unique_ptr<engine::TriggerState> {
    // Takes the watch settings handed in, not start.settings, which belong to the auto-reply as a
    // whole.
    return std::make_unique<OutlookPoller>(watch, start.key, start.account, start.host);
  };
  m.find = [](const registry::StepContext& context, const Json& watch)
      -> std::expected<std::variant<Json, registry::StepOutcome>, StepError> {
    // The null input forces a search. A found email comes back as Json and a failure as the error;
    // any other outcome is passed on whole for the caller to handle.
    registry::StepOutcome found = outlook_new_email_run(context, watch, nullptr);
    if (auto* out = std::get_if<registry::StepOutput>(&found)) return std::variant<Json, registry::StepOutcome>(out->value);
    if (auto* failed = std::get_if<registry::StepFailed>(&found)) return std::unexpected(failed->error);
    return std::variant<Json, registry::StepOutcome>(std::move(found));
  };
  m.approval_link = [](const Json& email) { return outlook_message_link(email); };
  return m;
}

std::unique_ptr<engine::TriggerState> new_outlook_auto_reply_checker(const engine::TriggerStart& start) {
  return auto_reply::make_auto_reply_trigger(outlook_auto_reply_mailbox(), start.settings, start);
}

// Builds the same mailbox as the checker above, so the check and the run choose and read mail by
// the same rules.
registry::StepOutcome outlook_auto_reply_run(const registry::StepContext& context, const Json& settings,
                                             const Json& input) {
  return auto_reply::auto_reply_run(outlook_auto_reply_mailbox(), context, settings, input);
}

}  // namespace talvick::pipelines::nodes::microsoft
