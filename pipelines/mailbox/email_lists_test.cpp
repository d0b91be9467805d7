#include "pipelines/mailbox/email_lists.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace talvick::pipelines::mailbox {
namespace {

class EmailListReadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = core::Database::open(dir_.path() / "p.db");
    ASSERT_TRUE(opened) << opened.error().message;
    db_.emplace(std::move(*opened));
    ASSERT_TRUE(db_->exec(
        "CREATE TABLE email_lists (id TEXT PRIMARY KEY, name TEXT NOT NULL, addresses TEXT NOT "
        "NULL, note TEXT NOT NULL DEFAULT '', created_ms INTEGER NOT NULL, updated_ms INTEGER NOT "
        "NULL);"));
  }
  void row(std::string id, std::string name, std::string addresses, std::int64_t created) {
    auto st = db_->prepare("INSERT INTO email_lists VALUES (?1, ?2, ?3, '', ?4, ?4)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_all(id, name, addresses, created));
    ASSERT_TRUE(st->run());
  }
  test::TempDir dir_;
  std::optional<core::Database> db_;
};

TEST_F(EmailListReadingTest, OrderAndMembers) {
  auto empty = load_email_lists(*db_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  row("l1", "beta", R"([{"email":"a@example.com","name":"A","extra":1},{"email":"b@example.com"}])", 1);
  row("l2", "Alpha", "[]", 20);
  row("l3", "alpha", "not json", 10);
  row("l4", "gamma", R"([{"email":"a@example.com"},{"name":"x"}])", -5);
  row("l5", "delta", R"([{"email":"a@example.com","name":null}])", 3);
  auto lists = load_email_lists(*db_);
  ASSERT_TRUE(lists) << lists.error().message;
  std::vector<std::string> ids;
  for (const auto& l : *lists) ids.push_back(l.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"l3", "l2", "l1", "l5", "l4"}));
  EXPECT_EQ((*lists)[2].addresses,
            (std::vector<ListAddress>{{"a@example.com", "A"}, {"b@example.com", ""}}));
  for (int i : {0, 1, 3, 4}) EXPECT_TRUE((*lists)[i].addresses.empty()) << i;
  EXPECT_EQ((*lists)[4].created_ms, 0);
}

TEST_F(EmailListReadingTest, AColumnOfTheWrongTypeFailsTheRead) {
  ASSERT_TRUE(db_->exec("INSERT INTO email_lists VALUES ('x', x'41', '[]', '', 1, 1);"));
  EXPECT_FALSE(load_email_lists(*db_));
}

TEST(EmailListUseTest, PipelinesThatSendToAList) {
  store::Workflow a, b, c;
  a.name = "A";
  b.name = "B";
  c.name = "C";
  store::Node send;
  send.config = core::Json{{"sendTo", "list"}, {"list", "l1"}};
  a.nodes = {send, send};
  store::Node other;
  other.config = core::Json{{"sendTo", "address"}, {"list", "l1"}};
  b.nodes = {other};
  c.nodes = {store::Node{}, send};
  EXPECT_EQ(lists_in_use({a, b, c}, "l1"), (std::vector<std::string>{"A", "C"}));
  EXPECT_TRUE(lists_in_use({a, b, c}, "l2").empty());
}

}  // namespace
}  // namespace talvick::pipelines::mailbox
