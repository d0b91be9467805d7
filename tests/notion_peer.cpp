// The Notion stand-in as a program, for the npm client check: `talvick_notion_peer FOLDER` makes
// the run's CA, writes its certificate to FOLDER/ca.pem, fills one database of tasks, prints one
// JSON line ({"origin", "token", "database", "dataSource", "page"}) and serves until stdin closes.
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "tests/support/notion_peer.h"
#include "tests/support/test_ca.h"

// Sets everything up before it announces anything: the certificate file, the database and its
// pages, then the TLS server, and last the JSON line. A caller that waits for that line can
// therefore connect at once. Requests are answered by the server through the peer while the main
// thread only waits on stdin.
int main(int argc, char** argv) {
  using talvick::test::NotionPeer;
  using Json = NotionPeer::json;
  if (argc != 2) {
    std::cerr << "usage: talvick_notion_peer FOLDER\n";
    return 2;
  }
  talvick::test::TestCa ca;
  {
    // The block closes the file, so the certificate is fully written before the JSON line appears.
    std::ofstream out(std::string(argv[1]) + "/ca.pem");
    out << ca.ca_pem();
    if (!out) {
      std::cerr << "talvick_notion_peer: can't write " << argv[1] << "/ca.pem\n";
      return 1;
    }
  }
  NotionPeer peer;
  const std::string database = "8a3c2f1e-9b7d-4c5a-8e6f-0b1d2c3a4e5f";
  const std::string source = "5d6e7f80-1a2b-4c3d-8e9f-a0b1c2d3e4f5";
  const std::string page = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  // The status property's id and the option ids here must match those in the pages' values below.
  peer.add_database(
      database, source,
      {{"Name", {{"id", "title"}, {"type", "title"}, {"title", Json::object()}}},
       {"Status", NotionPeer::status_schema(
                      "%3AUPp",
                      Json::array({{{"id", "s-todo"}, {"name", "Not started"}}, {{"id", "s-doing"}, {"name", "In progress"}},
                                   {{"id", "s-done"}, {"name", "Done"}}}),
                      Json::array({{{"id", "g1"}, {"name", "To-do"}, {"option_ids", {"s-todo"}}},
                                   {{"id", "g2"}, {"name", "In progress"}, {"option_ids", {"s-doing"}}},
                                   {{"id", "g3"}, {"name", "Complete"}, {"option_ids", {"s-done"}}}}))}});
  for (int i = 0; i < 3; ++i) {
    NotionPeer::Page p;
    // The first page gets the id that is printed; the others end in eleven zeros and one digit,
    // which keeps the UUID's length only while i is below 10.
    p.id = i == 0 ? page : "1a2b3c4d-5e6f-4a7b-8c9d-00000000000" + std::to_string(i);
    p.data_source = source;
    // One second apart, so the pages have a definite order by creation time.
    p.created = 1'800'000'000'000 + i * 1000;
    p.properties = {{"Name", NotionPeer::title_value("Task " + std::to_string(i))},
                    {"Status", NotionPeer::status_value("%3AUPp", "s-todo", "Not started")}};
    peer.add_page(p);
  }
  // Declared after the peer, so it is destroyed first and its handler never outlives the peer it
  // refers to.
  talvick::test::LoopbackTlsServer server(ca, [&peer](const talvick::test::HttpExchange& x) { return peer.handle(x); });
  std::cout << Json{{"origin", server.origin()},
                    {"token", "ntn_secret_1"},
                    {"database", database},
                    {"dataSource", source},
                    {"page", page}}
                   .dump()
            << std::endl;
  char c;
  // Input is thrown away; end of file gives 0 and an error a negative number, and either ends the
  // program.
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
