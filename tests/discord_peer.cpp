// The Discord stand-in as a program, for the window tests and the npm clients:
// `talvick_discord_peer FOLDER` makes the run's CA, writes its certificate to FOLDER/ca.pem, prints
// one JSON line
// ({"api": port, "apiOrigin", "control": port, "botToken", "botId", "ownerId", "webhookUrl",
// "routes": {gateway host: port}}) and serves until stdin closes. The gateway stand-in beside the
// REST one dispatches every message created (the bot's and everyone's) as MESSAGE_CREATE, with
// its guild and the users its text mentions.
//
// The control port (plain HTTP on 127.0.0.1) drives it:
//   POST /message {"channel", "text", "user"?}     someone writes in a channel
//   POST /fault {"path", "status", "retryAfter"?, "code"?, "message"?}  the next request under path
//   POST /guilds [...] and /channels {"guild", "channels"}  the guild and channel answers as given
//   GET /log, /state                               the requests and the world so far
//   GET /gateway                                   {"connections", "identified"}: the gateway's sessions
#include "tests/support/discord_peer.h"

#include <algorithm>
#include <iostream>

#include "tests/support/discord_gateway_peer.h"
#include "tests/support/peer_program.h"

namespace {

using talvick::test::DiscordGatewayPeer;
using talvick::test::DiscordPeer;
using talvick::test::HttpExchange;
using talvick::test::HttpReply;
using Json = nlohmann::json;

// A created message as the gateway dispatches it: the guild of its channel and the users its
// text mentions ("<@id>" or "<@!id>").
Json dispatched(const DiscordPeer& peer, Json message) {
  if (auto guild = peer.guild_of(message.value("channel_id", std::string()))) message["guild_id"] = *guild;
  Json mentions = Json::array();
  const std::string text = message.value("content", std::string());
  for (std::size_t at = text.find("<@"); at != std::string::npos; at = text.find("<@", at + 2)) {
    std::size_t from = at + 2;
    if (from < text.size() && text[from] == '!') ++from;
    const std::size_t end = text.find('>', from);
    if (end == std::string::npos || end == from) continue;
    const std::string id = text.substr(from, end - from);
    if (!std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    mentions.push_back({{"id", id}, {"username", id == peer.bot_id ? peer.bot_name : "user" + id}});
  }
  message["mentions"] = std::move(mentions);
  message["attachments"] = message.value("attachments", Json::array());
  message["timestamp"] = "2026-12-28T09:00:00.000000+00:00";
  if (message["author"].is_object() && !message["author"].contains("username"))
    message["author"]["username"] = message["author"].value("id", std::string()) == peer.owner_id
                                        ? peer.owner_name
                                        : "someone";
  return message;
}

HttpReply control(DiscordPeer& peer, const DiscordGatewayPeer& gateway, const HttpExchange& x) {
  if (x.method == "GET" && x.target == "/gateway") {
    const auto connections = gateway.connections();
    const auto identified = std::count_if(connections.begin(), connections.end(), [](const auto& c) {
      return std::any_of(c.received.begin(), c.received.end(),
                         [](const Json& f) { return f.is_object() && f.value("op", -1) == 2; });
    });
    return HttpReply{200, Json{{"connections", connections.size()}, {"identified", identified}}.dump()};
  }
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
  DiscordGatewayPeer gateway(ca);
  gateway.bot_token = peer.bot_token;
  gateway.bot_id = peer.bot_id;
  gateway.bot_username = peer.bot_name;
  gateway.app_id = peer.app_id;
  gateway.owner_id = peer.owner_id;
  peer.gateway_url = gateway.gateway_url();
  peer.on_message = [&](const Json& message) { gateway.dispatch("MESSAGE_CREATE", dispatched(peer, message)); };
  Json routes = Json::object();
  for (const auto& [host, port] : gateway.routes())
    if (host != DiscordGatewayPeer::kApiHost) routes[host] = port;
  talvick::test::LoopbackHttpServer control_server(
      [&](const HttpExchange& x) { return control(peer, gateway, x); });
  std::cout << Json{{"api", peer.port()},
                    {"apiOrigin", peer.origin()},
                    {"control", control_server.port()},
                    {"botToken", peer.bot_token},
                    {"botId", peer.bot_id},
                    {"ownerId", peer.owner_id},
                    {"webhookUrl", peer.pasted_webhook_url()},
                    {"routes", routes}}
                   .dump()
            << std::endl;
  talvick::test::wait_until_stdin_closes();
  control_server.stop();
  peer.on_message = nullptr;
  gateway.stop();
  peer.stop();
  return 0;
}
