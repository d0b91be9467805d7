// Mail jobs as the family's steps and triggers run them: one blocking call through the host for
// the account, the reply kind checked.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "pipelines/engine/host.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::mail {

// The reply of the kind the job asks for; any other kind is "The mail server answered something
// Talvick didn't ask for." with status 500.
template <class Reply>
std::expected<Reply, engine::ApiError> run_job(engine::PipelineHost& host,
                                               const std::string& account, engine::MailJob job) {
  auto result = host.account_call_typed(account, std::move(job));
  if (!result) return std::unexpected(std::move(result.error()));
  if (auto* reply = std::get_if<Reply>(&*result)) return std::move(*reply);
  return std::unexpected(
      engine::ApiError::plain("The mail server answered something Talvick didn't ask for.", 500));
}

[[nodiscard]] registry::StepError step_error(engine::ApiError error);

// A member that is a whole number not below 0; none otherwise.
[[nodiscard]] inline std::optional<std::uint64_t> whole_number(const core::Json& value,
                                                               std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace talvick::pipelines::nodes::mail
