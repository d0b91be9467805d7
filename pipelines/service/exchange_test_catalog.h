// A small catalog for the proposal and change tests: one step type for each rule they read.
#pragma once

#include "core/json.h"
#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::service::testing_catalog {

using core::Json;
using registry::DataKind;
using registry::NodeType;
using store::NodeKind;

inline NodeType type(std::string_view id, std::string_view name, NodeKind kind) {
  return registry::new_node_type(id, name, kind);
}

// A small catalog with one type for each rule the check reads.
inline const registry::Registry& catalog() {
  static const registry::Registry r = [] {
    registry::Registry reg;
    auto trigger = type("x.trigger.new", "New thing", NodeKind::Trigger);
    trigger.outputs = {{"out", "Out", DataKind::Any}};
    trigger.output_fields = {{"subject", "", "", registry::FieldKind::Text}};
    auto send = type("x.action.send", "Send it", NodeKind::Action);
    send.inputs = {{"in", "In", DataKind::Any}, {"account", "Account", DataKind::Account}};
    send.outputs = {{"out", "Out", DataKind::Text}};
    send.provider = "xprov";
    send.sends_out = true;
    send.config_schema = Json::parse(R"({"type":"object","properties":{
        "to":{"type":"string","title":"To","maxLength":10},
        "confirm":{"type":"boolean","title":"Ask first"},
        "list":{"type":"string","title":"List","format":"emailList"},
        "channel":{"type":"string","title":"Channel","x-choices":{"what":"channels"}},
        "extra":{"type":"object","title":"Extra"}}})");
    send.default_config = Json{{"confirm", true}, {"list", "default-list"}, {"fixed", 1}};
    auto plain = type("x.action.plain", "Plain step", NodeKind::Action);
    plain.inputs = {{"in", "In", DataKind::Text}};
    plain.outputs = {{"out", "Out", DataKind::Json}};
    plain.config_schema = Json::parse(
        R"({"type":"object","properties":{"confirm":{"type":"boolean"},"n":{"type":"number"}}})");
    plain.default_config = Json{{"confirm", false}};
    auto bare = type("x.action.bare", "Bare step", NodeKind::Action);
    bare.inputs = {{"in", "In", DataKind::Any}, {"via", "Sends as", DataKind::Account}};
    bare.config_schema = Json{{"type", "object"}};
    auto script = type("custom.script", "Script", NodeKind::Action);
    script.hidden = true;
    auto hidden = type("x.action.hidden", "Hidden", NodeKind::Action);
    hidden.hidden = true;
    auto account = type("x.account", "X account", NodeKind::Account);
    account.provider = "xprov";
    account.outputs = {{"account", "Account", DataKind::Account}};
    auto other = type("y.account", "Y account", NodeKind::Account);
    other.provider = "yprov";
    other.outputs = {{"account", "Account", DataKind::Account}};
    auto push = type("github.trigger.new_push", "New push", NodeKind::Trigger);
    push.outputs = {{"out", "Out", DataKind::Any}};
    auto cond = type("logic.if", "If", NodeKind::Logic);
    cond.inputs = {{"in", "In", DataKind::Any}};
    cond.outputs = {{"true", "True", DataKind::Any}};
    auto comment = type("asana.action.add_comment", "Comment on task", NodeKind::Action);
    comment.inputs = {{"in", "In", DataKind::Any}};
    comment.config_schema =
        Json::parse(R"({"type":"object","properties":{"task":{"type":"string"}}})");
    auto note = type("core.note", "Note", NodeKind::Note);
    note.config_schema =
        Json::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})");
    auto group = type("core.group", "Frame", NodeKind::Group);
    group.hidden = true;
    reg.types = {trigger, send,    plain, bare, script, hidden, account, other,
                 push,    cond,    comment, note, group};
    return reg;
  }();
  return r;
}


inline Json step(std::string id, std::string type_id, Json config = nullptr) {
  Json s{{"id", std::move(id)}, {"typeId", std::move(type_id)}, {"position", {{"x", 0}, {"y", 0}}}};
  if (!config.is_null()) s["config"] = std::move(config);
  return s;
}
inline Json edge(std::string from, std::string fp, std::string to, std::string tp) {
  return Json{{"fromNode", from}, {"fromPort", fp}, {"toNode", to}, {"toPort", tp}};
}
inline Json doc(Json nodes, Json edges = Json::array()) {
  return Json{{"name", "Mine"}, {"nodes", std::move(nodes)}, {"edges", std::move(edges)}};
}
inline Json with(Json d, std::string_view key, Json value) {
  d[std::string(key)] = std::move(value);
  return d;
}


}  // namespace talvick::pipelines::service::testing_catalog
