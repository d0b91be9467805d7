/*
 * Works out which permissions a pipeline asks for, compares them with the keys its user accepted
 * earlier, and stores a new acceptance. pipeline_permissions first reads the accepted keys, and
 * fails if that read fails; it then gathers account and list names as far as they can be had and
 * passes both to proposal::step_data_access_notes, which builds the notes. permission_keys
 * flattens such notes into the key list that store_accepted_keys writes, and the next call reads
 * that row back to tell new permissions from old ones.
 */
#include "pipelines/service/permissions.h"

#include <algorithm>
#include <map>
#include <utility>

#include "ai/settings.h"
#include "core/time.h"
#include "pipelines/auth/providers.h"
#include "pipelines/mailbox/email_lists.h"
#include "pipelines/registry/registry.h"
#include "pipelines/store/store.h"

namespace talvick::pipelines::service {

namespace {

constexpr std::string_view kNoStore = "Pipelines are unavailable: no database";

// What the notes name accounts and email lists by, read in one hold of the store lock.
struct Names {
  std::map<std::string, std::string, std::less<>> accounts;  // id → e-mail, else display name
  std::map<std::string, proposal::EmailListInfo, std::less<>> lists;
};

core::Result<std::map<std::string, proposal::EmailListInfo, std::less<>>> read_email_lists(
    core::Database& db) {
  std::map<std::string, proposal::EmailListInfo, std::less<>> lists;
  // The notes need just the number of addresses, so the count is kept and the addresses are
  // dropped. A failed load leaves through TRY with its error.
  for (auto& list : TRY(mailbox::load_email_lists(db)))
    lists.emplace(std::move(list.id),
                  proposal::EmailListInfo{std::move(list.name), list.addresses.size()});
  return lists;
}

// Accounts and email lists; what cannot be read stays unnamed.
Names read_names(engine::Pipelines& p) {
  Names names;
  // A missing store, a lock that is not obtained and a failed query all end in fewer names, not in
  // an error: a note without a name is still worth showing.
  if (!p.store) return names;
  auto lock = store::try_lock_open_store(*p.store);
  if (!lock) return names;
  core::Database& db = *(*lock)->db;
  if (auto accounts = store::query_accounts(db)) {
    // A row with an empty e-mail and the display name "Bob at work" is listed as "Bob at work";
    // with an e-mail, the display name is ignored.
    for (auto& row : *accounts)
      names.accounts.emplace(row.id, row.email.empty() ? row.display_name : row.email);
  }
  // Read apart from the accounts, so a failure in one of the two leaves the other's names in
  // place.
  if (auto lists = read_email_lists(db)) names.lists = std::move(*lists);
  return names;
}

}  // namespace

core::Result<store::AcceptedKeys> read_accepted_keys(core::Database& db,
                                                     std::string_view workflow_id) {
  auto st = TRY(db.prepare(store::kReadAcceptedKeysSql));
  TRY(st.bind(1, workflow_id));
  // No row is an empty set and not an error, so a first acceptance goes through the same
  // comparison as later ones.
  if (!TRY(st.step())) return store::AcceptedKeys{};
  auto keys = TRY(st.text(0));
  return store::accepted_keys_from_column(keys);
}

// Supplies the catalog the pipelines run with and the provider table, then leaves the work to the
// overload below.
core::Result<std::vector<Permission>> pipeline_permissions(engine::Pipelines& p,
                                                           const store::Workflow& workflow,
                                                           const ai::Ai& ai) {
  const registry::Registry& catalog = engine::pipelines_catalog(p);
  ProviderNames names = [](std::string_view key) -> std::optional<std::string> {
    auto provider = auth::find_provider(key);
    if (!provider) return std::nullopt;
    return std::string(provider->name);
  };
  return pipeline_permissions(catalog, p, workflow, ai, names);
}

core::Result<std::vector<Permission>> pipeline_permissions(const registry::Registry& registry,
                                                           engine::Pipelines& p,
                                                           const store::Workflow& workflow,
                                                           const ai::Ai& ai,
                                                           const ProviderNames& provider_names) {
  if (!p.store) return core::fail(core::ErrorKind::Unavailable, std::string(kNoStore));
  store::AcceptedKeys accepted;
  {
    // The inner block gives the lock back before read_names asks for it again. An error ends the
    // function here, because without the accepted keys no permission could be marked old or new.
    auto lock = TRY(store::lock_open_store(*p.store));
    accepted = TRY(read_accepted_keys(*lock->db, workflow.id));
  }
  const Names names = read_names(p);

  proposal::NoteLookups lookups;
  // This look-up and the next refer to the local `names`, so they must not be kept beyond this
  // function. An unknown id gives nullopt, and the note goes without a name.
  lookups.account_label = [&names](const std::string& id) -> std::optional<std::string> {
    auto it = names.accounts.find(id);
    if (it == names.accounts.end()) return std::nullopt;
    return it->second;
  };
  lookups.email_list = [&names](const std::string& id) -> std::optional<proposal::EmailListInfo> {
    auto it = names.lists.find(id);
    if (it == names.lists.end()) return std::nullopt;
    return it->second;
  };
  lookups.cloud_provider =
      ai::ai_settings_snapshot(ai).cloud_provider.value_or(ai::CloudProvider::Anthropic);
  lookups.provider_name = provider_names;
  return proposal::step_data_access_notes(registry, workflow, lookups, accepted);
}

core::Result<std::vector<std::string>> accepted_keys(engine::Pipelines& p,
                                                     const std::string& workflow_id) {
  if (!p.store) return core::fail(core::ErrorKind::Unavailable, std::string(kNoStore));
  auto lock = TRY(store::lock_open_store(*p.store));
  auto keys = TRY(read_accepted_keys(*lock->db, workflow_id));
  return std::vector<std::string>(keys.begin(), keys.end());
}

// The given keys become the whole row. A caller that wants to keep earlier acceptances must read
// them and join them in first.
core::Status store_accepted_keys(engine::Pipelines& p, const std::string& workflow_id,
                                 const std::vector<std::string>& keys) {
  if (!p.store) return core::fail(core::ErrorKind::Unavailable, std::string(kNoStore));
  auto lock = TRY(store::lock_open_store(*p.store));
  // A negative clock reading is stored as 0.
  const std::int64_t now = std::max<core::Millis>(core::now_ms(), 0);
  // The stored keys are a set: a caller's repeats are written once.
  const std::string column =
      store::accepted_keys_column(store::AcceptedKeys(keys.begin(), keys.end()));
  TRY(lock->db->execute(store::kStoreAcceptedKeysSql, workflow_id, column, now));
  return {};
}

std::vector<std::string> permission_keys(const std::vector<Permission>& permissions) {
  std::vector<std::string> keys;
  for (const auto& permission : permissions)
    keys.insert(keys.end(), permission.keys.begin(), permission.keys.end());
  // std::unique drops equal neighbours only, so the sort has to come first: b, a, a becomes a, a,
  // b and then a, b.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

core::OrderedJson permissions_json(const std::vector<Permission>& permissions) {
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& permission : permissions) {
    // Members keep the order in which they are assigned, so moving these lines changes the JSON
    // text.
    core::OrderedJson entry = core::OrderedJson::object();
    entry["class"] = std::string(store::permission_class_name(permission.permission_class));
    entry["text"] = permission.text;
    entry["keys"] = permission.keys;
    entry["new"] = permission.is_new;
    if (!permission.code.empty()) entry["code"] = permission.code;
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace talvick::pipelines::service
