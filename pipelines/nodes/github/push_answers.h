// What the push check reads of GitHub's answers: the few members of each activity entry, and a
// compare's commits and files. Each is read either from the answer's tree or straight from its
// text in one pass that builds no tree (a check reads ten pages of activity and up to 100
// compares); both give the same facts for every text core's reader takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace talvick::pipelines::nodes::github {

using core::Json;

// A member's value as the answer gives it: a string as its text, any other value (null when the
// member is missing) as its tree.
struct GivenValue {
  std::optional<std::string> text;
  Json other;
  [[nodiscard]] Json json() const { return text ? Json(*text) : other; }
  // The text, empty when the value isn't one.
  [[nodiscard]] std::string_view text_view() const { return text ? std::string_view(*text) : std::string_view(); }
  friend bool operator==(const GivenValue&, const GivenValue&) = default;
};
[[nodiscard]] GivenValue given_value(const Json& value);

// One entry of a repository's activity listing. An entry that is no object has none of these.
struct ActivityEntry {
  std::optional<std::uint64_t> id;  // "id", when a whole number not below 0
  std::optional<std::string> kind;  // "activity_type", when text
  std::optional<std::string> ref;   // "ref", when text
  GivenValue login;                 // "actor"."login"
  GivenValue timestamp;
  GivenValue before;
  GivenValue after;
  friend bool operator==(const ActivityEntry&, const ActivityEntry&) = default;
};
[[nodiscard]] ActivityEntry activity_entry(const Json& entry);
// A listing page's entries from its tree; none when the page is no list.
[[nodiscard]] std::vector<ActivityEntry> activity_entries(const Json& page);
// The same from the page's text, under parse_json's rules and nesting limit: the entries of
// activity_entries(parse_json(text)); none when parse_json refuses the text.
[[nodiscard]] std::optional<std::vector<ActivityEntry>> scan_activity_page(std::string_view text);
// The same entries appended to `out`; false when parse_json refuses the text (what was appended
// then is left for the caller to drop).
[[nodiscard]] bool scan_activity_page(std::string_view text, std::vector<ActivityEntry>& out);

// One commit of a compare (or of a branch's commit listing).
struct CompareCommit {
  std::string sha;                    // "sha" ("" when it isn't text)
  bool merge = false;                 // "parents" is a list of more than one
  std::optional<std::string> login;   // "author"."login", when text
  std::string name;                   // "commit"."author"."name" ("" when it isn't text)
  std::string message;                // "commit"."message" ("" when it isn't text)
  GivenValue date;                    // "commit"."author"."date"
  std::optional<std::string> url;     // "html_url", when text
  friend bool operator==(const CompareCommit&, const CompareCommit&) = default;
};
[[nodiscard]] CompareCommit compare_commit(const Json& commit);

// One changed file of a compare; each member when it is text.
struct CompareFile {
  std::optional<std::string> filename, status, patch;
  friend bool operator==(const CompareFile&, const CompareFile&) = default;
};

struct CompareAnswer {
  std::vector<CompareCommit> commits;  // "commits", when a list
  std::vector<CompareFile> files;      // "files", when a list
  bool diverged = false;               // "status" is "diverged"
  Json behind_by;                      // as given
  friend bool operator==(const CompareAnswer&, const CompareAnswer&) = default;
};
// From the answer's tree; a value that is no object has nothing.
[[nodiscard]] CompareAnswer compare_answer(const Json& answer);
// The same from the answer's text: compare_answer(parse_json(text)); none when parse_json refuses
// the text.
[[nodiscard]] std::optional<CompareAnswer> scan_compare_answer(std::string_view text);

}  // namespace talvick::pipelines::nodes::github
