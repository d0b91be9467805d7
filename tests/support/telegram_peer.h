// A stand-in for Telegram's Bot API on loopback, for the tests, the benchmarks and the npm
// clients: one bot behind TLS with a certificate of the run's TestCa. It keeps the bot's update
// queue (getUpdates held until an update comes or its timeout passes, offsets confirming what
// was read, a newer getUpdates ending the one held before with 409 as Telegram does), the
// messages sent (sendMessage, and sendPhoto or sendDocument as multipart), the files getFile and
// the file address hand out, a log of every call, and a queue of faults (429 with retry_after,
// 500, 401). Every path must carry the bot's own token: any other is answered 401.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/loopback_http.h"
#include "tests/support/multipart.h"
#include "tests/support/test_ca.h"

namespace talvick::test {

class TelegramPeer {
 public:
  using Json = nlohmann::json;
  static constexpr const char* kApiHost = "api.telegram.test";

  // One Bot API call as the stand-in saw it.
  struct Call {
    std::string method;  // "getUpdates"; empty for a file download or an unknown path
    bool token_ok = false;
    std::string http_method;
    std::string content_type;
    Json params;  // the call's parameters, from the query, a JSON, form or multipart body
    std::vector<MultipartPart> files;  // a multipart body's file parts
    unsigned status = 0;               // 0 while it waits for its answer
  };

  // One message the bot sent.
  struct Sent {
    std::string method;  // "sendMessage", "sendPhoto" or "sendDocument"
    Json params;
    std::vector<MultipartPart> files;
  };

  std::string token = "123456:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  std::int64_t bot_id = 123456;
  std::string username = "helper_bot";
  std::string first_name = "Helper";
  // The sender of queued messages unless told otherwise.
  Json sender = {{"id", 42},
                 {"is_bot", false},
                 {"first_name", "Ann"},
                 {"last_name", "Smith"},
                 {"username", "ann"}};

  explicit TelegramPeer(TestCa& ca)
      : server_(ca, [this](const HttpExchange& x) { return answer(x); }, {kApiHost}) {}
  ~TelegramPeer() { stop(); }
  TelegramPeer(const TelegramPeer&) = delete;
  TelegramPeer& operator=(const TelegramPeer&) = delete;

  // Held polls answer at once, then the server stops.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    changed_.notify_all();
    server_.stop();
  }

  [[nodiscard]] unsigned short port() const { return server_.port(); }
  // "https://127.0.0.1:port", for the endpoints table's telegram_api.
  [[nodiscard]] std::string origin() const { return server_.origin(); }

  // ---- Updates.
  // Queues one update (its update_id given here when it has none) and wakes a held poll.
  std::int64_t add_update(Json update) {
    std::int64_t id;
    {
      std::lock_guard lock(mutex_);
      id = queue_locked(std::move(update));
    }
    changed_.notify_all();
    return id;
  }
  // Someone writes to the bot in a private chat (theirs unless `chat` says otherwise).
  std::int64_t user_writes(const std::string& text,
                           std::optional<std::int64_t> chat = std::nullopt) {
    std::int64_t id;
    {
      std::lock_guard lock(mutex_);
      id = queue_locked(message_update(text, chat));
    }
    changed_.notify_all();
    return id;
  }
  // `count` message updates at once, in one hand-over to a held poll.
  void send_burst(int count) {
    {
      std::lock_guard lock(mutex_);
      // The texts message_update's trees would be written as (members in name order), put
      // together without a tree each: the stand-in's own work stays small beside the clients'.
      const std::string head = R"({"message":{"chat":{"id":)" +
                               Json(sender.value("id", std::int64_t{42})).dump() +
                               R"(,"type":"private"},"date":1767000000,"from":)" + sender.dump() +
                               R"(,"message_id":)";
      for (int i = 0; i < count; ++i) {
        const std::int64_t id = next_update_id_++;
        std::string text;
        text.reserve(head.size() + 64);
        text += head;
        text += std::to_string(++message_counter_);
        text += R"(,"text":"hello )";
        text += std::to_string(i);
        text += R"("},"update_id":)";
        text += std::to_string(id);
        text += '}';
        updates_.push_back({id, std::move(text)});
      }
    }
    changed_.notify_all();
  }
  // Updates waiting to be confirmed by a poll's offset.
  [[nodiscard]] std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return updates_.size();
  }
  // The polls held now answer at once with what waits (a client can then end its loop cleanly).
  void answer_held_polls() {
    {
      std::lock_guard lock(mutex_);
      ++release_epoch_;
    }
    changed_.notify_all();
  }
  // TCP connections accepted so far.
  [[nodiscard]] int connections() const { return server_.connections(); }
  // Polls held now.
  [[nodiscard]] int polls_held() const { return held_.load(); }

  // ---- Files: what getFile tells of `file_id` and what its address answers.
  void add_file(const std::string& file_id, const std::string& file_path, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[file_id] = {file_path, std::move(bytes)};
  }

  // ---- Faults: the next call of `method` ("*": any method) fails this way.
  void fail_next_rate_limited(const std::string& method, int retry_after_s) {
    push_fault(method, {429, "Too Many Requests: retry after " + std::to_string(retry_after_s),
                        retry_after_s});
  }
  void fail_next_server_error(const std::string& method) {
    push_fault(method, {500, "Internal Server Error", 0});
  }
  void fail_next_unauthorized(const std::string& method) {
    push_fault(method, {401, "Unauthorized", 0});
  }
  // A refusal in these words; each kEchoedRequest in them repeats the request.
  void fail_next_refusal(const std::string& method, unsigned status, const std::string& description) {
    push_fault(method, {status, description, 0, description.find(kEchoedRequest) != std::string::npos});
  }

  // ---- What was asked and sent.
  [[nodiscard]] std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  [[nodiscard]] std::vector<Call> calls_of(const std::string& method) const {
    std::vector<Call> out;
    for (auto& c : calls())
      if (c.method == method) out.push_back(c);
    return out;
  }
  [[nodiscard]] std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  [[nodiscard]] Json log_json() const {
    Json out = Json::array();
    for (auto& c : calls()) {
      Json files = Json::array();
      for (auto& f : c.files)
        files.push_back({{"name", f.name}, {"fileName", f.file_name}, {"size", f.bytes.size()}});
      out.push_back({{"method", c.method},
                     {"tokenOk", c.token_ok},
                     {"params", c.params},
                     {"files", files},
                     {"status", c.status}});
    }
    return out;
  }
  [[nodiscard]] Json sent_json() const {
    Json out = Json::array();
    for (auto& s : sent()) {
      Json files = Json::array();
      for (auto& f : s.files)
        files.push_back({{"name", f.name}, {"fileName", f.file_name}, {"bytes", f.bytes}});
      out.push_back({{"method", s.method}, {"params", s.params}, {"files", files}});
    }
    return out;
  }

 private:
  struct Fault {
    unsigned status;
    std::string description;
    int retry_after;
    bool echo = false;
  };
  struct File {
    std::string path;
    std::string bytes;
  };

  Json message_update(const std::string& text, std::optional<std::int64_t> chat) {
    return {{"message",
             {{"message_id", ++message_counter_},
              {"from", sender},
              {"chat",
               {{"id", chat.value_or(sender.value("id", std::int64_t{42}))}, {"type", "private"}}},
              {"date", 1767000000},
              {"text", text}}}};
  }
  std::int64_t queue_locked(Json update) {
    if (!update.contains("update_id")) update["update_id"] = next_update_id_++;
    const std::int64_t id = update["update_id"].get<std::int64_t>();
    next_update_id_ = std::max(next_update_id_, id + 1);
    // Written once as it is queued: a poll answers by joining the texts, so that the stand-in
    // keeps up with fast clients.
    updates_.push_back({id, update.dump()});
    return id;
  }

  void push_fault(const std::string& method, Fault f) {
    std::lock_guard lock(mutex_);
    faults_[method].push_back(std::move(f));
  }
  std::optional<Fault> take_fault_locked(const std::string& method) {
    for (const std::string& key : {method, std::string("*")}) {
      auto it = faults_.find(key);
      if (it == faults_.end() || it->second.empty()) continue;
      Fault f = it->second.front();
      it->second.pop_front();
      return f;
    }
    return std::nullopt;
  }

  static HttpReply refusal(unsigned status, const std::string& description, int retry_after = 0) {
    Json body = {{"ok", false}, {"error_code", status}, {"description", description}};
    if (retry_after > 0) body["parameters"] = {{"retry_after", retry_after}};
    // As Telegram: the wait only in the body, no Retry-After header.
    return HttpReply{status, body.dump()};
  }
  static HttpReply result(const Json& value) {
    return HttpReply{200, Json{{"ok", true}, {"result", value}}.dump()};
  }

  // Telegram takes a call's parameters from the query string, or a JSON, form or multipart body.
  static Json parameters(const HttpExchange& x, std::vector<MultipartPart>& files, bool& readable) {
    readable = true;
    Json params = Json::object();
    if (auto q = x.target.find('?'); q != std::string::npos)
      for (auto& [k, v] : form_fields(std::string_view(x.target).substr(q + 1))) params[k] = v;
    const std::string type = x.header("content-type");
    if (x.body.empty()) return params;
    if (type.starts_with("application/json")) {
      auto body = Json::parse(x.body, nullptr, false);
      if (!body.is_object()) {
        readable = false;
        return params;
      }
      for (auto& [k, v] : body.items()) params[k] = v;
    } else if (type.starts_with("application/x-www-form-urlencoded")) {
      for (auto& [k, v] : form_fields(x.body)) params[k] = v;
    } else if (type.starts_with("multipart/form-data")) {
      auto parts = parse_multipart(type, x.body);
      if (!parts) {
        readable = false;
        return params;
      }
      for (auto& p : *parts) {
        if (p.file_name.empty())
          params[p.name] = p.bytes;
        else
          files.push_back(p);
      }
      // A field may name its file part ("attach://<part>"): the part then stands as the field.
      for (auto it = params.begin(); it != params.end();) {
        const std::string ref = it->is_string() ? it->get<std::string>() : std::string();
        auto part = std::find_if(files.begin(), files.end(), [&](const MultipartPart& f) {
          return ref.starts_with("attach://") && f.name == ref.substr(9);
        });
        if (part == files.end()) {
          ++it;
          continue;
        }
        part->name = it.key();
        it = params.erase(it);
      }
    } else {
      readable = false;
    }
    return params;
  }
  // A number given as JSON or as the text of a form field; none when it is neither.
  static std::optional<std::int64_t> integer(const Json& params, const char* name) {
    auto it = params.find(name);
    if (it == params.end() || it->is_null()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_string()) {
      try {
        std::size_t used = 0;
        const std::string s = it->get<std::string>();
        const long long v = std::stoll(s, &used);
        if (used == s.size()) return v;
      } catch (...) {
      }
    }
    return std::nullopt;
  }

  HttpReply answer(const HttpExchange& x) {
    Call call;
    call.http_method = x.method;
    call.content_type = x.header("content-type");
    const std::string path = x.target.substr(0, x.target.find('?'));
    const std::string file_prefix = "/file/bot";
    // A file download: /file/bot<token>/<file_path>.
    if (path.starts_with(file_prefix)) {
      const std::string rest = path.substr(file_prefix.size());
      call.token_ok = rest.starts_with(token + "/");
      std::lock_guard lock(mutex_);
      HttpReply reply = refusal(404, "Not Found");
      if (!call.token_ok) {
        reply = refusal(401, "Unauthorized");
      } else {
        const std::string file_path = rest.substr(token.size() + 1);
        for (auto& [id, f] : files_)
          if (f.path == file_path) reply = HttpReply{200, f.bytes, "application/octet-stream"};
      }
      call.params = {{"path", call.token_ok ? rest.substr(token.size() + 1) : std::string()}};
      call.status = reply.status;
      calls_.push_back(std::move(call));
      return reply;
    }
    std::string method;
    if (path.starts_with("/bot")) {
      const auto slash = path.find('/', 4);
      if (slash != std::string::npos) {
        call.token_ok = path.compare(4, slash - 4, token) == 0;
        method = path.substr(slash + 1);
      }
    }
    call.method = method;
    bool readable = true;
    call.params = parameters(x, call.files, readable);
    // Logged as it comes, so that a held poll shows while it waits; its status once answered.
    std::size_t at;
    {
      std::lock_guard lock(mutex_);
      at = calls_.size();
      calls_.push_back(call);
    }
    HttpReply reply = dispatch(call, readable);
    std::lock_guard lock(mutex_);
    calls_[at].status = reply.status;
    return reply;
  }

  HttpReply dispatch(const Call& call, bool readable) {
    if (call.method.empty()) return refusal(404, "Not Found");
    if (!call.token_ok) return refusal(401, "Unauthorized");
    {
      std::lock_guard lock(mutex_);
      if (auto f = take_fault_locked(call.method)) {
        HttpReply reply = refusal(f->status, f->description, f->retry_after);
        reply.echo = f->echo;
        return reply;
      }
    }
    if (!readable) return refusal(400, "Bad Request: can't parse request parameters");
    const Json& p = call.params;
    if (call.method == "getMe")
      return result({{"id", bot_id},
                     {"is_bot", true},
                     {"first_name", first_name},
                     {"username", username},
                     {"can_join_groups", true},
                     {"can_read_all_group_messages", false},
                     {"supports_inline_queries", false}});
    if (call.method == "deleteWebhook" || call.method == "setMyCommands") return result(true);
    if (call.method == "getUpdates") return get_updates(p);
    if (call.method == "sendMessage" || call.method == "sendPhoto" ||
        call.method == "sendDocument") {
      const bool text = call.method == "sendMessage";
      if (!p.contains("chat_id")) return refusal(400, "Bad Request: chat_id is empty");
      if (text &&
          (!p.contains("text") || !p["text"].is_string() || p["text"].get<std::string>().empty()))
        return refusal(400, "Bad Request: message text is empty");
      const char* field = call.method == "sendPhoto" ? "photo" : "document";
      if (!text && call.files.empty() && !p.contains(field))
        return refusal(400, std::string("Bad Request: there is no ") + field + " in the request");
      if (text && p["text"].get<std::string>().size() > 4096)
        return refusal(400, "Bad Request: message is too long");
      std::lock_guard lock(mutex_);
      sent_.push_back({call.method, p, call.files});
      Json message = {
          {"message_id", ++message_counter_},
          {"from",
           {{"id", bot_id}, {"is_bot", true}, {"first_name", first_name}, {"username", username}}},
          {"chat", {{"id", p["chat_id"]}, {"type", "private"}}},
          {"date", 1767000000}};
      if (text) message["text"] = p["text"];
      if (p.contains("caption")) message["caption"] = p["caption"];
      if (!text) message[field] = {{"file_id", "sent-" + std::to_string(message_counter_)}};
      return result(message);
    }
    if (call.method == "getFile") {
      auto id = p.find("file_id");
      if (id == p.end() || !id->is_string()) return refusal(400, "Bad Request: file_id is empty");
      std::lock_guard lock(mutex_);
      auto f = files_.find(id->get<std::string>());
      if (f == files_.end()) return refusal(400, "Bad Request: invalid file_id");
      return result({{"file_id", f->first},
                     {"file_unique_id", "u-" + f->first},
                     {"file_size", f->second.bytes.size()},
                     {"file_path", f->second.path}});
    }
    return refusal(404, "Not Found");
  }

  // Confirms what the offset passes, then answers what waits from it, or holds the poll until
  // something comes, its timeout passes, a newer poll ends it (409) or the stand-in stops.
  HttpReply get_updates(const Json& p) {
    const auto offset = integer(p, "offset");
    const std::int64_t limit = std::clamp<std::int64_t>(integer(p, "limit").value_or(100), 1, 100);
    const std::int64_t timeout_s =
        std::clamp<std::int64_t>(integer(p, "timeout").value_or(0), 0, 50);
    std::unique_lock lock(mutex_);
    const std::uint64_t mine = ++poll_generation_;
    const std::uint64_t epoch = release_epoch_;
    changed_.notify_all();  // ends the poll held before this one
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    ++held_;
    for (;;) {
      if (offset && *offset > 0)
        while (!updates_.empty() && updates_.front().id < *offset) updates_.pop_front();
      // A negative offset asks for the last updates only; earlier ones are forgotten.
      if (offset && *offset < 0)
        while (static_cast<std::int64_t>(updates_.size()) > -*offset) updates_.pop_front();
      if (!updates_.empty() || stopped_ || release_epoch_ != epoch ||
          std::chrono::steady_clock::now() >= until)
        break;
      changed_.wait_until(lock, until);
      if (poll_generation_ != mine) {
        --held_;
        return refusal(
            409,
            "Conflict: terminated by other getUpdates request; make sure that only one bot "
            "instance is running");
      }
    }
    --held_;
    std::string body = R"({"ok":true,"result":[)";
    std::int64_t listed = 0;
    for (auto& u : updates_) {
      if (listed == limit) break;
      if (listed++ > 0) body += ',';
      body += u.text;
    }
    body += "]}";
    return HttpReply{200, std::move(body)};
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  struct Update {
    std::int64_t id;
    std::string text;
  };
  std::deque<Update> updates_;
  std::int64_t next_update_id_ = 700000001;
  std::int64_t message_counter_ = 0;
  std::uint64_t poll_generation_ = 0;
  std::uint64_t release_epoch_ = 0;
  std::atomic<int> held_{0};
  std::map<std::string, File> files_;
  std::map<std::string, std::deque<Fault>> faults_;
  std::vector<Call> calls_;
  std::vector<Sent> sent_;
  // Last: its handler uses the members above.
  LoopbackTlsServer server_;
};

}  // namespace talvick::test
