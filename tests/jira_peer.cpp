// The Jira stand-in as a program, for the window test: `talvick_jira_peer FOLDER` makes the run's
// CA, writes its certificate to FOLDER/ca.pem, serves one software project ABC (To Do, Done; two
// open issues) as acme.atlassian.net and api.atlassian.com, prints one JSON line ({"port",
// "email", "token", "site"}) and serves until stdin closes. Control lines on stdin, each answered
// by one JSON line:
//   done KEY       the issue moves to Done now (as someone closing it in Jira): {"ok": true}
//   comments KEY   the issue's comments as Jira holds them
//   log            "METHOD target" of every request so far
#include <iostream>
#include <sstream>
#include <string>

#include "core/time.h"
#include "tests/support/jira_peer.h"
#include "tests/support/peer_program.h"
#include "tests/support/test_ca.h"

int main(int argc, char** argv) {
  using talvick::test::JiraPeer;
  using Json = JiraPeer::Json;
  if (argc != 2) {
    std::cerr << "usage: talvick_jira_peer FOLDER\n";
    return 2;
  }
  talvick::test::TestCa ca;
  if (!talvick::test::write_run_ca(ca, argv[1], "talvick_jira_peer")) return 1;
  const std::string email = "ann@example.com";
  const std::string token = "jira-e2e-token";
  JiraPeer peer(email, token);
  peer.add_status({"1", "To Do", "new"});
  peer.add_status({"10001", "Done", "done"});
  peer.add_project({"ABC", "software", {"1", "10001"}});
  peer.add_transition({"31", "", "10001"});
  for (int i = 1; i <= 2; ++i)
    peer.add_issue({std::to_string(10000 + i), "ABC-" + std::to_string(i), "ABC",
                    i == 1 ? "Ship the release notes" : "Tidy the backlog", "1", std::nullopt});
  talvick::test::LoopbackTlsServer server(
      ca, [&peer](const talvick::test::HttpExchange& x) { return peer.handle(x); },
      {"acme.atlassian.net", "api.atlassian.com"});
  std::cout << Json{{"port", server.port()}, {"email", email}, {"token", token}, {"site", "acme.atlassian.net"}}.dump()
            << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string op, key;
    words >> op >> key;
    Json out = {{"error", "unknown control line"}};
    try {
      if (op == "done") {
        auto issue = peer.issue(key);
        issue.status = "10001";
        issue.category_changed = talvick::core::rfc3339_ms(talvick::core::now_ms());
        peer.set_issue(issue);
        out = {{"ok", true}};
      } else if (op == "comments") {
        out = peer.issue(key).comments;
      } else if (op == "log") {
        out = Json::array();
        for (const auto& x : peer.log()) out.push_back(x.method + " " + x.target);
      }
    } catch (const std::exception&) {
      out = {{"error", "no such issue"}};
    }
    std::cout << out.dump() << std::endl;
  }
  return 0;
}
