/*
 * Checks how answer bytes become text, usage and outcome, one stage at a time. Byte streams are
 * cut into pieces and decoded into events, single JSON events go through the provider parsers, and
 * the resulting items are applied to a text buffer and a usage record. Expected values are whole
 * item lists, so the order of items within an event is tested as well as their content. The OpenAI
 * checks share one refusal string and depend on running in the order written; the last test
 * likewise reuses its text and usage across two calls.
 */
#include "ai/cloud_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvick::ai {
namespace {

// Feeds the stream in pieces of the given size, then ends it once, as a connection would. The last
// piece may be shorter, because substr stops at the end of the text. `piece` must be above zero,
// or the loop would not advance.
std::vector<SseEvent> decode_in_pieces(std::string_view stream, std::size_t piece) {
  SseDecoder decoder;
  std::vector<SseEvent> events;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    auto more = push_sse_bytes(decoder, stream.substr(at, piece));
    events.insert(events.end(), more.begin(), more.end());
  }
  if (auto last = finish_sse(decoder)) events.push_back(*last);
  return events;
}

TEST(SseDecoder, SameEventsHoweverTheBytesAreCut) {
  // Multi-byte characters (é, 日, an emoji) so that some cuts land inside UTF-8 sequences, CRLF
  // pairs that are cut between CR and LF, comments, ids and a data field without a space.
  const std::string stream =
      ": keep-alive\r\n"
      "event: delta\r\n"
      "id: 7\r\n"
      "data: {\"t\":\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80\"}\r\n"
      "\r\n"
      "data:two\n"
      "data: lines\n"
      "retry: 10\n"
      "\n"
      "event: lonely\n"
      "\n"
      "data: last";
  // The comment, id and retry lines leave no trace. "data:two" and "data: lines" join to
  // "two\nlines", with at most the one space after the colon removed. The "lonely" event has a
  // name but no data, so it gives no event, and its name must not carry over to "last", which is
  // expected without one.
  const std::vector<SseEvent> expected = {
      {"{\"t\":\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80\"}", "delta"},
      {"two\nlines", std::nullopt},
      {"last", std::nullopt},
  };
  // Size 1 splits each CRLF pair and each multi-byte character; the largest size delivers the
  // whole stream in one push. The sizes between move the cuts through the remaining positions.
  for (std::size_t piece = 1; piece <= stream.size(); ++piece)
    EXPECT_EQ(decode_in_pieces(stream, piece), expected) << "pieces of " << piece;
}

TEST(SseDecoder, LastEventWithoutBlankLineStillArrives) {
  // None of these endings holds a complete blank line, so the event has to come from finish_sse.
  // The expected data is plain "x", so even the two carriage returns of the last case must not
  // stay in it.
  for (std::string_view ending : {"data: x", "data: x\n", "data: x\r\n", "data: x\r\r"}) {
    auto events = decode_in_pieces(ending, 64);
    ASSERT_EQ(events.size(), 1u) << ending;
    EXPECT_EQ(events[0].data, "x");
  }
  // A decoder that received nothing must report no event, rather than one with empty data.
  SseDecoder empty;
  EXPECT_FALSE(finish_sse(empty));
}

TEST(SseDecoder, InvalidUtf8IsReplaced) {
  // The byte FF can't occur in UTF-8 and comes out as U+FFFD, encoded EF BF BD. The literals are
  // split before "b" because b is a hex digit and would otherwise be read as part of the escape.
  auto events = decode_in_pieces("data: a\xFF" "b\n\n", 3);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, "a\xEF\xBF\xBD" "b");
}

TEST(SseDecoder, FieldWithoutColonHasEmptyValue) {
  // Each bare "data" line adds an empty string, and joining two empty strings with "\n" leaves
  // exactly one line feed. An event whose data lines are all empty is therefore still delivered.
  auto events = decode_in_pieces("data\ndata\n\n", 64);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, "\n");
}

using Items = std::vector<StreamItem>;

TEST(CloudStreamParsers, Anthropic) {
  struct Case {
    std::string data;
    Items items;
  };
  // Input tokens include both cache counts: 10 + 5 + 2 = 17. Without `input_tokens`, a cache count
  // alone leaves the input absent. A message_delta gives a usage item even when it carries no
  // counts, and that item comes before a refusal. Text inside a delta of another type, invalid
  // JSON and objects without a type give nothing.
  const Case cases[] = {
      {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}})",
       {StreamText{"Hi"}}},
      {R"({"type":"content_block_delta","delta":{"type":"input_json_delta","text":"x"}})", {}},
      {R"({"type":"message_start","message":{"usage":{"input_tokens":10,"cache_creation_input_tokens":5,"cache_read_input_tokens":2,"output_tokens":1}}})",
       {StreamUsage{17, 1}}},
      {R"({"type":"message_start","message":{"usage":{"cache_read_input_tokens":2}}})",
       {StreamUsage{}}},
      {R"({"type":"message_delta","usage":{"output_tokens":30},"delta":{"stop_reason":"end_turn"}})",
       {StreamUsage{std::nullopt, 30}}},
      {R"({"type":"message_delta","usage":{"output_tokens":3},"delta":{"stop_reason":"refusal"}})",
       {StreamUsage{std::nullopt, 3}, StreamRefused{"Claude declined to answer this question."}}},
      {R"({"type":"message_delta","delta":{"stop_reason":"refusal","stop_details":{"explanation":"No."}}})",
       {StreamUsage{}, StreamRefused{"No."}}},
      {R"({"type":"message_stop"})", {StreamDone{}}},
      {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       {StreamFailed{"Overloaded"}}},
      {R"({"type":"error"})", {StreamFailed{"Claude reported an error"}}},
      {R"({"type":"ping"})", {}},
      {"not json", {}},
      {R"({"delta":{}})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_anthropic_stream(c.data), c.items) << c.data;
}

TEST(CloudStreamParsers, OpenAiResponses) {
  std::string refusal;
  EXPECT_EQ(parse_openai_stream(R"({"type":"response.output_text.delta","delta":"Hel"})", refusal),
            Items{StreamText{"Hel"}});
  EXPECT_EQ(parse_openai_stream(R"({"type":"response.refusal.delta","delta":"I can't "})", refusal),
            Items{});
  EXPECT_EQ(parse_openai_stream(R"({"type":"response.refusal.delta","delta":"help."})", refusal),
            Items{});
  // The done event has no text of its own, so the two deltas collected above are joined into the
  // refusal.
  EXPECT_EQ(parse_openai_stream(R"({"type":"response.refusal.done"})", refusal),
            Items{StreamRefused{"I can't help."}});
  // The buffer must be empty again, otherwise a later refusal would begin with this one's text.
  // The next call relies on that to reach the fixed sentence.
  EXPECT_EQ(refusal, "");
  EXPECT_EQ(parse_openai_stream(R"({"type":"response.refusal.done"})", refusal),
            Items{StreamRefused{"The model declined to answer this question."}});
  // Text in the done event itself wins over whatever the deltas collected.
  refusal = "ignored";
  EXPECT_EQ(parse_openai_stream(R"({"type":"response.refusal.done","refusal":"Whole"})", refusal),
            Items{StreamRefused{"Whole"}});
  EXPECT_EQ(parse_openai_stream(
                R"({"type":"response.completed","response":{"usage":{"input_tokens":4,"output_tokens":9}}})",
                refusal),
            (Items{StreamUsage{4, 9}, StreamDone{}}));
  // An incomplete response is a refusal only for the content filter reason; running into the token
  // limit, as in the next check, ends the answer normally with Done. In both cases the usage item
  // comes first, even without counts.
  EXPECT_EQ(parse_openai_stream(
                R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"content_filter"}}})",
                refusal),
            (Items{StreamUsage{}, StreamRefused{"OpenAI's content filter stopped the answer."}}));
  EXPECT_EQ(parse_openai_stream(
                R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})",
                refusal),
            (Items{StreamUsage{}, StreamDone{}}));
  EXPECT_EQ(parse_openai_stream(
                R"({"type":"response.failed","response":{"error":{"message":"boom"}}})", refusal),
            (Items{StreamUsage{}, StreamFailed{"boom"}}));
  EXPECT_EQ(parse_openai_stream(R"({"type":"response.failed"})", refusal),
            (Items{StreamUsage{}, StreamFailed{"OpenAI couldn't answer"}}));
  // The message may stand at the top level or inside `error`; a fixed sentence is used when
  // neither is there.
  EXPECT_EQ(parse_openai_stream(R"({"type":"error","message":"top"})", refusal),
            Items{StreamFailed{"top"}});
  EXPECT_EQ(parse_openai_stream(R"({"type":"error","error":{"message":"inner"}})", refusal),
            Items{StreamFailed{"inner"}});
  EXPECT_EQ(parse_openai_stream(R"({"type":"error"})", refusal),
            Items{StreamFailed{"OpenAI reported an error"}});
  EXPECT_EQ(parse_openai_stream(R"({"type":"response.created"})", refusal), Items{});
}

TEST(CloudStreamParsers, Gemini) {
  // The part marked as thought is left out of the text, but its tokens count as output: 3 + 2 = 5.
  EXPECT_EQ(parse_gemini_stream(
                R"({"candidates":[{"content":{"parts":[{"text":"plan","thought":true},{"text":"A"},{"text":"B"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":7,"candidatesTokenCount":3,"thoughtsTokenCount":2}})"),
            (Items{StreamText{"A"}, StreamText{"B"}, StreamUsage{7, 5}, StreamDone{}}));
  EXPECT_EQ(parse_gemini_stream(R"({"candidates":[{"finishReason":"SPII"}]})"),
            Items{StreamRefused{"Gemini stopped the answer (SPII)."}});
  // A blocked question outranks the candidates: the text "x" in the same event is dropped.
  EXPECT_EQ(parse_gemini_stream(R"({"promptFeedback":{"blockReason":"SAFETY"},"candidates":[{"content":{"parts":[{"text":"x"}]}}]})"),
            Items{StreamRefused{"Gemini blocked the question (SAFETY)."}});
  EXPECT_EQ(parse_gemini_stream(R"({"error":{"message":"quota"}})"), Items{StreamFailed{"quota"}});
  // The missing output count stays absent instead of becoming 0, so it can be told apart from a
  // reported zero.
  EXPECT_EQ(parse_gemini_stream(R"({"usageMetadata":{"promptTokenCount":7}})"),
            (Items{StreamUsage{7, std::nullopt}}));
  EXPECT_EQ(parse_gemini_stream(R"({"candidates":[]})"), Items{});
  // Only the boolean true marks a thought; the string "yes" doesn't, and the text is kept.
  EXPECT_EQ(parse_gemini_stream(R"({"candidates":[{"content":{"parts":[{"text":"t","thought":"yes"}]}}]})"),
            (Items{StreamText{"t"}}));
}

TEST(CloudStreamParsers, ChatCompletions) {
  EXPECT_EQ(parse_chat_completions_stream("[DONE]"), Items{StreamDone{}});
  EXPECT_EQ(parse_chat_completions_stream(R"({"choices":[{"delta":{"content":"Hi"}}]})"),
            Items{StreamText{"Hi"}});
  // Empty content gives no text item, and the finish reason "stop" gives no Done: on this stream
  // the end is the separate "[DONE]" data tested above.
  EXPECT_EQ(parse_chat_completions_stream(R"({"choices":[{"delta":{"content":""},"finish_reason":"stop"}]})"),
            Items{});
  // The refusal stands before usage and cost here, unlike in the Anthropic and OpenAI cases. That
  // order decides what apply_stream_items still applies.
  EXPECT_EQ(parse_chat_completions_stream(
                R"({"choices":[{"delta":{},"finish_reason":"content_filter"}],"usage":{"prompt_tokens":5,"completion_tokens":1,"cost":0.25}})"),
            (Items{StreamRefused{"The model's provider filtered the answer."}, StreamUsage{5, 1},
                   StreamCost{0.25}}));
  EXPECT_EQ(parse_chat_completions_stream(R"({"usage":{"prompt_tokens":5,"cost":2}})"),
            (Items{StreamUsage{5, std::nullopt}, StreamCost{2}}));
  EXPECT_EQ(parse_chat_completions_stream(R"({"error":{"message":"no credits"}})"),
            Items{StreamFailed{"no credits"}});
  EXPECT_EQ(parse_chat_completions_stream(": OPENROUTER PROCESSING"), Items{});
}

TEST(ApplyStreamItems, StopsAtRefusalAndKeepsWhatCameBefore) {
  std::string text;
  CloudUsage usage;
  auto sink = [&text](std::string_view piece) { text += piece; };
  // OpenRouter's content filter with usage in the same chunk: the usage after the refusal is
  // not applied.
  auto outcome = apply_stream_items(
      parse_chat_completions_stream(
          R"({"choices":[{"delta":{"content":"par"},"finish_reason":"content_filter"}],"usage":{"prompt_tokens":5,"completion_tokens":1,"cost":0.5}})"),
      sink, usage);
  ASSERT_TRUE(std::holds_alternative<StreamStop>(outcome));
  EXPECT_EQ(std::get<StreamStop>(outcome).kind, StreamStop::Kind::Refused);
  EXPECT_EQ(text, "par");
  // Text before the refusal has reached the sink, while the counts and cost behind it leave the
  // usage at its defaults.
  EXPECT_EQ(usage, CloudUsage{});

  // Done only sets a flag and doesn't end the loop: the text and cost after it are still applied.
  // The sink appends to the same string, so "par" becomes "parmore".
  auto goes_on = apply_stream_items({StreamUsage{3, 4}, StreamDone{}, StreamText{"more"}, StreamCost{1.5}},
                                    sink, usage);
  ASSERT_TRUE(std::holds_alternative<StreamGoesOn>(goes_on));
  EXPECT_TRUE(std::get<StreamGoesOn>(goes_on).done);
  EXPECT_EQ(text, "parmore");
  EXPECT_EQ(usage, (CloudUsage{1.5, 3, 4}));
}

}  // namespace
}  // namespace talvick::ai
