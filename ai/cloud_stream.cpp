/*
 * Turns the bytes of a provider's streamed answer into items common to the providers: text, token
 * counts, cost, refusal, failure and end. CloudStreamReader joins the layers: push feeds a chunk
 * to the SSE decoder, and each completed event's data goes to the parser of the reader's provider;
 * the event name isn't consulted. State between chunks lies in the decoder and in the collected
 * refusal text, so chunks must come in order and finish belongs after the last one.
 * apply_stream_items then acts on the items and tells the caller to go on or stop.
 */
#include "ai/cloud_stream.h"

#include <initializer_list>

#include "core/json.h"
#include "core/text.h"

namespace talvick::ai {
namespace {

using core::Json;

// Follows the server-sent events rules for one line without its ending. Fields gather in the
// decoder until a blank line closes the event; one with no data lines is dropped along with its
// name. Fields other than data and event, such as id or retry, are ignored.
void handle_line(SseDecoder& d, std::string_view line, std::vector<SseEvent>& out) {
  if (line.empty()) {
    if (!d.data_lines.empty()) {
      SseEvent event;
      for (std::size_t i = 0; i < d.data_lines.size(); ++i) {
        // Several data lines make one value, joined by newlines with none at the end.
        if (i) event.data += '\n';
        event.data += d.data_lines[i];
      }
      event.name = std::move(d.event_name);
      d.data_lines.clear();
      out.push_back(std::move(event));
    }
    d.event_name.reset();
    return;
  }
  if (line.front() == ':') return;
  const auto colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    d.data_lines.emplace_back(value);
  } else if (field == "event") {
    d.event_name = std::string(value);
  }
}

// The line as text: invalid UTF-8 replaced (valid text is not copied twice).
void handle_raw_line(SseDecoder& d, std::string_view raw, std::vector<SseEvent>& out) {
  if (core::is_valid_utf8(raw)) {
    handle_line(d, raw, out);
  } else {
    const std::string text = core::valid_utf8(raw);
    handle_line(d, text, out);
  }
}

// The member at a path of object members, or null when any step is missing or not an object.
const Json* at(const Json& root, std::initializer_list<std::string_view> path) {
  const Json* node = &root;
  for (std::string_view key : path) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

// The pointer leads into root, so it is good only while that Json value lives unchanged.
const std::string* text_at(const Json& root, std::initializer_list<std::string_view> path) {
  const Json* node = at(root, path);
  return node && node->is_string() ? &node->get_ref<const std::string&>() : nullptr;
}

// Gives a count only for a non-negative integer; a missing, negative, fractional or textual value
// is nullopt, which stays distinct from a real 0.
std::optional<std::uint64_t> count_at(const Json& root,
                                      std::initializer_list<std::string_view> path) {
  const Json* node = at(root, path);
  if (!node) return std::nullopt;
  if (node->is_number_unsigned()) return node->get<std::uint64_t>();
  if (node->is_number_integer() && node->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(node->get<std::int64_t>());
  return std::nullopt;
}

// Parses without exceptions and accepts any valid JSON, not just objects; for the others the path
// lookups find nothing.
bool parse_object(std::string_view data, Json& out) {
  out = Json::parse(data, nullptr, false);
  return !out.is_discarded();
}

StreamUsage read_anthropic_usage(const Json* usage) {
  StreamUsage out;
  if (!usage) return out;
  // Anthropic counts cached input apart from input_tokens, so the parts are added: 10 new, 200
  // written to and 3,000 read from the cache make 3,210. Without input_tokens the total stays
  // unset.
  if (auto input = count_at(*usage, {"input_tokens"}))
    out.input = *input + count_at(*usage, {"cache_creation_input_tokens"}).value_or(0) +
                count_at(*usage, {"cache_read_input_tokens"}).value_or(0);
  out.output = count_at(*usage, {"output_tokens"});
  return out;
}

StreamUsage read_openai_usage(const Json& json) {
  StreamUsage out;
  out.input = count_at(json, {"response", "usage", "input_tokens"});
  out.output = count_at(json, {"response", "usage", "output_tokens"});
  return out;
}

bool is_gemini_refusal(std::string_view reason) {
  return reason == "SAFETY" || reason == "SPII" || reason == "BLOCKLIST" ||
         reason == "RECITATION" || reason == "PROHIBITED_CONTENT";
}

}  // namespace

std::vector<SseEvent> push_sse_bytes(SseDecoder& d, std::string_view chunk) {
  std::vector<SseEvent> out;
  // Lines wholly inside the chunk are handled from the chunk itself; only an unfinished line is
  // kept in the buffer.
  std::size_t start = 0;
  // Finishes the line left from the last chunk: "data: he" and then "llo" with a newline give one
  // line "data: hello". With no newline yet, the chunk is only added to the buffer.
  if (!d.buffer.empty()) {
    const auto lf = chunk.find('\n');
    if (lf == std::string_view::npos) {
      d.buffer.append(chunk);
      return out;
    }
    d.buffer.append(chunk.substr(0, lf));
    std::string_view line = d.buffer;
    // The carriage return is removed once the line is whole, so a CRLF split between two chunks is
    // handled too.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    handle_raw_line(d, line, out);
    // line is a view of the buffer, so the buffer is cleared only after the line was handled.
    d.buffer.clear();
    start = lf + 1;
  }
  while (start < chunk.size()) {
    const auto lf = chunk.find('\n', start);
    if (lf == std::string_view::npos) {
      d.buffer.assign(chunk.substr(start));
      break;
    }
    std::string_view line = chunk.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    handle_raw_line(d, line, out);
    start = lf + 1;
  }
  return out;
}

// For the end of the stream: takes an unfinished last line as whole, then adds the blank line that
// closes an event, so a stream that stops without one still gives its last event. Returns nullopt
// if no data was pending.
std::optional<SseEvent> finish_sse(SseDecoder& d) {
  std::vector<SseEvent> out;
  if (!d.buffer.empty()) {
    std::string line = core::valid_utf8(d.buffer);
    d.buffer.clear();
    while (!line.empty() && line.back() == '\r') line.pop_back();
    handle_line(d, line, out);
  }
  handle_line(d, "", out);
  if (out.empty()) return std::nullopt;
  return std::move(out.back());
}

std::vector<StreamItem> parse_anthropic_stream(std::string_view data) {
  Json json;
  if (!parse_object(data, json)) return {};
  const std::string* type = text_at(json, {"type"});
  if (!type) return {};
  if (*type == "content_block_delta") {
    const std::string* kind = text_at(json, {"delta", "type"});
    const std::string* text = text_at(json, {"delta", "text"});
    if (kind && *kind == "text_delta" && text) return {StreamText{*text}};
    return {};
  }
  if (*type == "message_start") return {read_anthropic_usage(at(json, {"message", "usage"}))};
  if (*type == "message_delta") {
    // Usage comes before the refusal in the list, because apply_stream_items stops at the refusal
    // and would skip counts placed after it.
    std::vector<StreamItem> items{read_anthropic_usage(at(json, {"usage"}))};
    const std::string* stop = text_at(json, {"delta", "stop_reason"});
    if (stop && *stop == "refusal") {
      const std::string* why = text_at(json, {"delta", "stop_details", "explanation"});
      items.emplace_back(
          StreamRefused{why ? *why : std::string("Claude declined to answer this question.")});
    }
    return items;
  }
  if (*type == "message_stop") return {StreamDone{}};
  if (*type == "error") {
    const std::string* message = text_at(json, {"error", "message"});
    return {StreamFailed{message ? *message : std::string("Claude reported an error")}};
  }
  return {};
}

// Refusal text may arrive in pieces, so the caller keeps refusal between calls. Pieces give no
// item; the done event gives one, from its own full text if present, else from the collected
// pieces, else from a fixed sentence.
std::vector<StreamItem> parse_openai_stream(std::string_view data, std::string& refusal) {
  Json json;
  if (!parse_object(data, json)) return {};
  const std::string* type = text_at(json, {"type"});
  if (!type) return {};
  if (*type == "response.output_text.delta") {
    if (const std::string* delta = text_at(json, {"delta"})) return {StreamText{*delta}};
    return {};
  }
  if (*type == "response.refusal.delta") {
    if (const std::string* delta = text_at(json, {"delta"})) refusal += *delta;
    return {};
  }
  if (*type == "response.refusal.done") {
    std::string text;
    if (const std::string* whole = text_at(json, {"refusal"})) {
      text = *whole;
    } else {
      text = std::move(refusal);
      refusal.clear();
    }
    if (text.empty()) text = "The model declined to answer this question.";
    return {StreamRefused{std::move(text)}};
  }
  if (*type == "response.completed") return {read_openai_usage(json), StreamDone{}};
  if (*type == "response.incomplete") {
    const std::string* reason = text_at(json, {"response", "incomplete_details", "reason"});
    // Only the content filter counts as a refusal; an answer left incomplete for another reason,
    // such as a length limit, ends as done.
    if (reason && *reason == "content_filter")
      return {read_openai_usage(json),
              StreamRefused{"OpenAI's content filter stopped the answer."}};
    return {read_openai_usage(json), StreamDone{}};
  }
  if (*type == "response.failed") {
    const std::string* message = text_at(json, {"response", "error", "message"});
    return {read_openai_usage(json),
            StreamFailed{message ? *message : std::string("OpenAI couldn't answer")}};
  }
  if (*type == "error") {
    const std::string* message = text_at(json, {"message"});
    if (!message) message = text_at(json, {"error", "message"});
    return {StreamFailed{message ? *message : std::string("OpenAI reported an error")}};
  }
  return {};
}

// An error or a blocked prompt gives a single item. Otherwise the items go in the order text,
// usage, ending, so the last chunk's text and counts are applied before a refusal stops
// apply_stream_items.
std::vector<StreamItem> parse_gemini_stream(std::string_view data) {
  Json json;
  if (!parse_object(data, json)) return {};
  if (const std::string* message = text_at(json, {"error", "message"}))
    return {StreamFailed{*message}};
  if (const std::string* reason = text_at(json, {"promptFeedback", "blockReason"}))
    return {StreamRefused{"Gemini blocked the question (" + *reason + ")."}};
  std::vector<StreamItem> items;
  const Json* candidate = nullptr;
  if (const Json* candidates = at(json, {"candidates"});
      candidates && candidates->is_array() && !candidates->empty())
    candidate = &(*candidates)[0];
  if (candidate) {
    if (const Json* parts = at(*candidate, {"content", "parts"}); parts && parts->is_array()) {
      for (const Json& part : *parts) {
        const Json* thought = at(part, {"thought"});
        // Parts marked as thoughts are the model's reasoning and stay out of the answer; their
        // tokens still count in the output below.
        if (thought && thought->is_boolean() && thought->get<bool>()) continue;
        if (const std::string* text = text_at(part, {"text"})) items.emplace_back(StreamText{*text});
      }
    }
  }
  if (const Json* meta = at(json, {"usageMetadata"}); meta && meta->is_object()) {
    StreamUsage usage;
    usage.input = count_at(*meta, {"promptTokenCount"});
    // Thought tokens are reported apart: 120 for the answer and 300 for thoughts give an output of
    // 420. Without the answer's count, output stays unset.
    if (auto candidates = count_at(*meta, {"candidatesTokenCount"}))
      usage.output = *candidates + count_at(*meta, {"thoughtsTokenCount"}).value_or(0);
    items.emplace_back(usage);
  }
  if (candidate) {
    if (const std::string* reason = text_at(*candidate, {"finishReason"})) {
      if (is_gemini_refusal(*reason))
        items.emplace_back(StreamRefused{"Gemini stopped the answer (" + *reason + ")."});
      else
        items.emplace_back(StreamDone{});
    }
  }
  return items;
}

std::vector<StreamItem> parse_chat_completions_stream(std::string_view data) {
  // The end mark isn't JSON, so it is compared before parsing. It is the only source of StreamDone
  // here: an ordinary finish_reason gives no item, since usage may come in a later chunk.
  if (data == "[DONE]") return {StreamDone{}};
  Json json;
  if (!parse_object(data, json)) return {};
  if (const std::string* message = text_at(json, {"error", "message"}))
    return {StreamFailed{*message}};
  std::vector<StreamItem> items;
  if (const Json* choices = at(json, {"choices"});
      choices && choices->is_array() && !choices->empty()) {
    const Json& choice = (*choices)[0];
    if (const std::string* content = text_at(choice, {"delta", "content"});
        content && !content->empty())
      items.emplace_back(StreamText{*content});
    if (const std::string* finish = text_at(choice, {"finish_reason"});
        finish && *finish == "content_filter")
      items.emplace_back(StreamRefused{"The model's provider filtered the answer."});
  }
  if (const Json* usage = at(json, {"usage"}); usage && usage->is_object()) {
    items.emplace_back(StreamUsage{count_at(*usage, {"prompt_tokens"}),
                                   count_at(*usage, {"completion_tokens"})});
    if (const Json* cost = at(*usage, {"cost"}); cost && cost->is_number())
      items.emplace_back(StreamCost{cost->get<double>()});
  }
  return items;
}

// Applies items in order. Counts replace and don't add up, and an unset one leaves the earlier
// value: input 25 and output 1, then output 15 alone, end as 25 and 15. The first refusal or
// failure returns at once, so items after it are not applied.
std::variant<StreamGoesOn, StreamStop> apply_stream_items(const std::vector<StreamItem>& items,
                                                          const TextSink& sink,
                                                          CloudUsage& usage) {
  StreamGoesOn goes_on;
  for (const StreamItem& item : items) {
    if (const auto* text = std::get_if<StreamText>(&item)) {
      if (sink) sink(text->text);
    } else if (const auto* counts = std::get_if<StreamUsage>(&item)) {
      if (counts->input) usage.input_tokens = *counts->input;
      if (counts->output) usage.output_tokens = *counts->output;
    } else if (const auto* cost = std::get_if<StreamCost>(&item)) {
      usage.cost = cost->usd;
    } else if (const auto* refused = std::get_if<StreamRefused>(&item)) {
      return StreamStop{StreamStop::Kind::Refused, refused->text};
    } else if (const auto* failed = std::get_if<StreamFailed>(&item)) {
      return StreamStop{StreamStop::Kind::Failed, failed->text};
    } else {
      // What is left is StreamDone. It sets the flag without leaving the loop, so items after it
      // still count.
      goes_on.done = true;
    }
  }
  return goes_on;
}

std::vector<StreamItem> CloudStreamReader::parse(std::string_view data) {
  switch (provider_) {
    case CloudProvider::Anthropic: return parse_anthropic_stream(data);
    case CloudProvider::OpenAi: return parse_openai_stream(data, refusal_);
    case CloudProvider::Gemini: return parse_gemini_stream(data);
    case CloudProvider::OpenRouter: return parse_chat_completions_stream(data);
  }
  return {};
}

std::vector<StreamItem> CloudStreamReader::push(std::string_view chunk) {
  std::vector<StreamItem> items;
  for (const SseEvent& event : push_sse_bytes(decoder_, chunk)) {
    auto more = parse(event.data);
    items.insert(items.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  }
  return items;
}

// Call it once the last chunk was pushed; it gives the items of an event still pending, or none.
std::vector<StreamItem> CloudStreamReader::finish() {
  if (auto event = finish_sse(decoder_)) return parse(event->data);
  return {};
}

}  // namespace talvick::ai
