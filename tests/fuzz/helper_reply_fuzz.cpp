// The network helper's reply as the desktop reads it from the helper's socket. Checks besides no
// crash: a reply is taken whole or refused whole, the same each time; a taken reply has version
// 2, and each flow's address reads back from its own text.
#include "connections/per_app_net.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace cn = talvick::connections;

std::optional<std::string> check(std::string_view input) {
  auto first = cn::decode_counters_response(input);
  auto second = cn::decode_counters_response(input);
  if (first.has_value() != second.has_value()) return "the same reply read two ways";
  if (!first) return std::nullopt;
  if (first->version != 2) return "a reply of another version was taken";
  if (first->flows.size() != second->flows.size() || first->counters.size() != second->counters.size())
    return "the same reply read to different lengths";
  for (const auto& f : first->flows) {
    auto back = cn::parse_address(cn::address_text(f.remote));
    if (!back || cn::address_text(*back) != cn::address_text(f.remote))
      return "a flow's address doesn't read back from its text: " + cn::address_text(f.remote);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"helper_reply", check,
       {R"({"version":2,"counters":[],"flows":[]})", R"("version":)", R"("counters":)",
        R"("flows":)", R"([1,2,3])", R"({"pid":1,"udp":false,"local_port":5,"remote":"::1","remote_port":6,"rx":1,"tx":2,"idle_secs":0})",
        R"("remote":"::ffff:1.2.3.4")", "18446744073709551615", "4294967296", "65536", "-1", "1e3",
        "\n", "null", "true"},
       {},
       16384});
}
