/*
 * Matches scope strings and, on top of that, chooses between accounts. scope_covered looks at the
 * shape of the needed scope and hands address forms to the Google table, dotted words to the Graph
 * rule and the rest to exact lookups. pick_account_for_step collects the needed scopes once, then
 * runs that check over the accounts sharing one sign-in key, in passes of falling preference.
 * Nothing is kept between calls except the constant Google table.
 */
#include "pipelines/auth/scopes.h"

#include <algorithm>
#include <array>
#include <utility>

namespace talvick::pipelines::auth {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Only A to Z change, so the result doesn't depend on the locale and non-ASCII bytes pass through
// untouched.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A needed Google scope and the broader scopes that include it, each named by the part after
// the scope prefix; "" stands for full mail.
struct GoogleImplication {
  std::string_view needed;
  std::vector<std::string_view> broader;
};

// Lookup reads a single row and never follows a broader scope to its own row, so each row must
// list its indirect parents too: gmail.send names gmail.modify and "" itself, although
// gmail.compose also leads there.
const std::vector<GoogleImplication>& google_implications() {
  static const std::vector<GoogleImplication> table{
      {"gmail.send", {"gmail.compose", "gmail.modify", ""}},
      {"gmail.compose", {"gmail.modify", ""}},
      {"gmail.readonly", {"gmail.modify", ""}},
      {"gmail.modify", {""}},
      {"drive.file", {"drive"}},
      {"calendar.events.owned", {"calendar.events", "calendar"}},
      {"calendar.events.owned.readonly", {"calendar.events.owned", "calendar.events", "calendar"}},
      {"calendar.freebusy", {"calendar.events.freebusy", "calendar.readonly", "calendar"}},
      {"logging.read", {"cloud-platform.read-only", "logging.admin", "cloud-platform"}},
      {"monitoring.read", {"monitoring", "cloud-platform"}},
      {"compute.readonly", {"compute", "cloud-platform"}},
      {"run.readonly", {"run", "cloud-platform"}},
      {"container.read-only", {"container", "cloud-platform"}},
      {"cloud-platform.read-only", {"cloud-platform"}},
  };
  return table;
}

// Full mail doesn't start with the common prefix, so the empty short name needs its own branch.
std::string google_scope(std::string_view short_name) {
  if (short_name.empty()) return std::string(kGoogleFullMailScope);
  return std::string(kGoogleScopePrefix) + std::string(short_name);
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return text.starts_with(p); });
}

}  // namespace

std::vector<std::string> step_needed_scopes(const registry::NodeType& type,
                                            const core::Json& settings) {
  std::vector<std::string> needed(type.scopes.begin(), type.scopes.end());
  if (type.scopes_fn) {
    // The check runs against the growing list, so a scope the function returns twice is added
    // once.
    for (auto& scope : type.scopes_fn(settings))
      if (!contains(needed, scope)) needed.push_back(std::move(scope));
  }
  return needed;
}

bool is_scope_word(std::string_view text) {
  // The empty test has to come first, because front() on an empty view is undefined.
  if (text.empty() || text.front() < 'A' || text.front() > 'Z') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
  });
}

bool graph_scope_covered(const std::vector<std::string>& granted, std::string_view needed) {
  const std::string wanted = lower_ascii(needed);
  std::vector<std::string> accepted{wanted};
  constexpr std::string_view kRead = ".read";
  // For "Mail.Read" the base is "mail", which gives mail.read, mail.readwrite, mail.read.all and
  // mail.readwrite.all. "Calendars.ReadWrite" doesn't end in ".read", so it gets only itself and
  // the ".all" form.
  if (wanted.ends_with(kRead)) {
    const std::string base = wanted.substr(0, wanted.size() - kRead.size());
    accepted.push_back(base + ".readwrite");
    accepted.push_back(base + ".read.all");
    accepted.push_back(base + ".readwrite.all");
  } else {
    accepted.push_back(wanted + ".all");
  }
  return std::any_of(granted.begin(), granted.end(),
                     [&](const std::string& g) { return contains(accepted, lower_ascii(g)); });
}

bool google_scope_covered(const std::vector<std::string>& granted, std::string_view needed) {
  if (contains(granted, needed)) return true;
  for (const auto& row : google_implications()) {
    // The first row for the needed scope decides; a scope without a row is covered only by the
    // exact match above.
    if (google_scope(row.needed) != needed) continue;
    return std::any_of(row.broader.begin(), row.broader.end(),
                       [&](std::string_view b) { return contains(granted, google_scope(b)); });
  }
  return false;
}

bool scope_covered(const std::vector<std::string>& granted, std::string_view needed) {
  // The order of these tests matters: the special forms return before the last line, so a granted
  // "default" can't cover them.
  if (needed.find("://") != std::string_view::npos) return google_scope_covered(granted, needed);
  if (starts_with_any(needed, {"bot:", "app:", "user:"})) return contains(granted, needed);
  // Even the identical scope doesn't count here: a granted "aws:logs" leaves "aws:logs" uncovered.
  if (needed.starts_with("aws:")) return contains(granted, "aws:read");
  if (starts_with_any(needed, {"telegram:", "discord:"})) return contains(granted, needed);
  if (const auto dot = needed.find('.'); dot != std::string_view::npos) {
    // Both sides of the first dot must start with a capital. "Mail.Read.All" splits into "Mail"
    // and "Read.All" and passes, while "tweet.read" falls through to the plain rule.
    if (is_scope_word(needed.substr(0, dot)) && is_scope_word(needed.substr(dot + 1)))
      return graph_scope_covered(granted, needed);
  }
  return contains(granted, needed) || contains(granted, "default");
}

std::string pick_account_for_step(const registry::NodeType& type, const core::Json& settings,
                                  std::string_view account_id,
                                  const std::vector<engine::AccountSummary>& accounts) {
  const auto own =
      std::find_if(accounts.begin(), accounts.end(),
                   [&](const engine::AccountSummary& a) { return a.id == account_id; });
  // Without this stop, an empty key would group all accounts that have no key.
  if (own == accounts.end() || own->sign_in_key.empty()) return std::string(account_id);
  const std::string& key = own->sign_in_key;

  // The pointers refer into the caller's list, whose order settles ties. The given account is
  // itself a candidate unless it came through an earlier client.
  std::vector<const engine::AccountSummary*> candidates;
  for (const auto& a : accounts)
    if (a.sign_in_key == key && !a.earlier_client) candidates.push_back(&a);

  // Scopes are not checked on this path, so the chosen own-client account may lack some.
  if (type.needs_own_client) {
    for (const auto* a : candidates)
      if (a->own_client) return a->id;
    return std::string(account_id);
  }

  const auto needed = step_needed_scopes(type, settings);
  // A step that needs no scopes is covered by any account.
  const auto covers = [&](const engine::AccountSummary& a) {
    return std::all_of(needed.begin(), needed.end(),
                       [&](const std::string& scope) { return scope_covered(a.scopes, scope); });
  };
  // The built-in client's sign-in first: the user's own client is kept for what needs it.
  for (const auto* a : candidates)
    if (!a->own_client && covers(*a)) return a->id;
  for (const auto* a : candidates)
    if (a->own_client && covers(*a)) return a->id;
  // Nothing covers the step, so a built-in account is returned although scopes are missing. If
  // there is none either, the given id stands.
  for (const auto* a : candidates)
    if (!a->own_client) return a->id;
  return std::string(account_id);
}

}  // namespace talvick::pipelines::auth
