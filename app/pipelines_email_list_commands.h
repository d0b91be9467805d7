// The email-list commands: list, save and delete the saved lists, read pasted addresses for the
// editor's preview, and import addresses from a chosen file.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

[[nodiscard]] Answer pipelines_email_lists(Invocation& in);
[[nodiscard]] Answer pipelines_save_email_list(Invocation& in);
[[nodiscard]] Answer pipelines_delete_email_list(Invocation& in);
[[nodiscard]] Answer pipelines_parse_email_addresses(Invocation& in);
[[nodiscard]] Answer pipelines_import_email_addresses(Invocation& in);

}  // namespace talvick::app
