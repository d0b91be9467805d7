/*
 * Checks the permission list, the stored keys and their JSON form against a real database file.
 * Each fixture test gets its own database and a small catalog with known steps; it fills
 * `workflow`, asks for the list through permissions(), and where needed accepts it through
 * accept() and looks at the row with stored_keys(). The helpers take the store lock themselves and
 * give it back on return, so tests that lock the store directly do so after their last helper
 * call. The last two tests need no store and work on hand-built permissions.
 */
#include "pipelines/service/permissions.h"

#include <gtest/gtest.h>

#include "pipelines/registry/registry.h"
#include "pipelines/store/test_support.h"

namespace talvick::pipelines::service {
namespace {

using core::Json;
using store::NodeKind;

registry::Registry test_catalog() {
  registry::Registry r;
  r.categories = registry::category_table();
  // Returns a reference into r.types, which holds until the next add may move the vector's
  // elements. Callers therefore set extra fields at once, before adding another type.
  auto add = [&](std::string_view id, std::string_view name, NodeKind kind,
                 std::string_view category) -> registry::NodeType& {
    auto t = registry::new_node_type(id, name, kind);
    t.category = category;
    r.types.push_back(std::move(t));
    return r.types.back();
  };
  add("local.file.read", "Read text file", NodeKind::Action, "local");
  add("local.schedule.every", "Schedule", NodeKind::Trigger, "local");
  add("custom.script", "Custom code", NodeKind::Action, "local");
  add("ai.cloud", "Cloud model", NodeKind::Ai, "ai").sends_out = true;
  // Added last, so `send` stays valid while its provider and scopes are filled in.
  auto& send = add("gmail.action.send", "Send email", NodeKind::Action, "google");
  send.provider = "google";
  send.scopes = {"gmail.send"};
  return r;
}

// One static catalog serves all tests, so pointers that find_type returns into it stay valid for
// the whole run.
const registry::Registry& catalog() {
  static const registry::Registry r = test_catalog();
  return r;
}

// Takes the kind from the catalog so that it can't disagree with the type. The look-up result is
// used unchecked: `type` must be an id that test_catalog adds.
store::Node node(std::string id, std::string type, Json config = Json::object(),
                 std::optional<std::string> account = std::nullopt) {
  store::Node n;
  n.id = std::move(id);
  n.type_id = std::move(type);
  n.kind = registry::find_type(catalog(), n.type_id)->kind;
  n.config = std::move(config);
  n.account_ref = std::move(account);
  return n;
}

ProviderNames provider_names() {
  return [](std::string_view key) -> std::optional<std::string> {
    if (key == "google") return "Google";
    return std::nullopt;
  };
}

// The pipelines state over a real database file.
class PermissionsTest : public ::testing::Test {
 protected:
  // The members below are already built when the constructor body runs, so reopen() can use both
  // `dir` and `p`.
  PermissionsTest() { reopen(); }

  void reopen() {
    p.store = store::make_shared_store(store::PipelinesStore::open(
        store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt));
  }

  // Runs one statement under its own hold of the lock. A failed ASSERT leaves just this helper;
  // the test itself goes on with the failure recorded.
  template <class... Ts>
  void sql(std::string_view statement, const Ts&... values) {
    auto lock = store::lock_open_store(*p.store);
    ASSERT_TRUE(lock) << lock.error().message;
    auto done = (*lock)->db->execute(statement, values...);
    ASSERT_TRUE(done) << done.error().message;
  }

  // Reads the raw column text, past the parsing in read_accepted_keys, so that a test sees exactly
  // what was written. EXPECT is used because ASSERT can't return from a function with a result.
  std::string stored_keys(std::string_view id) {
    auto lock = store::lock_open_store(*p.store);
    EXPECT_TRUE(lock);
    auto st = (*lock)->db->prepare("SELECT keys FROM accepted_permissions WHERE workflow_id = ?1");
    EXPECT_TRUE(st && st->bind(1, id));
    auto row = st->step();
    // A marker that no stored key list looks like, which keeps a missing row apart from an empty
    // list, "[]".
    if (!row || !*row) return "<no row>";
    return std::string(st->column_text(0));
  }

  core::Result<std::vector<Permission>> permissions() {
    return pipeline_permissions(catalog(), p, workflow, ai, provider_names());
  }

  // Accepts the way switching on does: the old keys joined with all of the list's keys.
  void accept() {
    auto list = permissions();
    ASSERT_TRUE(list) << list.error().message;
    auto old = accepted_keys(p, workflow.id);
    ASSERT_TRUE(old);
    // Joining the old keys matters because store_accepted_keys replaces the row: without it, keys
    // of steps that are no longer in the pipeline would be lost.
    auto keys = permission_keys(*list);
    keys.insert(keys.end(), old->begin(), old->end());
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    ASSERT_TRUE(store_accepted_keys(p, workflow.id, keys));
  }

  // Declared before `p`, and members are destroyed in reverse order, so the store goes before the
  // directory its file lies in.
  store::testing::TempDir dir;
  engine::Pipelines p;
  ai::Ai ai;
  store::Workflow workflow{.id = "w1", .name = "Flow"};
};

TEST_F(PermissionsTest, NothingToAcceptIsAnEmptyList) {
  // A schedule alone has nothing to accept. The JSON must then be an empty array, not null.
  workflow.nodes = {node("t", "local.schedule.every")};
  auto list = permissions();
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(core::to_json_text(permissions_json(*list)), "[]");
}

TEST_F(PermissionsTest, NeverAcceptedEverythingIsNewThenOnlyTheChangedCode) {
  workflow.nodes = {node("r", "local.file.read"),
                    node("c", "custom.script", Json{{"name", "Tidy"}, {"source", "one()"}})};
  auto list = permissions();
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].is_new);
  EXPECT_TRUE((*list)[1].is_new);

  accept();
  list = permissions();
  ASSERT_TRUE(list);
  for (const auto& permission : *list) EXPECT_FALSE(permission.is_new) << permission.text;

  // Changing the source alone must bring a key that was not accepted before, while the file step
  // keeps its accepted one. The code permission is expected at index 0 although its node comes
  // second in the workflow.
  workflow.nodes[1].config["source"] = "two()";
  list = permissions();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].permission_class, store::PermissionClass::Code);
  EXPECT_TRUE((*list)[0].is_new);
  EXPECT_FALSE((*list)[1].is_new);
}

TEST_F(PermissionsTest, AcceptingTwiceDoesNotRepeatKeys) {
  workflow.nodes = {node("r", "local.file.read"), node("a", "ai.cloud")};
  accept();
  const std::string once = stored_keys("w1");
  // The keys are stored sorted, not in node order: the file step comes first in the workflow, but
  // "cloud:anthropic" sorts before "file.read".
  EXPECT_EQ(once, R"(["cloud:anthropic","file.read"])");
  accept();
  EXPECT_EQ(stored_keys("w1"), once);
  // Repeats a caller hands in are written once.
  ASSERT_TRUE(store_accepted_keys(p, "w2", {"b", "a", "b"}));
  EXPECT_EQ(stored_keys("w2"), R"(["a","b"])");
  // An empty key list still writes a row, so the expected text is "[]" and not the no-row marker.
  ASSERT_TRUE(store_accepted_keys(p, "w3", {}));
  EXPECT_EQ(stored_keys("w3"), "[]");
  // Taken after the last stored_keys call, which locks the store itself.
  auto lock = store::lock_open_store(*p.store);
  ASSERT_TRUE(lock);
  EXPECT_GT(store::testing::query_int(*(*lock)->db,
                                      "SELECT updated_ms FROM accepted_permissions WHERE "
                                      "workflow_id = 'w2'"),
            0);
}

TEST_F(PermissionsTest, ReadAcceptedKeysOfEveryRowForm) {
  sql("INSERT INTO accepted_permissions VALUES ('ok', '[\"b\",\"a\",\"b\"]', 1)");
  sql("INSERT INTO accepted_permissions VALUES ('broken', 'not json', 1)");
  sql("INSERT INTO accepted_permissions VALUES ('mixed', '[\"a\",1]', 1)");
  sql("INSERT INTO accepted_permissions VALUES ('object', '{\"a\":1}', 1)");
  sql("INSERT INTO accepted_permissions VALUES ('blob', X'5B5D', 1)");
  // One hold covers all the reads below, as read_accepted_keys expects its caller to have the
  // lock.
  auto lock = store::lock_open_store(*p.store);
  ASSERT_TRUE(lock);
  core::Database& db = *(*lock)->db;
  // The stored repeat of "b" collapses because the keys are read into a set.
  EXPECT_EQ(*read_accepted_keys(db, "ok"), (store::AcceptedKeys{"a", "b"}));
  EXPECT_TRUE(read_accepted_keys(db, "missing")->empty());
  EXPECT_TRUE(read_accepted_keys(db, "broken")->empty());
  // One element that is not text voids the whole list: "a" is not kept on its own.
  EXPECT_TRUE(read_accepted_keys(db, "mixed")->empty());
  EXPECT_TRUE(read_accepted_keys(db, "object")->empty());
  // A keys value that is not text is the database's error.
  EXPECT_FALSE(read_accepted_keys(db, "blob"));
}

TEST_F(PermissionsTest, AnUnreadableRowCountsAsNothingAcceptedAndAcceptingRepairsIt) {
  workflow.nodes = {node("r", "local.file.read")};
  sql("INSERT INTO accepted_permissions VALUES ('w1', 'oops', 1)");
  auto list = permissions();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].is_new);
  accept();
  // The unreadable text is gone: it counted as no keys when accept() joined the old ones, and the
  // new row took its place.
  EXPECT_EQ(stored_keys("w1"), R"(["file.read"])");
}

TEST_F(PermissionsTest, StoreFailuresAreTheAnswer) {
  workflow.nodes = {node("r", "local.file.read")};
  // Three kinds of failure follow: a poisoned store, one that never opened, and no store at all.
  // The first two must pass on the store's own message unchanged.
  p.store->poison();
  EXPECT_EQ(permissions().error().message, "pipelines store poisoned");
  EXPECT_EQ(accepted_keys(p, "w1").error().message, "pipelines store poisoned");
  EXPECT_EQ(store_accepted_keys(p, "w1", {"a"}).error().message, "pipelines store poisoned");

  p.store = store::make_shared_store(store::PipelinesStore::unavailable("disk full"));
  EXPECT_EQ(permissions().error().message, "Pipelines are unavailable: disk full");
  EXPECT_EQ(accepted_keys(p, "w1").error().message, "Pipelines are unavailable: disk full");
  EXPECT_EQ(store_accepted_keys(p, "w1", {"a"}).error().message,
            "Pipelines are unavailable: disk full");

  p.store.reset();
  EXPECT_EQ(permissions().error().message, "Pipelines are unavailable: no database");
}

TEST_F(PermissionsTest, AccountsAndEmailListsNameTheSteps) {
  // Account a1 has an e-mail and a2 has none, which makes its display name stand in; step s3 below
  // refers to "gone", an id without a row, and so gets no name in brackets.
  sql("INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, "
      "client_id, created_ms, updated_ms) VALUES "
      "('a1', 'google', 's1', 'Ann', 'ann@example.com', '', 'connected', 'c', 1, 1), "
      "('a2', 'google', 's2', 'Bob at work', '', '', 'connected', 'c', 2, 2)");
  // The addresses of l2 are no list. The list must still be named, with a count of 0.
  sql("INSERT INTO email_lists (id, name, addresses, created_ms, updated_ms) VALUES "
      "('l1', 'Team', '[{\"email\":\"a@x.org\"},{\"email\":\"b@x.org\",\"name\":\"B\"}]', 1, 1), "
      "('l2', 'Odd', 'not a list', 1, 1)");
  workflow.nodes = {
      node("s1", "gmail.action.send", Json{{"sendTo", "list"}, {"list", "l1"}}, "a1"),
      node("s2", "gmail.action.send", Json{{"sendTo", "list"}, {"list", "l2"}}, "a2"),
      node("s3", "gmail.action.send", Json::object(), "gone"),
  };
  auto list = permissions();
  ASSERT_TRUE(list) << list.error().message;
  std::vector<std::string> texts;
  for (const auto& permission : *list) texts.push_back(permission.text);
  // The expected order agrees with a comparison by bytes: "B" comes before "a", and the space
  // before a bracket comes before the colon.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Sends email to the list “Odd” (0 people)",
                       "Sends email to the list “Team” (2 people)",
                       "Uses your Google account (Bob at work): Send email",
                       "Uses your Google account (ann@example.com): Send email",
                       "Uses your Google account: Send email",
                   }));
}

TEST_F(PermissionsTest, TheProcessCatalogAndProviderTableByDefault) {
  // A type the process catalog does not have is skipped.
  workflow.nodes = {node("r", "local.file.read")};
  // Set after node() has run, since node() could not look up a type that its catalog lacks.
  workflow.nodes[0].type_id = "nobody.action.here";
  auto list = pipeline_permissions(p, workflow, ai);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_TRUE(list->empty());
}

TEST(PermissionKeys, SortedEachOnce) {
  std::vector<Permission> list(2);
  list[0].keys = {"b", "a"};
  list[1].keys = {"a"};
  EXPECT_EQ(permission_keys(list), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(permission_keys({}).empty());
}

TEST(PermissionsJson, MembersInOrderAndCodeOnlyWhenThere) {
  std::vector<Permission> list(2);
  list[0].permission_class = store::PermissionClass::Code;
  list[0].text = "Runs your code";
  list[0].keys = {"custom:1"};
  // `code` is a list, so even a single source appears as an array in the JSON.
  list[0].code = {"x()"};
  list[0].is_new = true;
  list[1].permission_class = store::PermissionClass::LocalRead;
  list[1].text = "Reads text files";
  list[1].keys = {"file.read"};
  // The raw string needs its own delimiter: the text contains a closing bracket followed by a
  // quote, in "x()", which would end a plain raw string early.
  EXPECT_EQ(core::to_json_text(permissions_json(list)),
            R"j([{"class":"code","text":"Runs your code","keys":["custom:1"],"new":true,)j"
            R"j("code":["x()"]},{"class":"localRead","text":"Reads text files",)j"
            R"j("keys":["file.read"],"new":false}])j");
}

}  // namespace
}  // namespace talvick::pipelines::service
