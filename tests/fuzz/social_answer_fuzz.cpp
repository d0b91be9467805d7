// What X, Instagram and WhatsApp answer, and what users type for them: every answer of a check
// is the input (as JSON), for the X mention and posts triggers and the Instagram message and
// comment triggers on a test host; the same text read as an Instagram time, an X post's length
// and price, WhatsApp numbers and template values, and Instagram message parts. Checks besides no
// crash: a check makes at most its requests and returns at most its items, each an object with
// its members; the parts join to the text and none passes 1,000 bytes; a number that reads is "+"
// and 7 to 15 digits.
#include <string>

#include "core/json.h"
#include "pipelines/engine/host.h"
#include "pipelines/nodes/instagram/instagram.h"
#include "pipelines/nodes/whatsapp/whatsapp.h"
#include "pipelines/nodes/x/x.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace ig = talvick::pipelines::nodes::instagram;
namespace wa = talvick::pipelines::nodes::whatsapp;
namespace xs = talvick::pipelines::nodes::x;
using talvick::core::Json;
namespace engine = talvick::pipelines::engine;

constexpr std::uint64_t kNow = 1'767'000'600'000;

std::optional<std::string> checks(const Json& answer) {
  auto host = std::make_shared<engine::TestHost>();
  std::size_t calls = 0;
  host->on_account_call = [&](const std::string&, engine::ApiRequest) -> engine::ApiResult {
    ++calls;
    engine::ApiResponse r;
    r.body = answer;
    r.status = 200;
    return r;
  };
  for (auto kind : {xs::XTriggerKind::Mentions, xs::XTriggerKind::Posts}) {
    xs::XTriggerPoller poller({{"username", "nasa"}, {"contains", "a"}}, "wf/t", std::string("a1"), host, kind);
    for (std::uint64_t at : {kNow, kNow + 60'000}) {
      calls = 0;
      auto items = poller.poll(at);
      if (calls > 3) return "an X check asked " + std::to_string(calls) + " times";
      if (items && items->size() > 100) return "an X check gave more than 100 items";
      if (items)
        for (const Json& i : *items)
          if (!i.is_object() || !i["postId"].is_string() || !i["url"].is_string()) return "an X item: " + i.dump();
    }
  }
  for (auto kind : {ig::InstagramKind::Messages, ig::InstagramKind::Comments}) {
    ig::InstagramTriggerPoller poller({{"fromUser", "@a"}}, "wf/t", std::string("a1"), host, kind);
    for (std::uint64_t at : {kNow, kNow + 60'000, kNow + 120'000}) {
      calls = 0;
      auto items = poller.poll(at);
      if (calls > ig::kMostRequests + 1) return "an Instagram check asked " + std::to_string(calls) + " times";
      if (items && items->size() > ig::kMostItems) return "an Instagram check gave more than 25 items";
      if (items)
        for (const Json& i : *items)
          if (!i.is_object() || !i["fromName"].is_string() || !i["date"].is_number_integer())
            return "an Instagram item: " + i.dump();
    }
  }
  (void)ig::instagram_time_ms(answer);
  return std::nullopt;
}

std::optional<std::string> check(std::string_view input) {
  if (auto answer = talvick::core::parse_json<Json>(input))
    if (auto problem = checks(*answer)) return problem;
  (void)ig::instagram_time_ms(Json(std::string(input)));
  (void)xs::check_x_post_length(input);
  (void)xs::x_post_price(input);
  (void)wa::template_parameters(input);
  (void)wa::check_template_language(input);
  if (auto number = wa::normalize_phone_number(input)) {
    if (number->size() < 8 || number->size() > 16 || (*number)[0] != '+') return "a number read as " + *number;
  }
  if (!input.empty()) {
    std::string joined;
    for (const auto& part : ig::split_instagram_message(input)) {
      if (part.empty() || part.size() > ig::kMostPartBytes) return "a part of " + std::to_string(part.size()) + " bytes";
      joined += part;
    }
    if (joined != input) return "parts that don't join to the text";
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(argc, argv,
                            {"social_answer",
                             check,
                             {R"("data":[)", R"("meta":{"newest_id":)", R"("includes":{"users":[)", R"("author_id":)",
                              R"("created_at":)", R"("comments_count":)", R"("updated_time":)", R"("messages":{"data":[)",
                              R"("from":{"id":)", R"("user_id":)", "+0000", "https://x.com/a", "www.", "\n", " ",
                              "\xF0\x9F\x94\x94", "18446744073709551615", "[[[[", "null", "1e400"},
                             {},
                             16384});
}
