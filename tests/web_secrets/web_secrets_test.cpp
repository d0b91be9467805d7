// A saved web credential's key in a whole run, as the user meets it: the key saved from the
// window, a pipeline whose HTTP request step carries it to a site that repeats the request's
// head in its error answer, Run now. Afterwards the key is nowhere in the clear: not in any file
// of the data folder (the SQLite database and its -wal included), not on standard error, not in
// the console's lines and not in any event.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "core/crypto.h"
#include "pipelines/engine/normalize.h"
#include "pipelines/registry/registry.h"
#include "pipelines/store/test_support.h"
#include "pipelines/web/services.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_http.h"
#include "tests/support/pipelines_commands.h"

namespace talvick::test {
namespace {

using core::Json;

constexpr std::string_view kCanary = "web-canary-9d41c7e2";

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Case {
  const char* kind;
  const char* name;
  std::string wire;  // how the key goes out besides itself
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.kind; }

class WebCredentialRun : public ::testing::TestWithParam<Case> {};

TEST_P(WebCredentialRun, TheKeyARunSendsIsNowhereInTheClear) {
  const Case& kind = GetParam();
  LoopbackHttpServer echo([](const HttpExchange& x) {
    std::string head = x.method + " " + x.target + "\n";
    for (const auto& [name, value] : x.header_lines) head += name + ": " + value + "\n";
    HttpReply reply;
    reply.status = 401;
    reply.content_type = "text/plain";
    reply.body = "Refused: " + head;
    return reply;
  });
  PipelinesCommands c(PipelinesCommands::Options{.bridges = true});
  c.states.manage(pipelines::web::start_web_services(c.runtime, c.p(), c.keychain));
  Json credential = {
      {"label", "Echo site"}, {"url", echo.origin()}, {"kind", kind.kind}, {"secret", kCanary}};
  if (*kind.name) credential["name"] = kind.name;
  if (std::string_view(kind.kind) == "basic") credential["username"] = "ann";
  const Json saved = c.ok("pipelines_save_web_credential", {{"credential", credential}});
  ASSERT_TRUE(saved.contains("id")) << saved.dump();

  store::Workflow wf;
  wf.id = "w";
  wf.name = "Echo";
  wf.nodes = {store::testing::make_node("t", "local.schedule.every", store::NodeKind::Trigger),
              store::testing::make_node("call", "web.http.request", store::NodeKind::Action)};
  wf.nodes[0].config = Json{{"every", 1}, {"unit", "hours"}};
  wf.nodes[1].config =
      Json{{"method", "GET"}, {"url", echo.url("/orders")}, {"credential", saved["id"]}};
  wf.edges = {{"e1", "t", "out", "call", "in"}};
  wf.created_at = wf.updated_at = 1000;
  auto normal = pipelines::engine::normalize_workflow(pipelines::registry::node_registry(), wf);
  ASSERT_TRUE(normal) << normal.error().message;
  c.store_workflow(*normal);

  testing::internal::CaptureStderr();
  ASSERT_TRUE(c.call("pipelines_run_now", {{"id", "w"}}).ok);
  Json runs;
  ASSERT_TRUE(eventually([&] {
    runs = c.ok("pipelines_runs", {{"workflowId", "w"}});
    return !runs.empty() && runs[0]["status"] == "failed";
  })) << runs.dump();
  const std::string err = testing::internal::GetCapturedStderr();

  // The site did get the key, and repeated it.
  const std::string run = c.ok("pipelines_run", {{"id", runs[0]["id"]}}).dump();
  ASSERT_FALSE(echo.requests().empty()) << run;
  EXPECT_NE(run.find("The site answered 401: Refused: GET /orders"), std::string::npos) << run;

  std::vector<std::string> secrets = {std::string(kCanary)};
  if (!kind.wire.empty()) secrets.push_back(kind.wire);
  const std::string console = c.ok("pipelines_console", {{"workflowId", "w"}}).dump();
  EXPECT_NE(console.find("The site answered 401"), std::string::npos) << console;
  for (const auto& secret : secrets) {
    EXPECT_EQ(run.find(secret), std::string::npos) << run;
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
    EXPECT_EQ(console.find(secret), std::string::npos) << console;
    for (const auto& e : c.app().emitted())
      EXPECT_EQ(e.payload.dump().find(secret), std::string::npos)
          << e.event << " " << e.payload.dump();
  }
  // Every file of the folder, byte for byte, while the database is still open (its -wal holds
  // the latest pages).
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(c.dir())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string bytes = file_bytes(entry.path());
    for (const auto& secret : secrets)
      EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path() << " holds " << secret;
  }
  EXPECT_GT(files, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WebCredentialRun,
    ::testing::Values(Case{"header", "X-Site-Key", ""}, Case{"bearer", "", ""},
                      Case{"query", "sig", ""},
                      Case{"basic", "", core::base64_encode("ann:" + std::string(kCanary))}),
    [](const auto& info) { return std::string(info.param.kind); });

}  // namespace
}  // namespace talvick::test
