// The frames between the desktop and talvick-sandbox, as either side reads what the other sent:
// any bytes cut into frames, each body read as a message of both directions. The checks besides
// no crash: a frame never exceeds the limit, and every message read writes back to a body that
// reads as the same message.
#include <string>

#include "runner/protocol/frames.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace protocol = talvick::runner::protocol;

std::optional<std::string> check(std::string_view input) {
  std::string_view bytes = input;
  for (int frames = 0; frames < 64; ++frames) {
    auto frame = protocol::take_frame(bytes);
    if (!frame || !*frame) break;
    if ((*frame)->size() > protocol::kMaxFrameBody) return "a frame over the limit was read";
    if (auto to = protocol::decode_to_runner(**frame)) {
      auto again = protocol::decode_to_runner(protocol::encode(*to));
      if (!again) return "a message to the runner written back doesn't read: " + again.error().message;
      if (protocol::encode(*again) != protocol::encode(*to)) return "a message to the runner reads differently";
    }
    if (auto from = protocol::decode_from_runner(**frame)) {
      auto again = protocol::decode_from_runner(protocol::encode(*from));
      if (!again) return "a message from the runner written back doesn't read: " + again.error().message;
      if (protocol::encode(*again) != protocol::encode(*from)) return "a message from the runner reads differently";
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(argc, argv,
                            {"sandbox_frame",
                             check,
                             {"{\"type\":\"run\",", "\"limits\":{\"ms\":1,\"memoryMb\":8,\"fuel\":5}", "\"type\":\"file\"",
                              "\"type\":\"done\"", "\"result\":{\"logs\":[],\"elapsedMs\":0,\"fuelUsed\":0}",
                              "\"failure\":\"time\"", "\"id\":18446744073709551615", std::string("\x10\x00\x00\x00", 4)},
                             {},
                             8192});
}
