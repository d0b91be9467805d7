// The pipelines commands of web credentials, site discovery and finding an answer's fields.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

[[nodiscard]] Answer pipelines_web_credentials(Invocation& in);
[[nodiscard]] Answer pipelines_save_web_credential(Invocation& in);
[[nodiscard]] Answer pipelines_remove_web_credential(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> pipelines_discover_site(Invocation& in);
// "Find fields" of an HTTP request step: one GET of its address and the fields of the answer.
[[nodiscard]] core::asio::awaitable<Answer> pipelines_http_find_fields(Invocation& in);

}  // namespace talvick::app
