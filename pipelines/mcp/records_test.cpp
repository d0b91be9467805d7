// Server records in the pipelines database: their JSON forms, reading with defaults, saving in
// place, saved tool lists and their reduction.
#include <gtest/gtest.h>

#include "pipelines/mcp/records.h"
#include "pipelines/store/test_support.h"

namespace talvick::pipelines::mcp {
namespace {

using store::testing::TempDir;

// Each test works on its own database file in a temporary directory. `dir_` is declared before
// `store_`, so on destruction the fixture lets go of the store first and the directory goes after
// it.
class McpStore : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = store::make_shared_store(store::PipelinesStore::open(
        store::open_pipelines_database(dir_.db_file()).value(), std::nullopt));
  }
  // Writes a row with plain SQL instead of save_mcp_server, so a test can plant what saving a
  // Server can't produce: a config that isn't JSON, an unreadable tool list, a negative time, or a
  // key that differs from the id inside the record.
  void insert_row(const std::string& id, const std::string& config, const std::string& tools = "[]",
                  std::int64_t tools_ms = 0) {
    auto lock = store::lock_open_store(*store_).value();
    auto st = lock->db->prepare(
        "INSERT INTO mcp_servers (id, config, tools, tools_ms, updated_ms) VALUES (?1, ?2, ?3, ?4, 1)");
    // A failed ASSERT returns from this helper only; the calling test goes on, with the failure
    // recorded.
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_all(id, config, tools, tools_ms));
    ASSERT_TRUE(st->step());
  }
  TempDir dir_;
  std::shared_ptr<store::SharedStore> store_;
};

// A readable record that was never approved. The name follows from the id ("a" gives "Files a"),
// so a rename shows up clearly in a comparison.
Server local_server(std::string id) {
  return Server{id, "Files " + id, LocalTransport{"npx", {"-y", "x"}, "", {}}, std::nullopt, 5, 6};
}

// Puts each transport into the same otherwise complete record, reads it and writes it back.
// Comparing the written text checks the defaults, the dropped members and the member order at
// once.
TEST(McpRecords, ReadingWithDefaultsAndRefusals) {
  struct Case {
    const char* label;
    const char* transport;  // the member's JSON; the rest of the record is fixed
    bool readable;
    std::string written;  // the transport written back, when readable
  };
  // A missing optional member comes back with its default: an env entry of just {"name":"A"} is
  // written with value "" and secret false. A missing `kind` is refused even though `command`
  // would point to a local server, and a token without its header name is refused while OAuth
  // without a client id reads as "".
  const Case cases[] = {
      {"local with kind and command only", R"({"kind":"local","command":"srv"})", true,
       R"({"kind":"local","command":"srv","args":[],"cwd":"","env":[]})"},
      {"env var without value or secret", R"({"command":"srv","kind":"local","env":[{"name":"A"}]})", true,
       R"({"kind":"local","command":"srv","args":[],"cwd":"","env":[{"name":"A","value":"","secret":false}]})"},
      {"env var without name", R"({"kind":"local","command":"srv","env":[{"value":"x"}]})", false, ""},
      {"remote without auth", R"({"kind":"remote","url":"https://x.example"})", true,
       R"({"kind":"remote","url":"https://x.example","auth":"none"})"},
      {"oAuth without clientId", R"({"kind":"remote","url":"u","auth":{"oAuth":{}}})", true,
       R"({"kind":"remote","url":"u","auth":{"oAuth":{"clientId":""}}})"},
      {"token without header", R"({"kind":"remote","url":"u","auth":{"token":{}}})", false, ""},
      {"token with header", R"({"kind":"remote","url":"u","auth":{"token":{"header":"X-Key"}},"other":1})", true,
       R"({"kind":"remote","url":"u","auth":{"token":{"header":"X-Key"}}})"},
      {"no kind", R"({"command":"srv"})", false, ""},
      {"another kind", R"({"kind":"ws","url":"u"})", false, ""},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"id":"s1","name":"S","createdAt":1,"updatedAt":2,"transport":)") +
                             c.transport + "}";
    auto server = server_from_text(text);
    ASSERT_EQ(server.has_value(), c.readable) << c.label;
    if (!server) continue;
    EXPECT_EQ(compact_json(transport_to_json(server->transport)), c.written) << c.label;
    EXPECT_FALSE(server->approved) << c.label;
  }
  EXPECT_FALSE(server_from_text(R"({"id":"s","name":"S","createdAt":1,"transport":{"kind":"local","command":"x"}})"))
      << "updatedAt is required";
  // An `approved` of null reads the same as an absent one, and writing spells it out as null
  // instead of leaving the member out.
  auto approved_null = server_from_text(
      R"({"id":"s","name":"S","approved":null,"createdAt":1,"updatedAt":2,"transport":{"kind":"local","command":"x"}})");
  ASSERT_TRUE(approved_null);
  EXPECT_FALSE(approved_null->approved);
  EXPECT_EQ(server_to_text(*approved_null),
            R"({"id":"s","name":"S","transport":{"kind":"local","command":"x","args":[],"cwd":"","env":[]},"approved":null,"createdAt":1,"updatedAt":2})");
}

// The rows go in as a, broken, b, c, column-id. The read must give a, b, c, record-id, so the
// broken row neither ends the read nor shifts the others.
TEST_F(McpStore, SavingKeepsPlaceAndToolsAndReadingSkipsBrokenRows) {
  ASSERT_TRUE(save_mcp_server(*store_, local_server("a"), 10));
  insert_row("broken", "{not json");
  // The record itself reads here; the tool list and the time don't. The server must therefore stay
  // in the result, with no tools and a time of 0.
  insert_row("b", server_to_text(local_server("b")), "not json", -5);
  {
    // The inner block gives the store lock back before save_mcp_server below is called with the
    // shared store.
    auto lock = store::lock_open_store(*store_).value();
    ASSERT_TRUE(save_mcp_tools(*lock->db, "a", R"([{"name":"t","description":"d","inputSchema":{},"hash":"h"}])", 77));
  }
  // Saving the same id again must update the row in place. A delete and insert would move "a"
  // behind "b" and lose the tool list saved with time 77, which the checks below would notice.
  auto changed = local_server("a");
  changed.name = "Renamed";
  ASSERT_TRUE(save_mcp_server(*store_, changed, 20));
  ASSERT_TRUE(save_mcp_server(*store_, local_server("c"), 30));
  // A row whose id column differs from its record shows the record's id.
  insert_row("column-id", server_to_text(local_server("record-id")));

  auto servers = read_mcp_servers(*store_);
  ASSERT_TRUE(servers) << servers.error().message;
  std::vector<std::string> ids;
  for (const auto& s : *servers) ids.push_back(s.server.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "record-id"}));
  EXPECT_EQ((*servers)[0].server.name, "Renamed");
  ASSERT_EQ((*servers)[0].tools.size(), 1u);
  EXPECT_EQ((*servers)[0].tools_at, 77u);
  EXPECT_TRUE((*servers)[1].tools.empty()) << "unreadable tools read as none";
  EXPECT_EQ((*servers)[1].tools_at, 0u) << "a negative time reads as 0";
  EXPECT_EQ((*servers)[2].tools_at, 0u);

  // Tool names and server ids match with case: neither "T" nor "A" finds the row that "t" and "a"
  // find.
  EXPECT_TRUE(find_saved_mcp_tool(*store_, "a", "t"));
  EXPECT_FALSE(find_saved_mcp_tool(*store_, "a", "T"));
  EXPECT_FALSE(find_saved_mcp_tool(*store_, "A", "t"));
  EXPECT_EQ(find_mcp_server(*store_, "A").error().message, "That MCP server was removed.");
  ASSERT_TRUE(delete_mcp_server_row(*store_, "a"));
  EXPECT_EQ(find_mcp_server(*store_, "a").error().message, "That MCP server was removed.");
}

// A store that fails gives its own sentence as an error, for reading and saving alike. For the
// unavailable store the message is the general one, without the "gone" it was made with.
TEST_F(McpStore, FailuresOfTheStore) {
  store_->poison();
  EXPECT_EQ(read_mcp_servers(*store_).error().message, "pipelines store poisoned");
  EXPECT_EQ(save_mcp_server(*store_, local_server("a"), 1).error().message, "pipelines store poisoned");
  auto none = store::make_shared_store(store::PipelinesStore::unavailable("gone"));
  EXPECT_EQ(read_mcp_servers(*none).error().message, "Pipelines are unavailable.");
}

TEST(McpRecords, ToolReduction) {
  // 64 characters of two bytes make exactly 128 bytes, the longest name that is kept; the case
  // before it has 129 and is refused.
  const std::string name128 = [] {
    std::string s;
    while (s.size() < 128) s += "é";  // two bytes each
    return s;
  }();
  struct Case {
    const char* label;
    Json tool;
    bool kept;
  };
  const Case names[] = {
      {"empty name", Json{{"name", ""}}, false},
      {"name not a text", Json{{"name", 5}}, false},
      {"129 bytes", Json{{"name", std::string(129, 'a')}}, false},
      {"128 bytes of two-byte characters", Json{{"name", name128}}, true},
  };
  for (const auto& c : names) EXPECT_EQ(tool_info_from_json(c.tool).has_value(), c.kept) << c.label;

  // Most members here arrive in a form that has to be reduced. The tab and the carriage return go
  // while the newline stays, a schema that isn't an object becomes {"type":"object"} for the input
  // and none for the output, and the title comes from the annotations, cut from 300 to 120
  // characters.
  auto t = tool_info_from_json(Json{{"name", "t"},
                                    {"description", "a\tb\r\nc"},
                                    {"inputSchema", true},
                                    {"outputSchema", "text"},
                                    {"annotations",
                                     {{"title", std::string(300, 'x')}, {"readOnlyHint", "true"},
                                      {"destructiveHint", false}}}})
               .value();
  EXPECT_EQ(t.description, "ab\nc");
  EXPECT_EQ(t.input_schema, (Json{{"type", "object"}}));
  EXPECT_FALSE(t.output_schema);
  EXPECT_EQ(t.title, std::string(120, 'x'));
  EXPECT_FALSE(t.read_only) << "a text is no boolean";
  EXPECT_EQ(t.destructive, false);
  EXPECT_EQ(tool_info_from_json(Json{{"name", "d"}, {"description", std::string(1500, 'y')}})->description.size(), 1000u);

  // The hash sees the description as given and the schemas in key order; not the title.
  auto h = [](Json tool) { return tool_info_from_json(tool)->hash; };
  EXPECT_EQ(h(Json::parse(R"({"name":"t","inputSchema":{"a":1,"b":2}})")),
            h(Json::parse(R"({"name":"t","inputSchema":{"b":2,"a":1},"title":"T"})")));
  // Both descriptions are saved as "ab", yet the hashes differ, so a change that the saved text
  // doesn't show still changes the hash.
  EXPECT_NE(h(Json{{"name", "t"}, {"description", "ab"}}), h(Json{{"name", "t"}, {"description", "a\tb"}}));
  // For the input schema it is the other way round: leaving it out and sending `true` give one
  // hash.
  EXPECT_EQ(h(Json{{"name", "t"}}), h(Json{{"name", "t"}, {"inputSchema", true}}));

  // Saved lists read back as written.
  auto text = tools_to_text({t});
  // The whole struct is compared, so the hash, the cut title and the hint that is unset must
  // survive the round trip too.
  auto back = tool_from_json(Json::parse(text)[0]);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

}  // namespace
}  // namespace talvick::pipelines::mcp
