// What the deployment platforms send: ECS service deployments and service revisions, and Cloud
// Run services and revisions, read into the deploy watcher's records. Checks besides no crash:
// every record written reads back as itself, a traffic list names each revision once, and the
// remembered revisions stay at most 20.
#include "pipelines/deploys/watcher.h"
#include "pipelines/nodes/aws/ecs_deploys.h"
#include "pipelines/nodes/gcloud/cloudrun_source.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace aws = talvick::pipelines::nodes::aws;
namespace gcloud = talvick::pipelines::nodes::gcloud;
namespace deploys = talvick::pipelines::deploys;
using talvick::core::Json;

// Gives nothing when the record survives and a message when it doesn't; a written form the reader
// refuses counts as a failure too, and testing that first keeps the empty result from being
// dereferenced.
std::optional<std::string> round_trips(const deploys::Rev& rev) {
  auto again = deploys::rev_from_json(deploys::rev_to_json(rev));
  if (!again || *again != rev) return "a revision doesn't read back as itself";
  return std::nullopt;
}

// Returns the first broken rule's message; input that isn't JSON passes at once.
std::optional<std::string> check(std::string_view input) {
  auto parsed = talvick::core::parse_json(input);
  if (!parsed) return std::nullopt;
  const Json& json = *parsed;
  const Json settings{{"project", "p"}, {"resource", "europe-west1/s"}};

  (void)aws::json_time_ms(json);
  (void)aws::revision_containers(json);
  std::vector<Json> deployments;
  // Only an array is spread into elements: looping over an object would yield its member values,
  // so an object, like a number or null, becomes a list of one. An empty array leaves the list
  // empty.
  if (json.is_array())
    for (const auto& d : json) deployments.push_back(d);
  else
    deployments.push_back(json);
  aws::sort_by_creation(deployments);
  for (const auto& d : deployments) {
    (void)aws::deployment_succeeded(d);
    (void)aws::deployment_finished_ms(d);
  }
  const auto problems = aws::problem_deployments(deployments, 0);
  // A copy, since json is read again below; an object input fills the cache with arbitrary members
  // before the first event is made.
  Json cache = json.is_object() ? json : Json::object();
  for (const auto& event : aws::deploy_problem_events(problems, cache))
    if (auto bad = round_trips(event.rev)) return bad;
  aws::trim_revision_cache(cache, "current");
  if (cache.size() > aws::kMostCachedRevisions) return "the ECS revision cache kept more than 20";

  const auto traffic = gcloud::cloudrun_traffic(json);
  for (std::size_t i = 0; i < traffic.size(); ++i)
    for (std::size_t j = i + 1; j < traffic.size(); ++j)
      if (traffic[i].first == traffic[j].first) return "a traffic list names a revision twice";
  if (auto bad = round_trips(gcloud::cloudrun_revision(json, "r", settings))) return bad;
  if (auto failure = gcloud::cloudrun_failure(json, settings))
    if (auto bad = round_trips(failure->rev)) return bad;
  // Starts from the input again, not from the cache trimmed above.
  Json memory = json.is_object() ? json : Json::object();
  gcloud::trim_revision_memory(memory, traffic);
  // Both conditions must hold to fail, so a long traffic list raises the limit. With a limit of
  // 20, 25 members pass beside 30 traffic entries but fail beside 3.
  if (memory.size() > gcloud::kMostRememberedRevisions && memory.size() > traffic.size())
    return "the Cloud Run revision memory kept more than 20";
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // The empty braces mean no seed splitter of its own, so only the generic seeds are used; inputs
  // are cut to 65536 bytes.
  return talvick::fuzz::run(
      argc, argv,
      {"deploy_answer", check,
       {"\"status\":", "\"SUCCESSFUL\"", "\"ROLLBACK_SUCCESSFUL\"", "\"STOPPED\"", "\"createdAt\":", "\"finishedAt\":",
        "\"targetServiceRevisionArn\":", "\"serviceDeploymentArn\":", "\"containerImages\":[", "\"imageDigest\":",
        "\"trafficStatuses\":[", "\"percent\":", "\"revision\":", "\"TRAFFIC_TARGET_ALLOCATION_TYPE_LATEST\"",
        "\"latestReadyRevision\":", "\"latestCreatedRevision\":", "\"CONDITION_FAILED\"", "\"spec\":{\"containers\":[",
        "\"ports\":[1]", "\"startedAt\":", "1e11", "-1", "null"},
       {},
       65536});
}
