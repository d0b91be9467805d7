// The Discord stand-in as a program, for the window tests and the npm clients:
// `talvick_discord_peer FOLDER` makes the run's CA, writes its certificate to FOLDER/ca.pem, prints
// one JSON line
// ({"api": port, "apiOrigin", "control": port, "botToken", "botId", "ownerId", "webhookUrl"}) and
// serves until stdin closes.
//
// The control port (plain HTTP on 127.0.0.1) drives it:
//   POST /message {"channel", "text", "user"?}     someone writes in a channel
//   POST /fault {"path", "status", "retryAfter"?, "code"?, "message"?}  the next request under path
//   POST /guilds [...] and /channels {"guild", "channels"}  the guild and channel answers as given
//   GET /log, /state                               the requests and the world so far
#include "tests/support/discord_peer.h"

#include <algorithm>
#include <iostream>

#include "tests/support/peer_program.h"

namespace {

using talvick::test::DiscordPeer;
using talvick::test::HttpExchange;
using talvick::test::HttpReply;
using Json = nlohmann::json;

HttpReply control(DiscordPeer& peer, const HttpExchange& x) {
  if (x.method == "GET" && x.target == "/log") return HttpReply{200, peer.log_json().dump()};
  if (x.method == "GET" && x.target == "/state") return HttpReply{200, peer.state_json().dump()};
  if (x.method != "POST") return HttpReply{404, R"({"error":"unknown"})"};
  const auto body = Json::parse(x.body.empty() ? "{}" : x.body, nullptr, false);
  if (body.is_discarded()) return HttpReply{400, R"({"error":"not JSON"})"};
  if (x.target == "/guilds") {
    peer.set_guilds(body);
    return HttpReply{200, "{}"};
  }
  if (!body.is_object()) return HttpReply{400, R"({"error":"not a JSON object"})"};
  const auto text = [&](const char* name) { return body.value(name, std::string()); };
  if (x.target == "/message")
    return HttpReply{
        200,
        peer.user_writes(text("channel"), text("text"), body.value("user", peer.owner_id)).dump()};
  if (x.target == "/channels") {
    peer.set_channels(text("guild"), body.value("channels", Json::array()));
    return HttpReply{200, "{}"};
  }
  if (x.target == "/fault") {
    const unsigned status = std::clamp(body.value("status", 500), 100, 599);
    if (status == 429)
      peer.fail_next_rate_limited(text("path"), body.value("retryAfter", 1.0));
    else
      peer.fail_next(text("path"), status, body.value("code", 0), text("message"));
    return HttpReply{200, "{}"};
  }
  return HttpReply{404, R"({"error":"unknown"})"};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: talvick_discord_peer FOLDER\n";
    return 2;
  }
  talvick::test::TestCa ca;
  if (!talvick::test::write_run_ca(ca, argv[1], "talvick_discord_peer")) return 1;
  DiscordPeer peer(ca);
  talvick::test::LoopbackHttpServer control_server(
      [&peer](const HttpExchange& x) { return control(peer, x); });
  std::cout << Json{{"api", peer.port()},
                    {"apiOrigin", peer.origin()},
                    {"control", control_server.port()},
                    {"botToken", peer.bot_token},
                    {"botId", peer.bot_id},
                    {"ownerId", peer.owner_id},
                    {"webhookUrl", peer.pasted_webhook_url()}}
                   .dump()
            << std::endl;
  talvick::test::wait_until_stdin_closes();
  control_server.stop();
  peer.stop();
  return 0;
}
