/*
 * Sends posts and replies to X once their length is checked and the gate lets them through. Both
 * step functions render the text and hand a JSON body to one shared send path, which checks it,
 * asks with the price on the card, checks the text that came back, posts it and adds the result to
 * the step's output. Length and price split the text the same way and share one test for web
 * addresses, so they agree on what a link is. Replies also keep the ids of answered posts in the
 * cursor store, looked at before asking and again under a lock before sending.
 */
#include "pipelines/nodes/x/x.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "core/endpoints.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/url.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/registry/gate.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::x {

namespace {

using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;

constexpr std::string_view kNoAccount =
    "Choose an X account in this step's settings, or put it after an X trigger.";
constexpr std::string_view kNothingToPost = "There's nothing to post: the text is empty.";
constexpr std::string_view kNoTarget =
    "There's no post to reply to. Put this after New mention, or give a post's number.";
constexpr std::string_view kRepliedBefore =
    "Talvick already replied to this post. X's automation rules allow one reply per post.";

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}
// Marks stripped from both ends of a word before it is tested, so "(example.com)," still reads as
// an address. The full stop isn't among them because it is stripped at the end only.
bool is_edge(char c) { return std::string_view("!\"'(),?").find(c) != std::string_view::npos; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The words of a text and, for each, the white-space character that ended it (empty for none).
struct Piece {
  // Both views point into the text given to pieces_of, which must outlive the pieces.
  std::string_view word;
  std::string_view after;
};
// Each white-space character ends a piece, so "a  b" gives "a", an empty word and "b". The empty
// words keep doubled spaces in the length count. White space at the very end adds no further
// piece.
std::vector<Piece> pieces_of(std::string_view text) {
  std::vector<Piece> pieces;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    auto [c, n] = core::decode_utf8(text, i);
    if (is_white(c)) {
      pieces.push_back({text.substr(start, i - start), text.substr(i, n)});
      start = i + n;
    }
    i += n;
  }
  if (start < text.size()) pieces.push_back({text.substr(start), {}});
  return pieces;
}

// Counts code points, not bytes: "é" and curly quotes weigh 1, "日本" weighs 4.
std::size_t weight_of(std::string_view text) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = core::decode_utf8(text, i);
    total += (c < 0x1100 || (c >= 0x2000 && c <= 0x200D) || (c >= 0x2010 && c <= 0x201F)) ? 1 : 2;
    i += n;
  }
  return total;
}

// Empty text is blank too.
bool blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = core::decode_utf8(text, i);
    if (!is_white(c)) return false;
    i += n;
  }
  return true;
}

// For failures that running the step again with the same input wouldn't change.
StepOutcome plain(std::string_view message) {
  return StepFailed{registry::not_retryable(std::string(message))};
}

const Json& member_of(const Json& object, std::string_view key) {
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(std::string(key));
  return it == object.end() ? none : *it;
}
std::string text_of(const Json& object, std::string_view key) {
  const Json& v = member_of(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

registry::GateContext gate_of(const registry::StepContext& context) {
  return registry::GateContext{
      engine::pipeline_host(context), context.run, context.node_id, context.testing, {}};
}

// Ids come oldest first. A missing or unreadable list, or one with a single entry that isn't a
// string, reads as empty, and the next reply then writes a new list.
std::vector<std::string> read_memory(engine::PipelineHost& host) {
  std::vector<std::string> ids;
  auto stored = host.read_cursor(std::string(kRepliedKey));
  if (!stored) return ids;
  Json parsed = Json::parse(*stored, nullptr, false);
  if (!parsed.is_array()) return ids;
  for (const Json& id : parsed) {
    if (!id.is_string()) return {};
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

// The replied post's own link from the item, for the card; none unless it names that post.
std::optional<std::string> replied_post_link(const Json& input, const std::string& id) {
  const Json& url = member_of(input, "url");
  if (!url.is_string()) return std::nullopt;
  static constexpr std::array<std::string_view, 2> hosts = {"x.com", "twitter.com"};
  auto link = registry::https_link_on_hosts(url.get<std::string>(), hosts);
  if (!link) return std::nullopt;
  auto parsed = core::parse_url(*link);
  // A link with a query, such as one ending in "?s=20", isn't shown.
  if (!parsed || parsed->query) return std::nullopt;
  std::vector<std::string_view> segments;
  std::string_view path = parsed->path;
  if (path.starts_with('/')) path.remove_prefix(1);
  // Splits the path at each slash and keeps empty segments, so a trailing slash adds one and the
  // link matches neither shape below.
  for (std::size_t at = 0;;) {
    const std::size_t slash = path.find('/', at);
    segments.push_back(path.substr(at, slash == std::string_view::npos ? slash : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  // These are the two shapes the triggers build. Comparing the id matters when the step's "to"
  // names another post than the item does: the card would otherwise link to the wrong one.
  const bool named = segments.size() == 3 && segments[1] == "status" && segments[2] == id;
  const bool web = segments.size() == 4 && segments[0] == "i" && segments[1] == "web" &&
                   segments[2] == "status" && segments[3] == id;
  if (!named && !web) return std::nullopt;
  return *link;
}

// Replies hold this from the approval to the memory's write, so that two runs approved at once
// can't both reply to one post.
std::mutex& reply_lock() {
  // One lock for the whole process, so replies from different accounts also wait for each other
  // while one is being sent.
  static std::mutex lock;
  return lock;
}

// A set reply_to makes this a reply and must already be checked, as x_reply_run does. The body's
// text is what gets approved, and the approval can hand back a changed one.
StepOutcome send_x_post(const registry::StepContext& context, const Json& settings,
                        const Json& input, std::string question, Json body,
                        std::optional<std::string> reply_to) {
  if (!context.account || context.account->empty()) return plain(kNoAccount);
  std::string text = text_of(body, "text");
  // Checked before asking, so that nobody approves a text that can't be sent.
  if (auto checked = check_x_post_length(text); !checked)
    return StepFailed{std::move(checked.error())};
  const std::string_view price = x_post_price(text);
  registry::GateAsk ask;
  ask.confirm_default = registry::ConfirmDefault::Ask;
  ask.title = fmt::format("{} It costs {} from your X credits.", question, price);
  // Only the card's wording is cut to 200; the data beside it keeps the whole text.
  ask.message = fmt::format("X {}: \u201c{}\u201d ({}{})", reply_to ? "reply" : "post",
                            core::truncate_marked(text, 200), price, price == kLinkPrice ? ", it has a link" : "");
  ask.data = body;
  if (reply_to) {
    if (auto link = replied_post_link(input, *reply_to))
      ask.link = std::make_shared<const std::function<std::string(const Json&)>>(
          [link = *link](const Json&) { return link; });
  }
  // The gate can end the step itself, with an outcome of its own; nothing is sent then.
  auto decided = registry::confirm_or_practice(gate_of(context), settings, std::move(ask));
  if (auto* finished = std::get_if<registry::Finished>(&decided))
    return std::move(finished->outcome);
  // Only the text is taken from the approved data; the post replied to stays the one chosen before
  // the card. A changed text hasn't been measured yet, hence the second length check.
  if (const Json& t = member_of(std::get<registry::Proceed>(decided).data(), "text"); t.is_string())
    text = t.get<std::string>();
  if (auto checked = check_x_post_length(text); !checked)
    return StepFailed{std::move(checked.error())};

  engine::PipelineHost& host = engine::pipeline_host(context);
  // Declared outside the block so that a reply keeps the lock until the function returns, past the
  // request and the write of the memory. A plain post never takes it.
  std::unique_lock<std::mutex> held;
  std::vector<std::string> memory;
  if (reply_to) {
    // Read again now: another run may have replied while this one waited for its card.
    held = std::unique_lock(reply_lock());
    memory = read_memory(host);
    if (std::find(memory.begin(), memory.end(), *reply_to) != memory.end())
      return plain(kRepliedBefore);
  }
  Json sent = {{"text", text}};
  if (reply_to) sent["reply"] = {{"in_reply_to_tweet_id", *reply_to}};
  engine::ApiRequest request;
  request.method = "POST";
  request.path = core::endpoints()->x_api + "/2/tweets";
  request.body = engine::JsonBody{std::move(sent)};
  auto answer = engine::call_service_json(host, *context.account, std::move(request));
  // Returns before the id is remembered, so a reply that failed can be tried again.
  if (!answer) return StepFailed{engine::step_error_from_api(std::move(answer.error()))};
  const std::string id = text_of(member_of(*answer, "data"), "id");
  if (reply_to) {
    // The newest id goes last and the surplus leaves from the front: with 500 remembered, the
    // 501st pushes out the oldest.
    memory.push_back(*reply_to);
    if (memory.size() > kMostRemembered)
      memory.erase(memory.begin(), memory.end() - kMostRemembered);
    host.save_trigger_position(std::string(kRepliedKey), Json(memory).dump());
  }
  // The input's fields pass through with "posted" added. Null input starts an empty object, and
  // another value such as "in" is wrapped as {"input": "in"}.
  Json out = input.is_object() ? input : input.is_null() ? Json::object() : Json{{"input", input}};
  out["posted"] = {{"postId", id},
                   {"url", core::endpoints()->x_web + "/i/web/status/" + id},
                   {"text", text},
                   {"price", x_post_price(text)}};
  return StepOutput{std::move(out), {}};
}

}  // namespace

bool looks_like_web_address(std::string_view word) {
  while (!word.empty() && is_edge(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_edge(word.back())) word.remove_suffix(1);
  while (!word.empty() && word.back() == '.') word.remove_suffix(1);
  if (word.find("://") != std::string_view::npos) return true;
  if (word.size() >= 4 && core::iequals_ascii(word.substr(0, 4), "www.")) return true;
  // Only the part before the first slash is judged, so dots in a path don't matter.
  const std::string_view host = word.substr(0, word.find('/'));
  const std::size_t dot = host.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  if (host.find('@') != std::string_view::npos) return false;
  const std::string_view top = host.substr(dot + 1);
  // Keeps numbers such as "3.14" and "v2.0" from counting as links.
  if (top.size() < 2 || !std::all_of(top.begin(), top.end(), is_ascii_letter)) return false;
  const std::string_view name = host.substr(0, dot);
  if (!std::all_of(name.begin(), name.end(), [](char c) {
        return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.';
      }))
    return false;
  // The name needs a letter as well: "10.am" has a fitting ending but is no address.
  return std::any_of(name.begin(), name.end(), is_ascii_letter);
}

// "See example.com" weighs 3 for the word, 1 for the space and 23 for the link, 27 in all. Exactly
// 280 still passes.
std::expected<void, registry::StepError> check_x_post_length(std::string_view text) {
  if (blank(text)) return std::unexpected(registry::not_retryable(std::string(kNothingToPost)));
  std::size_t total = 0;
  for (const Piece& p : pieces_of(text))
    total += looks_like_web_address(p.word) ? kLinkWeight + p.after.size()
                                            : weight_of(p.word) + weight_of(p.after);
  if (total > kPostLimit)
    return std::unexpected(registry::not_retryable(fmt::format(
        "X takes at most 280 characters in a post (links count as 23); this is {}.", total)));
  return {};
}

// A single link puts the whole post at the link price, however many follow.
std::string_view x_post_price(std::string_view text) {
  for (const Piece& p : pieces_of(text))
    if (!p.word.empty() && looks_like_web_address(p.word)) return kLinkPrice;
  return kPlainPrice;
}

StepOutcome x_post_run(const registry::StepContext& context, const Json& settings,
                       const Json& input) {
  Json body = {{"text", store::render_template(text_of(settings, "text"), input)}};
  return send_x_post(context, settings, input, "Post this on X?", std::move(body), std::nullopt);
}

StepOutcome x_reply_run(const registry::StepContext& context, const Json& settings,
                        const Json& input) {
  std::string target(
      core::trim_white_space(store::render_template(text_of(settings, "to"), input)));
  // The step's own "to" wins; the item's postId serves when that renders to nothing.
  if (target.empty()) target = text_of(input, "postId");
  // The empty test is needed because all_of is true for an empty string. "12a" is turned down
  // here, before a card is shown.
  if (target.empty() || !std::all_of(target.begin(), target.end(), is_ascii_digit))
    return plain(kNoTarget);
  engine::PipelineHost& host = engine::pipeline_host(context);
  // Saves asking about a reply that would be refused anyway. It runs without the lock, so
  // send_x_post has to look again.
  const auto memory = read_memory(host);
  if (std::find(memory.begin(), memory.end(), target) != memory.end()) return plain(kRepliedBefore);
  // A reply always asks first, whatever the settings say.
  Json asking = settings.is_object() ? settings : Json::object();
  asking["confirm"] = true;
  const std::string who = text_of(input, "fromUsername");
  std::string question = who.empty() ? "Reply to on X?" : "Reply to @" + who + " on X?";
  Json body = {{"text", store::render_template(text_of(settings, "text"), input)}};
  return send_x_post(context, asking, input, std::move(question), std::move(body), target);
}

}  // namespace talvick::pipelines::nodes::x
