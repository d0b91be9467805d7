// The pipelines commands of drafts and files: the gallery list, a draft from a gallery template, dropping a draft,
// the export preview and the export to a file, writing a custom step's code with AI, a draft from
// a pipeline file, and finishing a draft into a pipeline.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

[[nodiscard]] Answer pipelines_templates(Invocation& in);
[[nodiscard]] Answer pipelines_template_draft(Invocation& in);
[[nodiscard]] Answer pipelines_draft_discard(Invocation& in);
[[nodiscard]] Answer pipelines_export_preview(Invocation& in);
// Task-mode rows: each waits for a dialog, the local AI or the store.
[[nodiscard]] Answer pipelines_export_save(Invocation& in);
[[nodiscard]] Answer pipelines_import_open(Invocation& in);
[[nodiscard]] Answer pipelines_draft_finish(Invocation& in);

}  // namespace talvick::app
