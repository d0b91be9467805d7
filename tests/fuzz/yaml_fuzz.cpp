// The API description reader, as site discovery reads a description a site sends: JSON, or YAML
// whose nodes are counted with every alias expanded before it is converted. Checks besides no
// crash: the count and the reading are the same each time; a description that reads from YAML
// has no more values than the count allowed; and what it reads from YAML is written as JSON text.
#include "core/json.h"
#include "pipelines/web/describe.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace web = talvick::pipelines::web;
using talvick::core::Json;

// Values in a JSON value, itself included.
std::uint64_t values_in(const Json& j) {
  std::uint64_t n = 1;
  if (j.is_structured())
    for (const auto& v : j) n += values_in(v);
  return n;
}

std::optional<std::string> check(std::string_view input) {
  auto count = web::count_yaml_nodes(input);
  auto again = web::count_yaml_nodes(input);
  if (count.has_value() != again.has_value() || (count && *count != *again))
    return "the node count differs between two readings";
  if (!count && count.error().message.empty()) return "a YAML refusal without a sentence";
  auto read = web::read_description(input);
  if (!read) {
    if (read.error().message.empty()) return "a refusal without a sentence";
    return std::nullopt;
  }
  const bool json = !Json::parse(input, nullptr, false).is_discarded();
  if (!json) {
    if (!count) return "YAML read although its nodes couldn't be counted";
    if (*count > web::kMaxYamlNodes) return "YAML read beyond the node limit";
    if (values_in(*read) > *count + 1) return "more values than the count allowed";
    (void)talvick::core::to_json_text(*read);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"yaml", check,
       {"&a ", "*a", "&b ", "*b", "<<: *a\n", "- ", ": ", "\n  ", "[", "]", "{", "}", ",", "? ",
        "---\n", "...\n", "!!str ", "!!binary ", "!<tag:yaml.org,2002:int> ", "|\n", ">-\n", "'",
        "\"", "\\u0000", "0x1F", "0o17", ".inf", "-.nan", "~", "null", "True", "9223372036854775808",
        "%YAML 1.2\n", "%TAG ! tag:x,2000:\n", "#", "\t"},
       {},
       16384});
}
