// A Trello REST 1 peer for tests: a state model of boards, lists (ordered by "pos") and cards,
// the routes the Trello steps use, a request log, a queue of faults to answer next (429 with
// Retry-After, 5xx, an expired token) and a check of the OAuth header the accounts service
// sends. Serve it from a LoopbackTlsServer: `server(ca, [&](auto& x) { return peer.handle(x); })`.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/url.h"
#include "tests/support/loopback_http.h"

namespace talvick::test {

// Answers HTTP exchanges from boards, lists, cards and actions held in memory, so a test can set
// up state, let a client talk to it and read back both the state and the request log. handle()
// logs the request, checks the authorization header, serves a queued fault if there is one, then
// tries the routes from top to bottom and ends in a 404. Requests that change something record an
// action through add_action(), which keeps the feed newest first for the polling route. Every
// public method except the constructor takes mutex_; the private helpers do not, so they may be
// called only with it held, and one public method must not call another.
class TrelloPeer {
 public:
  // Lists are answered in the order they were added; pos is only passed along, and a null pos
  // leaves the key out of the answer altogether.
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
    std::vector<std::string> members;
    // Sent as an explicit JSON null when unset, so the key is present in a card's full answer.
    nlohmann::json due = nullptr;
    bool due_complete = false;
    bool closed = false;
    std::string desc;
  };
  // Members are stored per board, so a person on two boards has to be added once for each.
  struct Member {
    std::string id;
    std::string full_name;
    std::string username;
  };

  // Both values go into the authorization header that handle() expects, so the client under test
  // must be given the same pair.
  explicit TrelloPeer(std::string key = "key1", std::string token = "tr-tok")
      : key_(std::move(key)), token_(std::move(token)) {}

  void add_list(List list) {
    std::lock_guard guard(mutex_);
    lists_.push_back(std::move(list));
  }
  // Puts a card in place without an action, so it shows up in card listings while the board's feed
  // stays silent; create_card() does both.
  void add_card(Card card) {
    std::lock_guard guard(mutex_);
    cards_.push_back(std::move(card));
  }
  // Add members before the actions they author: add_action() copies their names into the action
  // when it is recorded, and members added later do not change it.
  void add_member(const std::string& board, Member m) {
    std::lock_guard guard(mutex_);
    members_[board].push_back(std::move(m));
  }
  // Naming a board is what makes it exist for the boards routes: without a name it is left out of
  // the account's boards and its own address answers 404. The lists, cards and actions routes do
  // not look at the name.
  void set_board_name(const std::string& board, std::string name) {
    std::lock_guard guard(mutex_);
    board_names_[board] = std::move(name);
  }
  // This id also signs the actions that come from requests to handle(). Actions recorded earlier
  // keep the id they had.
  void set_me(std::string id) {
    std::lock_guard guard(mutex_);
    me_ = std::move(id);
  }
  // Somebody else moves a card in Trello (an "updateCard" action at `date` when given).
  void move_card(const std::string& ref, const std::string& list, const std::string& date = "") {
    std::lock_guard guard(mutex_);
    Card* c = find_card(ref);
    if (!c) return;
    // Copied before the assignment below, since both listBefore and old.idList need the list the
    // card came from.
    const std::string before = c->list;
    c->list = list;
    // Without a date the card moves silently, so only a reader of the card or its list can notice.
    // With one, card_json() runs after the move and the action's card already carries the new
    // idList.
    if (!date.empty())
      add_action(c->board, "updateCard", date, "m-other",
                 {{"card", card_json(*c)}, {"listBefore", {{"id", before}}}, {"listAfter", {{"id", list}}},
                  {"old", {{"idList", before}}}});
  }
  // A comment on a card, by a member, at an RFC 3339 time.
  void comment(const std::string& ref, const std::string& id, const std::string& by,
               const std::string& date) {
    std::lock_guard guard(mutex_);
    Card* c = find_card(ref);
    if (!c) return;
    // The caller picks the id, so a test can use it later as the "since" or "before" of a feed
    // request.
    add_action(c->board, "commentCard", date, by, {{"card", {{"id", c->id}, {"name", c->name}}}, {"text", "hi"}}, id);
  }
  // Many actions at once, for paging (ids "bulk-N", newest first).
  void add_bulk_comments(const std::string& board, const std::string& card_id, int n,
                         const std::string& date) {
    std::lock_guard guard(mutex_);
    // All n share one date and add_action() puts a new entry ahead of equal dates, so with n = 3
    // the feed reads bulk-2, bulk-1, bulk-0.
    for (int i = 0; i < n; ++i)
      add_action(board, "commentCard", date, "m-other", {{"card", {{"id", card_id}}}},
                 "bulk-" + std::to_string(i));
  }
  [[nodiscard]] std::string card_list(const std::string& ref) {
    std::lock_guard guard(mutex_);
    Card* c = find_card(ref);
    // An unknown card gives an empty string, the same as a card whose list is empty.
    return c ? c->list : std::string();
  }
  // A board the account can open only by its address.
  void close_board(const std::string& board) {
    std::lock_guard guard(mutex_);
    // Hides the board only from a boards request with filter=open; other filters still list it,
    // and its own address still answers if it has a name.
    closed_boards_.insert(board);
  }
  // Somebody else adds a card (a "createCard" action), at an automatic time unless given.
  void create_card(Card card, const std::string& by = "m-other", std::string date = "") {
    std::lock_guard guard(mutex_);
    // A date given by the caller leaves the automatic clock where it was.
    if (date.empty()) date = next_date();
    // Copied, not moved, because the action built below still reads the card.
    cards_.push_back(card);
    add_action(card.board, "createCard", date, by,
               {{"card", {{"id", card.id}, {"name", card.name}, {"idShort", 1}}},
                {"list", {{"id", card.list}, {"name", list_name(card.list)}}}});
  }
  // Somebody else changes a card's field ("name", "desc", "due", "dueComplete", "closed"): an
  // "updateCard" action whose data.old holds the value before.
  void change_card(const std::string& ref, const std::string& field, const nlohmann::json& value,
                   const std::string& by = "m-other") {
    std::lock_guard guard(mutex_);
    Card* c = find_card(ref);
    if (!c) return;
    // The old value has to be read before the assignments below. Field names are the keys of
    // card_json(), so setting a due date on a card without one records old as {"due": null}.
    nlohmann::json before = card_json(*c)[field == "desc" ? "desc" : field];
    if (field == "name") c->name = value.get<std::string>();
    if (field == "desc") c->desc = value.get<std::string>();
    if (field == "due") c->due = value;
    if (field == "dueComplete") c->due_complete = value.get<bool>();
    if (field == "closed") c->closed = value.get<bool>();
    // Built after the change, so renaming a card puts the new name in data.card and the former one
    // only in data.old.
    add_action(c->board, "updateCard", next_date(), by,
               {{"card", {{"id", c->id}, {"name", c->name}}},
                {"list", {{"id", c->list}, {"name", list_name(c->list)}}},
                {"old", {{field, before}}}});
  }
  // Somebody moves a card at an automatic time ("updateCard" with listBefore and listAfter).
  void move_card_now(const std::string& ref, const std::string& list) {
    std::lock_guard guard(mutex_);
    Card* c = find_card(ref);
    if (!c) return;
    const std::string before = c->list;
    c->list = list;
    // Unlike move_card(), this always records an action, and the action carries the names of both
    // lists next to their ids.
    add_action(c->board, "updateCard", next_date(), "m-other",
               {{"card", {{"id", c->id}, {"name", c->name}}},
                {"listBefore", {{"id", before}, {"name", list_name(before)}}},
                {"listAfter", {{"id", list}, {"name", list_name(list)}}},
                {"old", {{"idList", before}}}});
  }
  void comment_now(const std::string& ref, const std::string& text, const std::string& by = "m-other") {
    std::lock_guard guard(mutex_);
    Card* c = find_card(ref);
    if (!c) return;
    add_action(c->board, "commentCard", next_date(), by,
               {{"card", {{"id", c->id}, {"name", c->name}, {"shortLink", c->short_link}}},
                {"list", {{"id", c->list}, {"name", list_name(c->list)}}},
                {"text", text}});
  }
  void delete_card(const std::string& ref) {
    std::lock_guard guard(mutex_);
    // Actions about the card stay in the feed and no new one is recorded, so a poller can still
    // meet a card whose own address now answers 404.
    std::erase_if(cards_, [&](const Card& c) { return c.id == ref || c.short_link == ref; });
  }
  // Comment texts on a card, oldest first, as "author: text".
  [[nodiscard]] std::vector<std::string> comments_on(const std::string& ref) {
    std::lock_guard guard(mutex_);
    std::vector<std::string> out;
    Card* c = find_card(ref);
    if (!c) return out;
    // actions_ is newest first, so walking it backwards gives the oldest comment first. Matching
    // uses the full id found above, which lets the caller pass a short link too.
    for (auto it = actions_.rbegin(); it != actions_.rend(); ++it)
      if (it->type == "commentCard" && it->json["data"]["card"]["id"] == c->id)
        out.push_back(it->json["idMemberCreator"].get<std::string>() + ": " +
                      it->json["data"]["text"].get<std::string>());
    return out;
  }
  // Returns a copy, which stays valid after the lock is released; a pointer into cards_ could
  // dangle as soon as another request adds a card.
  [[nodiscard]] std::optional<Card> card(const std::string& ref) {
    std::lock_guard guard(mutex_);
    Card* c = find_card(ref);
    return c ? std::optional<Card>(*c) : std::nullopt;
  }
  // The full targets (path and query) of every request, in order.
  [[nodiscard]] std::vector<std::string> targets() {
    // Each entry starts with the method, as in "GET /1/boards/b1/lists?fields=name", and the
    // target is kept as it arrived, before any decoding.
    std::lock_guard guard(mutex_);
    return targets_;
  }
  // The bodies of the requests that had one, in order.
  [[nodiscard]] std::vector<std::string> bodies() {
    std::lock_guard guard(mutex_);
    return bodies_;
  }
  // Empties the three request logs only. Queued faults, cards, actions and the id and date
  // counters carry on, so a test can clear the log between two phases.
  void clear_log() {
    std::lock_guard guard(mutex_);
    log_.clear();
    targets_.clear();
    bodies_.clear();
  }

  // The next request gets this answer instead.
  void fail_next(HttpReply reply) {
    std::lock_guard guard(mutex_);
    // Faults are served first in, first out, one per request. A request with a wrong authorization
    // header gets its 401 first and leaves the queue untouched.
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
    // The added space makes the whole method match, so count("P") does not count POST or PUT.
    for (const auto& l : log_) n += l.starts_with(method + " ") ? 1 : 0;
    return n;
  }

  HttpReply handle(const HttpExchange& x) {
    // Held for the whole request, so parallel connections are answered one at a time and each sees
    // a finished state.
    std::lock_guard guard(mutex_);
    // Without a "?" find() returns npos, and substr() then yields the whole target.
    const std::string path = x.target.substr(0, x.target.find('?'));
    std::map<std::string, std::string> query;
    if (auto q = x.target.find('?'); q != std::string::npos) {
      std::string rest = x.target.substr(q + 1);
      for (std::size_t at = 0; at <= rest.size();) {
        std::size_t end = rest.find('&', at);
        if (end == std::string::npos) end = rest.size();
        // Pairs are split before decoding, so an encoded "&" or "=" inside a value stays part of
        // it. For "a=1&b=2" the pieces are [0,3) and [4,7), then at becomes 8 and the loop ends.
        // Pieces without "=" are dropped, and the last of repeated names wins.
        std::string pair = rest.substr(at, end - at);
        auto eq = pair.find('=');
        if (eq != std::string::npos)
          query[core::percent_decode(pair.substr(0, eq))] = core::percent_decode(pair.substr(eq + 1));
        at = end + 1;
      }
    }
    // Logged ahead of the checks below, so refused requests and those answered by a fault are
    // counted as well.
    log_.push_back(x.method + " " + path);
    targets_.push_back(x.method + " " + x.target);
    if (!x.body.empty()) bodies_.push_back(x.body);
    // Compared as one exact string: the order of the parameters, the quotes and the single space
    // after the comma all matter.
    if (x.header("authorization") !=
        "OAuth oauth_consumer_key=\"" + key_ + "\", oauth_token=\"" + token_ + "\"")
      return {401, "invalid token", "text/plain"};
    if (!faults_.empty()) {
      HttpReply r = faults_.front();
      faults_.erase(faults_.begin());
      return r;
    }
    std::vector<std::string> seg;
    // Starts at 1 to skip the leading slash: "/1/cards/ab" becomes "1", "cards", "ab". A trailing
    // slash adds an empty last segment, which changes the count the routes match on. Decoding
    // after the split keeps an encoded slash within its segment.
    for (std::size_t at = 1; at <= path.size();) {
      std::size_t end = path.find('/', at);
      if (end == std::string::npos) end = path.size();
      seg.push_back(core::percent_decode(path.substr(at, end - at)));
      at = end + 1;
    }
    if (seg.size() < 2 || seg[0] != "1") return {404, "not found", "text/plain"};
    if (x.method == "GET" && seg.size() == 4 && seg[1] == "members" && seg[2] == "me" &&
        seg[3] == "boards") {
      nlohmann::json out = nlohmann::json::array();
      // board_names_ is a map, so boards come out sorted by id and not in the order they were
      // named.
      for (const auto& [id, name] : board_names_)
        if (query["filter"] != "open" || !closed_boards_.contains(id))
          out.push_back({{"id", id}, {"name", name}});
      // Every answer ends with one entry whose id is a number, so a client has to cope with an id
      // that is not text. Count one more entry than there are boards.
      out.push_back({{"id", 7}, {"name", "no text id"}});
      return {200, out.dump()};
    }
    if (x.method == "GET" && seg.size() == 3 && seg[1] == "members" && seg[2] == "me")
      return {200, nlohmann::json{{"id", me_}}.dump()};
    // Must stay ahead of the next route: there operator[] on board_names_ would create an unknown
    // board with an empty name instead of refusing it.
    if (x.method == "GET" && seg.size() == 3 && seg[1] == "boards" && !board_names_.contains(seg[2]))
      return {404, "The requested resource was not found.", "text/plain"};
    if (x.method == "GET" && seg.size() == 3 && seg[1] == "boards")
      return {200, only_fields({{"id", seg[2]}, {"name", board_names_[seg[2]]}}, query).dump()};
    if (x.method == "GET" && seg.size() == 4 && seg[1] == "boards" && seg[3] == "members") {
      nlohmann::json out = nlohmann::json::array();
      // A board without members answers 200 with an empty array, whether or not it has a name.
      for (const Member& m : members_[seg[2]])
        out.push_back(only_fields(
            {{"id", m.id}, {"fullName", m.full_name}, {"username", m.username}}, query));
      return {200, out.dump()};
    }
    if (x.method == "GET" && seg.size() == 4 && (seg[1] == "boards" || seg[1] == "lists") &&
        seg[3] == "cards") {
      nlohmann::json out = nlohmann::json::array();
      // One loop serves both routes; the segment decides whether the card's board or its list is
      // compared. Closed cards are left out here but still answer at their own address.
      for (const Card& c : cards_)
        if ((seg[1] == "boards" ? c.board : c.list) == seg[2] && !c.closed)
          out.push_back(only_fields(card_json(c), query));
      return {200, out.dump()};
    }
    if (x.method == "GET" && seg.size() == 4 && seg[1] == "boards" && seg[3] == "actions") {
      // Commas on both ends make each type match whole. With "commentCard,updateCard:idList" a
      // plain updateCard is not found, so such an action passes only through the second test, when
      // its data has listAfter. A missing filter matches no type.
      const std::string filter = "," + query["filter"] + ",";
      std::string since = query["since"];
      // "since" names an action (newer ones only) or a date.
      std::optional<std::size_t> since_at;
      // If an action has this id, its index marks where to stop. Otherwise since_at stays empty
      // and the value is compared as a date; a missing "since" is an empty string, which no date
      // sorts below.
      for (std::size_t i = 0; i < actions_.size(); ++i)
        if (actions_[i].json["id"] == since) since_at = i;
      const std::size_t limit = query.contains("limit") ? std::stoul(query["limit"]) : 50;
      // Paging: entries are skipped up to and including the one named by "before". With a3, a2, a1
      // and limit=2 the first page is a3, a2, and before=a2 then gives a1. An id that is not in
      // the feed gives an empty page.
      bool past_before = !query.contains("before");
      nlohmann::json out = nlohmann::json::array();
      for (std::size_t i = 0; i < actions_.size(); ++i) {  // newest first
        const Action& a = actions_[i];
        // Everything from this index on is the named action or older, so the walk can stop; the
        // named action itself is not repeated.
        if (since_at && i >= *since_at) break;
        if (!past_before) {
          past_before = a.json["id"] == query["before"];
          continue;
        }
        if (a.board != seg[2]) continue;
        const bool type_ok =
            filter.find("," + a.type + ",") != std::string::npos ||
            (filter.find(",updateCard:idList,") != std::string::npos && a.type == "updateCard" &&
             a.json["data"].contains("listAfter"));
        // Dates are compared as text, which follows time order as long as they share one
        // zero-padded UTC form.
        if (!type_ok || (!since_at && a.json["date"].get<std::string>() < since)) continue;
        out.push_back(a.json);
        if (out.size() == limit) break;
      }
      return {200, out.dump()};
    }
    if (x.method == "GET" && seg.size() == 4 && seg[1] == "boards" && seg[3] == "lists") {
      nlohmann::json out = nlohmann::json::array();
      for (const List& l : lists_)
        if (l.board == seg[2]) {
          nlohmann::json o = {{"id", l.id}, {"name", l.name}};
          if (!l.pos.is_null()) o["pos"] = l.pos;
          out.push_back(only_fields(std::move(o), query));
        }
      return {200, out.dump()};
    }
    if (x.method == "POST" && seg.size() == 2 && seg[1] == "cards") {
      // With exceptions turned off a malformed body yields a discarded value, which is not an
      // object, so it falls into the 400 below.
      auto body = nlohmann::json::parse(x.body, nullptr, false);
      if (!body.is_object() || !body.contains("idList") || !body["idList"].is_string() ||
          !body.contains("name") || !body["name"].is_string())
        return {400, "invalid value for idList", "text/plain"};
      const List* target = nullptr;
      for (const List& l : lists_)
        if (l.id == body["idList"]) target = &l;
      if (!target) return {400, "invalid value for idList", "text/plain"};
      Card c;
      // The first card created this way gets an id ending in 01 and the short link NewC0001. Cards
      // a test adds itself should use other ids, since find_card() returns the first match.
      const int n = ++card_number_;
      c.id = fmt_number("6a00000000000000000000", n, 2);
      c.short_link = fmt_number("NewC", n, 4);
      c.board = target->board;
      c.list = target->id;
      c.name = body["name"];
      c.desc = body.value("desc", "");
      c.due = body.contains("due") ? body["due"] : nlohmann::json(nullptr);
      cards_.push_back(c);
      // Signed with me_, so the client's own cards come back to it in the feed and it must tell
      // them from other people's.
      add_action(c.board, "createCard", next_date(), me_,
                 {{"card", {{"id", c.id}, {"name", c.name}}}, {"list", {{"id", c.list}, {"name", target->name}}}});
      return {200, card_json(c).dump()};
    }
    if (seg.size() >= 3 && seg[1] == "cards") {
      // The pointer stays valid through the routes below because none of them adds or removes a
      // card.
      Card* card = find_card(seg[2]);
      if (!card) return {404, "The requested resource was not found.", "text/plain"};
      if (x.method == "GET" && seg.size() == 3)
        return {200, only_fields(card_json(*card), query).dump()};
      if (x.method == "GET" && seg.size() == 4 && seg[3] == "members") {
        nlohmann::json out = nlohmann::json::array();
        // The answer follows the order of the card's member ids. An id that is not a member of the
        // card's own board is left out.
        for (const std::string& id : card->members)
          for (const auto& [b, members] : members_)
            for (const Member& m : members)
              if (m.id == id && b == card->board)
                out.push_back(only_fields(
                    {{"id", m.id}, {"fullName", m.full_name}, {"username", m.username}}, query));
        return {200, out.dump()};
      }
      if (x.method == "POST" && seg.size() == 5 && seg[3] == "actions" && seg[4] == "comments") {
        auto body = nlohmann::json::parse(x.body, nullptr, false);
        if (!body.is_object() || !body.contains("text") || !body["text"].is_string())
          return {400, "invalid value for text", "text/plain"};
        // Shares its counter with the automatic "a" ids, so a sequence may run a1, c-own-2, a3.
        const std::string id = "c-own-" + std::to_string(++action_number_);
        add_action(card->board, "commentCard", next_date(), me_,
                   {{"card", {{"id", card->id}, {"name", card->name}, {"shortLink", card->short_link}}},
                    {"list", {{"id", card->list}, {"name", list_name(card->list)}}},
                    {"text", body["text"]}},
                   id);
        // Answers the stored action, not the request's data, because add_action() may have added
        // memberCreator to it.
        for (const Action& a : actions_)
          if (a.json["id"] == id) return {200, a.json.dump()};
      }
      if (x.method == "GET" && seg.size() == 4 && seg[3] == "list") {
        for (const List& l : lists_)
          if (l.id == card->list) return {200, nlohmann::json{{"id", l.id}, {"name", l.name}}.dump()};
        return {404, "not found", "text/plain"};
      }
      // The only change supported over PUT is a move: a body without a text idList gets a 400, and
      // any other field in it is ignored.
      if (x.method == "PUT" && seg.size() == 3) {
        auto body = nlohmann::json::parse(x.body, nullptr, false);
        if (!body.is_object() || !body.contains("idList") || !body["idList"].is_string())
          return {400, "invalid value for idList", "text/plain"};
        const std::string to = body["idList"];
        const List* target = nullptr;
        for (const List& l : lists_)
          if (l.id == to) target = &l;
        if (!target) return {400, "invalid value for idList", "text/plain"};
        const std::string before = card->list;
        card->list = target->id;
        // The board follows the target list, so a move across boards is recorded in the feed of
        // the board the card arrives on.
        card->board = target->board;
        add_action(card->board, "updateCard", next_date(), me_,
                   {{"card", {{"id", card->id}, {"name", card->name}}},
                    {"listBefore", {{"id", before}, {"name", list_name(before)}}},
                    {"listAfter", {{"id", target->id}, {"name", target->name}}},
                    {"old", {{"idList", before}}}});
        return {200, card_json(*card).dump()};
      }
    }
    return {404, "not found", "text/plain"};
  }

 private:
  // board and type repeat what the feed route filters on; json is the object sent to the client as
  // it stands.
  struct Action {
    std::string board;
    std::string type;
    nlohmann::json json;
  };
  // Trello's "fields": the object's id and the fields named, or every field without the
  // parameter (or with "all").
  static nlohmann::json only_fields(nlohmann::json object,
                                    const std::map<std::string, std::string>& query) {
    auto fields = query.find("fields");
    if (fields == query.end() || fields->second == "all") return object;
    nlohmann::json out = nlohmann::json::object();
    // The commas keep a name from matching inside a longer one: "fullName" does not bring in
    // "name". An empty fields value leaves just the id.
    const std::string wanted = "," + fields->second + ",";
    for (auto& [name, value] : object.items())
      if (name == "id" || wanted.find("," + name + ",") != std::string::npos)
        out[name] = std::move(value);
    return out;
  }
  // The one place where a card takes its REST form, so listings, single reads and the answers to
  // POST and PUT agree on the keys.
  static nlohmann::json card_json(const Card& c) {
    return {{"id", c.id},       {"name", c.name},          {"idList", c.list},
            {"idBoard", c.board}, {"idMembers", c.members}, {"due", c.due},
            {"dueComplete", c.due_complete}, {"closed", c.closed},
            {"shortUrl", "https://trello.com/c/" + c.short_link}, {"shortLink", c.short_link},
            {"desc", c.desc}};
  }
  std::string list_name(const std::string& id) const {
    for (const List& l : lists_)
      if (l.id == id) return l.name;
    return {};
  }
  // Automatic action times, one second apart and after every fixed test date.
  std::string next_date() {
    const int n = ++date_number_;
    char text[40];
    // The first call gives 00:00:01 and call 3661 gives 01:01:01. Zero padding keeps text order
    // equal to time order, which add_action() relies on; the time of day starts over after 86400
    // calls.
    std::snprintf(text, sizeof text, "2030-01-01T%02d:%02d:%02d.000Z", n / 3600 % 24, n / 60 % 60, n % 60);
    return text;
  }
  // Pads with zeros up to the width and never cuts: 7 at width 4 becomes 0007, while 12345 stays
  // whole.
  static std::string fmt_number(const std::string& prefix, int n, int width) {
    std::string digits = std::to_string(n);
    while (static_cast<int>(digits.size()) < width) digits.insert(digits.begin(), '0');
    return prefix + digits;
  }
  void add_action(const std::string& board, const std::string& type, const std::string& date,
                  const std::string& by, nlohmann::json data, std::string id = "") {
    if (id.empty()) id = "a" + std::to_string(++action_number_);
    nlohmann::json a = {{"id", id}, {"type", type}, {"date", date}, {"idMemberCreator", by},
                        {"data", std::move(data)}};
    // Members of all boards are searched. An author found on none leaves the action with
    // idMemberCreator alone.
    for (const auto& [b, members] : members_)
      for (const Member& m : members)
        if (m.id == by) a["memberCreator"] = {{"id", m.id}, {"fullName", m.full_name}, {"username", m.username}};
    // Newest first, as Trello answers.
    auto at = std::find_if(actions_.begin(), actions_.end(), [&](const Action& x) {
      return x.json["date"].get<std::string>() <= date;
    });
    // Inserts before the first entry that is not newer: a date of 2 goes between 3 and 1, and
    // among equal dates the latest added comes first. A backdated action thus lands at its place
    // in time and not at the head.
    actions_.insert(at, Action{board, type, std::move(a)});
  }
  // Accepts the full id or the short link and returns null for neither. The pointer goes into
  // cards_, so it must not be kept across a push_back or an erase.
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
  std::vector<Action> actions_;
  std::map<std::string, std::vector<Member>> members_;
  std::map<std::string, std::string> board_names_;
  std::string me_ = "m-me";
  int action_number_ = 0;
  int card_number_ = 0;
  // Advanced by next_date() alone and never set back, so automatic dates keep rising within a
  // test.
  int date_number_ = 0;
  std::set<std::string> closed_boards_;
  std::vector<std::string> targets_;
  std::vector<std::string> bodies_;
};

}  // namespace talvick::test
