// The OpenAPI 3 / Swagger 2.0 summary, as site discovery reads a description a site sends (the
// document read as JSON or YAML first, as discovery does). Checks besides no crash: a summary
// is made the same way each time; it keeps within the operation limit; its servers are web
// addresses; and it is no bigger than a small multiple of the description.
#include "core/json.h"
#include "core/url.h"
#include "pipelines/web/describe.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace web = talvick::pipelines::web;

std::optional<std::string> check(std::string_view input) {
  auto document = web::read_description(input);
  if (!document) return std::nullopt;
  static const auto base = *talvick::core::parse_url("https://api.example.com:8443/specs/openapi.json");
  auto summary = web::read_openapi(*document, base);
  if (!summary) {
    if (summary.error().message.empty()) return "a refusal without a sentence";
    return std::nullopt;
  }
  auto again = web::read_openapi(*document, base);
  if (!again || *again != *summary) return "two summaries of one description differ";
  const std::string text = talvick::core::to_json_text(*summary);
  if (text.size() > 16 * input.size() + 4096) return "a summary much bigger than the description";
  if (auto ops = summary->find("operations"); ops != summary->end() && ops->size() > 500)
    return "more operations than the limit";
  if (auto servers = summary->find("servers"); servers != summary->end())
    for (const auto& s : *servers)
      if (!s.is_string() || s.get_ref<const std::string&>().empty())
        return "a server that isn't an address";
  for (const auto& op : summary->value("operations", talvick::core::OrderedJson::array()))
    (void)web::resolve_ref(*document, talvick::core::Json(op.value("path", "")));
  return std::nullopt;
}

// The descriptions of the summary's data file: the lines after "base: …" up to "--- expect".
std::vector<std::string> cases(std::string_view text) {
  return talvick::fuzz::case_bodies(text, "base: ");
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"openapi", check,
       {"\"openapi\": \"3.1.0\"", "\"swagger\": \"2.0\"", "\"servers\": [", "{\"url\": \"",
        "\"variables\": {", "{\"default\": \"", "{a}", "\"a\": ", "\"paths\": {", "\"/x/{id}\": {",
        "\"get\": {", "\"parameters\": [", "{\"$ref\": \"#/", "\"#/paths\"", "#/components/schemas/a",
        "\"in\": \"body\"", "\"requestBody\": {", "\"content\": {", "\"security\": [", "\"components\": {",
        "\"securitySchemes\": {", "\"type\": \"oauth2\"", "\"host\": \"", "\"basePath\": \"",
        "\"schemes\": [", "openapi: 3.0.0\n", "paths:\n  /a:\n    get: {}\n", "~1", "~0"},
       cases,
       16384});
}
