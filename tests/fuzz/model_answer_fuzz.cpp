// What the local model writes back to the actions (a kill check's review, the picks after an Ask
// answer) and a stored action-log row. Checks besides no crash: a tidied review holds no control
// characters, at most 6 dependents and steps, a restart word of the three, and texts of at most
// 401 characters; picks are at most 3 known candidates, each once; a log entry that reads writes
// back to the same entry.
#include "actions/kill_check.h"
#include "actions/log.h"
#include "actions/propose.h"
#include "core/text.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace actions = talvick::actions;
namespace core = talvick::core;

std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto [c, len] = core::decode_utf8(s, i);
    i += len ? len : 1;
    ++n;
  }
  return n;
}

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [c, len] = core::decode_utf8(s, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    i += len ? len : 1;
  }
  return false;
}

std::optional<std::string> check(std::string_view input) {
  if (auto review = actions::read_review(input)) {
    actions::tidy_review(*review, "m");
    if (review->restart != "yes" && review->restart != "maybe" && review->restart != "no") return "a restart word";
    if (review->dependents.size() > 6 || review->prevent_steps.size() > 6) return "too many items";
    std::vector<std::string> texts{review->warning, review->restart_why};
    for (const auto& d : review->dependents) texts.insert(texts.end(), {d.name, d.why});
    texts.insert(texts.end(), review->prevent_steps.begin(), review->prevent_steps.end());
    for (const auto& t : texts) {
      if (!core::is_valid_utf8(t) || has_control(t)) return "a control or invalid text";
      if (characters(t) > 401) return "a text too long";
    }
    (void)actions::review_json(*review).dump();
  }
  const std::map<std::string, actions::ActionTarget> candidates = {
      {"quit:a", actions::QuitApp{"a", "a"}}, {"cache:npm", actions::ClearCache{"npm"}}};
  if (auto picks = actions::select_picks(input, candidates)) {
    if (picks->size() > 2) return "a candidate picked twice";
    for (const auto& p : *picks)
      if (characters(p.reason) > 300 || has_control(p.reason)) return "a reason not cleaned";
  }
  if (auto entry = actions::read_log_entry(input)) {
    auto json = actions::write_log_entry(*entry);
    if (json) {
      auto again = actions::read_log_entry(*json);
      if (!again || !(*again == *entry)) return "a log entry that doesn't read back";
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"model_answer", check,
       {"{\"warning\":\"w\",\"restart\":\"no\"}", "\"dependents\":[{\"name\":\"n\",\"why\":\"y\"}]",
        "\"preventSteps\":[\"s\"]", "{\"actions\":[{\"target\":\"quit:a\",\"reason\":\"r\"}]}",
        "\"cache:npm\"", "\"restart\":\"yes\"", "\\u0085", "\\n", "\\u0000",
        R"({"id":"a","tsMs":1,"kind":"endApp","title":"t","reason":"","risk":"low","status":"done","detail":"d","undo":{"type":"putBack","from":"/a","to":"/b"}})",
        "\"undoneMs\":18446744073709551615", "[[", "]]", std::string(500, 'x')},
       {},
       8192});
}
