// The quick reading of plain http and https addresses against the standard's parser: whatever the
// quick reading reads, the parser reads as the very same address, component by component.
#include "tests/fuzz/fuzz_loop.h"
#include "tests/support/url_cases.h"
#include "tests/support/url_plain_check.h"

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"url_plain", [](std::string_view input) { return talvick::test::plain_url_difference(input); },
       {"https://", "http://", "HTTPS://", "https:", "//", "/", "\\", ".", "..", "/./", "/../", "%2e", "%2E",
        ".%2e", "?", "#", "@", ":", ":443", ":80", ":0", ":65535", ":65536", "[", "]", "[::1]", "127.0.0.1",
        "0.0.0.0", "255.255.255.255", "256", "01", "0x7f", "4294967295", "xn--", "XN--", "xn--bcher-kva",
        "api.github.com", "EXAMPLE.com", "_", "-", "%", "%41", "%zz", "'", "\"", "<", ">", "`", "{", "}",
        "\t", "\n", " ", "\x7f", "\xc3\xa9", "&", "=", "+"},
       talvick::test::url_case_inputs,
       1024});
}
