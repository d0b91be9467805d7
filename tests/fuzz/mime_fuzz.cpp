// The raw message reader (GMime underneath, our own walk over its parts), as a mail step reads a
// message an IMAP server sends: the record, the header list and the attachments. Checks besides
// no crash: every text of the record and the header list is valid UTF-8; the record is written
// and read back as the same value; its text keeps within the cut and its snippet within 200
// characters; and no attachment holds more bytes than the message has.
#include "core/json.h"
#include "core/text.h"
#include "pipelines/email/reader.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace email = talvick::pipelines::email;
using talvick::core::Json;

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::optional<std::string> all_utf8(const Json& j, const std::string& where) {
  if (j.is_string() && !talvick::core::is_valid_utf8(j.get_ref<const std::string&>()))
    return where + ": a text that isn't UTF-8";
  if (j.is_object())
    for (const auto& [key, value] : j.items()) {
      if (!talvick::core::is_valid_utf8(key)) return where + ": a name that isn't UTF-8";
      if (auto failed = all_utf8(value, where + "." + key)) return failed;
    }
  if (j.is_array())
    for (const auto& value : j)
      if (auto failed = all_utf8(value, where)) return failed;
  return std::nullopt;
}

std::optional<std::string> check(std::string_view input) {
  email::RawMessageInfo info{"me@example.com", "INBOX", {"\\Seen"}, 42, 7,
                             static_cast<std::uint32_t>(input.size()), 1793100600000};
  Json record = email::parse_raw_email(input, info);
  if (!record.is_object()) return "a record that isn't an object";
  if (auto failed = all_utf8(record, "record")) return failed;
  auto back = talvick::core::parse_json(talvick::core::to_json_text(record));
  if (!back || *back != record) return "the record doesn't read back as written";
  if (auto t = record.find("text"); t != record.end() && t->is_string() &&
      chars(t->get_ref<const std::string&>()) > email::kLongestText + 1 + chars(email::kCutNote))
    return "a record text beyond the cut";
  if (auto s = record.find("snippet"); s != record.end() && s->is_string() &&
      chars(s->get_ref<const std::string&>()) > 200)
    return "a snippet beyond 200 characters";

  Json headers = email::header_list(input);
  if (auto failed = all_utf8(headers, "headers")) return failed;
  (void)email::header_values(headers, "from");

  for (const auto& a : email::extract_attachments(input)) {
    if (a.bytes.size() > input.size()) return "an attachment bigger than the message";
    if (!talvick::core::is_valid_utf8(a.name)) return "an attachment name that isn't UTF-8";
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"mime", check,
       {"\r\n", "\n\n", "Content-Type: multipart/mixed; boundary=b\r\n", "--b\r\n", "--b--\r\n",
        "Content-Type: message/rfc822\r\n", "Content-Type: text/plain; charset=utf-16\r\n",
        "Content-Type: text/html; charset=iso-2022-jp\r\n",
        "Content-Transfer-Encoding: base64\r\n", "Content-Transfer-Encoding: quoted-printable\r\n",
        "Content-Transfer-Encoding: x-uuencode\r\n", "Content-Disposition: attachment; filename*=UTF-8''%E2%82%AC.txt\r\n",
        "=?utf-8?B?w7w=?=", "=?iso-8859-1?Q?=E9?=", "=\r\n", "=E9", "begin 644 a\r\n",
        "From: \"A\" <a@example.com>\r\n", "Subject: ", "MIME-Version: 1.0\r\n",
        "Content-Type: multipart/alternative; boundary=\"", "\t", ";"},
       {},
       65536});
}
