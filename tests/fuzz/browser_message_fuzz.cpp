// The browser bridge's readers of outside input: a line on the "tabs" channel (a host's hello, an
// extension's tab report), a frame the host re-serialises, and Chrome's length-prefixed frames on
// the host's standard input. The checks besides no crash: a report stored keeps the storing
// limits (2,000 tabs; titles, sites and names within their lengths without control characters;
// process references in range, at most 64), a hello written back reads as the same hello, and a
// re-serialised object re-serialises to itself.
#include <unistd.h>

#include <string>
#include <thread>

#include "browser/messages.h"
#include "browser/tabs.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

using namespace talvick::browser;

std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c <= 0x1F || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

std::optional<std::string> check_text(std::string_view s, std::size_t max, const char* what) {
  if (characters(s) > max) return std::string(what) + " is over its length";
  if (has_control(s)) return std::string(what) + " keeps a control character";
  return std::nullopt;
}

std::optional<std::string> check(std::string_view input) {
  if (auto hello = parse_hello_line(input)) {
    auto again = parse_hello_line(hello_text(*hello));
    if (!again || again->browser_pid != hello->browser_pid || again->origin != hello->origin ||
        again->version != hello->version)
      return "a hello written back reads differently";
  }
  if (auto message = parse_extension_line(input)) {
    BrowserTabs state;
    state.put(1, "v", 1);
    state.store(1, message->browser, message->tabs);
    auto entries = state.copy();
    if (entries.size() != 1) return "the stored entry is gone";
    const auto& e = entries[0];
    if (auto bad = check_text(e.browser, kMaxBrowserChars, "the browser name")) return bad;
    if (e.tabs.size() > kMaxTabs) return "more tabs than the limit";
    for (const auto& t : e.tabs) {
      if (auto bad = check_text(t.title, kMaxTitleChars, "a title")) return bad;
      if (auto bad = check_text(t.site, kMaxSiteChars, "a site")) return bad;
      if (t.pids.size() > kMaxTabProcesses) return "more process references than the limit";
      for (std::size_t i = 0; i < t.pids.size(); ++i) {
        if (t.pids[i] == 0) return "a process reference of 0";
        if (i > 0 && t.pids[i] == t.pids[i - 1]) return "a repeated process reference";
      }
    }
  }
  if (auto object = reserialize_object(input)) {
    if (reserialize_object(*object) != object) return "a re-serialised object changes again";
  }
  // The same bytes as Chrome's side of the host's standard input.
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  std::size_t consumed = 0;
  for (;;) {
    auto frame = read_native_frame(fds[0]);
    if (!frame || std::holds_alternative<FrameEnd>(*frame)) break;
    consumed += 4 + std::get<std::string>(*frame).size();
    if (consumed > input.size()) {
      ::close(fds[0]);
      writer.join();
      return "a frame longer than the input";
    }
  }
  ::close(fds[0]);
  writer.join();
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"browser_message",
       check,
       {"{\"type\":\"tabs\",", "{\"type\":\"hello\",", "\"browser\":", "\"tabs\":[", "{\"id\":",
        "\"processIds\":[", "\"title\":", "\"site\":", "\"browserPid\":", "\"origin\":",
        "\"chrome-extension://cgpbhpkfgimaeepjpmhjfbkgejmiibld/\"", "4294967296", "-1", "1.5",
        "\\u0007", "\\u0085", "\r\n", "\x04\x00\x00\x00", "\xff\xff\xff\xff", "}}]]"},
       {},
       8192});
}
