#include "pipelines/trackers/task_refs.h"

#include <algorithm>
#include <vector>

#include "core/endpoints.h"
#include "core/text.h"
#include "core/url.h"
#include "pipelines/trackers/status.h"

namespace talvick::pipelines::trackers {
namespace {

// Stays text throughout, so 30 digits cannot overflow a number.
bool is_gid(std::string_view piece) {
  return !piece.empty() && piece.size() <= 30 &&
         std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string web_host() {
  auto url = core::parse_url(core::endpoints()->asana);
  return url ? url->host_name() : std::string("app.asana.com");
}

// True for empty text, so callers test for that first.
bool ascii_alnum(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

}  // namespace

std::optional<std::string> parse_asana_task_ref(std::string_view text, std::string_view kind) {
  const std::string_view trimmed = core::trim(text);
  if (is_gid(trimmed)) return std::string(trimmed);
  const std::string_view before = trimmed.substr(0, trimmed.find_first_of("?#"));
  const std::vector<std::string> pieces = nonempty_path_segments(before);
  // The word rule works on any host: "/1/11/project/22/task/33" gives 33 for "task" and 22 for
  // "project".
  auto word = std::find(pieces.begin(), pieces.end(), kind);
  if (word != pieces.end() && word + 1 != pieces.end() && is_gid(*(word + 1))) return *(word + 1);
  if (trimmed.find(web_host()) == std::string_view::npos) return std::nullopt;
  std::vector<std::string> numbers;
  for (const std::string& p : pieces)
    if (is_gid(p)) numbers.push_back(p);
  if (numbers.empty()) return std::nullopt;
  // Older links carry bare numbers: "/0/11/22" gives 11 for a project and 22 for a task. A lone
  // "0" is a placeholder, refused below.
  const std::string& picked =
      kind == "project" ? (numbers.size() >= 2 ? numbers[1] : numbers[0]) : numbers.back();
  if (picked == "0") return std::nullopt;
  return picked;
}

std::optional<std::string> parse_trello_card_ref(std::string_view text) {
  text = core::trim(text);
  std::string_view part = text;
  // Without "/c/" the whole text must pass as an id, so other links fail on their punctuation.
  if (auto at = text.find("/c/"); at != std::string_view::npos) {
    part = text.substr(at + 3);
    part = part.substr(0, part.find_first_of("/?#"));
  }
  if (part.empty() || part.size() > 24 || !ascii_alnum(part)) return std::nullopt;
  return std::string(part);
}

std::optional<std::string> parse_todoist_task_ref(std::string_view text) {
  const std::string_view trimmed = core::trim(text);
  std::string_view candidate = trimmed;
  constexpr std::string_view kShow = "showTask?id=";
  constexpr std::string_view kTask = "/task/";
  if (auto at = trimmed.find(kShow); at != std::string_view::npos) {
    candidate = trimmed.substr(at + kShow.size());
    candidate = candidate.substr(0, candidate.find('&'));
  } else if (auto at = trimmed.find(kTask); at != std::string_view::npos) {
    std::string_view segment = trimmed.substr(at + kTask.size());
    segment = segment.substr(0, segment.find_first_of("#/?"));
    // The id follows the last dash: "buy-milk-7Xy" gives "7Xy".
    if (auto dash = segment.rfind('-'); dash != std::string_view::npos) segment = segment.substr(dash + 1);
    candidate = segment;
  }
  if (candidate.empty() || candidate.size() > 40 || !ascii_alnum(candidate)) return std::nullopt;
  return std::string(candidate);
}

}  // namespace talvick::pipelines::trackers
