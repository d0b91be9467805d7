// Restricted data into sending steps: which steps that send their input off the computer could
// receive data that a step before them marks as restricted (other people's messages, connection
// data, what the user copies, browser tab titles, server logs).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pipelines/registry/catalog.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::planner {

// What the restricted data is and why it may not be passed on, as the user reads them.
struct RestrictedMarkTexts {
  std::string_view what;  // "what you copy"
  std::string_view why;   // "copied text can hold passwords and private text"
};
[[nodiscard]] RestrictedMarkTexts restricted_mark_texts(registry::RestrictedMark mark);

struct RestrictedFlow {
  std::string sending_node_id;  // the step that sends its input out
  std::string source_node_id;   // the step before it whose output is restricted
  registry::RestrictedMark mark = registry::RestrictedMark::OthersMessages;
  friend bool operator==(const RestrictedFlow&, const RestrictedFlow&) = default;
};

// For each sending step in node order, each step it can be reached from (ids in byte order)
// whose type marks its output as restricted, one flow per mark that its lifting setting does not
// lift. Server logs are not counted here.
[[nodiscard]] std::vector<RestrictedFlow> restricted_flows(const registry::Registry& registry,
                                                           const std::vector<store::Node>& nodes,
                                                           const std::vector<store::Edge>& edges);

}  // namespace talvick::pipelines::planner
