// The server-sent-events decoder and the cloud providers' event readers, as a send reads a
// provider's streamed answer. Checks besides no crash: the events, and each provider's answer
// items, are the same however the bytes are cut into chunks (whole, one byte at a time, or at
// cuts chosen from the input); every event's data is valid UTF-8; and the items apply to a send.
#include <functional>

#include "ai/cloud_stream.h"
#include "core/text.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace ai = talvick::ai;

// Chunk sizes from the input's own bytes, so that a failure repeats with the same input.
std::vector<std::size_t> cuts_of(std::string_view input) {
  std::vector<std::size_t> sizes;
  std::size_t h = std::hash<std::string_view>{}(input);
  for (std::size_t at = 0; at < input.size();) {
    h = h * 6364136223846793005ull + 1442695040888963407ull;
    std::size_t n = 1 + (h >> 33) % 17;
    sizes.push_back(n);
    at += n;
  }
  return sizes;
}

template <class Push, class Finish>
auto in_pieces(std::string_view input, const std::vector<std::size_t>& sizes, Push push, Finish finish) {
  decltype(push(input)) out;
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    if (at >= input.size()) break;
    auto more = push(input.substr(at, n));
    out.insert(out.end(), more.begin(), more.end());
    at += n;
  }
  if (at < input.size()) {
    auto more = push(input.substr(at));
    out.insert(out.end(), more.begin(), more.end());
  }
  auto last = finish();
  out.insert(out.end(), last.begin(), last.end());
  return out;
}

std::optional<std::string> check(std::string_view input) {
  const std::vector<std::vector<std::size_t>> ways = {
      {input.size()}, std::vector<std::size_t>(input.size(), 1), cuts_of(input)};
  std::optional<std::vector<ai::SseEvent>> first;
  for (const auto& sizes : ways) {
    ai::SseDecoder d;
    auto events = in_pieces(
        input, sizes, [&](std::string_view c) { return ai::push_sse_bytes(d, c); },
        [&] {
          auto e = ai::finish_sse(d);
          return e ? std::vector<ai::SseEvent>{*e} : std::vector<ai::SseEvent>{};
        });
    if (!first) first = events;
    else if (events != *first) return "the events depend on where the bytes were cut";
  }
  for (const auto& e : *first) {
    if (!talvick::core::is_valid_utf8(e.data)) return "event data that isn't UTF-8";
    if (e.name && !talvick::core::is_valid_utf8(*e.name)) return "an event name that isn't UTF-8";
  }
  for (auto provider : {ai::CloudProvider::Anthropic, ai::CloudProvider::OpenAi,
                        ai::CloudProvider::Gemini, ai::CloudProvider::OpenRouter}) {
    std::optional<std::vector<ai::StreamItem>> items;
    for (const auto& sizes : {ways[0], ways[2]}) {
      ai::CloudStreamReader reader(provider);
      auto got = in_pieces(
          input, sizes, [&](std::string_view c) { return reader.push(c); },
          [&] { return reader.finish(); });
      if (!items) items = got;
      else if (got != *items) return "the answer items depend on where the bytes were cut";
    }
    std::string text;
    ai::CloudUsage usage;
    (void)ai::apply_stream_items(*items, [&](std::string_view piece) { text += piece; }, usage);
    if (!talvick::core::is_valid_utf8(text)) return "answer text that isn't UTF-8";
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"sse", check,
       {"data: ", "data:", "event: ", ": ping\n", "id: 1\n", "retry: 5\n", "\n", "\r\n", "\r",
        "\n\n", "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"",
        "{\"type\":\"message_delta\",\"usage\":{\"output_tokens\":",
        "{\"type\":\"response.output_text.delta\",\"delta\":\"", "{\"type\":\"response.refusal.delta\",\"delta\":\"",
        "{\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":",
        "{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"", "\"finishReason\":\"SAFETY\"",
        "{\"choices\":[{\"delta\":{\"content\":\"", "\"usage\":{\"cost\":", "[DONE]", "\"error\":{\"message\":\"",
        "\xc3", "\xf0\x9f\x98", "18446744073709551616", "-1", "1e400"},
       {},
       16384});
}
