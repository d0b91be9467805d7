// What registries and deployment platforms send, and the trigger memories kept from them: a
// WWW-Authenticate challenge, a typed registry address, repository names and Docker Hub
// repository texts, Azure registry ids, image references, Docker Hub tag objects, Azure Container
// Registry manifest lists, Artifact Registry image entries and the two trigger memories.
// Checks besides no crash: a memory that reads writes back to text that reads the same, and an
// accepted registry address reads again as itself.
#include "pipelines/deploys/watcher.h"
#include "pipelines/nodes/containers/acr.h"
#include "pipelines/nodes/containers/dockerhub.h"
#include "pipelines/nodes/containers/gar.h"
#include "pipelines/nodes/containers/images.h"
#include "pipelines/nodes/containers/oci.h"
#include "pipelines/registry/cloud_ids.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace containers = talvick::pipelines::nodes::containers;
namespace deploys = talvick::pipelines::deploys;

std::optional<std::string> check(std::string_view input) {
  (void)containers::read_bearer_challenge(input);
  if (auto base = containers::parse_registry_address(input)) {
    auto again = containers::parse_registry_address(*base);
    if (!again || *again != *base) return "an accepted registry address doesn't read as itself";
  }
  (void)containers::is_repository_name(input);
  (void)containers::parse_dockerhub_repository(input);
  if (auto host = talvick::pipelines::registry::parse_acr_resource_id(input)) {
    if (!talvick::pipelines::registry::is_azure_resource_id(input)) return "a registry id that is no resource id";
  }
  (void)deploys::split_image_ref(input);
  if (auto json = talvick::core::parse_json(input)) {
    (void)containers::dockerhub_image_from_tag("library/nginx", *json);
    (void)containers::acr_manifest_images(*json, "L", "team0registry.azurecr.io/api");
    if (json->is_object()) (void)containers::acr_manifest_images(json->value("manifests", talvick::core::Json()), "L", "P");
    (void)containers::gar_image_from_entry(*json, "europe-docker.pkg.dev/p/r/api@", {"p", "europe", "r", "api"});
    (void)containers::gar_platform(*json);
    (void)containers::registry_error_text(*json);
    (void)deploys::rev_from_json(*json);
  }
  if (auto pos = containers::read_image_pos(input)) {
    if (containers::read_image_pos(containers::image_pos_text(*pos)) != pos) return "an image memory doesn't round-trip";
  }
  if (auto pos = deploys::read_deploy_pos(input)) {
    if (deploys::read_deploy_pos(deploys::deploy_pos_text(*pos)) != pos) return "a deploy memory doesn't round-trip";
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"registry_answer", check,
       {"Bearer ", "realm=", "\"", "\\\"", "service=", "scope=", ",", "https://", "http://", "[::1]", "127.0.0.1",
        ":5000", "/v2/", "@sha256:", ":latest", "library/", "{\"watch\":", "\"started\":true", "\"seen\":[",
        "\"tags\":{", "\"past\":{", "\"scratch\":", "\"current\":{", "\"traffic\":", "\"containers\":[", "null",
        "/subscriptions/", "/providers/Microsoft.ContainerRegistry/registries/", "\"manifests\":[", "\"digest\":",
        "\"architecture\":", "\"imageSizeBytes\":", "\"uri\":\"europe-docker.pkg.dev/p/r/api@", "\"imageManifests\":["},
       {},
       65536});
}
