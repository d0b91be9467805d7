/*
 * Carries the Azure steps' requests to the host's account call and reads the settings and resource
 * ids those requests are built from. Listings go through arm_list_all, which sends each page
 * through azure_call; there a refusal for missing rights gets advice in place of its message.
 * Settings readers report failures as ApiError too, marked so that azure_step_error can tell them
 * from a service's answer. Lookups in JSON rest on member(), which gives null instead of failing,
 * so missing and wrongly typed values take the same path.
 */
#include "pipelines/nodes/azure/arm.h"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "core/endpoints.h"
#include "core/shared_text.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/registry/choice_setting.h"

namespace talvick::pipelines::nodes::azure {

namespace {

constexpr std::string_view kReaderAdvice =
    "Your account can't read this in Azure. Give it the Reader role on the subscription or resource group (Access "
    "control (IAM) in the Azure portal).";
constexpr std::string_view kLogReaderAdvice =
    "Your account can't read this workspace's logs. In Azure, give it the Log Analytics Reader role on the workspace "
    "(or Reader on its resource group).";

// Other 403 answers, and those whose body isn't an object, keep the message they came with.
bool is_rights_refusal(const ApiError& e) {
  if (e.status != 403 || !e.body.is_object()) return false;
  const Json& code = member(e.body, {"error", "code"});
  if (!code.is_string()) return false;
  const auto& c = code.get_ref<const std::string&>();
  return c == "AuthorizationFailed" || c == "InsufficientAccessError" || c == "Forbidden";
}

}  // namespace

// The mark is a body that is the plain text "settings", together with status 0;
// is_settings_problem tests for both. Changing either here means changing it there.
ApiError settings_problem(std::string message) {
  ApiError e = ApiError::plain(std::move(message));
  e.body = "settings";  // services' error bodies are objects: this one is ours
  return e;
}

bool is_settings_problem(const ApiError& e) { return e.status == 0 && e.body.is_string() && e.body == "settings"; }

registry::StepError azure_step_error(ApiError error) {
  if (is_settings_problem(error)) return registry::not_retryable(std::move(error.message));
  return engine::step_error_from_api(std::move(error));
}

// The table is built once and never changed, so the row pointers handed out by azure_service_kind
// stay valid. The order matters to resource_noun, which takes the first row that matches.
const std::vector<AzureService>& azure_services() {
  static const std::vector<AzureService> table = {
      {"web", "App Service and Functions", "Microsoft.Web/sites", "app",
       {"AppServiceConsoleLogs", "FunctionAppLogs", "AppExceptions", "AppTraces"}},
      {"containerapp", "Container Apps", "Microsoft.App/containerApps", "container app",
       {"ContainerAppConsoleLogs", "AppExceptions", "AppTraces"}},
      {"vm", "Virtual machines", "Microsoft.Compute/virtualMachines", "VM", {"Syslog", "Event"}},
      {"aks", "Kubernetes (AKS)", "Microsoft.ContainerService/managedClusters", "AKS cluster", {"ContainerLogV2"}},
      {"sql", "SQL databases", "Microsoft.Sql/servers/databases", "database", {}},
      {"everything", "Everything", "", "",
       {"AppServiceConsoleLogs", "FunctionAppLogs", "AppExceptions", "AppTraces", "ContainerAppConsoleLogs",
        "ContainerLogV2", "Syslog", "Event"}},
  };
  return table;
}

const AzureService* azure_service_kind(std::string_view key) {
  for (const auto& row : azure_services())
    if (row.key == key) return &row;
  return nullptr;
}

const AzureService* azure_service_of(const Json& value) {
  return value.is_string() ? azure_service_kind(value.get_ref<const std::string&>()) : nullptr;
}

// The result refers into `value` or to a shared null, so `value` must outlive it: don't pass a
// temporary and keep the reference. A step through something that isn't an object gives null, and
// an empty path gives `value` itself.
const Json& member(const Json& value, std::initializer_list<std::string_view> path) {
  static const Json kNull;
  const Json* at = &value;
  for (auto key : path) {
    if (!at->is_object()) return kNull;
    auto it = at->find(std::string(key));
    if (it == at->end()) return kNull;
    at = &*it;
  }
  return *at;
}

// A missing member, one that isn't text and an empty text all give "", so callers can't tell them
// apart.
std::string text_member(const Json& object, std::string_view key) {
  const Json& v = member(object, {key});
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Changes just the bytes A to Z, so the length stays the same and other UTF-8 letters are left as
// they are, whatever the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "/x/orders-api/" gives "orders-api"; a text of nothing but slashes gives "".
std::string last_path_segment(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

std::expected<Json, ApiError> azure_call(engine::PipelineHost& host, const std::string& account_id,
                                         ApiRequest request) {
  const std::string log_base = core::endpoints()->azure_log_analytics + "/v1/";
  // Has to be settled before the call, which moves the request and its path away.
  const bool log_analytics = request.path.starts_with(log_base);
  auto answer = host.account_call(account_id, std::move(request));
  if (answer) return std::move(answer->body);
  ApiError e = std::move(answer.error());
  // Just the message is replaced; status and body stay for azure_step_error to judge by.
  if (is_rights_refusal(e)) e.message = std::string(log_analytics ? kLogReaderAdvice : kReaderAdvice);
  return std::unexpected(std::move(e));
}

bool is_arm_next_link(const Json& link) {
  // The added "/" ties the match to the end of the host part: an address that merely begins with
  // the same characters doesn't pass.
  return link.is_string() && link.get_ref<const std::string&>().starts_with(core::endpoints()->azure_management + "/");
}

void with_directory(ApiRequest& request, std::string_view directory) {
  if (!directory.empty()) request.headers.emplace_back("x-talvick-tenant", std::string(directory));
}

std::expected<std::vector<Json>, ApiError> arm_list_all(engine::PipelineHost& host, const std::string& account_id,
                                                       std::string_view directory, ApiRequest request,
                                                       int page_limit, bool* cut) {
  std::vector<Json> out;
  // Set before the first request, so the caller's flag is defined on a failure as well.
  if (cut) *cut = false;
  with_directory(request, directory);
  for (int page = 1;; ++page) {
    auto body = azure_call(host, account_id, std::move(request));
    if (!body) return std::unexpected(std::move(body.error()));
    const Json& value = member(*body, {"value"});
    if (value.is_array())
      for (const auto& v : value) out.push_back(v);
    const Json& next = member(*body, {"nextLink"});
    // Tested before the page limit, so `cut` means that more was waiting. With a limit of 3, a
    // list of exactly 3 pages leaves it false and one of 5 pages sets it. A limit of 0 still sends
    // one request.
    if (!is_arm_next_link(next)) break;
    if (page >= page_limit) {
      if (cut) *cut = true;
      break;
    }
    request = ApiRequest{};
    request.method = "GET";
    request.path = next.get<std::string>();
    // The fresh request has no headers, so without this the later pages would be asked for without
    // the directory.
    with_directory(request, directory);
  }
  return out;
}

bool is_resource_group_name(std::string_view text) {
  // The limit counts bytes, not characters: a name with letters outside ASCII reaches it sooner.
  if (text.empty() || text.size() > 90) return false;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, n] = core::decode_utf8(text, i);
    // Letters and digits of any script pass, judged by whole code points; U+FFFD is refused by
    // name.
    const bool ok = c == '-' || c == '.' || c == '_' || c == '(' || c == ')' ||
                    (c != 0xFFFD && u_isalnum(static_cast<UChar32>(c)));
    if (!ok) return false;
    i += n;
  }
  return true;
}

// `lower_id` must already be in lower case; just the type is lowered here. The closing "/" asks
// for a name after the type, so an id that ends in ".../microsoft.web/sites" doesn't match.
bool has_provider_type(std::string_view lower_id, std::string_view resource_type) {
  const std::string needle = "/providers/" + ascii_lower(resource_type) + "/";
  return lower_id.find(needle) != std::string_view::npos;
}

std::optional<std::string> resource_noun(std::string_view resource_id, const AzureService* service) {
  const std::string lower = ascii_lower(resource_id);
  // Choosing "everything" works like choosing no service: the noun comes from the table, or is
  // "resource".
  if (service && service->key != "everything") {
    if (has_provider_type(lower, service->resource_type)) return std::string(service->noun);
    return std::nullopt;
  }
  for (const auto& row : azure_services())
    if (!row.resource_type.empty() && has_provider_type(lower, row.resource_type)) return std::string(row.noun);
  return std::string("resource");
}

std::string subscription_label(const Json& settings) {
  const std::string name = text_member(settings, "subscriptionName");
  if (!name.empty()) return name;
  const std::string value = text_member(settings, "subscription");
  const auto slash = value.find('/');
  // "d/s1" gives "s1", and a value without a slash is shown whole.
  return slash == std::string::npos ? value : value.substr(slash + 1);
}

// Finds the "resourceGroups" segment in any case and returns the one after it as written. An id
// that ends there, or has no such segment, gives "".
std::string resource_group_of(std::string_view resource_id) {
  bool next = false;
  std::size_t start = 0;
  while (start <= resource_id.size()) {
    auto end = resource_id.find('/', start);
    if (end == std::string_view::npos) end = resource_id.size();
    const std::string_view segment = resource_id.substr(start, end - start);
    if (next) return std::string(segment);
    if (ascii_lower(segment) == "resourcegroups") next = true;
    start = end + 1;
  }
  return {};
}

Json azure_choice_setting(std::string_view title, std::string_view what, const std::vector<std::string_view>& after) {
  return registry::choice_setting("azure", title, what, after, 600);
}

std::expected<SubscriptionSetting, ApiError> subscription_setting(const Json& settings) {
  const std::string value(core::trim_white_space(text_member(settings, "subscription")));
  SubscriptionSetting out;
  const auto slash = value.find('/');
  if (slash == std::string::npos) {
    out.subscription = value;
  } else {
    out.directory = value.substr(0, slash);
    out.subscription = value.substr(slash + 1);
  }
  // The split is at the first "/", so in "a/b/c" the subscription would be "b/c" and is refused
  // here. The group-name rule serves for both parts. An empty directory passes, an empty
  // subscription doesn't.
  if (!is_resource_group_name(out.subscription) || (!out.directory.empty() && !is_resource_group_name(out.directory)))
    return std::unexpected(settings_problem("Choose a subscription in this step's settings."));
  return out;
}

// Unlike subscription_setting, this checks nothing: without a slash the directory is empty,
// otherwise it is the trimmed text before the slash.
std::string directory_of_setting(const Json& settings) {
  const std::string value = text_member(settings, "subscription");
  const auto slash = value.find('/');
  return slash == std::string::npos ? std::string() : std::string(core::trim_white_space(value.substr(0, slash)));
}

// Leading slashes go because the base adds its own. Encoding piece by piece keeps the separators:
// "my group" becomes "my%20group" while "/" stays.
std::string arm_url(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string out = core::endpoints()->azure_management + "/";
  const auto pieces = encode_path_segments(path);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '/';
    out += pieces[i];
  }
  return out;
}

// The value isn't trimmed, so a single space counts as a choice.
std::optional<std::string> chosen_one(const Json& settings, std::string_view key, bool everything_counts_as_all) {
  const std::string value = text_member(settings, key);
  if (value.empty() || value == "*" || (everything_counts_as_all && value == "everything")) return std::nullopt;
  return value;
}

// No separator is put before `id`, which therefore has to begin with "/"; it goes into the link
// unencoded.
std::string portal_link(std::string_view directory, std::string_view id) {
  const std::string& portal = core::endpoints()->azure_portal;
  if (!directory.empty()) return fmt::format("{}/#@{}/resource{}", portal, directory, id);
  return fmt::format("{}/#resource{}", portal, id);
}

// "o'brien" becomes "o''brien"; the caller adds the outer quotes.
std::string odata_quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

}  // namespace talvick::pipelines::nodes::azure
