// The strict JSON reader: whatever the text, no crash; the strict reader (members given twice
// refused) and the lenient one (the later wins) agree on every text without a repeat; and what
// is written reads back as the same value, compact and pretty, in both member orders.
#include "core/json.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

using talvick::core::DuplicateMembers;
using talvick::core::Json;
using talvick::core::JsonReadOptions;
using talvick::core::OrderedJson;

template <class J>
std::optional<std::string> round_trip(const J& value, const char* what) {
  for (const std::string& text :
       {talvick::core::to_json_text(value), talvick::core::to_pretty_json_text(value)}) {
    auto back = talvick::core::parse_json<J>(text);
    if (!back) return std::string(what) + ": what was written doesn't read: " + back.error().message;
    if (*back != value) return std::string(what) + ": what was written reads as another value";
  }
  return std::nullopt;
}

std::optional<std::string> check(std::string_view input) {
  auto strict = talvick::core::parse_json<Json>(
      input, JsonReadOptions{.duplicates = DuplicateMembers::Refused});
  auto lenient = talvick::core::parse_json<Json>(input);
  if (strict && !lenient) return "the strict reader took a text the lenient one refused";
  if (strict && *strict != *lenient) return "the two readers read different values";
  if (!strict && lenient && !strict.error().message.starts_with("duplicate field"))
    return "the strict reader refused a text the lenient one took: " + strict.error().message;
  if (!lenient) {
    if (lenient.error().message.empty()) return "a refusal without a reason";
    return std::nullopt;
  }
  if (auto failed = round_trip(*lenient, "sorted")) return failed;
  auto ordered = talvick::core::parse_json<OrderedJson>(input);
  if (!ordered) return "the ordered reader refused a text: " + ordered.error().message;
  return round_trip(*ordered, "ordered");
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"json", check,
       {"{\"a\":", "[", "]", "{}", "\"\\u0000\"", "\"\\ud800\"", "\"\\udc00\\ud800\"", "1e309",
        "-0", "0.1e-400", "18446744073709551616", "-9223372036854775809", "true", "null",
        "\"\\\"\"", "\t", "\r\n", "{\"a\":1,\"a\":2}"},
       {},
       8192});
}
