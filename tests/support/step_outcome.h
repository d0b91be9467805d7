// Test support: a step's outcome read as its output (a failure is reported and reads as null) or
// as its failure (none when it didn't fail).
#pragma once

#include <gtest/gtest.h>

#include <variant>

#include "core/json.h"
#include "pipelines/registry/step.h"

namespace talvick::test {

inline core::Json step_output(const pipelines::registry::StepOutcome& o) {
  if (auto* f = std::get_if<pipelines::registry::StepFailed>(&o)) ADD_FAILURE() << f->error.message;
  auto* out = std::get_if<pipelines::registry::StepOutput>(&o);
  return out ? out->value : core::Json();
}

inline const pipelines::registry::StepError* step_failure(const pipelines::registry::StepOutcome& o) {
  auto* f = std::get_if<pipelines::registry::StepFailed>(&o);
  return f ? &f->error : nullptr;
}

}  // namespace talvick::test
