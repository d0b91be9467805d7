#include "pipelines/auth/accounts.h"

#include <map>

#include "core/crypto.h"
#include "core/text.h"
#include "core/unicode.h"

namespace talvick::pipelines::auth {

std::optional<std::string> no_builtin_client(std::string_view) { return std::nullopt; }

core::Result<std::optional<OwnClient>> read_oauth_client_row(core::Database& db,
                                                             std::string_view provider) {
  auto st = TRY(db.prepare("SELECT client_id, has_secret FROM oauth_clients WHERE provider = ?1"));
  TRY(st.bind(1, provider));
  if (!TRY(st.step())) return std::optional<OwnClient>{};
  OwnClient client;
  client.client_id = TRY(st.text(0));
  client.has_secret = TRY(st.int64(1)) != 0;
  return std::optional<OwnClient>{std::move(client)};
}

std::string google_address_key(std::string_view subject, std::string_view email) {
  const std::string source = subject.empty() ? core::to_lower(email) : std::string(subject);
  return "google:" + core::to_hex(core::sha256(source).substr(0, 8));
}

std::vector<std::string> split_scopes(std::string_view column) {
  std::vector<std::string> scopes;
  std::string current;
  for (char c : column) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!current.empty()) scopes.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) scopes.push_back(std::move(current));
  return scopes;
}

core::Result<std::vector<engine::AccountSummary>> annotate_account_clients(
    core::Database& db, const std::vector<store::AccountRow>& rows,
    const BuiltinClientLookup& builtin) {
  // Read once per provider and call, so that a changed own client shows at the next read.
  std::map<std::string, std::optional<std::string>, std::less<>> own_clients;
  std::vector<engine::AccountSummary> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto known = own_clients.find(row.provider);
    if (known == own_clients.end()) {
      auto own = TRY(read_oauth_client_row(db, row.provider));
      std::optional<std::string> id;
      if (own) id = std::move(own->client_id);
      known = own_clients.emplace(row.provider, std::move(id)).first;
    }
    const std::optional<std::string>& own_id = known->second;

    engine::AccountSummary summary;
    summary.id = row.id;
    summary.email = row.email;
    summary.scopes = split_scopes(row.scopes);
    summary.own_client = own_id && *own_id == row.client_id;
    if (row.provider == "google") {
      summary.sign_in_key = google_address_key(row.subject, row.email);
      if (!summary.own_client) {
        const std::optional<std::string> built_in =
            builtin ? builtin(row.provider) : std::optional<std::string>{};
        summary.earlier_client = built_in ? row.client_id != *built_in : own_id.has_value();
      }
    }
    out.push_back(std::move(summary));
  }
  return out;
}

core::Result<std::vector<engine::AccountSummary>> list_accounts(
    store::SharedStore& store, const BuiltinClientLookup& builtin) {
  auto lock = TRY(store::lock_open_store(store, store::Unavailable::Plain));
  core::Database& db = *lock->db;
  auto rows = TRY(store::query_accounts(db));
  return annotate_account_clients(db, rows, builtin);
}

}  // namespace talvick::pipelines::auth
