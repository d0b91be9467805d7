// The commands of the AI steps' settings forms: which languages the local model translates well.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

// {"model": the chosen local model or null, "known": whether its family is one we know,
// "languages": the codes it handles well (all 78 when not known)}. Never fails for the model's
// sake: without a model or its details every language is offered.
[[nodiscard]] core::asio::awaitable<Answer> pipelines_translate_languages(Invocation& in);

}  // namespace talvick::app
