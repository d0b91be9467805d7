/*
 * Talks JMAP to Fastmail through the host's account call and turns the answers into values, or
 * into errors with a sentence for the user. A mail operation takes the account id and addresses
 * from jmap_session, posts one method call with jmap_call under a short call id, and lets
 * jmap_method_response pick the answer with that id before any field is read. jmap_email_set
 * fetches its own session, while the other mail operations take one from the caller. Errors of the
 * account call pass through unchanged, except for a refused capability. No state is kept between
 * calls.
 */
#include "pipelines/jmap/jmap.h"

#include <fmt/format.h>

#include "core/endpoints.h"
#include "core/shared_text.h"
#include "pipelines/engine/invoke.h"

namespace talvick::pipelines::jmap {
namespace {

// Used when an answer arrived but has the wrong shape; a request that failed keeps the host's own
// error instead.
ApiError foreign_answer() { return ApiError::plain(std::string(kForeignAnswer), 500); }

// The search goes on behind the inserted text, so a value that itself holds `from` isn't replaced
// again. `from` must not be empty: an empty text is found at every position and the loop would
// never end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::vector<std::string> mail_capabilities() {
  return {std::string(kCoreCapability), std::string(kMailCapability)};
}
std::vector<std::string> sending_capabilities() {
  return {std::string(kCoreCapability), std::string(kMailCapability),
          std::string(kSubmissionCapability)};
}

std::string session_address() { return core::endpoints()->fastmail_api + "/jmap/session"; }

// Two ids are in play: `account_id` names the account whose sign-in the host uses, while the
// session's account_id is the JMAP id that goes into method calls and download addresses.
ApiOr<JmapSession> jmap_session(PipelineHost& host, const std::string& account_id) {
  engine::ApiRequest request;
  request.path = session_address();
  request.method = "GET";
  auto answer = host.account_call(account_id, std::move(request));
  // Passed on whole, so a throttled request keeps its status 429 and its kind for the caller.
  if (!answer) return std::unexpected(std::move(answer.error()));
  const Json& body = answer->body;
  JmapSession session;
  // A body that isn't an object leaves the account id empty and so ends in the 403 below, like a
  // session without a mail account.
  if (body.is_object()) {
    auto primary = body.find("primaryAccounts");
    if (primary != body.end()) session.account_id = core::json_text_member(*primary, kMailCapability);
  }
  // Checked before the API address, so a sign-in without mail access gets advice the user can
  // follow even if "apiUrl" is missing too.
  if (session.account_id.empty()) {
    return std::unexpected(ApiError::plain(
        "This Fastmail sign-in can't read mail. Allow Talvick to read your mail and try again "
        "(with a pasted API token: make a new one with Email ticked).",
        403));
  }
  session.api_url = core::json_text_member(body, "apiUrl");
  session.download_url = core::json_text_member(body, "downloadUrl");
  session.upload_url = core::json_text_member(body, "uploadUrl");
  session.username = core::json_text_member(body, "username");
  // The one address that must be there. The download and upload templates and the username stay
  // empty when they are missing or aren't text.
  if (session.api_url.empty()) return std::unexpected(foreign_answer());
  return session;
}

// Gives the entries of "methodResponses" as they came; an entry may be malformed or an error,
// which jmap_method_response sorts out. Success here means only that the batch was answered.
ApiOr<std::vector<Json>> jmap_call(PipelineHost& host, const std::string& account_id,
                                   const std::string& api_url,
                                   const std::vector<std::string>& capabilities,
                                   std::vector<Json> method_calls) {
  Json using_list = Json::array();
  for (const auto& c : capabilities) using_list.push_back(c);
  Json calls = Json::array();
  for (auto& c : method_calls) calls.push_back(std::move(c));
  engine::ApiRequest request;
  request.path = api_url;
  request.method = "POST";
  request.body = engine::JsonBody{Json{{"methodCalls", std::move(calls)}, {"using", std::move(using_list)}}};
  auto answer = host.account_call(account_id, std::move(request));
  if (!answer) {
    const ApiError& error = answer.error();
    // An unknown capability fails the whole request, so it comes as an HTTP 400 with a URN as its
    // type and not as a method response. It is rebuilt from the short name, so
    // "urn:ietf:params:jmap:error:unknownCapability" gets the same 403 and sentence as the method
    // error. Other types, such as "...:notJSON", pass on unchanged.
    if (error.status == 400 && error.body.is_object()) {
      const std::string type = core::json_text_member(error.body, "type");
      if (type.ends_with(":unknownCapability"))
        return std::unexpected(jmap_method_error(Json{{"type", "unknownCapability"}}));
    }
    return std::unexpected(std::move(answer.error()));
  }
  const Json& body = answer->body;
  if (!body.is_object()) return std::unexpected(foreign_answer());
  auto responses = body.find("methodResponses");
  if (responses == body.end() || !responses->is_array()) return std::unexpected(foreign_answer());
  return responses->get<std::vector<Json>>();
}

// The pointer leads into `responses`, so the caller must keep that vector alive and unchanged
// while using the result.
ApiOr<const Json*> jmap_method_response(const std::vector<Json>& responses,
                                        std::string_view method, std::string_view call_id) {
  for (const auto& entry : responses) {
    // The order of the tests matters: entry[2] may be read only once the entry is known to be an
    // array of at least three. Malformed entries are skipped, so one of them doesn't spoil the
    // rest of the batch.
    if (!entry.is_array() || entry.size() < 3 || !entry[2].is_string() ||
        entry[2].get_ref<const std::string&>() != call_id)
      continue;
    if (!entry[0].is_string()) continue;
    const auto& name = entry[0].get_ref<const std::string&>();
    // An error entry carries "error" in place of the method name, so it is tested before the name.
    // An entry with the right call id and another name is passed over, since one JMAP call can be
    // answered by several entries.
    if (name == "error") return std::unexpected(jmap_method_error(entry[1]));
    if (name == method) return &entry[1];
  }
  return std::unexpected(foreign_answer());
}

ApiError jmap_method_error(const Json& arguments) {
  std::string type = core::json_text_member(arguments, "type");
  // A missing type, or one that isn't text, counts as "serverFail" and gives 500. The member is
  // looked for first because reading a missing key of a const object is undefined.
  if (!arguments.is_object() || !arguments.contains("type") || !arguments["type"].is_string())
    type = "serverFail";
  // 400 stands for the types not listed below, such as "invalidArguments".
  std::uint16_t status = 400;
  if (type == "serverFail") {
    status = 500;
  } else if (type == "serverUnavailable" || type == "serverPartialFail") {
    status = 503;
  } else if (type == "forbidden" || type == "accountNotFound" || type == "accountReadOnly" ||
             type == "unknownCapability" || type == "accountNotSupportedByMethod") {
    status = 403;
  }
  std::string detail = type;
  if (arguments.is_object() && arguments.contains("description") &&
      arguments["description"].is_string())
    detail = fmt::format("{}: {}", type, arguments["description"].get<std::string>());
  // Narrower than the 403 group above: "accountReadOnly" and "accountNotFound" also get 403, but
  // with the short sentence and no advice about access.
  const bool access = type == "forbidden" || type == "unknownCapability" ||
                      type == "accountNotSupportedByMethod";
  std::string message =
      access ? fmt::format("Fastmail didn't allow this ({}). The sign-in may need more access: open "
                           "the step and allow it (with a pasted API token: make a new one with "
                           "Email, and Email submission for sending, and without Read-only access).",
                           detail)
             : fmt::format("Fastmail refused the request ({}).", detail);
  return ApiError::plain(std::move(message), status);
}

// Nothing is returned whenever no refusal of `id` can be found, also when `arguments` isn't an
// object or `key` is missing or null. A caller that needs proof of success has to look for it
// elsewhere in the answer.
std::optional<std::string> jmap_set_error(const Json& arguments, std::string_view key,
                                          std::string_view id) {
  if (!arguments.is_object()) return std::nullopt;
  auto refused = arguments.find(key);
  if (refused == arguments.end() || !refused->is_object()) return std::nullopt;
  auto entry = refused->find(id);
  if (entry == refused->end()) return std::nullopt;
  // An entry for the id is a refusal even when it is empty, so there must be a reason to give: {}
  // becomes "refused".
  std::string type = "refused";
  if (entry->is_object() && entry->contains("type") && (*entry)["type"].is_string())
    type = (*entry)["type"].get<std::string>();
  // The description comes first and the type in brackets, as in "Bad keyword (invalidProperties)";
  // jmap_method_error puts them the other way round.
  std::string reason = type;
  if (entry->is_object() && entry->contains("description") && (*entry)["description"].is_string())
    reason = fmt::format("{} ({})", (*entry)["description"].get<std::string>(), type);
  // Entries that aren't text are left out: the type "invalidRecipients" with ["x", 5, "y"] gives
  // "invalidRecipients: x, y".
  if (entry->is_object() && entry->contains("invalidRecipients")) {
    auto addresses = core::json_array_strings((*entry)["invalidRecipients"]);
    if (!addresses.empty()) reason = fmt::format("{}: {}", reason, fmt::join(addresses, ", "));
  }
  return reason;
}

ApiOr<std::vector<Json>> jmap_email_get(PipelineHost& host, const std::string& account_id,
                                        const JmapSession& session,
                                        const std::vector<std::string>& ids,
                                        const std::vector<std::string>& properties) {
  // No ids means no request, so callers can pass an empty query result straight on.
  if (ids.empty()) return std::vector<Json>{};
  Json call = Json::array(
      {"Email/get", Json{{"accountId", session.account_id}, {"ids", ids}, {"properties", properties}},
       "g"});
  auto responses = jmap_call(host, account_id, session.api_url, mail_capabilities(), {std::move(call)});
  if (!responses) return std::unexpected(std::move(responses.error()));
  auto arguments = jmap_method_response(*responses, "Email/get", "g");
  if (!arguments) return std::unexpected(std::move(arguments.error()));
  const Json& args = **arguments;
  // An answer without a list reads as no emails and not as a failure. The list can also be shorter
  // than `ids`, because unknown ids are left out of it, so match emails by "id" and not by
  // position.
  if (!args.is_object() || !args.contains("list") || !args["list"].is_array())
    return std::vector<Json>{};
  return args["list"].get<std::vector<Json>>();
}

ApiOr<JmapQueryResult> jmap_email_query(PipelineHost& host, const std::string& account_id,
                                        const JmapSession& session, const Json& filter,
                                        std::uint64_t limit) {
  Json call = Json::array({"Email/query",
                           Json{{"accountId", session.account_id},
                                {"filter", filter},
                                {"sort", Json::array({Json{{"isAscending", false},
                                                           {"property", "receivedAt"}}})},
                                {"limit", limit}},
                           "q"});
  auto responses = jmap_call(host, account_id, session.api_url, mail_capabilities(), {std::move(call)});
  if (!responses) return std::unexpected(std::move(responses.error()));
  auto arguments = jmap_method_response(*responses, "Email/query", "q");
  if (!arguments) return std::unexpected(std::move(arguments.error()));
  const Json& args = **arguments;
  JmapQueryResult result;
  // Ids that aren't text are skipped. Each view is copied into a string of its own, because the
  // JSON it points into is gone once this function returns.
  if (args.is_object() && args.contains("ids"))
    for (auto id : core::json_array_strings(args["ids"])) result.ids.emplace_back(id);
  result.query_state = core::json_text_member(args, "queryState");
  return result;
}

std::expected<void, StepError> jmap_email_set(PipelineHost& host, const std::string& account_id,
                                              const std::string& email_id, const Json& patch) {
  auto session = jmap_session(host, account_id);
  if (!session) return std::unexpected(engine::step_error_from_api(std::move(session.error())));
  // "update" maps the email's id to its patch; the same id is looked up under "notUpdated" below.
  Json call = Json::array({"Email/set",
                           Json{{"accountId", session->account_id}, {"update", Json{{email_id, patch}}}},
                           "u"});
  auto responses = jmap_call(host, account_id, session->api_url, mail_capabilities(), {std::move(call)});
  if (!responses) return std::unexpected(engine::step_error_from_api(std::move(responses.error())));
  auto arguments = jmap_method_response(*responses, "Email/set", "u");
  if (!arguments) return std::unexpected(engine::step_error_from_api(std::move(arguments.error())));
  // A refused change arrives inside an ordinary "Email/set" answer, so without this test it would
  // pass as a success. The closing false marks the error as not retryable.
  if (auto reason = jmap_set_error(**arguments, "notUpdated", email_id))
    return std::unexpected(StepError{core::ErrorKind::Other,
                                     fmt::format("Fastmail didn't change the email: {}", *reason),
                                     false});
  return {};
}

// The values are percent-encoded, braces too, so an id that holds "{name}" goes in as "%7Bname%7D"
// and the later replacements leave it alone. A placeholder may occur several times or not at all.
std::string blob_download_address(const JmapSession& session, const std::string& blob_id) {
  std::string address = session.download_url;
  replace_all(address, "{accountId}", core::encode_path_segment(session.account_id));
  replace_all(address, "{blobId}", core::encode_path_segment(blob_id));
  replace_all(address, "{name}", "message.eml");
  replace_all(address, "{type}", core::encode_path_segment("message/rfc822"));
  return address;
}

ApiOr<std::string> jmap_download_blob(PipelineHost& host, const std::string& account_id,
                                      const JmapSession& session, const std::string& blob_id,
                                      std::uint64_t cap) {
  engine::ApiRequest request;
  request.path = blob_download_address(session, blob_id);
  request.method = "GET";
  request.size_cap = cap;
  auto answer = host.account_call(account_id, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A download is taken from the answer's raw text, so an email that looks like JSON still comes
  // back byte for byte.
  if (!answer->text) return std::unexpected(foreign_answer());
  // A blob of exactly `cap` bytes passes. The test is made here as well as by the host, so the
  // result never exceeds the cap even if a host hands over more.
  if (answer->text->size() > cap)
    return std::unexpected(ApiError::plain("Fastmail's answer was too large.", kOverCapStatus));
  return std::move(*answer->text);
}

}  // namespace talvick::pipelines::jmap
