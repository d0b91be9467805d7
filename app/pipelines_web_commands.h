// The pipelines commands of web credentials.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

[[nodiscard]] Answer pipelines_web_credentials(Invocation& in);
[[nodiscard]] Answer pipelines_save_web_credential(Invocation& in);
[[nodiscard]] Answer pipelines_remove_web_credential(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> pipelines_discover_site(Invocation& in);

}  // namespace talvick::app
