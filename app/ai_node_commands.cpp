/*
 * Answers with the chosen local model, the language codes for its family and whether that family
 * is known, asking Ollama for the model's details on the way.
 */
#include "app/ai_node_commands.h"

#include "ai/ai.h"
#include "ai/ollama_client.h"
#include "pipelines/nodes/ai/ai.h"

namespace talvick::app {

namespace asio = core::asio;

asio::awaitable<Answer> pipelines_translate_languages(Invocation& in) {
  auto ai = in.state<ai::Ai>("ai");
  if (!ai) co_return std::unexpected(ai.error());
  core::Json model = nullptr;
  std::optional<std::string> family;
  // No usable model isn't an error: the answer then has a null model and the languages looked up
  // without a family.
  auto chosen = co_await ai::choose_local_model(**ai);
  if (chosen) {
    model = *chosen;
    const ai::OllamaEndpoint endpoint = ai::ollama_endpoint(**ai);
    auto shown = co_await ai::ollama_show_model(endpoint, *chosen);
    if (shown && !shown->details.family.empty()) family = shown->details.family;
  }
  const pipelines::nodes::ai::FamilyLanguages found =
      pipelines::nodes::ai::languages_for_family(family);
  core::Json codes = core::Json::array();
  for (std::string_view code : found.codes) codes.push_back(code);
  co_return core::Json{{"model", std::move(model)}, {"known", found.known}, {"languages", std::move(codes)}};
}

}  // namespace talvick::app
