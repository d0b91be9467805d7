// The image source for any registry that speaks the distribution API v2 (the OCI distribution
// API): reading the typed registry address, the tag list with its paging, tag digests by HEAD,
// the Bearer token flow of WWW-Authenticate challenges, and the registry's error answers. Also
// the helpers the other registries share: repository names, grouping tags by digest and the
// registry's own error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/url.h"
#include "pipelines/engine/web_port.h"
#include "pipelines/nodes/containers/images.h"
#include "pipelines/registry/cloud_ids.h"

namespace talvick::pipelines::nodes::containers {

// The registry's origin ("https://host[:port]") or the sentence that says what is wrong.
[[nodiscard]] std::expected<std::string, std::string> parse_registry_address(std::string_view text);
// localhost, 127.x.x.x or ::1: where plain http is allowed.
[[nodiscard]] bool is_this_computer(std::string_view host);
// The base without its scheme: "host" or "host:port".
[[nodiscard]] std::string display_host(std::string_view base);
using registry::is_repository_name;
[[nodiscard]] std::vector<std::string> check_oci_settings(const Json& settings);
[[nodiscard]] std::string oci_repository_label(const Json& settings);

// The parameters of a Bearer challenge (keys in lower case, the first of each key kept); none
// when the header is no Bearer challenge.
using ChallengeParams = std::vector<std::pair<std::string, std::string>>;
[[nodiscard]] std::optional<ChallengeParams> read_bearer_challenge(std::string_view header);
// Where the token is asked for: the realm with "service" and "scope" appended.
[[nodiscard]] std::string token_address(const core::Url& realm, const ChallengeParams& params,
                                        std::string_view repository);
// Whether a credential for the site may go to the address (a parent domain of the site, never
// a public suffix); both https, the same port.
[[nodiscard]] bool is_same_site(std::string_view site, const core::Url& address);

[[nodiscard]] std::optional<std::string> registry_error_text(const Json& body);

using TagEntry = std::pair<std::string, ImageRecord>;
[[nodiscard]] std::vector<ImageRecord> group_tag_images(const std::vector<TagEntry>& entries);

// One listing's state against one registry.
struct RegistryClient {
  std::string base;
  std::string repository;
  std::optional<std::string> credential;
  std::optional<std::string> token;
  engine::PipelineHost* host = nullptr;
};

inline constexpr std::string_view kManifestAccept =
    "application/vnd.oci.image.index.v1+json, application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json";
inline constexpr std::size_t kMostManifestRequests = 50;
inline constexpr std::size_t kMostTagPages = 3;

using WebAnswerResult = std::expected<engine::WebAnswer, engine::ApiError>;
[[nodiscard]] WebAnswerResult registry_request(RegistryClient& client, std::string_view method,
                                               const std::string& url, std::string_view accept);
[[nodiscard]] std::expected<std::optional<std::string>, engine::ApiError> manifest_digest(RegistryClient& client,
                                                                                         const std::string& tag);
[[nodiscard]] engine::ApiError registry_error(const RegistryClient& client, const engine::WebAnswer& answer);

[[nodiscard]] ImageList list_oci_images(engine::PipelineHost& host, const std::optional<std::string>& account,
                                        const Json& settings, const std::optional<std::vector<std::string>>& exact_tags,
                                        Json& scratch);

[[nodiscard]] const ImageSource& oci_source();

}  // namespace talvick::pipelines::nodes::containers
