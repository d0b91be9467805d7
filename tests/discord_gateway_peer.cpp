// The Discord gateway stand-in as a program, for the npm client and the benchmark:
// `talvick_discord_gateway_peer FOLDER` makes the run's CA, writes its certificate to
// FOLDER/ca.pem, prints one JSON line ({"api", "gateway", "resume", "control", "apiOrigin",
// "gatewayUrl", "routes", "token", "botId", "ownerId"}) and serves until stdin closes.
//
// The control port (plain HTTP on 127.0.0.1) drives it:
//   POST /dispatch {"t", "d"}                 a dispatch to every greeted session
//   POST /burst {"count", "firstId"}          that many MESSAGE_CREATE dispatches at once; answers
//                                             {"startedNs"}, the monotonic clock as its frames
//                                             were ready to go
//   POST /connection {"heartbeatInterval"?, "ackHeartbeats"?, "closeOnGreeting"?, "invalidOnGreeting"?,
//                     "thenClose"?, "thenReconnect"?, "thenAfterMs"?}   the next connection's script
//   POST /close {"code"}                      closes every live session with the code
//   POST /addresses {"byAddress"}             gateway and resume addresses as 127.0.0.1
//   GET /connections, /rest, /state           what was seen so far
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>

#include "tests/support/discord_gateway_peer.h"

namespace {

using talvick::test::DiscordGatewayPeer;
using talvick::test::HttpExchange;
using talvick::test::HttpReply;
using Json = nlohmann::json;

HttpReply control(DiscordGatewayPeer& peer, const HttpExchange& x) {
  const auto body = Json::parse(x.body.empty() ? "{}" : x.body, nullptr, false);
  if (!body.is_object()) return HttpReply{400, R"({"error":"not a JSON object"})"};
  if (x.method == "GET" && x.target == "/connections") {
    Json out = Json::array();
    for (auto& c : peer.connections())
      out.push_back({{"host", c.host},
                     {"target", c.target},
                     {"received", c.received},
                     {"clientClose", c.client_close ? Json(*c.client_close) : Json()},
                     {"heartbeats", c.heartbeats}});
    return HttpReply{200, out.dump()};
  }
  if (x.method == "GET" && x.target == "/rest") {
    Json out = Json::array();
    for (auto& c : peer.rest_calls()) out.push_back({{"method", c.method}, {"path", c.path}});
    return HttpReply{200, out.dump()};
  }
  if (x.method == "GET" && x.target == "/state")
    return HttpReply{200, Json{{"live", peer.live_sessions()}, {"greeted", peer.greeted_sessions()}}.dump()};
  if (x.method != "POST") return HttpReply{404, R"({"error":"unknown"})"};
  if (x.target == "/dispatch") {
    peer.dispatch(body.value("t", std::string("MESSAGE_CREATE")), body.value("d", Json::object()));
    return HttpReply{200, "{}"};
  }
  if (x.target == "/burst") {
    // When the burst's frames were ready to go, on the monotonic clock a client's process reads
    // too: a benchmark times the burst from here rather than from its control request.
    const auto ready =
        peer.dispatch_burst(std::clamp(body.value("count", 1), 0, 100000), body.value("firstId", std::uint64_t{1}));
    const auto started = std::chrono::duration_cast<std::chrono::nanoseconds>(ready.time_since_epoch()).count();
    return HttpReply{200, Json{{"startedNs", std::to_string(started)}}.dump()};
  }
  if (x.target == "/connection") {
    DiscordGatewayPeer::Script s;
    if (body.contains("heartbeatInterval")) s.heartbeat_interval = body["heartbeatInterval"].get<std::uint64_t>();
    s.ack_heartbeats = body.value("ackHeartbeats", true);
    if (body.contains("closeOnGreeting")) s.close_on_greeting = body["closeOnGreeting"].get<std::uint16_t>();
    if (body.contains("invalidOnGreeting")) s.invalid_on_greeting = body["invalidOnGreeting"].get<bool>();
    if (body.contains("thenClose")) s.then_close = body["thenClose"].get<std::uint16_t>();
    s.then_reconnect = body.value("thenReconnect", false);
    s.then_after = std::chrono::milliseconds(body.value("thenAfterMs", 0));
    peer.next_connection(s);
    return HttpReply{200, "{}"};
  }
  if (x.target == "/close") {
    peer.close_all(body.value("code", std::uint16_t{1000}));
    return HttpReply{200, "{}"};
  }
  if (x.target == "/addresses") {
    peer.by_address = body.value("byAddress", true);
    return HttpReply{200, Json{{"gatewayUrl", peer.gateway_url()}}.dump()};
  }
  return HttpReply{404, R"({"error":"unknown"})"};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: talvick_discord_gateway_peer FOLDER\n";
    return 2;
  }
  talvick::test::TestCa ca;
  {
    std::ofstream out(std::string(argv[1]) + "/ca.pem");
    out << ca.ca_pem();
    if (!out) {
      std::cerr << "talvick_discord_gateway_peer: can't write " << argv[1] << "/ca.pem\n";
      return 1;
    }
  }
  DiscordGatewayPeer peer(ca);
  talvick::test::LoopbackHttpServer control_server([&peer](const HttpExchange& x) { return control(peer, x); });
  Json routes = Json::object();
  for (auto& [host, port] : peer.routes()) routes[host] = port;
  std::cout << Json{{"api", peer.api_port()},
                    {"gateway", peer.gateway_port()},
                    {"resume", peer.resume_port()},
                    {"control", control_server.port()},
                    {"apiOrigin", peer.api_origin()},
                    {"gatewayUrl", peer.gateway_url()},
                    {"routes", routes},
                    {"token", peer.bot_token},
                    {"botId", peer.bot_id},
                    {"ownerId", peer.owner_id}}
                   .dump()
            << std::endl;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  control_server.stop();
  peer.stop();
  return 0;
}
