// The Asana stand-in as a program, for the npm client check: `talvick_asana_peer FOLDER` makes the
// run's CA, writes its certificate to FOLDER/ca.pem, fills one workspace with a project and two
// tasks, prints one JSON line ({"origin", "token", "workspace", "project", "task", "me"}) and serves
// until stdin closes. A line "stories" on stdin is answered with one JSON line: every story posted,
// as [{"task", "data"}].
#include <iostream>
#include <string>

#include "tests/support/asana_peer.h"
#include "tests/support/peer_program.h"
#include "tests/support/test_ca.h"

int main(int argc, char** argv) {
  using talvick::test::AsanaPeer;
  if (argc != 2) {
    std::cerr << "usage: talvick_asana_peer FOLDER\n";
    return 2;
  }
  talvick::test::TestCa ca;
  if (!talvick::test::write_run_ca(ca, argv[1], "talvick_asana_peer")) return 1;
  const std::string token = "asana-npm-token";
  AsanaPeer peer(token);
  peer.set_workspaces({"2001"});
  peer.set_projects({{"3001", "Launch"}});
  AsanaPeer::Task mine;
  mine.gid = "4001";
  mine.name = "Write the launch notes";
  mine.assignee = {{"1100", "Me"}};
  mine.project_gid = "3001";
  mine.project_name = "Launch";
  peer.add_task(mine);
  AsanaPeer::Task theirs = mine;
  theirs.gid = "4002";
  theirs.name = "Book the venue";
  theirs.assignee = {{"1200", "Zir Ruru"}};
  peer.add_task(theirs);
  talvick::test::LoopbackTlsServer server(ca, [&peer](const talvick::test::HttpExchange& x) { return peer.handle(x); });
  std::cout << nlohmann::json{{"origin", server.origin()}, {"token", token}, {"workspace", "2001"},
                              {"project", "3001"},         {"task", "4001"},  {"me", "1100"}}
                   .dump()
            << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line != "stories") continue;
    nlohmann::json out = nlohmann::json::array();
    for (const auto& s : peer.stories()) out.push_back({{"task", s.task}, {"data", s.data}});
    std::cout << out.dump() << std::endl;
  }
  return 0;
}
