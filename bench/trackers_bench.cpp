// The tracker follow-ups against our TLS peers, through the real accounts service (ms per check,
// requests per check): a quiet check ("No update for a while") of a Trello board of 150 cards, a
// quiet check of a Todoist project of 150 tasks, a done check of a Jira project of 150 issues and
// quiet checks of a Linear team of 150 issues (a watch's first, which reads every issue's comments,
// and later ones), each beside plain libcurl sending the same requests, recorded from the checks,
// on one kept-alive connection in the same run (Trello's and Todoist's with every header line the
// check sent). The Trello and Todoist checks are also run with their requests sent by plain
// libcurl in place of the account road (bench/bare_road.h): a check's own work on top of
// libcurl's. The Trello and Todoist checks are last timed in turn with libcurl's same requests
// (bench/alternation.h): the ratio of record.
// The checks run on the trigger's state as the scheduler keeps it between checks, made once by
// the family's own watcher, with the family's one tracker.
// TALVICK_BENCH_SHORT=1 makes each figure from a few checks.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/account_road.h"
#include "bench/alternation.h"
#include "bench/bench_support.h"
#include "bench/bare_road.h"
#include "bench/curl_trust.h"
#include "core/http.h"
#include "core/runtime.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/requests.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/jira/followup.h"
#include "pipelines/nodes/linear/followup.h"
#include "pipelines/nodes/todoist/followup.h"
#include "pipelines/nodes/trello/catalog.h"
#include "pipelines/nodes/trello/followup.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"
#include "tests/support/jira_peer.h"
#include "tests/support/linear_peer.h"
#include "tests/support/todoist_peer.h"
#include "tests/support/trello_peer.h"

namespace {

using namespace talvick;
namespace auth = pipelines::auth;
namespace store = pipelines::store;
namespace engine = pipelines::engine;
namespace trackers = pipelines::trackers;
namespace trello = pipelines::nodes::trello;
namespace todoist = pipelines::nodes::todoist;

constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr int kCards = 150;
const std::string kBoard = "b0000000000000000000000a";

// A follow-up trigger's state as the scheduler makes it once and keeps between checks: through
// the family's own watcher, so with the family's one tracker and what it keeps.
std::unique_ptr<engine::TriggerState> start_trigger(void (*add_watchers)(engine::TriggerWatchers&),
                                                    const char* type_id, const core::Json& settings,
                                                    const std::string& account,
                                                    std::shared_ptr<engine::PipelineHost> host) {
  engine::TriggerWatchers watchers;
  add_watchers(watchers);
  const engine::StartTriggerState* start = watchers.find(type_id);
  if (!start) return nullptr;
  store::Workflow workflow;
  workflow.id = "wf";
  store::Node node;
  node.id = "q";
  node.type_id = type_id;
  return (*start)(engine::TriggerStart{workflow, node, settings, "wf/q", account, std::move(host)});
}

struct Fixture {
  Fixture()
      : server(ca, [this](const test::HttpExchange& x) {
                   sent.note(x);
                   return peer.handle(x);
                 }),
        scoped([this](core::Endpoints& e) {
          e.trello_api = server.origin();
          e.test.extra_ca_pem = ca.ca_pem();
        }),
        shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))) {
    accounts->store = shared;
    accounts->secrets = keychain;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    auth::Account a;
    a.id = "tr";
    a.provider = "trello";
    a.subject = "m-me";
    a.client_id = "personal-access-token";
    a.created_ms = a.updated_ms = 1000;
    a.last_refreshed_ms = a.signed_in_ms = kNow;
    (void)auth::save_account(*shared, a);
    (void)keychain->set(auth::account_secret_entry("tr"),
                        R"({"clientId":"personal-access-token","accessToken":"key1:tr-tok"})");
    host->on_account_call = [this](const std::string& id, engine::ApiRequest request) {
      return bench::bridged_account_request(bridges, accounts, id, std::move(request), kNow);
    };
    peer.set_board_name(kBoard, "Launch");
    peer.add_list({"l-todo", kBoard, "To do", nlohmann::json(1)});
    peer.add_list({"l-done", kBoard, "Done", nlohmann::json(2)});
    for (int i = 0; i < kCards; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "5f00000000000000000%05d", i);
      char link[16];
      std::snprintf(link, sizeof link, "Card%04d", i);
      peer.add_card({id, link, kBoard, "l-todo", "Card " + std::to_string(i)});
    }
    peer.add_bulk_comments(kBoard, "5f0000000000000000000000", 40, "2026-01-01T00:00:00.000Z");
  }
  ~Fixture() { accounts->http.reset(); }

  // One quiet check, as the scheduler makes it.
  bool quiet_check() { return quiet && quiet->poll(kNow).has_value(); }

  talvick::bench::SentRequests sent;
  test::TestCa ca;
  test::TrelloPeer peer;
  test::LoopbackTlsServer server;
  test::ScopedEndpoints scoped;
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<platform::fake::MemorySecretStore> keychain =
      std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<auth::AccountsContext> accounts = std::make_shared<auth::AccountsContext>();
  core::Runtime runtime{2, 1};
  engine::BridgeRuntime bridges{runtime};
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  std::unique_ptr<engine::TriggerState> quiet =
      start_trigger(trello::add_trello_watchers, "trello.trigger.quiet",
                    {{"board", kBoard}, {"doneWhen", "dueComplete"}}, "tr", host);
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

int iterations() { return bench::short_mode() ? 2 : 50; }

void BM_TrelloQuietCheck150Cards(benchmark::State& state) {
  auto& f = fixture();
  // The connection and the CA store are made by a first check before timing begins, as curl's
  // side makes them.
  if (!f.quiet_check()) state.SkipWithError("the first check failed");
  f.peer.clear_log();
  std::size_t checks = 0;
  const int connections = f.server.connections();
  for (auto _ : state) {
    if (!f.quiet_check()) state.SkipWithError("the check failed");
    ++checks;
  }
  state.counters["requests_per_check"] = static_cast<double>(f.peer.targets().size()) / static_cast<double>(checks);
  state.counters["connections_per_check"] =
      static_cast<double>(f.server.connections() - connections) / static_cast<double>(checks);
}
BENCHMARK(BM_TrelloQuietCheck150Cards)->Iterations(iterations())->UseRealTime()->Unit(benchmark::kMillisecond);

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// Each iteration is one check, so the time per iteration is the ms per check.

// The requests one quiet check sends, with their header lines, as the stand-in noted them; none
// when the check failed.
template <typename F>
std::optional<std::vector<talvick::bench::SentRequests::Request>> recorded_check(F& f) {
  return f.sent.during([&f] { return f.quiet_check(); });
}

// libcurl's side of a Trello or Todoist check: the requests one check sent just before. None
// when the check failed.
template <typename F>
std::unique_ptr<talvick::bench::CurlReplay> recorded_replay(F& f) {
  auto sent = recorded_check(f);
  if (!sent) return nullptr;
  return std::make_unique<talvick::bench::CurlReplay>(f.server.origin(), *sent, f.ca.ca_pem());
}

// The same requests as one check, sent by plain libcurl on one connection, after one untimed
// round.
template <typename F>
void curl_same_requests(benchmark::State& state, F& f) {
  auto replay = recorded_replay(f);
  if (!replay) {
    state.SkipWithError("the check failed");
    return;
  }
  if (!(*replay)()) state.SkipWithError("the first round failed");
  for (auto _ : state)
    if (!(*replay)()) state.SkipWithError("a GET failed");
  state.counters["requests_per_check"] = static_cast<double>(replay->size());
}

void BM_CurlSameRequests(benchmark::State& state) { curl_same_requests(state, fixture()); }
BENCHMARK(BM_CurlSameRequests)->Iterations(iterations())->UseRealTime()->Unit(benchmark::kMillisecond);

// Runs `time` on a bare road that sends the requests one quiet check sent just before.
template <typename F, typename Time>
void on_recorded_road(benchmark::State& state, F& f, Time&& time) {
  auto sent = recorded_check(f);
  if (!sent) {
    state.SkipWithError("the check failed");
    return;
  }
  talvick::bench::BareRoad road(f.server.origin(), *sent, f.ca.ca_pem());
  time(road);
}

// The same check with its requests sent by plain libcurl instead of the account road: the
// check's own work on top of libcurl's.
template <typename F>
void bare_check(benchmark::State& state, F& f) {
  on_recorded_road(state, f, [&](talvick::bench::BareRoad& road) {
    talvick::bench::time_checks_on(state, road, *f.host, [&f] { return f.quiet_check(); });
  });
}

// libcurl sending the same requests and passing once over each answer's JSON: what reading the
// answers costs at the least, beside the check's own reading of them.
template <typename F>
void skim_answers(benchmark::State& state, F& f) {
  on_recorded_road(state, f, [&](talvick::bench::BareRoad& road) { talvick::bench::time_skims_on(state, road); });
}

void BM_TrelloCheckOnBareCurl(benchmark::State& state) {
  bare_check(state, fixture());
}
BENCHMARK(BM_TrelloCheckOnBareCurl)->Iterations(iterations())->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CurlSkimsTrelloAnswers(benchmark::State& state) {
  skim_answers(state, fixture());
}
BENCHMARK(BM_CurlSkimsTrelloAnswers)->Iterations(iterations())->UseRealTime()->Unit(benchmark::kMillisecond);

// A quiet check and libcurl's same requests in turn (bench/alternation.h): ours_ms, curl_ms and
// their ratio, the medians of many turns.
template <typename F>
void quiet_check_in_turn(benchmark::State& state, F& f) {
  auto replay = recorded_replay(f);
  if (!replay) {
    state.SkipWithError("the check failed");
    return;
  }
  talvick::bench::time_in_turn(state, [&f] { return f.quiet_check(); }, [&replay] { return (*replay)(); });
}

// Registered here, before Todoist's fixture is made: each fixture sets the endpoints for its own
// stand-in, so Trello's checks run before Todoist's.
void BM_TrelloQuietCheckInTurnWithCurl(benchmark::State& state) {
  quiet_check_in_turn(state, fixture());
}
BENCHMARK(BM_TrelloQuietCheckInTurnWithCurl)
    ->Iterations(bench::short_mode() ? 2 : 1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Jira: a done check of a project whose 150 issues are all done since the watch began, against
// the Jira peer served as acme.atlassian.net, beside libcurl sending the same searches.

constexpr const char* kJiraSite = "acme.atlassian.net";

struct JiraFixture {
  JiraFixture()
      : server(ca, [this](const test::HttpExchange& x) { return peer.handle(x); }, {kJiraSite}),
        scoped([this](core::Endpoints& e) {
          e.test.loopback_ports[kJiraSite] = server.port();
          e.test.extra_ca_pem = ca.ca_pem();
        }),
        shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))) {
    accounts->store = shared;
    accounts->secrets = keychain;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    auth::Account a;
    a.id = "jr";
    a.provider = "jira";
    a.subject = "acc-ann";
    a.client_id = "personal-access-token";
    a.created_ms = a.updated_ms = 1000;
    a.last_refreshed_ms = a.signed_in_ms = kNow;
    (void)auth::save_account(*shared, a);
    (void)keychain->set(auth::account_secret_entry("jr"),
                        std::string(R"({"clientId":"personal-access-token","accessToken":"ann@example.com:jt",)") +
                            R"("host":")" + kJiraSite + R"(","cloudId":"c1","gateway":false})");
    host->on_account_call = [this](const std::string& id, engine::ApiRequest request) {
      return bench::bridged_account_request(bridges, accounts, id, std::move(request), kNow);
    };
    peer.add_status({"1", "To Do", "new"});
    peer.add_status({"10001", "Done", "done"});
    peer.add_project({"ABC", "software", {"1", "10001"}});
    for (int i = 0; i < kCards; ++i) {
      test::JiraPeer::Issue issue{std::to_string(10000 + i), "ABC-" + std::to_string(i + 1), "ABC",
                                  "Issue " + std::to_string(i), "10001", std::nullopt};
      issue.category_changed = core::rfc3339_ms(static_cast<core::Millis>(kNow) + 600'000);
      peer.add_issue(std::move(issue));
    }
    // The first check begins the watch at kNow.
    (void)done_check(kNow);
  }
  ~JiraFixture() { accounts->http.reset(); }

  // One check of the done trigger, as the scheduler makes it: a fresh poll state each time.
  bool done_check(std::uint64_t at) {
    trackers::FollowupPoll poll(std::make_shared<pipelines::nodes::jira::JiraFollowupTracker>(),
                                trackers::FollowupKind::Done, {{"project", "ABC"}, {"deliver", "list"}}, "wf/d",
                                std::string("jr"), host);
    return poll.poll(at).has_value();
  }

  test::TestCa ca;
  test::JiraPeer peer;
  test::LoopbackTlsServer server;
  test::ScopedEndpoints scoped;
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<platform::fake::MemorySecretStore> keychain =
      std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<auth::AccountsContext> accounts = std::make_shared<auth::AccountsContext>();
  core::Runtime runtime{2, 1};
  engine::BridgeRuntime bridges{runtime};
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
};

JiraFixture& jira_fixture() {
  static JiraFixture f;
  return f;
}

constexpr std::uint64_t kLaterCheck = kNow + 3'600'000;

void BM_JiraDoneCheck150Issues(benchmark::State& state) {
  auto& f = jira_fixture();
  if (!f.done_check(kLaterCheck)) state.SkipWithError("the first check failed");
  const std::size_t before = f.peer.log().size();
  std::size_t checks = 0;
  for (auto _ : state) {
    if (!f.done_check(kLaterCheck)) state.SkipWithError("the check failed");
    ++checks;
  }
  state.counters["requests_per_check"] =
      static_cast<double>(f.peer.log().size() - before) / static_cast<double>(checks);
}
BENCHMARK(BM_JiraDoneCheck150Issues)->Iterations(iterations())->UseRealTime()->Unit(benchmark::kMillisecond);

// The same searches as one check, sent by plain libcurl on one connection to the site.
void BM_CurlSameJiraRequests(benchmark::State& state) {
  auto& f = jira_fixture();
  const std::size_t before = f.peer.log().size();
  if (!f.done_check(kLaterCheck)) {
    state.SkipWithError("the check failed");
    return;
  }
  std::vector<std::string> targets;
  const auto log = f.peer.log();
  for (std::size_t i = before; i < log.size(); ++i) targets.push_back(log[i].target);
  std::string pem = f.ca.ca_pem();
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Basic YW5uQGV4YW1wbGUuY29tOmp0");
  headers = curl_slist_append(headers, "Accept: application/json");
  const std::string resolve = std::string(kJiraSite) + ":" + std::to_string(f.server.port()) + ":127.0.0.1";
  curl_slist* resolves = curl_slist_append(nullptr, resolve.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_RESOLVE, resolves);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  talvick::bench::reach_stand_in(easy, pem);
  if (targets.empty() ||
      !talvick::bench::warm_up(easy, "https://" + std::string(kJiraSite) + ":" + std::to_string(f.server.port()) + targets[0]))
    state.SkipWithError("the first GET failed");
  for (auto _ : state) {
    for (const std::string& t : targets) {
      const std::string url = "https://" + std::string(kJiraSite) + ":" + std::to_string(f.server.port()) + t;
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("a GET failed");
    }
  }
  curl_slist_free_all(resolves);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  state.counters["requests_per_check"] = static_cast<double>(targets.size());
}
BENCHMARK(BM_CurlSameJiraRequests)->Iterations(iterations())->UseRealTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Linear: a quiet check of a team of 150 open issues against the GraphQL stand-in (Node 20),
// beside libcurl posting the same documents.

struct LinearFixture {
  LinearFixture()
      : peer(ca, TALVICK_SOURCE_DIR, dir.path()),
        scoped([this](core::Endpoints& e) {
          e.linear_api = peer.origin();
          e.test.extra_ca_pem = ca.ca_pem();
        }),
        shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))) {
    accounts->store = shared;
    accounts->secrets = keychain;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    auth::Account a;
    a.id = "li";
    a.provider = "linear";
    a.subject = "u-me";
    a.client_id = "personal-access-token";
    a.created_ms = a.updated_ms = 1000;
    a.last_refreshed_ms = a.signed_in_ms = kNow;
    (void)auth::save_account(*shared, a);
    (void)keychain->set(auth::account_secret_entry("li"),
                        R"({"clientId":"personal-access-token","accessToken":"lin_api_key"})");
    host->on_account_call = [this](const std::string& id, engine::ApiRequest request) {
      return bench::bridged_account_request(bridges, accounts, id, std::move(request), kNow);
    };
    if (!peer.ready()) return;
    nlohmann::json issues = nlohmann::json::array();
    nlohmann::json comments = nlohmann::json::array();
    for (int i = 0; i < kCards; ++i) {
      const std::string id = "i-" + std::to_string(i);
      issues.push_back({{"id", id}, {"identifier", "ENG-" + std::to_string(i + 1)}, {"title", "Issue"},
                        {"teamId", "t-eng"}, {"stateId", "s-todo"}, {"createdAt", "2026-01-01T00:00:00.000Z"}});
      comments.push_back({{"id", "c-" + std::to_string(i)}, {"issueId", id}, {"body", "x"}, {"userId", "u-me"},
                          {"createdAt", "2026-01-02T00:00:00.000Z"}});
    }
    peer.load({{"key", "lin_api_key"}, {"urlKey", "acme"}, {"viewer", "u-me"},
               {"users", {{{"id", "u-me"}, {"name", "me"}}}},
               {"teams", {{{"id", "t-eng"}, {"key", "ENG"}, {"name", "Engineering"},
                           {"states", {{{"id", "s-todo"}, {"name", "Todo"}, {"type", "unstarted"}, {"position", 1}}}}}}},
               {"issues", issues}, {"comments", comments}});
  }
  ~LinearFixture() { accounts->http.reset(); }

  bool quiet_check() {
    trackers::FollowupPoll poll(std::make_shared<pipelines::nodes::linear::LinearFollowupTracker>(),
                                trackers::FollowupKind::Quiet, {{"team", "t-eng"}, {"quietFor", "72"}}, quiet_key,
                                std::string("li"), host);
    return poll.poll(kNow).has_value();
  }

  std::string quiet_key = "wf/lq";  // the watch whose memory the checks keep
  int watches = 0;
  test::TestCa ca;
  store::testing::TempDir dir;
  test::LinearPeer peer;
  test::ScopedEndpoints scoped;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<platform::fake::MemorySecretStore> keychain =
      std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<auth::AccountsContext> accounts = std::make_shared<auth::AccountsContext>();
  core::Runtime runtime{2, 1};
  engine::BridgeRuntime bridges{runtime};
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
};

LinearFixture& linear_fixture() {
  static LinearFixture f;
  return f;
}

// The documents one check posted, as they were logged.
std::vector<std::string> linear_bodies(const nlohmann::json& log) {
  std::vector<std::string> bodies;
  for (const auto& entry : log)
    bodies.push_back(nlohmann::json{{"query", entry["query"]}, {"variables", entry["variables"]}}.dump());
  return bodies;
}

// Linear's checks differ: the first reads every issue's comments, later ones only what changed.
// Each check's documents are kept, and libcurl posts exactly those, check by check.
std::vector<std::vector<std::string>> linear_first_checks;
std::vector<std::vector<std::string>> linear_later_checks;

void linear_checks(benchmark::State& state, bool first) {
  auto& f = linear_fixture();
  if (!f.peer.ready()) {
    state.SkipWithError(test::LinearPeer::missing(TALVICK_SOURCE_DIR).c_str());
    return;
  }
  auto& kept = first ? linear_first_checks : linear_later_checks;
  kept.clear();
  if (first) {
    // Watches of their own make the connection and the CA store before timing begins, and warm
    // the stand-in (Node compiles its hot code over its first checks), so that neither side is
    // timed against a cold stand-in. After three such checks the stand-in still spent some 200 ms
    // of CPU on each of ours and 155 ms on each of curl's (timed after ours) for the same
    // documents; after fifteen it spends the same on both (peer_cpu_ms_per_check).
    for (int warm = 0; warm < 15; ++warm) {
      f.quiet_key = "wf/lq" + std::to_string(++f.watches);
      if (!f.quiet_check()) state.SkipWithError("the first check failed");
    }
  }
  std::size_t requests = 0;
  double peer_ms = 0;
  // The peer hands over the requests of each check between checks, outside the timed part, and
  // forgets them: each read is one check's worth, as between curl's checks below.
  (void)f.peer.take();
  // The peer's CPU time is read around each check, outside the timed part, on both sides.
  double peer_mark = f.peer.cpu_ms();
  for (auto _ : state) {
    // A first check is one of a watch that has remembered nothing yet.
    if (first) f.quiet_key = "wf/lq" + std::to_string(++f.watches);
    if (!f.quiet_check()) state.SkipWithError("the check failed");
    state.PauseTiming();
    peer_ms += f.peer.cpu_ms() - peer_mark;
    kept.push_back(linear_bodies(f.peer.take()));
    requests += kept.back().size();
    peer_mark = f.peer.cpu_ms();
    state.ResumeTiming();
  }
  state.counters["requests_per_check"] = static_cast<double>(requests) / static_cast<double>(kept.size());
  state.counters["peer_cpu_ms_per_check"] = peer_ms / static_cast<double>(kept.size());
}

void BM_LinearFirstQuietCheck150Issues(benchmark::State& state) { linear_checks(state, true); }
void BM_LinearQuietCheck150Issues(benchmark::State& state) {
  // The watch in use has had its first check.
  if (linear_fixture().peer.ready()) (void)linear_fixture().quiet_check();
  linear_checks(state, false);
}
int linear_first_iterations() { return bench::short_mode() ? 1 : 5; }
int linear_iterations() { return bench::short_mode() ? 2 : 20; }

// The same documents, check by check, posted by plain libcurl on one connection.
void curl_linear(benchmark::State& state, const std::vector<std::vector<std::string>>& checks) {
  auto& f = linear_fixture();
  if (checks.empty()) {
    state.SkipWithError("no checks were recorded");
    return;
  }
  std::string pem = f.ca.ca_pem();
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: lin_api_key");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  const std::string url = f.peer.origin() + "/graphql";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  talvick::bench::reach_stand_in(easy, pem);
  if (checks[0].empty()) {
    state.SkipWithError("a check sent nothing");
    return;
  }
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, checks[0][0].c_str());
  if (!talvick::bench::warm_up(easy, url)) state.SkipWithError("the first POST failed");
  std::size_t i = 0;
  std::size_t requests = 0;
  double peer_ms = 0;
  (void)f.peer.take();
  double peer_mark = f.peer.cpu_ms();
  for (auto _ : state) {
    for (const std::string& body : checks[i++ % checks.size()]) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
      if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("a POST failed");
      ++requests;
    }
    // The peer's log is read between checks as between ours, so it stays one check long.
    state.PauseTiming();
    peer_ms += f.peer.cpu_ms() - peer_mark;
    (void)f.peer.take();
    peer_mark = f.peer.cpu_ms();
    state.ResumeTiming();
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  state.counters["requests_per_check"] = static_cast<double>(requests) / static_cast<double>(i);
  state.counters["peer_cpu_ms_per_check"] = peer_ms / static_cast<double>(i);
}
void BM_CurlSameLinearFirstRequests(benchmark::State& state) { curl_linear(state, linear_first_checks); }
void BM_CurlSameLinearRequests(benchmark::State& state) { curl_linear(state, linear_later_checks); }

BENCHMARK(BM_LinearFirstQuietCheck150Issues)->Iterations(linear_first_iterations())->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlSameLinearFirstRequests)->Iterations(linear_first_iterations())->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinearQuietCheck150Issues)->Iterations(linear_iterations())->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlSameLinearRequests)->Iterations(linear_iterations())->UseRealTime()->Unit(benchmark::kMillisecond);

// Todoist: a project of 150 open tasks, a comment on each.
struct TodoistFixture {
  TodoistFixture()
      : server(ca, [this](const test::HttpExchange& x) {
                   sent.note(x);
                   return peer.handle(x);
                 }),
        scoped([this](core::Endpoints& e) {
          e.todoist_api = server.origin();
          e.test.extra_ca_pem = ca.ca_pem();
        }),
        shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))) {
    accounts->store = shared;
    accounts->secrets = keychain;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    auth::Account a;
    a.id = "td";
    a.provider = "todoist";
    a.subject = "u1";
    a.client_id = "personal-access-token";
    a.created_ms = a.updated_ms = 1000;
    a.last_refreshed_ms = a.signed_in_ms = kNow;
    (void)auth::save_account(*shared, a);
    (void)keychain->set(auth::account_secret_entry("td"),
                        R"({"clientId":"personal-access-token","accessToken":"td-tok"})");
    host->on_account_call = [this](const std::string& id, engine::ApiRequest request) {
      return bench::bridged_account_request(bridges, accounts, id, std::move(request), kNow);
    };
    peer.add_project({{"id", "P1"}, {"name", "Launch"}});
    peer.add_section("P1", {{"id", "s1"}, {"name", "Doing"}});
    peer.set_collaborators("P1", {{{"id", "u2"}, {"name", "Zir Ruru"}}});
    for (int i = 0; i < kCards; ++i) {
      const std::string id = "T" + std::to_string(1000 + i);
      peer.add_task({{"id", id}, {"content", "Task " + std::to_string(i)}, {"project_id", "P1"},
                     {"section_id", "s1"}, {"responsible_uid", "u2"}, {"added_at", "2026-01-01T00:00:00Z"}});
      peer.add_task_comment(id, {{"id", "c" + id}, {"posted_uid", "u2"}, {"posted_at", "2026-01-02T00:00:00Z"}});
    }
  }
  ~TodoistFixture() { accounts->http.reset(); }

  bool quiet_check() { return quiet && quiet->poll(kNow).has_value(); }

  talvick::bench::SentRequests sent;
  test::TestCa ca;
  test::TodoistPeer peer{"td-tok", 200};
  test::LoopbackTlsServer server;
  test::ScopedEndpoints scoped;
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<platform::fake::MemorySecretStore> keychain =
      std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<auth::AccountsContext> accounts = std::make_shared<auth::AccountsContext>();
  core::Runtime runtime{2, 1};
  engine::BridgeRuntime bridges{runtime};
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  std::unique_ptr<engine::TriggerState> quiet = start_trigger(
      todoist::add_todoist_followup_watchers, "todoist.trigger.quiet", {{"project", "P1"}}, "td", host);
};

TodoistFixture& todoist_fixture() {
  static TodoistFixture f;
  return f;
}

void BM_TodoistQuietCheck150Tasks(benchmark::State& state) {
  auto& f = todoist_fixture();
  if (!f.quiet_check()) state.SkipWithError("the first check failed");
  f.peer.clear_log();
  std::size_t checks = 0;
  for (auto _ : state) {
    if (!f.quiet_check()) state.SkipWithError("the check failed");
    ++checks;
  }
  state.counters["requests_per_check"] = static_cast<double>(f.peer.targets().size()) / static_cast<double>(checks);
}
BENCHMARK(BM_TodoistQuietCheck150Tasks)->Iterations(iterations())->UseRealTime()->Unit(benchmark::kMillisecond);

// The same requests as one Todoist check, sent by plain libcurl on one connection.
void BM_CurlSameTodoistRequests(benchmark::State& state) {
  curl_same_requests(state, todoist_fixture());
}
BENCHMARK(BM_CurlSameTodoistRequests)->Iterations(iterations())->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TodoistCheckOnBareCurl(benchmark::State& state) {
  bare_check(state, todoist_fixture());
}
BENCHMARK(BM_TodoistCheckOnBareCurl)->Iterations(iterations())->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CurlSkimsTodoistAnswers(benchmark::State& state) {
  skim_answers(state, todoist_fixture());
}
BENCHMARK(BM_CurlSkimsTodoistAnswers)->Iterations(iterations())->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TodoistQuietCheckInTurnWithCurl(benchmark::State& state) {
  quiet_check_in_turn(state, todoist_fixture());
}
BENCHMARK(BM_TodoistQuietCheckInTurnWithCurl)
    ->Iterations(bench::short_mode() ? 2 : 150)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
