// Mail jobs as the family's steps and triggers run them: one blocking call through the host for
// the account, the reply kind checked.
#pragma once

#include <expected>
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

}  // namespace talvick::pipelines::nodes::mail
