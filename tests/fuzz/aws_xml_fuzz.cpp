// AWS's XML answers as the signer's reader turns them into JSON. Checks besides no crash: a
// document that reads is an object, and reading the same bytes again gives the same value.
#include "pipelines/auth/aws_sign.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace auth = talvick::pipelines::auth;

std::optional<std::string> check(std::string_view input) {
  const auto json = auth::aws_xml_to_json(input);
  if (!json.is_null() && !json.is_object()) return "a document that isn't an object";
  if (auth::aws_xml_to_json(input) != json) return "two reads differ";
  const auto body = auth::aws_answer_body(input);
  (void)auth::aws_error_from_body(400, std::nullopt, body);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"aws_xml", check,
       {"<ErrorResponse>", "</ErrorResponse>", "<Error><Code>", "</Code>", "<Message>", "</Message>", "<item>",
        "</item>", "<a/>", "&amp;", "&#0;", "&#x41;", "&foo;", "<![CDATA[", "]]>", "<!--", "-->", "<?xml version=\"1.0\"?>",
        "<r:A xmlns:r=\"x\">", "</r:A>", "<Response><Errors>"},
       {},
       65536});
}
