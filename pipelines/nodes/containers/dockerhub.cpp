/*
 * Turns a typed repository into tag requests to Docker Hub and the answers into grouped image
 * records. The listing parses the repository setting first, fetches either one page of tags or
 * each exact tag, converts every tag object to an entry, and hands the entries to
 * group_tag_images. Requests go through a connected account when there is one and as plain web
 * requests otherwise, but both routes end in the same JSON or ApiError. The settings check and the
 * label use the same parser as the listing, so they agree on what counts as a repository.
 */
#include "pipelines/nodes/containers/dockerhub.h"

#include <chrono>

#include "core/endpoints.h"
#include "core/shared_text.h"
#include "core/unicode.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/web/page.h"

namespace talvick::pipelines::nodes::containers {

namespace {

using engine::ApiError;

constexpr std::string_view kRegistryHost = "docker.io";
constexpr std::string_view kIndexHost = "index.docker.io";

// The Docker Hub web site's host, for links and typed page addresses ("hub.docker.com").
std::string web_host() {
  std::string api = core::endpoints()->dockerhub_api;
  if (api.starts_with("https://")) api.erase(0, 8);
  return api;
}

// Accepts 2 to 255 characters of lowercase letters, digits, dot, underscore and hyphen. Uppercase
// is refused rather than lowered, so "Acme" fails, and so does the one-letter "a".
bool valid_part(std::string_view part) {
  if (part.size() < 2 || part.size() > 255) return false;
  for (char c : part) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The search resumes after the inserted text, so a replacement that contains the searched text
// isn't replaced again. The searched text must not be empty, or the loop would never end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

// Strips the input step by step: white space, trailing slashes, a web or registry host, page
// paths, then tag or digest. What remains must be one or two valid parts. "docker.io/acme/api:v2"
// becomes "acme/api", and "nginx" becomes "library/nginx".
std::expected<std::string, std::string> parse_dockerhub_repository(std::string_view typed) {
  std::string text(core::trim_white_space(typed));
  // Kept because text is cut down below, while the refusal has to quote what the user typed.
  const std::string trimmed = text;
  if (trimmed.empty()) return std::unexpected(std::string("Repository is empty"));
  while (!text.empty() && text.back() == '/') text.pop_back();
  const std::string host = web_host();
  bool web_link = false;
  for (const std::string& prefix : {"https://" + host + "/", host + "/"}) {
    if (text.starts_with(prefix)) {
      text.erase(0, prefix.size());
      web_link = true;
      break;
    }
  }
  if (!web_link) {
    for (std::string_view prefix : {kRegistryHost, kIndexHost}) {
      const std::string p = std::string(prefix) + "/";
      if (text.starts_with(p)) {
        text.erase(0, p.size());
        break;
      }
    }
  }
  if (web_link) {
    // Page addresses come in three shapes: "r/acme/api", "repository/docker/acme/api", whose
    // prefix is 18 characters long, and "_/nginx" for official images, which turns into
    // "library/nginx".
    if (text.starts_with("r/")) {
      text.erase(0, 2);
    } else if (text.starts_with("repository/docker/")) {
      text.erase(0, 18);
    } else {
      text = replace_all(text, "_/", "library/");
    }
    // Only the first two pieces are kept, which drops page names and queries:
    // "acme/api/tags?name=v1" splits into acme, api, tags and name=v1 and becomes "acme/api". The
    // last piece is pushed after the loop, so pieces[0] exists even for empty text.
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text) {
      if (c == '/' || c == '?') {
        pieces.push_back(piece);
        piece.clear();
      } else {
        piece += c;
      }
    }
    pieces.push_back(piece);
    text = pieces[0];
    if (pieces.size() > 1) text += "/" + pieces[1];
  }
  // Cuts at the first "@" or ":", so "acme/api:1.2@sha256:ab" leaves "acme/api". This must come
  // after the host prefixes are removed, since "https:" has a colon too.
  text = text.substr(0, text.find_first_of("@:"));
  const std::string refusal = "“" + trimmed +
                              "” isn't a Docker Hub repository. Write it as namespace/name, such as acme/api (or "
                              "nginx for an official image).";
  // Empty parts are kept on purpose of the checks below: "acme//api" gives three parts and is
  // refused, and empty text gives one empty part that valid_part refuses.
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() == 1) parts.insert(parts.begin(), "library");
  if (parts.size() != 2 || !valid_part(parts[0]) || !valid_part(parts[1])) return std::unexpected(refusal);
  return parts[0] + "/" + parts[1];
}

std::vector<std::string> check_dockerhub_settings(const Json& settings) {
  if (auto parsed = parse_dockerhub_repository(registry::text_setting(settings, "repository")); !parsed) {
    return {parsed.error()};
  }
  return {};
}

// An unreadable repository gives an empty label; the reason is left to check_dockerhub_settings.
std::string dockerhub_repository_label(const Json& settings) {
  return parse_dockerhub_repository(registry::text_setting(settings, "repository")).value_or("");
}

// Builds "os/architecture" with an optional variant, such as "linux/arm/v7". A missing os counts
// as linux, and images without a known architecture are skipped. Order and duplicates stay as in
// the input.
std::vector<std::string> dockerhub_platforms(const Json& images) {
  std::vector<std::string> out;
  if (!images.is_array()) return out;
  for (const auto& image : images) {
    if (!image.is_object()) continue;
    auto arch = image.find("architecture");
    if (arch == image.end() || !arch->is_string() || *arch == "unknown") continue;
    auto os = image.find("os");
    std::string platform = (os != image.end() && os->is_string() ? os->get<std::string>() : std::string("linux")) +
                           "/" + arch->get<std::string>();
    if (auto variant = image.find("variant"); variant != image.end() && variant->is_string() && !variant->empty()) {
      platform += "/" + variant->get<std::string>();
    }
    out.push_back(std::move(platform));
  }
  return out;
}

std::optional<TagEntry> dockerhub_image_from_tag(std::string_view repository, const Json& tag) {
  if (!tag.is_object()) return std::nullopt;
  auto name = tag.find("name");
  if (name == tag.end() || !name->is_string()) return std::nullopt;
  const std::string tag_name = name->get<std::string>();
  ImageRecord r;
  const Json images = tag.value("images", Json());
  // The tag's own digest comes first, then that of its only image. With several images and no
  // digest on the tag, no single one identifies the tag, so there is no entry.
  if (auto d = tag.find("digest"); d != tag.end() && d->is_string() && !d->empty()) {
    r.digest = d->get<std::string>();
  } else if (images.is_array() && images.size() == 1 && images[0].is_object() && images[0].contains("digest") &&
             images[0]["digest"].is_string()) {
    r.digest = images[0]["digest"].get<std::string>();
  } else {
    return std::nullopt;
  }
  if (auto s = tag.find("full_size"); s != tag.end() && s->is_number_unsigned()) r.size = s->get<std::uint64_t>();
  r.platforms = dockerhub_platforms(images);
  // The push time is preferred, with last_updated as the fallback. With neither, pushed_at stays
  // unset.
  if (auto p = tag.find("tag_last_pushed"); p != tag.end() && p->is_string()) {
    r.pushed_at = p->get<std::string>();
  } else if (auto u = tag.find("last_updated"); u != tag.end() && u->is_string()) {
    r.pushed_at = u->get<std::string>();
  }
  const std::string repo(repository);
  const std::string encoded = core::encode_path_segment(tag_name);
  // Official images have their own page path and are pulled without the namespace: "library/nginx"
  // links to "/_/nginx/tags" and has the pull name "nginx". The 8 is the length of "library/".
  if (repo.starts_with("library/")) {
    r.link = "https://" + web_host() + "/_/" + repo.substr(8) + "/tags?name=" + encoded;
    r.pull_name = repo.substr(8);
  } else {
    r.link = "https://" + web_host() + "/r/" + repo + "/tags?name=" + encoded;
    r.pull_name = repo;
  }
  return TagEntry{tag_name, std::move(r)};
}

// With an account, the host makes the call and its error is passed on unchanged. Without one, this
// function sets the limits and builds the ApiError itself.
std::expected<Json, ApiError> dockerhub_get(engine::PipelineHost& host, const std::optional<std::string>& account,
                                            const std::string& url) {
  if (account) {
    engine::ApiRequest request;
    request.method = "GET";
    request.path = url;
    auto answer = host.account_call(*account, std::move(request));
    if (!answer) return std::unexpected(answer.error());
    return answer->body;
  }
  engine::WebRequest request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  request.max_bytes = 2'097'152;
  request.time_limit_ms = 30'000;
  auto answer = host.run_async_request(std::move(request));
  if (!answer) {
    // No HTTP answer exists here, so the status is chosen: 0 for a failure worth retrying, 400 for
    // one that isn't.
    ApiError e = ApiError::plain(answer.error().message, answer.error().retryable() ? 0 : 400);
    e.may_have_arrived = answer.error().may_have_arrived;
    return std::unexpected(e);
  }
  // A body that isn't JSON becomes null. On a 2xx status that null is returned as a success, and
  // the listing finds no tags in it.
  auto parsed = core::parse_json(answer->body);
  Json body = parsed ? std::move(*parsed) : Json();
  if (answer->status >= 200 && answer->status <= 299) return body;
  std::string message = "Docker Hub answered HTTP " + std::to_string(answer->status);
  if (body.is_object()) {
    if (auto m = body.find("message"); m != body.end() && m->is_string()) {
      message = m->get<std::string>();
    } else if (auto d = body.find("detail"); d != body.end() && d->is_string()) {
      message = d->get<std::string>();
    }
  }
  ApiError e = ApiError::plain(std::move(message), answer->status);
  e.body = std::move(body);
  // A wait read from the answer changes the error's kind to Wait, so the caller can hold off:
  // "Retry-After: 30" becomes 30,000 ms.
  if (auto wait = web::retry_after_ms(*answer, now_ms())) {
    e.kind = engine::ApiErrorKind::Wait;
    e.wait_ms = *wait;
  }
  return std::unexpected(e);
}

ImageList list_dockerhub_images(engine::PipelineHost& host, const std::optional<std::string>& account,
                                const Json& settings, const std::optional<std::vector<std::string>>& exact_tags,
                                Json& /*scratch*/) {
  auto repository = parse_dockerhub_repository(registry::text_setting(settings, "repository"));
  if (!repository) return std::unexpected(ApiError::plain(repository.error(), 400));
  // The parser's result has exactly one slash, so the split into namespace and name needs no
  // check.
  const auto slash = repository->find('/');
  const std::string tags_url = core::endpoints()->dockerhub_api + "/v2/namespaces/" + repository->substr(0, slash) +
                               "/repositories/" + repository->substr(slash + 1) + "/tags";
  // A refusal that says what the trigger can do about it; other failures pass as they are.
  const auto explained = [&](ApiError e) {
    // Without an account, 401 and 403 are explained like 404, because a private repository can
    // answer that way. With an account they pass unchanged.
    const bool missing = e.status == 404 || (!account && (e.status == 401 || e.status == 403));
    if (!missing) return e;
    e.message = account ? "Docker Hub has no repository " + *repository + " that this account can read."
                        : "Docker Hub has no public repository " + *repository +
                              ". If it's private, connect this trigger to a Docker Hub account that can read it.";
    return e;
  };
  std::vector<TagEntry> entries;
  if (exact_tags) {
    for (const auto& tag : *exact_tags) {
      auto answer = dockerhub_get(host, account, tags_url + "/" + core::encode_path_segment(tag));
      if (!answer) {
        // A tag that isn't there is left out and the others go on, so if all are gone the result
        // is an empty list. Any other failure drops the entries gathered so far.
        if (answer.error().status == 404) continue;
        return std::unexpected(explained(answer.error()));
      }
      if (auto entry = dockerhub_image_from_tag(*repository, *answer)) entries.push_back(std::move(*entry));
    }
    return group_tag_images(entries);
  }
  // Asks for one page of at most 100 tags and follows no "next" link, which keeps a poll at one
  // request.
  auto answer = dockerhub_get(host, account, tags_url + "?page_size=100");
  if (!answer) return std::unexpected(explained(answer.error()));
  if (answer->is_object()) {
    if (auto results = answer->find("results"); results != answer->end() && results->is_array()) {
      for (const auto& tag : *results) {
        if (auto entry = dockerhub_image_from_tag(*repository, tag)) entries.push_back(std::move(*entry));
      }
    }
  }
  return group_tag_images(entries);
}

// Created on the first call and kept until the program ends, so callers may hold the reference.
const ImageSource& dockerhub_source() {
  static const ImageSource source{"dockerhub", "Docker Hub", list_dockerhub_images, dockerhub_repository_label};
  return source;
}

}  // namespace talvick::pipelines::nodes::containers
