// What every Azure step shares: the one call through the step's Microsoft account (with advice
// for refusals for missing rights), Resource Manager lists read page by page, the services the
// steps know, the `subscription` setting (a directory id, "/" and a subscription id) and the
// checks of resource ids and names. No Azure step reaches the network itself.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/registry/cloud_ids.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::azure {

using core::Json;
using engine::ApiError;
using engine::ApiRequest;

struct AzureService {
  std::string_view key;
  std::string_view label;
  std::string_view resource_type;  // empty for "everything"
  std::string_view noun;           // empty for "everything"
  std::vector<std::string_view> tables;
};

// The six rows in their fixed order: web, containerapp, vm, aks, sql, everything.
[[nodiscard]] const std::vector<AzureService>& azure_services();
// Exact key match (no trimming, same case); none otherwise.
[[nodiscard]] const AzureService* azure_service_kind(std::string_view key);
[[nodiscard]] const AzureService* azure_service_of(const Json& settings_value);

// One request through the host's account call; a 403 whose error code is one of Azure's rights
// refusals gets the advice text of the address family.
[[nodiscard]] std::expected<Json, ApiError> azure_call(engine::PipelineHost& host, const std::string& account_id,
                                                       ApiRequest request);
// A Resource Manager list, every page's "value" in order, following nextLinks under the Resource
// Manager address only, at most `page_limit` requests. All or the first failure; `cut` tells
// whether the limit stopped a listing that had more.
[[nodiscard]] std::expected<std::vector<Json>, ApiError> arm_list_all(engine::PipelineHost& host,
                                                                     const std::string& account_id,
                                                                     std::string_view directory, ApiRequest first,
                                                                     int page_limit, bool* cut = nullptr);
// Whether `link` is a nextLink the lists follow: under the Resource Manager address and "/".
[[nodiscard]] bool is_arm_next_link(const Json& link);

using registry::is_azure_resource_id;
[[nodiscard]] bool is_resource_group_name(std::string_view text);
[[nodiscard]] bool has_provider_type(std::string_view lower_id, std::string_view resource_type);
// The noun of the resource when it is of `service` ("resource" for an unknown kind with no
// service chosen); none when a chosen service doesn't match.
[[nodiscard]] std::optional<std::string> resource_noun(std::string_view resource_id, const AzureService* service);
[[nodiscard]] std::string subscription_label(const Json& settings);
[[nodiscard]] std::string resource_group_of(std::string_view resource_id);
[[nodiscard]] Json azure_choice_setting(std::string_view title, std::string_view what,
                                        const std::vector<std::string_view>& after);

struct SubscriptionSetting {
  std::string directory;  // may be empty
  std::string subscription;
};
[[nodiscard]] std::expected<SubscriptionSetting, ApiError> subscription_setting(const Json& settings);

using registry::encode_path_segments;
[[nodiscard]] std::string arm_url(std::string_view resource_path);

// A failure of a settings reader: plain, no status, and not mended by trying again.
[[nodiscard]] ApiError settings_problem(std::string message);
[[nodiscard]] bool is_settings_problem(const ApiError& error);
// A failure as a step error: a settings problem is not retryable, the rest by status.
[[nodiscard]] registry::StepError azure_step_error(ApiError error);

// Helpers the steps share.
[[nodiscard]] std::string text_member(const Json& object, std::string_view key);
[[nodiscard]] const Json& member(const Json& value, std::initializer_list<std::string_view> path);
[[nodiscard]] std::string ascii_lower(std::string_view text);
[[nodiscard]] std::string last_path_segment(std::string_view text);
// A text setting that is neither empty nor one of `all_words` ("*", "everything").
[[nodiscard]] std::optional<std::string> chosen_one(const Json& settings, std::string_view key,
                                                    bool everything_counts_as_all);
// The portal page of a resource id: "{portal}/#@{directory}/resource{id}" or "{portal}/#resource{id}".
[[nodiscard]] std::string portal_link(std::string_view directory, std::string_view id);
// The text between the quotes of an OData string literal: single quotes doubled.
[[nodiscard]] std::string odata_quoted(std::string_view text);
// The directory part of the subscription setting, as written (before its first "/").
[[nodiscard]] std::string directory_of_setting(const Json& settings);
// Adds "x-talvick-tenant" when the directory is known.
void with_directory(ApiRequest& request, std::string_view directory);

}  // namespace talvick::pipelines::nodes::azure
