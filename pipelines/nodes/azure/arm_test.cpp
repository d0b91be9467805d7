/*
 * Checks the parts of the Azure steps that need no network: id and name rules, settings, query
 * texts, health states, the stored alert position and the settings checks. Most tests run a table
 * of inputs through one function and name the failing input in the message. The query tests
 * compare whole texts, once against strings written here and once against a stored file, so a
 * change in the wording of a query shows up even if its meaning is the same. The update switch
 * makes the file test write that file instead of comparing.
 */
#include "pipelines/nodes/azure/arm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/endpoints.h"
#include "pipelines/nodes/azure/log_analytics.h"
#include "pipelines/nodes/azure/steps.h"

namespace talvick::pipelines::nodes::azure {
namespace {

// Both checks see every text, so the table also shows that no text here passes as a resource id
// and a group name at once.
TEST(AzureIds, ResourceIdsAndNamesPassOnlyTheirShapes) {
  struct Case {
    std::string text;
    bool resource_id;
    bool group_name;
  };
  // The prefix "/subscriptions/" is 15 bytes, which puts the two long ids on either side of the
  // limit. Likewise 90 and 91 letters sit on either side of the group name's. "año_(2)" stands for
  // letters outside ASCII and the punctuation allowed.
  const std::vector<Case> cases = {
      {"/subscriptions/", true, false},
      {"/Subscriptions/abc/x", false, false},
      {"/subscriptions/a/resourceGroups/g/providers/Microsoft.Web/sites/a", true, false},
      {"/subscriptions/a/../b/c", false, false},
      {"/subscriptions/a//b", false, false},
      {"/subscriptions/a?x=1", false, false},
      {"/subscriptions/a b", false, false},
      {"/subscriptions/" + std::string(986, 'a'), false, false},  // 1001 bytes
      {"/subscriptions/" + std::string(985, 'a'), true, false},   // 1000 bytes
      {"prod.", false, true},
      {"año_(2)", false, true},
      {"", false, false},
      {std::string(90, 'g'), false, true},
      {std::string(91, 'g'), false, false},
      {"a/b", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_azure_resource_id(c.text), c.resource_id) << c.text;
    EXPECT_EQ(is_resource_group_name(c.text), c.group_name) << c.text;
  }
}

TEST(AzureIds, SubscriptionSettingSplitsTheDirectoryOff) {
  struct Case {
    core::Json value;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // Outer blanks go before the split, a leading "/" means no directory, and a directory without a
  // subscription is refused. The space in "bad dir" fails the name rule.
  const std::vector<Case> cases = {
      {"  contoso.example/8f2c-1  ", std::pair<std::string, std::string>{"contoso.example", "8f2c-1"}},
      {"8f2c-1", std::pair<std::string, std::string>{"", "8f2c-1"}},
      {"/8f2c-1", std::pair<std::string, std::string>{"", "8f2c-1"}},
      {"contoso.example/", std::nullopt},
      {"", std::nullopt},
      {core::Json(), std::nullopt},
      {42, std::nullopt},
      {"bad dir/8f2c", std::nullopt},
  };
  for (const auto& c : cases) {
    core::Json settings = core::Json::object();
    // A null case leaves the key out altogether, which is another input than the empty text.
    if (!c.value.is_null()) settings["subscription"] = c.value;
    auto got = subscription_setting(settings);
    if (!c.want) {
      ASSERT_FALSE(got) << c.value.dump();
      EXPECT_EQ(got.error().message, "Choose a subscription in this step's settings.");
      EXPECT_EQ(got.error().status, 0);
      // Shows that the mark set by settings_problem is recognized, so the step isn't tried again.
      EXPECT_FALSE(azure_step_error(got.error()).retryable);
    } else {
      ASSERT_TRUE(got) << c.value.dump();
      EXPECT_EQ(got->directory, c.want->first);
      EXPECT_EQ(got->subscription, c.want->second);
    }
  }
}

TEST(AzureIds, ServiceTableNounsAndGroups) {
  // Keys match by exact case: "Web" finds nothing although "web" is a row.
  EXPECT_EQ(azure_service_kind("Web"), nullptr);
  ASSERT_NE(azure_service_kind("vm"), nullptr);
  EXPECT_EQ(azure_service_kind("vm")->label, "Virtual machines");
  EXPECT_EQ(azure_services().size(), 6u);
  EXPECT_TRUE(azure_service_kind("sql")->tables.empty());
  EXPECT_EQ(azure_service_kind("everything")->tables.size(), 8u);
  const std::string app = "/subscriptions/s/resourceGroups/g/providers/Microsoft.Web/sites/orders";
  // A chosen service that doesn't fit gives no noun at all, while with no service chosen the same
  // id is an "app". Storage accounts have no row in the table and fall back to "resource".
  EXPECT_EQ(resource_noun(app, azure_service_kind("vm")), std::nullopt);
  EXPECT_EQ(resource_noun(app, nullptr), "app");
  EXPECT_EQ(resource_noun("/subscriptions/s/resourceGroups/g/providers/Microsoft.Storage/storageAccounts/x", nullptr),
            "resource");
  // The id stops after the type with no name behind it, so it names no app.
  EXPECT_FALSE(has_provider_type("/subscriptions/s/providers/microsoft.web/sites", "Microsoft.Web/sites"));
  // The segment is found in any case, and the group keeps its own capitals.
  EXPECT_EQ(resource_group_of("/subscriptions/s/RESOURCEGROUPS/Prod-RG/providers/x"), "Prod-RG");
  EXPECT_EQ(resource_group_of("/subscriptions/s/resourcegroups"), "");
  EXPECT_EQ(subscription_label({{"subscription", "d/s1"}}), "s1");
  EXPECT_EQ(subscription_label({{"subscription", "d/s1"}, {"subscriptionName", "acme"}}), "acme");
}

TEST(AzureIds, ArmUrlEncodesEachSegment) {
  // Taken from the current endpoints, so the test holds whatever address they are set to.
  const std::string base = core::endpoints()->azure_management;
  EXPECT_EQ(arm_url("/subscriptions/s/resourceGroups/my group/x"), base + "/subscriptions/s/resourceGroups/my%20group/x");
  EXPECT_EQ(arm_url("///subscriptions/s"), arm_url("subscriptions/s"));
  // Empty pieces are kept, the one after the last "/" included, so joining them with "/" gives the
  // same path back.
  EXPECT_EQ(encode_path_segments("a//b/"), (std::vector<std::string>{"a", "", "b", ""}));
}

TEST(AzureKql, QuotingKeepsHostileTextInsideItsLiteral) {
  EXPECT_EQ(kql_quote("it's"), R"('it\'s')");
  // The backslash has to be doubled as well as the quote escaped: \' becomes \\\'. Escaping the
  // quote alone would give \\', where the two backslashes pair up and the quote ends the literal.
  EXPECT_EQ(kql_quote(R"(a\' or 1==1 //)"), R"('a\\\' or 1==1 //')");
  EXPECT_EQ(odata_quoted("o'brien"), "o''brien");
}

// The whole query text for a table, a window, a level and a scope, with a hostile "contains".
TEST(AzureKql, GoldenQueries) {
  // "*" as the resource leaves the group as the only limit. The text to look for has blanks around
  // it, a quote and a final backslash: the blanks must go and the other two be escaped.
  const core::Json settings{{"resourceGroup", "prod-rg"}, {"resource", "*"},
                            {"contains", R"(  x' | take 1 \ )"}};
  // NotATable is dropped without an error, so the union has one table. The window's 0 and 1000 are
  // milliseconds and show up as 00:00:00.000 and 00:00:01.000 of 1970.
  const std::string got = build_log_query(settings, "s1", {"ContainerAppConsoleLogs", "NotATable"},
                                          LogWindow{LogWindow::Form::ArrivedSince, 0, 1000}, "ERROR", 1000);
  EXPECT_EQ(got,
            "union isfuzzy=true (ContainerAppConsoleLogs | where TimeGenerated >= datetime(1970-01-01T00:00:00.000Z) "
            "and ingestion_time() >= datetime(1970-01-01T00:00:01.000Z) | project TkTime=TimeGenerated, "
            "TkArrived=ingestion_time(), TkId=_ItemId, TkResource=_ResourceId, TkTable=Type, TkName=ContainerAppName, "
            "TkLevel=iff(Stream == 'stderr', 'ERROR', 'INFO'), TkText=Log, TkGroup='')\n"
            "| where TkResource startswith '/subscriptions/s1/resourcegroups/prod-rg/'\n"
            "| where TkLevel in ('ERROR', 'CRITICAL')\n"
            R"(| where TkText contains 'x\' | take 1 \\')" "\n"
            "| project TkTime, TkArrived, TkId, TkResource, TkName, TkTable, TkLevel, TkText=substring(TkText, 0, "
            "2000), TkGroup\n"
            "| order by TkArrived asc, TkId asc\n"
            "| take 1000");
  // The resource ends in "/": the id is compared as written, and the name is its last segment
  // without the slash.
  const std::string one = build_log_query({{"resource", "/subscriptions/s1/x/orders-api/"}}, "s1", {"AppTraces"},
                                          LogWindow{LogWindow::Form::Since, 0, 0}, "DEBUG", 51);
  EXPECT_NE(one.find("\n| where (TkResource =~ '/subscriptions/s1/x/orders-api/' or TkName =~ 'orders-api')\n"),
            std::string::npos);
  // DEBUG is the lowest level, so no level filter is written at all.
  EXPECT_EQ(one.find("TkLevel in"), std::string::npos);
  EXPECT_NE(one.find("TkLevel=case(SeverityLevel >= 4, 'CRITICAL', SeverityLevel == 3, 'ERROR'"), std::string::npos);
  // This window form puts the newest first by event time, where ArrivedSince above goes by
  // arrival, oldest first.
  EXPECT_TRUE(one.ends_with("\n| order by TkTime desc\n| take 51"));
  // With "everything" as the resource and no group, the scope is the whole subscription. WARNING
  // takes in the two levels above it.
  const std::string all = build_log_query({{"resource", "everything"}}, "s1", {"Syslog"},
                                          LogWindow{LogWindow::Form::Since, 0, 0}, "WARNING", 1);
  EXPECT_NE(all.find("| where TkResource startswith '/subscriptions/s1/'\n| where TkLevel in ('WARNING', 'ERROR', "
                     "'CRITICAL')"),
            std::string::npos);
}

// Every table's projection in one query, for each window form and level, compared with
// testdata/queries.kql (regenerate with TALVICK_UPDATE_GOLDEN=1 and review the diff).
TEST(AzureKql, EveryTableMatchesTheGoldenFile) {
  const std::filesystem::path golden =
      std::filesystem::path(TALVICK_SOURCE_DIR) / "pipelines/nodes/azure/testdata/queries.kql";
  // The tables come from the "everything" row, so one added there changes the expected file as
  // well.
  std::vector<std::string> tables;
  for (auto t : azure_service_kind("everything")->tables) tables.emplace_back(t);
  std::string actual;
  // The first window's two times are ten minutes apart. The quotes, backslash and pipe in the
  // texts run the escaping through every table's query.
  const std::vector<std::pair<core::Json, LogWindow>> cases = {
      {{{"resourceGroup", "prod-rg"}, {"contains", "it's \\ 'quoted' | take 1"}},
       LogWindow{LogWindow::Form::ArrivedSince, 1'800'000'000'000, 1'800'000'600'000}},
      {{{"resource", "/subscriptions/s1/resourceGroups/g/providers/Microsoft.Web/sites/o'brien"}},
       LogWindow{LogWindow::Form::Since, 1'800'000'000'000, 0}},
  };
  // Two settings times three levels make six queries, each followed by an empty line.
  for (const auto& [settings, window] : cases)
    for (const char* level : {"DEBUG", "WARNING", "CRITICAL"})
      actual += build_log_query(settings, "s1", tables, window, level, 1000) + "\n\n";
  if (const char* update = std::getenv("TALVICK_UPDATE_GOLDEN"); update && *update == '1') {
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the skip. Nothing is compared in such a run; the test has to run again without the
    // variable.
    std::ofstream(golden, std::ios::binary | std::ios::trunc) << actual;
    GTEST_SKIP() << "wrote " << golden;
  }
  // Opened in binary, as for writing, so line ends are compared byte for byte. If the file is
  // missing, the expected text is empty and the comparison fails.
  std::ifstream in(golden, std::ios::binary);
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str());
}

TEST(AzureHealthStatus, AvailabilityStatesAndOwners) {
  const std::string vm = "/subscriptions/s/resourceGroups/g/providers/Microsoft.Compute/virtualMachines/build-1";
  struct Case {
    std::string state;
    std::string reason;
    bool skip_own;
    bool healthy;
    std::string status;
  };
  // With skip_own set, a state the user brought about counts as healthy and gets "(by you)"; both
  // "Customer Initiated" and "UserInitiated" are taken as that. An available resource gets no such
  // addition, and an unknown state is healthy, not an alarm.
  const std::vector<Case> cases = {
      {"Unavailable", "Customer Initiated", true, true, "unavailable (by you)"},
      {"Unavailable", "Customer Initiated", false, false, "unavailable"},
      {"Degraded", "UserInitiated", true, true, "degraded (by you)"},
      {"Degraded", "PlatformInitiated", true, false, "degraded"},
      {"Unknown", "", false, true, "unknown"},
      {"Available", "customer", true, true, "available"},
      {"", "", false, true, "unknown"},
  };
  for (const auto& c : cases) {
    core::Json props{{"reasonType", c.reason}};
    // An empty state leaves the member out, and the status must then read "unknown".
    if (!c.state.empty()) props["availabilityState"] = c.state;
    // The id is that of the status record, with the provider in mixed case; the result must carry
    // the id of the VM before it.
    auto got = read_availability_status(
        {{"id", vm + "/providers/microsoft.RESOURCEHEALTH/availabilityStatuses/Current"}, {"properties", props}},
        nullptr, c.skip_own);
    ASSERT_TRUE(got) << c.state;
    EXPECT_EQ(got->healthy, c.healthy) << c.state << " " << c.reason;
    EXPECT_EQ(got->status, c.status) << c.state << " " << c.reason;
    EXPECT_EQ(got->id, vm);
    EXPECT_EQ(got->noun, "VM");
  }
  // A VM's record gives nothing when apps were chosen, and neither does a record without an id.
  EXPECT_FALSE(read_availability_status({{"id", vm}}, azure_service_kind("web"), false));
  EXPECT_FALSE(read_availability_status({{"name", "x"}}, nullptr, false));
}

TEST(AzureKql, ScopeLabels) {
  // A service that isn't known reads as everything. "*" and "" both mean no limit, and a stored
  // resourceName goes before the last segment of the id.
  const std::vector<std::pair<core::Json, std::string>> cases = {
      {{{"service", "nope"}}, "everything"},
      {{{"service", "everything"}, {"resourceGroup", "prod-rg"}}, "everything in group prod-rg"},
      {{{"service", "web"}, {"resourceGroup", "prod-rg"}, {"resource", "*"}}, "all apps in group prod-rg"},
      {{{"service", "vm"}, {"resourceGroup", "*"}, {"resource", ""}}, "all VMs"},
      {{{"service", "web"}, {"resource", "/subscriptions/s/x/orders-api"}}, "app orders-api"},
      {{{"service", "web"}, {"resource", "/subscriptions/s/x/o"}, {"resourceName", "Orders"}}, "app Orders"},
  };
  for (const auto& [settings, want] : cases) EXPECT_EQ(watched_scope_label(settings), want) << settings.dump();
}

TEST(AzureAlertPos, ReadsStrictlyAndWritesInItsFixedOrder) {
  struct Case {
    std::string text;
    bool reads;
  };
  // Two forms are read: an object, and an array of two or three parts. The object needs "at" and
  // "open", in any order; "closed" may be missing and unknown keys are passed over. A repeated
  // key, a fraction, a time given as text or anything after the end makes the whole text
  // unreadable.
  const std::vector<Case> cases = {
      {R"({"at":5,"open":{}})", true},
      {R"( {"open":{},"closed":{},"at":5,"note":[1,2]} )", true},
      {R"({"at":5})", false},
      {R"({"closed":{},"at":5})", false},
      {R"({"at":5,"open":{},"open":{}})", false},
      {"[5,{}]", true},
      {"[5,{},{}]", true},
      {"[5]", false},
      {"[5,{},{},{}]", false},
      {R"({"at":5.5,"open":{}})", false},
      {R"({"at":5,"open":{"x":"1"}})", false},
      {R"({"at":5,"open":{}} x)", false},
      {"7", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_alert_pos(c.text).has_value(), c.reads) << c.text;
  // "closed" is written even when it was missing from the text read.
  EXPECT_EQ(write_alert_pos(*read_alert_pos(R"({"at":5,"open":{}})")), R"({"at":5,"open":{},"closed":{}})");
  AlertPos pos{900, {{"a2", 600}, {"A2", 1}}, {{"a1", 850}}, ""};
  // Ids are sorted by byte value, so "A2" stands before "a2", and an empty watch isn't written.
  EXPECT_EQ(write_alert_pos(pos), R"({"at":900,"open":{"A2":1,"a2":600},"closed":{"a1":850}})");
  EXPECT_EQ(read_alert_pos(write_alert_pos(pos)), pos);
  pos.watch = "d/s|*";
  // The watch must survive the round trip, because a check drops a position whose watch differs
  // from its settings.
  EXPECT_EQ(read_alert_pos(write_alert_pos(pos)), pos);
}

TEST(AzureChecks, SettingsProblemsInTheirOrder) {
  // Every setting is present but empty, so the first check returns the full list and shows its
  // order.
  const core::Json defaults{{"subscription", ""}, {"resourceGroup", ""}, {"service", ""},
                            {"resource", ""},     {"workspace", ""}};
  EXPECT_EQ(azure_log_check(defaults),
            (std::vector<std::string>{"Choose a subscription", "Choose a resource group", "Choose a service",
                                      "Choose a resource", "Choose a Log Analytics workspace"}));
  core::Json sql = defaults;
  sql["service"] = "sql";
  const std::string sql_text = "Talvick doesn't read SQL database logs yet: choose Everything, or watch its health";
  EXPECT_EQ(azure_log_check(sql).back(), sql_text);
  // SQL is refused for logs alone; the resource check must not say so.
  for (const auto& p : azure_resource_check(sql)) EXPECT_NE(p, sql_text);
  core::Json spaced = defaults;
  // The blank in front matters: keys aren't trimmed, and the message shows the value as it was
  // typed.
  spaced["service"] = " web";
  EXPECT_EQ(azure_resource_check(spaced).back(), "Talvick doesn't know the service “ web”.");
  core::Json everything = defaults;
  everything["service"] = "everything";
  // One problem fewer than the five above: the service is now chosen, and the other four remain.
  EXPECT_EQ(azure_log_check(everything).size(), 4u);
  // "*" counts as a choice of group, so just the subscription is missing.
  EXPECT_EQ(azure_alert_check({{"subscription", ""}, {"resourceGroup", "*"}}),
            (std::vector<std::string>{"Choose a subscription"}));
}

}  // namespace
}  // namespace talvick::pipelines::nodes::azure
