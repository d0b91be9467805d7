/*
 * Watches chosen Drive files for new comments, and replies to or resolves the comment an item
 * names. CommentChecker reads its per-file memory, lists each file through list_file_comments,
 * keeps what is new and passes the filters, then saves the memory before handing the items on. The
 * items come from comment_item, and the two actions take their file and comment ids from such an
 * item. Both actions check the ids, build a preview, pass the gate and post what the gate gave
 * back. The step definitions at the end tie these run functions to their settings and output
 * fields.
 */
#include "pipelines/nodes/google/drive_comments.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "core/diag.h"
#include "core/endpoints.h"
#include "core/local_time.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/url.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/google/drive_changes.h"
#include "pipelines/nodes/google/gmail.h"
#include "pipelines/registry/gate.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"
#include "pipelines/store/template.h"
#include "pipelines/trackers/followup.h"

namespace talvick::pipelines::nodes::google {

namespace {

using core::Json;
using engine::ApiError;
using engine::ApiRequest;
using registry::StepOutcome;

// Drive's comment calls need an explicit field mask. nextPageToken has to stay in it, or
// list_file_comments would stop after the first page; a field that comment_item reads but the mask
// leaves out would silently come out empty.
constexpr std::string_view kCommentFields =
    "nextPageToken,comments(id,content,author(displayName,me),createdTime,modifiedTime,resolved,deleted,"
    "quotedFileContent,mentionedEmailAddresses,replies(id,content,author(displayName,me),createdTime,action,deleted))";
constexpr std::string_view kNoCommentAccount =
    "Choose an account in this step's settings, or put it after a \u201cNew comment\u201d trigger.";
constexpr std::string_view kNoComment = "There's no comment here. Connect this after a \u201cNew comment\u201d trigger.";

// For failures that running again can't cure, such as a missing account or no files chosen; hence
// not retryable.
StepOutcome plain(std::string_view message) { return registry::StepFailed{registry::not_retryable(std::string(message))}; }

// A missing member, a non-string value and a non-object all give an empty string, so callers can
// chain lookups without checking types. Where missing and empty must differ, as with fileName in
// preview_of, the caller has to test for itself.
std::string text_of(const Json& object, const char* name) {
  return object.is_object() && object.contains(name) && object[name].is_string() ? object[name].get<std::string>()
                                                                                 : std::string();
}
bool flag_of(const Json& object, const char* name) {
  return object.is_object() && object.contains(name) && object[name].is_boolean() && object[name].get<bool>();
}
// The fallback covers only a missing member: one that is present but null comes back as null. A
// comment whose mentions are null therefore keeps null in its item, and comment_matches_filters
// has to check for an array.
Json member_or(const Json& object, const char* name, Json fallback) {
  return object.is_object() && object.contains(name) ? object[name] : std::move(fallback);
}

std::string gone_message(const ChosenFile& file) {
  return fmt::format("Can't open \u201c{}\u201d any more: it was deleted, or its access was removed. Choose it again.",
                     file.name);
}

// Docs and Sheets open at a comment through the disco parameter; other types get the plain file
// link. The old query and fragment are cut first, so a url ending in "/edit?usp=sharing" becomes
// "/edit?disco=AAAAxyz123" and not a link with two queries. With neither "#" nor "?" the search
// gives npos and the whole url is kept.
std::string comment_link(const ChosenFile& file, const std::string& comment_id) {
  if (file.mime_type == "application/vnd.google-apps.document" ||
      file.mime_type == "application/vnd.google-apps.spreadsheet") {
    const std::string part = file.url.substr(0, file.url.find_first_of("#?"));
    // An id from the answer goes into the link only when it can't change what the link opens.
    if (!part.empty() && is_drive_id(comment_id)) return part + "?disco=" + comment_id;
  }
  return file.url;
}

// What one file's last successful check left behind: since is that check's time in milliseconds,
// and seen holds the ids created inside the overlap before it, so reading the overlap again
// doesn't report them twice.
struct FileMemory {
  std::int64_t since = 0;
  std::vector<std::string> seen;
};

// Reads what write_memory saved. No text, broken JSON or a non-object gives an empty map, which
// makes each file look newly chosen: the next check records its comments and reports none of them.
std::map<std::string, FileMemory> read_memory(const std::optional<std::string>& text) {
  std::map<std::string, FileMemory> out;
  if (!text) return out;
  // With exceptions switched off, bad text parses to a discarded value, which fails the object
  // test below instead of throwing out of the check.
  const Json stored = Json::parse(*text, nullptr, false);
  if (!stored.is_object()) return out;
  for (const auto& [id, entry] : stored.items()) {
    FileMemory m;
    if (entry.is_object() && entry.contains("since")) {
      const Json& s = entry["since"];
      // The parser stores a non-negative integer as unsigned, so an ordinary saved time takes the
      // second branch. The limit there keeps a number too large for int64 from wrapping to a
      // negative time; since then stays 0.
      if (s.is_number_integer() && !s.is_number_unsigned()) m.since = s.get<std::int64_t>();
      else if (s.is_number_unsigned() && s.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
        m.since = static_cast<std::int64_t>(s.get<std::uint64_t>());
    }
    if (entry.is_object() && entry.contains("seen") && entry["seen"].is_array())
      for (const Json& v : entry["seen"])
        if (v.is_string()) m.seen.push_back(v.get<std::string>());
    out[id] = std::move(m);
  }
  return out;
}

std::string write_memory(const std::map<std::string, FileMemory>& memory) {
  // Starting from an object makes an empty memory come out as {} and not null.
  Json out = Json::object();
  for (const auto& [id, m] : memory) out[id] = Json{{"seen", m.seen}, {"since", m.since}};
  return out.dump();
}

std::set<std::string> own_comment_ids(engine::PipelineHost& host) {
  std::set<std::string> out;
  const auto text = host.read_cursor("own-comments/drive");
  if (!text) return out;
  const Json list = Json::parse(*text, nullptr, false);
  if (list.is_array())
    for (const Json& v : list)
      if (v.is_string()) out.insert(v.get<std::string>());
  return out;
}

// Asks Drive for the address of the connected account, which the mentions filter compares with. An
// answer without a user or an address is not an error here; it gives an empty string.
std::expected<std::string, ApiError> fetch_own_email(engine::PipelineHost& host, const std::string& account) {
  ApiRequest request;
  request.path = drive_address("/about");
  request = engine::with_query(std::move(request), "fields", "user(emailAddress)");
  auto answer = engine::call_service_json(host, account, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return text_of(member_or(*answer, "user", Json()), "emailAddress");
}

}  // namespace

// The path must start with a slash, as nothing is put between it and the version. The host part is
// read from the endpoints on each call, so it isn't fixed when the program starts.
std::string drive_address(std::string_view path) {
  return core::endpoints()->google_apis + "/drive/v3" + std::string(path);
}

CommentFilters read_comment_filters(const Json& settings) {
  CommentFilters f;
  // Trimmed and lower-cased once here; comment_matches_filters lower-cases only the comment's
  // text, so a filter set any other way with capitals in it would never match.
  f.contains = core::to_lower(store::trim_unicode_space(text_of(settings, "contains")));
  f.include_replies = text_of(settings, "include") == "replies";
  // Unlike mentionsMe, which falls to false, a missing or non-boolean ignoreMine leaves the
  // default from CommentFilters in place.
  if (settings.is_object() && settings.contains("ignoreMine") && settings["ignoreMine"].is_boolean())
    f.ignore_mine = settings["ignoreMine"].get<bool>();
  f.mentions_me = flag_of(settings, "mentionsMe");
  return f;
}

// Without a reply the item describes the comment itself. With one, the item is first built for the
// comment and then partly overwritten, so quoted, resolved, mentions and link still belong to the
// comment the reply sits under.
Json comment_item(const ChosenFile& file, const Json& comment, const Json* reply) {
  const std::string comment_id = text_of(comment, "id");
  const Json author = member_or(comment, "author", Json());
  Json item{{"kind", "comment"},
            {"fileId", file.id},
            {"fileName", file.name},
            {"fileUrl", file.url},
            {"mimeType", file.mime_type},
            {"commentId", comment_id},
            {"replyId", nullptr},
            {"text", text_of(comment, "content")},
            {"author", text_of(author, "displayName")},
            {"byMe", flag_of(author, "me")},
            {"quoted", text_of(member_or(comment, "quotedFileContent", Json()), "value")},
            {"createdTime", member_or(comment, "createdTime", nullptr)},
            {"resolved", flag_of(comment, "resolved")},
            {"mentions", member_or(comment, "mentionedEmailAddresses", Json::array())},
            {"link", comment_link(file, comment_id)}};
  if (reply) {
    const Json reply_author = member_or(*reply, "author", Json());
    item["kind"] = "reply";
    // commentId keeps the parent's id, because a later reply or resolve is posted to the comment's
    // thread and not to a single reply.
    item["replyId"] = member_or(*reply, "id", nullptr);
    item["text"] = text_of(*reply, "content");
    item["author"] = text_of(reply_author, "displayName");
    item["byMe"] = flag_of(reply_author, "me");
    item["createdTime"] = member_or(*reply, "createdTime", nullptr);
    // The parent's author and text move in here, as the top-level author and text now belong to
    // the reply.
    item["comment"] = Json{{"author", text_of(author, "displayName")}, {"text", member_or(comment, "content", nullptr)}};
  }
  return item;
}

// The filters are joined by "and", and an unset one lets the item through. address is looked at
// only when mentions_me is set, so callers may pass an empty one otherwise.
bool comment_matches_filters(const CommentFilters& filters, const Json& item, std::string_view address) {
  if (filters.ignore_mine && flag_of(item, "byMe")) return false;
  if (!filters.contains.empty() && core::to_lower(text_of(item, "text")).find(filters.contains) == std::string::npos)
    return false;
  if (filters.mentions_me) {
    const Json mentions = member_or(item, "mentions", Json());
    if (!mentions.is_array()) return false;
    const bool found = std::any_of(mentions.begin(), mentions.end(), [&](const Json& m) {
      // Case is ignored, since the address Drive gives for the account may be written differently
      // from the one in the mention.
      return m.is_string() && core::iequals_ascii(m.get_ref<const std::string&>(), address);
    });
    if (!found) return false;
  }
  return true;
}

// Flattens comments and, if asked, their replies into one list in the order Drive gives them; it
// is not sorted by time. Without since_ms the listing isn't limited by time. An error on any page
// drops the pages already read, so the caller never takes a partial list for a full one.
std::expected<std::vector<CommentRecord>, ApiError> list_file_comments(engine::PipelineHost& host,
                                                                       const std::string& account,
                                                                       const ChosenFile& file,
                                                                       std::optional<std::int64_t> since_ms,
                                                                       bool include_replies) {
  std::vector<CommentRecord> out;
  std::optional<std::string> page_token;
  // A missing or unreadable time counts as 0. That puts the record before the window of an
  // ordinary check, and behind any dated record when comment_trigger_run looks for the newest.
  auto created_of = [](const Json& v) {
    return core::parse_timestamp_ms(text_of(v, "createdTime")).value_or(0);
  };
  // The page cap bounds the requests for one file, at up to 100 comments each, so a long history
  // can't keep the loop going without end.
  for (int page = 0; page < kMostCommentPages; ++page) {
    ApiRequest request;
    request.path = drive_address("/files/" + file.id + "/comments");  // a checked Drive id
    request = engine::with_query(std::move(request), "fields", std::string(kCommentFields));
    request = engine::with_query(std::move(request), "pageSize", "100");
    // Drive compares this with the modified time, which a new reply also moves. Old comments with
    // fresh replies therefore come back too, and the caller has to check each record's created
    // time itself.
    if (since_ms) request = engine::with_query(std::move(request), "startModifiedTime", core::format_utc_ms(*since_ms));
    if (page_token) request = engine::with_query(std::move(request), "pageToken", *page_token);
    auto answer = engine::call_service_json(host, account, std::move(request));
    if (!answer) return std::unexpected(std::move(answer.error()));
    const Json comments = member_or(*answer, "comments", Json());
    if (comments.is_array()) {
      for (const Json& c : comments) {
        // Skipping here also skips the replies under a deleted comment.
        if (c.is_object() && c.contains("deleted") && c["deleted"] == Json(true)) continue;
        // Drops only the comment when it has no usable id; its replies are still read below.
        if (c.is_object() && c.contains("id") && c["id"].is_string())
          out.push_back({c["id"].get<std::string>(), created_of(c), comment_item(file, c)});
        if (!include_replies) continue;
        const Json replies = member_or(c, "replies", Json());
        if (!replies.is_array()) continue;
        for (const Json& r : replies) {
          // Resolving a comment without a note leaves a reply with no text, as resolve_comment_run
          // itself does with an empty note. Such a reply says nothing, so it must not start a
          // pipeline.
          if (store::trim_unicode_space(text_of(r, "content")).empty()) continue;
          if (r.is_object() && r.contains("deleted") && r["deleted"] == Json(true)) continue;
          if (r.is_object() && r.contains("id") && r["id"].is_string())
            out.push_back({r["id"].get<std::string>(), created_of(r), comment_item(file, c, &r)});
        }
      }
    }
    const std::string next = text_of(*answer, "nextPageToken");
    // Tested on the answer and not on the text, because text_of gives the same empty string for a
    // missing token as for an empty one.
    if (!(answer->is_object() && answer->contains("nextPageToken") && (*answer)["nextPageToken"].is_string())) break;
    page_token = next;
  }
  return out;
}

// key_ is built from account before account is moved from. Members are initialised in the order
// the class declares them, not the order written here, so key_ must stay declared ahead of
// account_. With trigger key "t1" and account "a" it is "drive-comments/t1/a": another account
// starts with its own memory and doesn't inherit this one's.
CommentChecker::CommentChecker(const Json& settings, std::string_view trigger_key, std::optional<std::string> account,
                               std::shared_ptr<engine::PipelineHost> host)
    : key_(fmt::format("drive-comments/{}/{}", trigger_key, account.value_or(""))),
      account_(std::move(account)),
      settings_(settings),
      host_(std::move(host)) {}

// Only adapts check to the trigger interface: the time becomes signed, so that subtracting the
// overlap can go below zero without wrapping, and the message becomes an error object.
engine::TriggerItems CommentChecker::poll(std::uint64_t at_ms) {
  auto items = check(static_cast<std::int64_t>(at_ms));
  if (!items) return std::unexpected(core::Error(core::ErrorKind::Other, std::move(items.error())));
  return std::move(*items);
}

// One pass over the chosen files. Each file ends up in one of three states: newly chosen, when its
// comments are recorded but not reported; known and listed, when fresh ones are collected and its
// time moves on; or failed, when its memory stays as it was and the next check covers the same
// stretch again.
std::expected<std::vector<Json>, std::string> CommentChecker::check(std::int64_t now) {
  if (!account_) return std::unexpected(std::string(kNoGoogleAccount));
  // Logs the failure as well as returning it; the missing account above is returned without a log
  // entry.
  auto fail = [](std::string message) -> std::expected<std::vector<Json>, std::string> {
    core::diag("pipelines: ", "Drive comment check failed: " + message);
    return std::unexpected(std::move(message));
  };
  const CommentFilters filters = read_comment_filters(settings_);
  const auto files = chosen_files(settings_);
  if (files.empty()) return fail("No files chosen. Open its settings and choose some.");
  // Asked once and then kept for the checker's lifetime, so later checks spare the request. A
  // failed lookup stores nothing and is tried again at the next check.
  if (filters.mentions_me && !own_email_) {
    auto address = fetch_own_email(*host_, *account_);
    if (!address) return fail(address.error().message);
    own_email_ = std::move(*address);
  }
  const std::string address = own_email_.value_or("");
  auto memory = read_memory(host_->read_cursor(key_));
  // Forgets files no longer chosen. One that is chosen again later counts as new, so comments
  // written in between are not reported all at once.
  std::erase_if(memory, [&](const auto& entry) {
    return std::none_of(files.begin(), files.end(), [&](const ChosenFile& f) { return f.id == entry.first; });
  });
  const std::set<std::string> own = own_comment_ids(*host_);

  std::vector<std::pair<std::int64_t, Json>> found;
  // Holds the last file's failure only; an earlier one is overwritten.
  std::optional<std::string> failure;
  for (const ChosenFile& file : files) {
    const auto known_at = memory.find(file.id);
    const bool known = known_at != memory.end();
    // A newly chosen file starts at the present. It still goes through the listing below, so that
    // the comments inside the overlap are written to seen before the next check reads that stretch
    // again.
    const std::int64_t since = known ? known_at->second.since : now;
    const std::vector<std::string> seen = known ? known_at->second.seen : std::vector<std::string>{};
    // Reads from a little before the last check, so a comment that Drive shows late isn't lost;
    // seen takes out the ones already handled.
    auto listed = list_file_comments(*host_, *account_, file, since - kCommentOverlapMs, filters.include_replies);
    if (!listed) {
      failure = listed.error().status == 404 ? gone_message(file) : file.name + ": " + listed.error().message;
      // One file that can't be read doesn't stop the others. Its entry in memory is left alone, so
      // its since stays at the last success and nothing is skipped once it opens again.
      continue;
    }
    // If the clock was set back, the stored time stays where it was and doesn't move back over
    // comments already reported.
    const std::int64_t new_since = std::max(since, now);
    std::vector<std::string> next_seen;
    for (CommentRecord& r : *listed) {
      // Say since is 100 and the overlap 10. A comment made at 95 is fresh only if its id isn't in
      // seen, one made at 120 is fresh, and one made at 40 that is listed because of a new reply
      // is not. known keeps a newly chosen file from reporting its old comments.
      const bool fresh = known && r.created >= since - kCommentOverlapMs &&
                         std::find(seen.begin(), seen.end(), r.id) == seen.end() && !own.contains(r.id) &&
                         comment_matches_filters(filters, r.item, address);
      // Recorded whether or not the record was fresh or passed the filters, so loosening a filter
      // later doesn't bring back a comment already looked at. With new_since at 150 and an overlap
      // of 10, an id made at 145 is kept and one made at 120 is let go, as the next check's window
      // starts at 140. That keeps seen from growing without end.
      if (r.created >= new_since - kCommentOverlapMs) next_seen.push_back(r.id);
      // The item is moved out here, so this has to come after the filters have read it.
      if (fresh) found.emplace_back(r.created, std::move(r.item));
    }
    memory[file.id] = FileMemory{new_since, std::move(next_seen)};
  }
  // Saved even when some files failed, so the progress of the others isn't lost. It also comes
  // before the cut below: comments dropped there are already recorded and won't come back at the
  // next check.
  host_->save_trigger_position(key_, write_memory(memory));

  // Oldest first across the files, so pipelines start in the order people wrote. Comments with the
  // same time keep the order they were listed in.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (found.size() > kMostNewComments) {
    core::diag("pipelines: ", fmt::format("{} new comments at once; passing on the newest {}", found.size(),
                                          kMostNewComments));
    // Relies on the sort above: the oldest are at the front, so with three more than the limit the
    // first three go.
    found.erase(found.begin(), found.end() - static_cast<std::ptrdiff_t>(kMostNewComments));
  }
  if (failure) {
    // An error returned now would throw away the comments found in other files, whose memory is
    // already saved. So the failure is returned only when there is nothing to pass on, and
    // otherwise just logged.
    if (found.empty()) return fail(*failure);
    core::diag("pipelines: ", "Drive comment check: " + *failure);
  }
  std::vector<Json> items;
  for (auto& [at, item] : found) items.push_back(std::move(item));
  return items;
}

std::unique_ptr<engine::TriggerState> new_comment_checker(const engine::TriggerStart& start) {
  return std::make_unique<CommentChecker>(start.settings, start.key, start.account, start.host);
}

// With an input, the item is already there and goes straight through. Without one, the newest
// listed comment that matches the settings is fetched instead. That path neither reads nor saves
// the checker's memory, so it doesn't change what the next check reports.
StepOutcome comment_trigger_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!input.is_null()) return registry::StepOutput{input, std::nullopt};
  if (!context.account) return plain("Connect this trigger to a Google account's Drive, Docs and Sheets.");
  const CommentFilters filters = read_comment_filters(settings);
  const auto files = chosen_files(settings);
  if (files.empty()) return plain("Choose the files to watch in this trigger's settings.");
  engine::PipelineHost& host = engine::pipeline_host(context);
  std::string address;
  if (filters.mentions_me) {
    auto own = fetch_own_email(host, *context.account);
    if (!own) return registry::StepFailed{engine::step_error_from_api(std::move(own.error()))};
    address = std::move(*own);
  }
  std::optional<CommentRecord> best;
  for (const ChosenFile& file : files) {
    auto listed = list_file_comments(host, *context.account, file, std::nullopt, filters.include_replies);
    if (!listed) {
      // Here the first file that can't be read ends the run, unlike in check, which carries on
      // with the rest. A 404 isn't worth retrying until the file is chosen again; other errors
      // keep the handling step_error_from_api gives them.
      if (listed.error().status == 404) return plain(gone_message(file));
      return registry::StepFailed{engine::step_error_from_api(std::move(listed.error()))};
    }
    for (CommentRecord& r : *listed)
      if (comment_matches_filters(filters, r.item, address) && (!best || r.created > best->created)) best = std::move(r);
  }
  if (!best) return plain("None of the chosen files has a comment that matches these settings yet.");
  return registry::StepOutput{std::move(best->item), std::nullopt};
}

// Gives the id only if is_drive_id accepts it, because post_comment_reply puts it into a request
// path without escaping. A missing key and a wrong type look the same to the caller.
std::optional<std::string> drive_id_from_item(const Json& item, const char* key) {
  if (!item.is_object() || !item.contains(key) || !item[key].is_string()) return std::nullopt;
  const std::string& id = item[key].get_ref<const std::string&>();
  if (!is_drive_id(id)) return std::nullopt;
  return id;
}

// Picks the link shown beside the question, so that it opens the file the action is about. The
// input can come from any earlier step, so same_file_link has to accept a candidate for file_id
// first. Nothing suitable means no link, and the question is asked without one.
std::optional<std::string> comment_link_for_approval(const Json& input, std::string_view file_id,
                                                     std::string_view comment_id) {
  // The comment's own link is tried first and the file's second, as the first also leads to the
  // right place in the file.
  for (const char* key : {"link", "fileUrl"}) {
    if (!input.is_object() || !input.contains(key) || !input[key].is_string()) continue;
    const std::string& candidate = input[key].get_ref<const std::string&>();
    auto shown = same_file_link(candidate, file_id);
    if (!shown) continue;
    auto url = core::parse_url(*shown);
    // A link without disco opens just the file and may be shown. One that names a different
    // comment would show the approver the wrong thread, so the next candidate is tried.
    bool other_comment = false;
    if (url && url->query) {
      for (const auto& [name, value] : core::form_urldecode(*url->query)) {
        if (name != "disco") continue;
        other_comment = value != comment_id;
        break;
      }
    }
    if (!other_comment) return shown;
  }
  return std::nullopt;
}

namespace {

struct CommentIds {
  std::string file;
  std::string comment;
};

// Both ids or an error, never half a pair. The message sends the user to the trigger, since an
// item without these ids didn't come from a comment.
std::expected<CommentIds, registry::StepError> comment_ids_from_input(const Json& input) {
  auto file = drive_id_from_item(input, "fileId");
  auto comment = drive_id_from_item(input, "commentId");
  if (!file || !comment) return std::unexpected(registry::not_retryable(std::string(kNoComment)));
  return CommentIds{*file, *comment};
}

// Used for replying and for resolving, as Drive resolves a comment through a reply that carries an
// action. The caller must have checked context.account, which is dereferenced here without a test,
// and the ids must come from comment_ids_from_input.
std::expected<Json, registry::StepError> post_comment_reply(const registry::StepContext& context,
                                                            const CommentIds& ids, Json body) {
  engine::PipelineHost& host = engine::pipeline_host(context);
  ApiRequest request;
  request.method = "POST";
  request.path = drive_address("/files/" + ids.file + "/comments/" + ids.comment + "/replies");
  request = engine::with_query(std::move(request), "fields", "id,content,createdTime,action");
  request.body = engine::JsonBody{std::move(body)};
  auto answer = engine::call_service_json(host, *context.account, std::move(request));
  // A reply that got no answer may have been posted: it is never posted twice.
  if (!answer) return std::unexpected(engine::send_error_from_api(std::move(answer.error())));
  // Our own reply never starts the comment triggers; its memory is kept per file.
  if (answer->is_object() && answer->contains("id") && (*answer)["id"].is_string())
    trackers::remember_own_comment(host, "drive", ids.file, (*answer)["id"].get<std::string>());
  return std::move(*answer);
}

// file_name goes into the question's message. preview becomes the data the gate hands back, and
// the callers add their own fields to it (reply and resolve, or note) and read the same names
// after approval.
struct Asked {
  std::string file_name;
  Json preview;
};

Asked preview_of(const Json& input) {
  std::string name = text_of(input, "fileName");
  // text_of can't tell a missing name from an empty one, so the presence is tested again; only a
  // missing or non-string name becomes "the file".
  if (!(input.is_object() && input.contains("fileName") && input["fileName"].is_string())) name = "the file";
  // At most 300 characters, then "…" when the comment was longer.
  const std::string text = text_of(input, "text");
  std::string comment = core::truncate_chars(text, 300);
  // Sizes are in bytes, but comparing them is enough: text that was not cut has the same size as
  // before, so a comment of exactly 300 characters gets no ellipsis.
  if (comment.size() < text.size()) comment += "\u2026";
  return {name, Json{{"file", name}, {"comment", comment}}};
}

// Returns Proceed with the data to act on, or Finished with an outcome the caller must return as
// it is, without posting anything.
std::variant<registry::Proceed, registry::Finished> gate(const registry::StepContext& context, const Json& settings,
                                                         std::string title, const Asked& asked,
                                                         const std::optional<std::string>& link) {
  registry::GateAsk ask;
  ask.title = std::move(title);
  ask.message = fmt::format("On \u201c{}\u201d", asked.file_name);
  ask.data = asked.preview;
  // The lambda holds its own copy of the link, because the ask may be kept after the caller's
  // optional is gone. It ignores its argument, so editing the preview doesn't change the link.
  if (link) ask.link = std::make_shared<const std::function<std::string(const Json&)>>([l = *link](const Json&) { return l; });
  registry::GateContext gate_context{engine::pipeline_host(context), context.run, context.node_id, context.testing, {}};
  return registry::confirm_or_practice(gate_context, settings, std::move(ask));
}

}  // namespace

// The account and ids are checked and the text rendered before the gate, so nobody is asked to
// approve a reply that couldn't be posted.
StepOutcome reply_comment_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!context.account) return plain(kNoCommentAccount);
  auto ids = comment_ids_from_input(input);
  if (!ids) return registry::StepFailed{ids.error()};
  const std::string text = store::render_template(registry::text_setting(settings, "text"), input);
  // Stops here when the template renders to nothing, for example "{{reply}}" with no draft in the
  // input, before a person is asked.
  if (store::trim_unicode_space(text).empty())
    return plain("The reply is empty. Put an AI \u201cDraft a reply\u201d step before this, or write the reply here.");
  const bool resolve = flag_of(settings, "resolve");
  Asked asked = preview_of(input);
  asked.preview["reply"] = text;
  asked.preview["resolve"] = resolve;
  auto decided = gate(context, settings, resolve ? "Post this reply and resolve the comment?" : "Post this reply?",
                      asked, comment_link_for_approval(input, ids->file, ids->comment));
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  // From here on only the approved data counts. The reply and the resolve choice may have been
  // changed at the gate, so text and resolve from above must not be used for the post.
  const Json approved = std::get<registry::Proceed>(decided).data();
  const std::string reply(store::trim_unicode_space(text_of(approved, "reply")));
  // Checked a second time because the approver can clear the text. That is a person's decision, so
  // it ends as rejected and not as failed.
  if (reply.empty()) return registry::StepRejected{"The reply was left empty; nothing was posted"};
  // Only a real true resolves the comment; a missing value, or a string such as "true", posts the
  // reply and leaves the comment open.
  const bool resolved = approved.is_object() && approved.contains("resolve") && approved["resolve"] == Json(true);
  Json body{{"content", reply}};
  if (resolved) body["action"] = "resolve";
  auto answer = post_comment_reply(context, *ids, std::move(body));
  if (!answer) return registry::StepFailed{answer.error()};
  // Reports what was sent after approval, with the text trimmed, and not what the settings first
  // asked for.
  return registry::StepOutput{Json{{"posted", true},
                                   {"replyId", member_or(*answer, "id", nullptr)},
                                   {"fileId", ids->file},
                                   {"commentId", ids->comment},
                                   {"text", reply},
                                   {"resolved", resolved}},
                              std::nullopt};
}

// Goes the same way as reply_comment_run, but an empty note is allowed both before and after the
// gate: the resolve action is enough by itself.
StepOutcome resolve_comment_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!context.account) return plain(kNoCommentAccount);
  auto ids = comment_ids_from_input(input);
  if (!ids) return registry::StepFailed{ids.error()};
  Asked asked = preview_of(input);
  asked.preview["note"] = store::render_template(registry::text_setting(settings, "note"), input);
  auto decided = gate(context, settings, "Resolve this comment?", asked,
                      comment_link_for_approval(input, ids->file, ids->comment));
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  const Json approved = std::get<registry::Proceed>(decided).data();
  const std::string note(store::trim_unicode_space(text_of(approved, "note")));
  Json body{{"action", "resolve"}};
  // Left out when empty. Drive accepts a reply without content as long as it has an action, which
  // is set above.
  if (!note.empty()) body["content"] = note;
  auto answer = post_comment_reply(context, *ids, std::move(body));
  if (!answer) return registry::StepFailed{answer.error()};
  return registry::StepOutput{Json{{"resolved", true},
                                   {"replyId", member_or(*answer, "id", nullptr)},
                                   {"fileId", ids->file},
                                   {"commentId", ids->comment},
                                   {"note", note}},
                              std::nullopt};
}

namespace {

using registry::DataKind;
using registry::FieldKind;

// Values and labels are paired by position, so the two registry lists must have the same length
// and order.
Json every_property() {
  Json values = Json::array();
  Json labels = Json::array();
  for (std::string_view v : registry::poll_interval_values()) values.push_back(v);
  for (std::string_view l : registry::poll_interval_labels()) labels.push_back(l);
  return Json{{"type", "string"}, {"title", "Check every"}, {"enum", values}, {"enumLabels", labels}};
}

constexpr std::string_view kFilesHelp = "Choose them with Google's picker; Talvick can open only the files picked here.";
constexpr std::string_view kDocExample = "https://docs.google.com/document/d/1AbC\u2026/edit";

// Builds one of the comment triggers; they share settings, outputs and run function, and differ in
// id, name, description, file type and one keyword. word is stored in keywords as a view, so it
// must outlive the type, as the literals passed by drive_comment_types do.
registry::NodeType comment_trigger_type(std::string_view id, std::string_view name, std::string_view word,
                                        std::string_view mime) {
  registry::NodeType t = registry::new_node_type(id, name, registry::NodeKind::Trigger);
  t.description =
      id == "drive.trigger.comment_sheets"
          ? "Starts the pipeline when someone comments on one of the Google Sheets you choose. Talvick only sees the files you choose here."
      : id == "drive.trigger.comment_docs"
          ? "Starts the pipeline when someone comments on one of the Google Docs you choose. Talvick only sees the files you choose here."
          : "Starts the pipeline when someone comments on one of the Drive files you choose (Docs, Sheets, Slides, PDFs\u2026). Talvick only sees the files you choose here.";
  t.category = "google";
  t.icon = "comment";
  t.summary = "{files}";
  t.inputs = {{"account", "Drive", DataKind::Account}};
  t.outputs = {{"out", "The comment", DataKind::Comment}};
  t.suggest_next = {"ai.summarize", "ai.draft_reply", "local.notify.desktop", "drive.action.reply_comment",
                    "drive.action.resolve_comment", "logic.if"};
  t.keywords = {"comment", "docs", "sheets", "drive", "document", "spreadsheet", "mention", "trigger", word};
  t.scopes = {kDriveFileScope};
  t.poll_cost = registry::PollCost{"Drive", "quota units", 100, 0, "", true, 400'000'000, true, false};
  registry::SchemaParts p;
  // Only the default, an empty list, is set here; the empty schema is a placeholder that
  // add_picked_files_setting deals with further down.
  registry::add_setting(p, "files", Json::object(), Json::array());
  registry::add_setting(p, "include",
                        Json{{"type", "string"},
                             {"title", "Start on"},
                             {"description", "New comments only, or replies to comments too. Comments already there when it's switched on don't count."},
                             {"enum", {"comments", "replies"}},
                             {"enumLabels", {"New comments", "New comments and replies"}}},
                        "comments");
  registry::add_setting(p, "ignoreMine",
                        Json{{"type", "boolean"},
                             {"title", "Skip comments I wrote"},
                             {"description", "Comments and replies this Google account wrote. Talvick's own Reply never starts it, even with this off, so a pipeline can't set itself off."}},
                        true);
  registry::add_setting(p, "mentionsMe", Json{{"type", "boolean"}, {"title", "Only comments that mention me (+me@\u2026)"}}, false);
  registry::add_setting(p, "contains",
                        Json{{"type", "string"},
                             {"title", "Comment contains"},
                             {"description", "Only comments with this text, in any case. Empty for every comment."},
                             {"maxLength", 200}},
                        "");
  registry::add_setting(p, "every", every_property(), "5");
  registry::add_setting(p, "privateText", Json{{"type", "boolean"}, {"title", "Keep comment text out of run history"}}, false);
  registry::set_settings(t, std::move(p));
  // Written after set_settings, which takes the collected parts, so these additions go onto the
  // finished schema. files isn't listed as required; an empty choice is turned down with its own
  // message in check and in comment_trigger_run.
  t.config_schema["required"] = Json::array({"include", "every"});
  add_picked_files_setting(t.config_schema, mime, "Files", kFilesHelp, kMostChosenFiles);
  registry::OutputField when{"when", "When it was written, easy to read", "Tue 27 Oct, 14:30", FieldKind::Text, true};
  // comment_item sets no "when": the value is derived from createdTime, so renaming that field has
  // to be done here as well.
  when.derived = registry::Derivation{"createdTime", registry::DerivedText::Readable};
  // The names must match the keys comment_item writes, since later steps refer to them. replyId is
  // null and comment is absent in an item that isn't a reply, which is why both are marked
  // differently from, say, commentId.
  t.output_fields = {
      {"kind", "comment or reply", "comment", FieldKind::Text, false},
      {"fileId", "The file's ID in Drive", "1AbCdEfGhIjKlMnOp", FieldKind::Text, false},
      {"fileName", "The file's name", "Q4 plan", FieldKind::Text, false},
      {"fileUrl", "Opens the file", kDocExample, FieldKind::Link, false},
      {"mimeType", "The file's type", "application/vnd.google-apps.document", FieldKind::Text, false},
      {"commentId", "The comment's ID", "AAAAxyz123", FieldKind::Text, false},
      {"replyId", "The reply's ID (replies only)", "AAAAabc456", FieldKind::Text, true},
      {"text", "What the comment (or reply) says", "Can we move this to Friday?", FieldKind::LongText, false},
      {"author", "Who wrote it", "Bo Berg", FieldKind::Text, false},
      {"byMe", "You wrote it", "false", FieldKind::YesNo, false},
      {"quoted", "The text it's on", "Launch on Thursday", FieldKind::Text, true},
      {"createdTime", "When it was written", "2026-10-27T11:30:00Z", FieldKind::Time, false},
      when,
      {"resolved", "The comment is resolved", "false", FieldKind::YesNo, false},
      {"mentions", "Addresses it mentions", "bo@example.com", FieldKind::List, true},
      {"link", "Opens the comment", "https://docs.google.com/document/d/1AbC\u2026/edit?disco=AAAAxyz123", FieldKind::Link, false},
      {"comment", "The comment a reply answers: text, author", "text: Can we move\u2026, author: Bo Berg", FieldKind::Object, true},
  };
  t.check_fn = check_files_chosen;
  t.run_fn = comment_trigger_run;
  t.check_schedule = registry::CheckSchedule{
      [](const Json& settings) { return registry::read_every_minutes_of("google", settings); }, true, false, {}};
  return t;
}

// Makes the definition of either action. The flag has to choose the settings, output fields and
// run function together: reply_comment_run reads text and resolve, resolve_comment_run reads note.
registry::NodeType comment_action_type(bool reply) {
  registry::NodeType t = registry::new_node_type(
      reply ? "drive.action.reply_comment" : "drive.action.resolve_comment",
      reply ? "Reply to comment (Docs, Sheets, Drive)" : "Resolve comment (Docs, Sheets, Drive)", registry::NodeKind::Action);
  t.description = reply ? "Replies to the comment, in its thread, for everyone who can see the file. Asks you first unless you turn that off."
                        : "Marks the comment resolved, with an optional note. Everyone who can see the file sees it. Asks you first unless you turn that off.";
  t.category = "google";
  t.icon = reply ? "reply" : "check";
  t.summary = reply ? "{text}" : "{note}";
  t.inputs = {{"in", "Comment", DataKind::Comment}};
  t.outputs = {{"out", reply ? "Posted" : "Resolved", DataKind::Json}};
  t.suggest_next = {"local.notify.desktop"};
  t.keywords = reply ? std::vector<std::string_view>{"comment", "reply", "answer", "docs", "sheets", "drive"}
                     : std::vector<std::string_view>{"comment", "resolve", "close", "done", "docs", "sheets", "drive"};
  t.scopes = {kDriveFileScope};
  registry::SchemaParts p;
  if (reply) {
    registry::add_setting(p, "text",
                          Json{{"type", "string"},
                               {"title", "Reply"},
                               {"description", "The reply's text, posted under the comment as you. {{reply}} is the draft from Draft a reply (local AI)."},
                               {"maxLength", 4000},
                               {"format", "textarea"}},
                          "{{reply}}");
    registry::add_setting(p, "resolve", Json{{"type", "boolean"}, {"title", "Also resolve the comment"}}, false);
  } else {
    registry::add_setting(p, "note",
                          Json{{"type", "string"},
                               {"title", "Note to add"},
                               {"description", "Posted as a reply as the comment is resolved. Empty resolves it without a word."},
                               {"maxLength", 4000},
                               {"format", "textarea"}},
                          "");
  }
  registry::set_settings(t, std::move(p));
  // Only the reply needs text. A note may stay empty, so the resolve step has no required setting
  // of its own here.
  if (reply) t.config_schema["required"] = Json::array({"text"});
  // Changes the schema and the defaults in place, so it has to follow set_settings. The settings
  // it adds are the ones confirm_or_practice is given when the step runs.
  registry::add_confirm_practice_settings(t.config_schema, t.default_config,
                                          reply ? "Ask me before posting (recommended)" : "Ask me before resolving (recommended)",
                                          reply ? "Practice mode: post nothing" : "Practice mode: change nothing");
  registry::add_retries_setting(t.config_schema, t.default_config, 0);
  if (reply) {
    // These names mirror the output built in reply_comment_run, as the list in the other branch
    // mirrors resolve_comment_run; change both sides together.
    t.output_fields = {{"posted", "The reply was posted", "true", FieldKind::YesNo, false},
                       {"replyId", "The reply's ID", "AAAAabc456", FieldKind::Text, false},
                       {"fileId", "The file's ID in Drive", "1AbCdEfGhIjKlMnOp", FieldKind::Text, false},
                       {"commentId", "The comment's ID", "AAAAxyz123", FieldKind::Text, false},
                       {"text", "What the reply says", "Friday works, moved it.", FieldKind::LongText, false},
                       {"resolved", "The comment was resolved too", "false", FieldKind::YesNo, false}};
    t.run_fn = reply_comment_run;
  } else {
    t.output_fields = {{"resolved", "The comment was resolved", "true", FieldKind::YesNo, false},
                       {"replyId", "The resolving reply's ID", "AAAAabc456", FieldKind::Text, false},
                       {"fileId", "The file's ID in Drive", "1AbCdEfGhIjKlMnOp", FieldKind::Text, false},
                       {"commentId", "The comment's ID", "AAAAxyz123", FieldKind::Text, false},
                       {"note", "The note left with it", "Done in v2", FieldKind::Text, true}};
    t.run_fn = resolve_comment_run;
  }
  return t;
}

}  // namespace

// Gathers the comment triggers and both actions, and also the file-change trigger, whose
// definition lives apart from the comment code. The three comment triggers differ only in the
// arguments passed here.
std::vector<registry::NodeType> drive_comment_types() {
  std::vector<registry::NodeType> out = {comment_trigger_type("drive.trigger.comment_docs", "New comment (Google Docs)", "Google Docs",
                               "application/vnd.google-apps.document"),
          comment_trigger_type("drive.trigger.comment_sheets", "New comment (Google Sheets)", "Google Sheets",
                               "application/vnd.google-apps.spreadsheet"),
          comment_trigger_type("drive.trigger.comment", "New comment (Drive file)", "Drive files", ""),
          file_change_definition(), comment_action_type(true), comment_action_type(false)};
  return out;
}

}  // namespace talvick::pipelines::nodes::google
