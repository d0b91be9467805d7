/*
 * Reads one container app from Azure and works out which revisions carry traffic, with what share,
 * and whether the newest one failed to provision. A check reads the app first, turns its traffic
 * entries into shares by revision name, and then takes each revision from the scratch JSON or,
 * failing that, from Azure. Scratch holds the revisions under "revs", the latest final state under
 * "settled" and the failure text under "reason". It is written only at the end of a full pass, so
 * an error or an unsettled app leaves it unchanged. The deploy source hands this read and the
 * naming helpers to the deploy watcher.
 */
#include "pipelines/nodes/azure/aca.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/endpoints.h"
#include "core/unicode.h"
#include "pipelines/nodes/cloud_logs/cloud_logs.h"

namespace talvick::pipelines::nodes::azure {

namespace {

constexpr std::string_view kAppsApi = "2025-01-01";
// The size above which the revision cache is trimmed. It isn't a hard cap: entries still in use
// are kept even beyond it.
constexpr std::size_t kMostRevs = 20;

ApiRequest app_get(std::string path, std::string_view directory) {
  ApiRequest r;
  r.path = std::move(path);
  r.query = {{"api-version", std::string(kAppsApi)}};
  with_directory(r, directory);
  return r;
}

// Returns what follows the first '@': "shop@sha256:ab" gives "sha256:ab", and "shop:1.4" gives an
// empty string.
std::string image_digest_of(std::string_view image) {
  const std::string_view trimmed = core::trim_white_space(image);
  const auto at = trimmed.find('@');
  return at == std::string_view::npos ? std::string() : std::string(trimmed.substr(at + 1));
}

// The raw properties travel with the revision because the caller still needs the provisioning
// state and error from them.
struct Fetched {
  Rev rev;
  Json props;
};

// The name goes into the path unescaped, so callers check it with is_revision_name first. The
// traffic share isn't known here; the caller sets it.
std::expected<Fetched, ApiError> fetch_revision(engine::PipelineHost& host, const std::string& account,
                                                std::string_view directory, const std::string& resource,
                                                const std::string& name) {
  auto answer = azure_call(host, account, app_get(arm_url(resource) + "/revisions/" + name, directory));
  if (!answer) return std::unexpected(std::move(answer.error()));
  Fetched f;
  f.props = member(*answer, {"properties"});
  const Json& containers = member(f.props, {"template", "containers"});
  if (containers.is_array())
    for (const auto& c : containers) {
      Ctr ctr{text_member(c, "name"), text_member(c, "image"), std::nullopt};
      // An image with only a tag leaves the digest unset, which is not the same as an empty
      // digest.
      if (member(c, {"image"}).is_string() && core::trim_white_space(ctr.image).find('@') != std::string_view::npos)
        ctr.digest = image_digest_of(ctr.image);
      f.rev.containers.push_back(std::move(ctr));
    }
  if (const Json& created = member(f.props, {"createdTime"}); created.is_string()) f.rev.started_at = created.get<std::string>();
  f.rev.link = portal_link(directory, resource);
  f.rev.id = f.rev.name = name;
  return f;
}

// Returns a copy, so changes to it reach scratch only when the caller writes it back. A missing or
// non-object value gives an empty object.
Json object_at(const Json& scratch, std::string_view key) {
  const Json& v = member(scratch, {key});
  return v.is_object() ? v : Json::object();
}

}  // namespace

// The type is compared in lower case, so "Microsoft.App/containerApps" and
// "microsoft.app/containerapps" both pass. The app's name at the end must not be empty.
bool is_container_app_id(std::string_view text) {
  if (!is_azure_resource_id(text)) return false;
  if (ascii_lower(text).find("/providers/microsoft.app/containerapps/") == std::string::npos) return false;
  return !last_path_segment(text).empty();
}

// Accepts 1 to 100 characters from a-z, 0-9 and '-', such as "shop--r1". With no slash, dot or '%'
// allowed, the name stays a single path segment in the request.
bool is_revision_name(std::string_view text) {
  return !text.empty() && text.size() <= 100 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Lower case, so that one app written in different letter cases gives one key.
std::string aca_target_key(const Json& settings) { return ascii_lower(text_member(settings, "resource")); }

std::string aca_display_name(const Json& settings) {
  const std::string name = text_member(settings, "resourceName");
  return name.empty() ? last_path_segment(text_member(settings, "resource")) : name;
}

// Gives "group rg1, Prod" when both parts are known, only the known part when one is missing, and
// an empty string when neither is there.
std::string aca_place_text(const Json& settings) {
  const std::string group = resource_group_of(text_member(settings, "resource"));
  const std::string subscription = text_member(settings, "subscriptionName");
  if (group.empty()) return subscription;
  return subscription.empty() ? "group " + group : fmt::format("group {}, {}", group, subscription);
}

std::expected<SettledFetch, ApiError> aca_fetch_state(engine::PipelineHost& host, const std::string& account,
                                                     const Json& settings, Json& scratch) {
  const std::string value = text_member(settings, "subscription");
  // The setting has the form directory/subscription: "d1/s1" gives "d1". Without a slash the
  // directory stays empty.
  const std::string directory = value.find('/') == std::string::npos ? std::string() : value.substr(0, value.find('/'));
  const std::string resource = text_member(settings, "resource");
  if (!is_container_app_id(resource)) {
    ApiError e = ApiError::plain("Choose the subscription and container app again.", 400);
    return std::unexpected(std::move(e));
  }
  auto app = azure_call(host, account, app_get(arm_url(resource), directory));
  if (!app) {
    ApiError e = std::move(app.error());
    // Only the message is replaced; the status stays 404 for the caller.
    if (e.status == 404) e.message = fmt::format("Azure has no container app {} any more.", last_path_segment(resource));
    return std::unexpected(std::move(e));
  }
  const Json& props = member(*app, {"properties"});
  // While a change is under way the check gives no revisions at all, so a half-made change isn't
  // taken for a deployment.
  if (text_member(props, "provisioningState") == "InProgress") return Unsettled{};
  const std::string ready = text_member(props, "latestReadyRevisionName");
  const std::string latest = text_member(props, "latestRevisionName");

  std::vector<std::pair<std::string, std::uint32_t>> traffic;
  const Json& entries = member(props, {"configuration", "ingress", "traffic"});
  if (entries.is_array())
    for (const auto& e : entries) {
      std::string name;
      // Such an entry names no revision. It is counted for the latest ready one, not the latest
      // created, which may have failed; with none ready it is skipped.
      if (member(e, {"latestRevision"}) == Json(true)) {
        if (ready.empty()) continue;
        name = ready;
      } else {
        name = text_member(e, "revisionName");
        if (name.empty()) continue;
      }
      const Json& w = member(e, {"weight"});
      // A missing, negative or fractional weight counts as 0. The sign is checked before the
      // unsigned read, where a negative number would wrap to a huge share.
      const std::uint64_t share = (w.is_number_unsigned() || (w.is_number_integer() && w.get<std::int64_t>() >= 0))
                                      ? w.get<std::uint64_t>()
                                      : 0;
      // A revision can appear twice, once by name and once through the latest flag; its shares are
      // joined into one entry.
      auto it = std::find_if(traffic.begin(), traffic.end(), [&](const auto& t) { return t.first == name; });
      if (it != traffic.end()) it->second = deploys::add_share(it->second, share);
      else traffic.emplace_back(name, deploys::add_share(0, share));
    }
  // Also true for an empty list: an app without traffic entries, or with only zero weights, is
  // treated as its ready revision at 100.
  if (std::none_of(traffic.begin(), traffic.end(), [](const auto& t) { return t.second != 0; }) && !ready.empty())
    traffic = {{ready, 100}};

  Json cache = object_at(scratch, "revs");
  RevisionFetch answer;
  for (const auto& [name, share] : traffic) {
    if (share == 0 || !is_revision_name(name)) continue;
    std::optional<Rev> rev;
    if (cache.contains(name))
      if (auto read = deploys::rev_from_json(cache[name])) rev = std::move(*read);
    if (!rev) {
      auto fetched = fetch_revision(host, account, directory, resource, name);
      // One failed read gives up the whole check. Revisions fetched earlier in this pass aren't
      // saved and will be read again.
      if (!fetched) return std::unexpected(std::move(fetched.error()));
      rev = std::move(fetched->rev);
      cache[name] = deploys::rev_to_json(*rev);
    }
    // Set after the cache entry was written, so a revision from memory gets today's share and not
    // an old one.
    rev->traffic = share;
    answer.revisions.push_back(std::move(*rev));
  }

  Json settled = object_at(scratch, "settled");
  std::string reason = text_member(scratch, "reason");
  // When the latest revision is also the ready one there is nothing to look for. Otherwise it is
  // still starting or has ended without becoming ready.
  if (!latest.empty() && latest != ready && is_revision_name(latest)) {
    std::optional<std::string> state;
    if (const Json& known = member(settled, {latest}); known.is_string() && !known.get_ref<const std::string&>().empty())
      state = known.get<std::string>();
    if (!state) {
      auto fetched = fetch_revision(host, account, directory, resource, latest);
      if (!fetched) return std::unexpected(std::move(fetched.error()));
      const std::string read = text_member(fetched->props, "provisioningState");
      // Neither "Provisioning" nor an empty state is final: the revision is read again.
      if (read != "Provisioning" && !read.empty()) {
        if (read == "Failed") {
          // A revision name can't contain ':', so this key can't collide with a plain entry in the
          // same cache.
          cache["failed:" + latest] = deploys::rev_to_json(fetched->rev);
          reason = text_member(fetched->props, "provisioningError");
        }
        // Replaces the whole object, so only the newest settled revision is remembered.
        settled = Json{{latest, read}};
        state = read;
      }
    }
    // Answered from memory on later checks too, so the same failure is in the answer as long as
    // this revision stays the latest and not ready.
    if (state == "Failed" && cache.contains("failed:" + latest))
      if (auto rev = deploys::rev_from_json(cache["failed:" + latest]))
        answer.failures.push_back({latest, reason, std::move(*rev), deploys::DeployOutcome::Failed});
  }

  if (cache.size() > kMostRevs) {
    std::set<std::string> keep;
    // Revisions listed in the traffic stay, even at share 0, and so does the current failure.
    for (const auto& t : traffic) keep.insert(t.first);
    keep.insert("failed:" + latest);
    std::vector<std::pair<std::string, std::string>> order;  // (startedAt, key)
    for (auto it = cache.begin(); it != cache.end(); ++it)
      if (!keep.contains(it.key())) order.emplace_back(text_member(it.value(), "startedAt"), it.key());
    std::sort(order.begin(), order.end());
    for (const auto& [started, key] : order) {
      // Goes from the oldest start time on: with 23 entries, three are removed. If the kept ones
      // alone exceed the limit, the loop ends with the cache still above it.
      if (cache.size() <= kMostRevs) break;
      cache.erase(key);
    }
  }
  // Writing by string key needs an object, so scratch of another type is replaced first.
  if (!scratch.is_object()) scratch = Json::object();
  scratch["revs"] = std::move(cache);
  scratch["settled"] = std::move(settled);
  scratch["reason"] = reason;
  return answer;
}

const deploys::DeploySource& aca_deploy_source() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const deploys::DeploySource source{
      "aca", "Container Apps", "azure",
      [](engine::PipelineHost& host, const std::string& account, const Json& settings, std::uint64_t, Json& scratch) {
        return deploys::fetch_result(aca_fetch_state(host, account, settings, scratch));
      },
      aca_target_key, aca_display_name, aca_place_text};
  return source;
}

Json aca_choice_field(std::string_view title, std::string_view what, std::optional<std::string_view> after) {
  Json keys = Json::array();
  if (after) keys.push_back(*after);
  return Json{{"type", "string"},
              {"title", title},
              {"maxLength", 1000},
              {"needed", true},
              {"x-choices", {{"source", "aca"}, {"what", what}, {"after", keys}}}};
}

// Looks only for empty settings; the form of the resource id is checked when the app is read.
std::vector<std::string> check_aca_settings(const Json& settings) {
  return cloud_logs::empty_setting_problems_cloud(settings,
                                                  {{"subscription", "a subscription"}, {"resource", "a container app"}});
}

}  // namespace talvick::pipelines::nodes::azure
