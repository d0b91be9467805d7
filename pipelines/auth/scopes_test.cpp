/*
 * Pins down the scope rules and the account choice with fixed values, without any service or
 * sign-in. Scope collection and the word check are tested directly, while the two larger tests
 * loop over tables of cases, so a new rule usually means a new row. The coverage table goes
 * through scope_covered alone and so also tests which rule each scope shape is sent to. The
 * account table relies on the order of its accounts, since the picker takes the first fit in each
 * pass.
 */
#include "pipelines/auth/scopes.h"

#include <gtest/gtest.h>

namespace talvick::pipelines::auth {
namespace {

using engine::AccountSummary;
using store::NodeKind;
using Scopes = std::vector<std::string>;

// Full mail has no such prefix, so the cases name it by its constant instead.
std::string google(std::string_view short_name) {
  return std::string(kGoogleScopePrefix) + std::string(short_name);
}

TEST(ScopesTest, NeededScopesAreTheTypesThenTheDerivedOnesWithoutRepeats) {
  auto type = registry::new_node_type("t.action.x", "X", NodeKind::Action);
  type.scopes = {"a", "b", "a"};
  type.scopes_fn = [](const core::Json& settings) {
    // "b" repeats one of the type's own scopes and "c" repeats within the derived list, so both
    // kinds of duplicate are tried.
    Scopes extra{"b", "c", "c"};
    if (settings.value("more", false)) extra.push_back("d");
    return extra;
  };
  // The second "a" survives because the type's list is copied as it is; "b" is dropped as already
  // there, and "c" enters once.
  EXPECT_EQ(step_needed_scopes(type, core::Json::object()), (Scopes{"a", "b", "a", "c"}));
  EXPECT_EQ(step_needed_scopes(type, core::Json{{"more", true}}),
            (Scopes{"a", "b", "a", "c", "d"}));
  // A type without a scope function must give its fixed list, not fail on calling an empty
  // function.
  type.scopes_fn = nullptr;
  EXPECT_EQ(step_needed_scopes(type, core::Json::object()), (Scopes{"a", "b", "a"}));
}

TEST(ScopesTest, IsScopeWord) {
  EXPECT_TRUE(is_scope_word("Files"));
  EXPECT_TRUE(is_scope_word("Read.All"));
  EXPECT_TRUE(is_scope_word("X1"));
  EXPECT_FALSE(is_scope_word(""));
  EXPECT_FALSE(is_scope_word("files"));
  EXPECT_FALSE(is_scope_word("Read-All"));
  // The accented letter is encoded in bytes outside the accepted ASCII ranges, so the word fails
  // after a valid capital.
  EXPECT_FALSE(is_scope_word("Ré"));
}

TEST(ScopesTest, CoveredByEachServicesRule) {
  // One granted list, one needed scope and the expected answer; the refused pairs matter as much
  // as the accepted ones, as they keep a rule from growing too wide.
  struct Case {
    Scopes granted;
    std::string needed;
    bool covered;
  };
  // Several rows come in opposing pairs. "default" covers "tweet.read" but not "Mail.Read", which
  // shows that the capitals choose the rule, and drive covers drive.file but not the reverse. The
  // same short name "gmail.send" is tried with and without the prefix, since only the address form
  // reaches the Google table.
  const Case cases[] = {
      // Bot, app and user scopes: exactly.
      {{"bot:chat"}, "bot:chat", true},
      {{"bot:chat:write"}, "bot:chat", false},
      {{"default"}, "bot:chat", false},
      {{"user:files"}, "user:files", true},
      {{"app:x"}, "app:y", false},
      // AWS: any aws: scope by "aws:read" alone.
      {{"aws:read"}, "aws:logs", true},
      {{"aws:logs"}, "aws:logs", false},
      // Telegram and Discord: exactly, even with nothing after the colon.
      {{"telegram:"}, "telegram:", true},
      {{"discord:bot"}, "discord:", false},
      {{"default"}, "discord:bot", false},
      // Dotted Graph-style scopes, letter case ignored.
      {{"Files.Read.All"}, "Files.Read.All", true},
      {{"files.read.all"}, "Files.Read.All", true},
      {{"MAIL.READWRITE"}, "Mail.Read", true},
      {{"Mail.Read.All"}, "Mail.Read", true},
      {{"Mail.ReadWrite.All"}, "Mail.Read", true},
      {{"Mail.Read.Shared"}, "Mail.Read", false},
      {{"Mail.Send.All"}, "Mail.Send", true},
      {{"Calendars.ReadWrite.All"}, "Calendars.ReadWrite", true},
      {{"Calendars.Read"}, "Calendars.ReadWrite", false},
      {{"default"}, "Mail.Read", false},
      // Everything else: exactly or by "default".
      {{"tweet.read"}, "tweet.read", true},
      {{"default"}, "tweet.read", true},
      {{"tweet.read.all"}, "tweet.read", false},
      {{"default"}, "urn:ietf:params:jmap:mail", true},
      {{"users.profile:write"}, "users.profile:write", true},
      // Google: the table of broader scopes, not transitive beyond it.
      {{google("gmail.modify")}, google("gmail.send"), true},
      {{std::string(kGoogleFullMailScope)}, google("gmail.send"), true},
      {{google("gmail.send")}, google("gmail.modify"), false},
      {{google("gmail.send")}, google("gmail.readonly"), false},
      {{google("drive")}, google("drive.file"), true},
      {{google("drive.file")}, google("drive"), false},
      {{google("calendar")}, google("calendar.events.owned.readonly"), true},
      {{google("cloud-platform")}, google("logging.read"), true},
      {{google("cloud-platform.read-only")}, google("logging.read"), true},
      {{google("spreadsheets")}, google("spreadsheets"), true},
      {{"default"}, google("spreadsheets"), false},
      // Without the prefix a Google scope is just a text.
      {{google("gmail.modify")}, "gmail.send", false},
      {{"default"}, "gmail.send", true},
      {{"gmail.send"}, "gmail.send", true},
      {{}, "anything", false},
  };
  // The failure text names just the first granted scope, and the empty check keeps front() from
  // being called on an empty list.
  for (const auto& c : cases)
    EXPECT_EQ(scope_covered(c.granted, c.needed), c.covered)
        << c.needed << " granted " << (c.granted.empty() ? "nothing" : c.granted.front());
}

// Builds an account with the two flags off by default, so a row spells out only what sets it
// apart.
AccountSummary summary(std::string id, std::string key, Scopes scopes, bool own = false,
                       bool earlier = false) {
  // Must be built before the id is moved into the summary below, or the address would be made from
  // a moved-from string.
  std::string email = id + "@example.com";
  return AccountSummary{std::move(id), std::move(email), std::move(scopes), std::move(key),
                        own,           earlier};
}

TEST(ScopesTest, PicksTheAccountOfOneAddressThatFits) {
  auto plain = registry::new_node_type("gmail.action.send", "Send email", NodeKind::Action);
  plain.scopes = {"s1", "s2"};
  // Copied after the scopes are set, so the two types differ only in needing the user's own
  // client.
  auto own_only = plain;
  own_only.needs_own_client = true;
  // Only equality of keys counts for the picker; the text after the colon is never parsed.
  const std::string key = "google:0123456789abcdef";

  struct Case {
    std::string name;
    // Points at the local types above, which outlive the table.
    const registry::NodeType* type;
    std::string account;
    std::vector<AccountSummary> accounts;
    std::string picked;
  };
  // Where both kinds of client appear, the own-client account is listed first, so a "builtin"
  // result proves the preference and not mere list order. In the row where none covers, "own" has
  // no scopes and "builtin" only s1: both covering passes fail and the last pass takes "builtin".
  // The row with the single earlier-client account leaves no candidates at all, so the given id
  // comes back even though its scopes would fit.
  const std::vector<Case> cases = {
      {"built-in client chosen for a normal step",
       &plain,
       "own",
       {summary("own", key, {"s1", "s2"}, true), summary("builtin", key, {"s1", "s2"})},
       "builtin"},
      {"own client chosen for a step that needs it",
       &own_only,
       "builtin",
       {summary("own", key, {"s1", "s2"}, true), summary("builtin", key, {"s1", "s2"})},
       "own"},
      {"own client when the built-in one lacks a scope",
       &plain,
       "own",
       {summary("own", key, {"s1", "s2"}, true), summary("builtin", key, {"s1"})},
       "own"},
      {"first built-in when none covers",
       &plain,
       "own",
       {summary("own", key, {}, true), summary("builtin", key, {"s1"})},
       "builtin"},
      {"an unknown account stays", &plain, "gone", {summary("builtin", key, {"s1", "s2"})}, "gone"},
      {"an account without address key stays",
       &plain,
       "slack",
       {summary("slack", "", {}), summary("other", "", {"s1", "s2"})},
       "slack"},
      {"an earlier-client account is left for another",
       &plain,
       "old",
       {summary("old", key, {"s1", "s2"}, false, true), summary("builtin", key, {"s1"})},
       "builtin"},
      {"an earlier-client account alone stays",
       &plain,
       "old",
       {summary("old", key, {"s1", "s2"}, false, true)},
       "old"},
      {"needs own client but none: the set one",
       &own_only,
       "builtin",
       {summary("builtin", key, {"s1", "s2"})},
       "builtin"},
      {"other addresses are no candidates",
       &plain,
       "own",
       {summary("own", key, {"s1", "s2"}, true), summary("elsewhere", "google:ffff", {"s1", "s2"})},
       "own"},
  };
  // The row's name is printed on failure, because the ids alone repeat between rows.
  for (const auto& c : cases)
    EXPECT_EQ(pick_account_for_step(*c.type, core::Json::object(), c.account, c.accounts), c.picked)
        << c.name;
}

}  // namespace
}  // namespace talvick::pipelines::auth
