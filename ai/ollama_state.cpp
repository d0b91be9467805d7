/*
 * Turns the launch state and the memory usage record into JSON with a fixed member order. The
 * functions only read their argument, and the usage form reuses the list builder, so a loaded
 * model has the same shape wherever it is written.
 */
#include "ai/ollama_state.h"

namespace talvick::ai {

core::OrderedJson launch_state_to_json(const LaunchState& state) {
  using K = LaunchState::Kind;
  core::OrderedJson out = core::OrderedJson::object();
  // There is no default branch: a kind added to the enum without a case here would yield an object
  // with no "state".
  switch (state.kind) {
    case K::Idle: out["state"] = "idle"; break;
    case K::Disabled: out["state"] = "disabled"; break;
    case K::Offline: out["state"] = "offline"; break;
    case K::Remote: out["state"] = "remote"; break;
    case K::NotInstalled: out["state"] = "notInstalled"; break;
    case K::Starting: out["state"] = "starting"; out["path"] = state.path; break;
    case K::Started: out["state"] = "started"; out["path"] = state.path; break;
    case K::Failed: out["state"] = "failed"; out["message"] = state.message; break;
  }
  return out;
}

core::OrderedJson loaded_models_json(const std::vector<LoadedModel>& models) {
  // Starting from an explicit array makes an empty model list come out as [] and not as null.
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& m : models) {
    core::OrderedJson o = core::OrderedJson::object();
    o["name"] = m.name;
    o["size"] = m.size;
    o["sizeVram"] = m.size_vram;
    o["expiresAt"] = m.expires_at;
    o["contextLength"] = m.context_length;
    list.push_back(std::move(o));
  }
  return list;
}

core::OrderedJson ollama_usage_json(const OllamaUsage& usage) {
  core::OrderedJson o = core::OrderedJson::object();
  o["reachable"] = usage.reachable;
  o["models"] = loaded_models_json(usage.models);
  o["unifiedMemory"] = usage.unified_memory;
  o["offline"] = usage.offline;
  o["busy"] = usage.busy;
  return o;
}

}  // namespace talvick::ai
