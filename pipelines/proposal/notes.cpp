/*
 * Turns a workflow into the sentences that tell its user what the steps read, write, run and
 * contact. One collector visits the nodes in order and files each finding under a permission class
 * and a sentence, together with a key that identifies what is touched. Uses of online accounts are
 * held back during the visits and become sentences afterwards, since one sentence covers several
 * steps. The result is then checked against the keys already accepted. Sentences favour display
 * names while keys are mostly built from ids, so the two must be changed with different care: a
 * changed key no longer matches an accepted one.
 */
#include "pipelines/proposal/notes.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>


#include "core/text.h"
#include "core/unicode.h"
#include "core/url.h"
#include "pipelines/engine/run_data.h"
#include "pipelines/registry/cloud_ids.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::proposal {

namespace {

using store::PermissionClass;

// ---------------------------------------------------------------------------------------------
// Reading settings

const core::Json* member(const core::Json& settings, std::string_view name) {
  // Settings that are no object, such as null, count as having no members. The returned pointer
  // aims into the settings, so it must not outlive or survive a change to them.
  if (!settings.is_object()) return nullptr;
  auto it = settings.find(name);
  return it == settings.end() ? nullptr : &*it;
}

// A setting as written: the member's string, or the empty text.
std::string raw(const core::Json& settings, std::string_view name) {
  // A number, a boolean or null under the name reads as empty, just like a missing member, so
  // callers need a single emptiness test.
  const auto* m = member(settings, name);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

// A setting as the sentences read it: the member's string trimmed at both ends.
std::string setting(const core::Json& settings, std::string_view name) {
  // The trimmed view points into the temporary string from raw, so it has to be copied within this
  // same expression.
  return std::string(store::trim_unicode_space(raw(settings, name)));
}

// Accepts the JSON boolean alone: the text "true" and the number 1 both count as false.
bool is_true(const core::Json& settings, std::string_view name) {
  const auto* m = member(settings, name);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

// Changes the bytes A to Z and nothing else, so the bytes of longer UTF-8 characters pass through
// untouched and no locale plays a part.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Text that is not valid UTF-8 still gets a lower-case form through the ASCII path, so a key can
// be built from any app name.
std::string lower(std::string_view text) {
  return core::is_valid_utf8(text) ? core::to_lower(text) : ascii_lower(text);
}

// Removes as many as there are: "a/b//" gives "a/b", and "///" gives an empty view. The result
// points into the caller's text.
std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The part after the first "/", the whole text when it has none.
std::string_view after_first_slash(std::string_view text) {
  // Later slashes stay in the result: "a/b/c" gives "b/c".
  auto slash = text.find('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// The part after the last "/" once trailing "/" are removed.
std::string_view last_segment(std::string_view text) {
  // Trimming has to come first, as "a/b/" would otherwise end in an empty segment instead of "b".
  text = without_trailing_slashes(text);
  auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// Each character of separators splits on its own, and empty pieces are kept: "a//b" gives "a", ""
// and "b". Empty text gives one empty piece, so pieces[0] exists for any input. The pieces are
// views, so the text must outlive them.
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    auto at = text.find_first_of(separators, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Puts back together what split took apart, starting at a given piece: "x", "a", "b" from 1 with
// "/" gives "a/b". A start past the end gives empty text.
std::string join(const std::vector<std::string_view>& pieces, std::size_t from,
                 std::string_view separator) {
  std::string out;
  for (std::size_t i = from; i < pieces.size(); ++i) {
    if (i > from) out.append(separator);
    out.append(pieces[i]);
  }
  return out;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, because an empty one matches at every
// position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Cloud AI providers

struct CloudCompany {
  ai::CloudProvider provider;
  // Serves twice: it is compared with the prefix of a "model" setting, and it ends the "cloud:"
  // permission key. Changing it changes both.
  std::string_view id;
  std::string_view company;
  std::string_view product;
};
constexpr std::array<CloudCompany, 4> kCloudCompanies = {{
    {ai::CloudProvider::Anthropic, "anthropic", "Anthropic", "Claude"},
    {ai::CloudProvider::OpenAi, "openai", "OpenAI", "OpenAI"},
    {ai::CloudProvider::Gemini, "gemini", "Google", "Gemini"},
    {ai::CloudProvider::OpenRouter, "openrouter", "OpenRouter", "OpenRouter"},
}};

const CloudCompany& cloud_company(ai::CloudProvider provider) {
  for (const auto& c : kCloudCompanies)
    if (c.provider == provider) return c;
  // Reached when a provider has no row in the table. The reference stays valid, but the sentence
  // then names the first row's company, so a new provider needs a row of its own.
  return kCloudCompanies.front();
}

// The provider a cloud step's "model" names before its first ":", else the AI settings' one.
const CloudCompany& cloud_company_of_model(std::string_view model, ai::CloudProvider fallback) {
  // "openai:some-model" selects the OpenAI row. A text without a colon, or with an unknown word
  // before it, such as "other:x", leaves the choice to the fallback. The result refers to the
  // constant table, not to the model text, so it may outlive that text.
  auto colon = model.find(':');
  if (colon != std::string_view::npos) {
    for (const auto& c : kCloudCompanies)
      if (c.id == model.substr(0, colon)) return c;
  }
  return cloud_company(fallback);
}

std::string cloud_label(const CloudCompany& c) {
  // Avoids "OpenAI (OpenAI)"; where the names differ the result reads like "Google (Gemini)".
  if (c.company == c.product) return std::string(c.company);
  return std::string(c.company) + " (" + std::string(c.product) + ")";
}

// ---------------------------------------------------------------------------------------------
// How the cloud nodes name what they watch (the same words their own steps use)

std::string gcloud_resource_label(const core::Json& s) {
  const std::string resource = raw(s, "resource");
  const std::string given_name = raw(s, "resourceName");
  // Both sides are named constants, so this reference binds to one of them without a copy. The id
  // stands in when no display name was stored.
  const std::string& name = given_name.empty() ? resource : given_name;
  const bool all = resource == "*";
  const std::string service = raw(s, "service");
  if (service == "run") return all ? "all Cloud Run services" : "Cloud Run service " + name;
  if (service == "gke") return all ? "all GKE clusters" : "GKE cluster " + name;
  if (service == "compute") return all ? "all VMs" : "VM " + name;
  // A missing service and "project" both mean the whole project, whatever "resource" holds. The
  // check comes before the last line, which shows an unknown service by its own word: "queue" and
  // "jobs" give "queue jobs".
  if (service.empty() || service == "project") return "everything";
  return service + " " + name;
}

std::string azure_subscription_label(const core::Json& s) {
  // Without a stored name the id is shown, minus its first part: "subscriptions/123" gives "123".
  std::string name = raw(s, "subscriptionName");
  if (!name.empty()) return name;
  return std::string(after_first_slash(raw(s, "subscription")));
}

// The Azure service kinds and how one resource of each is called.
struct AzureKind {
  std::string_view key;
  std::string_view noun;  // empty for the kind that covers everything
};
// Plurals are made by adding "s" to the noun, as in "all AKS clusters", so a new noun has to allow
// that. The empty noun is what marks the row that covers everything.
constexpr std::array<AzureKind, 6> kAzureKinds = {{
    {"web", "app"},
    {"containerapp", "container app"},
    {"vm", "VM"},
    {"aks", "AKS cluster"},
    {"sql", "database"},
    {"everything", ""},
}};

std::string azure_resource_label(const core::Json& s) {
  std::string name = raw(s, "resourceName");
  const std::string resource = raw(s, "resource");
  // Resource ids are long paths, so just their last part is shown when no name was stored.
  if (name.empty()) name = std::string(last_segment(resource));
  std::string group = raw(s, "resourceGroupName");
  if (group.empty()) group = raw(s, "resourceGroup");
  // "*" stands for all groups, and naming it would add nothing, so the sentence leaves the group
  // out just as for an empty one.
  const std::string group_part = group.empty() || group == "*" ? "" : " in group " + group;

  const std::string service = raw(s, "service");
  const AzureKind* kind = nullptr;
  for (const auto& k : kAzureKinds)
    if (k.key == service) kind = &k;
  if (kind == nullptr) return "everything";
  if (kind->noun.empty()) return "everything" + group_part;
  // The group appears with the plural form and not with a single resource: "vm" with "*" in group
  // "shop" gives "all VMs in group shop", while a resource named web1 gives "VM web1".
  if (resource.empty() || resource == "*") return "all " + std::string(kind->noun) + "s" + group_part;
  return std::string(kind->noun) + " " + name;
}

std::string aws_resource_label(const core::Json& s) {
  const std::string service = raw(s, "service");
  // Steps without a service are described by their log group; "everything" remains when that is
  // missing too.
  if (service.empty()) {
    std::string group = raw(s, "logGroup");
    return group.empty() ? "everything" : "log group " + group;
  }
  std::string_view noun = service == "ec2"      ? "instance"
                          : service == "ecs"    ? "ECS service"
                          : service == "rds"    ? "database"
                          : service == "lambda" ? "function"
                                                : "resource";
  const std::string resource = raw(s, "resource");
  // Tested before the name is looked up, so "*" can't end up as a resource's name: "ec2" with "*"
  // gives "all instances".
  if (resource.empty() || resource == "*") return "all " + std::string(noun) + "s";
  std::string name = raw(s, "resourceName");
  if (name.empty()) name = resource;
  return std::string(noun) + " " + name;
}

// ---------------------------------------------------------------------------------------------
// Container registries: what an image trigger's settings watch

// Path names of the distribution API: 1 to 256 bytes, parts of a-z, 0-9, "-", "." and "_" that
// begin with a letter or digit.
bool is_repository_name(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  for (auto part : split(text, "/")) {
    // Refuses "a//b" as well as a slash at either end, since split keeps the empty pieces these
    // produce.
    if (part.empty()) return false;
    for (std::size_t i = 0; i < part.size(); ++i) {
      const char c = part[i];
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      // Punctuation is refused in first position and allowed later, so "my-app" passes and "-app"
      // fails. Capitals fail too, which is why the caller lowers the name beforehand.
      if (!alnum && (i == 0 || (c != '-' && c != '.' && c != '_'))) return false;
    }
  }
  return true;
}

// Checks a namespace or a name, 2 to 255 bytes long. Nothing is lowered here, so a capital letter
// makes the part invalid.
bool is_dockerhub_part(std::string_view part) {
  if (part.size() < 2 || part.size() > 255) return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

// namespace/name of a typed Docker Hub repository (a web link, an image reference or a short
// name); empty when it reads as none.
std::string dockerhub_repository_label(const core::Json& s) {
  const std::string typed = raw(s, "repository");
  std::string_view text = without_trailing_slashes(store::trim_unicode_space(typed));
  // An owned copy, because the steps below cut pieces out of it, while text stays a view of what
  // was typed.
  std::string rest(text);
  bool web = false;
  // The flag tells a web address, whose path needs unpacking, from an image reference, which
  // already has the form namespace/name. The first matching prefix ends the search.
  constexpr std::array<std::pair<std::string_view, bool>, 4> kPrefixes = {{
      {"https://hub.docker.com/", true},
      {"hub.docker.com/", true},
      {"docker.io/", false},
      {"index.docker.io/", false},
  }};
  for (const auto& [prefix, is_web] : kPrefixes) {
    if (text.starts_with(prefix)) {
      rest = std::string(text.substr(prefix.size()));
      web = is_web;
      break;
    }
  }
  if (web) {
    if (rest.starts_with("r/")) {
      rest.erase(0, 2);
    } else if (rest.starts_with("repository/docker/")) {
      // 18 is the length of "repository/docker/".
      rest.erase(0, 18);
    } else {
      rest = replace_all(rest, "_/", "library/");
    }
    // Keeps the first two pieces and drops page parts and the query: "r/acme/web/tags?page=2" has
    // lost its "r/" above and becomes "acme/web".
    auto pieces = split(rest, "/?");
    std::string kept(pieces[0]);
    if (pieces.size() > 1) kept += "/" + std::string(pieces[1]);
    rest = kept;
  }
  // Cuts off a tag or a digest, so "acme/web:1.2" and "acme/web@sha256:ab" both become "acme/web".
  if (auto cut = rest.find_first_of("@:"); cut != std::string::npos) rest.erase(cut);
  auto pieces = split(rest, "/");
  // A name without a namespace belongs to the official images, which Docker Hub keeps under
  // "library": "nginx" becomes "library/nginx". More than two parts can't be a Docker Hub
  // repository and give the empty result.
  std::string_view space = "library";
  std::string_view name;
  if (pieces.size() == 1) {
    name = pieces[0];
  } else if (pieces.size() == 2) {
    space = pieces[0];
    name = pieces[1];
    if (!is_dockerhub_part(space)) return {};
  } else {
    return {};
  }
  if (!is_dockerhub_part(name)) return {};
  return std::string(space) + "/" + std::string(name);
}

// Decodes "%2F" to "/". An escape that is cut short or has wrong digits is copied as it stands, so
// no input fails, and "+" is left alone.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own step then passes the "%".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// owner/name of a typed GitHub container package, both in lower case; empty when it reads as
// none.
std::string ghcr_repository_label(const core::Json& s) {
  const std::string typed = raw(s, "package");
  std::string_view text = without_trailing_slashes(store::trim_unicode_space(typed));
  std::string owner;
  std::string name;
  if (text.starts_with("https://github.com/") || text.starts_with("github.com/")) {
    auto url = core::parse_url(text.starts_with("https://") ? std::string(text)
                                                            : "https://" + std::string(text));
    if (!url || url->host != "github.com") return {};
    // The path begins with "/". Without dropping it the first piece would be empty and the
    // positions tested below would all be off by one.
    auto p = split(std::string_view(url->path).substr(1), "/");
    // The package page of an owner: "/orgs/acme/packages/container/package/web%2Fapi" gives the
    // owner "acme" from p[1] and the name "web/api" from the pieces after "package".
    if (p.size() >= 6 && (p[0] == "orgs" || p[0] == "users") && p[2] == "packages" &&
        p[3] == "container" && p[4] == "package") {
      owner = p[1];
      // Splitting comes before decoding, so an encoded slash inside the package name can't shift
      // the positions of the pieces. The next branch reads the page under a repository:
      // "/acme/site/pkgs/container/web" gives "acme" and "web".
      name = percent_decode(join(p, 5, "/"));
    } else if (p.size() >= 5 && p[2] == "pkgs" && p[3] == "container") {
      owner = p[0];
      name = percent_decode(join(p, 4, "/"));
    } else {
      return {};
    }
  } else {
    std::string_view ref = text;
    if (ref.starts_with("ghcr.io/")) ref.remove_prefix(8);
    // The digest has to go before the tag, because it holds a colon itself: "acme/web:1@sha256:ab"
    // becomes "acme/web:1" and then "acme/web". Without an "@", find gives npos and substr keeps
    // the whole text.
    ref = ref.substr(0, ref.find('@'));
    if (auto colon = ref.rfind(':'); colon != std::string_view::npos) ref = ref.substr(0, colon);
    auto slash = ref.find('/');
    if (slash == std::string_view::npos) return {};
    owner = ref.substr(0, slash);
    name = ref.substr(slash + 1);
  }
  // An owner has 1 to 39 characters and does not begin with a hyphen; the loop below then admits
  // ASCII letters, digits and hyphens.
  if (owner.empty() || owner.size() > 39 || owner.front() == '-') return {};
  for (char c : owner) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-';
    if (!ok) return {};
  }
  // Lowering comes before the check, since is_repository_name refuses capitals. Spellings that
  // differ in case thus share one label, and with it one permission key.
  name = core::to_lower(name);
  if (!is_repository_name(name)) return {};
  return ascii_lower(owner) + "/" + name;
}

// The registry's host as shown (with a port other than the default), or none when the typed
// address is not one Talvick reads.
std::optional<std::string> registry_display_host(std::string_view typed) {
  std::string text(store::trim_unicode_space(typed));
  if (text.empty()) return std::nullopt;
  // People type bare hosts, so the scheme is added before parsing: "registry.example.com:5000" is
  // read as an https address and shown again with its port.
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto url = core::parse_url(text);
  if (!url || (url->scheme != "https" && url->scheme != "http")) return std::nullopt;
  // An address that carries a user name or password is refused, so neither can reach a sentence or
  // a key.
  if (!url->host || url->host->empty() || !url->username.empty() || !url->password.empty())
    return std::nullopt;
  // Plain http is accepted for this computer alone; any other host has to use https.
  if (url->scheme == "http" && !core::is_loopback_host(url->host_name())) return std::nullopt;
  std::string host = *url->host;
  if (url->port) host += ":" + std::to_string(*url->port);  // the parser drops a default port
  return host;
}

std::string oci_repository_label(const core::Json& s) {
  auto host = registry_display_host(raw(s, "registry"));
  if (!host) return {};
  return *host + "/" + std::string(store::trim_unicode_space(raw(s, "repository")));
}

std::string ecr_repository_label(const core::Json& s) {
  std::string repository = raw(s, "repository");
  if (repository.empty()) return {};
  return repository + " (" + raw(s, "region") + ")";
}

std::string acr_repository_label(const core::Json& s) {
  auto host = registry::parse_acr_resource_id(raw(s, "registry"));
  if (!host) return {};
  return *host + "/" + raw(s, "repository");
}

std::string gar_repository_label(const core::Json& s) {
  const std::string image = raw(s, "image");
  // The image is the one required part. Region "europe", project "demo", repository "apps" and
  // image "web" give "europe-docker.pkg.dev/demo/apps/web".
  if (image.empty()) return {};
  return raw(s, "region") + "-docker.pkg.dev/" + raw(s, "project") + "/" + raw(s, "repository") +
         "/" + image;
}

// Ties a registry's step types to its wording. The id is the front part of the type ids and also
// part of the permission key. The function's label goes into both sentence and key, so a change to
// its format changes the keys as well.
struct ImageWatcher {
  std::string_view id;
  std::string_view name;
  std::string (*repository)(const core::Json& settings);
};
constexpr std::array<ImageWatcher, 6> kImageWatchers = {{
    {"dockerhub", "Docker Hub", dockerhub_repository_label},
    {"ghcr", "GitHub Container Registry", ghcr_repository_label},
    {"gar", "Artifact Registry", gar_repository_label},
    {"acr", "Azure Container Registry", acr_repository_label},
    {"ecr", "Amazon ECR", ecr_repository_label},
    {"oci", "OCI registry", oci_repository_label},
}};

// What follows the id must be exactly one of the two trigger names, so "ghcr.trigger.new_image"
// matches while other steps of the same registry give null. The result points into the constant
// table.
const ImageWatcher* image_watcher(std::string_view type_id) {
  for (const auto& w : kImageWatchers) {
    if (type_id.size() > w.id.size() && type_id.starts_with(w.id) &&
        (type_id.substr(w.id.size()) == ".trigger.new_image" ||
         type_id.substr(w.id.size()) == ".trigger.tag_moved"))
      return &w;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Deployment platforms: which service a deploy trigger watches, and where it runs

std::string cloudrun_key(const core::Json& s) { return raw(s, "project") + "/" + raw(s, "resource"); }
// "resource" holds region and service in one text: "europe-west1/shop" shows as "shop" when no
// name was stored.
std::string cloudrun_service(const core::Json& s) {
  std::string name = raw(s, "resourceName");
  return name.empty() ? std::string(after_first_slash(raw(s, "resource"))) : name;
}
// Joins the parts that are known: "europe-west1/shop" in project "demo" gives "europe-west1,
// project demo". With neither region nor project the result is empty, and the caller then leaves
// out the brackets.
std::string cloudrun_place(const core::Json& s) {
  const std::string resource = raw(s, "resource");
  auto slash = resource.find('/');
  const std::string region = slash == std::string::npos ? "" : resource.substr(0, slash);
  std::string project = raw(s, "projectName");
  if (project.empty()) project = raw(s, "project");
  if (!region.empty()) return project.empty() ? region : region + ", project " + project;
  return project.empty() ? "" : "project " + project;
}

// The region is part of the key because equal cluster and service names can exist in two regions.
std::string ecs_key(const core::Json& s) { return raw(s, "region") + "/" + raw(s, "resource"); }
std::string ecs_service(const core::Json& s) {
  return std::string(after_first_slash(raw(s, "resource")));
}
// Reads the cluster from before the slash: "main/api" in "eu-west-1" gives "cluster main,
// eu-west-1".
std::string ecs_place(const core::Json& s) {
  const std::string resource = raw(s, "resource");
  auto slash = resource.find('/');
  const std::string cluster = slash == std::string::npos ? "" : resource.substr(0, slash);
  const std::string region = raw(s, "region");
  if (cluster.empty()) return region;
  return region.empty() ? "cluster " + cluster : "cluster " + cluster + ", " + region;
}

// Resource ids compare without regard to case in Azure, so the key is lower case.
std::string aca_key(const core::Json& s) { return ascii_lower(raw(s, "resource")); }
std::string aca_service(const core::Json& s) {
  std::string name = raw(s, "resourceName");
  return name.empty() ? std::string(last_segment(raw(s, "resource"))) : name;
}
std::string aca_place(const core::Json& s) {
  const std::string resource = raw(s, "resource");
  auto pieces = split(resource, "/");
  std::string group;
  // Finds the group by the segment in front of it, in any letter case:
  // ".../resourceGroups/shop/..." gives "shop". The bound i + 1 guarantees that a following piece
  // exists to be read.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (ascii_lower(pieces[i]) == "resourcegroups") {
      group = pieces[i + 1];
      break;
    }
  }
  const std::string subscription = raw(s, "subscriptionName");
  if (group.empty()) return subscription;
  return subscription.empty() ? "group " + group : "group " + group + ", " + subscription;
}

// One row per deploy trigger. The key function identifies the service by its ids, while the
// service and place functions feed the visible sentence; keeping them apart lets a display name
// change without changing the key.
struct DeployWatcher {
  std::string_view type_id;
  std::string_view id;
  std::string_view name;
  std::string (*key)(const core::Json& settings);
  std::string (*service)(const core::Json& settings);
  std::string (*place)(const core::Json& settings);
};
constexpr std::array<DeployWatcher, 3> kDeployWatchers = {{
    {"cloudrun.trigger.deployed", "cloudrun", "Cloud Run", cloudrun_key, cloudrun_service,
     cloudrun_place},
    {"ecs.trigger.deployed", "ecs", "Amazon ECS", ecs_key, ecs_service, ecs_place},
    {"aca.trigger.deployed", "aca", "Container Apps", aca_key, aca_service, aca_place},
}};

const DeployWatcher* deploy_watcher(std::string_view type_id) {
  for (const auto& w : kDeployWatchers)
    if (w.type_id == type_id) return &w;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Web steps

// The host a web step contacts: the address up to its first template; a text that is no
// absolute address stands for itself.
std::string web_host(const core::Json& s) {
  std::string url = setting(s, "url");
  if (auto cut = url.find("{{"); cut != std::string::npos) url.erase(cut);
  auto parsed = core::parse_url(url);
  if (parsed && parsed->host && !parsed->host->empty()) return *parsed->host;
  // Nothing is left when the setting is empty or begins with a template, so the host can't be
  // known before the run.
  return url.empty() ? "an address from earlier steps" : url;
}

// ---------------------------------------------------------------------------------------------
// Collecting

constexpr std::array<std::string_view, 3> kMachineTriggers = {"local.cpu.high",
                                                              "local.app.opened",
                                                              "local.machine.use"};

bool is_one_of(std::string_view id, std::initializer_list<std::string_view> ids) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// One step's use of an account. The key lacks the account at this stage; account_notes appends it.
struct AccountUse {
  std::string label;
  std::string key;
};

// Gathers findings across all nodes of one workflow. Registry, workflow and lookups are held by
// reference, so they must outlive the collector. The calls to visit come first and account_notes
// follows once, because visit merely queues the account uses.
struct Collector {
  const registry::Registry& registry;
  const store::Workflow& workflow;
  const NoteLookups& lookups;
  store::PermissionMap notes;
  // Maps a sentence to the script sources behind it. It works because add and add_code are handed
  // the same text.
  std::map<std::string, std::vector<std::string>, std::less<>> code;  // by note text
  // Groups by provider name and account. The map fixes the order of the groups, and each vector
  // keeps its steps in workflow order.
  std::map<std::pair<std::string, std::string>, std::vector<AccountUse>> accounts;

  void add(PermissionClass c, std::string_view text, std::string_view key) {
    store::add_permission_key(notes, c, text, key);
  }

  // Two custom steps with the same name and the same file access produce one sentence, so it can
  // stand for several sources; identical ones are listed once.
  void add_code(const std::string& text, std::string source) {
    auto& sources = code[text];
    if (std::find(sources.begin(), sources.end(), source) == sources.end())
      sources.push_back(std::move(source));
  }

  void visit(const store::Node& node) {
    if (node.kind != store::NodeKind::Trigger && node.kind != store::NodeKind::Action &&
        node.kind != store::NodeKind::Ai)
      return;
    const registry::NodeType* type = registry::find_type(registry, node.type_id);
    if (type == nullptr) return;
    const core::Json& s = node.config;
    const std::string_view id = type->type_id;

    // Such a step is fully described by this one note, so the visit ends here and the rules below
    // do not run for it.
    if (type->sends_out) {
      const auto& company = cloud_company_of_model(setting(s, "model"), lookups.cloud_provider);
      // The model itself appears in neither the sentence nor the key, so steps with different
      // models of one company share a note.
      add(PermissionClass::SendsOut,
          "Sends text to " + cloud_label(company) +
              ". Talvick shows you the exact text before every send.",
          "cloud:" + std::string(company.id));
      return;
    }

    restricted_notes(*type, s);

    // The mail steps can also send to something other than a list; the list note belongs to those
    // whose "sendTo" is exactly "list".
    if (is_one_of(id, {"gmail.action.send", "outlook.action.send"}) && member(s, "sendTo") &&
        member(s, "sendTo")->is_string() && member(s, "sendTo")->get<std::string>() == "list")
      email_list_note(setting(s, "list"));

    // Adds what is being watched without ending the visit. The same step can go on to other_type
    // and be counted there as a use of the account.
    watched_cloud_note(id, s);
    if (typed_notes(node, *type)) return;
    other_type(node, *type);
  }

  void restricted_notes(const registry::NodeType& type, const core::Json& s) {
    for (const auto& r : type.restricted) {
      // A restriction can be switched off by one setting that holds one exact text. A missing
      // member, a value of another kind or a differently spaced text leaves the restriction in
      // place.
      if (r.unless_setting) {
        const auto* m = member(s, r.unless_setting->first);
        if (m != nullptr && m->is_string() && m->get<std::string>() == r.unless_setting->second)
          continue;
      }
      if (r.mark == registry::RestrictedMark::Connections) {
        const std::string app = setting(s, "app");
        add(PermissionClass::Sensitive,
            "Watches which countries and network owners " + app +
                " talks to (stays on this computer)",
            "connections:" + lower(app));
      } else if (r.mark == registry::RestrictedMark::Clipboard) {
        add(PermissionClass::Sensitive,
            "Reads everything you copy (concealed copies, such as passwords, are skipped)",
            "clipboard:read");
      }
    }
  }

  void email_list_note(const std::string& list_id) {
    std::optional<EmailListInfo> list;
    // The lookup is optional. Without it, or when it doesn't know the id, the general sentence is
    // used.
    if (lookups.email_list) list = lookups.email_list(list_id);
    std::string text;
    if (!list) {
      text = "Sends email to an email list";
    } else if (list->addresses == 1) {
      text = "Sends email to the list “" + list->name + "” (1 person)";
    } else {
      text = "Sends email to the list “" + list->name + "” (" + std::to_string(list->addresses) +
             " people)";
    }
    // The key holds the id and neither name nor size, so a list that is renamed or grows from 3 to
    // 4 people gets a new sentence under the same key.
    add(PermissionClass::Online, text, "emaillist:" + list_id);
  }

  void watched_cloud_note(std::string_view id, const core::Json& s) {
    const auto online = PermissionClass::Online;
    if (id.starts_with("gcloud.")) {
      std::string project_label = raw(s, "projectName");
      if (project_label.empty()) project_label = raw(s, "project");
      // Built from ids while the sentences use display names, so renaming a project leaves the key
      // as it was. Project "demo", service "run" and resource "web" give "demo/run/web".
      const std::string gkey = raw(s, "project") + "/" + raw(s, "service") + "/" + raw(s, "resource");
      if (id == "gcloud.trigger.alert") {
        add(online, "Reads cloud alerts in project " + project_label,
            "gcloud.alerts:" + raw(s, "project"));
      } else if (id == "gcloud.trigger.health") {
        add(online,
            "Reads cloud resource health: " + gcloud_resource_label(s) + " in project " +
                project_label,
            "gcloud.health:" + gkey);
      } else if (is_one_of(id, {"gcloud.action.read_logs", "gcloud.trigger.log_errors",
                                "gcloud.trigger.new_error_kind"})) {
        add(online,
            "Reads cloud logs: " + gcloud_resource_label(s) + " in project " + project_label,
            "gcloud.logs:" + gkey);
      }
    } else if (id.starts_with("azure.")) {
      const std::string subscription_id(after_first_slash(raw(s, "subscription")));
      // The group is part of the key, since the sentence depends on it too, for example in "all
      // VMs in group shop".
      const std::string akey = subscription_id + "/" + raw(s, "resourceGroup") + "/" +
                               raw(s, "service") + "/" + raw(s, "resource");
      if (id == "azure.trigger.alert") {
        add(online, "Reads cloud alerts in subscription " + azure_subscription_label(s),
            "azure.alerts:" + subscription_id + "/" + raw(s, "resourceGroup"));
      } else if (id == "azure.trigger.health") {
        add(online,
            "Reads cloud resource health: " + azure_resource_label(s) + " in subscription " +
                azure_subscription_label(s),
            "azure.health:" + akey);
      } else if (is_one_of(id, {"azure.action.read_logs", "azure.trigger.log_errors",
                                "azure.trigger.new_error_kind"})) {
        add(online,
            "Reads cloud logs: " + azure_resource_label(s) + " in subscription " +
                azure_subscription_label(s),
            "azure.logs:" + akey + "/" + std::string(last_segment(raw(s, "workspace"))));
      }
    } else if (id.starts_with("aws.")) {
      const std::string region = raw(s, "region");
      if (id == "aws.trigger.alarm") {
        add(online, "Reads cloud alerts (CloudWatch alarms) in " + region, "aws.alarms:" + region);
      } else if (id == "aws.trigger.health") {
        add(online, "Reads cloud resource health: " + aws_resource_label(s) + " in " + region,
            "aws.health:" + region + "/" + raw(s, "service") + "/" + raw(s, "resource"));
      } else if (is_one_of(id, {"aws.action.read_logs", "aws.trigger.log_errors",
                                "aws.trigger.new_error_kind"})) {
        add(online, "Reads cloud logs: " + aws_resource_label(s) + " in " + region,
            "aws.logs:" + region + "/" + raw(s, "logGroup"));
      }
    } else if (const auto* w = image_watcher(id)) {
      const std::string repository = w->repository(s);
      add(online, "Reads container registry: " + repository + " on " + std::string(w->name),
          "registry:" + std::string(w->id) + ":" + repository);
    } else if (const auto* d = deploy_watcher(id)) {
      // An empty place would leave a bare pair of brackets, so they are added together with it.
      const std::string place = d->place(s);
      add(online,
          "Reads deployments: " + std::string(d->name) + " service " + d->service(s) +
              (place.empty() ? "" : " (" + place + ")"),
          "deploys:" + std::string(d->id) + ":" + d->key(s));
    }
  }

  // The types that say themselves what they touch; true when the step is done.
  bool typed_notes(const store::Node& node, const registry::NodeType& type) {
    const core::Json& s = node.config;
    const std::string_view id = type.type_id;
    const auto local_write = PermissionClass::LocalWrite;
    const auto local_read = PermissionClass::LocalRead;
    if (id == "mcp.tool") {
      // The sentence shows "serverName" and the key uses "server", so a new display name for the
      // same server keeps the key.
      add(PermissionClass::Online,
          "Uses the tool " + setting(s, "tool") + " of the MCP server " + setting(s, "serverName"),
          "mcp:" + setting(s, "server") + ":" + setting(s, "tool"));
    } else if (id == "custom.script") {
      std::string name = setting(s, "name");
      if (name.empty()) name = "Custom step";
      // The sentence depends on the "readFiles" setting, so a step that may read the passed file
      // never shares a note with one that only computes.
      const std::string text =
          is_true(s, "readFiles")
              ? "Runs your code “" + name +
                    "” in Talvick's sandbox. It can read the file the step before passes on; no "
                    "network, no other files"
              : "Runs your code “" + name +
                    "” in Talvick's sandbox: it only computes, with no network and no files";
      // The key comes from a hash taken over the settings, not from the step's name, which two
      // different scripts may share.
      add(PermissionClass::Code, text, "custom:" + store::custom_code_hash(s));
      // raw is used here rather than setting, so the source is shown with its own white space at
      // both ends.
      add_code(text, raw(s, "source"));
    } else if (id == "local.file.read") {
      add(local_read, "Reads text files", "file.read");
    } else if (id == "local.folder.watch") {
      const std::string folder = store::folder_setting(s);
      add(local_read, "Watches " + store::friendly_folder(folder) + " for files",
          "folder.watch:" + folder);
    } else if (std::find(kMachineTriggers.begin(), kMachineTriggers.end(), id) !=
               kMachineTriggers.end()) {
      std::string target = setting(s, "app");
      // The app counts only where the trigger watches one with these settings; otherwise a
      // leftover "app" value would name something the step doesn't watch.
      if (target.empty() || !store::watched_app_of_trigger(id, s)) target = "this computer";
      add(local_read, "Watches how " + target + " is doing (from the This computer tab)",
          "machine:" + lower(target));
    } else if (id == "local.file.write") {
      const std::string folder = store::folder_setting(s);
      add(local_write, "Writes new text files in " + store::friendly_folder(folder),
          "file.write:" + folder);
    } else if (id == "local.file.move") {
      const std::string folder = store::folder_setting(s);
      add(local_write, "Moves or renames files into " + store::friendly_folder(folder),
          "file.move:" + folder);
    } else if (id == "local.notify.feed") {
      // Both wordings share the key "feed.window", so moving a step between its own window and a
      // shared feed keeps the permission the same.
      add(local_write,
          setting(s, "feed").empty() ? "Shows what it finds in a window of its own"
                                     : "Shows what it finds in a feed window other steps can share",
          "feed.window");
    } else if (id == "local.notify.speak") {
      add(local_write, "Reads messages aloud", "speak");
    } else if (id == "local.notify.sound") {
      add(local_write, "Plays sounds", "sound");
    } else if (id == "local.clipboard.set") {
      add(local_write, "Changes the clipboard", "clipboard:set");
    } else if (id == "local.notify.desktop") {
      add(local_write, "Shows notifications", "notify");
    } else if (is_one_of(id, {"web.http.request", "web.page.changed", "web.feed.new_item"})) {
      // Reduced to the host, so several steps that fetch different pages of one site share a note.
      const std::string host = web_host(s);
      add(PermissionClass::Online, "Contacts " + host, "web:" + host);
    } else if (id == "local.connections.new") {
      // Its restricted-data note says it all.
    } else {
      // No branch matched: visit passes the step on to other_type. A new branch above therefore
      // also takes its type out of the account handling there.
      return false;
    }
    return true;
  }

  void other_type(const store::Node& node, const registry::NodeType& type) {
    // AI steps that send text out were finished early in visit, so those that arrive here work
    // with the local model.
    if (type.category == "ai") {
      add(PermissionClass::LocalRead, "Sends text to the local model (stays on this computer)",
          "ai:local");
      return;
    }
    // Without a provider or scopes no account is involved. A trigger of that sort gets no note
    // here, while other steps are listed under the name of their type.
    if (!type.provider && type.scopes.empty()) {
      if (type.kind == store::NodeKind::Trigger) return;
      add(PermissionClass::LocalWrite, type.name, "type:" + std::string(type.type_id));
      return;
    }
    // A step whose account can't be determined is kept under an empty one, which makes a group of
    // its own for that provider.
    std::string account = engine::step_account(registry, workflow, node.id).value_or("");
    // Without an account these triggers use none, so no account sentence may appear. The registry
    // note was already added by watched_cloud_note.
    if (account.empty() &&
        is_one_of(type.type_id, {"dockerhub.trigger.new_image", "dockerhub.trigger.tag_moved"}))
      return;
    std::string label(type.name);
    // Three outcomes: no value leaves the label bare, true adds that the step asks first, and
    // false says that it doesn't.
    if (auto asks = store::asks_first(type.type_id, type.default_config, node.config))
      label += *asks ? " (asks you first)" : " (without asking)";
    accounts[{provider_name(type), std::move(account)}].push_back(
        AccountUse{std::move(label), "svc:" + std::string(type.type_id)});
  }

  // Tries the caller's name for the provider, then the label of the type's category, and last the
  // bare category id, so some text is found even when the lookups are not set. The name is also
  // half of the grouping key in accounts.
  std::string provider_name(const registry::NodeType& type) const {
    if (type.provider && lookups.provider_name) {
      if (auto name = lookups.provider_name(*type.provider)) return *name;
    }
    for (const auto& category : registry.categories)
      if (category.id == type.category) return std::string(category.label);
    return std::string(type.category);
  }

  // Has to run after the last visit, because each sentence lists the uses of one account from the
  // whole workflow.
  void account_notes() {
    for (const auto& [group, uses] : accounts) {
      const auto& [provider, account] = group;
      std::string known;
      if (lookups.account_label) {
        if (auto label = lookups.account_label(account)) known = " (" + *label + ")";
      }
      std::string labels;
      const std::string* previous = nullptr;
      for (const auto& use : uses) {
        // Only neighbouring repeats are merged: the labels A, A, B, A give "A, B, A". The pointer
        // stays valid because uses is not changed in this loop.
        if (previous != nullptr && *previous == use.label) continue;
        if (previous != nullptr) labels += ", ";
        labels += use.label;
        previous = &use.label;
      }
      const std::string text = "Uses your " + provider + " account" + known + ": " + labels;
      // Each use files its own key under the same sentence, so one note can carry several, such as
      // "svc:gmail.action.send:" followed by the account. A use added later brings its own key to
      // be compared with the accepted ones.
      for (const auto& use : uses) add(PermissionClass::Online, text, use.key + ":" + account);
    }
  }
};

}  // namespace

// Returns one entry for each pair of class and sentence, in the order of the notes map. The
// accepted keys influence the is_new mark and nothing else.
std::vector<PermissionNote> step_data_access_notes(const registry::Registry& registry,
                                                   const store::Workflow& workflow,
                                                   const NoteLookups& lookups,
                                                   const store::AcceptedKeys& accepted) {
  // The braces fill the fields in the order of their declaration, so reordering the fields of
  // Collector means changing this line too.
  Collector collector{registry, workflow, lookups, {}, {}, {}};
  for (const auto& node : workflow.nodes) collector.visit(node);
  // Must come before the loop below, or the account sentences would be missing from the result.
  collector.account_notes();

  std::vector<PermissionNote> out;
  out.reserve(collector.notes.size());
  for (auto& [entry, keys] : collector.notes) {
    PermissionNote note;
    note.permission_class = entry.permission_class;
    note.text = entry.text;
    if (auto it = collector.code.find(entry.text); it != collector.code.end()) note.code = it->second;
    // Has to be worked out before the next line moves the keys away. A note without keys is not
    // marked as new.
    note.is_new = !keys.empty() && store::is_new_permission(keys, accepted);
    note.keys = std::move(keys);
    out.push_back(std::move(note));
  }
  return out;
}

}  // namespace talvick::pipelines::proposal
