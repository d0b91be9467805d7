// The cloud monitoring steps' readers of stored memories and of log lines: the log and health
// trigger memories (a text in the trigger positions) and the kind of an error line (any text a
// service logs). Checks besides no crash: a memory that reads writes back to a text that reads
// as the same memory, and a kind key stays within 300 characters.
#include "pipelines/nodes/cloud_logs/cloud_logs.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace logs = talvick::pipelines::nodes::cloud_logs;

std::optional<std::string> check(std::string_view input) {
  if (auto pos = logs::read_log_pos(input)) {
    if (logs::read_log_pos(logs::write_log_pos(*pos)) != pos) return "a log memory doesn't read back the same";
    logs::prune_log_memory(*pos);
    if (pos->seen.size() > 5000 || pos->kinds.size() > 5000) return "pruning left more than 5000 entries";
  }
  if (auto health = logs::read_health_pos(input))
    if (logs::read_health_pos(logs::write_health_pos(*health)) != health) return "a health memory doesn't read back the same";
  const std::string key = logs::error_kind_key(input);
  if (key.size() > 300 * 4) return "a kind key longer than 300 characters";
  if (logs::error_kind_id("/g", input).size() != 18) return "a kind id that isn't h: and 16 digits";
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"cloud_memory", check,
       {"{\"hw\":", "\"seen\":{", "\"since\":", "\"partial\":true", "\"kinds\":{", "}", "\"healthy\":{", "\"logs\":",
        "\"a\":1", "1e30", "-9223372036854775808", "18446744073709551615", "'", "\"", "`", "42", "\u00a0", "ÄÖ"},
       {},
       65536});
}
