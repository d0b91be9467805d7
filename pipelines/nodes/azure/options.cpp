/*
 * Supplies the choices for the Azure, Container Apps and Container Registry steps. Each load
 * function picks a list by request.what, checks that the parent choices it depends on are made,
 * and calls Azure through the host with the step's account. The answers are filtered to entries
 * with a usable id and turned into CloudOption values. The list functions keep the ApiError, while
 * the load functions reduce it to a message. A subscription option carries its directory too,
 * because the later calls need both.
 */
#include "pipelines/nodes/azure/options.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/diag.h"
#include "core/endpoints.h"
#include "core/shared_text.h"
#include "core/unicode.h"
#include "pipelines/nodes/azure/aca.h"

namespace talvick::pipelines::nodes::azure {

namespace {

using registry::CloudOption;
using Options = std::vector<CloudOption>;

// Each directory costs a further listing, so an account with 12 directories has only the first ten
// read.
constexpr std::size_t kMostDirectories = 10;
// Counts the chosen subscription too, which leaves room for nine others.
constexpr std::size_t kMostWorkspaceSubscriptions = 10;

// The path goes in as given, without a leading slash and without encoding.
ApiRequest arm_get(std::string path, std::string_view version) {
  ApiRequest r;
  r.path = core::endpoints()->azure_management + "/" + path;
  r.query = {{"api-version", std::string(version)}};
  return r;
}

// Ignores case, and entries with equal names keep the order in which Azure returned them.
void sort_by_name(Options& options) {
  std::stable_sort(options.begin(), options.end(), [](const CloudOption& a, const CloudOption& b) {
    return core::to_lower(a.name) < core::to_lower(b.name);
  });
}

// Only the message survives here; callers that need the rest of the ApiError use the list
// functions directly.
core::Result<Options> plain(std::expected<Options, ApiError> listed) {
  if (!listed) return core::fail(core::ErrorKind::Other, listed.error().message);
  return std::move(*listed);
}

// A missing choice is handled as an empty one, so both go through subscription_setting, and a
// value it doesn't accept makes the callers ask for the subscription.
std::optional<SubscriptionSetting> parent_subscription(const registry::OptionListRequest& request) {
  auto it = request.parent.find("subscription");
  auto sub = subscription_setting(Json{{"subscription", it == request.parent.end() ? "" : it->second}});
  if (!sub) return std::nullopt;
  return std::move(*sub);
}

std::string parent_value(const registry::OptionListRequest& request, const char* key) {
  auto it = request.parent.find(key);
  return it == request.parent.end() ? std::string() : it->second;
}

}  // namespace

// Subscriptions belong to directories, so the directories are listed first and then each one is
// asked for its own. A directory that fails is logged and skipped, which keeps the others usable.
std::expected<Options, ApiError> list_azure_subscriptions(engine::PipelineHost& host, const std::string& account) {
  auto tenants = arm_list_all(host, account, "", arm_get("tenants", "2022-12-01"), 3);
  if (!tenants) return std::unexpected(std::move(tenants.error()));
  // Taken from the full answer, before the cap and the skips, so directory names can appear even
  // if just one directory yields options.
  const bool several = tenants->size() > 1;
  Options out;
  std::optional<ApiError> first_failure;
  for (std::size_t i = 0; i < tenants->size() && i < kMostDirectories; ++i) {
    const Json& t = (*tenants)[i];
    const Json& id = member(t, {"tenantId"});
    // The id becomes the first half of the option id and the directory of the next call, so one
    // that fails the name check is passed over.
    if (!id.is_string() || !is_resource_group_name(id.get_ref<const std::string&>())) continue;
    const std::string directory = id.get<std::string>();
    std::string label = directory;
    // Prefers the display name, then the default domain; the bare id remains when neither is text.
    if (const Json& n = member(t, {"displayName"}); n.is_string()) label = n.get<std::string>();
    else if (const Json& d = member(t, {"defaultDomain"}); d.is_string()) label = d.get<std::string>();
    auto subs = arm_list_all(host, account, directory, arm_get("subscriptions", "2022-12-01"), 5);
    if (!subs) {
      core::diag("pipelines: ", fmt::format("Azure directory {} can't be read: {}", label, subs.error().message));
      // Must follow the log line, which still reads the message that is moved away here. Only the
      // first failure is kept.
      if (!first_failure) first_failure = std::move(subs.error());
      continue;
    }
    for (const auto& s : *subs) {
      const Json& sid = member(s, {"subscriptionId"});
      if (!sid.is_string()) continue;
      const Json& st = member(s, {"state"});
      // An entry without a state is taken as enabled, so it stays in the list and shows no state.
      const std::string state = st.is_string() ? st.get<std::string>() : std::string("Enabled");
      if (state == "Deleted" || state == "Disabled") continue;
      CloudOption o;
      // Joined with a slash because a subscription can only be queried within its directory;
      // parent_subscription gets both parts back from the chosen value.
      o.id = directory + "/" + sid.get<std::string>();
      const Json& name = member(s, {"displayName"});
      o.name = name.is_string() ? name.get<std::string>() : sid.get<std::string>();
      // The directory is shown only when there are several, the state only when it isn't Enabled:
      // a subscription in state Warned under "Home" reads "Home · Warned", or just "Warned" with a
      // single directory.
      if (several) o.detail = state == "Enabled" ? label : fmt::format("{} · {}", label, state);
      else if (state != "Enabled") o.detail = state;
      out.push_back(std::move(o));
    }
  }
  sort_by_name(out);
  // The failure is reported only if no directory gave an option. An empty list without a failure
  // is a valid answer.
  if (out.empty() && first_failure) return std::unexpected(std::move(*first_failure));
  return out;
}

// The name serves as id as well, since a group is addressed by its name within the subscription.
std::expected<Options, ApiError> list_azure_resource_groups(engine::PipelineHost& host, const std::string& account,
                                                            std::string_view directory, std::string_view subscription) {
  auto listed = arm_list_all(host, account, directory,
                             arm_get("subscriptions/" + core::encode_path_segment(subscription) + "/resourcegroups",
                                     "2021-04-01"),
                             5);
  if (!listed) return std::unexpected(std::move(listed.error()));
  Options out;
  for (const auto& g : *listed) {
    const Json& name = member(g, {"name"});
    if (!name.is_string()) continue;
    CloudOption o{name.get<std::string>(), name.get<std::string>(), std::nullopt};
    if (const Json& l = member(g, {"location"}); l.is_string()) o.detail = l.get<std::string>();
    out.push_back(std::move(o));
  }
  sort_by_name(out);
  return out;
}

// A group of "*" leaves the group out of the path and so searches the whole subscription. The type
// is filtered by Azure, not here.
std::expected<Options, ApiError> list_azure_resources(engine::PipelineHost& host, const std::string& account,
                                                      std::string_view directory, std::string_view subscription,
                                                      std::string_view group, std::string_view type) {
  std::string path = "subscriptions/" + core::encode_path_segment(subscription);
  if (group != "*") path += "/resourceGroups/" + core::encode_path_segment(group);
  ApiRequest r = arm_get(path + "/resources", "2021-04-01");
  // The type is quoted for OData, so an apostrophe in it can't end the literal early.
  r.query.emplace_back("$filter", fmt::format("resourceType eq '{}'", odata_quoted(type)));
  auto listed = arm_list_all(host, account, directory, std::move(r), 5);
  if (!listed) return std::unexpected(std::move(listed.error()));
  Options out;
  for (const auto& item : *listed) {
    const Json& id = member(item, {"id"});
    // Entries without a well-formed resource id are dropped, because the id is what the step
    // stores and later uses.
    if (!id.is_string() || !is_azure_resource_id(id.get_ref<const std::string&>())) continue;
    CloudOption o;
    o.id = id.get<std::string>();
    const Json& name = member(item, {"name"});
    o.name = name.is_string() ? name.get<std::string>() : last_path_segment(o.id);
    // Across the whole subscription the group tells equal names apart; within one group that would
    // say nothing, so the location is shown instead.
    if (group == "*") {
      if (auto g = resource_group_of(o.id); !g.empty()) o.detail = g;
    } else if (const Json& l = member(item, {"location"}); l.is_string()) {
      o.detail = l.get<std::string>();
    }
    out.push_back(std::move(o));
  }
  sort_by_name(out);
  return out;
}

// The checks run from the least needed to the most: services come from a built-in table without an
// account, subscriptions need only the account, and the other lists need a subscription as well.
core::Result<Options> load_azure_options(engine::PipelineHost& host, const registry::OptionListRequest& request) {
  if (request.what == "services") {
    Options out;
    for (const auto& row : azure_services()) out.push_back({std::string(row.key), std::string(row.label), std::nullopt});
    return out;
  }
  if (!request.account_id) return core::fail(core::ErrorKind::Other, "Connect this step to a Microsoft account first.");
  const std::string& account = *request.account_id;
  if (request.what == "subscriptions") return plain(list_azure_subscriptions(host, account));
  // Tested before the subscription, so an unknown list isn't answered with a request to choose
  // one.
  const bool known = request.what == "resourceGroups" || request.what == "resources" || request.what == "workspaces";
  if (!known) return core::fail(core::ErrorKind::Other, fmt::format("Azure has no {} to choose.", request.what));
  auto sub = parent_subscription(request);
  if (!sub) return core::fail(core::ErrorKind::Other, "Choose the subscription first.");
  if (request.what == "resourceGroups")
    return plain(list_azure_resource_groups(host, account, sub->directory, sub->subscription));
  if (request.what == "resources") {
    const std::string group = parent_value(request, "resourceGroup");
    if (group.empty()) return core::fail(core::ErrorKind::Other, "Choose the resource group first.");
    // "*" isn't a group name but stands for all groups, so it skips the name check.
    if (group != "*" && !is_resource_group_name(group))
      return core::fail(core::ErrorKind::Other, "That resource group name isn't one Azure uses.");
    const std::string service = parent_value(request, "service");
    const AzureService* row = azure_service_kind(service);
    if (!row) {
      if (service.empty()) return core::fail(core::ErrorKind::Other, "Choose the service first.");
      return core::fail(core::ErrorKind::Other, fmt::format("Talvick can't list {} resources.", service));
    }
    // Stands for no single resource type, so it gets one fixed option and no call to Azure.
    if (row->key == "everything") return Options{{"everything", "Everything", std::nullopt}};
    return plain(list_azure_resources(host, account, sub->directory, sub->subscription, group, row->resource_type));
  }
  // Workspaces: the chosen subscription's first, then those of the directory's other
  // subscriptions (apps often send their logs to a shared one).
  std::vector<std::pair<std::string, std::string>> subs = {{sub->subscription, ""}};
  // A failure here is ignored on purpose of the if: the list then holds the chosen subscription
  // alone, which is already in subs with an empty name.
  if (auto others = arm_list_all(host, account, sub->directory, arm_get("subscriptions", "2022-12-01"), 2))
    for (const auto& s : *others) {
      const Json& sid = member(s, {"subscriptionId"});
      // The chosen subscription is in this answer too and would otherwise have its workspaces
      // listed twice.
      if (!sid.is_string() || sid.get_ref<const std::string&>() == sub->subscription) continue;
      if (text_member(s, "state") == "Disabled") continue;
      const Json& name = member(s, {"displayName"});
      subs.emplace_back(sid.get<std::string>(), name.is_string() ? name.get<std::string>() : sid.get<std::string>());
    }
  Options out;
  for (std::size_t i = 0; i < subs.size() && i < kMostWorkspaceSubscriptions; ++i) {
    const auto& [id, name] = subs[i];
    auto listed = arm_list_all(
        host, account, sub->directory,
        arm_get("subscriptions/" + core::encode_path_segment(id) + "/providers/Microsoft.OperationalInsights/workspaces",
                "2023-09-01"),
        2);
    if (!listed) {
      // Index 0 is the chosen subscription, whose failure has to be shown. Another one may be
      // closed to this account, and is left out.
      if (i == 0) return core::fail(core::ErrorKind::Other, listed.error().message);
      continue;
    }
    for (const auto& w : *listed) {
      const Json& wid = member(w, {"id"});
      if (!wid.is_string() || !is_azure_resource_id(wid.get_ref<const std::string&>())) continue;
      CloudOption o;
      o.id = wid.get<std::string>();
      const Json& wname = member(w, {"name"});
      o.name = wname.is_string() ? wname.get<std::string>() : last_path_segment(o.id);
      const std::string location = text_member(w, "location");
      // An empty name marks the chosen subscription, whose workspaces show only their location.
      // Others read like "Shared · westeurope", so it is clear where they live.
      if (!name.empty()) o.detail = fmt::format("{} · {}", name, location);
      else if (!location.empty()) o.detail = location;
      out.push_back(std::move(o));
    }
  }
  // Left unsorted, since sorting by name would mix the chosen subscription's workspaces with the
  // others.
  return out;
}

// Lists apps across all groups of the subscription, so no resource group has to be chosen first.
core::Result<Options> load_aca_options(engine::PipelineHost& host, const registry::OptionListRequest& request) {
  if (!request.account_id) return core::fail(core::ErrorKind::Other, "Connect this step to a Microsoft account first.");
  if (request.what == "subscriptions") return plain(list_azure_subscriptions(host, *request.account_id));
  if (request.what != "resources")
    return core::fail(core::ErrorKind::Other, fmt::format("Container Apps has no {} to choose.", request.what));
  auto sub = parent_subscription(request);
  if (!sub) return core::fail(core::ErrorKind::Other, "Choose the subscription first.");
  auto apps = list_azure_resources(host, *request.account_id, sub->directory, sub->subscription, "*",
                                   "Microsoft.App/containerApps");
  if (!apps) return core::fail(core::ErrorKind::Other, apps.error().message);
  // The listing accepts any well-formed resource id; this keeps the ones that is_container_app_id
  // accepts.
  std::erase_if(*apps, [](const CloudOption& o) { return !is_container_app_id(o.id); });
  return std::move(*apps);
}

std::vector<CloudOption> acr_registry_options(const std::vector<Json>& items) {
  Options out;
  for (const auto& item : items) {
    const Json& id = member(item, {"id"});
    // The same parser later turns the chosen id into the registry's host, so an id it refuses
    // would be a choice that leads nowhere.
    if (!id.is_string() || !registry::parse_acr_resource_id(id.get_ref<const std::string&>())) continue;
    CloudOption o;
    o.id = id.get<std::string>();
    const Json& name = member(item, {"name"});
    o.name = name.is_string() ? name.get<std::string>() : o.id;
    if (const Json& login = member(item, {"properties", "loginServer"}); login.is_string())
      o.detail = login.get<std::string>();
    out.push_back(std::move(o));
  }
  sort_by_name(out);
  return out;
}

// Keeps the registry's own order. Names that fail the repository check are left out.
std::vector<CloudOption> acr_repository_options(const Json& repositories) {
  Options out;
  for (auto name : core::json_array_strings(repositories))
    if (registry::is_repository_name(name)) out.push_back({std::string(name), std::string(name), std::nullopt});
  return out;
}

// Subscriptions and registries come from the management endpoint, repositories from the registry
// itself, so the last list needs the registry choice as a parent.
core::Result<Options> load_acr_options(engine::PipelineHost& host, const registry::OptionListRequest& request) {
  if (!request.account_id) return core::fail(core::ErrorKind::Other, "Connect this step to a Microsoft account first.");
  if (request.what == "subscriptions") return plain(list_azure_subscriptions(host, *request.account_id));
  if (request.what == "registries") {
    auto sub = parent_subscription(request);
    if (!sub) return core::fail(core::ErrorKind::Other, "Choose the subscription first.");
    auto listed = arm_list_all(
        host, *request.account_id, sub->directory,
        arm_get("subscriptions/" + sub->subscription + "/providers/Microsoft.ContainerRegistry/registries", "2023-07-01"),
        5);
    if (!listed) return core::fail(core::ErrorKind::Other, listed.error().message);
    return acr_registry_options(*listed);
  }
  if (request.what == "repositories") {
    // The host is derived from the chosen resource id. A missing choice is an empty string and
    // ends in the same message as an id that can't be parsed.
    auto login = registry::parse_acr_resource_id(parent_value(request, "registry"));
    if (!login) return core::fail(core::ErrorKind::Other, "Choose the registry first.");
    ApiRequest r;
    r.path = "https://" + *login + "/acr/v1/_catalog";
    // Asks for up to 1000 names in a single call; no further page is requested.
    r.query = {{"n", "1000"}};
    // The subscription is used here only for its directory, so a missing one doesn't stop the
    // request with a message of its own.
    with_directory(r, directory_of_setting(Json{{"subscription", parent_value(request, "subscription")}}));
    auto answer = host.account_call(*request.account_id, std::move(r));
    if (!answer) return core::fail(core::ErrorKind::Other, answer.error().message);
    return acr_repository_options(member(answer->body, {"repositories"}));
  }
  return core::fail(core::ErrorKind::Other,
                    fmt::format("Azure Container Registry has no {} to choose.", request.what));
}

registry::OptionSource acr_option_source(std::shared_ptr<engine::PipelineHost> host) {
  // The lambda holds its own shared_ptr, which keeps the host alive as long as the option source
  // exists.
  return {"acr", [host](const registry::OptionListRequest& request) { return load_acr_options(*host, request); }};
}

registry::OptionSource aca_option_source(std::shared_ptr<engine::PipelineHost> host) {
  return {"aca", [host](const registry::OptionListRequest& request) { return load_aca_options(*host, request); }};
}

// Unlike the two sources above, this one can answer a request, the one for services, before an
// account is connected.
registry::OptionSource azure_option_source(std::shared_ptr<engine::PipelineHost> host) {
  return {"azure", [host](const registry::OptionListRequest& request) { return load_azure_options(*host, request); }};
}

}  // namespace talvick::pipelines::nodes::azure
