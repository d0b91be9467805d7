// The Slack stand-in as a program, for the window tests and the npm clients: `talvick_slack_peer
// FOLDER` makes the run's CA, writes its certificate to FOLDER/ca.pem, prints one JSON line with
// the ports ({"api", "wss", "control"} and the host names to route) and serves until stdin closes.
//
// The control port (plain HTTP on 127.0.0.1) drives it:
//   POST /message {"channel", "text", "user"?, "threadTs"?}  someone writes; sessions hear of it
//   POST /slash {"text", "channel"?}                          a /talvick command
//   POST /burst {"count"}                                     that many message events at once
//   POST /paced {"count", "rate"}                             that many, `rate` a second
//   POST /envelope {...}                                      any envelope as it is
//   POST /session {"mode": "silence"|"abrupt"|"disconnect"|"refuse", "reason"?}  the next session
//   POST /disconnect {"reason"}                               ends the live sessions
//   POST /fault {"method", "kind": "429"|"500"|"invalid_auth", "retryAfter"?}
//   GET /log, /acks, /state                                   the calls, acks and state so far
#include <algorithm>
#include <iostream>

#include "tests/support/peer_program.h"
#include "tests/support/slack_peer.h"

namespace {

using talvick::test::HttpExchange;
using talvick::test::HttpReply;
using talvick::test::SlackPeer;
using Json = nlohmann::json;

HttpReply control(SlackPeer& peer, const HttpExchange& x) {
  const auto body = Json::parse(x.body.empty() ? "{}" : x.body, nullptr, false);
  if (!body.is_object()) return HttpReply{400, R"({"error":"not a JSON object"})"};
  const auto text = [&](const char* name) { return body.value(name, std::string()); };
  if (x.method == "GET" && x.target == "/log") return HttpReply{200, peer.log_json().dump()};
  if (x.method == "GET" && x.target == "/acks") return HttpReply{200, peer.acks_json().dump()};
  if (x.method == "GET" && x.target == "/state") return HttpReply{200, peer.state().dump()};
  if (x.method != "POST") return HttpReply{404, R"({"error":"unknown"})"};
  if (x.target == "/message") {
    auto m = peer.user_writes(text("channel"), text("text"), body.value("user", "U0GRACE"), text("threadTs"));
    return HttpReply{200, m.dump()};
  }
  if (x.target == "/burst") {
    // `count` message events at once, for the benchmarks.
    peer.send_burst(std::clamp(body.value("count", 1), 0, 100000), "1767000002.");
    return HttpReply{200, "{}"};
  }
  if (x.target == "/paced") {
    // A steady offered rate, for the benchmarks' delay at a rate below saturation.
    peer.send_paced(std::clamp(body.value("count", 1), 0, 1000000), std::clamp(body.value("rate", 1000), 1, 1000000),
                    "1767000005.");
    return HttpReply{200, "{}"};
  }
  if (x.target == "/slash") {
    auto id = peer.send_slash(text("text"), body.value("channel", "C0GENERAL"));
    return HttpReply{200, Json{{"envelopeId", id}}.dump()};
  }
  if (x.target == "/envelope") {
    peer.send_envelope(body);
    return HttpReply{200, "{}"};
  }
  if (x.target == "/session") {
    const std::string mode = text("mode");
    using S = SlackPeer::Session;
    const S s = mode == "silence" ? S::Silence
                : mode == "abrupt" ? S::AbruptClose
                : mode == "disconnect" ? S::Disconnect
                : mode == "refuse" ? S::RefuseUpgrade
                                   : S::Normal;
    peer.next_session(s, text("reason"));
    return HttpReply{200, "{}"};
  }
  if (x.target == "/disconnect") {
    peer.disconnect_all(text("reason"));
    return HttpReply{200, "{}"};
  }
  if (x.target == "/fault") {
    const std::string kind = text("kind"), method = body.value("method", "*");
    if (kind == "429") peer.fail_next_rate_limited(method, body.value("retryAfter", 1));
    else if (kind == "500") peer.fail_next_server_error(method);
    else if (kind == "invalid_auth") peer.fail_next_invalid_auth(method);
    else return HttpReply{400, R"({"error":"unknown fault"})"};
    return HttpReply{200, "{}"};
  }
  return HttpReply{404, R"({"error":"unknown"})"};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: talvick_slack_peer FOLDER\n";
    return 2;
  }
  talvick::test::TestCa ca;
  if (!talvick::test::write_run_ca(ca, argv[1], "talvick_slack_peer")) return 1;
  SlackPeer peer(ca);
  talvick::test::LoopbackHttpServer control_server([&peer](const HttpExchange& x) { return control(peer, x); });
  Json routes = Json::object();
  for (auto& [host, port] : peer.routes()) routes[host] = port;
  std::cout << Json{{"api", peer.api_port()},
                    {"wss", peer.wss_port()},
                    {"control", control_server.port()},
                    {"apiOrigin", peer.api_origin()},
                    {"filesOrigin", peer.files_origin()},
                    {"routes", routes},
                    {"tokens", {{"app", peer.app_token}, {"bot", peer.bot_token}, {"user", peer.user_token}}}}
                   .dump()
            << std::endl;
  // Until the test that started it goes away.
  talvick::test::wait_until_stdin_closes();
  control_server.stop();
  peer.stop();
  return 0;
}
