// The Telegram Bot API stand-in as a program, for the npm clients and the benchmarks:
// `talvick_telegram_peer FOLDER` makes the run's CA, writes its certificate to FOLDER/ca.pem,
// prints one JSON line ({"api", "control", "origin", "token", "botId", "username"}) and serves
// until stdin closes.
//
// The control port (plain HTTP on 127.0.0.1) drives it:
//   POST /message {"text", "chatId"?}           someone writes to the bot; a held poll answers
//   POST /burst {"count"}                       that many message updates at once
//   POST /update {...}                          any update as it is (update_id added if missing)
//   POST /file {"fileId", "filePath", "bytes"}  what getFile and the file address hand out
//   POST /fault {"method"?, "kind": "429"|"500"|"401", "retryAfter"?}
//   GET /log, /sent, /pending                   the calls, the bot's messages, updates unread
#include "tests/support/telegram_peer.h"

#include <algorithm>
#include <iostream>

#include "tests/support/peer_program.h"

namespace {

using talvick::test::HttpExchange;
using talvick::test::HttpReply;
using talvick::test::TelegramPeer;
using Json = nlohmann::json;

HttpReply control(TelegramPeer& peer, const HttpExchange& x) {
  const auto body = Json::parse(x.body.empty() ? "{}" : x.body, nullptr, false);
  if (!body.is_object()) return HttpReply{400, R"({"error":"not a JSON object"})"};
  if (x.method == "GET" && x.target == "/log") return HttpReply{200, peer.log_json().dump()};
  if (x.method == "GET" && x.target == "/sent") return HttpReply{200, peer.sent_json().dump()};
  if (x.method == "GET" && x.target == "/pending")
    return HttpReply{200, Json{{"pending", peer.pending()}}.dump()};
  if (x.method != "POST") return HttpReply{404, R"({"error":"unknown"})"};
  if (x.target == "/message") {
    std::optional<std::int64_t> chat;
    if (body.contains("chatId") && body["chatId"].is_number_integer())
      chat = body["chatId"].get<std::int64_t>();
    const auto id = peer.user_writes(body.value("text", std::string()), chat);
    return HttpReply{200, Json{{"updateId", id}}.dump()};
  }
  if (x.target == "/burst") {
    peer.send_burst(std::clamp(body.value("count", 1), 0, 100000));
    return HttpReply{200, "{}"};
  }
  if (x.target == "/update") {
    const auto id = peer.add_update(body);
    return HttpReply{200, Json{{"updateId", id}}.dump()};
  }
  if (x.target == "/file") {
    peer.add_file(body.value("fileId", std::string()), body.value("filePath", std::string()),
                  body.value("bytes", std::string()));
    return HttpReply{200, "{}"};
  }
  if (x.target == "/fault") {
    const std::string kind = body.value("kind", std::string()), method = body.value("method", "*");
    if (kind == "429")
      peer.fail_next_rate_limited(method, body.value("retryAfter", 1));
    else if (kind == "500")
      peer.fail_next_server_error(method);
    else if (kind == "401")
      peer.fail_next_unauthorized(method);
    else
      return HttpReply{400, R"({"error":"unknown fault"})"};
    return HttpReply{200, "{}"};
  }
  return HttpReply{404, R"({"error":"unknown"})"};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: talvick_telegram_peer FOLDER\n";
    return 2;
  }
  talvick::test::TestCa ca;
  if (!talvick::test::write_run_ca(ca, argv[1], "talvick_telegram_peer")) return 1;
  TelegramPeer peer(ca);
  talvick::test::LoopbackHttpServer control_server(
      [&peer](const HttpExchange& x) { return control(peer, x); });
  std::cout << Json{{"api", peer.port()},      {"control", control_server.port()},
                    {"origin", peer.origin()}, {"token", peer.token},
                    {"botId", peer.bot_id},    {"username", peer.username}}
                   .dump()
            << std::endl;
  // Until the test that started it goes away.
  talvick::test::wait_until_stdin_closes();
  control_server.stop();
  peer.stop();
  return 0;
}
