// The local AI's Offline and Online switch: which pipelines it pauses, ending Ollama on this
// computer, and switching the paused pipelines back on where that is allowed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ai/ollama_launch.h"
#include "pipelines/service/service.h"

namespace talvick::pipelines::service {

struct PipelineRef {
  std::string id;
  std::string name;
};
[[nodiscard]] core::Json pipeline_refs_json(const std::vector<PipelineRef>& refs);

// The switched-on pipelines with a step that uses the local model.
[[nodiscard]] core::Result<std::vector<PipelineRef>> ollama_offline_preview(Pipelines& p);
// The pipelines the Offline switch paused that are still off.
[[nodiscard]] core::Result<std::vector<PipelineRef>> ollama_paused_pipelines(Pipelines& p, const ai::Ai& ai);

// {"switchedOff", "note"}.
[[nodiscard]] core::asio::awaitable<core::Result<core::OrderedJson>> ollama_set_offline(
    Caller caller, std::shared_ptr<Pipelines> p, ai::AiHost host);
// {"launch", "switchedOn", "notSwitchedOn"}.
[[nodiscard]] core::asio::awaitable<core::Result<core::OrderedJson>> ollama_set_online(
    Caller caller, std::shared_ptr<Pipelines> p, ai::AiHost host, std::vector<std::string> restore);

}  // namespace talvick::pipelines::service
