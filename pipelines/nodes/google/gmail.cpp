/*
 * Turns a Gmail mailbox into pipeline items, either by polling for changes or by searching for one
 * sample email, with the same filters for both. A poll goes through check, which on the first call
 * only stores a history position, and later through check_history, which lists, narrows and
 * fetches what came since. The position moves on only after the fetches succeeded, so a failed
 * check covers the same history again. Labels and the mailbox's address are kept between checks,
 * but a failure drops the labels.
 */
#include "pipelines/nodes/google/gmail.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/diag.h"
#include "core/endpoints.h"
#include "core/shared_text.h"
#include "core/text.h"
#include "pipelines/email/addresses.h"
#include "pipelines/email/record.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::google {

namespace {

using core::Json;

// Changes A to Z only. Bytes of letters beyond ASCII stay as they are, so UTF-8 text isn't
// damaged, and É doesn't match é.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A missing setting or one that isn't text gives an empty string, which the filters take as not
// set.
std::string setting_text(const Json& settings, const char* name) {
  if (!settings.is_object()) return {};
  auto it = settings.find(name);
  if (it == settings.end() || !it->is_string()) return {};
  return std::string(store::trim_unicode_space(it->get_ref<const std::string&>()));
}

std::string record_text(const Json& record, const char* name) {
  if (!record.is_object()) return {};
  auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The path goes into the address as it is, so an id has to pass id_segment before it becomes part
// of it.
ApiRequest get(std::string path) {
  ApiRequest request;
  request.path = gmail_address(path);
  return request;
}

// Looks at labelIds on the object itself, which works for a message and for a labelsAdded entry
// alike. Label ids are compared exactly, case included.
bool has_label(const Json& message, std::string_view label) {
  if (!message.is_object()) return false;
  auto ids = message.find("labelIds");
  if (ids == message.end() || !ids->is_array()) return false;
  return std::any_of(ids->begin(), ids->end(),
                     [&](const Json& id) { return id.is_string() && id.get_ref<const std::string&>() == label; });
}

bool skipped_everywhere(const Json& message) {
  for (const char* label : {"DRAFT", "TRASH", "SPAM", "CHAT"}) {
    if (has_label(message, label)) return true;
  }
  return false;
}

}  // namespace

std::string gmail_address(std::string_view path) {
  return core::endpoints()->gmail_api + "/gmail/v1/users/me" + std::string(path);
}

std::optional<std::string> id_segment(std::string_view id) { return registry::id_path_segment(id); }

std::expected<LabelTable, ApiError> gmail_labels(PipelineHost& host, const std::string& account) {
  auto answer = engine::call_service_json(host, account, get("/labels"));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return read_label_table(*answer);
}

// Takes a label's name or its id, ASCII case aside, and gives back the id that Gmail's requests
// need. The first match in the table's order wins.
std::optional<std::string> find_gmail_label(const LabelTable& labels, std::string_view text) {
  const std::string_view wanted = store::trim_unicode_space(text);
  for (const auto& [id, name] : labels) {
    if (core::iequals_ascii(name, wanted) || core::iequals_ascii(id, wanted)) return id;
  }
  return std::nullopt;
}

// The sender lists and the subject are lowered for matching without regard to case. The query
// stays as typed, since Gmail knows operators such as OR in capitals only.
GmailFilters gmail_filters(const Json& settings) {
  GmailFilters f;
  f.label = setting_text(settings, "label");
  f.from = lower_ascii(setting_text(settings, "from"));
  f.ignore = lower_ascii(setting_text(settings, "ignore"));
  f.subject = lower_ascii(setting_text(settings, "subject"));
  f.query = setting_text(settings, "query");
  f.sent_to = setting_text(settings, "sentTo");
  f.has_attachment = settings.is_object() && settings.contains("hasAttachment") &&
                     settings["hasAttachment"] == Json(true);
  return f;
}

// Label and query aren't tested here, because the requests already applied them. The subject
// filter looks for a part of the lowered subject, so "invoice" finds "Your INVOICE 12".
bool gmail_filters_match(const GmailFilters& filters, const Json& record) {
  if (!filters.from.empty() && !email::sender_matches(filters.from, record)) return false;
  if (email::sender_matches(filters.ignore, record)) return false;
  if (!filters.subject.empty() &&
      lower_ascii(record_text(record, "subject")).find(filters.subject) == std::string::npos)
    return false;
  if (filters.has_attachment &&
      !(record.is_object() && record.contains("hasAttachments") && record["hasAttachments"] == Json(true)))
    return false;
  if (!filters.sent_to.empty() && !sent_to_matches(record, filters.sent_to)) return false;
  return true;
}

std::expected<std::string, ApiError> gmail_profile_address(PipelineHost& host,
                                                           const std::string& account) {
  auto answer = engine::call_service_json(host, account, get("/profile"));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return record_text(*answer, "emailAddress");
}

std::expected<Json, ApiError> fetch_gmail_email(PipelineHost& host, const std::string& account,
                                                std::string_view message_id,
                                                const LabelTable& labels, std::string_view address) {
  auto segment = id_segment(message_id);
  // An id that can't be a path segment gets the same 404 as a deleted email, so the poller skips
  // it and goes on.
  if (!segment) return std::unexpected(ApiError::plain("There's no such email in this mailbox.", 404));
  auto answer = engine::call_service_json(
      host, account, engine::with_query(get("/messages/" + *segment), "format", "full"));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return gmail_email_record(*answer, labels, address);
}

// The saved position belongs to one trigger and one account, so another account begins with a
// first check. The key reads account before it's moved into account_, so cursor_key_ has to be
// declared ahead of account_.
GmailPoller::GmailPoller(const Json& settings, std::string_view trigger_key,
                         std::optional<std::string> account, std::shared_ptr<PipelineHost> host,
                         GmailMode mode)
    : cursor_key_(fmt::format("gmail/{}/{}", trigger_key, account.value_or(""))),
      account_(std::move(account)),
      settings_(settings.is_object() ? settings : Json::object()),
      host_(std::move(host)),
      mode_(mode) {}

engine::TriggerItems GmailPoller::poll(std::uint64_t) {
  auto items = check();
  if (!items) return std::unexpected(core::Error(core::ErrorKind::Other, std::move(items.error())));
  return std::move(*items);
}

std::expected<std::vector<Json>, std::string> GmailPoller::check() {
  if (!account_) return std::unexpected(std::string(kNoGoogleAccount));
  // Dropping the labels makes the next check read them again, so a label created after a "no Gmail
  // label" error is found without a restart.
  auto fail = [&](std::string message) -> std::expected<std::vector<Json>, std::string> {
    labels_.reset();
    core::diag("pipelines: ", "Gmail check failed: " + message);
    return std::unexpected(std::move(message));
  };

  const std::optional<std::string> position = host_->read_cursor(cursor_key_);
  if (!position) {
    // The first check only notes where the mailbox stands: mail already there starts nothing.
    auto profile = engine::call_service_json(*host_, *account_, get("/profile"));
    if (!profile) return fail(profile.error().message);
    // Without a historyId nothing is saved, and the next check is a first check again.
    if (profile->is_object() && profile->contains("historyId") && (*profile)["historyId"].is_string())
      host_->save_trigger_position(cursor_key_, (*profile)["historyId"].get<std::string>());
    return std::vector<Json>{};
  }
  auto items = check_history(*position);
  if (!items) return fail(items.error().message);
  return std::move(*items);
}

// Lists the ids added since position, narrows them with the search, then fetches each email and
// applies the filters. Errors return before the new position is saved.
std::expected<std::vector<Json>, ApiError> GmailPoller::check_history(const std::string& position) {
  if (!labels_) {
    auto labels = gmail_labels(*host_, *account_);
    if (!labels) return std::unexpected(std::move(labels.error()));
    labels_ = std::move(*labels);
  }
  const GmailFilters filters = gmail_filters(settings_);
  std::optional<std::string> history_label;
  if (mode_ == GmailMode::Starred) {
    history_label = "STARRED";
  } else if (!filters.label.empty()) {
    history_label = find_gmail_label(*labels_, filters.label);
    // Going on without the label would pass on mail from the whole mailbox, so an unknown label is
    // an error.
    if (!history_label) {
      return std::unexpected(ApiError::plain(
          fmt::format("There's no Gmail label called {}.", core::curly_quoted(filters.label))));
    }
  }

  const bool starred = mode_ == GmailMode::Starred;
  const char* list_name = starred ? "labelsAdded" : "messagesAdded";
  std::vector<std::string> ids;
  // A message can turn up in several history records; the set drops repeats while the vector keeps
  // the order.
  std::set<std::string> seen;
  // Starts at the old position, so answers without a historyId leave it where it was.
  std::string new_position = position;
  std::optional<std::string> page_token;
  for (int page = 0; page < kMostHistoryPages; ++page) {
    ApiRequest request = get("/history");
    request = engine::with_query(std::move(request), "startHistoryId", position);
    request = engine::with_query(std::move(request), "historyTypes", starred ? "labelAdded" : "messageAdded");
    request = engine::with_query(std::move(request), "maxResults", "500");
    if (history_label) request = engine::with_query(std::move(request), "labelId", *history_label);
    if (page_token) request = engine::with_query(std::move(request), "pageToken", *page_token);
    auto answer = engine::call_service_json(*host_, *account_, std::move(request));
    if (!answer) {
      if (answer.error().status == 404) {
        // Gmail keeps history for a while only: start again from a first check.
        host_->save_trigger_position(cursor_key_, std::nullopt);
        return std::vector<Json>{};
      }
      return std::unexpected(std::move(answer.error()));
    }
    const Json& body = *answer;
    if (body.is_object() && body.contains("history") && body["history"].is_array()) {
      for (const Json& record : body["history"]) {
        if (!record.is_object() || !record.contains(list_name) || !record[list_name].is_array()) continue;
        for (const Json& entry : record[list_name]) {
          if (!entry.is_object() || !entry.contains("message")) continue;
          const Json& message = entry["message"];
          if (!message.is_object() || !message.contains("id") || !message["id"].is_string()) continue;
          // The entry's labelIds are the labels just added, the message's are all it has. Testing
          // the entry keeps an already starred email from starting again when it gets another
          // label.
          if (starred && !has_label(entry, "STARRED")) continue;
          if (skipped_everywhere(message)) continue;
          // Sent mail is left out unless it's in the inbox too, as with an email written to
          // oneself.
          if (!starred && has_label(message, "SENT") && !has_label(message, "INBOX")) continue;
          const std::string& id = message["id"].get_ref<const std::string&>();
          if (seen.insert(id).second) ids.push_back(id);
        }
      }
    }
    if (body.is_object() && body.contains("historyId") && body["historyId"].is_string())
      new_position = body["historyId"].get<std::string>();
    if (!body.is_object() || !body.contains("nextPageToken") || !body["nextPageToken"].is_string() ||
        body["nextPageToken"].get_ref<const std::string&>().empty())
      break;
    page_token = body["nextPageToken"].get<std::string>();
  }

  if (ids.size() > kMostNewEmails) {
    core::diag("pipelines: ", fmt::format("{} new emails at once; passing on the newest {}", ids.size(),
                                          kMostNewEmails));
    // History runs from old to new, so the newest are at the end: three over the limit means the
    // first three go. The query and the filters come later, so fewer than the limit may come out.
    ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(kMostNewEmails));
  }
  // The history request takes no search text, so a message search runs beside it and only ids
  // found in both stay.
  if (!ids.empty() && !filters.query.empty()) {
    ApiRequest search = engine::with_query(get("/messages"), "q", filters.query);
    search = engine::with_query(std::move(search), "maxResults", "100");
    auto answer = engine::call_service_json(*host_, *account_, std::move(search));
    if (!answer) return std::unexpected(std::move(answer.error()));
    std::set<std::string> matching;
    if (answer->is_object() && answer->contains("messages") && (*answer)["messages"].is_array()) {
      for (const Json& m : (*answer)["messages"]) {
        if (m.is_object() && m.contains("id") && m["id"].is_string()) matching.insert(m["id"].get<std::string>());
      }
    }
    std::erase_if(ids, [&](const std::string& id) { return !matching.contains(id); });
  }
  // Asked for once and kept. The loop below reads address_ only when there are ids, and then it's
  // set.
  if (!ids.empty() && !address_) {
    auto address = gmail_profile_address(*host_, *account_);
    if (!address) return std::unexpected(std::move(address.error()));
    address_ = std::move(*address);
  }
  std::vector<Json> records;
  for (const std::string& id : ids) {
    auto record = fetch_gmail_email(*host_, *account_, id, *labels_, *address_);
    if (!record) {
      if (record.error().status == 404) continue;  // deleted since the history said it came
      // Any other error gives up the whole batch, also the records already fetched; the next check
      // fetches them again.
      return std::unexpected(std::move(record.error()));
    }
    if (gmail_filters_match(filters, *record)) records.push_back(std::move(*record));
  }
  // Saved last, and also when the filters let nothing through, so that rejected mail isn't fetched
  // again.
  host_->save_trigger_position(cursor_key_, new_position);
  return records;
}

std::unique_ptr<engine::TriggerState> new_gmail_poller(const engine::TriggerStart& start,
                                                       GmailMode mode) {
  return std::make_unique<GmailPoller>(start.settings, start.key, start.account, start.host, mode);
}

}  // namespace talvick::pipelines::nodes::google

namespace talvick::pipelines::nodes::google {

// Turns the filters into Gmail search text: from "ann, bob" with subject "invoice" gives from:(ann
// OR bob) subject:(invoice). Some filters are left out, since gmail_filters_match tests each found
// email afterwards.
std::string gmail_search_terms(const GmailFilters& filters) {
  std::vector<std::string> terms;
  std::vector<std::string> senders;
  bool wildcard = false;
  std::size_t begin = 0;
  const std::string& from = filters.from;
  // The <= allows a last, empty piece after a closing separator. For "a,b" begin takes 0 and 2,
  // then 4, which is past the end and stops the loop.
  while (begin <= from.size()) {
    std::size_t end = from.find_first_of(",;", begin);
    if (end == std::string::npos) end = from.size();
    std::string_view piece = store::trim_unicode_space(std::string_view(from).substr(begin, end - begin));
    if (!piece.empty()) {
      wildcard = wildcard || piece.find_first_of("*?") != std::string_view::npos;
      senders.emplace_back(piece);
    }
    begin = end + 1;
  }
  // One wildcard drops the whole term: with only the plain senders in it, mail from the wildcard's
  // senders wouldn't be found.
  if (!senders.empty() && !wildcard) {
    std::string joined;
    for (const auto& s : senders) joined += (joined.empty() ? "" : " OR ") + s;
    terms.push_back("from:(" + joined + ")");
  }
  if (!filters.subject.empty()) terms.push_back("subject:(" + filters.subject + ")");
  if (filters.has_attachment) terms.push_back("has:attachment");
  if (!filters.query.empty()) terms.push_back(filters.query);
  // A space, quote or brace would break the group, so such a text is left to the filters. The
  // braces mean OR: "team" gives {to:team deliveredto:team}.
  if (!filters.sent_to.empty() && filters.sent_to.find_first_of(" \"{}") == std::string::npos)
    terms.push_back("{to:" + filters.sent_to + " deliveredto:" + filters.sent_to + "}");
  std::string out;
  for (const auto& t : terms) out += (out.empty() ? "" : " ") + t;
  return out;
}

registry::StepOutcome gmail_find_messages(const registry::StepContext& context, const Json& settings,
                                          const Json& input, GmailMode mode) {
  auto failed = [](registry::StepError e) -> registry::StepOutcome { return registry::StepFailed{std::move(e)}; };
  auto plain = [&](std::string message) {
    return failed(registry::StepError{core::ErrorKind::Other, std::move(message), false});
  };
  // An input that's already there passes through unchanged, without an account or a request; the
  // search below serves a run that has none.
  if (!input.is_null()) return registry::StepOutput{input, std::nullopt};
  if (!context.account) return plain("Connect this trigger to a Google account's Gmail.");
  PipelineHost& host = engine::pipeline_host(context);
  auto labels = gmail_labels(host, *context.account);
  if (!labels) return failed(engine::step_error_from_api(std::move(labels.error())));
  GmailFilters filters = gmail_filters(settings);
  if (mode == GmailMode::Starred) {
    // Starred mode drops the label here as the poller does. The trim takes off the space left
    // behind when there's no query.
    filters.label.clear();
    filters.query = std::string(core::trim("is:starred " + filters.query));
  }
  std::optional<std::string> label_id;
  if (!filters.label.empty()) {
    label_id = find_gmail_label(*labels, filters.label);
    if (!label_id) return plain(fmt::format("There's no Gmail label called {}.", core::curly_quoted(filters.label)));
  }
  // At most ten emails are looked at, and the first one that passes the filters is the answer.
  ApiRequest search = engine::with_query(get("/messages"), "maxResults", "10");
  if (const std::string terms = gmail_search_terms(filters); !terms.empty())
    search = engine::with_query(std::move(search), "q", terms);
  if (label_id) search = engine::with_query(std::move(search), "labelIds", *label_id);
  auto found = engine::call_service_json(host, *context.account, std::move(search));
  if (!found) return failed(engine::step_error_from_api(std::move(found.error())));
  auto address = gmail_profile_address(host, *context.account);
  if (!address) return failed(engine::step_error_from_api(std::move(address.error())));
  if (found->is_object() && found->contains("messages") && (*found)["messages"].is_array()) {
    for (const Json& m : (*found)["messages"]) {
      if (!m.is_object() || !m.contains("id") || !m["id"].is_string()) continue;
      auto record = fetch_gmail_email(host, *context.account, m["id"].get<std::string>(), *labels, *address);
      // Unlike in the poller, an email deleted between the search and this fetch fails the step.
      if (!record) return failed(engine::step_error_from_api(std::move(record.error())));
      if (gmail_filters_match(filters, *record)) return registry::StepOutput{std::move(*record), std::nullopt};
    }
  }
  return plain("No email in this mailbox matches these settings yet.");
}

}  // namespace talvick::pipelines::nodes::google
