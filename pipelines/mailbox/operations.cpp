/*
 * Carries out one mail job for an account whose slot the caller has locked; nothing here takes a
 * lock, so the slot must stay held until the job ends. A send goes straight to SMTP, while the
 * other jobs first get a live IMAP session from ensure_session and then run their own commands on
 * it. The IMAP jobs on messages turn their arguments into command text, select or resolve the
 * folder, and send the commands under a time limit. Errors go back as values, and it is the caller
 * who decides whether the session survives them.
 */
#include "pipelines/mailbox/operations.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "core/text.h"
#include "pipelines/mailbox/server_text.h"
#include "pipelines/mailbox/smtp.h"

namespace talvick::pipelines::mailbox {

namespace {

namespace mail = engine::mail;

// 40 MiB (40 × 1,048,576 bytes). A larger message is still answered, but without its body.
constexpr std::uint64_t kWholeMessageMax = 41'943'040;
// Whole messages are fetched in groups of at most this many announced bytes, so that each
// command's answers stay within what one command may hold (kAnswerMax).
constexpr std::uint64_t kWholeBatchMax = 48u << 20;
// The first half guarantees that the largest message allowed fits into an empty batch, so batching
// can't get stuck on it. The second leaves room for the protocol text around the bodies.
static_assert(kWholeMessageMax <= kWholeBatchMax && kWholeBatchMax < kAnswerMax);
constexpr std::size_t kUidsMax = 200;


// Gathers the numbers of all untagged SEARCH answers, since a server may send more than one. A
// value must be a number to its last character and fit 32 bits: "12x" and "4294967296" are
// skipped. The order is the server's, so callers sort.
std::vector<std::uint32_t> search_uids(const std::vector<ImapResponse>& answers) {
  std::vector<std::uint32_t> out;
  for (const auto& r : answers) {
    if (r.kind != ResponseKind::Untagged || r.name != "SEARCH") continue;
    for (const auto& v : r.values) {
      std::uint32_t n = 0;
      auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
      if (ec == std::errc() && p == v.text.data() + v.text.size()) out.push_back(n);
    }
  }
  return out;
}

// Refuses control characters, quotes and backslashes before the text gets into a command. It goes
// by code points, not bytes: "É" is the bytes C3 89, and 89 alone would look like a control
// character.
MailOutcome<void> check_message_id(const std::string& id) {
  bool ok = !id.empty() && id.size() <= 998;
  for (std::size_t i = 0; ok && i < id.size();) {
    auto [cp, len] = core::decode_utf8(id, i);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '"' || cp == '\\') ok = false;
    i += len;
  }
  if (!ok) return std::unexpected(mail_error(MailErrorKind::Other, "That Message-ID can't be searched for."));
  return {};
}

// Makes sure the slot holds a usable session for these settings and password.
asio::awaitable<MailOutcome<ImapSession*>> ensure_session(SlotState& slot, const MailAccount& account,
                                                         const std::optional<std::string>& pinned,
                                                         const MailContext& context) {
  // The key covers the settings and the password, so a change of either leads to a new login
  // instead of a session opened with the old ones.
  std::string key = session_key(account.settings, account.password);
  // A session without last_used counts as stale too, because its age can't be told.
  if (slot.session) {
    // Whole seconds of a monotonic clock: 19.9 s since the last job still counts as 19.
    bool stale = slot.session_key != key || slot.session->connection.broken() || !slot.last_used ||
                 context.clock->monotonic_ms() - *slot.last_used >=
                     static_cast<core::Millis>(context.limits.idle.count());
    // Moving the session out leaves the slot empty, which is what makes the next block connect.
    if (stale) co_await logout_imap_session(std::move(slot.session));
  }
  if (!slot.session) {
    // If this fails the slot stays empty and the next job connects anew. The old session_key may
    // remain, as it is only read beside a session.
    auto session = co_await connect_imap(account.settings, account.password, pinned, context.limits,
                                         context.trust);
    if (!session) co_return std::unexpected(session.error());
    slot.session = std::move(*session);
    slot.session_key = key;
  }
  // The slot keeps ownership; the pointer is good only until the slot's session is replaced or
  // dropped.
  co_return slot.session.get();
}

asio::awaitable<MailOutcome<MailReply>> run_examine(ImapSession& s, const mail::Examine& job) {
  auto st = co_await select_folder(s, job.folder, false);
  if (!st) co_return std::unexpected(st.error());
  // UIDs keep their meaning only as long as UIDVALIDITY stays the same. Without it, since_uid
  // couldn't be compared with what the folder holds now.
  if (!st->uid_validity)
    co_return std::unexpected(mail_error(
        MailErrorKind::Unsupported,
        "The mail server doesn't give messages lasting numbers (UIDVALIDITY), so Talvick can't "
        "tell new mail apart."));
  mail::Status out;
  out.highest_modseq = st->highest_modseq;
  out.uid_validity = *st->uid_validity;
  // 0 is never a real UID, so it can stand for a server that didn't give UIDNEXT.
  out.uid_next = st->uid_next.value_or(0);
  out.exists = st->exists;
  // For an empty folder or a limit of 0 the status alone is the answer, and no search is sent.
  if (st->exists == 0 || job.limit == 0) co_return out;
  // Adding 1 to the highest 32-bit UID would wrap to 0, which isn't a valid UID in a search.
  std::uint32_t n = job.since_uid == 4294967295u ? job.since_uid : job.since_uid + 1;
  auto r = co_await run_step(s, simple_command(fmt::format("UID SEARCH UID {}:*", n)),
                             s.limits.imap_step, "The mail server didn't search the folder");
  if (!r) co_return std::unexpected(r.error());
  auto uids = search_uids(*r);
  // In IMAP "*" is the highest UID present, and a range works in both directions. With since_uid
  // 50 and 50 as the last message, "51:*" means 50:51 and finds 50 again, so known UIDs are
  // dropped here.
  std::erase_if(uids, [&](std::uint32_t u) { return u <= job.since_uid; });
  std::sort(uids.begin(), uids.end());
  // The list is sorted before it is cut, so the lowest UIDs are kept: 9, 7, 8 with a limit of 2
  // gives 7, 8 and sets more. Asking again with since_uid 8 then finds 9, with nothing skipped.
  if (uids.size() > job.limit) {
    uids.resize(job.limit);
    out.more = true;
  }
  out.uids = std::move(uids);
  co_return out;
}

// Fetches headers in one command, or whole messages in two rounds: first the sizes, then the
// bodies in batches chosen by them. A bad UID list fails before the folder is selected.
asio::awaitable<MailOutcome<MailReply>> run_fetch(ImapSession& s, const mail::Fetch& job) {
  auto set = uid_set_text(job.uids);
  if (!set) co_return std::unexpected(set.error());
  auto st = co_await select_folder(s, job.folder, false);
  if (!st) co_return std::unexpected(st.error());
  std::vector<FetchedMessage> answer;
  if (!job.whole) {
    // PEEK keeps the server from setting \Seen, which a plain BODY fetch would do.
    auto got = co_await fetch_messages(s, *set, "(UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER])");
    if (!got) co_return std::unexpected(got.error());
    answer = std::move(*got);
  } else {
    auto sizes = co_await fetch_messages(s, *set, "(UID FLAGS RFC822.SIZE INTERNALDATE)");
    if (!sizes) co_return std::unexpected(sizes.error());
    std::map<std::uint32_t, FetchedMessage> first;
    // A server may answer twice for one UID; the later answer stands. The map also puts the
    // batches in UID order.
    for (auto& m : *sizes) first.insert_or_assign(m.uid, std::move(m));
    std::vector<std::vector<std::uint32_t>> batches;
    std::uint64_t batch_bytes = 0;
    for (const auto& [uid, m] : first) {
      if (m.size > kWholeMessageMax) continue;
      // Starts a new batch when the next message would pass the limit. Sizes of 20, 20 and 10 MiB
      // give two batches: 40 MiB fits under 48, and 50 would not.
      if (batches.empty() || batch_bytes + m.size > kWholeBatchMax) {
        batches.emplace_back();
        batch_bytes = 0;
      }
      batches.back().push_back(uid);
      batch_bytes += m.size;
    }
    for (auto& batch : batches) {
      auto batch_set = uid_set_text(std::move(batch));
      if (!batch_set) co_return std::unexpected(batch_set.error());
      auto whole = co_await fetch_messages(s, *batch_set,
                                           "(UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[])");
      if (!whole) co_return std::unexpected(whole.error());
      for (auto& m : *whole) answer.push_back(std::move(m));
    }
    // Messages that came back without a body, because they were too large or vanished between the
    // two rounds, are answered with the flags and size of the first round.
    for (auto& [uid, m] : first) {
      bool fetched = std::any_of(answer.begin(), answer.end(), [&](const auto& a) { return a.uid == uid; });
      if (!fetched) answer.push_back(std::move(m));
    }
  }
  std::stable_sort(answer.begin(), answer.end(), [](const auto& a, const auto& b) { return a.uid < b.uid; });
  co_return mail::Messages{std::move(answer)};
}

// Looks for one Message-ID if the job has it, otherwise for the flagged messages. The id is
// checked before the folder is selected, and finding nothing is a success with an empty list.
asio::awaitable<MailOutcome<MailReply>> run_search(ImapSession& s, const mail::Search& job) {
  std::string key = "FLAGGED";
  ImapCommand cmd;
  cmd.raw("UID SEARCH ");
  if (job.message_id) {
    if (auto ok = check_message_id(*job.message_id); !ok) co_return std::unexpected(ok.error());
    cmd.raw("HEADER Message-ID ");
    if (!cmd.astring(*job.message_id))
      co_return std::unexpected(mail_error(MailErrorKind::Other, "That Message-ID can't be searched for."));
  } else {
    cmd.raw(key);
  }
  auto st = co_await select_folder(s, job.folder, false);
  if (!st) co_return std::unexpected(st.error());
  auto r = co_await run_step(s, cmd, s.limits.imap_step, "The mail server didn't search the folder");
  if (!r) co_return std::unexpected(r.error());
  auto uids = search_uids(*r);
  std::sort(uids.begin(), uids.end());
  co_return mail::Uids{std::move(uids)};
}

asio::awaitable<MailOutcome<MailReply>> run_store(ImapSession& s, const mail::StoreFlags& job) {
  auto set = uid_set_text(job.uids);
  if (!set) co_return std::unexpected(set.error());
  auto flags = flag_list_text(job.flags);
  if (!flags) co_return std::unexpected(flags.error());
  // Storing and moving pass true here, since they change the folder's messages; the jobs that only
  // read pass false.
  auto st = co_await select_folder(s, job.folder, true);
  if (!st) co_return std::unexpected(st.error());
  // SILENT asks the server not to send the new flags back, as nobody reads them here. Adding \Seen
  // gives "+FLAGS.SILENT (\Seen)".
  auto stored = co_await store_flags(s, *set, fmt::format("{}FLAGS.SILENT ({})", job.add ? "+" : "-", *flags));
  if (!stored) co_return std::unexpected(stored.error());
  co_return mail::Done{};
}

asio::awaitable<MailOutcome<MailReply>> run_move(ImapSession& s, const mail::Move& job) {
  auto set = uid_set_text(job.uids);
  if (!set) co_return std::unexpected(set.error());
  // The target is resolved before the source is selected, so an unknown target fails before a
  // message is touched.
  auto target = co_await resolve_folder(s, job.to_folder);
  if (!target) co_return std::unexpected(target.error());
  auto st = co_await select_folder(s, job.folder, true);
  if (!st) co_return std::unexpected(st.error());
  auto with_target = [&](std::string_view verb) {
    ImapCommand c;
    c.raw(fmt::format("{} {} ", verb, *set));
    (void)c.astring(*target);  // a listed name: no line break can be in it
    return c;
  };
  // MOVE is preferred because one command does the whole job, with no state between copy and
  // removal.
  if (has_capability(s, "MOVE")) {
    auto r = co_await run_step(s, with_target("UID MOVE"), s.limits.imap_step,
                               "The mail server didn't move the message");
    if (!r) co_return std::unexpected(r.error());
    co_return mail::Done{};
  }
  // The order matters: the original is flagged and removed only after the copy has succeeded. UID
  // EXPUNGE, which needs UIDPLUS, removes just the given messages, while a plain EXPUNGE would
  // also remove others in the folder that were already flagged \Deleted.
  if (has_capability(s, "UIDPLUS")) {
    auto copied = co_await run_step(s, with_target("UID COPY"), s.limits.imap_step,
                                    "The mail server didn't copy the message");
    if (!copied) co_return std::unexpected(copied.error());
    auto flagged = co_await store_flags(s, *set, "+FLAGS.SILENT (\\Deleted)");
    if (!flagged) co_return std::unexpected(flagged.error());
    // The limit is set by hand here so that a refusal and a broken exchange can get different
    // texts. Whether it fired is asked before the result is looked at, so running out of time is
    // reported as a connection error.
    auto guard = s.connection.limit(s.limits.imap_step);
    auto r = co_await s.connection.run(simple_command("UID EXPUNGE " + *set));
    if (guard->fired())
      co_return std::unexpected(mail_error(MailErrorKind::Connection, "The mail server stopped answering."));
    if (!r)
      co_return std::unexpected(imap_error(r.error(), r.error().kind == ImapFailure::Kind::Refused
                                                          ? "The mail server didn't remove the original"
                                                          : "Removing the original failed"));
    co_return mail::Done{};
  }
  co_return std::unexpected(mail_error(
      MailErrorKind::Unsupported,
      "This mail server can't move single messages safely (no MOVE or UIDPLUS), so Talvick "
      "doesn't try."));
}

asio::awaitable<MailOutcome<MailReply>> run_append(ImapSession& s, const mail::Append& job) {
  auto folder = co_await resolve_folder(s, job.folder);
  if (!folder) co_return std::unexpected(folder.error());
  auto flags = flag_list_text(job.flags);
  if (!flags) co_return std::unexpected(flags.error());
  ImapCommand c;
  c.raw("APPEND ");
  (void)c.astring(*folder);
  // The flag list is optional in APPEND, so without flags the parentheses are left out too.
  if (!flags->empty()) c.raw(" (" + *flags + ")");
  c.raw(" ");
  c.literal(job.message);
  // This step has the longer limit because the whole message is uploaded in it.
  auto r = co_await run_step(s, c, s.limits.imap_long, "The mail server didn't store the message");
  if (!r) co_return std::unexpected(r.error());
  co_return mail::Done{};
}

}  // namespace

MailOutcome<std::string> uid_set_text(std::vector<std::uint32_t> uids) {
  // Zeros go first, so a list of nothing but zeros counts as empty and gives NotFound.
  std::erase(uids, 0u);
  if (uids.empty()) return std::unexpected(mail_error(MailErrorKind::NotFound, "No message was given."));
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  // The limit counts distinct UIDs: 300 entries that repeat 150 UIDs pass.
  if (uids.size() > kUidsMax)
    return std::unexpected(
        mail_error(MailErrorKind::Other, fmt::format("At most {} messages at a time.", kUidsMax)));
  std::string out;
  // Joins runs of neighbours: for 3, 4, 5, 9 the first round goes from 3 to 5 and writes "3:5",
  // the second writes ",9". Adding 1 can't overflow, because a larger UID still follows.
  for (std::size_t i = 0; i < uids.size();) {
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!out.empty()) out += ",";
    out += j == i ? std::to_string(uids[i]) : fmt::format("{}:{}", uids[i], uids[j]);
    i = j + 1;
  }
  return out;
}

// One bad flag refuses the whole list. A backslash is accepted only in the five system flags, and
// keywords can't hold spaces or parentheses, which would change the command's structure.
MailOutcome<std::string> flag_list_text(const std::vector<std::string>& flags) {
  static constexpr std::array<std::string_view, 5> kSystem = {"\\Seen", "\\Draft", "\\Flagged",
                                                              "\\Deleted", "\\Answered"};
  std::string out;
  for (const auto& f : flags) {
    bool ok = std::any_of(kSystem.begin(), kSystem.end(), [&](auto s) { return core::iequals_ascii(s, f); });
    if (!ok && !f.empty() && f.size() <= 64 && f[0] != '\\') {
      // The cast is needed because std::isalnum is undefined for negative values, which bytes
      // above 0x7F can be as char.
      ok = std::all_of(f.begin(), f.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '$' || c == '-' || c == '.' || c == '_';
      });
    }
    if (!ok)
      return std::unexpected(
          mail_error(MailErrorKind::Other, fmt::format("“{}” can't be used as a flag.", server_text(f))));
    if (!out.empty()) out += " ";
    out += f;
  }
  return out;
}

asio::awaitable<MailOutcome<MailReply>> run_mail_operation(MailJob job, SlotState& slot,
                                                           const MailAccount& account,
                                                           std::optional<std::string> pinned,
                                                           const MailContext& context) {
  // Handled before ensure_session, so sending never opens an IMAP session or replaces the cached
  // one.
  if (auto* send = std::get_if<mail::Send>(&job)) {
    auto sent = co_await send_mail_message(*send, account.settings, account.password, pinned,
                                           context.limits, context.trust);
    if (!sent) co_return std::unexpected(sent.error());
    co_return mail::Done{};
  }
  auto session = co_await ensure_session(slot, account, pinned, context);
  if (!session) co_return std::unexpected(session.error());
  // Borrowed from the slot, which goes on owning the session after the job for the next one.
  ImapSession& s = **session;
  if (std::holds_alternative<mail::ListFolders>(job)) {
    auto folders = co_await list_account_folders(s);
    if (!folders) co_return std::unexpected(folders.error());
    co_return mail::Folders{std::move(*folders)};
  }
  if (auto* j = std::get_if<mail::Examine>(&job)) co_return co_await run_examine(s, *j);
  if (auto* j = std::get_if<mail::Fetch>(&job)) co_return co_await run_fetch(s, *j);
  if (auto* j = std::get_if<mail::Search>(&job)) co_return co_await run_search(s, *j);
  if (auto* j = std::get_if<mail::StoreFlags>(&job)) co_return co_await run_store(s, *j);
  if (auto* j = std::get_if<mail::Move>(&job)) co_return co_await run_move(s, *j);
  if (auto* j = std::get_if<mail::Append>(&job)) co_return co_await run_append(s, *j);
  // The address is answered before a slot is taken.
  co_return mail::Text{account.settings.address};
}

}  // namespace talvick::pipelines::mailbox
