/*
 * Turns the mail of one Fastmail folder into pipeline items, for a scheduled check or a run by
 * hand. poll calls check, which finds or reuses the session and folder and goes on to check_new or
 * check_flagged by kind. Both compare the ids of a fresh query with those in the stored cursor,
 * then hand the unseen emails to fastmail_email_record to be filtered and downloaded. When there
 * is unseen mail, the cursor is saved only after that succeeded, so a failed check finds the same
 * mail again. run_fastmail_trigger takes a similar path without reading or writing a cursor.
 */
#include "pipelines/nodes/fastmail/trigger.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <set>

#include "core/local_time.h"
#include "core/shared_text.h"
#include "pipelines/email/reader.h"
#include "pipelines/email/text_util.h"
#include "pipelines/engine/invoke.h"

namespace talvick::pipelines::nodes::fastmail {
namespace {

// An unreadable receivedAt counts as 0, so such an email sorts as the oldest, and check_new leaves
// it out once the stored time is above 0.
std::int64_t received_ms(const Json& email) {
  return core::parse_timestamp_ms(core::json_text_member(email, "receivedAt")).value_or(0);
}

// The setting is trimmed before the test, so one made of spaces alone falls back to INBOX too.
std::string folder_setting(const Json& settings) {
  std::string folder(email::trim_unicode(core::json_text_member(settings, "folder")));
  return folder.empty() ? std::string("INBOX") : folder;
}

std::expected<JmapMailbox, ApiError> find_fastmail_folder(PipelineHost& host,
                                                          const std::string& account_id,
                                                          const JmapSession& session,
                                                          const std::string& folder) {
  auto boxes = jmap_mailboxes(host, account_id, session);
  if (!boxes) return std::unexpected(std::move(boxes.error()));
  auto box = mailbox_by_role(*boxes, folder);
  if (!box) return std::unexpected(no_folder_error(folder));
  return std::move(*box);
}

std::vector<std::string> texts_of(const Json& object, std::string_view name) {
  std::vector<std::string> out;
  // These tests come first because operator[] on a const Json needs a key that exists. A cursor
  // without the list counts as having seen nothing.
  if (!object.is_object() || !object.contains(name)) return out;
  for (auto t : core::json_array_strings(object[std::string(name)])) out.emplace_back(t);
  return out;
}

// A missing or unreadable number gives 0 as well, so fastmail_email_record treats an email of
// unknown size as small enough to download.
std::uint64_t whole_or_zero(const Json& object, std::string_view name) {
  if (!object.is_object() || !object.contains(name)) return 0;
  return core::json_read_u64(object[std::string(name)]).value_or(0);
}

// The ids that the cursor's list under `name` doesn't hold, in their order.
std::vector<std::string> unseen_ids(const std::vector<std::string>& ids, const Json& cursor,
                                    std::string_view name) {
  const auto seen_list = texts_of(cursor, name);
  const std::set<std::string> seen(seen_list.begin(), seen_list.end());
  std::vector<std::string> fresh;
  // With ids c, b, a and a stored list of b and a, this leaves c.
  for (const auto& id : ids)
    if (!seen.contains(id)) fresh.push_back(id);
  return fresh;
}

// A whole number member, or 0.
std::int64_t integer_or_zero(const Json& cursor, std::string_view name) {
  if (!cursor.is_object() || !cursor.contains(name)) return 0;
  const Json& v = cursor[std::string(name)];
  return v.is_number_integer() ? v.get<std::int64_t>() : 0;
}

// Three callers rely on this order: both checks cut surplus emails from the front, and
// run_fastmail_trigger takes the last item as the newest. The stable sort keeps emails with equal
// times in the order they came.
void sort_oldest_first(std::vector<Json>& emails) {
  std::stable_sort(emails.begin(), emails.end(),
                   [](const Json& a, const Json& b) { return received_ms(a) < received_ms(b); });
}

}  // namespace

// The code here reads these members by name, so dropping one changes results without an error.
// Without mailboxIds, for example, check_new would judge that no email is in the folder and pass
// nothing on.
std::vector<std::string> item_properties() {
  return {"id", "blobId", "threadId", "mailboxIds", "keywords", "receivedAt", "size", "headers"};
}

Json fastmail_trigger_filter(TriggerKind kind, const std::string& mailbox_id) {
  Json filter = {{"inMailbox", mailbox_id}};
  if (kind == TriggerKind::Flagged) filter["hasKeyword"] = "$flagged";
  return filter;
}

// Works in two passes per email: a record built from the headers alone goes through the filter
// first, so mail that already fails there costs no download. What is left is downloaded and
// filtered again, now with its body. One failed download fails the whole batch.
std::expected<std::vector<Json>, ApiError> fastmail_email_record(
    PipelineHost& host, const std::string& account_id, const JmapSession& session,
    const std::string& folder_name, const std::string& username, std::vector<Json> emails,
    const email::MailFilter& filter) {
  sort_oldest_first(emails);
  std::vector<Json> items;
  for (const Json& e : emails) {
    // Only a JSON true under $draft marks a draft; an email without keywords goes on.
    if (e.is_object() && e.contains("keywords") && e["keywords"].is_object() &&
        e["keywords"].value("$draft", Json(false)) == Json(true))
      continue;
    std::string block;
    // Rebuilds the raw header text from the header list. No space is added after the colon because
    // the raw value brings its own: "Subject" and " Huge" become "Subject: Huge". The empty line
    // added after the loop ends the header block, as in a real message.
    if (e.is_object() && e.contains("headers") && e["headers"].is_array())
      for (const auto& h : e["headers"])
        if (h.is_object() && h.contains("name") && h["name"].is_string() && h.contains("value") &&
            h["value"].is_string())
          block += h["name"].get<std::string>() + ":" + h["value"].get<std::string>() + "\r\n";
    block += "\r\n";
    Json record = email::email_record_from_raw(e, block, folder_name, username);
    if (!email::mail_filter_accepts(filter, record)) continue;
    const std::uint64_t size = whole_or_zero(e, "size");
    const std::string blob = core::json_text_member(e, "blobId");
    // An email that is too large, or has no blobId text, keeps its header record and is marked as
    // such. The limit is also handed to the download, since the size tested here may be missing
    // and read as 0.
    if (e.is_object() && e.contains("blobId") && e["blobId"].is_string() && size <= email::kLargestReadMessage) {
      auto raw = jmap::jmap_download_blob(host, account_id, session, blob, email::kLargestReadMessage);
      // Returning here drops the items made so far. The checks then leave their cursor alone, so
      // the next one tries the whole batch again.
      if (!raw) return std::unexpected(std::move(raw.error()));
      record = email::email_record_from_raw(e, *raw, folder_name, username);
    } else {
      email::mark_header_only(record, size);
    }
    if (!email::mail_filter_accepts(filter, record)) continue;
    // A record without hasAttachments counts as having none and is dropped when the filter asks
    // for attachments.
    if (filter.has_attachment && record.value("hasAttachments", Json(false)) != Json(true)) continue;
    items.push_back(std::move(record));
  }
  return items;
}

// Members are initialised in the order the class declares them. state_key_ stands before account_
// there, so the key is built before the account is moved away; swapping the two declarations would
// break the key. Trigger key "P/N" with account "fm1" gives "fastmail/P/N/fm1".
FastmailTrigger::FastmailTrigger(const Json& settings, const std::string& trigger_key,
                                 std::optional<std::string> account,
                                 std::shared_ptr<PipelineHost> host, TriggerKind kind)
    : state_key_(fmt::format("fastmail/{}/{}", trigger_key, account.value_or(""))),
      account_(std::move(account)),
      settings_(settings),
      kind_(kind),
      host_(std::move(host)) {}

engine::TriggerItems FastmailTrigger::poll(std::uint64_t at_ms) {
  if (!account_)
    return std::unexpected(core::Error(core::ErrorKind::Other, "No Fastmail account is connected to this trigger."));
  auto items = check(at_ms);
  if (items) return std::move(*items);
  // A failure may come from an outdated session or folder, so both are looked up again at the next
  // check that isn't held back by a pause.
  cached_.reset();
  std::cerr << "pipelines: Fastmail check failed: " << items.error().message << "\n";
  return std::unexpected(core::Error(core::ErrorKind::Other, items.error().message));
}

// Wraps the real check in the slow-down pause. During a pause it answers with the stored message
// and sends no request; the pause is over as soon as now reaches waiting_until_. A 429 from any
// step inside the lambda, session and folder lookup included, starts a new pause.
std::expected<std::vector<Json>, ApiError> FastmailTrigger::check(std::uint64_t now) {
  if (waiting_) {
    if (now < waiting_until_) return std::unexpected(ApiError::plain(waiting_message_, 429));
    waiting_ = false;
  }
  auto result = [&]() -> std::expected<std::vector<Json>, ApiError> {
    if (!cached_) {
      auto session = jmap::jmap_session(*host_, *account_);
      if (!session) return std::unexpected(std::move(session.error()));
      auto folder = find_fastmail_folder(*host_, *account_, *session, folder_setting(settings_));
      if (!folder) return std::unexpected(std::move(folder.error()));
      cached_.emplace(std::move(*session), std::move(*folder));
    }
    // This copies the pair, so the check works on its own session and folder and not on the cached
    // ones.
    const auto [session, folder] = *cached_;
    return kind_ == TriggerKind::NewEmail ? check_new(session, folder) : check_flagged(session, folder);
  }();
  if (!result && result.error().status == 429) {
    // Without a wait time in the error the pause is 60 seconds. A given one is kept between one
    // second and one day, so a wait_ms of 200 becomes 1'000 and three days become 86'400'000.
    std::uint64_t wait = kSlowDownDefaultMs;
    if (result.error().kind == engine::ApiErrorKind::Wait)
      wait = std::clamp<std::uint64_t>(result.error().wait_ms, 1'000, 86'400'000);
    waiting_ = true;
    waiting_until_ = now + wait;
    // The finished text is stored, prefix included. Later polls in the pause return early with it,
    // so the prefix isn't added twice.
    waiting_message_ = fmt::format("{} asked Talvick to slow down: {}", "Fastmail", result.error().message);
    result.error().message = waiting_message_;
  }
  return result;
}

// Callers take an empty result as a first check, which records the present state and passes
// nothing on. Losing the cursor therefore skips waiting mail instead of running old mail again.
std::optional<Json> FastmailTrigger::stored_cursor() {
  auto stored = host_->read_cursor(state_key_);
  if (!stored) return std::nullopt;
  auto parsed = core::parse_json(*stored);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

void FastmailTrigger::save_cursor(const Json& cursor) {
  host_->save_trigger_position(state_key_, core::to_json_text(cursor));
}

// Finds new mail by two marks in the cursor: "ids", the last query's list, and "t", the newest
// receive time seen. The ids stop repeats; the time stops old mail that enters the list because it
// was moved into the folder or because newer mail left it.
std::expected<std::vector<Json>, ApiError> FastmailTrigger::check_new(const JmapSession& session,
                                                                      const JmapMailbox& folder) {
  auto query = jmap::jmap_email_query(*host_, *account_, session,
                                      fastmail_trigger_filter(kind_, folder.id), kNewEmailQueryLimit);
  if (!query) return std::unexpected(std::move(query.error()));
  const std::optional<Json> cursor = stored_cursor();
  if (!cursor) {
    // The first check only sets the starting point. An empty folder gives t = 0, so whatever
    // arrives next is late enough.
    std::int64_t t = 0;
    if (!query->ids.empty()) {
      auto newest = jmap::jmap_email_get(*host_, *account_, session, {query->ids.front()}, {"receivedAt"});
      if (!newest) return std::unexpected(std::move(newest.error()));
      if (!newest->empty()) t = received_ms(newest->front());
    }
    save_cursor(Json{{"ids", query->ids}, {"t", t}});
    return std::vector<Json>{};
  }
  const std::int64_t t = integer_or_zero(*cursor, "t");
  const std::vector<std::string> fresh = unseen_ids(query->ids, *cursor, "ids");
  if (fresh.empty()) {
    // The list is saved even without new mail, so that it follows emails that left the folder,
    // while t stays as it was.
    save_cursor(Json{{"ids", query->ids}, {"t", t}});
    return std::vector<Json>{};
  }
  auto got = jmap::jmap_email_get(*host_, *account_, session, fresh, item_properties());
  if (!got) return std::unexpected(std::move(got.error()));
  std::int64_t newest = t;
  std::vector<Json> kept;
  for (auto& e : *got) {
    const std::int64_t at = received_ms(e);
    // Starting from t and taking the larger value keeps the stored time from going back. Emails
    // that aren't kept below count too.
    newest = std::max(newest, at);
    // The email may have been moved between the query and this fetch, so its folder is tested
    // again.
    const bool here = e.is_object() && e.contains("mailboxIds") && e["mailboxIds"].is_object() &&
                      e["mailboxIds"].value(folder.id, Json(false)) == Json(true);
    // Equal times pass on purpose: a second email received in the same millisecond as the newest
    // known one must still run, and the ids already keep out the known one.
    if (at >= t && here) kept.push_back(std::move(e));
  }
  sort_oldest_first(kept);
  if (kept.size() > kMostItemsPerCheck) {
    std::cerr << fmt::format("pipelines: {} new Fastmail emails at once; passing on the newest {}\n",
                             kept.size(), kMostItemsPerCheck);
    // With 30 kept emails the five oldest go. Their ids are still saved below, so they don't come
    // up at a later check.
    kept.erase(kept.begin(), kept.end() - kMostItemsPerCheck);
  }
  auto items = fastmail_email_record(*host_, *account_, session, folder.name, session.username,
                                     std::move(kept), email::read_mail_filter(settings_));
  if (!items) return std::unexpected(std::move(items.error()));
  save_cursor(Json{{"ids", query->ids}, {"t", newest}});
  return items;
}

// Finds newly flagged mail by comparing the flagged ids with the cursor's list "f". An email whose
// flag was gone at one changed check leaves that list, so flagging it again can start another run.
std::expected<std::vector<Json>, ApiError> FastmailTrigger::check_flagged(const JmapSession& session,
                                                                          const JmapMailbox& folder) {
  auto query = jmap::jmap_email_query(*host_, *account_, session,
                                      fastmail_trigger_filter(kind_, folder.id), kFlaggedQueryLimit);
  if (!query) return std::unexpected(std::move(query.error()));
  const std::optional<Json> cursor = stored_cursor();
  // An unchanged query state means the same result list, so the check ends after one query. An
  // empty state proves nothing and is never taken as unchanged.
  if (cursor && !query->query_state.empty() &&
      core::json_text_member(*cursor, "qs") == query->query_state)
    return std::vector<Json>{};
  std::int64_t floor = 0;
  // A full list may have cut off older flagged mail, so the receive time of its last and oldest
  // email is kept as the floor. A shorter list is complete and needs none, hence 0.
  if (query->ids.size() >= kFlaggedQueryLimit) {
    auto oldest = jmap::jmap_email_get(*host_, *account_, session, {query->ids.back()}, {"receivedAt"});
    if (!oldest) return std::unexpected(std::move(oldest.error()));
    if (!oldest->empty()) floor = received_ms(oldest->front());
  }
  const Json stored = {{"f", query->ids}, {"qs", query->query_state}, {"floor", floor}};
  if (!cursor) {
    save_cursor(stored);
    return std::vector<Json>{};
  }
  // The floor of the previous list counts, not the new one. If that list was full and one email
  // lost its flag, an older flagged email moves up into the last place; it is unseen but lies
  // below the old floor, so it doesn't run.
  const std::int64_t old_floor = integer_or_zero(*cursor, "floor");
  const std::vector<std::string> fresh = unseen_ids(query->ids, *cursor, "f");
  auto got = jmap::jmap_email_get(*host_, *account_, session, fresh, item_properties());
  if (!got) return std::unexpected(std::move(got.error()));
  std::vector<Json> kept;
  for (auto& e : *got)
    if (received_ms(e) >= old_floor) kept.push_back(std::move(e));
  sort_oldest_first(kept);
  if (kept.size() > kMostItemsPerCheck) kept.erase(kept.begin(), kept.end() - kMostItemsPerCheck);
  auto items = fastmail_email_record(*host_, *account_, session, folder.name, session.username,
                                     std::move(kept), email::read_mail_filter(settings_));
  if (!items) return std::unexpected(std::move(items.error()));
  // Stores the list from this check's query, including emails that were cut or filtered out, so
  // they aren't looked at again while they stay in it.
  save_cursor(stored);
  return items;
}

std::unique_ptr<engine::TriggerState> new_fastmail_trigger(const engine::TriggerStart& start,
                                                           TriggerKind kind) {
  return std::make_unique<FastmailTrigger>(start.settings, start.key, start.account, start.host, kind);
}

// A scheduled run arrives with its item as input and passes it straight through, before the
// account is even tested. With a null input it searches the newest 20 emails, so a match further
// back isn't found.
registry::StepOutcome run_fastmail_trigger(const registry::StepContext& context, const Json& settings,
                                           const Json& input, TriggerKind kind) {
  if (!input.is_null()) return registry::StepOutput{input, std::nullopt};
  if (!context.account)
    return registry::StepFailed{StepError{core::ErrorKind::Other, "Connect this trigger to a Fastmail account.", false}};
  PipelineHost& host = engine::pipeline_host(context);
  const std::string& account = *context.account;
  auto items = [&]() -> std::expected<std::vector<Json>, ApiError> {
    auto session = jmap::jmap_session(host, account);
    if (!session) return std::unexpected(std::move(session.error()));
    auto folder = find_fastmail_folder(host, account, *session, folder_setting(settings));
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto query = jmap::jmap_email_query(host, account, *session, fastmail_trigger_filter(kind, folder->id),
                                        kRunQueryLimit);
    if (!query) return std::unexpected(std::move(query.error()));
    auto got = jmap::jmap_email_get(host, account, *session, query->ids, item_properties());
    if (!got) return std::unexpected(std::move(got.error()));
    return fastmail_email_record(host, account, *session, folder->name, session->username,
                                 std::move(*got), email::read_mail_filter(settings));
  }();
  if (!items) return registry::StepFailed{engine::step_error_from_api(std::move(items.error()))};
  if (items->empty())
    return registry::StepFailed{
        StepError{core::ErrorKind::Other, "No email in this folder matches these settings yet.", false}};
  // The items come oldest first, so the last one is the newest.
  return registry::StepOutput{std::move(items->back()), std::nullopt};
}

// A node of another type than the flagged trigger gets the new-mail text. The fallback "Inbox" is
// for display; the lookup itself uses the default from folder_setting.
std::optional<std::string> fastmail_trigger_how_it_works(const store::Workflow& pipeline,
                                                         std::string_view node_id) {
  auto node = std::find_if(pipeline.nodes.begin(), pipeline.nodes.end(),
                           [&](const store::Node& n) { return n.id == node_id; });
  if (node == pipeline.nodes.end()) return std::nullopt;
  std::string folder(email::trim_unicode(core::json_text_member(node->config, "folder")));
  if (folder.empty()) folder = "Inbox";
  const std::string first =
      node->type_id == "fastmail.trigger.flagged"
          ? fmt::format("It checks which emails in “{}” are flagged, through Fastmail's API", folder)
          : fmt::format("It checks “{}” for mail Fastmail received since the last check, through "
                        "Fastmail's API; old mail moved into the folder and drafts don't run",
                        folder);
  return fmt::format("{}; reading never marks mail as read; {}", first, kFastmailHints);
}

}  // namespace talvick::pipelines::nodes::fastmail
