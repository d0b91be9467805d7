// Slack's Socket Mode envelopes as the connection reads them from the socket. Checks besides no
// crash: the reader (which builds no tree) reads what the strict JSON reader reads of the whole
// envelope; the same text reads the same way twice; an acknowledgement is sent only for an
// envelope with an id, is compact JSON naming that id, and a delivered payload is marked only by
// the two kinds that deliver.
#include "core/json.h"
#include "pipelines/live/socket_mode.h"
#include "tests/fuzz/fuzz_loop.h"
#include "tests/support/socket_envelope_reference.h"

namespace {

namespace live = talvick::pipelines::live;

std::optional<std::string> check(std::string_view input) {
  if (auto difference = talvick::test::socket_envelope_difference(input)) return difference;
  auto first = live::read_socket_envelope(input);
  auto second = live::read_socket_envelope(input);
  if (first.kind != second.kind || first.ack != second.ack || first.deliver != second.deliver)
    return "the same envelope read two ways";
  if (first.kind != live::SocketEnvelope::Kind::Acked) {
    if (!first.ack.empty() || first.deliver) return "an acknowledgement without an envelope id";
    return std::nullopt;
  }
  auto ack = talvick::core::parse_json<talvick::core::Json>(first.ack);
  if (!ack || !ack->is_object() || !ack->contains("envelope_id") ||
      !(*ack)["envelope_id"].is_string())
    return "an acknowledgement that doesn't name its envelope: " + first.ack;
  if (ack->dump() != first.ack) return "an acknowledgement that isn't compact: " + first.ack;
  if (first.deliver && first.type != "events_api" && first.type != "slash_commands")
    return "a " + first.type + " envelope delivered";
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"socket_envelope",
       check,
       {R"("type":)", R"("envelope_id":)", R"("payload":)", R"("event_id":)", R"("hello")",
        R"("disconnect")", R"("events_api")", R"("slash_commands")", R"("interactive")",
        R"("reason":"link_disabled")", "\\u0000", "\\ud800", "\\ud83d\\ude00", "\\\"", "\xc3\xa9", "\xff", "\\u0065", "[[[[", "null", "1e400"},
       {},
       16384});
}
