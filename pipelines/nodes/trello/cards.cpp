/*
 * Creates, comments on and moves Trello cards as pipeline steps, and watches a board's actions for
 * triggers. Settings name boards and lists in words, so lookups turn them into ids before the
 * requests that need them. A poll resolves its targets, reads the saved position, fetches newer
 * actions, loads the current card for those that pass the filters, and saves the new position
 * last. A failure on the way returns before that save, so the same actions are read again. Trigger
 * runs pass a delivered item through, or build a sample from the board when there is no input.
 */
#include "pipelines/nodes/trello/cards.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/endpoints.h"
#include "core/local_time.h"
#include "core/shared_text.h"
#include "core/text.h"
#include "core/url.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/trello/followup.h"
#include "pipelines/registry/gate.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/store/template.h"
#include "pipelines/trackers/status.h"

namespace talvick::pipelines::nodes::trello {

namespace {

using engine::ApiError;
using engine::ApiRequest;
using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;
using trackers::TrackerPerson;

constexpr std::string_view kNoAccount =
    "Choose a Trello account in this step's settings, or put it after a Trello trigger.";
constexpr std::string_view kNoTriggerAccount = "Connect this trigger to a Trello account.";
// idList and idMembers are needed besides the item's own fields: polls test the fresh card's list
// and members against the settings.
constexpr std::string_view kCardFields = "id,name,desc,due,dueComplete,shortUrl,idList,idMembers";
constexpr std::size_t kMostItemsPerCheck = 25;

// A missing key, a non-object and a value of another type all read as empty text, so callers can't
// tell these apart.
std::string text_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(std::string(key));
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a shared null instead of throwing, so nested lookups can be chained. The result refers
// into `object` and must not outlive it.
const Json& member_of(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(std::string(key));
  return it != object.end() ? *it : null_value;
}

// Anything but a JSON true is off, including the string "true".
bool flag_true(const Json& settings, std::string_view key) {
  const Json& v = member_of(settings, key);
  return v.is_boolean() && v.get<bool>();
}

ApiRequest get(std::string path, engine::Pairs query) {
  ApiRequest r;
  r.path = std::move(path);
  r.query = std::move(query);
  return r;
}

ApiRequest with_json(std::string method, std::string path, Json body) {
  ApiRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = engine::JsonBody{std::move(body)};
  return r;
}

// Unlike std::tolower this ignores the locale and accepts negative char values, which UTF-8 bytes
// can have.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Same length in bytes; ASCII letters without case, every other byte exactly.
bool names_match(std::string_view name, std::string_view wanted) {
  // Equal sizes keep wanted[i] in range below. "TO DO" matches "To do", while "É" doesn't match
  // "é".
  if (name.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (ascii_lower(name[i]) != ascii_lower(wanted[i])) return false;
  return true;
}

// Empty text passes, since std::all_of is true for an empty range; a caller that needs content
// must test for it.
bool ascii_alnum(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// Links follow the configured web endpoint, so board addresses are recognised and card links built
// on the same host. An endpoint that can't be parsed falls back to the public one.
std::string web_host_name() {
  auto url = core::parse_url(core::endpoints()->trello_web);
  return url ? url->host_name() : std::string("trello.com");
}

StepOutcome failed(registry::StepError error) { return StepFailed{std::move(error)}; }
StepOutcome api_failed(ApiError error) { return failed(engine::step_error_from_api(std::move(error))); }

// A card id from an earlier step reaches the path only as one encoded segment.
std::string card_path(const std::string& card) { return "cards/" + core::encode_path_segment(card); }

// An empty account string counts as no account, so callers have one case to handle.
std::optional<std::string> account_of(const registry::StepContext& context) {
  if (context.account && !context.account->empty()) return context.account;
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lookups and the card item

ApiOr<TrelloIdName> find_trello_board(engine::PipelineHost& host, const std::string& account,
                                      std::string_view board) {
  const std::string text(core::trim(board));
  const std::string web = web_host_name();
  std::optional<std::string_view> rest;
  const std::string with_scheme = "https://" + web + "/b/";
  const std::string bare = web + "/b/";
  if (text.starts_with(with_scheme))
    rest = std::string_view(text).substr(with_scheme.size());
  else if (text.starts_with(bare))
    rest = std::string_view(text).substr(bare.size());
  if (rest) {
    const std::string_view id = rest->substr(0, rest->find('/'));
    // The id goes into the path unencoded, so letters and digits are the only characters let
    // through: "AbC?x=1" is refused here.
    if (id.empty() || !ascii_alnum(id))
      return std::unexpected(
          ApiError::plain(fmt::format("“{}” isn't a Trello board address.", text), 404));
    // The id is taken from the answer, not from the address, because the address holds a short
    // link while polls store and compare the board's id.
    auto answer = engine::call_service_json(host, account,
                                            get("boards/" + std::string(id), {{"fields", "id,name"}}));
    if (!answer) return std::unexpected(std::move(answer.error()));
    return TrelloIdName{text_of(*answer, "id"), text_of(*answer, "name")};
  }
  // Name lookup asks for open boards only; the address lookup above has no such filter.
  auto answer = engine::call_service_json(
      host, account, get("members/me/boards", {{"fields", "id,name"}, {"filter", "open"}}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->is_array())
    for (const Json& b : *answer) {
      if (!b.is_object() || !member_of(b, "name").is_string()) continue;
      // The first match wins when several boards share a name; an address tells them apart.
      if (names_match(b["name"].get<std::string>(), text))
        return TrelloIdName{text_of(b, "id"), b["name"].get<std::string>()};
    }
  return std::unexpected(
      ApiError::plain(fmt::format("There's no open Trello board called “{}”.", text), 404));
}

// Has three results: an error, an empty optional for a blank name, or the list found. Callers must
// test both layers. For polls and samples a blank name means the whole board, while creating and
// moving refuse it.
ApiOr<std::optional<TrelloIdName>> find_trello_list(engine::PipelineHost& host,
                                                    const std::string& account,
                                                    const std::string& board_id,
                                                    std::string_view list) {
  const std::string text(core::trim(list));
  if (text.empty()) return std::optional<TrelloIdName>{};
  auto answer = engine::call_service_json(
      host, account,
      get("boards/" + core::encode_path_segment(board_id) + "/lists", {{"fields", "id,name"}}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->is_array())
    for (const Json& l : *answer) {
      // Entries without a text name are skipped, which also makes the direct b["name"] style of
      // access below valid.
      if (!l.is_object() || !member_of(l, "name").is_string()) continue;
      if (names_match(l["name"].get<std::string>(), text))
        return std::optional<TrelloIdName>{TrelloIdName{text_of(l, "id"), l["name"].get<std::string>()}};
    }
  return std::unexpected(
      ApiError::plain(fmt::format("This board has no list called “{}”.", text), 404));
}

ApiOr<std::vector<TrackerPerson>> trello_card_members(engine::PipelineHost& host,
                                                      const std::string& account,
                                                      const std::string& card) {
  auto answer = engine::call_service_json(
      host, account, get(card_path(card) + "/members", {{"fields", "fullName,username"}}));
  if (!answer) {
    // A card that isn't found counts as having no members, so the comment step goes on to its post
    // without a mention. Other errors are passed on.
    if (answer.error().status == 404) return std::vector<TrackerPerson>{};
    return std::unexpected(std::move(answer.error()));
  }
  if (!answer->is_array()) return std::vector<TrackerPerson>{};
  return trello_people_from_members(*answer);
}

// Builds the item that later steps read. Missing card fields become empty text or null, so a
// sparse card, such as the one made from a comment action, still gives an item with every key.
Json trello_card_item(const Json& card, std::string_view board, std::string_view list,
                      std::string_view change) {
  const Json& id = member_of(card, "id");
  std::string due;
  if (member_of(card, "due").is_string()) {
    due = card["due"].get<std::string>();
    // "2026-10-20T09:00:00.000Z" becomes "2026-10-20". If byte 10 is a UTF-8 continuation byte,
    // cutting there would split a character, so the text stays whole.
    const bool cut = due.size() > 10 && (static_cast<unsigned char>(due[10]) & 0xC0) != 0x80;
    if (cut) due.resize(10);
  }
  // The short address is preferred, then the full one; with neither the item holds null rather
  // than empty text.
  Json url = nullptr;
  if (member_of(card, "shortUrl").is_string())
    url = card["shortUrl"];
  else if (member_of(card, "url").is_string())
    url = card["url"];
  Json item = Json::object();
  item["id"] = id;
  item["gid"] = id;
  item["name"] = text_of(card, "name");
  item["notes"] = text_of(card, "desc");
  item["completed"] = member_of(card, "dueComplete").is_boolean() && card["dueComplete"].get<bool>();
  item["due"] = due;
  // Keeps the full time, or null, next to the shortened "due".
  item["dueAt"] = member_of(card, "due");
  item["url"] = url;
  // The board name appears under two keys, and both must change together.
  item["project"] = board;
  item["board"] = board;
  item["list"] = list;
  item["listId"] = member_of(card, "idList");
  item["change"] = change;
  item["service"] = "trello";
  return item;
}

// "2026-10-20 09:30" becomes "2026-10-20T09:30"; a date without a time has no space and stays as
// it is.
std::string replace_first_space_with_t(std::string text) {
  if (auto at = text.find(' '); at != std::string::npos) text[at] = 'T';
  return text;
}

// Strings come out without JSON quotes and null as empty text. Other values are written as JSON,
// so a flag reads "true" or "false".
std::string json_value_text(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// Cards without a text id or a member array are left out, so the ids returned can be compared
// directly with those in actions.
std::vector<std::string> card_ids_with_member(const Json& cards, const std::string& member) {
  std::vector<std::string> out;
  if (!cards.is_array()) return out;
  for (const Json& c : cards) {
    if (!member_of(c, "id").is_string()) continue;
    const Json& members = member_of(c, "idMembers");
    if (!members.is_array()) continue;
    if (std::any_of(members.begin(), members.end(),
                    [&](const Json& m) { return m.is_string() && m.get<std::string>() == member; }))
      out.push_back(c["id"].get<std::string>());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Actions

StepOutcome trello_create_card_run(const registry::StepContext& context, const Json& settings,
                                   const Json& input) {
  // Local checks come first, then the dry-run exit, then the lookups. A dry run therefore sends no
  // request and doesn't tell whether the board and list exist.
  auto account = account_of(context);
  if (!account) return failed(registry::not_retryable(std::string(kNoAccount)));
  // Trimming follows rendering, so a template that passed trello_create_card_check but renders to
  // nothing is caught here.
  const std::string title(core::trim(store::render_template(text_of(settings, "title"), input)));
  if (title.empty()) return failed(registry::not_retryable("The card needs a title."));
  // Any position other than "bottom", including a missing one, puts the card on top.
  Json body = {{"name", title},
               {"desc", store::render_template(text_of(settings, "notes"), input)},
               {"pos", text_of(settings, "position") == "bottom" ? "bottom" : "top"}};
  const std::string due(core::trim(store::render_template(text_of(settings, "due"), input)));
  if (!due.empty()) {
    // The date is tested as typed, with its space, and rewritten for the request only after it has
    // parsed.
    if (!core::parse_datetime_parts(due))
      return failed(registry::not_retryable(
          fmt::format("“{}” isn't a date Talvick understands. Use 2026-10-20.", due)));
    body["due"] = replace_first_space_with_t(due);
  }
  // The body shown has no idList, since the list is looked up only for a real run.
  if (context.testing == registry::DryRun::Yes)
    return StepOutput{{{"dryRun", true}, {"wouldCreate", body}}, {}};

  engine::PipelineHost& host = engine::pipeline_host(context);
  auto board = find_trello_board(host, *account, text_of(settings, "board"));
  if (!board) return api_failed(std::move(board.error()));
  auto list = find_trello_list(host, *account, board->id, text_of(settings, "list"));
  if (!list) return api_failed(std::move(list.error()));
  // The lookup succeeded but the list setting was blank; a card can't be created without a list.
  if (!*list) return failed(registry::not_retryable("Choose the list the card goes in."));
  body["idList"] = (*list)->id;
  auto created = engine::call_service_json(host, *account, with_json("POST", "cards", std::move(body)));
  if (!created) return api_failed(std::move(created.error()));
  return StepOutput{trello_card_item(*created, board->name, (*list)->name, "new"), {}};
}

// Finds the card, renders the text, passes the gate, adds mentions and posts. Mentions are
// resolved after the gate, so a step that ends there never loads the members, and the gate's text
// has no "@" prefix.
StepOutcome trello_comment_run(const registry::StepContext& context, const Json& settings,
                               const Json& input) {
  auto account = account_of(context);
  if (!account) return failed(registry::not_retryable(std::string(kNoAccount)));
  std::string card;
  // A Trello task carried by the input takes precedence; the "card" setting is read only without
  // one.
  if (auto pushed = trackers::input_task_for_service(input, "trello")) {
    auto ref = parse_trello_card_ref(*pushed);
    if (!ref)
      return failed(registry::not_retryable(fmt::format("“{}” isn't a Trello card link or ID.",
                                                        core::truncate_chars(*pushed, 80))));
    card = *ref;
  } else {
    auto ref = trello_card_ref_from_setting(settings, "card", input);
    if (!ref) return failed(std::move(ref.error()));
    card = *ref;
  }
  const std::string comment = store::render_template(text_of(settings, "text"), input);
  // Trimming serves the emptiness test alone; the comment keeps its own leading and trailing
  // whitespace.
  if (core::trim(comment).empty()) return failed(registry::not_retryable("The comment is empty."));

  engine::PipelineHost& host = engine::pipeline_host(context);
  registry::GateAsk ask;
  ask.confirm_default = registry::ConfirmDefault::Ask;
  ask.title = "Post this comment on the card?";
  // The message prefers the push's comment text and falls back to the name in the input, which may
  // be empty.
  if (auto push = trackers::push_comment_text(input))
    ask.message = *push;
  else
    ask.message = text_of(input, "name");
  ask.data = {{"text", comment}};
  if (auto link = trello_card_link(card, input)) {
    // The link is copied into the callback because the shared function can be called after this
    // one has returned. It ignores the data passed in, so the link stays fixed.
    std::string fixed = *link;
    ask.link = std::make_shared<const std::function<std::string(const Json&)>>(
        [fixed](const Json&) { return fixed; });
  }
  registry::GateContext gate{host, context.run, context.node_id, context.testing, {}};
  auto decided = registry::confirm_or_practice(gate, settings, std::move(ask));
  // The gate already holds the step's outcome, so nothing may be looked up or posted after this.
  if (auto* finished = std::get_if<registry::Finished>(&decided))
    return std::move(finished->outcome);
  const registry::Proceed& go = std::get<registry::Proceed>(decided);
  // The text is read back from the gate's data, not from `comment`, so the post uses what the gate
  // handed on.
  std::string text = text_of(go.data(), "text");

  std::vector<TrackerPerson> mentioned;
  const Json& mention = member_of(settings, "mention");
  // A missing setting, empty text and "none" all mean no mention, which saves the request for
  // members.
  const bool wants_mention =
      mention.is_string() && !mention.get<std::string>().empty() && mention.get<std::string>() != "none";
  if (wants_mention) {
    auto members = trello_card_members(host, *account, card);
    if (!members) return api_failed(std::move(members.error()));
    // A mention is written as "@" and the username, so people without one are dropped here.
    for (TrackerPerson& p : trackers::mention_targets(mention.get<std::string>(), *members))
      if (p.username && !p.username->empty()) mentioned.push_back(std::move(p));
    if (!mentioned.empty()) {
      // Two people give "@ana @li " before the text. The prefix stands first, so shortening takes
      // from the end of the comment and not from the mentions.
      std::string prefix;
      for (const TrackerPerson& p : mentioned) prefix += "@" + *p.username + " ";
      // Past Trello's limit the text is cut to 16000 characters and marked with "…".
      std::string whole = prefix + text;
      text = core::truncate_chars(whole, 16000);
      if (text.size() < whole.size()) text += "…";
    }
  }
  auto posted = engine::call_service_json(
      host, *account, with_json("POST", card_path(card) + "/actions/comments", {{"text", text}}));
  if (!posted) return failed(engine::send_error_from_api(std::move(posted.error())));
  // The comment poll asks is_own_comment about each action id. Without this record a trigger could
  // fire on the comment its own pipeline posted and run in a loop.
  if (member_of(*posted, "id").is_string())
    trackers::remember_own_comment(host, "trello", *account, (*posted)["id"].get<std::string>());

  // The input's fields are kept, so later steps still see the card they came with. Input that
  // isn't an object is replaced by a new one.
  Json out = input.is_object() ? input : Json::object();
  out["commented"] = true;
  Json names = Json::array();
  for (const TrackerPerson& p : mentioned) names.push_back(p.name);
  out["mentioned"] = std::move(names);
  if (wants_mention && mentioned.empty())
    out["mentionNote"] = "No one is assigned, so no one was mentioned.";
  return StepOutput{std::move(out), {}};
}

// Moves the card within its current board. The list is known by name only, and names are looked up
// per board, so the card's board id has to be fetched before the list can be found.
StepOutcome trello_move_card_run(const registry::StepContext& context, const Json& settings,
                                 const Json& input) {
  auto account = account_of(context);
  if (!account) return failed(registry::not_retryable(std::string(kNoAccount)));
  auto card = trello_card_from_input(input);
  if (!card) return failed(std::move(card.error()));
  const std::string list_text = store::render_template(text_of(settings, "list"), input);
  // Returns the rendered list name as it is, without testing that the board has such a list.
  if (context.testing == registry::DryRun::Yes)
    return StepOutput{{{"dryRun", true}, {"wouldMoveTo", list_text}}, {}};
  engine::PipelineHost& host = engine::pipeline_host(context);
  auto place = engine::call_service_json(host, *account, get(card_path(*card), {{"fields", "idBoard"}}));
  if (!place) return api_failed(std::move(place.error()));
  auto list = find_trello_list(host, *account, text_of(*place, "idBoard"), list_text);
  if (!list) return api_failed(std::move(list.error()));
  // Reached when the list setting renders to blank text, which the settings check can't foresee
  // for a template.
  if (!*list) return failed(registry::not_retryable("Name the list to move the card to."));
  auto moved = engine::call_service_json(host, *account,
                                         with_json("PUT", card_path(*card), {{"idList", (*list)->id}}));
  if (!moved) return api_failed(std::move(moved.error()));
  // The request above fetched only the board's id, so its name comes from the input and is empty
  // if the input has none.
  return StepOutput{trello_card_item(*moved, text_of(input, "board"), (*list)->name, "moved"), {}};
}

// Tests the settings as written, before templates are rendered, so the run repeats its own tests
// on the rendered values.
std::vector<std::string> trello_create_card_check(const Json& settings) {
  std::vector<std::string> problems;
  for (auto [key, label] : {std::pair{"board", "Board"}, std::pair{"list", "List"},
                            std::pair{"title", "Title"}})
    if (core::trim(text_of(settings, key)).empty()) problems.push_back(std::string(label) + " is empty");
  return problems;
}

std::vector<std::string> trello_comment_check(const Json& settings) {
  static constexpr registry::SettingPair kText[] = {{"text", "Comment"}};
  std::vector<std::string> problems = registry::empty_setting_problems(settings, kText);
  const std::string card(core::trim(text_of(settings, "card")));
  // A card with "{{" can't be judged until it is rendered. An empty card is no problem here,
  // because the run may get its card from the input.
  if (!card.empty() && card.find("{{") == std::string::npos && !parse_trello_card_ref(card))
    problems.push_back("Card isn't a Trello card link or ID");
  return problems;
}

std::vector<std::string> trello_move_card_check(const Json& settings) {
  static constexpr registry::SettingPair kList[] = {{"list", "Move to list"}};
  return registry::empty_setting_problems(settings, kList);
}

// ---------------------------------------------------------------------------------------------
// Trigger polls

namespace {

// `word` becomes the item's "change", `filter` selects the actions asked for, and `limit` is the
// page size after the first check, kept as text for the query.
struct KindInfo {
  std::string_view word;
  std::string_view filter;
  std::string_view limit;
};

KindInfo kind_info(TrelloPollKind kind) {
  switch (kind) {
    case TrelloPollKind::New:
      // Copies, converted checklist items and cards moved in from another board count as new too,
      // as each puts a card on this board.
      return {"new", "createCard,copyCard,convertToCardFromCheckItem,moveCardToBoard", "50"};
    case TrelloPollKind::Moved:
      return {"moved", "updateCard:idList", "50"};
    case TrelloPollKind::Changed:
      // This filter also returns updates that are skipped later, such as moves between lists, so
      // the page is larger than for the other kinds.
      return {"changed", "updateCard", "200"};
    case TrelloPollKind::Comment:
      return {"comment", "commentCard", "50"};
  }
  // Reached only with a value outside the enum; without it the function could end without
  // returning.
  return {"new", "createCard", "50"};
}

// `key` is the field's name in the action's "old" object and in the "change" setting; `label` is
// the wording put in the item.
struct ChangedField {
  std::string_view key;
  std::string_view label;
};
// The order is a priority. With any change allowed, an action that changed both name and desc is
// reported as "title" alone.
constexpr ChangedField kChangedFields[] = {{"name", "title"},
                                           {"desc", "description"},
                                           {"due", "due date"},
                                           {"dueComplete", "done"},
                                           {"closed", "archived"}};

bool holds_text(const Json& list, const std::string& text) {
  return list.is_array() && std::any_of(list.begin(), list.end(), [&](const Json& v) {
           return v.is_string() && v.get<std::string>() == text;
         });
}

}  // namespace

// Unknown or missing values mean New. Comment is never returned, so a comment poll has to be built
// with its kind given directly.
TrelloPollKind card_poll_kind(const Json& settings) {
  const std::string when = text_of(settings, "when");
  if (when == "changed") return TrelloPollKind::Changed;
  if (when == "moved") return TrelloPollKind::Moved;
  return TrelloPollKind::New;
}

// The memory key is built from `account` while account_ moves from it. Members are initialised in
// declaration order, so memory_key_ must be declared before account_.
TrelloCardPoll::TrelloCardPoll(TrelloPollKind kind, Json settings, const std::string& trigger_key,
                               std::optional<std::string> account,
                               std::shared_ptr<engine::PipelineHost> host)
    : kind_(kind),
      settings_(std::move(settings)),
      memory_key_("trello/" + trigger_key + "/" + account.value_or("")),
      account_(std::move(account)),
      host_(std::move(host)) {}

// Has a value only while a 429 wait is set. The lower bound of 0 keeps a negative time from
// becoming a huge unsigned one.
std::optional<std::uint64_t> TrelloCardPoll::retry_at() {
  if (!waiting_) return std::nullopt;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(wait_until_, 0));
}

// Wraps poll_actions with the handling of waits: during a wait it repeats the stored message
// without a request, and any outcome other than a 429 ends the wait.
engine::TriggerItems TrelloCardPoll::poll(std::uint64_t at_ms) {
  if (!account_) return core::fail(core::ErrorKind::Other, "No Trello account is connected to this trigger.");
  const std::int64_t now = static_cast<std::int64_t>(
      std::min<std::uint64_t>(at_ms, std::numeric_limits<std::int64_t>::max()));
  if (waiting_ && now < wait_until_) return core::fail(core::ErrorKind::Other, wait_text_);
  auto items = poll_actions(*account_);
  if (items) {
    waiting_ = false;
    return std::move(*items);
  }
  // Board and list ids are dropped after any failure, so the next check looks the names up again.
  // The member id is kept.
  targets_.reset();
  ApiError& error = items.error();
  if (error.status == 429) {
    // The cap is applied before the cast, so a huge unsigned wait can't turn negative. A 429
    // without a stated wait means 60 seconds, and the clamp below applies to both.
    const std::int64_t asked =
        error.kind == engine::ApiErrorKind::Wait
            ? static_cast<std::int64_t>(std::min<std::uint64_t>(error.wait_ms, trackers::kLongestWaitMs))
            : 60'000;
    const std::int64_t wait = std::clamp<std::int64_t>(asked, trackers::kShortestWaitMs, trackers::kLongestWaitMs);
    waiting_ = true;
    // Near the end of the range the sum would overflow, so it stops at the largest value.
    wait_until_ = now > std::numeric_limits<std::int64_t>::max() - wait
                      ? std::numeric_limits<std::int64_t>::max()
                      : now + wait;
    wait_text_ = fmt::format("{} asked Talvick to slow down: {}", "Trello", error.message);
    return core::fail(core::ErrorKind::Other, wait_text_);
  }
  waiting_ = false;
  return core::fail(core::ErrorKind::Other, error.message);
}

// Does one check and returns items oldest first. Whatever fails, the saved position stays as it
// was.
ApiOr<std::vector<Json>> TrelloCardPoll::poll_actions(const std::string& account) {
  engine::PipelineHost& host = *host_;
  const KindInfo info = kind_info(kind_);
  // Names are resolved once and kept as ids, so renaming a board or list doesn't disturb a running
  // poll. The set is stored only after all lookups succeed, so it is never half filled.
  if (!targets_) {
    auto board = find_trello_board(host, account, text_of(settings_, "board"));
    if (!board) return std::unexpected(std::move(board.error()));
    auto list = find_trello_list(host, account, board->id, text_of(settings_, "list"));
    if (!list) return std::unexpected(std::move(list.error()));
    Targets t{std::move(*board), std::move(*list), std::nullopt};
    if (kind_ == TrelloPollKind::Moved) {
      auto from = find_trello_list(host, account, t.board.id, text_of(settings_, "from"));
      if (!from) return std::unexpected(std::move(from.error()));
      t.from = std::move(*from);
    }
    targets_ = std::move(t);
  }
  const Targets& targets = *targets_;

  const bool only_mine = flag_true(settings_, "onlyMine");
  const Json& skip_setting = member_of(settings_, "skipMine");
  // On by default: only an explicit false turns it off, unlike flag_true, where a missing setting
  // means off.
  const bool skip_mine = !(skip_setting.is_boolean() && !skip_setting.get<bool>());
  // The member id is fetched only when a setting needs it and then reused by later checks.
  if (!own_member_ && (only_mine || (kind_ == TrelloPollKind::Comment && skip_mine))) {
    auto me = trello_own_member_id(host, account);
    if (!me) return std::unexpected(std::move(me.error()));
    own_member_ = std::move(*me);
  }

  // A position the store can't read fails the check: a silent first check would lose events.
  auto stored = host.read_cursor_checked(memory_key_);
  if (!stored) return std::unexpected(ApiError::plain("Pipelines are unavailable."));
  bool first = true;
  std::optional<std::string> since;
  if (*stored) {
    // A position saved for another board says nothing about this one. It is ignored, and the check
    // counts as the first.
    auto parsed = core::parse_json<Json>(**stored);
    if (parsed && parsed->is_object() && text_of(*parsed, "board") == targets.board.id &&
        member_of(*parsed, "board").is_string()) {
      first = false;
      const Json& last = member_of(*parsed, "last");
      // "0" records that the board had no actions yet. No `since` is sent then, but the check
      // isn't a first one, so the board's first event is delivered.
      if (last.is_string() && last.get<std::string>() != "0") since = last.get<std::string>();
    }
  }

  // A first check asks for one action, just to learn the newest position, and delivers nothing.
  ApiRequest request = get("boards/" + core::encode_path_segment(targets.board.id) + "/actions",
                           {{"filter", std::string(info.filter)},
                            {"limit", first ? std::string("1") : std::string(info.limit)}});
  if (since) request.query.emplace_back("since", *since);
  auto answer = engine::call_service_json(host, account, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const Json actions = answer->is_array() ? *answer : Json::array();
  // Trello lists the newest action first, so the first entry is the next position. With no new
  // actions the old position is kept; losing it would read old events again.
  std::string position = "0";
  if (!actions.empty() && member_of(actions[0], "id").is_string())
    position = actions[0]["id"].get<std::string>();
  else if (since)
    position = *since;

  std::vector<Json> items;
  if (!first) {
    const std::string change_setting = text_of(settings_, "change");
    // Walks from the oldest action to the newest, so items follow the order of events and the cap
    // at the end drops the oldest.
    for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
      const Json& action = *it;
      const Json& data = member_of(action, "data");
      const Json& list_object =
          member_of(data, kind_ == TrelloPollKind::Moved ? "listAfter" : "list");
      // Turns actions of other lists away before a card is requested for them. Actions that name
      // no list pass, and the loaded card's list decides below.
      if (targets.list && member_of(list_object, "id").is_string() &&
          list_object["id"].get<std::string>() != targets.list->id)
        continue;
      if (!data.is_object() || !member_of(member_of(data, "card"), "id").is_string()) continue;
      const std::string card_id = data["card"]["id"].get<std::string>();
      Json extra = Json::object();
      if (kind_ == TrelloPollKind::Moved) {
        const Json& before = member_of(data, "listBefore");
        // An action without a previous list reads as an empty id here and is skipped when a "from"
        // list is set.
        if (targets.from && text_of(before, "id") != targets.from->id) continue;
        extra["fromList"] = json_value_text(member_of(before, "name"));
      } else if (kind_ == TrelloPollKind::Changed) {
        const Json& old = member_of(data, "old");
        const ChangedField* found = nullptr;
        if (old.is_object())
          for (const ChangedField& f : kChangedFields) {
            const bool selected =
                change_setting.empty() || change_setting == "any" || change_setting == f.key;
            // "old" holds the earlier values of the fields an update changed, so having the key
            // means that field changed.
            if (selected && old.contains(std::string(f.key))) {
              found = &f;
              break;
            }
          }
        if (!found) continue;
        // Gives one item per card and field in a check. For three edits of a title the first is
        // kept, and as the walk starts with the oldest, "before" is the title from before all
        // three.
        const bool seen = std::any_of(items.begin(), items.end(), [&](const Json& i) {
          return text_of(i, "id") == card_id && member_of(i, "id").is_string() &&
                 text_of(i, "changed") == found->label;
        });
        if (seen) continue;
        extra["changed"] = found->label;
        extra["before"] = json_value_text(old[std::string(found->key)]);
      } else if (kind_ == TrelloPollKind::Comment) {
        if (skip_mine && own_member_ && text_of(action, "idMemberCreator") == *own_member_) continue;
        // Comments recorded by trello_comment_run are skipped even when skipMine is off.
        if (member_of(action, "id").is_string() &&
            trackers::is_own_comment(host, "trello", action["id"].get<std::string>()))
          continue;
        const Json& creator = member_of(action, "memberCreator");
        extra["comment"] = json_value_text(member_of(data, "text"));
        extra["author"] = json_value_text(member_of(creator, "fullName"));
        extra["authorUsername"] = json_value_text(member_of(creator, "username"));
        extra["commentedAt"] = member_of(action, "date");
      }
      // The item shows the card as it is now, not as it was at the time of the action.
      auto card = engine::call_service_json(
          host, account, get(card_path(card_id), {{"fields", std::string(kCardFields)}}));
      if (!card) {
        // A card deleted since the action is passed over. Other errors end the whole check, so the
        // batch is read again instead of losing this event.
        if (card.error().status == 404) continue;
        return std::unexpected(std::move(card.error()));
      }
      if (only_mine && !(own_member_ && holds_text(member_of(*card, "idMembers"), *own_member_))) continue;
      // The card may have moved on since the action: with list B set, a card that went from A to B
      // and is now in C is left out.
      if (targets.list && text_of(*card, "idList") != targets.list->id) continue;
      Json item = trello_card_item(*card, targets.board.name, text_of(list_object, "name"), info.word);
      // Copied in last, so the extra fields would replace item fields of the same name.
      for (auto& [k, v] : extra.items()) item[k] = v;
      items.push_back(std::move(item));
    }
    // Of 30 items the first 5 are dropped. The saved position is past them, so they don't come
    // back.
    if (items.size() > kMostItemsPerCheck)
      items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(kMostItemsPerCheck));
  }
  // Saved even when no item came out, so actions that were filtered away aren't read again. The
  // board id lets the next check notice a changed board setting.
  Json saved = Json::object();
  saved["board"] = targets.board.id;
  saved["last"] = position;
  host.save_trigger_position(memory_key_, saved.dump());
  return items;
}

// ---------------------------------------------------------------------------------------------
// Trigger runs

namespace {

// Gives the trigger runs an example from the cards on the board now. `change` only labels the
// item; nothing tests that the card was really moved or changed.
StepOutcome sample_trello_card(const registry::StepContext& context, const Json& settings,
                               std::string_view change) {
  auto account = account_of(context);
  if (!account) return failed(registry::not_retryable(std::string(kNoTriggerAccount)));
  engine::PipelineHost& host = engine::pipeline_host(context);
  auto board = find_trello_board(host, *account, text_of(settings, "board"));
  if (!board) return api_failed(std::move(board.error()));
  auto list = find_trello_list(host, *account, board->id, text_of(settings, "list"));
  if (!list) return api_failed(std::move(list.error()));
  // With a list set its own cards are asked for, so no filtering by list is needed below.
  const std::string path = *list ? "lists/" + core::encode_path_segment((*list)->id) + "/cards"
                                 : "boards/" + core::encode_path_segment(board->id) + "/cards";
  auto cards = engine::call_service_json(host, *account, get(path, {{"fields", std::string(kCardFields)}}));
  if (!cards) return api_failed(std::move(cards.error()));
  std::optional<std::string> me;
  if (flag_true(settings, "onlyMine")) {
    auto own = trello_own_member_id(host, *account);
    if (!own) return api_failed(std::move(own.error()));
    me = std::move(*own);
  }
  // Takes the last matching card in the answer's order. The pointer refers into `cards`, which
  // must stay alive until the item is built.
  const Json* picked = nullptr;
  if (cards->is_array())
    for (auto it = cards->rbegin(); it != cards->rend(); ++it)
      if (!me || holds_text(member_of(*it, "idMembers"), *me)) {
        picked = &*it;
        break;
      }
  if (!picked) return failed(registry::not_retryable("There are no cards here yet."));
  return StepOutput{trello_card_item(*picked, board->name, *list ? (*list)->name : "", change), {}};
}

}  // namespace

StepOutcome trello_card_trigger_run(const registry::StepContext& context, const Json& settings,
                                    const Json& input) {
  // A card delivered by the poll is passed on unchanged; only a run without input needs a sample.
  if (!input.is_null()) return StepOutput{input, {}};
  return sample_trello_card(context, settings, text_of(settings, "when") == "changed" ? "changed" : "new");
}

StepOutcome trello_moved_trigger_run(const registry::StepContext& context, const Json& settings,
                                     const Json& input) {
  if (!input.is_null()) return StepOutput{input, {}};
  return sample_trello_card(context, settings, "moved");
}

// Builds the sample from the comment action itself and doesn't load the card. The poll's item is
// fuller, since it comes from the fetched card.
StepOutcome trello_comment_trigger_run(const registry::StepContext& context, const Json& settings,
                                       const Json& input) {
  if (!input.is_null()) return StepOutput{input, {}};
  auto account = account_of(context);
  if (!account) return failed(registry::not_retryable(std::string(kNoTriggerAccount)));
  engine::PipelineHost& host = engine::pipeline_host(context);
  auto board = find_trello_board(host, *account, text_of(settings, "board"));
  if (!board) return api_failed(std::move(board.error()));
  const bool only_mine = flag_true(settings, "onlyMine");
  std::vector<std::string> mine;
  // A comment action doesn't tell who is assigned to the card, so the board's cards are read first
  // to collect the ids that count as mine.
  if (only_mine) {
    auto me = trello_own_member_id(host, *account);
    if (!me) return api_failed(std::move(me.error()));
    auto cards = engine::call_service_json(
        host, *account,
        get("boards/" + core::encode_path_segment(board->id) + "/cards", {{"fields", "id,idMembers"}}));
    if (!cards) return api_failed(std::move(cards.error()));
    mine = card_ids_with_member(*cards, *me);
  }
  // Without the onlyMine filter the newest comment will do; with it, up to 50 are fetched because
  // the newest may be on someone else's card.
  auto actions = engine::call_service_json(
      host, *account,
      get("boards/" + core::encode_path_segment(board->id) + "/actions",
          {{"filter", "commentCard"}, {"limit", only_mine ? "50" : "1"}}));
  if (!actions) return api_failed(std::move(actions.error()));
  const Json* picked = nullptr;
  if (actions->is_array())
    for (const Json& a : *actions) {
      const std::string card_id = text_of(member_of(member_of(a, "data"), "card"), "id");
      // Actions come newest first, so the first match is the latest comment and the search stops
      // there.
      if (!only_mine || std::find(mine.begin(), mine.end(), card_id) != mine.end()) {
        if (only_mine && card_id.empty()) continue;
        picked = &a;
        break;
      }
    }
  if (!picked) return failed(registry::not_retryable("There are no comments on this board yet."));
  const Json& data = member_of(*picked, "data");
  const Json& card_data = member_of(data, "card");
  // Reshapes the action's data into the form trello_card_item reads. Description, due date and
  // done flag aren't copied, so the sample shows them as empty, null or false.
  Json card = Json::object();
  card["id"] = member_of(card_data, "id");
  card["name"] = member_of(card_data, "name");
  card["shortUrl"] = member_of(card_data, "shortLink").is_string()
                         ? Json("https://" + web_host_name() + "/c/" +
                                card_data["shortLink"].get<std::string>())
                         : Json(nullptr);
  card["idList"] = member_of(member_of(data, "list"), "id");
  Json item = trello_card_item(card, board->name, text_of(member_of(data, "list"), "name"), "comment");
  const Json& creator = member_of(*picked, "memberCreator");
  // These are the keys the comment poll adds, so steps tried on a sample find the same fields on a
  // real event.
  item["comment"] = json_value_text(member_of(data, "text"));
  item["author"] = json_value_text(member_of(creator, "fullName"));
  item["authorUsername"] = json_value_text(member_of(creator, "username"));
  item["commentedAt"] = member_of(*picked, "date");
  return StepOutput{std::move(item), {}};
}

// Only the board is required, since a blank list means the whole board.
std::vector<std::string> trello_trigger_check(const Json& settings) {
  if (core::trim(text_of(settings, "board")).empty()) return {"Board is empty"};
  return {};
}

}  // namespace talvick::pipelines::nodes::trello
