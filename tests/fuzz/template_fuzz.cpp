// The template renderer. An input is a template, a NUL byte and the item as JSON (a fixed item
// when that part isn't JSON). Checks besides no crash: a template without "{{" comes out as it
// is, rendering is the same each time, and valid UTF-8 in gives valid UTF-8 out.
#include "core/json.h"
#include "core/text.h"
#include "pipelines/store/template.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

using talvick::core::Json;

const Json& fixed_item() {
  static const Json item = Json::parse(
      R"({"name":"Zir","n":5,"f":1.5,"t":true,"z":null,"list":[1,"two",{"x":3}],
          "nested":{"deep":{"er":"x"}},"text":"say \"hi\"\n","empty":"","when":1793100600000,
          "a.b":"dotted","":"blank"})");
  return item;
}

std::optional<std::string> check(std::string_view input) {
  std::string_view templ = input;
  Json item = fixed_item();
  if (auto nul = input.find('\0'); nul != std::string_view::npos) {
    templ = input.substr(0, nul);
    if (auto parsed = talvick::core::parse_json(input.substr(nul + 1))) item = std::move(*parsed);
  }
  std::string once = talvick::pipelines::store::render_template(templ, item);
  if (once != talvick::pipelines::store::render_template(templ, item))
    return "two renderings differ";
  if (templ.find("{{") == std::string_view::npos && once != templ)
    return "a template without placeholders changed";
  (void)talvick::pipelines::store::find_placeholders(templ);
  if (talvick::core::is_valid_utf8(templ) && talvick::core::is_valid_utf8(talvick::core::to_json_text(item)) &&
      !talvick::core::is_valid_utf8(once))
    return "valid UTF-8 in, invalid UTF-8 out";
  return std::nullopt;
}

// Each case of the data files as a template, a NUL byte and its input.
std::vector<std::string> cases(std::string_view text) {
  std::vector<std::string> out;
  std::string templ;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    auto value_of = [&](std::string_view key) -> std::optional<std::string> {
      if (!line.starts_with(key)) return std::nullopt;
      auto v = talvick::core::parse_json(line.substr(key.size()));
      if (!v) return std::nullopt;
      return v->is_string() ? v->get<std::string>() : talvick::core::to_json_text(*v);
    };
    if (auto t = value_of("template ")) templ = *t;
    if (line.starts_with("input ")) out.push_back(templ + '\0' + std::string(line.substr(6)));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(argc, argv,
                            {"template", check,
                             {"{{", "}}", "{{name}}", "{{ nested.deep.er }}", "{{list.2.x}}",
                              "{{trigger.", "{{#", "{{{", "}}}", ".", "\\", "{{a.b}}"},
                             cases,
                             4096});
}
