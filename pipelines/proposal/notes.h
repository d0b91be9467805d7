// What a pipeline will be able to do, in plain sentences: the data-access notes the user reviews
// before a pipeline is switched on or an AI app's proposal is accepted. Each note names the
// permission keys behind it, so acceptance is remembered per key and a changed step (another
// folder, account or code) shows up as new.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/settings.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/store/permissions.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::proposal {

struct PermissionNote {
  store::PermissionClass permission_class = store::PermissionClass::SendsOut;  // "class"
  std::string text;
  std::vector<std::string> keys;  // never empty; in the order the steps gave them, each once
  std::vector<std::string> code;  // the custom steps' sources behind a "code" note
  bool is_new = false;            // "new": some key is not among the accepted ones
  friend bool operator==(const PermissionNote&, const PermissionNote&) = default;
};

struct EmailListInfo {
  std::string name;
  std::size_t addresses = 0;
};

struct NoteLookups {
  // An account's display text by id; none for an unknown id.
  std::function<std::optional<std::string>(const std::string& account_id)> account_label;
  // An email list's name and size by id; none for an unknown id.
  std::function<std::optional<EmailListInfo>(const std::string& list_id)> email_list;
  // The cloud provider of the AI settings, for cloud steps that name none.
  ai::CloudProvider cloud_provider = ai::CloudProvider::Anthropic;
  // The display name of an account provider ("google" → "Google"), from the accounts' provider
  // table; none (or no function) for a key the table lacks, and the palette category's name
  // stands in.
  std::function<std::optional<std::string>(std::string_view provider)> provider_name;
};

// The notes of the pipeline, sorted by class, then by text (bytes). Never fails; a step whose
// type the catalog does not have is skipped.
[[nodiscard]] std::vector<PermissionNote> step_data_access_notes(
    const registry::Registry& registry, const store::Workflow& workflow,
    const NoteLookups& lookups, const store::AcceptedKeys& accepted);

}  // namespace talvick::pipelines::proposal
