/*
 * Builds the JSON that the AI-apps panel reads, and the two setup texts that carry this program's
 * own path. build_ai_apps_status gathers settings, listener state, grants, pending questions and
 * proposal cards into one object, while ai_apps_log_json gives the activity log as a separate
 * array. Shared state is read under its lock. When a lock can't be had, defaults or an empty array
 * stand in, so the caller still gets an answer.
 */
#include "mcp_server/status.h"

#include "core/paths.h"
#include "core/text.h"

namespace talvick::mcp_server {

using core::OrderedJson;

std::string program_path_text() {
  auto path = core::program_path();
  if (!path) return "Talvick";
  // A file path can hold bytes that aren't UTF-8, while the JSON built from this text must be
  // UTF-8.
  return core::valid_utf8(path->string());
}

std::string mcp_config_snippet(std::string_view program) {
  core::Json snippet = {{"mcpServers", {{"talvick", {{"args", core::Json::array({"--mcp"})}, {"command", program}}}}}};
  return core::to_pretty_json_text(snippet);
}

std::string claude_code_command(std::string_view program) {
  std::string quoted = "'";
  for (char c : program) {
    // Nothing can be escaped inside POSIX single quotes, so a quote closes them, adds \' and opens
    // them again: /it's/x becomes '/it'\''s/x'.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted.push_back(c);
  }
  quoted += "'";
  return "claude mcp add -s user talvick -- " + quoted + " --mcp";
}

namespace {
OrderedJson grant_json(const Grant& g) {
  OrderedJson o = OrderedJson::object();
  o["client"] = g.client;
  o["launcher"] = g.launcher;
  o["grantedMs"] = g.granted_ms;
  o["lastUsedMs"] = g.last_used_ms;
  o["covers"] = g.covers;
  return o;
}

OrderedJson pending_json(const gate::PendingRequest& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["createdMs"] = r.created_ms;
  o["expiresMs"] = r.expires_ms;
  if (const auto* call = std::get_if<gate::CallQuestion>(&r.kind)) {
    o["type"] = "call";
    o["client"] = call->client;
    o["tool"] = call->tool;
    o["title"] = call->title;
    o["preview"] = call->preview;
  } else {
    // std::get throws on any other alternative, so a third kind of question needs its own branch
    // above.
    const auto& pair = std::get<gate::PairQuestion>(r.kind);
    o["type"] = "pair";
    o["client"] = pair.client;
    o["launcher"] = pair.launcher;
    o["covers"] = pair.covers;
    o["excludes"] = pair.excludes;
  }
  return o;
}
}  // namespace

OrderedJson build_ai_apps_status(AiAppsRegistry& registry) {
  Settings settings;
  // Copying lets the lock go at the end of this statement, so it isn't held while the JSON is
  // built.
  if (auto locked = registry.store->settings.lock()) settings = **locked;
  ListenerStatus listener{std::nullopt, false, false};
  if (auto locked = registry.listener_status->lock()) listener = **locked;
  const std::string program = program_path_text();
  OrderedJson out = OrderedJson::object();
  out["enabled"] = settings.enabled;
  out["supported"] = listener.supported;
  out["listening"] = listener.listening;
  // Both arms are spelled as OrderedJson because the conditional operator needs one common type;
  // no error becomes null.
  out["error"] = listener.error ? OrderedJson(*listener.error) : OrderedJson(nullptr);
  out["configSnippet"] = mcp_config_snippet(program);
  out["claudeCodeCommand"] = claude_code_command(program);
  OrderedJson grants = OrderedJson::array();
  for (const auto& g : settings.grants) grants.push_back(grant_json(g));
  out["grants"] = std::move(grants);
  OrderedJson pending = OrderedJson::array();
  for (const auto& r : registry.pending->waiting()) pending.push_back(pending_json(r));
  out["pending"] = std::move(pending);
  out["proposals"] = registry.proposal_cards ? registry.proposal_cards() : OrderedJson::array();
  return out;
}

OrderedJson ai_apps_log_json(AiAppsStore& store) {
  OrderedJson out = OrderedJson::array();
  // The lock stays held through the loop, since the entries are read in place and not copied
  // first.
  auto locked = store.log.lock();
  if (!locked) return out;
  for (const auto& e : **locked) {
    OrderedJson o = OrderedJson::object();
    o["tsMs"] = e.ts_ms;
    o["client"] = e.client;
    o["tool"] = e.tool;
    o["args"] = e.args;
    o["outcome"] = outcome_name(e.outcome);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace talvick::mcp_server
