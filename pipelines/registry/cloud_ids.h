// Names of cloud resources that several node modules read from settings and answers: Azure
// resource ids, the login host of an Azure container registry, and container repository names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvick::pipelines::registry {

// 15 to 1000 bytes starting "/subscriptions/", without ".." or "//", and holding no control
// character, no space and none of ? # % \ (a resource id goes into an address as it stands).
[[nodiscard]] bool is_azure_resource_id(std::string_view text);

// The text split at every "/" (empty pieces kept), each piece percent-encoded as one segment.
[[nodiscard]] std::vector<std::string> encode_path_segments(std::string_view text);

// The login host ("name" and the registry domain) of a container registry's resource id: the id
// must be an Azure resource id under Microsoft.ContainerRegistry/registries (any letter case),
// and the name after its last "/" (trailing "/" dropped) 5 to 50 ASCII letters and digits.
[[nodiscard]] std::optional<std::string> parse_acr_resource_id(std::string_view text);

// 1 to 256 characters of "/"-separated parts: lower-case letters, digits, ".", "_", "-", each
// part beginning with a letter or a digit.
[[nodiscard]] bool is_repository_name(std::string_view text);

// An Artifact Registry project, location or repository id as the lists and addresses take it:
// 1 to 100 of a-z, 0-9, "-", "_", "." and ":" (so it goes into an address as it stands).
[[nodiscard]] bool is_artifact_registry_id(std::string_view text);

}  // namespace talvick::pipelines::registry
