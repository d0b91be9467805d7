// The streamed answers of the cloud providers: a server-sent-events decoder, the four
// providers' event readers into answer items (text, token counts, cost, refusal, error, done),
// and the step that applies those items to a send in progress.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/settings.h"

namespace talvick::ai {

struct SseEvent {
  std::string data;                 // the event's data lines joined by "\n"
  std::optional<std::string> name;  // the "event" field
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// One per stream. Lines are cut as bytes arrive; a chunk may end anywhere (inside a line, a
// UTF-8 sequence or a CRLF pair).
struct SseDecoder {
  std::string buffer;  // bytes of the incomplete line
  std::vector<std::string> data_lines;
  std::optional<std::string> event_name;
};

// The events `chunk` completed, in order.
[[nodiscard]] std::vector<SseEvent> push_sse_bytes(SseDecoder& decoder, std::string_view chunk);
// At the end of the stream: the last line without its line feed is handled and the event being
// collected is dispatched even without its closing blank line.
[[nodiscard]] std::optional<SseEvent> finish_sse(SseDecoder& decoder);

// What one answer event means.
struct StreamText {
  std::string text;
  friend bool operator==(const StreamText&, const StreamText&) = default;
};
struct StreamUsage {
  std::optional<std::uint64_t> input;
  std::optional<std::uint64_t> output;
  friend bool operator==(const StreamUsage&, const StreamUsage&) = default;
};
struct StreamCost {
  double usd = 0;
  friend bool operator==(const StreamCost&, const StreamCost&) = default;
};
struct StreamRefused {
  std::string text;
  friend bool operator==(const StreamRefused&, const StreamRefused&) = default;
};
struct StreamFailed {
  std::string text;
  friend bool operator==(const StreamFailed&, const StreamFailed&) = default;
};
struct StreamDone {
  friend bool operator==(const StreamDone&, const StreamDone&) = default;
};
using StreamItem =
    std::variant<StreamText, StreamUsage, StreamCost, StreamRefused, StreamFailed, StreamDone>;

[[nodiscard]] std::vector<StreamItem> parse_anthropic_stream(std::string_view data);
// `refusal` collects the refusal deltas of one send (starts empty).
[[nodiscard]] std::vector<StreamItem> parse_openai_stream(std::string_view data,
                                                          std::string& refusal);
[[nodiscard]] std::vector<StreamItem> parse_gemini_stream(std::string_view data);
// OpenRouter's chat completions.
[[nodiscard]] std::vector<StreamItem> parse_chat_completions_stream(std::string_view data);

// The usage of one send: the provider's reported cost (OpenRouter only) and token counts.
struct CloudUsage {
  std::optional<double> cost;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  friend bool operator==(const CloudUsage&, const CloudUsage&) = default;
};

// Receives each answer text piece in order.
using TextSink = std::function<void(std::string_view piece)>;

struct StreamGoesOn {
  bool done = false;  // a Done was among the items
};
struct StreamStop {
  enum class Kind { Refused, Failed } kind;
  std::string text;
};
// Applies the items in order; at a refusal or failure stops and leaves the rest unapplied.
[[nodiscard]] std::variant<StreamGoesOn, StreamStop> apply_stream_items(
    const std::vector<StreamItem>& items, const TextSink& sink, CloudUsage& usage);

// One send's reader: the decoder plus the provider's parser (and OpenAI's refusal buffer).
class CloudStreamReader {
 public:
  explicit CloudStreamReader(CloudProvider provider) : provider_(provider) {}
  // The items of every event the chunk completed, in order.
  [[nodiscard]] std::vector<StreamItem> push(std::string_view chunk);
  // The items of the last event at the end of the stream.
  [[nodiscard]] std::vector<StreamItem> finish();
  [[nodiscard]] std::vector<StreamItem> parse(std::string_view data);

 private:
  CloudProvider provider_;
  SseDecoder decoder_;
  std::string refusal_;
};

}  // namespace talvick::ai
