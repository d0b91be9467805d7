/*
 * Turns a model, a system text and a chat into the URL, headers and JSON body that one of four
 * providers expects, plus the size, token and cost figures shown beforehand. Messages are filtered
 * and redacted first, so the body, its byte count and the estimate all describe the same final
 * text. The credential isn't stored, just the name of the header that will carry it. The preview
 * serialises the body through the same body_text() as the send, which keeps what is shown equal to
 * what goes out.
 */
#include "ai/cloud_request.h"

#include "core/endpoints.h"

namespace talvick::ai {
namespace {

using core::Json;

// Roles are copied as they stand, which suits the providers that know "user" and "assistant";
// Gemini names them differently and builds its own list.
Json message_items(const std::vector<CloudMessage>& messages) {
  Json items = Json::array();
  for (const CloudMessage& m : messages) items.push_back({{"content", m.content}, {"role", m.role}});
  return items;
}

// Gives {"parts": [{"text": "Hi"}]} for "Hi". Json::array is spelled out because bare braces
// around a name and a value would be read as an object, losing the list.
Json text_parts(const std::string& text) { return {{"parts", Json::array({{{"text", text}}})}}; }

}  // namespace

std::string CloudRequest::body_text() const { return core::to_json_text(body); }

std::string_view cloud_data_note(CloudProvider provider) {
  switch (provider) {
    case CloudProvider::Anthropic:
      return "Sent to Anthropic's API under your API account's terms. API data isn't used for "
             "training by default.";
    case CloudProvider::OpenAi:
      return "Sent to OpenAI's API with store: false, so OpenAI doesn't keep the response for "
             "later retrieval. API data isn't used for training by default.";
    case CloudProvider::Gemini:
      return "Sent to Google's Gemini API. On Gemini's free tier Google may use prompts to "
             "improve its products; on a paid (billing-enabled) key it doesn't.";
    case CloudProvider::OpenRouter:
      return "Sent to OpenRouter, which forwards it to the model's provider. Talvick asks "
             "OpenRouter to use only providers that don't store or train on prompts "
             "(data_collection: deny). Billed to your OpenRouter credits.";
  }
  return "";
}

CloudRequest build_cloud_request(std::string id, const CloudModel& model, std::string system,
                                 std::vector<CloudMessage> messages,
                                 std::vector<std::string> redactions,
                                 CloudRequestOptions options) {
  // Runs before the redaction so that a dropped message adds no label and doesn't count towards
  // the estimate. System text travels in its own parameter, not as a message.
  std::erase_if(messages,
                [](const CloudMessage& m) { return m.role != "user" && m.role != "assistant"; });
  if (options.identifying && !messages.empty())
    for (CloudMessage& m : messages)
      m.content = redact_identifiers(m.content, *options.identifying, redactions);

  CloudRequest r;
  r.provider = model.provider;
  const auto table = core::endpoints();
  const std::string model_id(model.id);
  switch (model.provider) {
    case CloudProvider::Anthropic: {
      r.url = table->anthropic_api + "/v1/messages";
      r.headers.emplace_back("anthropic-version", "2023-06-01");
      if (model.fallback) {
        // The beta header and the "fallbacks" member belong together; both depend on
        // model.fallback.
        r.headers.emplace_back("anthropic-beta", "server-side-fallback-2026-07-01");
        r.body["fallbacks"] = "default";
      }
      r.body["max_tokens"] = 64000;
      r.body["messages"] = message_items(messages);
      r.body["model"] = model_id;
      r.body["output_config"] = {{"effort", "medium"}};
      r.body["stream"] = true;
      r.body["system"] = system;
      break;
    }
    case CloudProvider::OpenAi:
      r.url = table->openai_api + "/v1/responses";
      r.body["input"] = message_items(messages);
      r.body["instructions"] = system;
      r.body["model"] = model_id;
      // The data note for OpenAI promises this setting, so the two have to change together.
      r.body["store"] = false;
      r.body["stream"] = true;
      break;
    case CloudProvider::Gemini: {
      // Gemini takes the model and the choice of streaming from the address, which is why the body
      // has neither member. alt=sse asks for server-sent events instead of one JSON array.
      r.url = table->gemini_api + "/v1beta/models/" + model_id + ":streamGenerateContent?alt=sse";
      Json contents = Json::array();
      for (const CloudMessage& m : messages)
        contents.push_back({{"parts", Json::array({{{"text", m.content}}})},
                            {"role", m.role == "assistant" ? "model" : "user"}});
      r.body["contents"] = std::move(contents);
      r.body["systemInstruction"] = text_parts(system);
      break;
    }
    case CloudProvider::OpenRouter: {
      r.url = table->openrouter_api + "/api/v1/chat/completions";
      r.headers.emplace_back("X-Title", "Talvick");
      // Here the system text is the first message of the list rather than a member of its own.
      Json items = Json::array({{{"content", system}, {"role", "system"}}});
      for (Json& item : message_items(messages)) items.push_back(std::move(item));
      r.body["messages"] = std::move(items);
      r.body["model"] = model_id;
      // Backs the statement in this provider's data note.
      r.body["provider"] = {{"data_collection", "deny"}};
      r.body["stream"] = true;
      break;
    }
  }

  r.body_bytes = r.body_text().size();

  // Assumes about four bytes to a token and rounds up: 10 bytes give (10 + 3) / 4 = 3, and no text
  // gives 0. JSON punctuation isn't counted.
  std::uint64_t bytes = system.size();
  for (const CloudMessage& m : messages) bytes += m.content.size();
  r.estimated_input_tokens = (bytes + 3) / 4;

  const Prices prices = prices_at(model, options.now_ms);
  // Prices are per million tokens, so 2,000 tokens at 3.0 come to 0.006. A ChatGPT sign-in is
  // covered by its plan and shows zero.
  r.estimated_input_cost_usd =
      options.auth == KeyKind::ChatGpt
          ? 0.0
          : prices.input_per_m * static_cast<double>(r.estimated_input_tokens) / 1'000'000.0;
  r.output_per_m = prices.output_per_m;
  // A pasted key goes into the provider's own header; the sign-in kinds use Authorization.
  r.key_header = options.auth == KeyKind::ApiKey ? std::string(cloud_key_header(model.provider))
                                                 : std::string("Authorization");
  if (options.auth == KeyKind::Google && options.google_project)
    r.headers.emplace_back("x-goog-user-project", *options.google_project);

  r.provider_label = cloud_provider_label(model.provider);
  r.company = cloud_provider_company(model.provider);
  r.model = model_id;
  r.model_label = model.label;
  r.data_note = cloud_data_note(model.provider);
  r.plan_billed = options.auth == KeyKind::ChatGpt;
  r.id = std::move(id);
  r.auth_label = std::move(options.auth_label);
  r.auth = options.auth;
  r.redactions = std::move(redactions);
  return r;
}

core::OrderedJson cloud_request_preview_json(const CloudRequest& r) {
  core::OrderedJson headers = core::OrderedJson::array();
  // Headers become [name, value] pairs in a list, not an object, so their order and any repeated
  // name survive.
  for (const auto& [name, value] : r.headers) headers.push_back({name, value});
  core::OrderedJson out = core::OrderedJson::object();
  out["id"] = r.id;
  json_write_provider_field(out, r.provider);
  out["providerLabel"] = r.provider_label;
  out["company"] = r.company;
  out["model"] = r.model;
  out["modelLabel"] = r.model_label;
  out["url"] = r.url;
  out["headers"] = std::move(headers);
  out["keyHeader"] = r.key_header;
  // The body as it is sent: its members stay in byte order.
  out["body"] = core::OrderedJson::parse(r.body_text());
  out["bodyBytes"] = r.body_bytes;
  out["estimatedInputTokens"] = r.estimated_input_tokens;
  out["estimatedInputCostUsd"] = r.estimated_input_cost_usd;
  out["outputPerM"] = r.output_per_m;
  out["dataNote"] = r.data_note;
  out["redactions"] = r.redactions;
  out["auth"] = std::string(key_kind_name(r.auth));
  out["authLabel"] = r.auth_label;
  out["planBilled"] = r.plan_billed;
  return out;
}

}  // namespace talvick::ai
