// A Trello REST 1 peer for tests: a state model of boards, lists (ordered by "pos") and cards,
// the routes the Trello steps use, a request log, a queue of faults to answer next (429 with
// Retry-After, 5xx, an expired token) and a check of the OAuth header the accounts service
// sends. Serve it from a LoopbackTlsServer: `server(ca, [&](auto& x) { return peer.handle(x); })`.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/url.h"
#include "tests/support/loopback_http.h"

namespace talvick::test {

class TrelloPeer {
 public:
  struct List {
    std::string id;
    std::string board;
    std::string name;
    nlohmann::json pos;  // a number, or null for a list Trello answers without one
  };
  struct Card {
    std::string id;          // 24 characters
    std::string short_link;  // 8 characters
    std::string board;
    std::string list;
    std::string name;
  };

  explicit TrelloPeer(std::string key = "key1", std::string token = "tr-tok")
      : key_(std::move(key)), token_(std::move(token)) {}

  void add_list(List list) {
    std::lock_guard guard(mutex_);
    lists_.push_back(std::move(list));
  }
  void add_card(Card card) {
    std::lock_guard guard(mutex_);
    cards_.push_back(std::move(card));
  }
  // Somebody else moves a card in Trello.
  void move_card(const std::string& ref, const std::string& list) {
    std::lock_guard guard(mutex_);
    if (Card* c = find_card(ref)) c->list = list;
  }
  [[nodiscard]] std::string card_list(const std::string& ref) {
    std::lock_guard guard(mutex_);
    Card* c = find_card(ref);
    return c ? c->list : std::string();
  }
  // The next request gets this answer instead.
  void fail_next(HttpReply reply) {
    std::lock_guard guard(mutex_);
    faults_.push_back(std::move(reply));
  }
  // "METHOD /path" of every request, in order.
  [[nodiscard]] std::vector<std::string> log() {
    std::lock_guard guard(mutex_);
    return log_;
  }
  [[nodiscard]] int count(const std::string& method) {
    std::lock_guard guard(mutex_);
    int n = 0;
    for (const auto& l : log_) n += l.starts_with(method + " ") ? 1 : 0;
    return n;
  }

  HttpReply handle(const HttpExchange& x) {
    std::lock_guard guard(mutex_);
    const std::string path = x.target.substr(0, x.target.find('?'));
    log_.push_back(x.method + " " + path);
    if (x.header("authorization") !=
        "OAuth oauth_consumer_key=\"" + key_ + "\", oauth_token=\"" + token_ + "\"")
      return {401, "invalid token", "text/plain"};
    if (!faults_.empty()) {
      HttpReply r = faults_.front();
      faults_.erase(faults_.begin());
      return r;
    }
    std::vector<std::string> seg;
    for (std::size_t at = 1; at <= path.size();) {
      std::size_t end = path.find('/', at);
      if (end == std::string::npos) end = path.size();
      seg.push_back(core::percent_decode(path.substr(at, end - at)));
      at = end + 1;
    }
    if (seg.size() < 2 || seg[0] != "1") return {404, "not found", "text/plain"};
    if (x.method == "GET" && seg.size() == 4 && seg[1] == "boards" && seg[3] == "lists") {
      nlohmann::json out = nlohmann::json::array();
      for (const List& l : lists_)
        if (l.board == seg[2]) {
          nlohmann::json o = {{"id", l.id}, {"name", l.name}};
          if (!l.pos.is_null()) o["pos"] = l.pos;
          out.push_back(o);
        }
      return {200, out.dump()};
    }
    if (seg.size() >= 3 && seg[1] == "cards") {
      Card* card = find_card(seg[2]);
      if (!card) return {404, "The requested resource was not found.", "text/plain"};
      if (x.method == "GET" && seg.size() == 3)
        return {200, nlohmann::json{{"id", card->id}, {"idList", card->list}, {"idBoard", card->board}}.dump()};
      if (x.method == "GET" && seg.size() == 4 && seg[3] == "list") {
        for (const List& l : lists_)
          if (l.id == card->list) return {200, nlohmann::json{{"id", l.id}, {"name", l.name}}.dump()};
        return {404, "not found", "text/plain"};
      }
      if (x.method == "PUT" && seg.size() == 3) {
        auto body = nlohmann::json::parse(x.body, nullptr, false);
        if (!body.is_object() || !body.contains("idList") || !body["idList"].is_string())
          return {400, "invalid value for idList", "text/plain"};
        const std::string to = body["idList"];
        const List* target = nullptr;
        for (const List& l : lists_)
          if (l.id == to) target = &l;
        if (!target) return {400, "invalid value for idList", "text/plain"};
        card->list = target->id;
        card->board = target->board;
        return {200, nlohmann::json{{"id", card->id}, {"idList", card->list}}.dump()};
      }
    }
    return {404, "not found", "text/plain"};
  }

 private:
  Card* find_card(const std::string& ref) {
    for (Card& c : cards_)
      if (c.id == ref || c.short_link == ref) return &c;
    return nullptr;
  }
  std::string key_;
  std::string token_;
  std::mutex mutex_;
  std::vector<List> lists_;
  std::vector<Card> cards_;
  std::vector<HttpReply> faults_;
  std::vector<std::string> log_;
};

}  // namespace talvick::test
