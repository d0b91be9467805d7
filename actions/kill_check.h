// The local model's second opinion on a kill plan: what stops working, who depends on it,
// whether something starts it again. Its answer is tidied (controls dropped, lengths capped)
// before any view sees it.
#pragma once

#include <string>
#include <vector>

#include "actions/actions.h"
#include "ai/ai.h"
#include "core/asio.h"

namespace talvick::actions {

struct Dependent {
  std::string name;
  std::string why;
};
struct Review {
  std::string warning;
  std::vector<Dependent> dependents;
  std::string restart;
  std::string restart_why;
  std::vector<std::string> prevent_steps;
  std::string model;
};

// Controls (U+0000–U+001F, U+007F–U+009F) dropped, the first 400 characters, trimmed.
[[nodiscard]] std::string tidy_review_text(std::string_view text);
// The model's answer: one JSON value of the review's shape, object or array form.
[[nodiscard]] core::Result<Review> read_review(std::string_view text);
void tidy_review(Review& review, const std::string& model);
[[nodiscard]] core::OrderedJson review_json(const Review& review);

// The system message with its startup places filled in.
[[nodiscard]] std::string kill_check_instructions();

[[nodiscard]] core::asio::awaitable<core::Result<core::OrderedJson>> kill_check(
    Actions& actions, std::shared_ptr<ai::Ai> ai, std::string id);

}  // namespace talvick::actions
