#include "pipelines/registry/registry.h"

#include "pipelines/registry/passes.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::registry {

std::vector<NodeCategory> category_table() {
  return {
      {"local", "This computer", {}, {}},
      {"logic", "Logic", {}, {}},
      {"ai", "AI", {}, {}},
      {"google", "Google", {}, {}},
      {"microsoft", "Microsoft", {}, {}},
      {"mail", "Email accounts", {}, {}},
      {"asana", "Asana", {}, {}},
      {"slack", "Slack", {}, {}},
      {"telegram", "Telegram", {}, {}},
      {"discord", "Discord", {}, {}},
      {"github", "GitHub", {}, {}},
      {"notion", "Notion", {}, {}},
      {"todoist", "Todoist", {}, {}},
      {"trello", "Trello", {}, {}},
      {"jira", "Jira", {}, {}},
      {"linear", "Linear", {}, {}},
      {"instagram", "Instagram", {}, {}},
      {"whatsapp", "WhatsApp", {}, {}},
      {"x", "X (Twitter)", {}, {}},
      {"monitoring", "Cloud monitoring", {}, {}},
      {"containers", "Containers", {}, {}},
      {"websites", "Websites", {}, {}},
      {"mcp", "MCP servers", {}, {}},
      {"canvas", "Canvas", {}, {}},
  };
}

NodeType empty_node_type() {
  NodeType t = new_node_type("core.empty", "New node", NodeKind::Empty);
  t.description = "Pick what this node does.";
  t.category = "canvas";
  t.icon = "plus";
  t.hidden = true;
  return t;
}

std::vector<NodeType> note_and_group_types() {
  NodeType note = new_node_type("core.note", "Note", NodeKind::Note);
  note.description = "A sticky note on the canvas. Doesn't run.";
  note.category = "canvas";
  note.icon = "note";
  note.keywords = {"comment", "sticky", "text"};
  {
    SchemaParts parts;
    add_setting(
        parts, "text",
        {{"type", "string"},
         {"title", "Text"},
         {"description", "Shown on the canvas only. It never runs or goes into run history."},
         {"maxLength", 4000},
         {"format", "textarea"}},
        "");
    set_settings(note, std::move(parts), FormOrder::Omitted);
  }

  NodeType group = new_node_type("core.group", "Group", NodeKind::Group);
  group.description = "A titled frame around steps that belong together. Doesn't run.";
  group.category = "canvas";
  group.icon = "group";
  group.hidden = true;
  {
    // The frame's size is kept as a setting the form does not show; its defaults are fractional
    // numbers (the canvas measures in them) while the limits are whole.
    SchemaParts parts;
    add_setting(parts, "title",
                {{"type", "string"},
                 {"title", "Title"},
                 {"description", "Shown at the top of the frame."},
                 {"maxLength", 80}},
                "Group");
    add_setting(parts, "width",
                {{"type", "number"},
                 {"title", "Width"},
                 {"minimum", 120},
                 {"maximum", 6000},
                 {"format", "hidden"}},
                400.0);
    add_setting(parts, "height",
                {{"type", "number"},
                 {"title", "Height"},
                 {"minimum", 80},
                 {"maximum", 6000},
                 {"format", "hidden"}},
                240.0);
    set_settings(group, std::move(parts), FormOrder::Omitted);
  }

  std::vector<NodeType> out;
  out.push_back(std::move(note));
  out.push_back(std::move(group));
  return out;
}

namespace {

void append(std::vector<NodeType>& types, std::vector<NodeType> more) {
  for (NodeType& t : more) types.push_back(std::move(t));
}

std::vector<FamilyCatalog>& node_families() {
  static std::vector<FamilyCatalog> families;
  return families;
}

}  // namespace

void set_node_families(std::vector<FamilyCatalog> families) {
  node_families() = std::move(families);
}

Registry build_node_registry() {
  Registry r;
  r.categories = category_table();
  r.types.push_back(empty_node_type());
  // Each node family's catalog joins here in palette order (this computer, logic, Google,
  // Microsoft, email accounts, the task and chat services, the web, MCP, AI, custom steps) as the
  // family arrives; the canvas-only types close the list.
  for (const FamilyCatalog& family : node_families()) append(r.types, family());
  append(r.types, note_and_group_types());
  apply_finishing_passes(r);
  return r;
}

const Registry& node_registry() {
  // A function-local static: built once, by the first caller, while others wait.
  static const Registry* const registry = new Registry(build_node_registry());
  return *registry;
}

}  // namespace talvick::pipelines::registry
