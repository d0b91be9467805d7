/*
 * Lists the tagged images of one ECR repository by sending DescribeImages through a connected AWS
 * account and turning each returned detail into an ImageRecord. The listing refuses a missing
 * account or malformed settings before it sends anything, then either looks up the exact tags one
 * by one or walks pages of tagged images. Both paths append to the same vector, and records
 * without tags are dropped at the end. The settings helpers work without a request, and the source
 * object hands the listing and the label function to whoever watches for images.
 */
#include "pipelines/nodes/containers/ecr.h"

#include <cmath>
#include <limits>

#include "core/local_time.h"
#include "core/unicode.h"
#include "pipelines/auth/aws_sign.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/containers/oci.h"
#include "pipelines/registry/choice_setting.h"
#include "pipelines/registry/node_ops.h"

namespace talvick::pipelines::nodes::containers {

namespace {

using engine::ApiError;

constexpr std::string_view kTarget = "AmazonEC2ContainerRegistry_V20150921.DescribeImages";
// At 1000 results a page, a listing ends after at most 3000 details; a token left after the last
// page is dropped without an error.
constexpr std::size_t kMostPages = 3;

// AWS names the error in "__type"; the accounts service passes it on as "code".
bool type_or_message_names(const ApiError& error, std::string_view what) {
  if (error.body.is_object()) {
    for (const char* member : {"__type", "code"}) {
      // Matching the end of the text also accepts a type with a namespace in front, such as
      // "some.namespace#ImageNotFoundException".
      if (auto t = error.body.find(member); t != error.body.end() && t->is_string() &&
                                            t->get_ref<const std::string&>().ends_with(what)) {
        return true;
      }
    }
  }
  // When the body names no such type, finding the name anywhere in the message is enough.
  return error.message.find(what) != std::string::npos;
}

// A missing or non-string member becomes an empty string, so callers can join the result without a
// check.
std::string text_member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void append_details(const Json& answer, std::string_view region, std::vector<ImageRecord>& out) {
  if (!answer.is_object()) return;
  auto details = answer.find("imageDetails");
  if (details == answer.end() || !details->is_array()) return;
  for (const auto& d : *details) {
    // A detail that gives no record is skipped; the rest of the page is still used.
    if (auto record = ecr_image_from_detail(d, region)) out.push_back(std::move(*record));
  }
}

}  // namespace

Json ecr_choice_field(std::string_view title, std::string_view what, const std::vector<std::string_view>& after) {
  return registry::choice_setting("ecr", title, what, after, 300);
}

std::vector<std::string> check_ecr_settings(const Json& settings) {
  static constexpr registry::SettingPair kPairs[] = {{"region", "a region"}, {"repository", "a repository"}};
  std::vector<std::string> problems;
  for (const auto& pair : kPairs) {
    // A value of white space alone counts as missing. The form of the region and repository is
    // checked later, in list_ecr_images.
    if (core::trim_white_space(registry::text_setting(settings, pair.key)).empty()) {
      problems.push_back("Choose " + std::string(pair.label));
    }
  }
  return problems;
}

std::string ecr_watch_label(const Json& settings) {
  const std::string repository = registry::text_setting(settings, "repository");
  if (repository.empty()) return "";
  return repository + " (" + registry::text_setting(settings, "region") + ")";
}

// The digest is the one member a record can't do without; a bad size, tag or time just leaves its
// field unset or shorter.
std::optional<ImageRecord> ecr_image_from_detail(const Json& detail, std::string_view region) {
  if (!detail.is_object()) return std::nullopt;
  auto digest = detail.find("imageDigest");
  if (digest == detail.end() || !digest->is_string()) return std::nullopt;
  ImageRecord r;
  r.digest = digest->get<std::string>();
  if (auto size = detail.find("imageSizeInBytes"); size != detail.end() && size->is_number_unsigned()) {
    r.size = size->get<std::uint64_t>();
  }
  if (auto tags = detail.find("imageTags"); tags != detail.end() && tags->is_array()) {
    for (const auto& t : *tags) {
      if (t.is_string()) r.tags.push_back(t.get<std::string>());
    }
  }
  const std::string registry_id = text_member(detail, "registryId");
  const std::string repository = text_member(detail, "repositoryName");
  const std::string reg(region);
  // The region is both the console's host prefix and a query value. A slash in the repository
  // stays as it is, so "team/api" spans two path segments.
  r.link = "https://" + reg + ".console.aws.amazon.com/ecr/repositories/private/" + registry_id + "/" + repository +
           "/_/image/" + r.digest + "/details?region=" + reg;
  r.pull_name = registry_id + ".dkr.ecr." + reg + ".amazonaws.com/" + repository;
  if (auto pushed = detail.find("imagePushedAt"); pushed != detail.end() && pushed->is_number()) {
    // The time arrives in seconds with a fraction: 1800000000.5 becomes 1800000000500 ms.
    const double ms = pushed->get<double>() * 1000.0;
    std::int64_t whole = 0;
    // Converting NaN or an out-of-range double to an integer is undefined in C++, so those cases
    // are settled before the cast. The bound 9.2e18 lies just under 2^63, about 9.22e18.
    if (std::isnan(ms)) {
      whole = 0;
    } else if (ms >= 9.2e18) {
      whole = std::numeric_limits<std::int64_t>::max();
    } else if (ms <= -9.2e18) {
      whole = std::numeric_limits<std::int64_t>::min();
    } else {
      whole = static_cast<std::int64_t>(std::trunc(ms));
    }
    r.pushed_at = core::format_utc_ms(whole);
  }
  return r;
}

// Replaces the message alone and keeps the status and body; other errors pass through unchanged.
ApiError ecr_missing_repository_error(ApiError error, std::string_view repository, std::string_view region) {
  if (type_or_message_names(error, "RepositoryNotFoundException")) {
    error.message = "ECR has no repository " + std::string(repository) + " in " + std::string(region) + ".";
  }
  return error;
}

ImageList list_ecr_images(engine::PipelineHost& host, const std::optional<std::string>& account, const Json& settings,
                          const std::optional<std::vector<std::string>>& exact_tags, Json& /*scratch*/) {
  if (!account) return std::unexpected(ApiError::plain("Connect this trigger to an AWS account.", 0));
  const std::string region = registry::text_setting(settings, "region");
  const std::string repository = registry::text_setting(settings, "repository");
  if (!auth::is_aws_region(region) || !is_repository_name(repository)) {
    return std::unexpected(ApiError::plain("Choose the region and repository again.", 400));
  }
  const auto describe = [&](Json body) {
    return engine::aws_json_request(host, *account, "api.ecr", region, kTarget, "1.1", std::move(body));
  };
  std::vector<ImageRecord> records;
  // An empty list of exact tags sends no request and gives an empty result, while no list at all
  // means paging through the repository.
  if (exact_tags) {
    for (const auto& tag : *exact_tags) {
      // Asking for one tag at a time ties a "not found" answer to that tag, so it can be skipped
      // while the others are still looked up.
      auto answer = describe(Json{{"repositoryName", repository}, {"imageIds", {{{"imageTag", tag}}}}});
      if (!answer) {
        if (type_or_message_names(answer.error(), "ImageNotFoundException")) continue;
        return std::unexpected(ecr_missing_repository_error(answer.error(), repository, region));
      }
      append_details(*answer, region, records);
    }
  } else {
    std::optional<std::string> token;
    for (std::size_t page = 0; page < kMostPages; ++page) {
      Json body{{"repositoryName", repository}, {"filter", {{"tagStatus", "TAGGED"}}}, {"maxResults", 1000}};
      if (token) body["nextToken"] = *token;
      auto answer = describe(std::move(body));
      if (!answer) return std::unexpected(ecr_missing_repository_error(answer.error(), repository, region));
      append_details(*answer, region, records);
      // Cleared before the answer is read; otherwise the last page, which has no token, would be
      // followed by another request with the old one.
      token.reset();
      if (answer->is_object()) {
        if (auto next = answer->find("nextToken"); next != answer->end() && next->is_string()) token = next->get<std::string>();
      }
      if (!token) break;
    }
  }
  std::erase_if(records, [](const ImageRecord& r) { return r.tags.empty(); });
  return records;
}

const ImageSource& ecr_source() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const ImageSource source{"ecr", "Amazon ECR", list_ecr_images, ecr_watch_label};
  return source;
}

}  // namespace talvick::pipelines::nodes::containers
