/*
 * Builds the node types for container images and connects their triggers to the code that polls.
 * Each registry is described by one ImageTriggerDefinition, which image_trigger_types expands into
 * a "new image" and a "tag moved" type; containers_catalog gathers these with the account types of
 * Docker Hub and GitHub. Separately, add_container_watchers registers a factory for each trigger
 * in watched_types, which makes an ImageWatch when a trigger starts. The two halves meet only
 * through the type ids, so an id has to be spelled the same in its definition, in watched_types
 * and in the account types' suggestions.
 */
#include "pipelines/nodes/containers/catalog.h"

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/containers/acr.h"
#include "pipelines/nodes/containers/dockerhub.h"
#include "pipelines/nodes/containers/ecr.h"
#include "pipelines/nodes/containers/gar.h"
#include "pipelines/nodes/containers/ghcr.h"
#include "pipelines/nodes/containers/images.h"
#include "pipelines/nodes/containers/oci.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/registry.h"

namespace talvick::pipelines::nodes::containers {

namespace {

using registry::DataKind;
using registry::FieldKind;
using registry::NodeKind;
using registry::NodeType;
using registry::OutputField;
using registry::Port;

using SettingsCheck = std::vector<std::string> (*)(const Json&);

// One field of the settings form. The key is the name under which the registry's check and listing
// read the value, so changing it here means changing it there, and pipelines already saved hold
// the old name.
struct RegistrySetting {
  std::string_view key;
  Json schema;
};

// What one registry gives its two triggers.
struct ImageTriggerDefinition {
  // Both ids must also appear in watched_types, or the type is in the catalog but has no watcher.
  std::string_view new_id, moved_id;
  std::string_view new_title, moved_title;
  std::string_view middle;  // the registry's sentence between the kinds' opening and closing
  // Set together with account_port or not at all: the OCI definition has neither and takes a
  // credential setting instead.
  std::optional<std::string_view> provider;
  std::optional<Port> account_port;
  std::string_view summary;
  std::vector<std::string_view> scopes;
  std::optional<registry::PollCost> poll_cost;
  // The order here becomes the order of the form, so a setting that others depend on goes before
  // them.
  std::vector<RegistrySetting> settings;
  std::vector<std::string_view> extra_keywords;
  std::vector<std::string_view> every_choices;
  // Has to be one of every_choices, since the schema limits "every" to that list.
  std::string_view every_default;
  // Judges the registry's own settings for both triggers. The tag of a "tag moved" trigger is left
  // to check_tag_setting, which gets this function as an argument.
  SettingsCheck check;
  // A function and not a reference, so the source is fetched when a step runs or a watch starts,
  // not while the catalog is being built.
  const ImageSource& (*source)();
};

constexpr std::string_view kNewOpening =
    "Starts the pipeline when an image with a new digest is pushed to a repository, once per image with all its "
    "tags. Optionally only images with a tag like v* or release-*.";
constexpr std::string_view kNewClosing = "The first check only notes what's there.";
constexpr std::string_view kMovedOpening =
    "Starts the pipeline when a tag (prod, latest, stable, or a pattern like v*) points at a different image: the "
    "new and previous digest, and whether it rolled back to an earlier one.";
constexpr std::string_view kMovedClosing = "The first check only notes where the tags point.";

// Node types hold their texts as views: a text put together here lives as long as the program.
std::string_view lasting(std::string text) {
  static std::mutex mutex;
  // A deque doesn't move its elements when it grows at the end, so views handed out earlier stay
  // valid. A vector would move the strings, and the views of short texts stored inside them would
  // dangle. Nothing is removed or shared: each call adds a string, even for a text already held.
  static std::deque<std::string> texts;
  std::lock_guard lock(mutex);
  return texts.emplace_back(std::move(text));
}

// Gives "1 minute", "5 minutes", "30 minutes" and "1 hour". Only 1 and 60 are special; another
// whole number of hours would still be written in minutes.
std::string every_label(std::string_view choice) {
  if (choice == "1") return "1 minute";
  if (choice == "60") return "1 hour";
  return std::string(choice) + " minutes";
}

// Marks a field as worked out from another one, named by its key: pushedDate and when both name
// pushedAt. Renaming the source field means renaming it in these calls too.
registry::OutputField readable(OutputField f, std::string_view from, registry::DerivedText rule) {
  f.derived = registry::Derivation{from, rule};
  return f;
}

std::vector<OutputField> image_output_fields(std::string_view repository, std::string_view link) {
  // The fields below view these two strings, so they must outlive the call. They are built once,
  // from the repository of the first call; this works because image_trigger_types passes
  // kGarRepository each time.
  static const std::string image = std::string(repository) + ":v1.4.2";
  static const std::string pull = std::string(repository) + "@sha256:9f86…";
  // Both kinds of trigger and all registries offer this one list, which is why the samples speak
  // of Artifact Registry whichever registry the node is for.
  return {
      {"registry", "The registry's name", "Artifact Registry", FieldKind::Text},
      {"service", "The registry's ID in Talvick", "gar", FieldKind::Text},
      {"repository", "The image's repository", repository, FieldKind::Text},
      {"tag", "The tag that got the image", "v1.4.2", FieldKind::Text},
      {"tags", "Every tag the image has", "v1.4.2, latest", FieldKind::List},
      {"digest", "The image's digest", "sha256:9f86d081884c7d65…", FieldKind::Text},
      {"shortDigest", "The digest, shortened", "9f86d0818", FieldKind::Text},
      {"previousDigest", "The image the tag had before", "sha256:2c26b46b68ffc68f…", FieldKind::Text, true},
      {"previousShort", "The previous digest, shortened", "2c26b46b6", FieldKind::Text, true},
      {"rolledBack", "The tag went back to an older image", "false", FieldKind::YesNo},
      {"pushedAt", "When the image was pushed (ISO)", "2026-10-27T11:30:00Z", FieldKind::Time, true},
      readable({"pushedDate", "The day it was pushed", "2026-10-27", FieldKind::Date, true}, "pushedAt",
               registry::DerivedText::Day),
      readable({"when", "When it was pushed, easy to read", "Tue 27 Oct, 14:30", FieldKind::Text, true}, "pushedAt",
               registry::DerivedText::Readable),
      {"size", "Its size in bytes", "48211000", FieldKind::Number, true},
      {"sizeText", "Its size, easy to read", "48.2 MB", FieldKind::Text, true},
      {"platforms", "The platforms it's built for", "linux/amd64, linux/arm64", FieldKind::List, true},
      {"image", "The image with its tag", image, FieldKind::Text},
      {"pull", "The exact image, for docker pull", pull, FieldKind::Text},
      {"link", "Opens it in the registry", link, FieldKind::Link, true},
      {"text", "One line saying what happened", "api:v1.4.2 → 9f86d0818 (was 2c26b46b6)", FieldKind::Text},
      {"newTag", "The tag is new (Tag moved only)", "false", FieldKind::YesNo, true},
  };
}

constexpr std::string_view kGarRepository = "europe-docker.pkg.dev/acme/web/api";
constexpr std::string_view kGarLink = "https://console.cloud.google.com/artifacts/docker/acme/europe/web/api/…";

// Returns the "new image" type first and the "tag moved" type second. One loop builds both, so the
// shared parts can't drift apart; fresh picks the id, title, tag field, texts, keywords and check
// that differ.
std::pair<NodeType, NodeType> image_trigger_types(const ImageTriggerDefinition& def) {
  std::pair<NodeType, NodeType> out;
  for (WatchKind kind : {WatchKind::NewImage, WatchKind::TagMoved}) {
    const bool fresh = kind == WatchKind::NewImage;
    NodeType t = registry::new_node_type(fresh ? def.new_id : def.moved_id, fresh ? def.new_title : def.moved_title,
                                         NodeKind::Trigger);
    Json properties = Json::object();
    Json defaults = Json::object();
    Json order = Json::array();
    // Keeps the schema, the defaults and the order in step for each field. The order of the calls
    // is the order of the form: the registry's settings, then the tag field, then the interval.
    const auto add = [&](std::string_view key, Json schema, Json value) {
      properties[std::string(key)] = std::move(schema);
      defaults[std::string(key)] = std::move(value);
      order.push_back(key);
    };
    // The registry's settings start empty, and it's the check function that then asks for them,
    // for example with "Choose a subscription".
    for (const auto& s : def.settings) add(s.key, s.schema, "");
    // The keys differ on purpose of use: "tags" is an optional filter and may stay empty, while
    // "tag" says what to watch and is marked as needed.
    if (fresh) {
      add("tags",
          Json{{"type", "string"},
               {"title", "Only images tagged like"},
               {"description", "Empty: any tag. Patterns such as v*, release-* (separate with commas)."},
               {"maxLength", 200}},
          "");
    } else {
      add("tag",
          Json{{"type", "string"},
               {"title", "Tag"},
               {"description",
                "prod, latest, stable… A pattern like v* watches every matching tag; separate several with commas."},
               {"maxLength", 200},
               {"needed", true}},
          "");
    }
    // Labels pair with the choices by position, so they are made in the same loop order: "60" in
    // the enum stands beside "1 hour".
    Json labels = Json::array();
    for (auto c : def.every_choices) labels.push_back(every_label(c));
    add("every", Json{{"type", "string"}, {"title", "Check every"}, {"enum", def.every_choices}, {"enumLabels", labels}},
        def.every_default);
    // Only the interval is required by the schema. The other fields begin as empty strings, and
    // complaints about them come from check_fn with a readable message.
    t.config_schema = Json{{"type", "object"}, {"properties", properties}, {"required", {"every"}}, {"order", order}};
    t.default_config = defaults;
    // The text is joined here from three parts while the node type holds just a view, so without
    // lasting it would be gone at the end of this statement.
    t.description = lasting(std::string(fresh ? kNewOpening : kMovedOpening) + " " + std::string(def.middle) + " " +
                            std::string(fresh ? kNewClosing : kMovedClosing));
    t.category = "containers";
    t.icon = fresh ? "box" : "tag";
    t.summary = def.summary;
    if (def.provider) t.provider = *def.provider;
    // A definition without a port leaves the inputs as new_node_type made them.
    if (def.account_port) t.inputs = {*def.account_port};
    t.outputs = {{"out", "The image", DataKind::Image}};
    t.suggest_next = {"local.notify.desktop", "logic.if"};
    t.keywords = {"container", "image", "docker", "registry", "push", "deploy", "release"};
    if (fresh) {
      for (auto k : {"new", "pushed", "build", "digest"}) t.keywords.push_back(k);
    } else {
      for (auto k : {"tag", "moved", "retag", "prod", "latest", "rollback"}) t.keywords.push_back(k);
    }
    for (auto k : def.extra_keywords) t.keywords.push_back(k);
    t.scopes = def.scopes;
    t.poll_cost = def.poll_cost;
    t.output_fields = image_output_fields(kGarRepository, kGarLink);
    // Copied out of the definition because containers_catalog passes temporaries: a lambda that
    // held def by reference would outlive it. The source pointer below is copied for the same
    // reason.
    const SettingsCheck check = def.check;
    if (fresh) {
      t.check_fn = check;
    } else {
      // The registry's check is passed along, so one function answers for the tag and for the rest
      // of the settings.
      t.check_fn = [check](const Json& s) { return check_tag_setting(s, check); };
    }
    // The interval is read from the node's settings through the same "every" field that was added
    // above, so a changed setting needs no new node type.
    t.check_schedule = registry::CheckSchedule{
        [](const Json& settings) { return registry::read_every_minutes_of("containers", settings); }, true, false, {}};
    const auto source = def.source;
    // Running the node as a step goes to latest_image_run and not through an ImageWatch. The kind
    // is captured by value, so each of the two types keeps its own.
    t.run_fn = [source, kind](const registry::StepContext& c, const Json& s, const Json& in) {
      return latest_image_run(c, s, in, source(), kind);
    };
    (fresh ? out.first : out.second) = std::move(t);
  }
  return out;
}

// Copied into five of the definitions; Docker Hub has a list of its own that starts at 5 minutes.
const std::vector<std::string_view> kEveryOneToSixty = {"1", "2", "5", "10", "15", "30", "60"};

// The values are matched to the members of ImageTriggerDefinition by position, here and in the
// other definition functions. Many neighbours are plain texts, so two swapped ones would still
// compile; a new member needs its value at the same place in all six.
ImageTriggerDefinition oci_definition() {
  return ImageTriggerDefinition{
      "oci.trigger.new_image",
      "oci.trigger.tag_moved",
      "New image pushed (OCI registry)",
      "Tag moved to a new image (OCI registry)",
      "Works with any registry that speaks the OCI distribution API (Harbor, GitLab, Quay, your own): Talvick lists "
      "the tags and asks for each one's digest, without downloading images. For a private repository, choose a web "
      "credential for the registry's address.",
      std::nullopt,
      std::nullopt,
      "{repository}",
      {},
      std::nullopt,
      {{"registry",
        Json{{"type", "string"},
             {"title", "Registry address"},
             {"maxLength", 300},
             {"needed", true},
             {"description", "Such as registry.gitlab.com or harbor.example.com."}}},
       {"repository",
        Json{{"type", "string"},
             {"title", "Repository"},
             {"description", "Such as acme/api."},
             {"maxLength", 256},
             {"needed", true}}},
       {"credential",
        Json{{"type", "string"},
             {"format", "webCredential"},
             {"title", "Credential"},
             {"description",
              "For a private repository: a web credential for the registry's address, kept in Accounts. None for "
              "public ones."}}}},
      {"oci", "harbor", "gitlab", "quay", "self-hosted", "private registry"},
      kEveryOneToSixty,
      "5",
      check_oci_settings,
      oci_source,
  };
}

// Has an account port although a public repository works without an account. Its shortest interval
// is 5 minutes and its default 10, against 1 and 5 for the other registries. The summary's
// {repository} matches the key of its single setting.
ImageTriggerDefinition dockerhub_definition() {
  return ImageTriggerDefinition{
      "dockerhub.trigger.new_image",
      "dockerhub.trigger.tag_moved",
      "New image pushed (Docker Hub)",
      "Tag moved to a new image (Docker Hub)",
      "Docker Hub is checked on a timer (Docker allows a few hundred reads a minute). Public repositories need no "
      "account; for private ones, connect a Docker Hub account.",
      "dockerhub",
      Port{"account", "Docker Hub", DataKind::Account},
      "{repository}",
      {},
      registry::PollCost{"Docker Hub", "requests", 1, 0, "tag", false, 259'200, false, true},
      {{"repository",
        Json{{"type", "string"},
             {"title", "Repository (namespace/name)"},
             {"description", "Such as acme/api, or nginx for an official image."},
             {"maxLength", 300},
             {"needed", true}}}},
      {"docker hub", "dockerhub", "hub"},
      {"5", "10", "15", "30", "60"},
      "10",
      check_dockerhub_settings,
      dockerhub_source,
  };
}

// By the figures in its own text, a trigger checked every minute uses 60 requests an hour, so
// about 83 of them on one token would use up the 5,000. The {package} in the summary is the key of
// its single setting, so the two have to change together.
ImageTriggerDefinition ghcr_definition() {
  return ImageTriggerDefinition{
      "ghcr.trigger.new_image",
      "ghcr.trigger.tag_moved",
      "New image pushed (GitHub Container Registry)",
      "Tag moved to a new image (GitHub Container Registry)",
      "GitHub is checked on a timer (each check is one request of the token's 5,000 an hour).",
      "ghcr",
      Port{"account", "GitHub packages", DataKind::Account},
      "{package}",
      {"ghcr:read"},
      registry::PollCost{"GitHub", "requests", 1, 0, "version", false, 120'000, false, false},
      {{"package",
        Json{{"type", "string"},
             {"title", "Package (owner/name)"},
             {"description", "Such as acme/api, for ghcr.io/acme/api."},
             {"maxLength", 300},
             {"needed", true}}}},
      {"ghcr", "github", "packages"},
      kEveryOneToSixty,
      "5",
      check_ghcr_settings,
      ghcr_source,
  };
}

// Takes the field by value and returns the changed copy, for the choice fields whose helpers take
// no description. A description already in the field would be replaced.
Json described(Json field, std::string_view description) {
  field["description"] = description;
  return field;
}

// The repository field lists "region" as the setting to be chosen before it. That name has to
// match the key of the first setting, and the same goes for the chains of the Google and Azure
// definitions.
ImageTriggerDefinition ecr_definition() {
  return ImageTriggerDefinition{
      "ecr.trigger.new_image",
      "ecr.trigger.tag_moved",
      "New image pushed (Amazon ECR)",
      "Tag moved to a new image (Amazon ECR)",
      "ECR is checked on a timer (its describe calls are free); the account's policy needs ecr:DescribeImages.",
      "aws",
      Port{"account", "AWS", DataKind::Account},
      "{repository}",
      {"aws:read"},
      std::nullopt,
      {{"region", described(ecr_choice_field("Region", "regions", {}),
                            "The AWS region the repository is in, such as eu-central-1.")},
       {"repository", described(ecr_choice_field("Repository", "repositories", {"region"}),
                                "A repository in that region's Elastic Container Registry.")}},
      {"ecr", "aws", "amazon", "elastic container registry"},
      kEveryOneToSixty,
      "5",
      check_ecr_settings,
      ecr_source,
  };
}

// The longest chain: each choice names all the earlier ones, up to the image, which needs project,
// region and repository. The settings stand in that order, so the form can be filled from top to
// bottom.
ImageTriggerDefinition gar_definition() {
  return ImageTriggerDefinition{
      "gar.trigger.new_image",
      "gar.trigger.tag_moved",
      "New image pushed (Artifact Registry)",
      "Tag moved to a new image (Artifact Registry)",
      "Artifact Registry is checked on a timer (its API is free).",
      "google",
      Port{"account", "Google Cloud", DataKind::Account},
      "{imageName}",
      {"https://www.googleapis.com/auth/cloud-platform.read-only"},
      std::nullopt,
      {{"project", described(gar_choice_field("Project", "projects", {}),
                             "A Google Cloud project the connected account can see.")},
       {"region", described(gar_choice_field("Region", "regions", {"project"}),
                            "Where the Artifact Registry repository is, such as europe-west1.")},
       {"repository", described(gar_choice_field("Repository", "repositories", {"project", "region"}),
                                "A Docker repository in that region.")},
       {"image", described(gar_choice_field("Image", "images", {"project", "region", "repository"}),
                           "One image (package) in the repository.")}},
      {"artifact registry", "gcr", "gcp", "google cloud", "pkg.dev"},
      kEveryOneToSixty,
      "5",
      check_gar_settings,
      gar_source,
  };
}

// The three keys are the ones acr.cpp reads: directory_of takes the directory from "subscription",
// and list_acr_images parses "registry" and validates "repository". Renaming one here alone would
// make check_acr_settings report it as not chosen.
ImageTriggerDefinition acr_definition() {
  return ImageTriggerDefinition{
      "acr.trigger.new_image",
      "acr.trigger.tag_moved",
      "New image pushed (Azure Container Registry)",
      "Tag moved to a new image (Azure Container Registry)",
      "The registry is checked on a timer (reads are free); the account needs the AcrPull role on it.",
      "microsoft",
      Port{"account", "Azure", DataKind::Account},
      "{repositoryName}",
      {"https://management.azure.com/user_impersonation"},
      std::nullopt,
      {{"subscription", described(acr_choice_field("Subscription", "subscriptions", {}),
                                  "An Azure subscription the connected account can see, in any directory.")},
       {"registry", described(acr_choice_field("Registry", "registries", {"subscription"}),
                              "A container registry in that subscription.")},
       {"repository", described(acr_choice_field("Repository", "repositories", {"subscription", "registry"}),
                                "A repository (image name) in the registry, such as acme/api.")}},
      {"acr", "azure", "azurecr", "container registry"},
      kEveryOneToSixty,
      "5",
      check_acr_settings,
      acr_source,
  };
}

// The provider and account types of a registry with accounts of its own.
std::vector<NodeType> registry_account_types(std::string_view provider_key, std::string_view provider_title,
                                             std::string_view provider_icon, std::string_view provider_description,
                                             std::vector<std::string_view> provider_keywords,
                                             std::string_view account_title, std::string_view account_label,
                                             std::string_view account_description,
                                             std::vector<std::string_view> account_keywords,
                                             std::vector<std::string_view> triggers) {
  // Ids are made from the key: "ghcr" gives "ghcr.provider" and "ghcr.account". They are joined at
  // run time, so they go through lasting before a node type views them.
  NodeType provider = registry::new_node_type(lasting(std::string(provider_key) + ".provider"), provider_title,
                                              NodeKind::Provider);
  provider.category = "containers";
  // The same key stands in the provider field of the account type and of the registry's triggers
  // ("dockerhub", "ghcr"), which is what ties the group together.
  provider.provider = provider_key;
  provider.icon = provider_icon;
  provider.description = provider_description;
  // The nodes chain through ports of one kind: the provider's output fits the account's input, and
  // the account's output fits the "account" port of the triggers. The suggestions follow the same
  // path, from provider to account to trigger.
  provider.outputs = {{"accounts", "Accounts", DataKind::Account}};
  provider.suggest_next = {lasting(std::string(provider_key) + ".account")};
  provider.keywords = std::move(provider_keywords);
  NodeType account = registry::new_node_type(lasting(std::string(provider_key) + ".account"), account_title,
                                             NodeKind::Account);
  account.category = "containers";
  account.provider = provider_key;
  account.icon = "account";
  account.description = account_description;
  account.inputs = {{"provider", "Provider", DataKind::Account}};
  account.outputs = {{"account", account_label, DataKind::Account}};
  // These are ids of the triggers defined above, given as literals by the caller; the views are
  // stored as they come, so they need text that lasts.
  account.suggest_next = std::move(triggers);
  account.keywords = std::move(account_keywords);
  return {std::move(provider), std::move(account)};
}

// Ties a trigger's type id to the source it reads and to the kind of change it looks for.
struct Watched {
  std::string_view type_id;
  const ImageSource& (*source)();
  WatchKind kind;
};

const std::vector<Watched>& watched_types() {
  // Six registries with two kinds each make twelve rows. A new registry needs two rows here as
  // well as its add_pair call in containers_catalog. The kind must agree with the id, since
  // nothing derives one from the other: a row with the wrong kind would make a "tag moved" node
  // report new images.
  static const std::vector<Watched> list = {
      {"dockerhub.trigger.new_image", dockerhub_source, WatchKind::NewImage},
      {"dockerhub.trigger.tag_moved", dockerhub_source, WatchKind::TagMoved},
      {"ghcr.trigger.new_image", ghcr_source, WatchKind::NewImage},
      {"ghcr.trigger.tag_moved", ghcr_source, WatchKind::TagMoved},
      {"gar.trigger.new_image", gar_source, WatchKind::NewImage},
      {"gar.trigger.tag_moved", gar_source, WatchKind::TagMoved},
      {"acr.trigger.new_image", acr_source, WatchKind::NewImage},
      {"acr.trigger.tag_moved", acr_source, WatchKind::TagMoved},
      {"ecr.trigger.new_image", ecr_source, WatchKind::NewImage},
      {"ecr.trigger.tag_moved", ecr_source, WatchKind::TagMoved},
      {"oci.trigger.new_image", oci_source, WatchKind::NewImage},
      {"oci.trigger.tag_moved", oci_source, WatchKind::TagMoved},
  };
  return list;
}

}  // namespace

// Puts Docker Hub's and GitHub's account types directly before their triggers, then adds the
// triggers of the other registries. Each call builds the whole list afresh, including new copies
// of the joined texts held by lasting.
std::vector<NodeType> containers_catalog() {
  std::vector<NodeType> types = registry_account_types(
      "dockerhub", "Docker Hub", "box",
      "Groups your Docker Hub accounts. Add an account after it. Public repositories need no account: put a Docker "
      "Hub trigger on the canvas on its own.",
      {"docker", "docker hub", "container", "image", "registry"}, "Docker Hub account", "Docker Hub",
      "One Docker Hub account, through your username and a read-only personal access token. Add a trigger after it.",
      {"login", "token", "docker"}, {"dockerhub.trigger.tag_moved", "dockerhub.trigger.new_image"});
  // The definition is a temporary that lives only until this call returns, so image_trigger_types
  // has to copy whatever the node types need later. The pair is unpacked in the order it was
  // filled, new image before tag moved.
  const auto add_pair = [&](const ImageTriggerDefinition& def) {
    auto [fresh, moved] = image_trigger_types(def);
    types.push_back(std::move(fresh));
    types.push_back(std::move(moved));
  };
  add_pair(dockerhub_definition());
  // The returned vector lives until the loop ends, so its elements can be moved out instead of
  // copied.
  for (auto& t : registry_account_types(
           "ghcr", "GitHub Container Registry", "github", "Groups your GitHub Container Registry tokens. Add an account after it.",
           {"ghcr", "github", "packages", "container", "registry"}, "GitHub Container Registry account", "GitHub packages",
           "One GitHub account's container packages, through a classic token with only read:packages (GitHub's packages "
           "API takes no other kind). Add a trigger after it.",
           {"login", "token", "ghcr", "github"}, {"ghcr.trigger.tag_moved", "ghcr.trigger.new_image"})) {
    types.push_back(std::move(t));
  }
  add_pair(ghcr_definition());
  // Google, Azure and AWS triggers name the providers "google", "microsoft" and "aws", and no
  // account types are made for those here. The OCI trigger uses no account at all.
  add_pair(gar_definition());
  add_pair(acr_definition());
  add_pair(ecr_definition());
  add_pair(oci_definition());
  return types;
}

// Registers one factory per row of watched_types; no watch exists until a trigger with that id
// starts.
void add_container_watchers(engine::TriggerWatchers& watchers) {
  for (const auto& w : watched_types()) {
    // The factory captures the source function and the kind by value. Each start then gets an
    // ImageWatch of its own, built from that trigger's settings, key, account and host, so two
    // triggers of the same type don't share a watch.
    watchers.add(std::string(w.type_id),
                 [source = w.source, kind = w.kind](const engine::TriggerStart& s) -> std::unique_ptr<engine::TriggerState> {
                   return std::make_unique<ImageWatch>(source(), kind, s.settings, s.key, s.account, s.host);
                 });
  }
}

}  // namespace talvick::pipelines::nodes::containers
