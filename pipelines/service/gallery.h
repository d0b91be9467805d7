// The template gallery: the fixed list of ready-made pipelines the user can start from, the
// builders every template makes its graph with (steps, account boxes, the links between them),
// and the new, switched-off pipeline a template id gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::service {

// One entry of the gallery list.
struct GalleryTemplate {
  std::string_view id;
  std::string_view name;  // the title shown, and the name of the pipeline it makes
  std::string_view description;
  std::string_view group;  // the heading the entry is listed under
  bool starter = false;    // offered on the empty pipelines screen; needs no account
};

// The whole gallery, in the order it is shown.
[[nodiscard]] const std::vector<GalleryTemplate>& gallery_templates();

// [{"id", "name", "description", "group", "starter"}…] for the entries of `templates` whose
// pipeline this build can make: every step type it uses is in `registry`.
[[nodiscard]] core::OrderedJson gallery_json(const registry::Registry& registry,
                                             const std::vector<GalleryTemplate>& templates);

// ---------------------------------------------------------------------------------------------
// Builders

// What a template makes before it becomes a pipeline.
struct TemplateGraph {
  std::string name;
  std::vector<store::Node> nodes;
  std::vector<store::Edge> edges;
};
// The boxes of one outside service on the canvas.
struct BoxGroup {
  std::vector<store::Node> nodes;
  std::vector<store::Edge> edges;
};
// Where a template's first step takes its account from.
struct AccountLink {
  std::string node;
  std::string port;
};

// The link with the id "{from}-{to}".
[[nodiscard]] store::Edge template_edge(const std::string& from, std::string_view from_port,
                                        const std::string& to, std::string_view to_port);

// "{prefix}-p" (provider) at (x, 0), "{prefix}-a" (account) at (x, 140) and, with a service type,
// "{prefix}-s" at (x, 280); provider "accounts" → account "provider", and account → service
// "account" from the account type's first output port ("services" when it has none).
[[nodiscard]] BoxGroup account_boxes(const registry::Registry& registry, std::string_view prefix,
                                     double x, std::string_view provider_type,
                                     std::string_view account_type,
                                     std::optional<std::string_view> service_type = std::nullopt);

// With a service port: the service box and that port; else the account box and its type's first
// output port ("account" when it has none).
[[nodiscard]] AccountLink account_link(const registry::Registry& registry, std::string_view prefix,
                                       std::string_view account_type,
                                       std::optional<std::string_view> service_port = std::nullopt);

// The groups' boxes then the chain; the groups' links, then the account link into the first
// chain step's "account" (only with a chain), then "out" → "in" along the chain.
[[nodiscard]] TemplateGraph assemble_template_graph(std::string name,
                                                    const std::vector<BoxGroup>& groups,
                                                    const std::optional<AccountLink>& link,
                                                    std::vector<store::Node> chain);

// The new pipeline of a graph: every step and link id (and the links' ends) followed by "-" and
// the first 8 characters of a new id, a new pipeline id, switched off, created and updated at
// `now_ms`.
[[nodiscard]] store::Workflow finish_template_workflow(TemplateGraph graph, std::uint64_t now_ms);

// ---------------------------------------------------------------------------------------------
// Templates

// The graph of one of the gallery's templates (exact, case-sensitive id; a family's template
// with its ":service" or the family's default service); none for any other id. Steps whose type the catalog lacks are still made (with only the given settings).
[[nodiscard]] std::optional<TemplateGraph> gallery_catalogue(const registry::Registry& registry,
                                                             std::string_view template_id);

struct TaskService;
// The settings of a template's comment step: the text, "mention" everyone, "confirm" on, and the
// service's item setting set to `item`.
[[nodiscard]] core::Json comment_settings(const TaskService& service, std::string_view item,
                                          std::string_view text);
// Gives every step that sends as a service box and has no "via" link one (a box under its
// account box, reused when there is one); every template draft passes through it last.
void add_via_boxes(const registry::Registry& registry, store::Workflow& workflow);

// The id the gallery offers for a template: the id itself when this build has every step of its
// graph, else for a template family the first service variant it has the steps of; none when
// none can be made.
[[nodiscard]] std::optional<std::string> gallery_template_id(const registry::Registry& registry,
                                                             std::string_view template_id);

// Whether every step of the graph has a type of the catalog.
[[nodiscard]] bool uses_known_types(const registry::Registry& registry, const TemplateGraph& graph);

// The new pipeline of a template id at `now_ms`; none for an id no template has, and none for a
// template that uses a step type this build's catalog lacks.
[[nodiscard]] std::optional<store::Workflow> template_draft(const registry::Registry& registry,
                                                            std::string_view template_id,
                                                            std::uint64_t now_ms);

}  // namespace talvick::pipelines::service
