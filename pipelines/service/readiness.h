// What keeps a pipeline from running: the readiness check the pipelines list shows for every
// pipeline and that running by hand, switching on and running again refuse on.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pipelines/engine/host.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::service {

using engine::AccountSummary;

// One connected account that has not granted scopes the pipeline's steps need.
struct MissingAccess {
  std::string account_id;  // "accountId"
  std::string provider;    // the step type's provider, else its category
  std::string email;
  std::vector<std::string> scopes;  // still missing, in the order first met, each once
  friend bool operator==(const MissingAccess&, const MissingAccess&) = default;
};

struct Readiness {
  std::vector<std::string> problems;  // plain sentences, in the order found
  std::vector<MissingAccess> missing_access;
  friend bool operator==(const Readiness&, const Readiness&) = default;
};

// The whole check of one pipeline against the catalog and the connected accounts. Reads the
// process-wide Offline switch of the local AI; changes nothing; takes no lock of its own.
[[nodiscard]] Readiness readiness_check(const registry::Registry& registry,
                                        const store::Workflow& workflow,
                                        const std::vector<AccountSummary>& accounts);

// The problems alone, with the accounts read fresh from the store (which takes the store lock:
// never call it while holding that lock). Empty: the pipeline may run.
[[nodiscard]] std::vector<std::string> pipeline_problems(engine::Pipelines& p,
                                                         const store::Workflow& workflow);
// The same against a given catalog (the one above uses the catalog the pipelines were started
// with, which is the process-wide one).
[[nodiscard]] std::vector<std::string> pipeline_problems(engine::Pipelines& p,
                                                         const registry::Registry& registry,
                                                         const store::Workflow& workflow);

// "It needs Ollama, which is set to Offline: …" when `offline` is on and a step's type is a
// local-AI step (kind ai, not sendsOut); none otherwise.
[[nodiscard]] std::optional<std::string> local_ai_offline_problem(
    const registry::Registry& registry, const std::vector<store::Node>& nodes, bool offline);

// The problems of a pipeline's MCP tool steps (a tool that is gone or changed), in node order.
// The MCP client sets it once the pipelines have started and it can reach the stored servers;
// until then the check has nothing to say about MCP steps. An empty function clears the slot.
using McpStepProblems = std::function<std::vector<std::string>(const std::vector<store::Node>&)>;
void set_mcp_step_problems(McpStepProblems problems);

// One summary per connected account, oldest first; empty when the store cannot be read.
[[nodiscard]] std::vector<AccountSummary> account_summaries(engine::Pipelines& p);

// Node id → the account each account-using step will use ("nodeAccounts" of a list entry).
[[nodiscard]] std::map<std::string, std::string> node_accounts(
    const registry::Registry& registry, const store::Workflow& workflow,
    const std::vector<AccountSummary>& accounts);

// A pipeline whose steps are all refused give one sentence: the problems joined by one blank.
[[nodiscard]] std::string joined_problems(const std::vector<std::string>& problems);

}  // namespace talvick::pipelines::service
