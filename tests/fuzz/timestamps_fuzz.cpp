// Timestamps as services write them: the usual form read by position gives what the general
// reading gives for every text (a leading blank, which the general reading trims, sends a text
// the general way).
#include <string>

#include "core/local_time.h"
#include "tests/fuzz/fuzz_loop.h"

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"timestamps",
       [](std::string_view input) -> std::optional<std::string> {
         const auto direct = talvick::core::parse_timestamp_ms(input);
         const auto general = talvick::core::parse_timestamp_ms(" " + std::string(input));
         if (direct == general) return std::nullopt;
         return "read as " + (direct ? std::to_string(*direct) : std::string("nothing")) + ", the general way as " +
                (general ? std::to_string(*general) : std::string("nothing"));
       },
       {"2026-10-27T11:30:00.000Z", "2024-02-29T23:59:60Z", "T", "Z", "z", ".", ":", "-", "+02:00", "00", "99",
        "12", "31", "60", "1969-12-31"},
       {},
       64});
}
