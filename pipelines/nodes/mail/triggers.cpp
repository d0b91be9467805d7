/*
 * Runs the mail triggers that watch an IMAP folder for new or flagged messages, and builds their
 * node types. A scheduled check enters through poll(), which picks the new-mail or flagged path;
 * both compare the folder with a JSON cursor kept by the host, then hand the UIDs to a shared
 * loader that fetches headers, filters, and fetches whole messages. The cursor is saved only after
 * the records are built, so a failed check is tried again from the same place. A manual run uses
 * the same loader to return one sample and leaves the cursor alone.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "core/text.h"
#include "pipelines/email/reader.h"
#include "pipelines/email/record.h"
#include "pipelines/email/text_util.h"
#include "pipelines/email/trigger_types.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/mail/jobs.h"
#include "pipelines/nodes/mail/mail.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::nodes::mail {

namespace job = engine::mail;
using engine::ApiError;
using registry::DataKind;
using registry::FieldKind;
using registry::NodeType;
using registry::OutputField;

namespace {

// Cap on the messages one scheduled check passes on, for new and flagged mail alike.
constexpr std::size_t kMostItems = 25;
constexpr std::size_t kMostSampled = 20;
// Cap on the flagged UIDs kept in the cursor; check_flagged() treats a list of this length as
// possibly cut off.
constexpr std::size_t kMostFlagged = 5000;
constexpr std::uint64_t kBatchBytes = 64ull << 20;

// A missing or blank folder setting means INBOX. Sample runs, checks and the explanation text all
// go through here, so they agree on the folder.
std::string folder_of(const Json& settings) {
  std::string f(email::trim_unicode(registry::text_setting(settings, "folder")));
  return f.empty() ? "INBOX" : f;
}


// IMAP flags are case-insensitive, so "\draft" has to match "\Draft".
bool has_flag(const std::vector<std::string>& flags, std::string_view flag) {
  for (const auto& f : flags)
    if (core::iequals_ascii(f, flag)) return true;
  return false;
}

// UID and UIDVALIDITY travel together because a UID identifies a message only while the folder
// keeps the same UIDVALIDITY.
email::RawMessageInfo info_of(const job::FetchedMessage& m, const std::string& folder,
                              std::uint32_t uid_validity, const std::string& own) {
  email::RawMessageInfo info;
  info.account = own;
  info.folder = folder;
  info.flags = m.flags;
  info.uid = m.uid;
  info.uid_validity = uid_validity;
  info.size = m.size;
  info.received_at = m.received;
  return info;
}

// The record of one whole message (or of its header block when it came back without bytes), when
// it passes the filters again.
std::optional<Json> item_of(const job::FetchedMessage& message, Json header_record,
                            const std::string& folder, std::uint32_t uid_validity,
                            const std::string& own, const email::MailFilter& filter);

// The records of the UIDs that pass the filters, in UID order: headers first, whole messages only
// for those that pass.
std::expected<std::vector<Json>, ApiError> imap_message_items(
    engine::PipelineHost& host, const std::string& account, const std::string& folder,
    std::vector<std::uint32_t> uids, std::uint32_t uid_validity, const std::string& own,
    const email::MailFilter& filter) {
  std::vector<Json> items;
  if (uids.empty()) return items;
  // The false asks for headers only, so mail that fails the filters costs no body download.
  auto heads = run_job<job::Messages>(host, account, job::Fetch{folder, uids, false});
  if (!heads) return std::unexpected(std::move(heads.error()));
  // Every later step keeps this order, and trigger_run() relies on it when it takes the last item
  // as the newest.
  std::sort(heads->messages.begin(), heads->messages.end(),
            [](const auto& a, const auto& b) { return a.uid < b.uid; });
  // These three run in parallel: index i is the same message in each, so an entry must be added to
  // all or none.
  std::vector<std::uint32_t> kept;
  std::vector<std::uint64_t> sizes;
  std::vector<Json> header_records;
  for (const auto& m : heads->messages) {
    if (has_flag(m.flags, "\\Draft") || has_flag(m.flags, "\\Deleted")) continue;
    Json record = email::parse_raw_email(m.raw, info_of(m, folder, uid_validity, own));
    if (!email::mail_filter_accepts(filter, record)) continue;
    kept.push_back(m.uid);
    sizes.push_back(m.size);
    header_records.push_back(std::move(record));
  }
  if (kept.empty()) return items;
  // Whole messages in batches of at most 64 MiB by their stated sizes (a bigger one alone), so a
  // check never holds more than that at once; messages over 40 MiB come back without bytes.
  std::vector<job::FetchedMessage> fetched;
  // Each pass sends kept[start, end) as one batch. With sizes of 30, 30 and 10 MiB, the first two
  // make 60; adding 10 would give 70, over 64, so the third goes in a second batch.
  for (std::size_t start = 0; start < kept.size();) {
    std::size_t end = start;
    std::uint64_t bytes = 0;
    while (end < kept.size()) {
      // A message over the read limit comes back without bytes, so it counts as 0 towards the
      // batch.
      const std::uint64_t size = sizes[end] > email::kLargestReadMessage ? 0 : sizes[end];
      // The end > start test lets the first message in whatever its size; without it a batch could
      // stay empty and the outer loop would never advance.
      if (end > start && bytes + size > kBatchBytes) break;
      bytes += size;
      ++end;
    }
    std::vector<std::uint32_t> batch(kept.begin() + static_cast<std::ptrdiff_t>(start),
                                     kept.begin() + static_cast<std::ptrdiff_t>(end));
    auto whole_messages = run_job<job::Messages>(host, account, job::Fetch{folder, std::move(batch), true});
    if (!whole_messages) return std::unexpected(std::move(whole_messages.error()));
    for (std::size_t i = start; i < end; ++i) {
      // Matched by UID, since the reply's order and completeness aren't relied on.
      const job::FetchedMessage* found = nullptr;
      for (auto& m : whole_messages->messages)
        if (m.uid == kept[i]) found = &m;
      // A message can disappear between the two fetches; it is left out and the rest of the check
      // goes on.
      if (!found) continue;
      // Moving the header record out is fine because each index is visited once.
      auto item = item_of(*found, std::move(header_records[i]), folder, uid_validity, own, filter);
      if (item) items.push_back(std::move(*item));
    }
    start = end;
  }
  return items;
}

std::optional<Json> item_of(const job::FetchedMessage& message, Json header_record,
                            const std::string& folder, std::uint32_t uid_validity,
                            const std::string& own, const email::MailFilter& filter) {
  Json record;
  // No bytes means the body wasn't read: the header record stands in, with a text that tells the
  // reader the message was too big.
  if (!message.raw.empty()) {
    record = email::parse_raw_email(message.raw, info_of(message, folder, uid_validity, own));
  } else {
    record = std::move(header_record);
    record["text"] = email::too_big_text(message.size);
  }
  // The first pass saw only headers; the whole message can change the outcome, so the filter runs
  // again on the final record.
  if (!email::mail_filter_accepts(filter, record)) return std::nullopt;
  // The attachment condition is settled on this final record. A record without the field compares
  // as not true and is dropped too.
  if (filter.has_attachment && record["hasAttachments"] != true) return std::nullopt;
  return record;
}

// Shared by both trigger types. Folder, UID, UIDVALIDITY and size are the values info_of() hands
// to the parser.
std::vector<OutputField> imap_output_fields() {
  auto field = [](std::string_view name, std::string_view about, std::string_view example,
                  FieldKind kind, bool may_be_empty) {
    return OutputField{name, about, example, kind, may_be_empty};
  };
  return {
      field("inReplyTo", "The Message-ID it answers", "<4c0d1e2f8a@example.com>", FieldKind::Text, true),
      field("folder", "The folder it's in", "INBOX", FieldKind::Text, false),
      field("uid", "Its number in the folder (IMAP UID)", "4182", FieldKind::Number, false),
      field("uidValidity", "The folder's UIDVALIDITY", "1700000000", FieldKind::Number, false),
      field("size", "Its size in bytes", "48211", FieldKind::Number, false),
  };
}

void diagnostic(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// A run started with input passes that input straight through. Otherwise it looks in the mailbox
// for the newest message that matches the settings and returns it as a sample, without reading or
// saving a cursor, so trying a trigger out doesn't change what the next scheduled check finds.
registry::StepOutcome trigger_run(TriggerMode mode, const registry::StepContext& context,
                                  const Json& settings, const Json& input) {
  if (!input.is_null()) return registry::StepOutput{input, std::nullopt};
  auto fail = [](ApiError e) { return registry::StepFailed{step_error(std::move(e))}; };
  // Has to come before the account is dereferenced below.
  if (!context.account) {
    registry::StepError e;
    e.message = "Connect this trigger to a mailbox (an email account).";
    return registry::StepFailed{e};
  }
  auto& host = engine::pipeline_host(context);
  const std::string& account = *context.account;
  const std::string folder = folder_of(settings);
  auto status = run_job<job::Status>(host, account, job::Examine{folder, 0, 0});
  if (!status) return fail(std::move(status.error()));
  std::vector<std::uint32_t> uids;
  if (mode == TriggerMode::Flagged) {
    auto found = run_job<job::Uids>(host, account, job::Search{folder, std::nullopt});
    if (!found) return fail(std::move(found.error()));
    uids = std::move(found->uids);
  } else {
    // Starts the listing about 200 UIDs back instead of at the beginning of the folder: a uid_next
    // of 1000 gives 799. Below 201 it starts at 0, as the unsigned subtraction would otherwise
    // wrap to a huge number.
    const std::uint32_t since = status->uid_next < 201 ? 0 : status->uid_next - 201;
    auto found = run_job<job::Status>(host, account,
                                      job::Examine{folder, std::numeric_limits<std::uint64_t>::max(), since});
    if (!found) return fail(std::move(found.error()));
    uids = std::move(found->uids);
  }
  std::sort(uids.begin(), uids.end());
  // After the ascending sort the oldest are at the front, so this keeps the 20 highest UIDs.
  // Filters run afterwards, so a match older than those 20 isn't found.
  if (uids.size() > kMostSampled) uids.erase(uids.begin(), uids.end() - kMostSampled);
  auto own = run_job<job::Text>(host, account, job::Address{});
  if (!own) return fail(std::move(own.error()));
  auto items = imap_message_items(host, account, folder, uids, status->uid_validity, own->text,
                                  email::read_mail_filter(settings));
  if (!items) return fail(std::move(items.error()));
  if (items->empty()) {
    registry::StepError e;
    e.message = "No email in this folder matches these settings yet.";
    return registry::StepFailed{e};
  }
  // Items are in UID order, so the last is the newest match.
  return registry::StepOutput{std::move(items->back()), std::nullopt};
}

}  // namespace

// The mode is fixed inside the lambda, which is what sets this type's run apart from the flagged
// one.
NodeType email_trigger_definitions() {
  NodeType t = email::email_trigger_type();
  // The IMAP triggers document where the email is on the server as well.
  for (auto f : imap_output_fields()) t.output_fields.push_back(f);
  t.how_it_works_fn = mail_trigger_how_it_works;
  t.run_fn = [](const registry::StepContext& c, const Json& s, const Json& i) {
    return trigger_run(TriggerMode::NewEmail, c, s, i);
  };
  return t;
}

NodeType flagged_trigger_definitions() {
  NodeType t = email::flagged_trigger_type();
  for (auto f : imap_output_fields()) t.output_fields.push_back(f);
  t.how_it_works_fn = mail_trigger_how_it_works;
  t.run_fn = [](const registry::StepContext& c, const Json& s, const Json& i) {
    return trigger_run(TriggerMode::Flagged, c, s, i);
  };
  return t;
}

std::optional<std::uint64_t> email_check_interval_ms(const Json& settings) {
  return email::email_check_interval_ms(settings);
}

// The account is part of the key, so the same trigger on another mailbox gets its own cursor. With
// key "t1" and no account the result is "mail/t1/".
std::string mail_cursor_key(std::string_view trigger_key, const std::optional<std::string>& account) {
  return "mail/" + std::string(trigger_key) + "/" + account.value_or("");
}

// Builds the explanation for one node of the pipeline, or nothing when no node has that id. Any
// type other than the flagged trigger gets the new-mail wording.
std::optional<std::string> mail_trigger_how_it_works(const store::Workflow& pipeline,
                                                     std::string_view node_id) {
  for (const auto& node : pipeline.nodes) {
    if (node.id != node_id) continue;
    const std::string folder = folder_of(node.config);
    std::string first =
        node.type_id == "mail.trigger.flagged"
            ? fmt::format("It checks which emails in {} are flagged, over IMAP", core::curly_quoted(folder))
            : fmt::format(
                  "It checks {} for new mail over IMAP; old mail moved into the folder runs too, "
                  "because the server numbers it anew; when the server rebuilds the folder (a new "
                  "UIDVALIDITY) Talvick starts again from that check, so mail that came in between "
                  "doesn't run",
                  core::curly_quoted(folder));
    auto hints = mail_actions_how_it_works(pipeline, node_id).value_or("");
    return first + "; reading never marks mail as read; " + hints;
  }
  return std::nullopt;
}

MailTriggerState::MailTriggerState(Json settings, std::string cursor_key,
                                   std::optional<std::string> account,
                                   std::shared_ptr<engine::PipelineHost> host, TriggerMode mode)
    : settings_(std::move(settings)),
      cursor_key_(std::move(cursor_key)),
      account_(std::move(account)),
      host_(std::move(host)),
      mode_(mode) {}

// Reports the pause set by the last 429. It stays set after its time has passed, until the next
// poll() clears it.
std::optional<std::uint64_t> MailTriggerState::retry_at() {
  if (postponed_) return postponed_until_;
  return std::nullopt;
}

// Asks the server once and keeps the answer for the life of this object. A failure isn't kept, so
// the next call asks again. Needs account_ to be set, which poll() checks first.
std::expected<std::string, ApiError> MailTriggerState::own_address() {
  if (own_address_) return *own_address_;
  auto text = run_job<job::Text>(*host_, *account_, job::Address{});
  if (!text) return std::unexpected(std::move(text.error()));
  own_address_ = text->text;
  return *own_address_;
}

// Runs one check, or during a pause repeats the stored message without contacting the server. Both
// check functions dereference account_, so they must be reached through the test here.
engine::TriggerItems MailTriggerState::poll(std::uint64_t at_ms) {
  if (!account_) return core::fail("No email account is connected to this trigger.");
  if (postponed_ && at_ms < postponed_until_) return core::fail(postponement_);
  postponed_ = false;
  postponement_.clear();
  auto items = mode_ == TriggerMode::NewEmail ? check_new() : check_flagged();
  if (items) return std::move(*items);
  const ApiError& e = items.error();
  std::string text = e.message;
  if (e.status == 429) {
    // A stated wait is held between one second and one day, and none at all means a minute. With
    // at_ms 10,000 and a wait of 200, the delay becomes 1,000 and polling resumes at 11,000.
    std::uint64_t delay = e.wait_ms ? std::clamp<std::uint64_t>(e.wait_ms, 1'000, 86'400'000) : 60'000;
    postponed_ = true;
    postponed_until_ = at_ms + delay;
    postponement_ = "The mail server asked Talvick to slow down: " + e.message;
    text = postponement_;
  }
  diagnostic("pipelines: mail check failed: " + text);
  return core::fail(text);
}

// Passes on mail with UIDs above the one remembered. The cursor holds "v", the folder's
// UIDVALIDITY, and "u", the highest UID already dealt with.
std::expected<std::vector<Json>, ApiError> MailTriggerState::check_new() {
  const std::string folder = folder_of(settings_);
  const std::string& account = *account_;
  std::optional<Json> cursor;
  // A cursor that doesn't parse is treated like none, so the trigger starts afresh instead of
  // failing on every check.
  if (auto text = host_->read_cursor(cursor_key_)) {
    if (auto parsed = core::parse_json(*text)) cursor = std::move(*parsed);
  }
  auto save = [&](Json value) { host_->save_trigger_position(cursor_key_, core::to_json_text(value)); };
  // The first check only marks where the folder stands now, so mail already there doesn't run. A
  // uid_next of 51 stores 50.
  if (!cursor) {
    auto status = run_job<job::Status>(*host_, account, job::Examine{folder, 0, 0});
    if (!status) return std::unexpected(std::move(status.error()));
    std::uint64_t u = 0;
    if (status->uid_next != 0) {
      u = status->uid_next - 1;
    } else {
      // A uid_next of 0 gives nothing to count from, so the UIDs are listed and the last one is
      // taken as the highest.
      auto all = run_job<job::Status>(*host_, account,
                                      job::Examine{folder, std::numeric_limits<std::uint64_t>::max(), 0});
      if (!all) return std::unexpected(std::move(all.error()));
      u = all->uids.empty() ? 0 : all->uids.back();
    }
    save(Json{{"v", status->uid_validity}, {"u", u}});
    return std::vector<Json>{};
  }
  // Limited to 32 bits so the cast below can't wrap round to a low UID and bring back old mail.
  const std::uint64_t u_old = std::min<std::uint64_t>(whole_number(*cursor, "u").value_or(0), 0xFFFFFFFFu);
  auto status = run_job<job::Status>(
      *host_, account,
      job::Examine{folder, std::numeric_limits<std::uint64_t>::max(), static_cast<std::uint32_t>(u_old)});
  if (!status) return std::unexpected(std::move(status.error()));
  const std::uint64_t last = status->uids.empty() ? 0 : status->uids.back();
  // Under a new UIDVALIDITY the old UIDs no longer name the same messages, so comparing them would
  // be meaningless. A cursor without a usable "v" takes this path as well.
  if (whole_number(*cursor, "v") != std::optional<std::uint64_t>(status->uid_validity)) {
    diagnostic(fmt::format("pipelines: mail folder {} was rebuilt (UIDVALIDITY); starting again", folder));
    const std::uint64_t next = status->uid_next == 0 ? 0 : status->uid_next - 1;
    save(Json{{"v", status->uid_validity}, {"u", std::max(next, last)}, {"rebuilt", true}});
    return std::vector<Json>{};
  }
  if (status->uids.empty()) {
    save(Json{{"v", status->uid_validity}, {"u", u_old}});
    return std::vector<Json>{};
  }
  // The max keeps the position from ever moving backwards.
  const std::uint64_t u_new = std::max(last, u_old);
  std::vector<std::uint32_t> uids = status->uids;
  if (uids.size() > kMostItems) {
    diagnostic(fmt::format("pipelines: {} new emails at once; passing on the newest {}", uids.size(), kMostItems));
    // Of 40 new UIDs the first 15 go. The saved position still moves past all 40, so those 15
    // aren't picked up by a later check.
    uids.erase(uids.begin(), uids.end() - kMostItems);
  }
  auto own = own_address();
  if (!own) return std::unexpected(std::move(own.error()));
  auto items = imap_message_items(*host_, account, folder, std::move(uids), status->uid_validity,
                                  *own, email::read_mail_filter(settings_));
  if (!items) return std::unexpected(std::move(items.error()));
  // Saved last: an error above leaves the old position, and the same UIDs are tried again. Mail
  // the filters turned down also ends up behind it.
  save(Json{{"v", status->uid_validity}, {"u", u_new}});
  return std::move(*items);
}

// Passes on messages that are flagged now but weren't in the list from the last check. The cursor
// holds "v" (UIDVALIDITY), "m" (the highest mod-sequence, or null) and "f" (the flagged UIDs). A
// message seen unflagged by one check drops out of the list, so flagging it again makes it run
// again.
std::expected<std::vector<Json>, ApiError> MailTriggerState::check_flagged() {
  const std::string folder = folder_of(settings_);
  const std::string& account = *account_;
  // Read before the search on purpose: a flag set between the two calls raises the mod-sequence
  // above the saved one, so the next check searches again instead of stopping early.
  auto status = run_job<job::Status>(*host_, account, job::Examine{folder, 0, 0});
  if (!status) return std::unexpected(std::move(status.error()));
  std::optional<Json> cursor;
  if (auto text = host_->read_cursor(cursor_key_)) {
    // A list saved under another UIDVALIDITY is ignored, because its UIDs may now belong to
    // different messages.
    if (auto parsed = core::parse_json(*text); parsed && parsed->is_object() &&
                                               whole_number(*parsed, "v") == std::optional<std::uint64_t>(status->uid_validity))
      cursor = std::move(*parsed);
  }
  // An unchanged mod-sequence means no message or flag changed, so the search is skipped. Servers
  // that don't report one are searched on each check.
  if (cursor && status->highest_modseq) {
    if (auto m = whole_number(*cursor, "m"); m && *m == *status->highest_modseq) return std::vector<Json>{};
  }
  auto flagged = run_job<job::Uids>(*host_, account, job::Search{folder, std::nullopt});
  if (!flagged) return std::unexpected(std::move(flagged.error()));
  std::vector<std::uint32_t> now = flagged->uids;
  std::sort(now.begin(), now.end());
  // Removes repeats so that no message runs twice and the cap below counts distinct UIDs.
  now.erase(std::unique(now.begin(), now.end()), now.end());
  if (now.size() > kMostFlagged) now.erase(now.begin(), now.end() - kMostFlagged);
  Json m = status->highest_modseq ? Json(*status->highest_modseq) : Json(nullptr);
  Json list = Json::array();
  for (auto u : now) list.push_back(u);
  const Json next{{"v", status->uid_validity}, {"m", m}, {"f", list}};
  // Without a usable cursor, what is flagged now becomes the starting point and nothing runs.
  if (!cursor) {
    host_->save_trigger_position(cursor_key_, core::to_json_text(next));
    return std::vector<Json>{};
  }
  std::vector<std::uint64_t> remembered;
  // Takes non-negative whole numbers in either JSON integer form and skips anything else in the
  // list.
  if (auto it = cursor->find("f"); it != cursor->end() && it->is_array())
    for (const auto& v : *it) {
      if (v.is_number_unsigned()) remembered.push_back(v.get<std::uint64_t>());
      else if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        remembered.push_back(static_cast<std::uint64_t>(v.get<std::int64_t>()));
    }
  // Both the binary search and front() as the lowest UID depend on this sort.
  std::sort(remembered.begin(), remembered.end());
  const bool full = remembered.size() >= kMostFlagged;
  std::vector<std::uint32_t> fresh;
  for (auto u : now) {
    if (std::binary_search(remembered.begin(), remembered.end(), u)) continue;
    // A full list may have lost its oldest entries to the cap. Say UIDs 1 to 5001 were flagged and
    // 2 to 5001 remembered: unflagging 3000 brings 1 back into view, and since 1 is below 2 it
    // isn't mistaken for newly flagged.
    if (full && !remembered.empty() && u <= remembered.front()) continue;
    fresh.push_back(u);
  }
  std::vector<Json> items;
  if (!fresh.empty()) {
    // Only the newest 25 run; the others are already in the list about to be saved, so later
    // checks count them as seen.
    if (fresh.size() > kMostItems) fresh.erase(fresh.begin(), fresh.end() - kMostItems);
    auto own = own_address();
    if (!own) return std::unexpected(std::move(own.error()));
    auto built = imap_message_items(*host_, account, folder, std::move(fresh), status->uid_validity,
                                    *own, email::read_mail_filter(settings_));
    if (!built) return std::unexpected(std::move(built.error()));
    items = std::move(*built);
  }
  // Saved even when nothing is fresh, so unflagged messages leave the list and the new
  // mod-sequence is kept.
  host_->save_trigger_position(cursor_key_, core::to_json_text(next));
  return items;
}

}  // namespace talvick::pipelines::nodes::mail
