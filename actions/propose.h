// Actions the local model suggests after an Ask answer: it picks among the candidates Talvick
// offers, and the picks become waiting cards.
#pragma once

#include <optional>
#include <string>

#include "actions/actions.h"
#include "actions/policy.h"
#include "ai/ai.h"
#include "core/asio.h"
#include "core/runtime.h"
#include "monitor/snapshot.h"

namespace talvick::actions {

struct ProposeRequest {
  std::string question;
  std::string answer;
  std::optional<std::string> turn_id;
};

// The picks of a model answer {"actions": [{"target", "reason"}…]} (or the array forms): at most
// 3, each a candidate id once, reasons without controls and at most 300 characters.
[[nodiscard]] core::Result<std::vector<ChosenTarget>> select_picks(
    std::string_view answer, const std::map<std::string, ActionTarget>& candidates);

[[nodiscard]] std::string propose_instructions();

// {"proposals": [...], "note": null}.
[[nodiscard]] core::asio::awaitable<core::Result<core::OrderedJson>> actions_propose(
    Actions& actions, std::shared_ptr<ai::Ai> ai, core::Runtime& runtime,
    std::optional<std::vector<monitor::AppUsage>> apps, ProposeRequest request);

}  // namespace talvick::actions
