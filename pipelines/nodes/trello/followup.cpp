/*
 * Answers the follow-up triggers' questions about Trello: which cards are still open, what the
 * newest comment on a card is, and which cards became done since a given time. Settings are first
 * turned into a scope and a done rule, then requests go out through the host, and the answers are
 * reduced to TrelloCardFacts and from there to FollowedItem. The tracker keeps, per host and
 * account and under one mutex, which board each card is on and the comments read for that board.
 * comments_since depends on this memory, so list_open_items or fetch_followed_item must have
 * returned the card first. Listing again also drops the board's kept comments, so that they are
 * read afresh.
 */
#include "pipelines/nodes/trello/followup.h"

#include <algorithm>
#include <charconv>
#include <set>


#include "core/endpoints.h"
#include "core/local_time.h"
#include "core/shared_text.h"
#include "core/text.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/trackers/answer_scan.h"

namespace talvick::pipelines::nodes::trello {

namespace {

using engine::ApiError;
using engine::ApiRequest;

// A field read from a card request must be named here, or it will look absent. shortLink is read
// too but not asked for: it serves cards that lack shortUrl, as one taken from an action's data
// may.
constexpr const char* kCardFields = "id,name,idList,idBoard,idMembers,due,dueComplete,closed,shortUrl";
// Comments older than this are not read, so a card whose last comment is older counts as having
// none.
constexpr std::int64_t kCommentWindowMs = 1'296'000'000;  // 15 days

// A missing key, a value that is not a string and a string of blanks all come back as empty, so
// callers test for one case only.
std::string trimmed_setting(const Json& settings, const char* key) {
  if (!settings.is_object() || !settings.contains(key) || !settings[key].is_string()) return {};
  return std::string(core::trim(settings[key].get_ref<const std::string&>()));
}

// Absent and non-string values both give an empty string. Callers that must tell those from a real
// empty text check is_string themselves.
std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The shared null lets calls be nested without a check at each level: member(member(a, "data"),
// "card") is null when either step is absent. The result otherwise refers into the object passed
// in, so that object must outlive it.
const Json& member(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it != object.end() ? *it : null_value;
}

ApiRequest get(std::string path, engine::Pairs query) {
  ApiRequest r;
  r.path = std::move(path);
  r.query = std::move(query);
  return r;
}

// Ids come from settings and from answers; encoding them keeps a character such as "/" from
// changing which path is requested.
std::string seg(const std::string& id) { return core::encode_path_segment(id); }

ApiError plain400(std::string message) { return ApiError::plain(std::move(message), 400); }

}  // namespace

// The board is required and the list is optional, and "*" means "not narrowed" for both. A board
// of " b1 " with a list of "*" gives board "b1" and no list, while a board of "*" is an error,
// because the requests need a single board.
ApiOr<TrelloFollowupScope> trello_followup_scope(const Json& settings) {
  std::string board = trimmed_setting(settings, "board");
  if (board.empty() || board == "*")
    return std::unexpected(plain400("Choose a board in this trigger's settings."));
  std::string list = trimmed_setting(settings, "list");
  TrelloFollowupScope out{std::move(board), std::nullopt};
  if (!list.empty() && list != "*") out.list = std::move(list);
  return out;
}

// "dueComplete" wins even if a done list is also set. Any other value, or none, means the list
// rule, and without a usable list the result is monostate: then only closed cards count as done,
// and done_since refuses to run.
TrelloDoneRule trello_done_rule(const Json& settings) {
  if (settings.is_object() && settings.contains("doneWhen") && settings["doneWhen"] == "dueComplete")
    return DueComplete{};
  std::string list = trimmed_setting(settings, "doneList");
  if (list.empty() || list == "*") return std::monostate{};
  return DoneList{std::move(list)};
}

ApiOr<std::string> trello_own_member_id(engine::PipelineHost& host, const std::string& account) {
  auto answer = engine::call_service_json(host, account, get("members/me", {{"fields", "id"}}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  std::string id = text_of(*answer, "id");
  // The request itself succeeded, so an answer without an id is reported as a bad reply from the
  // service and not as a fault in the settings.
  if (id.empty()) return std::unexpected(ApiError::plain("Trello didn't say which user this account is.", 502));
  return id;
}

// Reads a board's actions from the newest back to "since", a page of up to 1000 at a time. For
// 2,300 actions that is three requests, of 1000, 1000 and 300. It gives either the whole list or
// an error, never a list cut off at the page limit.
ApiOr<std::vector<Json>> trello_board_actions(engine::PipelineHost& host, const std::string& account,
                                              const std::string& board, const std::string& filter,
                                              const std::string& since) {
  std::vector<Json> actions;
  for (int page = 1; page <= 10; ++page) {
    engine::Pairs query = {{"filter", filter}, {"since", since}, {"limit", "1000"}};
    // A second page is asked for only after a full one, so actions has a last element here. That
    // element is the oldest read so far, and the next page starts before it.
    if (page > 1) {
      const std::string before = text_of(actions.back(), "id");
      // Without an id to page from, a further request would read the first page again.
      if (before.empty()) return actions;
      query.emplace_back("before", before);
    }
    auto answer = engine::call_service_json(host, account, get("boards/" + seg(board) + "/actions", query));
    if (!answer) return std::unexpected(std::move(answer.error()));
    // An answer that is not an array leaves this at 0, which ends the reading with what was
    // gathered so far.
    std::size_t added = 0;
    if (answer->is_array()) {
      added = answer->size();
      for (Json& a : *answer) actions.push_back(std::move(a));
    }
    // A page that is not full is the last one. If the tenth page is full the loop runs out and the
    // error below is returned, so exactly 10,000 actions already count as too many.
    if (added < 1000) return actions;
  }
  return std::unexpected(plain400(
      "This board has more than 10,000 recent changes to read in one check. Pick a quieter board."));
}

// Only the id is essential. The name falls back from the full name to the username and may end up
// empty when the member has neither.
std::optional<TrackerPerson> trello_person_from_member(const Json& m) {
  if (!m.is_object() || !m.contains("id") || !m["id"].is_string()) return std::nullopt;
  TrackerPerson p;
  p.id = m["id"].get<std::string>();
  const std::string full = text_of(m, "fullName");
  const std::string user = text_of(m, "username");
  p.name = !full.empty() ? full : user;
  if (!user.empty()) p.username = user;
  return p;
}

std::vector<TrackerPerson> trello_people_from_members(const Json& members) {
  std::vector<TrackerPerson> out;
  if (!members.is_array()) return out;
  // Members without a string id are dropped, since assignees are matched by id alone.
  for (const Json& m : members)
    if (auto p = trello_person_from_member(m)) out.push_back(std::move(*p));
  return out;
}

// Gathers what turns a card's bare ids into names: the board's name, its members and its lists. If
// one of these requests fails the whole call fails, so a caller never gets half of the names.
ApiOr<TrelloBoardInfo> trello_board_info(engine::PipelineHost& host, const std::string& account,
                                         const std::string& board, const std::string& known_name) {
  TrelloBoardInfo info;
  // A name the caller already has saves one request. A blank one doesn't count, but a usable one
  // is kept as given, untrimmed.
  if (!core::trim(known_name).empty()) {
    info.name = known_name;
  } else {
    auto answer = engine::call_service_json(host, account, get("boards/" + seg(board), {{"fields", "name"}}));
    if (!answer) return std::unexpected(std::move(answer.error()));
    info.name = text_of(*answer, "name");
  }
  auto members = engine::call_service_json(
      host, account, get("boards/" + seg(board) + "/members", {{"fields", "fullName,username"}}));
  if (!members) return std::unexpected(std::move(members.error()));
  info.people = trello_people_from_members(*members);
  auto lists = trello_board_lists(host, account, board);
  if (!lists) return std::unexpected(std::move(lists.error()));
  for (TrelloIdName& l : *lists) info.list_names[l.id] = std::move(l.name);
  return info;
}

// Reads from a parsed tree the same facts that CardsScan reads from text. The two must agree field
// by field, since list_open_items uses either one depending on the form of the answer.
TrelloCardFacts trello_card_facts(const Json& card) {
  TrelloCardFacts f;
  if (!card.is_object()) return f;
  // Keeps "absent" apart from "empty": null, a missing key and a value of another type give no
  // value, while "" stays an empty string.
  auto text = [&](const char* key) -> std::optional<std::string> {
    const Json& v = member(card, key);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  };
  f.id = text("id");
  f.name = text("name");
  f.list = text("idList");
  f.due = text("due");
  f.short_url = text("shortUrl");
  f.short_link = text("shortLink");
  if (const Json& ids = member(card, "idMembers"); ids.is_array())
    for (const Json& id : ids)
      if (id.is_string()) f.members.push_back(id.get<std::string>());
  // Only a JSON true counts. Null, a missing key, the number 1 and the string "true" all read as
  // false.
  f.due_complete = member(card, "dueComplete") == true;
  f.closed = member(card, "closed") == true;
  return f;
}

std::vector<TrelloCardFacts> trello_cards_facts(const Json& answer) {
  std::vector<TrelloCardFacts> out;
  if (!answer.is_array()) return out;
  out.reserve(answer.size());
  // An element that is not an object still yields an entry with no facts, just as in CardsScan, so
  // both ways give the same number of cards.
  for (const Json& card : answer) out.push_back(trello_card_facts(card));
  return out;
}

namespace {

// A list of cards read by core's scanner on its one pass, with parse_json's nesting limit (127
// levels read, 128 do not). Of two members with one name the later is the one read, as in
// parse_json's tree: each member's fact is reset before its value is read.
class CardsScan {
 public:
  // A card of the fields asked for takes some 200 bytes or more of text.
  explicit CardsScan(std::string_view text) : scan_(text, 128) { cards_.reserve(text.size() / 200 + 1); }

  // Valid JSON that is not an array gives an empty list, while text that can't be read gives
  // nullopt. The cards are moved out at the end, so a scan can be run only once.
  std::optional<std::vector<TrelloCardFacts>> run() {
    const bool read = scan_.document([this] {
      if (scan_.peek() != '[') return scan_.skip();
      // The new card is filled in place. The reference stays good because no other card is added
      // until this one has been read to its end.
      return scan_.array([this] { return card(cards_.emplace_back()); });
    });
    if (!read) return std::nullopt;
    return std::move(cards_);
  }

 private:
  bool card(TrelloCardFacts& f) {
    // The entry has already been added by now, so a value that is not an object leaves a card
    // without facts in the list.
    if (scan_.peek() != '{') return scan_.skip();
    return scan_.object([&](std::string_view name) {
      if (name == "id") return scan_.text(f.id);
      if (name == "name") return scan_.text(f.name);
      if (name == "idList") return scan_.text(f.list);
      if (name == "due") return scan_.text(f.due);
      if (name == "shortUrl") return scan_.text(f.short_url);
      if (name == "shortLink") return scan_.text(f.short_link);
      if (name == "dueComplete") return trackers::scan_true(scan_, f.due_complete);
      if (name == "closed") return trackers::scan_true(scan_, f.closed);
      if (name == "idMembers") {
        // Clearing makes a repeated member replace the earlier one: idMembers of ["a"] and then
        // ["b"] leaves only "b".
        f.members.clear();
        if (scan_.peek() != '[') return scan_.skip();
        return scan_.array([&] {
          // Elements that are not strings are passed over, as the tree reading does, instead of
          // failing the whole scan.
          if (scan_.peek() != '"') return scan_.skip();
          std::optional<std::string> id;
          if (!scan_.text(id)) return false;
          f.members.push_back(std::move(*id));
          return true;
        });
      }
      return scan_.skip();
    });
  }

  core::JsonScanner scan_;
  std::vector<TrelloCardFacts> cards_;
};

}  // namespace

std::optional<std::vector<TrelloCardFacts>> scan_trello_cards(std::string_view text) { return CardsScan(text).run(); }

namespace {

// The item of a card, written into a new item in place (a board's list of cards makes one for
// each card), its texts taken from the card.
void take_card_item(TrelloCardFacts& card, const TrelloBoardInfo& board, bool done,
                    FollowedItem& item) {
  item.id = std::move(card.id).value_or("");
  item.title = std::move(card.name).value_or("");
  if (card.short_url) item.link = std::move(*card.short_url);
  else if (card.short_link) item.link = core::endpoints()->trello_web + "/c/" + *card.short_link;
  // Given an empty board, as for a list over the limit, the project stays blank and no status or
  // member name is found. A list id the board doesn't know leaves the status unset too.
  item.project = board.name;
  if (card.list)
    if (auto it = board.list_names.find(*card.list); it != board.list_names.end()) item.status = it->second;
  item.assignees.reserve(card.members.size());
  for (std::string& id : card.members) {
    // A member who is not among the board's people is still listed, by id and with an empty name,
    // so that the card doesn't look unassigned.
    auto p = std::find_if(board.people.begin(), board.people.end(), [&](const TrackerPerson& x) { return x.id == id; });
    item.assignees.push_back(p != board.people.end() ? *p : TrackerPerson{std::move(id), "", {}});
  }
  // A due date already ticked as complete is left out, so item.due is set only for a date that is
  // still open and can be parsed.
  if (!card.due_complete && card.due)
    if (auto ms = core::parse_timestamp_ms(*card.due)) item.due = *ms;
  // The first eight hex digits of a Trello id are the second it was made.
  if (item.id.size() >= 8) {
    // For an id that starts with "5f000000" this reads 1,593,835,520 seconds, which is stored as
    // 1,593,835,520,000 ms.
    std::string_view head(item.id.data(), 8);
    // True when the eighth byte lies inside a UTF-8 character that goes on in the ninth. The first
    // eight bytes are then no whole text, and no time is taken from them.
    const bool cut = (static_cast<unsigned char>(item.id[7]) & 0x80) != 0 &&
                     item.id.size() > 8 && (static_cast<unsigned char>(item.id[8]) & 0xC0) == 0x80;
    std::int64_t seconds = 0;
    std::string_view digits = head;
    // std::from_chars does not accept a leading plus sign, so one is removed first.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds, 16);
    // Reading must reach the end of the digits: "5f0000zz" stops at the first "z" and leaves the
    // creation time unset rather than taking a shortened number.
    if (!cut && ec == std::errc() && end == digits.data() + digits.size()) item.created_at = seconds * 1000;
  }
  item.done = done;
}

// The items of a list of cards, each made in its place.
std::vector<FollowedItem> card_items(std::vector<TrelloCardFacts>& cards,
                                     const TrelloBoardInfo& board) {
  // Item i belongs to card i. The texts are moved out of the cards, so the caller must not read
  // the cards afterwards. Both callers have already removed the done ones, hence the fixed false.
  std::vector<FollowedItem> items(cards.size());
  for (std::size_t i = 0; i < cards.size(); ++i) take_card_item(cards[i], board, false, items[i]);
  return items;
}

}  // namespace

// Takes the card by value because its texts are moved into the item; a caller that passes a copy
// keeps its own card whole.
FollowedItem trello_card_item(TrelloCardFacts card, const TrelloBoardInfo& board, bool done) {
  FollowedItem item;
  take_card_item(card, board, done, item);
  return item;
}

// A closed card is done under every rule, even when no rule is set. Under the list rule the due
// tick plays no part, and a card without a list id never matches.
bool trello_card_facts_done(const TrelloDoneRule& rule, const TrelloCardFacts& card) {
  if (card.closed) return true;
  if (std::holds_alternative<DueComplete>(rule)) return card.due_complete;
  if (const auto* l = std::get_if<DoneList>(&rule)) return card.list == l->list;
  return false;
}

FollowedItem trello_card_to_item(const Json& card, const TrelloBoardInfo& board, bool done) {
  return trello_card_item(trello_card_facts(card), board, done);
}

// Goes through the facts so that a card from a tree and one from the scanner are judged by the
// same code.
bool trello_card_is_done(const TrelloDoneRule& rule, const Json& card) {
  return trello_card_facts_done(rule, trello_card_facts(card));
}

// Finds or makes the memory of one host and account. Both callers hold mutex_ when they call this,
// and a new caller must too, as it may insert. The host is told apart by its address.
TrelloFollowupTracker::Kept& TrelloFollowupTracker::kept(const engine::PipelineHost& host,
                                                          const std::string& account) const {
  const std::pair<std::uintptr_t, std::string_view> key(reinterpret_cast<std::uintptr_t>(&host), account);
  auto it = kept_.find(key);
  if (it == kept_.end()) it = kept_.try_emplace(std::pair(key.first, account)).first;
  return it->second;
}

// Records which board each listed card is on, because comments_since is given an item that carries
// no board id.
void TrelloFollowupTracker::remember_card_boards(engine::PipelineHost& host, const std::string& account,
                                                 const std::string& board,
                                                 const std::vector<FollowedItem>& items) const {
  std::lock_guard guard(mutex_);
  Kept& k = kept(host, account);
  auto b = k.boards.find(board);
  if (b == k.boards.end()) b = k.boards.insert(board).first;
  // Each card stores a pointer to this one string instead of its own copy, so entries in boards
  // must not be erased or moved.
  const std::string* kept_board = &*b;
  k.card_boards.reserve(k.card_boards.size() + items.size());
  for (const FollowedItem& item : items) {
    auto [it, added] = k.card_boards.try_emplace(item.id, kept_board);
    // A card that was known on another board now points to the new one.
    if (!added) it->second = kept_board;
  }
  // A null entry marks the comments as not read. The first comments_since after a listing fetches
  // them again, and later calls for the same board share that result.
  k.board_comments.insert_or_assign(board, nullptr);
}

ApiOr<std::vector<FollowedItem>> TrelloFollowupTracker::list_open_items(engine::PipelineHost& host,
                                                                        const std::string& account,
                                                                        const Json& settings) const {
  auto scope = trello_followup_scope(settings);
  if (!scope) return std::unexpected(std::move(scope.error()));
  const TrelloDoneRule rule = trello_done_rule(settings);
  // With a list chosen, its own path returns just that list's cards, so nothing has to be filtered
  // by list here.
  const std::string path =
      scope->list ? "lists/" + seg(*scope->list) + "/cards" : "boards/" + seg(scope->board) + "/cards";
  ApiRequest request = get(path, {{"fields", kCardFields}});
  // The cards are read from the answer's text in one pass: their few fields, never the tree.
  request.answer_as_text = true;
  auto answer = host.account_call(account, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A text that is not JSON lists no cards, as a tree that is no array does.
  std::vector<TrelloCardFacts> cards = answer->text ? scan_trello_cards(*answer->text).value_or(std::vector<TrelloCardFacts>{})
                                                    : trello_cards_facts(answer->body);
  // Done cards go before the count below, so the limit applies to open cards only.
  std::erase_if(cards, [&](const TrelloCardFacts& card) { return trello_card_facts_done(rule, card); });
  // Over the limit the items are returned without names, and the requests for the board's details
  // are saved. Their boards are not remembered either. The size of the result shows the caller
  // that there were too many.
  if (cards.size() > max_open_items()) return card_items(cards, {});
  auto info = trello_board_info(host, account, scope->board, text_of(settings, "boardName"));
  if (!info) return std::unexpected(std::move(info.error()));
  std::vector<FollowedItem> items = card_items(cards, *info);
  remember_card_boards(host, account, scope->board, items);
  return items;
}

ApiOr<FollowedItem> TrelloFollowupTracker::fetch_followed_item(engine::PipelineHost& host,
                                                               const std::string& account,
                                                               const std::string& task) const {
  auto ref = parse_trello_card_ref(task);
  if (!ref) return std::unexpected(plain400("That isn't a Trello card link or ID."));
  auto card = engine::call_service_json(host, account, get("cards/" + *ref, {{"fields", kCardFields}}));
  if (!card) return std::unexpected(std::move(card.error()));
  // A card link or id doesn't tell the board, so it is taken from the answer; the names and the
  // later reading of comments both need it.
  const std::string board = text_of(*card, "idBoard");
  auto info = trello_board_info(host, account, board, "");
  if (!info) return std::unexpected(std::move(info.error()));
  // No settings are passed in, so no done rule applies here: a single card is done when it is
  // closed or its due date is ticked.
  bool done = member(*card, "closed") == true;
  if (!done && member(*card, "dueComplete").is_boolean()) done = member(*card, "dueComplete").get<bool>();
  FollowedItem item = trello_card_to_item(*card, *info, done);
  // Without this, comments_since would report that it lost track of the card's board.
  remember_card_boards(host, account, board, {item});
  return item;
}

// Returns the newest comment on the card whose id is not in skip, or no value when there is none.
// One reading covers the whole board, so asking about 50 cards of a board in turn costs one set of
// requests, not 50.
ApiOr<std::optional<TrackerComment>> TrelloFollowupTracker::comments_since(
    engine::PipelineHost& host, const std::string& account, const FollowedItem& item,
    const std::set<std::string>& skip, std::int64_t now) const {
  // The board's kept id, never dropped: it is read on after the lock is let go.
  const std::string* kept_board = nullptr;
  std::shared_ptr<const Comments> comments;
  {
    // The lock covers only the lookup and is not held during the requests below. Two calls may
    // therefore read the same board at once, and the later result simply replaces the earlier one.
    // The shared pointer keeps the comments in use alive even then.
    std::lock_guard guard(mutex_);
    Kept& k = kept(host, account);
    auto it = k.card_boards.find(item.id);
    if (it == k.card_boards.end())
      return std::unexpected(plain400("Talvick lost track of this card's board. It tries again next check."));
    kept_board = it->second;
    auto b = k.board_comments.find(*kept_board);
    // An entry can exist and still be null after a fresh listing, which means the comments must be
    // read.
    if (b != k.board_comments.end() && b->second) comments = b->second;
  }
  const std::string& board = *kept_board;
  if (!comments) {
    auto actions = trello_board_actions(host, account, board, "commentCard",
                                        core::format_utc_ms(now - kCommentWindowMs));
    if (!actions) return std::unexpected(std::move(actions.error()));
    Comments read;
    for (const Json& a : *actions) {
      const std::string id = text_of(a, "id");
      const Json& card = member(member(a, "data"), "card");
      auto written = member(a, "date").is_string() ? core::parse_timestamp_ms(text_of(a, "date")) : std::nullopt;
      if (!member(a, "id").is_string()) continue;
      // A comment without a card id can't be assigned, and one without a readable date can't be
      // sorted, so both are left out.
      if (!member(card, "id").is_string() || !written) continue;
      Json creator = member(a, "memberCreator").is_object() ? member(a, "memberCreator") : Json::object();
      // The author's id comes from the action itself, as the creator object may lack one. If it is
      // not a string, the comment is kept without an author.
      creator["id"] = member(a, "idMemberCreator");
      read[text_of(card, "id")].push_back({id, trello_person_from_member(creator), *written});
    }
    for (auto& [card, list] : read)
      std::stable_sort(list.begin(), list.end(), [](const TrackerComment& x, const TrackerComment& y) {
        // Newest first, which the search below relies on. The stable sort keeps comments of the
        // same millisecond in the order of the answer.
        return x.written_at > y.written_at;
      });
    comments = std::make_shared<const Comments>(std::move(read));
    {
      std::lock_guard guard(mutex_);
      kept(host, account).board_comments.insert_or_assign(board, comments);
    }
  }
  auto it = comments->find(item.id);
  // A card without comments in the window is a normal result and not an error.
  if (it == comments->end()) return std::optional<TrackerComment>{};
  // With comments c3, c2 and c1 from newest to oldest and c3 in skip, this returns c2.
  for (const TrackerComment& c : it->second)
    if (!skip.contains(c.id)) return std::optional<TrackerComment>(c);
  return std::optional<TrackerComment>{};
}

// Works in two steps: the board's actions show which cards became done and when, and the cards'
// present state then removes those that were reopened.
ApiOr<std::vector<FollowedItem>> TrelloFollowupTracker::done_since(engine::PipelineHost& host,
                                                                   const std::string& account,
                                                                   const Json& settings,
                                                                   std::int64_t since) const {
  auto scope = trello_followup_scope(settings);
  if (!scope) return std::unexpected(std::move(scope.error()));
  const TrelloDoneRule rule = trello_done_rule(settings);
  if (std::holds_alternative<std::monostate>(rule))
    return std::unexpected(plain400("Choose the list cards go to when they're done, in this trigger's settings."));
  // The list rule needs only moves between lists. The due tick has no such narrow filter here, so
  // all card updates are read and sorted out below.
  const bool by_list = std::holds_alternative<DoneList>(rule);
  auto actions = trello_board_actions(host, account, scope->board,
                                      by_list ? "updateCard:idList" : "updateCard",
                                      core::format_utc_ms(since));
  if (!actions) return std::unexpected(std::move(actions.error()));
  std::vector<std::pair<const Json*, std::int64_t>> matches;
  std::set<std::string> seen;
  for (const Json& a : *actions) {
    const Json& data = member(a, "data");
    bool match = false;
    if (by_list) {
      match = member(member(data, "listAfter"), "id").is_string() &&
              text_of(member(data, "listAfter"), "id") == std::get<DoneList>(rule).list;
    } else {
      // The action's "old" part holds the values before the change, so only a step from false to
      // true matches. Renaming a card that is already ticked has no dueComplete there and is
      // ignored.
      const Json& old = member(data, "old");
      match = old.is_object() && old.contains("dueComplete") && old["dueComplete"] == false &&
              member(member(data, "card"), "dueComplete") == true;
    }
    const Json& card = member(data, "card");
    auto when = member(a, "date").is_string() ? core::parse_timestamp_ms(text_of(a, "date")) : std::nullopt;
    if (!match || !member(card, "id").is_string() || !when) continue;
    // Actions arrive newest first, so the first match for a card is its latest completion. A card
    // done, reopened and done again is reported once, with the later time.
    if (!seen.insert(text_of(card, "id")).second) continue;
    // The pointer refers into actions, which must stay unchanged until the last loop is through.
    matches.emplace_back(&a, *when);
  }
  // With no match, the requests for cards and board details are saved.
  if (matches.empty()) return std::vector<FollowedItem>{};
  auto cards = engine::call_service_json(host, account,
                                         get("boards/" + seg(scope->board) + "/cards", {{"fields", kCardFields}}));
  if (!cards) return std::unexpected(std::move(cards.error()));
  std::map<std::string, Json> by_id;
  if (cards->is_array())
    for (const Json& c : *cards)
      if (member(c, "id").is_string()) by_id[text_of(c, "id")] = c;
  auto info = trello_board_info(host, account, scope->board, text_of(settings, "boardName"));
  if (!info) return std::unexpected(std::move(info.error()));
  std::vector<FollowedItem> out;
  for (const auto& [action, when] : matches) {
    const Json& data = member(*action, "data");
    const std::string card_id = text_of(member(data, "card"), "id");
    auto current = by_id.find(card_id);
    // A card moved to the done list and then back out is still on the board but no longer done, so
    // it is not reported.
    if (current != by_id.end() && !trello_card_is_done(rule, current->second)) continue;
    Json card;
    if (current != by_id.end()) {
      card = current->second;
    } else {
      // The card is no longer among the board's cards, so it is built from what the action
      // recorded. Its list is the one it was moved to or, where the action was no move, the one it
      // was on.
      card = member(data, "card");
      const Json& after = member(member(data, "listAfter"), "id");
      card["idList"] = !after.is_null() ? after : member(member(data, "list"), "id");
    }
    FollowedItem item = trello_card_to_item(card, *info, true);
    // The time is that of the matching action, not the time of this check.
    item.done_at = when;
    out.push_back(std::move(item));
  }
  return out;
}

// Settings without a usable board also give "board"; the error itself comes from the methods that
// read the cards.
std::string TrelloFollowupTracker::scope_kind(const Json& settings) const {
  auto scope = trello_followup_scope(settings);
  return scope && scope->list ? "list" : "board";
}

// The return type allows for a tracker without an id of its own, but here a missing id is an error
// and never an empty value.
ApiOr<std::optional<std::string>> TrelloFollowupTracker::own_account_id(engine::PipelineHost& host,
                                                                        const std::string& account) const {
  auto id = trello_own_member_id(host, account);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<std::string>(std::move(*id));
}

}  // namespace talvick::pipelines::nodes::trello
