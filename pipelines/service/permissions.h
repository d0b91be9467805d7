// What a pipeline may do, as the user accepts it before switching the pipeline on: the list of
// permissions of a pipeline and the keys accepted per pipeline (table accepted_permissions).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai.h"
#include "core/json.h"
#include "core/result.h"
#include "core/sqlite.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/proposal/notes.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/store/permissions.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::service {

using Permission = proposal::PermissionNote;

// The pipeline's permissions, each marked new unless all its keys were accepted, judged against
// the catalog the pipelines run with. Fails with the store sentences or the database error
// (reading the accepted keys); accounts and email lists that cannot be read are left unnamed.
// Takes the store lock itself.
[[nodiscard]] core::Result<std::vector<Permission>> pipeline_permissions(
    engine::Pipelines& p, const store::Workflow& workflow, const ai::Ai& ai);

// An account provider's display name by its key ("google" → "Google"); none for an unknown key.
using ProviderNames = std::function<std::optional<std::string>(std::string_view provider)>;

// The same with the catalog and the provider names given (no names: the steps' palette
// categories name their services).
[[nodiscard]] core::Result<std::vector<Permission>> pipeline_permissions(
    const registry::Registry& registry, engine::Pipelines& p, const store::Workflow& workflow,
    const ai::Ai& ai, const ProviderNames& provider_names);

// The keys accepted for one pipeline, on a connection whose store lock the caller holds: none
// without a row, and none when the stored text is no list of texts; the database's error
// otherwise (a keys value that is not text included).
[[nodiscard]] core::Result<store::AcceptedKeys> read_accepted_keys(core::Database& db,
                                                                   std::string_view workflow_id);

// The accepted keys of one pipeline (none stored: empty), under the store access rule.
[[nodiscard]] core::Result<std::vector<std::string>> accepted_keys(engine::Pipelines& p,
                                                                   const std::string& workflow_id);
// Replaces the pipeline's row with these keys and the time now; takes the store lock itself.
[[nodiscard]] core::Status store_accepted_keys(engine::Pipelines& p,
                                               const std::string& workflow_id,
                                               const std::vector<std::string>& keys);
// Every key of every permission, sorted by bytes, each once.
[[nodiscard]] std::vector<std::string> permission_keys(const std::vector<Permission>& permissions);

// [{"class","text","keys","new"[,"code"]}, …] in list order.
[[nodiscard]] core::OrderedJson permissions_json(const std::vector<Permission>& permissions);

}  // namespace talvick::pipelines::service
