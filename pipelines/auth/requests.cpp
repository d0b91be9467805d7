/*
 * Sends one API request on behalf of a stored account and turns the service's answer into a
 * response or a typed error. send_account_request loads the account, settles the address and holds
 * it to the provider's bases, then runs attempt, which gets the credential, rewrites the address
 * for the account's kind, builds headers and body, and sends. judge reads the answer as success,
 * failure or repeat, and a repeat leads to one more attempt with a forced renewal. A Call carries
 * the account, the request and the secrets sent so far through both attempts, so that
 * without_secrets can take them out of a failure's texts at the end. AWS accounts and Azure
 * registry hosts leave for their own senders before this path begins.
 */
#include "pipelines/auth/requests.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <iomanip>
#include <limits>
#include <map>
#include <locale>
#include <sstream>
#include <utility>
#include <variant>

#include "core/endpoints.h"
#include "core/http.h"
#include "core/json.h"
#include "core/random.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/url.h"
#include "pipelines/auth/answer_reading.h"
#include "pipelines/auth/aws_requests.h"
#include "pipelines/auth/azure.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/records.h"
#include "pipelines/auth/refusals.h"
#include "pipelines/auth/secret_texts.h"

namespace talvick::pipelines::auth {

namespace asio = core::asio;
using engine::ApiError;
using engine::ApiErrorKind;
using engine::ApiResponse;
using engine::ApiResult;

namespace {

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") as Unix milliseconds.
std::optional<std::uint64_t> http_date_ms(std::string_view text) {
  // Zeroed first, because get_time writes only the fields its format names and timegm reads the
  // others too.
  std::tm tm{};
  std::istringstream in{std::string(text)};
  // Day and month names are matched in the stream's locale, so the classic one is needed to read
  // the English names under any process locale.
  in.imbue(std::locale::classic());
  in >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S GMT");
  if (in.fail()) return std::nullopt;
  // timegm takes the fields as UTC, where mktime would shift them by the local zone. The date
  // above gives 784111777 s, so 784111777000 ms. A time before 1970 is negative and is refused, as
  // the cast to unsigned would turn it into a huge one.
  const std::time_t t = timegm(&tm);
  if (t < 0) return std::nullopt;
  return static_cast<std::uint64_t>(t) * 1000;
}


constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// The wait given for a Meta rate limit when the answer names neither a number of seconds nor a
// moment to wait for.
constexpr std::uint64_t kMetaWaitMs = 60'000;

// The answer headers a step may see, in this order.
constexpr std::string_view kKeptHeaders[] = {
    "etag",     "x-rate-limit-reset",    "location",          "last-modified", "x-poll-interval",
    "link",     "x-ratelimit-remaining", "x-ratelimit-reset", "x-oauth-scopes"};

// Makes the error side of a result. The status stays 0 where the caller has no HTTP status to
// give, as when the account can't be loaded or the service can't be reached.
std::unexpected<ApiError> failed(std::string message, std::uint16_t status = 0,
                                 core::Json body = nullptr) {
  ApiError e = ApiError::plain(std::move(message), status);
  e.body = std::move(body);
  return std::unexpected(std::move(e));
}

std::optional<std::string> header_of(const core::HttpResponse& answer, std::string_view name) {
  return visible_header(answer, name);
}

// Stops at the largest value instead of wrapping, so an absurdly long wait in seconds stays long
// rather than becoming a short one.
std::uint64_t times_1000(std::uint64_t n) { return n > kMaxU64 / 1000 ? kMaxU64 : n * 1000; }

// The integer at a JSON pointer, or nothing when the body isn't an object, the path is missing or
// the value is of another type (190.0 and "190" both give nothing). An exception from the pointer
// lookup also means nothing, so callers can probe a body of unknown shape.
std::optional<std::int64_t> signed_at(const core::Json& body, const char* pointer) {
  if (!body.is_object()) return std::nullopt;
  try {
    const core::Json::json_pointer p(pointer);
    if (!body.contains(p)) return std::nullopt;
    const auto& v = body.at(p);
    if (v.is_number_integer()) return v.get<std::int64_t>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The same lookup for strings. A number in the pointer walks into an array, as in
// "/error/details/0/reason", which reads the first entry of "details".
std::optional<std::string> text_at(const core::Json& body, const char* pointer) {
  if (!body.is_object()) return std::nullopt;
  try {
    const core::Json::json_pointer p(pointer);
    if (body.contains(p) && body.at(p).is_string()) return body.at(p).get<std::string>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The address

// The full address of the step's path: a full https address as it is, a relative path joined to
// the first base. A relative path that could leave the base is refused.
std::optional<std::string> full_address(const Provider& provider, std::string_view path) {
  // A full address isn't judged here: send_account_request still holds it to the provider's bases
  // or to the one Cloud Run form.
  if (path.starts_with("https://")) return std::string(path);
  if (provider.api_bases.empty()) return std::nullopt;
  // A path that starts with "//" names another host by the URL rules, and some parsers read a
  // backslash as a slash, so either could lead away from the base.
  if (path.starts_with("//") || path.find('\\') != std::string_view::npos) return std::nullopt;
  // A colon before the first "/", "?" or "#" would make the front a scheme. So "mailto:x" is
  // refused, while "v1/items:list" passes, its colon coming after a slash.
  const auto first_special = path.find_first_of("/?#");
  if (path.substr(0, first_special).find(':') != std::string_view::npos) return std::nullopt;
  // The query and fragment are cut off first, since ".." means a step upwards only in the path.
  std::string_view segments = path.substr(0, std::min(path.find_first_of("?#"), path.size()));
  std::size_t at = 0;
  // The bound includes the size itself, so that the empty segment after a trailing slash is read
  // and ends the loop. In "a/%2e%2e/b" the second segment decodes to ".." and the path is refused.
  while (at <= segments.size()) {
    auto slash = segments.find('/', at);
    const std::string_view raw = segments.substr(at, slash == std::string_view::npos ? segments.npos : slash - at);
    // Only a segment with an escape reads as something else once decoded.
    if (raw == ".." || (raw.find('%') != std::string_view::npos && core::percent_decode(raw) == ".."))
      return std::nullopt;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  // Leading slashes are dropped only when the base ends in one, so a base ending "/v1/" and the
  // path "/me" join as "/v1/me" without a doubled slash.
  std::string base = provider.api_bases.front();
  while (path.starts_with('/') && base.ends_with('/')) path.remove_prefix(1);
  return base + std::string(path);
}

}  // namespace

// Tests the shape of a region name, not whether the region exists: two to four parts joined by
// dashes, at most 40 characters, the last one a digit. "europe-west1" splits into "europe" and
// "west1" and passes; "europe1" is a single part with a digit in it and fails.
bool is_gcp_region(std::string_view text) {
  if (text.empty() || text.size() > 40) return false;
  if (text.back() < '0' || text.back() > '9') return false;
  std::size_t parts = 0;
  std::size_t at = 0;
  while (true) {
    const auto dash = text.find('-', at);
    const std::string_view part =
        text.substr(at, dash == std::string_view::npos ? text.npos : dash - at);
    // A leading, trailing or doubled dash leaves an empty part and fails here.
    if (part.empty()) return false;
    for (char c : part) {
      const bool letter = c >= 'a' && c <= 'z';
      const bool digit = c >= '0' && c <= '9';
      // The count is still 0 while the first part is read, so digits are accepted only from the
      // second part on.
      if (!letter && !(digit && parts > 0)) return false;
    }
    ++parts;
    if (dash == std::string_view::npos) break;
    at = dash + 1;
  }
  return parts >= 2 && parts <= 4;
}

// The accepted set has a single capital, "A", so an escaped colon written "%3A" passes while other
// capitals don't. An empty segment has no foreign characters, so the caller tests for emptiness
// itself.
bool segment_has_foreign_chars(std::string_view segment) {
  return std::any_of(segment.begin(), segment.end(), [](char c) {
    return !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '%' || c == 'A');
  });
}

bool is_cloud_run_revision_path(std::string_view address) {
  // The regional form of the Cloud Run API: the API's base address with "{region}-" put in front
  // of its host, followed by one revision's path and nothing else (no trailing "/", no query),
  // read as text so that nothing a parser would mend lets another address pass.
  const std::string base = core::endpoints()->google_run;
  const auto scheme_end = base.find("://");
  if (scheme_end == std::string::npos) return false;
  const std::string_view scheme = std::string_view(base).substr(0, scheme_end + 3);
  const std::string host_suffix = "-" + base.substr(scheme_end + 3);
  constexpr std::string_view kPrefix = "apis/serving.knative.dev/v1/namespaces/";
  if (!address.starts_with(scheme)) return false;
  std::string_view rest = address.substr(scheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view host = rest.substr(0, slash);
  // The suffix is tested first, so the subtraction that cuts the region out can't go below zero.
  if (!host.ends_with(host_suffix) ||
      !is_gcp_region(host.substr(0, host.size() - host_suffix.size())))
    return false;
  rest = rest.substr(slash + 1);
  if (!rest.starts_with(kPrefix)) return false;
  rest = rest.substr(kPrefix.size());
  // What is left must be project, word and revision with exactly two slashes between them. A
  // missing slash or a third one, even at the very end, is refused.
  const auto first = rest.find('/');
  if (first == std::string_view::npos) return false;
  const auto second = rest.find('/', first + 1);
  if (second == std::string_view::npos || rest.find('/', second + 1) != std::string_view::npos)
    return false;
  const std::string_view project = rest.substr(0, first);
  const std::string_view word = rest.substr(first + 1, second - first - 1);
  const std::string_view revision = rest.substr(second + 1);
  const auto lower_or_digit = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  // Dots are accepted in a project, so ".." needs its own test. The first character must be a
  // lowercase letter or digit, which keeps an escape from opening the segment.
  if (project.empty() || project.size() > 120 || !lower_or_digit(project.front()) ||
      project.find("..") != std::string_view::npos || segment_has_foreign_chars(project))
    return false;
  if (word != "revisions") return false;
  // Only lowercase letters, digits and dashes are accepted here, so "?", "#" and "%" fail, and
  // that is what keeps a query or a fragment out.
  if (revision.empty() || revision.size() > 63) return false;
  for (char c : revision)
    if (!lower_or_digit(c) && c != '-') return false;
  return true;
}

namespace {

// A base address as parsed, read once per thread for each base text (the bases of a table of
// endpoints stay the same for as long as it is in use).
const std::optional<core::Url>& parsed_base_address(const std::string& base) {
  // One map per thread needs no lock. A base that can't be parsed is remembered as empty and not
  // parsed again. The returned reference holds until the map is cleared at 256 entries, so a
  // caller must not keep it over a later call.
  thread_local std::map<std::string, std::optional<core::Url>, std::less<>> parsed;
  if (auto it = parsed.find(base); it != parsed.end()) return it->second;
  if (parsed.size() >= 256) parsed.clear();
  return parsed.emplace(base, core::parse_url(base)).first->second;
}

// The address as parse_url reads it, which is the same for the same text: the reading of the
// thread's last address is kept for its next request, as a check's requests often go to one
// address one after another (a GraphQL service's, a list's pages).
std::optional<core::Url> parsed_address(std::string_view address) {
  struct Last {
    std::string text;
    std::optional<core::Url> url;
    // True only while text and url belong together. Without it an empty address would match the
    // fresh, never filled entry.
    bool held = false;
  };
  thread_local Last last;
  if (last.held && last.text == address) return last.url;
  // Lowered before the update, so that an exception from the parsing or the copying leaves an
  // unused entry and not a new address paired with an old text.
  last.held = false;
  last.url = core::parse_url(address);
  last.text.assign(address);
  last.held = true;
  return last.url;
}

// The address as parsed when it is under one of the bases by text, and by the parsed host, port
// and path as well.
std::optional<core::Url> on_a_base(const Provider& provider, std::string_view address) {
  auto url = parsed_address(address);
  if (!url) return std::nullopt;
  for (const auto& base : provider.api_bases) {
    if (!address.starts_with(base)) continue;
    const auto& parsed_base = parsed_base_address(base);
    // A base that can't be parsed is passed over, and the next one still gets its chance.
    if (!parsed_base) continue;
    if (url->scheme == parsed_base->scheme && url->host == parsed_base->host &&
        url->port == parsed_base->port && url->path.starts_with(parsed_base->path))
      return url;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The body

std::string json_text(const core::Json& value) { return core::to_json_text(value); }

// A header that is already there wins, whatever its case, so a content type set by the provider or
// the step is kept and isn't sent twice.
void set_header_once(core::HttpHeaders& headers, std::string_view name, std::string value) {
  for (const auto& [n, v] : headers)
    if (ascii_iequal(n, name)) return;
  headers.emplace_back(std::string(name), std::move(value));
}

// The placeholder key and text of a bot kind ("chat_id" "me", "recipient_id" "owner").
std::optional<std::pair<std::string_view, std::string_view>> bot_placeholder(std::string_view kind) {
  if (kind == "telegram-bot") return std::pair<std::string_view, std::string_view>{"chat_id", "me"};
  if (kind == "discord-bot") return std::pair<std::string_view, std::string_view>{"recipient_id", "owner"};
  return std::nullopt;
}

// A match must be whole: a top-level string member of a JSON object, or a multipart part with that
// name and exactly those bytes. Form and raw byte bodies don't match, so they go out as they are.
bool has_placeholder(const engine::RequestBody& body, std::string_view key, std::string_view text) {
  if (auto* json = std::get_if<engine::JsonBody>(&body)) {
    if (!json->value.is_object()) return false;
    auto it = json->value.find(key);
    return it != json->value.end() && it->is_string() && it->get<std::string>() == text;
  }
  if (auto* multipart = std::get_if<engine::MultipartBody>(&body)) {
    return std::any_of(multipart->parts.begin(), multipart->parts.end(),
                       [&](const auto& p) { return p.name == key && p.bytes == text; });
  }
  return false;
}

// A chat that is a complete decimal number becomes a JSON number and everything else stays a
// string: "-100123" turns into -100123, while "@news" and "12x" stay text.
core::Json telegram_chat_value(const std::string& chat) {
  if (!chat.empty()) {
    // strtoll sets errno when a number is out of range but doesn't clear it on success, so an old
    // value would look like an overflow.
    errno = 0;
    char* end = nullptr;
    // An out-of-range number stays a string. strtoll would also skip leading blanks and accept a
    // "+", which the test of the first character rules out; for a lone "-" it reads nothing and
    // end stays on the dash.
    const long long n = std::strtoll(chat.c_str(), &end, 10);
    if (errno == 0 && end && *end == '\0' && (chat[0] == '-' || (chat[0] >= '0' && chat[0] <= '9')))
      return core::Json(static_cast<std::int64_t>(n));
  }
  return core::Json(chat);
}

// A quote would close the quoted name and a line break would start a new header line inside the
// multipart body, so each becomes "_".
std::string quoted_name(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == '"' || c == '\r' || c == '\n') c = '_';
  return out;
}

// ---------------------------------------------------------------------------------------------
// The judgement

struct Judged {
  // Repeat comes with an empty result that nobody reads. It asks for one more attempt with a
  // renewed credential.
  enum class Kind { Success, Repeat, Failure } kind;
  ApiResult result;
};

// The state that both attempts of one request share. send_account_request owns it and keeps it
// alive while the attempts are suspended.
struct Call {
  std::shared_ptr<AccountsContext> accounts;
  Account account;
  std::shared_ptr<const Provider> held_provider;  // keeps `provider` alive
  // Points into the object that held_provider owns, so the two must be set from the same pointer.
  const Provider& provider;
  engine::ApiRequest request;
  std::uint64_t now_ms = 0;
  // Once true, kept and cached tokens are passed over, the renewal is forced and judge no longer
  // answers Repeat. This is what limits a request to two attempts.
  bool reauthenticated = false;
  std::optional<core::Url> parsed_address;  // the step's address as parsed on its way in
  // What the attempts sent in secret: the service's texts are read without them.
  SecretTexts secrets;
};

// The order of the tests matters, as the first that fits returns: plain text, success, Slack's
// refusals inside a 2xx, a refused token, Jira's 401, bots, then the rest. The answer's body may
// be moved out, so the caller must not read it afterwards.
Judged judge(Call& call, const std::string& address, core::HttpResponse& answer,
             std::optional<std::string> jira_site) {
  const std::uint16_t status = static_cast<std::uint16_t>(answer.status);
  const std::string_view kind = call.account.client_id;
  const std::string_view provider = call.account.provider;
  // Only a 2xx answer is handed over unparsed. Another status goes on, so that the service's error
  // can still be read from its JSON.
  if (call.request.answer_as_text && status >= 200 && status < 300) {
    ApiResponse response;
    response.headers = kept_answer_headers(answer);
    if (jira_site) response.headers.emplace_back("x-talvick-jira-site", *jira_site);
    if (!answer.body.empty()) response.text = std::move(answer.body);
    response.status = status;
    return {Judged::Kind::Success, std::move(response)};
  }
  // A body that isn't JSON leaves a null value, in which the lookups below find nothing.
  auto parsed = core::parse_json(answer.body);
  core::Json body = parsed ? std::move(*parsed) : core::Json();
  // Only addresses under Slack's first base are held to its "ok" member; its other addresses are
  // judged by HTTP status alone.
  const bool slack_web =
      provider == "slack" && !call.provider.api_bases.empty() && address.starts_with(call.provider.api_bases.front());
  const bool bot = is_bot_account_kind(kind);
  const bool meta = provider == "whatsapp" || provider == "instagram";
  const bool two_xx = status >= 200 && status < 300;
  // Three outcomes are kept apart: true, false, and absent or not a boolean.
  const auto ok_member = [&]() -> std::optional<bool> {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find("ok");
    if (it == body.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };

  // Slack and Telegram can report a failure inside a 2xx answer. Slack must say "ok": true, so a
  // missing member is a failure. Telegram fails only on an explicit false, so an answer without
  // the member, such as a file's bytes, still succeeds.
  bool success = two_xx;
  if (two_xx && slack_web) success = ok_member() == true;
  if (two_xx && bot && provider == "telegram" && ok_member() == false) success = false;
  if (success) {
    ApiResponse response;
    response.headers = kept_answer_headers(answer);
    if (jira_site) response.headers.emplace_back("x-talvick-jira-site", *jira_site);
    // A download (a request with its own size cap) keeps its bytes even when they read as JSON.
    if ((body.is_null() || call.request.size_cap) && !answer.body.empty()) response.text = answer.body;
    // Moved only after the null test above has read it. A body that is the JSON literal null also
    // counts as null there, so its text is kept.
    response.body = std::move(body);
    response.status = status;
    return {Judged::Kind::Success, std::move(response)};
  }

  if (slack_web && two_xx) {
    std::string code = "unknown_error";
    if (body.is_object() && body.contains("error") && body["error"].is_string())
      code = body["error"].get<std::string>();
    // A request made as the user isn't repeated, and neither is one that has already been renewed:
    // both report Slack's code as a failure.
    if (is_slack_auth_error(code) && !call.reauthenticated && !call.request.as_user)
      return {Judged::Kind::Repeat, {}};
    return {Judged::Kind::Failure,
            failed(slack_error_message(code, body, call.account.display_name, call.request.as_user),
                   slack_error_status(code), body)};
  }

  // A refused token isn't always a 401: a webhook says it with code 10015 in the body and Meta
  // with error code 190, under whatever status they use. After the renewal such an answer goes on
  // to the sentences below.
  const bool refused = status == 401 ||
                       (kind == "discord-webhook" && whole_member(body, "code") == 10015u) ||
                       (meta && signed_at(body, "/error/code") == 190);
  // Jira's 401 is left out because the next block ends it without a second attempt.
  if (refused && !call.reauthenticated && !(provider == "jira" && status == 401))
    return {Judged::Kind::Repeat, {}};

  if (provider == "jira" && status == 401) {
    // The scope mismatch has to be tested first. It becomes a 403 and leaves the stored sign-in
    // alone, while any other 401 from Jira removes that sign-in.
    if (is_jira_scope_mismatch(body))
      return {Judged::Kind::Failure, failed(std::string(kJiraScopeMismatch), 403, body)};
    std::string message = jira_error_message(header_of(answer, "x-seraph-loginreason"));
    drop_account_sign_in(*call.accounts, call.account, message, call.now_ms);
    return {Judged::Kind::Failure, failed(std::move(message), 401, body)};
  }

  const auto retry_after = header_of(answer, "retry-after");
  if (bot) {
    if (provider == "telegram") {
      std::string description;
      if (body.is_object() && body.contains("description") && body["description"].is_string())
        description = body["description"].get<std::string>();
      // The wait comes from the body, in seconds: "parameters": {"retry_after": 5} gives a wait of
      // 5000 ms.
      ApiError e = ApiError::plain(telegram_refusal_message(status, description), status);
      e.body = body;
      if (body.is_object() && body.contains("parameters")) {
        if (auto wait = whole_member(body["parameters"], "retry_after")) {
          e.kind = ApiErrorKind::Wait;
          e.wait_ms = times_1000(*wait);
        }
      }
      return {Judged::Kind::Failure, std::unexpected(std::move(e))};
    }
    // Bot accounts of any provider but Telegram are read in Discord's form. The wait may come from
    // the body or the header and is already in milliseconds, so it isn't multiplied here.
    std::string text;
    if (body.is_object() && body.contains("message") && body["message"].is_string())
      text = body["message"].get<std::string>();
    ApiError e = ApiError::plain(
        discord_refusal_message(status, whole_member(body, "code").value_or(0), text), status);
    e.body = body;
    if (auto wait = discord_retry_after_ms(body, retry_after)) {
      e.kind = ApiErrorKind::Wait;
      e.wait_ms = *wait;
    }
    return {Judged::Kind::Failure, std::unexpected(std::move(e))};
  }

  // Other refusals.
  std::uint16_t s = status;
  // A moment in Unix milliseconds, unlike the waits, which are lengths of time. It is turned into
  // a length at the end.
  std::optional<std::uint64_t> reset_ms;
  bool out_of_credits = false;
  bool meta_wait = false;
  // The header gives Unix seconds, so 1700000000 becomes 1700000000000. It is looked at only
  // without a Retry-After, which takes precedence.
  if (provider == "x" && s == 429 && !retry_after) {
    if (auto r = header_of(answer, "x-rate-limit-reset"))
      if (auto n = whole_decimal(*r)) reset_ms = times_1000(*n);
  }
  if (provider == "x" && s == 402) out_of_credits = true;
  // GitHub also reports rate limits as 403. With a Retry-After, or with "0" requests remaining,
  // the status becomes 429 and so misses the permission wording below; any other 403 stays one.
  if (provider == "github" && s == 403) {
    if (retry_after) {
      s = 429;
    } else if (header_of(answer, "x-ratelimit-remaining") == "0") {
      s = 429;
      if (auto r = header_of(answer, "x-ratelimit-reset"))
        if (auto n = whole_decimal(*r)) reset_ms = times_1000(*n);
    }
  }
  if (meta) {
    // The code in the body decides here whatever the HTTP status was, so a rate limit sent under
    // another status is still reported as 429.
    if (auto code = signed_at(body, "/error/code"); code && is_meta_rate_limit_code(*code)) {
      s = 429;
      meta_wait = true;
    }
  }
  std::string message;
  if (slack_web) {
    message = s == 429 ? "Slack asked Talvick to slow down"
                       : fmt::format("{} answered HTTP {}", call.provider.name, s);
  } else if (auto own = service_error_text(body, answer.body)) {
    message = std::move(*own);
  } else {
    message = fmt::format("{} answered HTTP {}", call.provider.name, s);
  }
  // Tests the adjusted status, so a 403 that was recognised as a rate limit doesn't ask the user
  // for a permission.
  if (s == 403) {
    // Each service tells of a missing permission in its own way: a reason in the first detail, the
    // word "scope" in Asana's message in any case, or one of three Microsoft codes. A missing
    // member compares as unequal.
    const bool missing_permission =
        text_at(body, "/error/details/0/reason") == "ACCESS_TOKEN_SCOPE_INSUFFICIENT" ||
        (provider == "asana" && core::to_lower(message).find("scope") != std::string::npos) ||
        (provider == "microsoft" && [&] {
          auto code = text_at(body, "/error/code");
          return code == "ErrorAccessDenied" || code == "Authorization_RequestDenied" ||
                 code == "AccessDenied";
        }());
    if (missing_permission)
      message = call.account.email + " hasn't allowed this. Click \"Allow in " + call.provider.name +
                "\" on the pipeline.";
    // Comes after the permission sentence so that it replaces it: for an account with its own
    // Google client, a disabled Gmail API is the more exact cause.
    if (provider == "google" && call.account.own_client && is_gmail_api_disabled(body, address))
      message = "Turn on the Gmail API in your Google project, then try again.";
  }
  if (out_of_credits)
    message = "Your X developer account is out of credits, so X refused this. Add credits at " +
              core::endpoints()->x_developer + " (Billing), then run it again.";
  // Added only when the message doesn't contain it yet, as the service's own text may already
  // include these details.
  if (auto details = text_at(body, "/error/error_data/details");
      details && message.find(*details) == std::string::npos)
    message += ": " + *details;
  std::optional<std::uint64_t> numeric_retry;
  if (retry_after) numeric_retry = whole_decimal(core::trim(*retry_after));
  // Retry-After is seconds or an HTTP date (RFC 9110); a date is a wait until then.
  if (retry_after && !numeric_retry) {
    // No reset moment has been read above when there is a Retry-After, so this replaces nothing. A
    // text that is neither a number nor a date is ignored.
    if (auto until = http_date_ms(core::trim(*retry_after)))
      reset_ms = *until;
  }
  if (numeric_retry) message += " (retry after " + *retry_after + " s)";

  ApiError e = ApiError::plain(std::move(message), s);
  // Moved last, because the permission and detail lookups above still read it.
  e.body = std::move(body);
  // A number of seconds comes first, then a reset moment, then the fixed wait for Meta. "30" gives
  // 30000 ms. Without any of them the error keeps its plain kind.
  if (numeric_retry) {
    e.kind = ApiErrorKind::Wait;
    e.wait_ms = times_1000(*numeric_retry);
  } else if (reset_ms) {
    e.kind = ApiErrorKind::Wait;
    // At least one second is waited. A reset 400 ms ahead gives 1000 and one 30000 ms ahead gives
    // 30000. The comparison also keeps a moment already past from wrapping in the unsigned
    // subtraction.
    e.wait_ms = *reset_ms > call.now_ms ? std::max<std::uint64_t>(*reset_ms - call.now_ms, 1000) : 1000;
  } else if (meta_wait) {
    e.kind = ApiErrorKind::Wait;
    e.wait_ms = kMetaWaitMs;
  }
  return {Judged::Kind::Failure, std::unexpected(std::move(e))};
}

// A failure's texts (its sentence and the service's body) without what the call sent in secret.
ApiResult without_secrets(const SecretTexts& secrets, ApiResult result) {
  // A success passes through unchanged; only failure texts are rewritten.
  if (result) return result;
  result.error().message = secrets.hide(result.error().message);
  result.error().body = secrets.hide_json(result.error().body);
  return result;
}

// ---------------------------------------------------------------------------------------------
// One attempt

struct Attempt {
  // Done covers failures too, namely those that a fresh token wouldn't mend.
  enum class Kind { Done, Repeat } kind;
  ApiResult result;
};

// Makes one complete try and stops at the first step that fails. The request's parts are copied
// rather than moved out of the call, because a second try has to send them again.
asio::awaitable<Attempt> attempt(Call& call, const std::string& address) {
  const std::string_view kind = call.account.client_id;
  const std::string_view provider_key = call.account.provider;
  auto& accounts = *call.accounts;
  const auto done = [](ApiResult r) { return Attempt{Attempt::Kind::Done, std::move(r)}; };

  // 5. The credential: a token of the Azure resource the address belongs to, else the sign-in's.
  std::string token;
  // The keychain text the sign-in's token was read from, when it was: only Jira's is asked for
  // (its site is in it too); no other request copies the entry.
  const bool jira_token = kind == "personal-access-token" && provider_key == "jira";
  std::string keychain_text;
  if (auto scope = resource_scope_for_address(call.provider, address)) {
    // The step may choose the tenant with its own header. The first one counts, and the header is
    // left out when the request's headers are built.
    std::optional<std::string> tenant;
    for (const auto& [name, value] : call.request.headers)
      if (ascii_iequal(name, "x-talvick-tenant")) {
        tenant = value;
        break;
      }
    auto resource = co_await microsoft_resource_token(call.accounts, call.account.id, *scope, tenant,
                                                      call.now_ms, call.reauthenticated);
    if (!resource) co_return done(failed(resource.error().message, resource.error().status));
    token = std::move(*resource);
  } else {
    // The account as read for this call: the renewal reads it again only under its lock. A
    // token kept from an earlier read is taken as it is, without entering the renewal.
    std::optional<std::string> kept;
    // A token that the service has just refused must not be used again, so the second attempt
    // doesn't ask for a kept one.
    if (!call.reauthenticated)
      kept = kept_account_sign_in(accounts, call.account.id, call.account, call.now_ms,
                                  jira_token ? &keychain_text : nullptr);
    if (kept) {
      token = std::move(*kept);
    } else {
      auto credential = co_await renew_read_account_sign_in(
          call.accounts, call.account.id, core::Result<Account>(call.account), call.now_ms,
          call.reauthenticated ? Renewal::Forced : Renewal::IfDue, jira_token ? &keychain_text : nullptr,
          !call.reauthenticated);
      if (!credential) co_return done(failed(credential.error().message));
      token = std::move(*credential);
    }
  }
  // Each token is recorded as soon as it is known, so that a failure from any later step can have
  // it taken out.
  call.secrets.add(token);
  if (kind == "personal-access-token") call.secrets.add_paste(provider_key, token);

  // 6. Docker Hub wants a short-lived sign-in token for the pasted one, kept for 9 minutes.
  if (provider_key == "dockerhub" && kind == "personal-access-token") {
    // The suffix keeps this token apart from other tokens held for the same account in the same
    // cache.
    const std::string key = call.account.id + "|dockerhub";
    std::optional<std::string> cached;
    // On the second attempt the cached sign-in token is the refused one, so a new one is fetched.
    if (!call.reauthenticated) cached = cached_resource_token(accounts, key, call.now_ms);
    if (cached) {
      token = std::move(*cached);
    } else {
      if (!accounts.http) co_return done(failed("couldn't reach Docker Hub: no HTTP client"));
      auto exchanged = co_await dockerhub_sign_in(*accounts.http, call.provider, token);
      // A 401 here means that the pasted token itself was refused. The renewal is run for its
      // effect on the account and for its message if it fails; both ways end in a 401 failure.
      if (!exchanged && exchanged.error().http_status == 401) {
        auto renewed = co_await renew_account_sign_in(call.accounts, call.account.id, call.now_ms,
                                                      Renewal::Forced);
        if (!renewed) co_return done(failed(renewed.error().message, 401));
        co_return done(failed("Docker Hub refused the account's token.", 401));
      }
      if (!exchanged)
        co_return done(failed(exchanged.error().message,
                              static_cast<std::uint16_t>(exchanged.error().http_status)));
      cache_resource_token(accounts, key, *exchanged, call.now_ms + 540'000);
      token = std::move(*exchanged);
    }
    call.secrets.add(token);
  }

  // 6. Slack acting as the user.
  if (provider_key == "slack" && call.request.as_user) {
    if (!accounts.secrets) co_return done(failed("The system keyring isn't available."));
    auto slack = accounts.secrets ? load_slack_credential(*accounts.secrets, call.account.id)
                                  : core::Result<std::optional<SlackCredential>>();
    if (!slack) co_return done(failed(slack.error().message));
    // An entry without a user token counts as missing.
    if (!*slack || (*slack)->user_token.empty())
      co_return done(failed("Its Slack tokens are missing from the keyring."));
    // Takes the place of the account token read above, which stays on the list of secrets.
    token = (*slack)->user_token;
    call.secrets.add(token);
  }

  // 7. The method.
  const std::string& method = call.request.method;
  // Only the characters that HTTP allows in a method name pass, so a space or a line break can't
  // change the request line. all_of is true for an empty text, hence the separate test.
  if (method.empty() ||
      !std::all_of(method.begin(), method.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
      }))
    co_return done(failed("invalid HTTP method"));

  // 8. The final address by kind.
  std::string final_address = address;
  std::optional<std::string> jira_site;
  static const std::string kNoBase;
  const std::string& first_base = call.provider.api_bases.empty() ? kNoBase : call.provider.api_bases.front();
  // Telegram takes the token in the path. With the base B, "BsendMessage" becomes
  // "Bbot{token}/sendMessage", and "Bfile/a.jpg" becomes "Bfile/bot{token}/a.jpg".
  if (kind == "telegram-bot") {
    std::string_view rest = std::string_view(address).substr(first_base.size());
    final_address = rest.starts_with("file/")
                        ? first_base + "file/bot" + token + "/" + std::string(rest.substr(5))
                        : first_base + "bot" + token + "/" + std::string(rest);
  } else if (kind == "discord-webhook") {
    auto bot = accounts.secrets ? load_bot_credential(*accounts.secrets, call.account.id)
                                : core::Result<std::optional<BotCredential>>(std::nullopt);
    if (!bot) co_return done(failed(bot.error().message));
    if (!*bot || (*bot)->oauth.access_token.empty())
      co_return done(failed("Its token is missing from the keyring."));
    // A step writes "webhooks/@self" in place of the real address, and whatever follows it is
    // kept. The webhook's address is itself the credential, so it joins the secrets and no
    // authorization header is sent.
    const std::string prefix = first_base + "webhooks/@self";
    if (!address.starts_with(prefix)) co_return done(failed("A webhook can only post messages."));
    call.secrets.add((*bot)->webhook_url);
    final_address = (*bot)->webhook_url + address.substr(prefix.size());
  } else if (kind == "personal-access-token" && provider_key == "whatsapp") {
    // The pasted text holds the phone's id before its first colon. With "123:abc", the path
    // "/v1/@phone/messages" becomes "/v1/123/messages".
    const auto colon = token.find(':');
    const std::string phone = colon == std::string::npos ? std::string() : token.substr(0, colon);
    std::string replaced;
    std::string_view rest = final_address;
    for (auto at = rest.find("/@phone/"); at != std::string_view::npos; at = rest.find("/@phone/")) {
      replaced += std::string(rest.substr(0, at)) + "/" + phone + "/";
      // 8 is the length of "/@phone/". The search goes on behind it, so text that was put in isn't
      // searched again.
      rest.remove_prefix(at + 8);
    }
    final_address = replaced + std::string(rest);
  } else if (jira_token) {
    const std::string refused = fmt::format("{} isn't a Jira API address.", address);
    // The keychain text read along with the token is preferred, so that site and token come from
    // the same entry. It is empty when the token came another way, and then the entry is loaded.
    auto jira = !keychain_text.empty()
                    ? core::Result<std::optional<JiraCredential>>(jira_credential_of(keychain_text))
                : accounts.secrets ? load_jira_credential(*accounts.secrets, call.account.id)
                                   : core::Result<std::optional<JiraCredential>>(std::nullopt);
    if (!jira) co_return done(failed(jira.error().message));
    if (!*jira) co_return done(failed(std::string(kJiraSiteMissing)));
    if (!address.starts_with(first_base)) co_return done(failed(refused));
    const std::string rest = address.substr(first_base.size());
    const std::string path = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
    // Escapes are looked for in lowercase, so "%2E" is caught like "%2e". Only the path is held to
    // the rules on dots, slashes and "@", so ".." inside a query value is accepted; a "#" is
    // refused anywhere.
    const std::string lower_path = core::to_lower(path);
    if ((!path.empty() && (path.starts_with('/') || path.find("..") != std::string::npos ||
                           path.find('\\') != std::string::npos || path.find("//") != std::string::npos ||
                           path.find('@') != std::string::npos)) ||
        lower_path.find("%2e") != std::string::npos || lower_path.find("%2f") != std::string::npos ||
        rest.find('#') != std::string::npos)
      co_return done(failed(refused));
    final_address = jira_api_base((*jira)->site) + rest;
    // The joined address is parsed and tested once more against the account's site, since the
    // checks above saw only text.
    auto parsed = core::parse_url(final_address);
    if (!parsed || !jira_address_allowed((*jira)->site, *parsed)) co_return done(failed(refused));
    // Goes to judge, which hands it to the step as an extra header on a successful answer.
    jira_site = "https://" + (*jira)->site.host;
  }
  if (call.provider.base_override && final_address.starts_with("https://")) {
    std::string base = *call.provider.base_override;
    while (base.ends_with('/')) base.pop_back();
    final_address = base + "/" + final_address.substr(8);
  }

  // 9. Parse (the step's address was parsed on its way in), then the query pairs.
  // The parsed address is taken by the first attempt; a second one parses it again.
  std::optional<core::Url> url;
  if (final_address == address && call.parsed_address) {
    url = std::move(call.parsed_address);
    call.parsed_address.reset();
  } else {
    url = core::parse_url(final_address);
  }
  if (!url) co_return done(failed("bad address"));
  // The pairs follow a query that is already in the address: "a=1" and "b=2" give "a=1&b=2". An
  // empty query counts as none, so the result doesn't begin with "&".
  if (!call.request.query.empty()) {
    const std::string pairs = core::form_urlencode(call.request.query);
    url->query = url->query && !url->query->empty() ? *url->query + "&" + pairs : pairs;
  }

  // 10. and 11. Headers and authorization.
  core::HttpHeaders headers;
  headers.reserve(call.provider.api_headers.size() + call.request.headers.size() + 2);
  headers.insert(headers.end(), call.provider.api_headers.begin(), call.provider.api_headers.end());
  // A step can't set its own authorization, and the tenant header is meant for the token lookup
  // above, so neither is sent.
  for (const auto& [name, value] : call.request.headers) {
    if (ascii_iequal(name, "authorization") || ascii_iequal(name, "x-talvick-tenant")) continue;
    headers.emplace_back(name, value);
  }
  // Stays empty for webhooks and Telegram bots, whose secret is part of the address.
  std::optional<std::string> authorization;
  if (kind == "discord-bot") {
    authorization = "Bot " + token;
  } else if (kind == "discord-webhook" || kind == "telegram-bot") {
  } else if (kind == "personal-access-token") {
    authorization = pasted_token_authorization(provider_key, token);
  } else {
    authorization = "Bearer " + token;
  }
  if (authorization) {
    // Recorded before the value is moved into the headers.
    call.secrets.add_authorization(*authorization);
    headers.emplace_back("authorization", std::move(*authorization));
  }

  // 12. Bot placeholders: a copy of the step's body only when one is filled in.
  std::optional<engine::RequestBody> filled;
  if (auto placeholder = bot_placeholder(kind);
      placeholder && has_placeholder(call.request.body, placeholder->first, placeholder->second)) {
    // The step's own body keeps its placeholder, so a second attempt can fill it in afresh.
    engine::RequestBody& body = filled.emplace(call.request.body);
    auto bot = accounts.secrets ? load_bot_credential(*accounts.secrets, call.account.id)
                                : core::Result<std::optional<BotCredential>>(std::nullopt);
    if (!bot) co_return done(failed(bot.error().message, 400));
    if (!*bot) co_return done(failed("Its token is missing from the keyring.", 400));
    std::string value;
    if (kind == "telegram-bot") {
      value = (*bot)->me_chat;
      if (value.empty())
        co_return done(failed("Link your phone first: Pipelines → Accounts → Telegram → Link my phone.", 400));
    } else {
      value = (*bot)->owner_id;
      if (value.empty())
        co_return done(failed("Discord didn't say who owns this bot. Click Check on its card in Pipelines → Accounts.", 400));
    }
    // {"chat_id": "me"} with the linked chat "42" becomes {"chat_id": 42}, while a Discord owner's
    // id is sent as a string.
    if (auto* json = std::get_if<engine::JsonBody>(&body)) {
      json->value[std::string(placeholder->first)] =
          kind == "telegram-bot" ? telegram_chat_value(value) : core::Json(value);
    } else if (auto* multipart = std::get_if<engine::MultipartBody>(&body)) {
      multipart->parts = replace_multipart_part(std::move(multipart->parts), placeholder->first, value);
    }
  }

  // 13. The body.
  const engine::RequestBody& body = filled ? *filled : call.request.body;
  core::HttpRequest http;
  http.method = method;
  // As read above (form-encoded query pairs joined to it read back as they are): the client
  // takes it as it is, so its text is not written out for it.
  http.parsed_url = std::move(*url);
  if (auto* json = std::get_if<engine::JsonBody>(&body)) {
    http.body = json_text(json->value);
    set_header_once(headers, "content-type", "application/json");
  } else if (auto* bytes = std::get_if<engine::BytesBody>(&body)) {
    http.body = bytes->bytes;
  } else if (auto* form = std::get_if<engine::FormBody>(&body)) {
    http.body = core::form_urlencode(form->pairs);
    set_header_once(headers, "content-type", "application/x-www-form-urlencoded");
  } else if (auto* multipart = std::get_if<engine::MultipartBody>(&body)) {
    auto made = multipart_text(multipart->parts);
    http.body = std::move(made.body);
    set_header_once(headers, "content-type", "multipart/form-data; boundary=" + made.boundary);
  }
  http.headers = std::move(headers);
  // A redirect comes back as the answer, so the authorization header isn't carried to another
  // host. The one redirect that is followed is handled below, without that header.
  http.max_redirects = 0;
  // A post, a message sent, a file uploaded reaches the service once, or the step says it may
  // have arrived: never a second time on libcurl's own retry. A POST that only reads may be.
  http.send_once = method != "GET" && method != "HEAD" && !call.request.reads_only;
  http.connect_limit = std::chrono::milliseconds(10'000);
  http.total_limit = kAccountRequestLimit;
  // A download into a file is held to its own cap only: nothing of it stays in memory.
  http.size_cap = call.request.sink >= 0 && call.request.size_cap
                      ? *call.request.size_cap
                      : std::min(kAccountAnswerCap, call.request.size_cap.value_or(kAccountAnswerCap));

  // A download into the caller's open file: a successful answer's body goes there piece by piece
  // (under the cap); another answer's body is kept to be read as one.
  struct Sink {
    // Shared by the callbacks, which leave with the request when it is moved to the client, and by
    // this coroutine, which reads the outcome afterwards.
    int fd = -1;
    bool to_file = false;
    bool write_failed = false;
    std::string kept;
  };
  // Only a download has one.
  auto sink = call.request.sink >= 0 ? std::make_shared<Sink>() : nullptr;
  // Also used for the OneDrive download below, which writes to the same file through the same
  // sink.
  auto attach_sink = [&](core::HttpRequest& r) {
    if (call.request.sink < 0) return;
    sink->fd = call.request.sink;
    // Decided anew for each head: a redirect sets to_file to false, and the storage host's 200
    // then sets it to true. Clearing kept drops the redirect's body.
    r.on_head = [sink](const core::HttpResponse& head) {
      sink->to_file = head.status >= 200 && head.status < 300;
      sink->kept.clear();
      return true;
    };
    r.on_body = [sink](std::string_view piece) {
      if (!sink->to_file) {
        sink->kept.append(piece);
        return true;
      }
      // write may take only a part of the piece, so the rest is offered again. A call broken off
      // by a signal is repeated; any other failure, or no progress, ends the transfer.
      while (!piece.empty()) {
        const ssize_t n = ::write(sink->fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          sink->write_failed = true;
          return false;
        }
        piece.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    };
  };
  // Gives a refusal's body back to the answer so that judge can read the service's error. A
  // successful body is already in the file.
  auto take_kept = [&](core::HttpResponse& a) {
    if (sink && !sink->to_file) a.body = std::move(sink->kept);
  };
  attach_sink(http);

  // 14. Send.
  if (!accounts.http) co_return done(failed("Couldn't reach " + call.provider.name + ": no HTTP client"));
  // Read now because the request is moved away on the next line and the redirected download needs
  // the same cap.
  const std::uint64_t size_cap = http.size_cap;
  auto answer = co_await accounts.http->send(std::move(http));
  // Tested before the answer, since a failed write ends the transfer and would otherwise be
  // reported as an unreachable service.
  if (sink && sink->write_failed) co_return done(failed("Couldn't write the download to its file."));
  // The size error is known only by the beginning of the client's message, so the two texts must
  // stay in step. It becomes a 413 when the step set a cap of its own.
  if (!answer && call.request.size_cap &&
      answer.error().message.starts_with("the answer is larger than"))
    co_return done(failed(fmt::format("{}'s answer was too large: {}", call.provider.name,
                                      answer.error().message),
                          413));
  if (!answer) co_return done(failed(fmt::format("Couldn't reach {}: {}", call.provider.name, answer.error().message)));
  take_kept(*answer);

  // A OneDrive download answers with a redirect to a storage host, fetched without the token.
  if (provider_key == "microsoft" && method == "GET" &&
      (answer->status == 302 || answer->status == 303 || answer->status == 307)) {
    if (auto location = header_of(*answer, "location")) {
      auto target = core::parse_url(*location);
      const auto& suffixes = core::endpoints()->onedrive_download_suffixes;
      // Only https and a host with one of the known endings is followed, compared in lowercase.
      // Any other redirect goes to judge as it is.
      if (target && target->scheme == "https" && target->host &&
          std::any_of(suffixes.begin(), suffixes.end(), [&](const std::string& s) {
            return core::to_lower(*target->host).ends_with(s);
          })) {
        // A new request that takes over none of the first one's headers, which is how the token
        // stays behind.
        core::HttpRequest download;
        download.url = target->text();
        download.total_limit = std::chrono::milliseconds(300'000);
        download.size_cap = size_cap;
        attach_sink(download);
        auto fetched = co_await accounts.http->send(std::move(download));
        if (sink && sink->write_failed) co_return done(failed("Couldn't write the download to its file."));
        if (!fetched && call.request.size_cap && fetched.error().message.starts_with("the answer is larger than"))
          co_return done(failed("Couldn't download from OneDrive: " + fetched.error().message, 413));
        if (!fetched) co_return done(failed("Couldn't download from OneDrive: " + fetched.error().message));
        take_kept(*fetched);
        // From here on the storage host's answer is the one that is judged.
        answer = std::move(fetched);
      }
    }
  }

  // 15. and 16. Read and judge.
  Judged judged = judge(call, final_address, *answer, jira_site);
  if (judged.kind == Judged::Kind::Repeat) co_return Attempt{Attempt::Kind::Repeat, {}};
  co_return done(std::move(judged.result));
}

}  // namespace

// Docker Hub's sign-in token for a pasted "user:token"

asio::awaitable<core::Result<std::string>> dockerhub_sign_in(core::HttpClient& http,
                                                             const Provider& provider,
                                                             const std::string& secret) {
  if (!provider.token_sign_in) co_return core::fail("this service takes no pasted tokens");
  // Split at the first colon, so the token may contain more of them: "ann:ab:c" gives the name
  // "ann" and the token "ab:c".
  const auto colon = secret.find(':');
  if (colon == std::string::npos) co_return core::fail("the Docker username is missing");
  core::HttpRequest request;
  request.method = "POST";
  request.url = provider.token_sign_in->check_url;
  request.headers = {{"User-Agent", product_user_agent()}, {"Content-Type", "application/json"}};
  request.body = core::to_json_text(
      core::Json{{"identifier", secret.substr(0, colon)}, {"secret", secret.substr(colon + 1)}});
  request.total_limit = std::chrono::milliseconds(30'000);
  auto answer = co_await http.send(std::move(request));
  if (!answer) co_return core::fail("couldn't reach Docker Hub: " + answer.error().message);
  auto json = core::parse_json(answer->body);
  const core::Json body = json ? std::move(*json) : core::Json();
  if (answer->status >= 200 && answer->status < 300) {
    // A 2xx answer without a usable token falls through and is reported below with its status.
    if (auto token = text_at(body, "/access_token"); token && !token->empty()) co_return *token;
  }
  // 403 is reported as 401 as well, because attempt tests for 401 to tell a refused token from
  // other failures.
  if (answer->status == 401 || answer->status == 403)
    co_return core::fail(core::Error("Docker Hub refused the username and token").with_status(401));
  std::string detail;
  if (auto m = text_at(body, "/message"); m && !m->empty()) {
    detail = ": " + *m;
  } else if (auto d = text_at(body, "/detail"); d && !d->empty()) {
    detail = ": " + *d;
  }
  // A server that repeats the request must not have the token shown.
  SecretTexts sent;
  sent.add_paste(provider.id, secret);
  detail = sent.hide(detail);
  co_return core::fail(core::Error(fmt::format("Docker Hub didn't give a sign-in token (HTTP {}){}",
                                               answer->status, detail))
                           .with_status(static_cast<int>(answer->status)));
}

engine::Pairs kept_answer_headers(const core::HttpResponse& answer) {
  // One pass over the answer's headers finds the first of each kept name (the one header_of
  // reads); those that are visible text are kept, in the kept names' order.
  std::array<const std::string*, std::size(kKeptHeaders)> first{};
  for (const auto& [name, value] : answer.headers) {
    for (std::size_t i = 0; i < first.size(); ++i) {
      // A name that has been found is passed over, so the first of several equal headers counts.
      // The lengths are compared first to spare most of the text comparisons.
      if (first[i] || name.size() != kKeptHeaders[i].size() || !core::iequals_ascii(name, kKeptHeaders[i]))
        continue;
      first[i] = &value;
      break;
    }
  }
  engine::Pairs kept;
  // When the first value isn't visible text the header is left out, even if a later one with the
  // same name would do.
  for (std::size_t i = 0; i < first.size(); ++i)
    if (first[i] && is_visible_text(*first[i])) kept.emplace_back(std::string(kKeptHeaders[i]), *first[i]);
  return kept;
}

void drop_account_sign_in(AccountsContext& accounts, const Account& account, std::string message,
                          std::uint64_t now_ms) {
  // The copy in memory goes as well as the keyring entry, or the next request would still use the
  // removed sign-in. The result of the removal is ignored.
  accounts.reads.drop_secret(account.id);
  if (accounts.secrets) (void)accounts.secrets->remove(account_secret_entry(account.id));
  // An account already marked keeps its earlier message.
  if (!account.needs_relogin) mark_account_needs_relogin(accounts, account, std::move(message), now_ms);
}

MultipartText multipart_text(const std::vector<engine::MultipartPart>& parts) {
  std::string boundary;
  // A boundary that occurs inside a part's bytes would cut that part short, so a new one is drawn
  // until none contains it.
  do {
    boundary = "talvick-" + core::new_id();
  } while (std::any_of(parts.begin(), parts.end(),
                       [&](const auto& p) { return p.bytes.find(boundary) != std::string::npos; }));
  std::string body;
  for (const auto& part : parts) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + quoted_name(part.name) + "\"";
    if (part.file_name) body += "; filename=\"" + quoted_name(*part.file_name) + "\"";
    body += "\r\n";
    if (part.content_type) body += "Content-Type: " + *part.content_type + "\r\n";
    body += "\r\n";
    body += part.bytes;
    body += "\r\n";
  }
  // The two closing dashes mark the end of the body. With no parts, this line is the whole body.
  body += "--" + boundary + "--\r\n";
  return {std::move(boundary), std::move(body)};
}

// The arguments are taken by value because the coroutine may be suspended long after the caller's
// own copies are gone.
asio::awaitable<ApiResult> send_account_request(std::shared_ptr<AccountsContext> accounts,
                                                std::string account_id, engine::ApiRequest request,
                                                std::uint64_t now_ms) {
  if (!accounts) co_return failed("Pipelines are unavailable.");
  // 1. The account.
  auto account = load_account(*accounts, account_id);
  if (!account) co_return failed(account.error().message);
  // 2. Roads of their own.
  if (account->provider == "aws") {
    auto signed_answer = co_await send_aws_request(accounts, std::move(*account), std::move(request), now_ms);
    co_return signed_answer;
  }
  if (account->provider == "microsoft") {
    // A registry host isn't held to the provider's bases, so it has to be recognised before the
    // address check below would refuse it.
    if (auto registry = is_acr_host(request.path)) {
      auto read = co_await acr_registry_request(accounts, std::move(*account), std::move(*registry),
                                                std::move(request), now_ms);
      co_return read;
    }
  }
  // 3. The provider.
  auto provider = accounts->providers ? accounts->providers(account->provider) : nullptr;
  // Reached both when no table of providers is set and when the table doesn't know the account's
  // provider.
  if (!provider) co_return failed(fmt::format("Unknown provider {}.", account->provider));
  // 4. The address.
  auto address = full_address(*provider, request.path);
  // The one exception to the rule on bases: reading a single Cloud Run revision, whose regional
  // host isn't a base itself. Other methods and other providers don't get it.
  const bool cloud_run_get = provider->id == "google" && request.method == "GET" && address &&
                             is_cloud_run_revision_path(*address);
  std::optional<core::Url> parsed = address ? on_a_base(*provider, *address) : std::nullopt;
  // Refused before any credential is read, so a foreign address costs no keychain access and no
  // renewal.
  if (!address || (!parsed && !cloud_run_get))
    co_return failed(fmt::format("{} isn't a {} API address.", request.path, provider->name));

  // Taken before the pointer is moved into the call. Moving a shared pointer leaves the object in
  // place, so the reference stays good.
  const Provider& entry = *provider;
  Call call{accounts, std::move(*account), std::move(provider), entry, std::move(request), now_ms, false,
            std::move(parsed)};
  Attempt first = co_await attempt(call, *address);
  // Cleaned only here, at the end, when the list holds all the secrets this attempt recorded;
  // after the second attempt it covers both.
  if (first.kind == Attempt::Kind::Done) co_return without_secrets(call.secrets, std::move(first.result));
  // The service refused the token: the next request reads the keychain again.
  accounts->reads.drop_secret(call.account.id);
  call.reauthenticated = true;
  Attempt second = co_await attempt(call, *address);
  if (second.kind == Attempt::Kind::Done) co_return without_secrets(call.secrets, std::move(second.result));
  // judge asks for a repeat only before the renewal, so this closes the case of a second Repeat
  // without a third attempt.
  co_return failed(fmt::format("{} refused the account's sign-in.", call.provider.name), 401);
}

}  // namespace talvick::pipelines::auth
