// A stand-in for Discord's REST API (version 10) on loopback TLS, for the tests, the npm clients
// and the window. It keeps the bot's world (guilds and their channels, a webhook, the messages
// and reactions it was sent), logs every request as it arrived (the raw path bytes, the kind of
// authorization, the body), checks "Bot <token>" on every bot route, answers queued faults (429
// with retry_after and Retry-After, 5xx, 401) and reads uploads as multipart `payload_json` and
// `files[0]`.
//
// The gateway is not here: a WSS stand-in can be attached beside it through `on_message` (called
// for every message created, posted by the bot or written by someone through `user_writes`) and
// the shared identity members.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/loopback_http.h"
#include "tests/support/multipart.h"
#include "tests/support/test_ca.h"

namespace talvick::test {

class DiscordPeer {
 public:
  using Json = nlohmann::json;

  // The bot and its owner. The token has the shape Discord's have (three dot-separated parts).
  std::string bot_token =
      "MTMwMDAwMDAwMDAwMDAwMDAwMQ.GpeerA.abcdefghijklmnopqrstuvwxyz0123456789AB";
  std::string bot_id = "1300000000000000001";
  std::string bot_name = "talvick_bot";
  std::string app_id = "1300000000000000009";
  std::string owner_id = "900000000000000001";
  std::string owner_name = "zir";
  // The webhook: its id, token and channel.
  std::string webhook_id = "555";
  std::string webhook_token = "peerwebhooktoken-abcdefghijklmnopqrstuvwxyz";
  std::string webhook_channel = "1100000000000000002";
  // The direct-message channel opened with the owner.
  std::string dm_channel = "1500000000000000001";
  // Answers the opening of the DM channel without its "id".
  bool dm_without_id = false;

  // One request as the peer saw it.
  struct Call {
    std::string method;
    std::string
        path;  // after "/api/v10/", without the query, exactly as sent (percent-encoding kept)
    std::string query;  // without the "?"
    std::string auth;   // "bot", "wrong", "none"
    std::string content_type;
    std::string body;
  };
  // A message the peer created.
  struct Message {
    std::string id;
    std::string channel;
    Json body;                         // the JSON body, or the upload's payload_json
    std::vector<MultipartPart> parts;  // an upload's parts
    std::string via;                   // "bot", "webhook" or "user"
  };
  struct Reaction {
    std::string channel;
    std::string message;
    std::string raw;      // the emoji's path segment as sent
    std::string decoded;  // percent-decoded
  };

  explicit DiscordPeer(TestCa& ca) : api_(ca, [this](const HttpExchange& x) { return answer(x); }) {
    reset_world();
  }
  DiscordPeer(const DiscordPeer&) = delete;
  DiscordPeer& operator=(const DiscordPeer&) = delete;
  void stop() { api_.stop(); }

  [[nodiscard]] unsigned short port() const { return api_.port(); }
  // The origin for the endpoints table's discord_api (the API base is origin + "/api/v10/").
  [[nodiscard]] std::string origin() const { return api_.origin(); }
  // The webhook's address as the user pastes it (Discord's host; the account stores the API's).
  [[nodiscard]] std::string pasted_webhook_url() const {
    return "https://discord.com/api/webhooks/" + webhook_id + "/" + webhook_token;
  }

  // ---- The world

  // Two servers: "Talvick Test" (general, announcements, a voice channel and a category) and
  // "Second" (general).
  void reset_world() {
    std::lock_guard guard(mutex_);
    guilds_ = Json::array({{{"id", "1000000000000000001"}, {"name", "Talvick Test"}},
                           {{"id", "1000000000000000002"}, {"name", "Second"}}});
    channels_.clear();
    channels_["1000000000000000001"] = Json::array({
        {{"id", "1100000000000000003"}, {"name", "news"}, {"type", 5}, {"position", 2}},
        {{"id", "1100000000000000001"}, {"name", "general"}, {"type", 0}, {"position", 0}},
        {{"id", "1100000000000000004"}, {"name", "Voice"}, {"type", 2}, {"position", 1}},
        {{"id", "1100000000000000005"}, {"name", "Text Channels"}, {"type", 4}, {"position", 0}},
        {{"id", webhook_channel}, {"name", "alerts"}, {"type", 0}, {"position", 1}},
    });
    channels_["1000000000000000002"] = Json::array(
        {{{"id", "1100000000000000011"}, {"name", "general"}, {"type", 0}, {"position", 0}}});
  }
  // The guild list answer as it is (any JSON: a test may send an object instead of an array).
  void set_guilds(Json guilds) {
    std::lock_guard guard(mutex_);
    guilds_ = std::move(guilds);
  }
  // A guild's channel list answer as it is.
  void set_channels(const std::string& guild, Json channels) {
    std::lock_guard guard(mutex_);
    channels_[guild] = std::move(channels);
  }

  // Someone (not the bot) writes in a channel; the gateway hook hears of it.
  Json user_writes(const std::string& channel, const std::string& text, const std::string& author) {
    Message m;
    {
      std::lock_guard guard(mutex_);
      m.id = next_id();
      m.channel = channel;
      m.body = {{"content", text}, {"author", {{"id", author}}}};
      m.via = "user";
      messages_.push_back(m);
    }
    const Json created = message_json(m);
    if (on_message) on_message(created);
    return created;
  }

  // ---- Faults: the next request whose path begins with `prefix` ("" for any) is answered so.
  void fail_next_rate_limited(const std::string& prefix, double retry_after_s) {
    push_fault(prefix,
               HttpReply{429,
                         Json{{"message", "You are being rate limited."},
                              {"retry_after", retry_after_s},
                              {"global", false}}
                             .dump(),
                         "application/json",
                         {{"Retry-After",
                           std::to_string(static_cast<long long>(retry_after_s + 0.999))}}});
  }
  // The connection closes without an answer.
  void fail_next_dropped(const std::string& prefix) {
    HttpReply r;
    r.drop = true;
    push_fault(prefix, std::move(r));
  }
  // Any answer, an echoing one among them.
  void fail_next(const std::string& prefix, HttpReply reply) { push_fault(prefix, std::move(reply)); }
  void fail_next(const std::string& prefix, unsigned status, int code = 0,
                 std::string message = "") {
    if (message.empty()) message = std::to_string(status) + ": failed";
    push_fault(prefix, HttpReply{status, Json{{"message", message}, {"code", code}}.dump()});
  }

  // ---- What happened
  [[nodiscard]] std::vector<Call> calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
  }
  [[nodiscard]] std::vector<Message> messages() const {
    std::lock_guard guard(mutex_);
    return messages_;
  }
  [[nodiscard]] std::vector<Reaction> reactions() const {
    std::lock_guard guard(mutex_);
    return reactions_;
  }
  // Calls whose path is exactly `path` (and method, when given).
  [[nodiscard]] std::size_t count(const std::string& path, const std::string& method = "") const {
    std::lock_guard guard(mutex_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.path == path && (method.empty() || c.method == method);
    return n;
  }
  [[nodiscard]] Json log_json() const {
    std::lock_guard guard(mutex_);
    Json out = Json::array();
    for (const auto& c : calls_)
      out.push_back({{"method", c.method},
                     {"path", c.path},
                     {"query", c.query},
                     {"auth", c.auth},
                     {"contentType", c.content_type},
                     {"body", c.body.size() > 65536 ? c.body.substr(0, 65536) : c.body}});
    return out;
  }
  [[nodiscard]] Json state_json() const {
    std::lock_guard guard(mutex_);
    Json messages = Json::array(), reactions = Json::array();
    for (const auto& m : messages_) messages.push_back(message_json(m));
    for (const auto& r : reactions_)
      reactions.push_back(
          {{"channel", r.channel}, {"message", r.message}, {"raw", r.raw}, {"emoji", r.decoded}});
    return {{"messages", messages}, {"reactions", reactions}, {"guilds", guilds_}};
  }

  // Called, outside the peer's lock, for every message created.
  std::function<void(const Json& message)> on_message;
  // The gateway address gateway/bot answers with, when a gateway stand-in is attached.
  std::string gateway_url;

  // The guild of a known channel; none for the DM channel or an unknown one.
  [[nodiscard]] std::optional<std::string> guild_of(const std::string& channel) const {
    std::lock_guard guard(mutex_);
    auto c = channel_object(channel);
    if (!c || !c->contains("guild_id")) return std::nullopt;
    return (*c)["guild_id"].get<std::string>();
  }

 private:
  static std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size()) {
        const std::string hex(text.substr(i + 1, 2));
        char* end = nullptr;
        const long v = std::strtol(hex.c_str(), &end, 16);
        if (end == hex.c_str() + 2) {
          out += static_cast<char>(v);
          i += 2;
          continue;
        }
      }
      out += text[i];
    }
    return out;
  }
  static std::vector<std::string> segments(std::string_view path) {
    std::vector<std::string> out;
    for (;;) {
      const auto slash = path.find('/');
      out.emplace_back(path.substr(0, slash));
      if (slash == std::string_view::npos) return out;
      path.remove_prefix(slash + 1);
    }
  }
  static bool digits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  }

  std::string next_id() { return std::to_string(1400000000000000001ULL + serial_++); }

  Json message_json(const Message& m) const {
    Json out = {{"id", m.id}, {"channel_id", m.channel}, {"via", m.via}};
    for (const char* key :
         {"content", "embeds", "message_reference", "allowed_mentions", "username", "attachments"})
      if (m.body.is_object() && m.body.contains(key)) out[key] = m.body[key];
    if (m.body.is_object() && m.body.contains("author"))
      out["author"] = m.body["author"];
    else
      out["author"] = {{"id", m.via == "webhook" ? webhook_id : bot_id}, {"bot", true}};
    for (const auto& p : m.parts)
      if (p.name.starts_with("files["))
        out["files"].push_back(
            {{"field", p.name}, {"filename", p.file_name}, {"size", p.bytes.size()}});
    return out;
  }

  void push_fault(const std::string& prefix, HttpReply reply) {
    std::lock_guard guard(mutex_);
    faults_.emplace_back(prefix, std::move(reply));
  }

  // Discord's 204: no body and no content type.
  static HttpReply no_content() { return HttpReply{204, "", ""}; }
  static HttpReply error(unsigned status, int code, const std::string& message) {
    return HttpReply{status, Json{{"message", message}, {"code", code}}.dump()};
  }

  // The known channels: every guild's, the webhook's and the owner's DM.
  bool channel_known(const std::string& id) const {
    if (id == dm_channel) return true;
    for (const auto& [guild, list] : channels_)
      if (list.is_array())
        for (const auto& c : list)
          if (c.is_object() && c.value("id", Json()) == id) return true;
    return false;
  }
  std::optional<Json> channel_object(const std::string& id) const {
    if (id == dm_channel) return Json{{"id", id}, {"type", 1}};
    for (const auto& [guild, list] : channels_)
      if (list.is_array())
        for (const auto& c : list)
          if (c.is_object() && c.value("id", Json()) == id) {
            Json out = c;
            out["guild_id"] = guild;
            return out;
          }
    return std::nullopt;
  }

  HttpReply answer(const HttpExchange& x) {
    std::optional<Json> created;
    HttpReply reply = route(x, created);
    if (created && on_message) on_message(*created);
    return reply;
  }

  HttpReply route(const HttpExchange& x, std::optional<Json>& created) {
    std::lock_guard guard(mutex_);
    Call call;
    call.method = x.method;
    const std::string target = x.target;
    const auto q = target.find('?');
    std::string path = target.substr(0, q);
    call.query = q == std::string::npos ? std::string() : target.substr(q + 1);
    const std::string auth = x.header("authorization");
    call.auth = auth.empty() ? "none" : auth == "Bot " + bot_token ? "bot" : "wrong";
    call.content_type = x.header("content-type");
    call.body = x.body;
    constexpr std::string_view kBase = "/api/v10/";
    if (!path.starts_with(kBase)) {
      call.path = path;
      calls_.push_back(call);
      return error(404, 0, "404: Not Found");
    }
    path = path.substr(kBase.size());
    call.path = path;
    calls_.push_back(call);

    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (path.starts_with(it->first)) {
        HttpReply r = std::move(it->second);
        faults_.erase(it);
        return r;
      }
    }

    const auto s = segments(path);
    // The webhook's own routes carry its token in the path, and no authorization.
    if (s.size() == 3 && s[0] == "webhooks") {
      if (s[1] != webhook_id || s[2] != webhook_token) return error(404, 10015, "Unknown Webhook");
      if (x.method == "GET")
        return HttpReply{200, Json{{"id", webhook_id},
                                   {"name", "Alerts hook"},
                                   {"channel_id", webhook_channel},
                                   {"token", webhook_token},
                                   {"type", 1}}
                                  .dump()};
      if (x.method == "POST") {
        auto body = Json::parse(x.body, nullptr, false);
        if (!body.is_object()) return error(400, 50109, "The request body contains invalid JSON.");
        Message m{next_id(), webhook_channel, body, {}, "webhook"};
        messages_.push_back(m);
        created = message_json(m);
        if (call.query.find("wait=true") == std::string::npos) return no_content();
        return HttpReply{200, created->dump()};
      }
      return error(405, 0, "405: Method Not Allowed");
    }
    if (call.auth != "bot") return error(401, 0, "401: Unauthorized");

    if (x.method == "GET" && path == "users/@me")
      return HttpReply{
          200,
          Json{{"id", bot_id}, {"username", bot_name}, {"bot", true}, {"avatar", nullptr}}.dump()};
    if (x.method == "GET" && path == "applications/@me")
      return HttpReply{200, Json{{"id", app_id},
                                 {"name", "Talvick Helper"},
                                 {"owner", {{"id", owner_id}, {"username", owner_name}}},
                                 {"team", nullptr}}
                                .dump()};
    if (x.method == "GET" && path == "gateway/bot" && !gateway_url.empty())
      return HttpReply{200, Json{{"url", gateway_url},
                                 {"shards", 1},
                                 {"session_start_limit",
                                  {{"total", 1000}, {"remaining", 999}, {"reset_after", 14400000},
                                   {"max_concurrency", 1}}}}
                                .dump()};
    if (x.method == "GET" && path == "users/@me/guilds") return HttpReply{200, guilds_.dump()};
    if (x.method == "GET" && s.size() == 3 && s[0] == "guilds" && s[2] == "channels") {
      auto it = channels_.find(s[1]);
      if (it == channels_.end()) return error(404, 10004, "Unknown Guild");
      return HttpReply{200, it->second.dump()};
    }
    if (x.method == "GET" && s.size() == 2 && s[0] == "channels") {
      auto c = channel_object(s[1]);
      if (!c) return error(404, 10003, "Unknown Channel");
      return HttpReply{200, c->dump()};
    }
    if (x.method == "POST" && path == "users/@me/channels") {
      auto body = Json::parse(x.body, nullptr, false);
      if (!body.is_object() || body.value("recipient_id", Json()) != owner_id)
        return error(400, 50007, "Cannot send messages to this user");
      if (dm_without_id) return HttpReply{200, Json{{"type", 1}}.dump()};
      return HttpReply{
          200, Json{{"id", dm_channel}, {"type", 1}, {"recipients", {{{"id", owner_id}}}}}.dump()};
    }
    if (x.method == "POST" && s.size() == 3 && s[0] == "channels" && s[2] == "messages") {
      if (!channel_known(s[1])) return error(404, 10003, "Unknown Channel");
      Message m{next_id(), s[1], Json(), {}, "bot"};
      if (call.content_type.starts_with("multipart/form-data")) {
        auto parts = parse_multipart(call.content_type, x.body);
        if (!parts) return error(400, 50035, "Invalid Form Body");
        for (const auto& p : *parts)
          if (p.name == "payload_json") m.body = Json::parse(p.bytes, nullptr, false);
        if (!m.body.is_object()) return error(400, 50035, "Invalid Form Body");
        m.parts = std::move(*parts);
      } else {
        m.body = Json::parse(x.body, nullptr, false);
        if (!m.body.is_object())
          return error(400, 50109, "The request body contains invalid JSON.");
      }
      const bool has_content = m.body.contains("content") && m.body["content"].is_string() &&
                               !m.body["content"].get<std::string>().empty();
      if (!has_content && !m.body.contains("embeds") && m.parts.empty())
        return error(400, 50006, "Cannot send an empty message");
      if (has_content && m.body["content"].get<std::string>().size() > 2000 * 4)
        return error(400, 50035, "Invalid Form Body");
      messages_.push_back(m);
      created = message_json(m);
      return HttpReply{200, created->dump()};
    }
    if (x.method == "PUT" && s.size() == 7 && s[0] == "channels" && s[2] == "messages" &&
        s[4] == "reactions" && s[6] == "@me") {
      if (!channel_known(s[1])) return error(404, 10003, "Unknown Channel");
      if (!digits(s[3])) return error(404, 10008, "Unknown Message");
      reactions_.push_back({s[1], s[3], s[5], percent_decode(s[5])});
      return no_content();
    }
    return error(404, 0, "404: Not Found");
  }

  mutable std::mutex mutex_;
  Json guilds_;
  std::map<std::string, Json> channels_;
  std::vector<Call> calls_;
  std::vector<Message> messages_;
  std::vector<Reaction> reactions_;
  std::deque<std::pair<std::string, HttpReply>> faults_;
  std::uint64_t serial_ = 0;
  LoopbackTlsServer api_;
};

}  // namespace talvick::test
