// Trello's one-pass reader of a list of cards checked against the cards read from core's strict
// reader's tree, for its test and its fuzz program: the scanner takes exactly the texts the
// reader takes and notes the same facts of each card. None when they agree, else what differs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "pipelines/nodes/trello/followup.h"

namespace talvick::test {

inline std::optional<std::string> trello_cards_difference(std::string_view text) {
  namespace trello = pipelines::nodes::trello;
  const auto tree = core::parse_json(text);
  const auto scanned = trello::scan_trello_cards(text);
  if (!tree) {
    if (scanned) return "the scanner read a text the reader refuses: " + tree.error().message;
    return std::nullopt;
  }
  if (!scanned) return std::string("the scanner refused a text the reader reads");
  const auto read = trello::trello_cards_facts(*tree);
  if (scanned->size() != read.size())
    return "the scanner read " + std::to_string(scanned->size()) + " cards, the tree " + std::to_string(read.size());
  for (std::size_t i = 0; i < read.size(); ++i)
    if ((*scanned)[i] != read[i]) return "card " + std::to_string(i) + " differs";
  return std::nullopt;
}

}  // namespace talvick::test
