// The GitHub stand-in as a program, for the npm client check: `talvick_github_peer FOLDER` makes
// the run's CA, writes its certificate to FOLDER/ca.pem, fills acme/web with two issues, a pull
// request, a release and 150 activity entries, prints one JSON line ({"origin", "token"}) and
// serves until stdin closes.
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "tests/support/github_peer.h"
#include "tests/support/test_ca.h"

int main(int argc, char** argv) {
  using talvick::test::GitHubPeer;
  if (argc != 2) {
    std::cerr << "usage: talvick_github_peer FOLDER\n";
    return 2;
  }
  talvick::test::TestCa ca;
  {
    std::ofstream out(std::string(argv[1]) + "/ca.pem");
    out << ca.ca_pem();
    if (!out) {
      std::cerr << "talvick_github_peer: can't write " << argv[1] << "/ca.pem\n";
      return 1;
    }
  }
  GitHubPeer peer;
  talvick::test::LoopbackTlsServer server(ca, [&peer](const talvick::test::HttpExchange& x) { return peer.handle(x); });
  peer.set_origin(server.origin());
  peer.set_poll_interval("60");
  (void)peer.open_issue("acme/web", "Login form loses the email", {"bug"});
  (void)peer.open_issue("acme/web", "Add dark mode", {}, true);
  (void)peer.open_issue("acme/web", "Typo on the home page");
  peer.add_release("acme/web", {{"id", 180000001}, {"tag_name", "v2.0.0"}, {"name", "v2.0.0"}, {"draft", false},
                                {"html_url", "https://github.com/acme/web/releases/tag/v2.0.0"}});
  for (int i = 0; i < 150; ++i)
    (void)peer.push("acme/web", {{"activity_type", "push"}, {"ref", "refs/heads/main"},
                                 {"actor", {{"login", "zir"}}}, {"timestamp", "2026-12-20T10:00:00Z"}});
  std::cout << nlohmann::json{{"origin", server.origin()}, {"token", "ghp-test-token"}}.dump() << std::endl;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
