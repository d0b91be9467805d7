// Gmail's answer for one message (format=full) as the Gmail steps read it: the part walk, the
// URL-safe base64 of part data and each part's character set. Checks besides no crash: the
// record has its 24 members, every text in it is valid UTF-8, its text keeps within the cut, and
// the input itself read as base64url never decodes to more bytes than it has characters.
#include "core/json.h"
#include "core/text.h"
#include "pipelines/nodes/google/gmail_record.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace google = talvick::pipelines::nodes::google;
using talvick::core::Json;

std::optional<std::string> all_utf8(const Json& j) {
  if (j.is_string() && !talvick::core::is_valid_utf8(j.get_ref<const std::string&>()))
    return "a text that isn't UTF-8";
  if (j.is_object() || j.is_array())
    for (const auto& value : j)
      if (auto failed = all_utf8(value)) return failed;
  return std::nullopt;
}

std::optional<std::string> check(std::string_view input) {
  if (auto bytes = google::decode_base64url(input); bytes && bytes->size() > input.size())
    return "base64url gave more bytes than characters";
  (void)google::charset_to_utf8(input, "windows-1252");
  auto message = talvick::core::parse_json(input);
  if (!message) return std::nullopt;
  Json record = google::gmail_email_record(*message, google::read_label_table(*message), "me@example.com");
  if (record.size() != 24) return "a record without its 24 members";
  if (auto failed = all_utf8(record)) return failed;
  std::size_t chars = 0;
  for (unsigned char c : record["text"].get_ref<const std::string&>()) chars += (c & 0xC0) != 0x80;
  if (chars > 20000 + 1 + 31) return "a record text beyond the cut";
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"gmail_message", check,
       {"{\"payload\":", "\"parts\":[", "\"mimeType\":\"text/plain\"", "\"mimeType\":\"text/html\"",
        "\"filename\":\"a.txt\"", "\"body\":{\"data\":\"", "\"attachmentId\":\"A\"", "\"size\":",
        "\"headers\":[{\"name\":\"Content-Type\",\"value\":\"text/plain; charset=",
        "shift_jis", "utf-16", "iso-2022-jp", "\"}]", "\"labelIds\":[\"UNREAD\"", "\"internalDate\":\"",
        "-_", "==", "}", "]", ","},
       {},
       65536});
}
