// What registries and deployment platforms send, and the trigger memories kept from them: a
// WWW-Authenticate challenge, a typed registry address, repository names and Docker Hub
// repository texts, image references, Docker Hub tag objects and the two trigger memories.
// Checks besides no crash: a memory that reads writes back to text that reads the same, and an
// accepted registry address reads again as itself.
#include "pipelines/deploys/watcher.h"
#include "pipelines/nodes/containers/dockerhub.h"
#include "pipelines/nodes/containers/images.h"
#include "pipelines/nodes/containers/oci.h"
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
  (void)deploys::split_image_ref(input);
  if (auto json = talvick::core::parse_json(input)) {
    (void)containers::dockerhub_image_from_tag("library/nginx", *json);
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
        "\"tags\":{", "\"past\":{", "\"scratch\":", "\"current\":{", "\"traffic\":", "\"containers\":[", "null"},
       {},
       65536});
}
